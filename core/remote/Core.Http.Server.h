#pragma once
// TCoreHttpServer: the base of the core's HTTP servers (the command port, the web-info pages,
// the mapping redirectors).
//
// A derived server chooses its methods, its login check and its handlers; the base accepts
// connections on a pool of threads, refuses methods it does not allow (405), authenticates
// (401 with the realm "Login required" when no credentials came, 403 "Forbidden" when the check
// refuses them), reads and gzip-decodes the request body, calls the handler, and gzip-encodes
// the answer for clients that accept it.
//
// Credentials are checked before the request body is read, so a client that is not logged in
// never makes the server read or inflate a body. Request bodies are refused with 413 above
// Limits.MaxBodySize bytes as received and above Limits.MaxInflatedSize bytes once inflated;
// inflating stops at that limit. A refused request whose body was not read ends its
// connection, so nothing of that body is ever taken for a next request.
//
// Thread safety: HandleGet, HandlePost and the login checks run concurrently on the
// connection threads and must lock whatever shared state they touch. Activate, Deactivate and
// the queries may be called from any thread. AllowedMethods, AuthMethods, Compress, the port,
// the bind address and the limits are read by the connection threads; set them only while the
// server is inactive.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/Common.HttpComm.h"
#include "common/Common.Remoting.h"

namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace qs {

enum class THttpMethod : uint8_t { hmGet, hmPost };
using THttpMethods = TSmallSet<THttpMethod>;

// An HTTP status with its text. Where the text goes depends on the code: 302 the Location
// header, 401 the authentication realm, 403 and 404 the answer's body; other codes send no text.
class ECoreHttpException : public std::runtime_error {
 public:
  ECoreHttpException(int StatusCode, const std::string& Message)
      : std::runtime_error(Message), StatusCode(StatusCode) {}
  int StatusCode;
};

// One request as the handlers see it, independent of the HTTP library.
struct TCoreHttpRequest {
  std::string URI;       // the request target, query included
  std::string Document;  // the path, decoded
  std::string RemoteIP;  // IPv4 clients of a dual-stack socket appear in dotted form
  // Query parameters, decoded, in order; a name may repeat.
  std::vector<std::pair<std::string, std::string>> Params;
  std::string Body;  // a POST body as received, or inflated when it came gzip-encoded
  std::string User;
  std::string Pass;
  int AuthID = 0;  // set by the login check; 0 when the request was not authenticated

  // The first parameter of that name (case-sensitive), or "".
  std::string Param(std::string_view Name) const;
};

struct TCoreHttpResponse {
  std::string ContentType;  // no Content-Type header when empty
  std::string Content;
};

// Sizes in bytes, times as stated. The defaults fit the command port: a database restore
// travels as one body.
struct TCoreHttpLimits {
  size_t MaxBodySize = 64u << 20;
  size_t MaxInflatedSize = 256u << 20;
  std::chrono::milliseconds ReadTimeout{10000};   // per receive, also between header lines
  std::chrono::milliseconds WriteTimeout{10000};  // per send
  int KeepAliveTimeoutSec = 5;                    // an idle connection is closed after this
  int KeepAliveMaxCount = 100;                    // requests per connection
  unsigned ThreadCount = 256;                     // connections served at once, a thread each; others wait
};

class TCoreHttpServer : public TCommonHttpComm {
 public:
  TCoreHttpServer();
  ~TCoreHttpServer() override;

  THttpMethods AllowedMethods;
  THttpMethods AuthMethods;  // not empty: every allowed request is authenticated
  bool Compress = false;     // gzip answers for clients whose Accept-Encoding lists gzip

  // Listens on every binding; does nothing when already active. Raises EHardException when the
  // address cannot be bound.
  void Activate();
  // Stops listening, waits for the connections in progress and forgets the bindings, so that
  // the next Activate binds again (to a changed port, for instance).
  void Deactivate();
  bool IsActive() const;

  void SetKeepAlive(bool Value);
  // Port 0 lets the system choose; GetBoundPorts then tells which.
  void SetDefaultPort(uint16_t Port);
  uint16_t GetDefaultPort() const;
  // The address to listen on: "" (the default) is every IPv4 and IPv6 address of the machine.
  void SetBindAddress(const std::string& Address);
  std::string GetBindAddress() const;
  void SetLimits(const TCoreHttpLimits& Value);
  TCoreHttpLimits GetLimits() const;
  // The port of every current binding, in binding order; empty while inactive.
  std::vector<uint16_t> GetBoundPorts() const;

  // The MIME type for a file name's extension (case-insensitive), "application/octet-stream"
  // for an unknown or missing one.
  static std::string GetMIMEType(const std::string& FileName);

  [[noreturn]] static void RaiseStatus(int Code, const std::string& Text);

 protected:
  // Defaults answer 405 "Method not allowed".
  virtual void HandlePost(TCoreHttpRequest& Request, TCoreHttpResponse& Response);
  virtual void HandleGet(TCoreHttpRequest& Request, TCoreHttpResponse& Response);
  // Default: refuse.
  virtual bool CheckPostLogin(const std::string& User, const std::string& Pass, int& AuthID);
  virtual bool CheckGetLogin(const std::string& User, const std::string& Pass, int& AuthID);

 private:
  struct TBinding;

  void Serve(const httplib::Request& Req, httplib::Response& Res,
             const httplib::ContentReader* Reader);
  // ListenSocket receives the listening socket when the server binds.
  std::unique_ptr<httplib::Server> MakeServer(const TCoreHttpLimits& Limits, std::shared_ptr<int> ListenSocket);

  mutable std::mutex Lock;  // guards everything below
  uint16_t DefaultPort = 0;
  std::string BindAddress;
  bool KeepAlive = true;
  TCoreHttpLimits Limits;
  std::vector<std::unique_ptr<TBinding>> Bindings;
};

// Inflates the first gzip member of Source into Target. Returns false as soon as the output
// would pass Limit bytes (Target then holds at most Limit bytes); corrupt or truncated data
// raises EZLibError.
bool GzipUnpackBounded(std::string_view Source, size_t Limit, std::string& Target);

}  // namespace qs
