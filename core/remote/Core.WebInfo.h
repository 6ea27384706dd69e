#pragma once
// TCoreHttpWebInfo: the end user's own usage page. A user logs in with a rule's name and the
// rule's web password (the query's "user" and "pass", or HTTP basic authentication) and gets, at
// "/", the administrator's page (the settings' header, usage and footer templates) rendered with
// a document of his rules' streams, or that document as JSON with output=json. The web files
// are served at their names to the same logins.
//
// The document ("rule": one object per stream shown, all values text in the settings' formats):
//   name             the rule's name; for a tracked stream followed by " [address]"
//   rate             the rate in force: the stream's for a quota rule, else the rule's
//   quota            quota rules only: name, type (with " +" and the boosts of the period),
//                    expire (what is left of the period and its end), used (percent)
//   recv send total  quota rules: the bytes of the current period; others: the stream's totals
//   perday           date recv send total per day with usage (quota rules: the days of the
//                    period; none for hourly and minute quotas)
// A stream is shown when its rule's name and web password are the login's and the rule tracks
// nothing, or the stream's address is the client's: its IP address, or for a hardware-address
// stream the hardware address the client's IP address resolves to in the neighbour table.
//
// A rule whose web password is empty has no web access: no login matches it, whatever password
// is given.
//
// Locks: the login takes the rule list lock; a page takes the database, settings, rule list,
// quota list and boost map locks in that order while it builds the document (which flushes the
// usage counters first), and renders after releasing them.
//
// TCoreWebInfoSwitch turns the server on and off and moves it to another port as the settings
// ask (their RestartWebInfo hook).

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/IPUtil.h"
#include "core/remote/Core.WebTemplate.h"

namespace qs {

class TCoreStore;

// The hardware address the neighbour table holds for an IP address; false when it holds none.
using THWAddrResolver = std::function<bool(const TIPAddr& IPAddr, THWAddr& HWAddr)>;

class TCoreHttpWebInfo : public TCorePageServer {
 public:
  // GET only, with a login for every request; inactive until Activate. Store outlives the
  // server. Resolve: the neighbour look-up (default: the system's neighbour table).
  explicit TCoreHttpWebInfo(TCoreStore& Store, THWAddrResolver Resolve = {});
  ~TCoreHttpWebInfo() override;

 protected:
  void HandleGet(TCoreHttpRequest& Request, TCoreHttpResponse& Response) override;
  bool CheckGetLogin(const std::string& User, const std::string& Pass, int& AuthID) override;
  bool CanServePath(const TCoreHttpRequest& Request) const override;
  void FillTemplate(const TCoreHttpRequest& Request, TCoreHttpResponse& Response, TWebTemplate& Template) override;

 private:
  TCoreStore& FStore;
  THWAddrResolver FResolve;
};

// The web-info server as the settings switch it. Every start creates a new server; a stopped
// server finishes the requests it is serving on a thread of its own and is destroyed there.
// Restart is called while the settings are applied, under the database and settings locks, and
// a request in progress may be waiting for exactly those locks: waiting for it here would never
// end.
//
// Thread safety: every member may be called from any thread.
class TCoreWebInfoSwitch {
 public:
  using TFactory = std::function<std::unique_ptr<TCoreHttpServer>()>;

  explicit TCoreWebInfoSwitch(TFactory Factory);
  // Stops the server and waits until every stopped server has finished.
  ~TCoreWebInfoSwitch();
  TCoreWebInfoSwitch(const TCoreWebInfoSwitch&) = delete;
  TCoreWebInfoSwitch& operator=(const TCoreWebInfoSwitch&) = delete;

  // Stops the running server, if any, and with Enable starts a new one on Port (0: the system
  // chooses). Raises what binding raises; the server is then off.
  void Restart(bool Enable, uint16_t Port);
  bool IsActive() const;
  // The port the server listens on; 0 while it is off.
  uint16_t Port() const;

 private:
  void Reap();

  TFactory FFactory;
  mutable std::mutex FLock;                        // guards everything below
  std::unique_ptr<TCoreHttpServer> FServer;        // the running server, or null
  std::deque<std::unique_ptr<TCoreHttpServer>> FStopped;  // waiting for the reaper
  bool FEnding = false;
  std::condition_variable FWake;
  std::thread FReaper;  // last: starts once the members it uses exist
};

}  // namespace qs
