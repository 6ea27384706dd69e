#pragma once
// TCoreHttpCommandServer: the command port that the console and qsctl speak.
//
// Every request is one POST whose body is a command document (root: payload, "command",
// "status"); the answer repeats the command, carries the payload and a status (value 1 on
// success, 0 with the failure's message). Failures inside a command never change the HTTP
// status (200); a body that is not a command document at all is answered 500 with a text
// saying what is wrong with it. A limited session's forbidden command is refused before its
// document is parsed.
//
// Sessions: user "admin" with the settings' UserPassword is a full session, with the
// LimitedPassword (when set) a limited one, which may run the queries and what the settings'
// LimitedEnabledSet allows. While no UserPassword is set, the empty password is accepted from
// loopback clients only, so a fresh core is reachable from its own machine and from nowhere
// else. A limited session never sees a password: the settings' passwords, the mail password and
// every rule's web password (the store's SecretFields) are answered as kMaskedPassword, and its
// database backup has them blanked.
//
// Commands are rows of one table (command, handler, limited-session rule); handlers reach the
// core's data only through the store's lists and operations. Locks are taken in the store's
// order (database, settings, rule list, other lists) and released in reverse; none is held
// between requests.
//
// Thread safety: commands run concurrently on the HTTP server's connection threads; the objects
// referenced by TCoreCommandObjects must outlive the server and are only touched under their
// locks.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "common/Common.HttpClient.h"  // kDefaultCommandPort, shared with the clients
#include "common/Common.Settings.h"
#include "common/Common.Streaming.h"
#include "core/remote/Core.Http.Server.h"

namespace qs {

class TCoreStore;
class TCoreAdapterList;
class TCoreTimer;

// What a limited session reads in place of a password; the console recognises a limited
// session by both settings passwords holding it.
inline constexpr const char* kMaskedPassword = "Object for this action was not found";

// The objects of the core that commands read and change: the store (every persistent list and
// the operations on them), the engine's adapter list, and the timer whose ticks mark live-usage
// requests (null: the global timer's ticks). They outlive the server.
struct TCoreCommandObjects {
  TCoreStore& Store;
  TCoreAdapterList& Adapters;
  TCoreTimer* Timer = nullptr;
};

class TCoreHttpCommandServer : public TCoreHttpServer {
 public:
  // Session kinds, kept in the request's AuthID.
  static constexpr int kFullSession = 0;
  static constexpr int kLimitedSession = 1;
  // A full session admitted by the empty password while none is set: loopback clients only.
  static constexpr int kUnsetPasswordSession = 2;

  // The envelope reader of a command, with the session kind.
  class TCMDReader : public qs::TCMDReader {
   public:
    using qs::TCMDReader::TCMDReader;
    bool Limited = false;
  };

  // POST only, authentication for every request, keep-alive, gzip answers; inactive until
  // Activate. Port 0 lets the system choose (tests).
  explicit TCoreHttpCommandServer(TCoreCommandObjects Objects, uint16_t Port = kDefaultCommandPort);
  ~TCoreHttpCommandServer() override;

  // True when a limited session with that set may run the command (the command table's rule).
  static bool AllowedInLimitedSession(TXMLCommand Command, TLimitedEnabledSet Enabled);

  // Ticks at the last XmlGetRealTimeUsage (0: none yet); the engine keeps live samples while
  // someone watches.
  uint32_t LastLiveUsageTick() const noexcept { return FLastLiveUsageTick.load(std::memory_order_relaxed); }

  // What a command handler works on (the command table in Core.CommandServer.cpp).
  struct TContext {
    TCoreCommandObjects& Objects;
    std::atomic<uint32_t>& LastLiveUsageTick;
    uint32_t Ticks() const;
  };

 protected:
  void HandlePost(TCoreHttpRequest& Request, TCoreHttpResponse& Response) override;
  bool CheckPostLogin(const std::string& User, const std::string& Pass, int& AuthID) override;

 private:
  TCoreCommandObjects Objects;
  std::atomic<uint32_t> FLastLiveUsageTick{0};
};

}  // namespace qs
