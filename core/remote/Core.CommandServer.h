#pragma once
// TCoreHttpCommandServer: the command port that the console and qsctl speak.
//
// Every request is one POST whose body is a command document (root: payload, "command",
// "status"); the answer repeats the command, carries the payload and a status (value 1 on
// success, 0 with the failure's message). Failures inside a command never change the HTTP
// status (200); a body that is not a command document at all is answered 500 without a
// document.
//
// Sessions: user "admin" with the settings' UserPassword is a full session, with the
// LimitedPassword (when set) a limited one, which may run the queries and what the settings'
// LimitedEnabledSet allows. While no UserPassword is set, the empty password is accepted from
// loopback clients only, so a fresh core is reachable from its own machine and from nowhere
// else. A limited session never sees a password: the settings' passwords, the mail password and
// every rule's web password are answered as kMaskedPassword, and its database backup has them
// blanked.
//
// Locks are taken in the order database, settings, rule list, other lists (bridges, groups,
// quotas, schedules, mappings, notifications), and released in reverse; none is held between
// requests.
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

class TCoreDB;
class TCoreSettings;
class TCoreLogger;
class TCorePersistentRuleList;
class TCoreBridgeList;
class TCoreGroupList;
class TCoreQuotaList;
class TCoreScheduleList;
class TCoreMappingList;
class TCoreNotificationList;
class TCoreWebFileList;
class TCoreAdapterList;
class TCoreTimer;
class TCoreUsage;
class TCoreQuotaEvaluator;
class TCoreQuotaBoostDict;

// What a limited session reads in place of a password; the console recognises a limited
// session by both settings passwords holding it.
inline constexpr const char* kMaskedPassword = "Object for this action was not found";

// The objects of the core that commands read and change. TCoreMain fills it; the server keeps
// the references.
struct TCoreCommandObjects {
  TCoreDB& DB;
  TCoreSettings& Settings;
  TCoreLogger& Logger;
  TCorePersistentRuleList& Rules;
  TCoreBridgeList& Bridges;
  TCoreGroupList& Groups;
  TCoreQuotaList& Quotas;
  TCoreScheduleList& Schedules;
  TCoreMappingList& Mappings;
  TCoreNotificationList& Notifications;
  TCoreWebFileList& WebFiles;
  TCoreAdapterList& Adapters;
  // Ticks of the live-usage request moment; null: the global timer's ticks.
  TCoreTimer* Timer = nullptr;
  // After a restore, with the database lock held: loads the settings and every list again and
  // runs the post-load evaluation. Required for XmlDBRestore.
  std::function<void()> FullReload;
  // Writes the streams' accumulated counters to the database (before XmlGetRules).
  std::function<void()> FlushUsage;
  // Recomputes the quota state of all rules (after rule and quota edits).
  std::function<void()> RecomputeQuotas;
  // Applies schedules and validity to all rules (after rule and schedule edits).
  std::function<void()> ApplySchedules;
  // Usage accounting, quota evaluation and the boost map; without them the usage, quota-usage
  // and boost commands answer that they are not available.
  TCoreUsage* Usage = nullptr;
  TCoreQuotaEvaluator* QuotaEvaluator = nullptr;
  TCoreQuotaBoostDict* Boosts = nullptr;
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

  // True when a limited session with that set may run the command.
  static bool AllowedInLimitedSession(TXMLCommand Command, TLimitedEnabledSet Enabled);

  // Ticks at the last XmlGetRealTimeUsage (0: none yet); the engine keeps live samples while
  // someone watches.
  uint32_t LastLiveUsageTick() const noexcept { return FLastLiveUsageTick.load(std::memory_order_relaxed); }

 protected:
  void HandlePost(TCoreHttpRequest& Request, TCoreHttpResponse& Response) override;
  bool CheckPostLogin(const std::string& User, const std::string& Pass, int& AuthID) override;

 private:
  void Perform(TCMDReader& Reader, TCMDWriter& Writer);

  // Rules.
  void GetRules(TCMDReader& Reader, TCMDWriter& Writer);
  void AddRule(TCMDReader& Reader);
  void EditRule(TCMDReader& Reader);
  void DelRule(TCMDReader& Reader);
  void MoveRule(TCMDReader& Reader);
  void DelAllRules();
  void EnableDisableRules(TCMDReader& Reader);
  void ResetStream(TCMDReader& Reader);
  void ResetRule(TCMDReader& Reader);
  void GetStreams(TCMDReader& Reader, TCMDWriter& Writer);
  void GetRealTimeUsage(TCMDReader& Reader, TCMDWriter& Writer);
  // Dependants of deleted records.
  void DelGroup(TCMDReader& Reader);
  void DelQuota(TCMDReader& Reader);
  void DelSchedule(TCMDReader& Reader);
  void DelMapping(TCMDReader& Reader);
  void DelNotification(TCMDReader& Reader);
  // Settings, log, database.
  void GetSettings(TCMDReader& Reader, TCMDWriter& Writer);
  void SetSettings(TCMDReader& Reader);
  void GetLog(TCMDReader& Reader, TCMDWriter& Writer);
  void DBBackup(TCMDReader& Reader, TCMDWriter& Writer);
  void DBRestore(TCMDReader& Reader, TCMDWriter& Writer);
  void HWLookup(TCMDReader& Reader, TCMDWriter& Writer);
  // Usage, quota usage and quota boosts.
  void GetUsage(TCMDReader& Reader, TCMDWriter& Writer, bool Grouped);
  void GetQuotaUsage(TCMDReader& Reader, TCMDWriter& Writer);
  void GetQuotaBoosts(TCMDReader& Reader, TCMDWriter& Writer);
  void AddQuotaBoost(TCMDReader& Reader);
  void DelQuotaBoost(TCMDReader& Reader);

  void RunHook(const std::function<void()>& Hook);
  uint32_t CurrentTicks() const;

  TCoreCommandObjects Objects;
  std::atomic<uint32_t> FLastLiveUsageTick{0};
};

}  // namespace qs
