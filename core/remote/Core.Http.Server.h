#pragma once
// TCoreHttpServer: the base of the core's HTTP servers (the command port, the web-info pages,
// the mapping redirectors), an HTTP/1.1 server of its own on epoll.
//
// A derived server chooses its methods, its login check and its handlers; the base accepts
// connections, refuses methods it does not allow (405), authenticates (401 with the realm
// "Login required" when no credentials came, 403 "Forbidden" when the check refuses them),
// reads and gzip-decodes the request body, calls the handler, and gzip-encodes the answer for
// clients that accept it.
//
// How it holds up under load and abuse:
// - One event-loop thread owns every socket; a connection costs a descriptor and a buffer, not
//   a thread, so idle keep-alive clients never keep others out. Handlers and login checks run
//   on a pool of Limits.ThreadCount workers, one request of a connection at a time, so
//   pipelined requests are answered in order. When Limits.MaxConnections are open, a new
//   client takes the place of the connection that has been idle longest.
// - Every request line, header section and body is bounded (414, 431, 413 with a short text);
//   a body whose Content-Length is above the limit is refused without being read, and gzip is
//   inflated only up to Limits.MaxInflatedSize. Bodies being read or inflated share
//   Limits.MaxPendingBytes across all connections (503 beyond), so many large requests at once
//   cannot exhaust the machine.
// - Credentials are checked before the body is read, so a client that is not logged in never
//   makes the server read or inflate a body. Failed logins are logged once per source and
//   minute, and a source that keeps failing has its checks spaced Limits.LoginDelay apart.
// - A client that sends nothing is closed after the keep-alive time; one that sends a head or
//   body slowly after ReadTimeout without progress or HeadTimeout for the whole head (408); one
//   that does not read its answer after WriteTimeout without progress.
// - Every error answer carries a short text; answers say "Connection: close" when the server
//   closes afterwards and "Connection: keep-alive" with a Keep-Alive field when it does not.
// - TCP_NODELAY is set on every connection, so an answer leaves as soon as it is written, and
//   what arrives is acknowledged at once (TCP_QUICKACK), so a client that sends its head and
//   body in two writes with Nagle's algorithm on does not wait 40 ms for its own body.
//
// Thread safety: HandleGet, HandlePost and the login checks run concurrently on the worker
// threads and must lock whatever shared state they touch. Activate, Deactivate and the queries
// may be called from any thread. AllowedMethods, AuthMethods, Compress, the port, the bind
// address and the limits are read while the server is active; set them only while it is
// inactive. A derived server must Deactivate in its own destructor, before its members go.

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

namespace qs {

enum class THttpMethod : uint8_t { hmGet, hmPost };
using THttpMethods = TSmallSet<THttpMethod>;

// An HTTP status with its text. Where the text goes depends on the code: 302 the Location
// header, 401 the authentication realm and the body, any other code the answer's body.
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
  size_t MaxRequestLine = 8u << 10;    // beyond: 414
  size_t MaxHeaderBytes = 16u << 10;   // all header lines; beyond: 431
  size_t MaxHeaderCount = 100;         // beyond: 431
  size_t MaxBodySize = 64u << 20;      // as received; beyond: 413
  size_t MaxInflatedSize = 128u << 20;  // once gzip-decoded; beyond: 413
  size_t MaxPendingBytes = 512u << 20;  // bodies being read or inflated, all connections; 503
  std::chrono::milliseconds ReadTimeout{10000};   // without progress while a request arrives
  std::chrono::milliseconds HeadTimeout{10000};   // for a whole request head
  std::chrono::milliseconds WriteTimeout{10000};  // without progress while an answer leaves
  int KeepAliveTimeoutSec = 5;    // a connection without a request in progress is closed then
  int KeepAliveMaxCount = 100;    // requests per connection
  unsigned ThreadCount = 16;      // requests handled at once; others wait in order
  size_t MaxConnections = 2048;   // open at once (fewer if the descriptor limit is lower)
  unsigned LoginFreeFailures = 5;                 // per source and minute before the delay
  std::chrono::milliseconds LoginDelay{1000};     // between checks of a source beyond that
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
  class TEngine;
  friend class TEngine;

  mutable std::mutex Lock;  // guards everything below
  uint16_t DefaultPort = 0;
  std::string BindAddress;
  bool KeepAlive = true;
  TCoreHttpLimits Limits;
  std::vector<uint16_t> BoundPorts;
  std::unique_ptr<TEngine> Engine;  // while active
};

}  // namespace qs
