#pragma once
// TCoreStore: the one owner of the core's persistent state. It opens (and migrates) the database,
// creates the event logger, the rule list, the mailer, the settings and every other managed list
// in the core's fixed order, the usage accounting, the quota boosts, the quota evaluation and the
// notifier; it loads them all, connects the hooks between them (the mail settings go to the
// mailer, the evaluation's rate changes to the event log and the notifier), and offers the
// operations the command server performs on them. `qscore` (TCoreMain) and the test fixtures build it the same way; nothing
// else constructs these lists.
//
// What lies outside the store reaches it through the settings' hooks (the driver's LAN filter,
// the web-info server, the inspection engine) and the bridge list's change hook, which the core's
// start connects; the store connects everything that runs between its own objects.
//
// Lock order (written once, here): database, settings, rule list, then the other lists in the
// order bridges, address groups, quotas, quota boosts, schedules, mappings, notifications, web
// files. Every operation below takes the locks it needs itself, in that order; callers may
// already hold a prefix of them (the locks are re-entrant).
//
// Thread safety: constructed and destroyed on one thread; afterwards every object is reached only
// under its lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/Common.DateUtil.h"
#include "core/store/Core.MailerClient.h"

namespace qs {

// Every secret the store keeps, once: where it appears in a command answer and where it is
// stored. A limited session reads each masked, and a limited backup has each blanked.
enum class TSecretRecord : uint8_t { srSettings, srRule };
struct TSecretField {
  TSecretRecord Record;
  const char* Property;   // published property path of the record ("Email.AuthPass")
  const char* XmlPath;    // element path below the record's element, parts joined by '/'
  bool MaskEmpty;         // masked in answers even while empty (the console recognises a
                          // limited session by the settings' two passwords)
  const char* ConfigKey;  // CONFIG.PARAM_NAME of a setting; null for a rule's field
  const char* Column;     // RULE column of a rule's field; null for a setting
};
std::span<const TSecretField> SecretFields();

class TCoreDB;
class TCoreLogger;
class TCoreTimer;
class TCoreSettings;
class TCorePersistentRuleList;
class TCoreRuleItem;
class TCoreBridgeList;
class TCoreGroupList;
class TCoreQuotaList;
class TCoreQuotaBoostDict;
class TCoreScheduleList;
class TCoreMappingList;
class TCoreNotificationList;
class TCoreWebFileList;
class TCoreUsage;
class TCoreQuotaEvaluator;
class TCoreMailer;
class TCoreNotifier;
class TCoreScheduleEvaluator;
class TCoreGroupItem;

struct TCoreStoreOptions {
  // The data folder; the database is DataDir/Quelstream.DB.
  std::string DataDir;
  // The core timer: with one, the rule cache purge registers itself at once (the core's start
  // registers the other periodic jobs, in the order of its timer table). Tests leave it null.
  TCoreTimer* Timer = nullptr;
  // The local time for usage and quota periods, schedules and validity dates; empty: qs::Now.
  // Tests give a simulated one.
  std::function<TDateTime()> Clock;
  // Mail: the CA certificates mail servers are checked against (empty: the system's trust
  // store), the SMTP clients (empty: libcurl), and whether the mailer's thread runs (tests
  // without it tick TCoreMailer::ProcessQueue themselves).
  std::string MailCAFile{};
  TCoreMailerClientFactory MailClientFactory{};
  bool MailerThread = true;
};

class TCoreStore {
 public:
  // Opens the database and creates every object; loads nothing. Raises what opening the
  // database raises (ESQLiteException naming the file).
  explicit TCoreStore(TCoreStoreOptions Options);
  // Destroys in reverse order of creation.
  ~TCoreStore();
  TCoreStore(const TCoreStore&) = delete;
  TCoreStore& operator=(const TCoreStore&) = delete;

  TCoreDB& DB() const { return *FDB; }
  TCoreLogger& Logger() const { return *FLogger; }
  TCoreSettings& Settings() const { return *FSettings; }
  TCorePersistentRuleList& Rules() const { return *FRules; }
  TCoreBridgeList& Bridges() const { return *FBridges; }
  TCoreGroupList& Groups() const { return *FGroups; }
  TCoreQuotaList& Quotas() const { return *FQuotas; }
  TCoreQuotaBoostDict& Boosts() const { return *FBoosts; }
  TCoreScheduleList& Schedules() const { return *FSchedules; }
  TCoreMappingList& Mappings() const { return *FMappings; }
  TCoreNotificationList& Notifications() const { return *FNotifications; }
  TCoreWebFileList& WebFiles() const { return *FWebFiles; }
  TCoreUsage& Usage() const { return *FUsage; }
  TCoreQuotaEvaluator& QuotaEvaluator() const { return *FQuotaEvaluator; }
  TCoreMailer& Mailer() const { return *FMailer; }
  TCoreNotifier& Notifier() const { return *FNotifier; }
  TCoreScheduleEvaluator& ScheduleEvaluator() const { return *FScheduleEvaluator; }

  // ---- loading ----------------------------------------------------------------------------------

  // The settings from CONFIG, under the database and settings locks; then applied.
  void LoadSettings();
  // Every persistent list in one transaction: the list locks in the fixed order, then bridges,
  // rules (with their streams and usage totals), address groups, quotas, schedules, mappings,
  // quota boosts, notifications; the web files after the list locks are released. Any exception
  // rolls back and passes on.
  void LoadLists();
  // After a load: the quota evaluation in its start-up form (a failure is logged), the schedule
  // and validity evaluation, and the daily database maintenance.
  void PostLoadEvaluation();
  // Settings, lists and post-load evaluation, under the database lock (after a restore).
  void FullReload();

  // ---- operations of the command protocol ------------------------------------------------------

  // Stores Rule as a new rule and, when BeforeID is not 0, moves it before the rule of that ID;
  // if the move fails the new rule is deleted again; then applies its schedule and validity to
  // it. Returns the new rule's ID. Links in force that name no record are refused
  // (ESoftException "QuotaID: 9 is not the ID of a quota"); links not in force that name none are
  // dropped.
  uint32_t AddRule(std::unique_ptr<TCoreRuleItem> Rule, uint32_t BeforeID);
  // Stores a copy of rule ID that Edit changed (the live rule keeps its streams), its links
  // checked as AddRule's; then recomputes that rule's quota state and applies its schedule and
  // validity. Neither an add nor an edit costs the length of the rule list.
  void EditRule(uint32_t ID, const std::function<void(TCoreRuleItem& Copy, const TCoreRuleItem& Live)>& Edit);
  // Stores a new group, or an edited copy of group ID, holding the rule list lock so that no
  // frame is matched against a half-changed group; the rule cache forgets its decisions. A group
  // that would contain itself is refused (ESoftException) and nothing changes.
  uint32_t AddGroup(std::unique_ptr<TCoreGroupItem> Group);
  void EditGroup(uint32_t ID, const std::function<void(TCoreGroupItem& Copy)>& Edit);

  // Removes the rule's quota boosts and deletes the rule.
  void DeleteRule(uint32_t ID);
  // Deletes every rule row (dependent rows follow by cascade), empties the list and reloads the
  // boost map.
  void DeleteAllRules();
  // Sets Enabled of every rule and stores each.
  void SetAllRulesEnabled(bool Enabled);
  // Removes the live stream ID (0: every stream) and its row with its usage history; an unknown
  // ID changes nothing.
  void ResetStream(uint32_t StreamID);
  // Clears the streams of rule ID (0: of every rule) and their rows.
  void ResetRule(uint32_t RuleID);

  // Deletes a record once its dependants let go of it (the dependants stay changed when the
  // delete itself fails); no link to the deleted ID is left anywhere, in force or not:
  //   group         rules naming it as source or destination become "Any", other groups lose
  //                 their entries that refer to it;
  //   quota         rules naming it go back to their own rate value and forget it; its boosts go;
  //   schedule      rules naming it are no longer scheduled and forget it;
  //   mapping       rules naming it are no longer mapped and forget it;
  //   notification  rules lose it from their notifications.
  void DeleteGroup(uint32_t ID);
  void DeleteQuota(uint32_t ID);
  void DeleteSchedule(uint32_t ID);
  void DeleteMapping(uint32_t ID);
  void DeleteNotification(uint32_t ID);
  void DeleteBridge(uint32_t ID);
  void DeleteWebFile(uint32_t ID);

  // The quota state of every rule, without notifications (after rule and quota edits).
  void RecomputeQuotas();
  // Schedules and validity applied to every rule (after loads and rule and schedule edits):
  // TCoreScheduleEvaluator::EvaluateSchedules.
  void ApplySchedules();

  // An online copy of the database into FileName; with BlankSecrets, every stored secret (see
  // SecretColumns in Core.Store.cpp) is overwritten in the copy and the copy vacuumed, so no
  // trace of them remains.
  void Backup(const std::string& FileName, bool BlankSecrets);
  // Restores the database from FileName and reloads everything (FullReload); returns the
  // administrator password of the restored settings.
  std::string Restore(const std::string& FileName);

 private:
  void ConnectHooks();
  void CheckRuleLinks(TCoreRuleItem& Rule) const;
  void CheckGroupLinks(const TCoreGroupItem& Group) const;

  TCoreStoreOptions FOptions;
  // In creation order; destroyed in reverse.
  std::unique_ptr<TCoreDB> FDB;
  std::unique_ptr<TCoreLogger> FLogger;
  std::unique_ptr<TCorePersistentRuleList> FRules;
  std::unique_ptr<TCoreMailer> FMailer;
  std::unique_ptr<TCoreSettings> FSettings;
  std::unique_ptr<TCoreBridgeList> FBridges;
  std::unique_ptr<TCoreGroupList> FGroups;
  std::unique_ptr<TCoreQuotaList> FQuotas;
  std::unique_ptr<TCoreQuotaBoostDict> FBoosts;
  std::unique_ptr<TCoreScheduleList> FSchedules;
  std::unique_ptr<TCoreMappingList> FMappings;
  std::unique_ptr<TCoreNotificationList> FNotifications;
  std::unique_ptr<TCoreWebFileList> FWebFiles;
  std::unique_ptr<TCoreUsage> FUsage;
  std::unique_ptr<TCoreQuotaEvaluator> FQuotaEvaluator;
  std::unique_ptr<TCoreScheduleEvaluator> FScheduleEvaluator;
  std::unique_ptr<TCoreNotifier> FNotifier;
};

}  // namespace qs
