#pragma once
// The console's command client (TGUIHttpClient) and its file downloader (TGUIHttpGetter).
//
// TGUIHttpClient sends one command document per call to the core's command port and hands back
// the answer's reader. Requests go as POST "/" with basic authentication as "admin", keep-alive
// and, for any host but "localhost", gzip bodies both ways. A busy hook (the main window sets the
// hourglass with it) is called around every exchange with a host other than "localhost".
//
// Errors: an answer whose status value is 0 raises ESoftException with the core's message; an
// HTTP status other than 200 raises ECommandHttpError (403: "Login failed: incorrect password")
// and disconnects; a refused connection or a time-out raises ECommandHttpError with status 0.
//
// Thread safety: none; the console runs every request on its main thread, one at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Common.HttpClient.h"
#include "common/Common.HttpComm.h"
#include "common/Common.Streaming.h"

namespace httplib {
class Client;
}

namespace qs {

class TGUIHttpClient : public TCommonHttpComm {
 public:
  // Called with true before and false after an exchange with a host other than "localhost",
  // also when the exchange fails.
  using TBusyHook = std::function<void(bool Busy)>;

  TGUIHttpClient();
  ~TGUIHttpClient() override;

  // Builds, sends and reads one command. Returns the reader on the answer with the root
  // current; it stays valid until the next Execute. Names and Values of different lengths
  // raise std::invalid_argument.
  TCMDReader& Execute(TXMLCommand Command, const std::vector<std::string>& Names = {},
                      const std::vector<TCommandValue>& Values = {});

  // True after a successful exchange until an error or SetConnected(false).
  bool Connected() const;
  // false drops the connection; true opens one to Host (the next Execute opens it anyway).
  void SetConnected(bool Value);

  // The text after "http://" for a host as the user typed it: "[fe80::1]:8701", "server:9000".
  static std::string HostAddress(const std::string& Host);

  std::string Host;      // as typed: name, IPv4 or IPv6 address, optionally ":" and a port
  std::string Password;  // of the user "admin"
  TBusyHook OnBusy;

  // Seconds; a backup of a large database takes a while.
  int ConnectTimeout = 10;
  int ReadTimeout = 300;

  // What went over the wire last (the request document before packing, the answer after
  // unpacking, and the request's Content-Encoding header); kept for diagnostics.
  const std::string& RequestDocument() const { return RequestStream; }
  const std::string& ResponseDocument() const { return ResponseStream; }

 private:
  void Send(const TCommandHost& Target);

  std::unique_ptr<httplib::Client> Http;
  std::string HttpAddress;  // what Http is connected to
  std::string RequestStream;
  std::string ResponseStream;
  // Held by pointer: their destructors may raise, which a member would pass on to ours.
  std::unique_ptr<TCMDWriter> Writer;
  std::unique_ptr<TCMDReader> Reader;
  bool FConnected = false;
};

// Downloads a file over HTTP (address lists for groups) apart from the command connection.
class TGUIHttpGetter : public TCommonHttpComm {
 public:
  // Percent of the content received, 0 while the length is unknown.
  using TProgress = std::function<void(int Percent)>;

  // GETs URL ("http://host[:port]/path" or https) into Content. Raises ECommandHttpError for a
  // malformed URL, a failed connection or any status but 200; Content is then empty.
  void Download(const std::string& URL, const TProgress& Progress = {});

  std::string Content;
};

}  // namespace qs
