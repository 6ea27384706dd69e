#include "core/store/Core.Store.h"

#include <sqlite3.h>

#include <mutex>
#include <vector>

#include "common/Common.Exceptions.h"
#include "common/Common.Streaming.h"
#include "core/base/Core.Timer.h"
#include "core/store/Core.BridgeList.h"
#include "core/store/Core.DB.h"
#include "core/store/Core.Groups.h"
#include "core/store/Core.Logger.h"
#include "core/store/Core.Mailer.h"
#include "core/store/Core.MappingList.h"
#include "core/store/Core.Notifications.h"
#include "core/store/Core.QuotaBoosts.h"
#include "core/store/Core.Quotas.h"
#include "core/store/Core.RuleList.h"
#include "core/store/Core.Schedules.h"
#include "core/store/Core.Settings.h"
#include "core/store/Core.Usage.h"
#include "core/store/Core.WebFileList.h"

namespace qs {

namespace {

constexpr TSecretField kSecretFields[] = {
    {TSecretRecord::srSettings, "UserPassword", "userpassword", true, "user.password", nullptr},
    {TSecretRecord::srSettings, "LimitedPassword", "limitedpassword", true, "limited.password", nullptr},
    {TSecretRecord::srSettings, "Email.AuthPass", "email/authpass", false, "email.auth.password", nullptr},
    {TSecretRecord::srRule, "UserPassword", "userpassword", false, nullptr, "USER_PASSWORD"},
};

// Makes Target's published state, child lists included, that of Source through Source's own XML
// form (Assign leaves a group's entries out).
template <typename T>
std::unique_ptr<T> CopyOf(const T& Source) {
  std::string xml;
  {
    TXMLWriter w(xml);
    Source.SaveToXML(w);
    w.Finish();
  }
  auto copy = std::make_unique<T>();
  TXMLReader r(static_cast<const std::string&>(xml));
  r.Start();
  copy->LoadFromXML(r);
  return copy;
}

// Stores an edited copy of every rule for which Change answers true. REQUIRES: the database and
// rule list locks.
void ChangeRules(TCorePersistentRuleList& Rules, const std::function<bool(TCoreRuleItem&)>& Change) {
  std::vector<uint32_t> ids;
  for (TCoreRuleItem& r : Rules) ids.push_back(r.ID);
  for (uint32_t id : ids) {
    auto copy = std::make_unique<TCoreRuleItem>();
    copy->Assign(Rules.FindByID(id));
    if (Change(*copy)) Rules.UpdateItem(*copy);
  }
}

// Deletes the record ID of List once every rule that refers to it has let go: Detach changes a
// copy of a rule and answers true when it did. AfterDelete runs last, still under the locks. Takes
// the database, rule list and List locks in the fixed order; an unknown ID raises before anything
// changes.
template <typename L>
void DeleteRuleReference(TCoreDB& DB, TCorePersistentRuleList& Rules, L& List, uint32_t ID,
                         const std::function<bool(TCoreRuleItem&)>& Detach,
                         const std::function<void()>& AfterDelete = {}) {
  TSQLiteLock db(DB);
  std::lock_guard rules(Rules);
  std::lock_guard list(List);
  List.FindByID(ID);
  ChangeRules(Rules, Detach);
  List.DeleteByID(ID);
  if (AfterDelete) AfterDelete();
}

template <typename L>
void DeleteFromList(TCoreDB& DB, L& List, uint32_t ID) {
  TSQLiteLock db(DB);
  std::lock_guard lock(List);
  List.DeleteByID(ID);
}

// Overwrites every secret of the backup copy in FileName. Secure delete and a vacuum leave no
// trace of the old values.
void BlankSecrets(const std::string& FileName) {
  std::string sql = "PRAGMA journal_mode = DELETE; PRAGMA secure_delete = ON;";
  std::string keys;
  for (const TSecretField& f : kSecretFields) {
    if (f.ConfigKey) keys += std::string(keys.empty() ? "" : ", ") + "'" + f.ConfigKey + "'";
    if (f.Column) sql += std::string("UPDATE RULE SET ") + f.Column + " = NULL;";
  }
  if (!keys.empty()) sql += "UPDATE CONFIG SET PARAM_VALUE = NULL WHERE PARAM_NAME IN (" + keys + ");";
  sql += "VACUUM;";

  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(FileName.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> guard(db, sqlite3_close);
  if (rc != SQLITE_OK) RaiseSoftFmt("Cannot open the backup copy: %s", sqlite3_errstr(rc));
  char* err = nullptr;
  rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    const std::string message = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    RaiseSoft("Cannot prepare the backup copy: " + message);
  }
}

}  // namespace

std::span<const TSecretField> SecretFields() { return kSecretFields; }

// ---- construction ---------------------------------------------------------------------------------

TCoreStore::TCoreStore(TCoreStoreOptions Options) : FOptions(std::move(Options)) {
  if (!FOptions.Clock) FOptions.Clock = [] { return Now(); };
  FDB = std::make_unique<TCoreDB>(FOptions.DataDir);
  FLogger = std::make_unique<TCoreLogger>(FDB.get());
  FRules = std::make_unique<TCorePersistentRuleList>(FDB.get(), FOptions.Timer);
  TCoreMailerOptions mail;
  mail.ClientFactory = FOptions.MailClientFactory;
  mail.CAFile = FOptions.MailCAFile;
  mail.RunThread = FOptions.MailerThread;
  FMailer = std::make_unique<TCoreMailer>(*FLogger, std::move(mail));
  FSettings = std::make_unique<TCoreSettings>(*FDB, *FLogger);
  FBridges = std::make_unique<TCoreBridgeList>(FDB.get());
  FGroups = std::make_unique<TCoreGroupList>(FDB.get());
  FQuotas = std::make_unique<TCoreQuotaList>(FDB.get(), *FSettings);
  FBoosts = std::make_unique<TCoreQuotaBoostDict>(*FDB);
  FSchedules = std::make_unique<TCoreScheduleList>(FDB.get());
  FMappings = std::make_unique<TCoreMappingList>(FDB.get());
  FNotifications = std::make_unique<TCoreNotificationList>(FDB.get());
  FWebFiles = std::make_unique<TCoreWebFileList>(FDB.get());
  FUsage = std::make_unique<TCoreUsage>(*FDB, *FRules, FOptions.Clock);
  FQuotaEvaluator = std::make_unique<TCoreQuotaEvaluator>(*FDB, *FSettings, *FRules, *FQuotas, *FBoosts, FOptions.Clock);
  FScheduleEvaluator = std::make_unique<TCoreScheduleEvaluator>(*FDB, *FRules, *FSchedules, FOptions.Clock);
  FNotifier = std::make_unique<TCoreNotifier>(*FSettings, *FRules, *FNotifications, *FMailer, *FLogger, FDB->FileName());
  ConnectHooks();
}

TCoreStore::~TCoreStore() {
  FRules->OnStreamCreated = nullptr;
  FQuotaEvaluator->OnRateChange = nullptr;
  FSettings->Hooks.MailSettings = nullptr;
  FNotifier.reset();
  FRules->Hooks.TestGroup = nullptr;
  FGroups->OnChanged = nullptr;
  FScheduleEvaluator.reset();
  FQuotaEvaluator.reset();
  FUsage.reset();
  FWebFiles.reset();
  FNotifications.reset();
  FMappings.reset();
  FSchedules.reset();
  FBoosts.reset();
  FQuotas.reset();
  FGroups.reset();
  FBridges.reset();
  FSettings.reset();
  // Stops the mailer's thread; what is still queued is logged and discarded.
  FMailer.reset();
  FRules.reset();
  FLogger.reset();
  FDB.reset();
}

void TCoreStore::ConnectHooks() {
  TCoreLogger& log = *FLogger;
  FRules->OnLogError = log.Callback(TLogItemSeverity::isError);
  // Records repaired while they are loaded are reported once per record.
  const auto warn = log.Callback(TLogItemSeverity::isWarning);
  FRules->OnLogWarning = warn;
  FBridges->OnLogWarning = warn;
  FGroups->OnLogWarning = warn;
  FQuotas->OnLogWarning = warn;
  FSchedules->OnLogWarning = warn;
  FMappings->OnLogWarning = warn;
  FNotifications->OnLogWarning = warn;
  FWebFiles->OnLogWarning = warn;
  FUsage->OnLogError = log.Callback(TLogItemSeverity::isError);
  // A new stream's row waits for the next flush while the database cannot be written; the
  // stream is shaped and counted all the same.
  FRules->OnStreamCreated = [this](TCoreRuleItem& Rule, TCoreRuleStreamItem& Stream) {
    FUsage->InsertStreamOrHold(Rule, Stream);
  };
  FUsage->StorageFault().OnReport = [&log](TLogItemSeverity Severity, const std::string& Text) {
    log.Log(Severity, Text);
  };
  // "Rate limit changed for ..." and the failures of the evaluation job reach the event log.
  FQuotaEvaluator->OnLogInfo = log.Callback(TLogItemSeverity::isInfo);
  FQuotaEvaluator->OnLogError = log.Callback(TLogItemSeverity::isError);
  // Once the evaluation has committed, each rate change mails the rule's notifications.
  FQuotaEvaluator->OnRateChange = [this](const TQuotaRateChange& Change) { FNotifier->ProcessRateChange(Change); };
  FScheduleEvaluator->OnLogError = log.Callback(TLogItemSeverity::isError);

  // Rule addresses that name a group ask the group list; its entries are tested by the rule
  // list's own address test, through which a group inside a group comes back here.
  FRules->Hooks.TestGroup = [this](uint32_t ID, const TIPAddr& IPAddr, const THWAddr& HWAddr, bool HasIP) {
    return FGroups->TestGroup(ID, IPAddr, HWAddr, HasIP, *FRules);
  };
  FGroups->OnChanged = [this] { FRules->SetGroupsHaveDomainEntries(FGroups->HasDomainEntries()); };
  FGroups->OnLogWarning = log.Callback(TLogItemSeverity::isWarning);

  TCoreSettingsHooks& hooks = FSettings->Hooks;
  hooks.MailSettings = [this](const TEmailSettings& Email) { FMailer->SetEmailSettings(Email); };
  hooks.FlushUsage = [this] { FUsage->FlushUsage(); };  // raises: the maintenance must not reload over it
  hooks.ReloadStreams = [this] {
    FUsage->LoadStreams();
    FUsage->LoadTotals();
  };
  hooks.ReloadQuotaBoosts = [this] { FBoosts->LoadBoosts(); };
  hooks.EvaluateQuotas = [this] { FQuotaEvaluator->EvaluateQuotas(false); };
  hooks.CollectDPIMask = [this] {
    std::lock_guard lock(*FRules);
    uint32_t mask = 0;
    for (const TCoreRuleItem& r : *FRules)
      if (r.Enabled) mask |= r.DPIMask | r.WideThrottle.DPIMask;
    return mask;
  };
}

// ---- loading --------------------------------------------------------------------------------------

void TCoreStore::LoadSettings() {
  TSQLiteLock db(*FDB);
  std::lock_guard settings(*FSettings);
  FSettings->LoadSettings();
}

void TCoreStore::LoadLists() {
  TSQLiteLock db(*FDB);
  TSQLiteTransaction tx(*FDB);
  {
    std::lock_guard l1(*FRules);
    std::lock_guard l2(*FBridges);
    std::lock_guard l3(*FGroups);
    std::lock_guard l4(*FQuotas);
    std::lock_guard l5(*FBoosts);
    std::lock_guard l6(*FSchedules);
    std::lock_guard l7(*FMappings);
    std::lock_guard l8(*FNotifications);
    FBridges->LoadFromDB();
    FRules->LoadFromDB();
    FUsage->LoadStreams();
    FUsage->LoadTotals();
    FGroups->LoadFromDB();
    FQuotas->LoadFromDB();
    FSchedules->LoadFromDB();
    FMappings->LoadFromDB();
    FBoosts->LoadBoosts();
    FNotifications->LoadFromDB();
  }
  {
    std::lock_guard lock(*FWebFiles);
    FWebFiles->LoadFromDB();
  }
  tx.Commit();
}

void TCoreStore::PostLoadEvaluation() {
  try {
    FQuotaEvaluator->EvaluateQuotas(false);
  } catch (const std::exception& e) {
    FLogger->LogError(e.what());
  }
  ApplySchedules();
  FSettings->DailyMaintenance();
}

void TCoreStore::FullReload() {
  TSQLiteLock db(*FDB);
  LoadSettings();
  LoadLists();
  PostLoadEvaluation();
}

// ---- rules ----------------------------------------------------------------------------------------

// A rule's links in force must name records that exist; a link not in force that names none
// (the quota of a rule that has its own rate) is dropped, so that a record created later under
// that ID does not inherit it. REQUIRES: the database and rule list locks, held until the rule is
// stored, so that no delete comes between.
void TCoreStore::CheckRuleLinks(TCoreRuleItem& Rule) const {
  std::lock_guard groups(*FGroups);
  std::lock_guard quotas(*FQuotas);
  std::lock_guard schedules(*FSchedules);
  std::lock_guard mappings(*FMappings);
  std::lock_guard notifications(*FNotifications);
  for (const auto& [field, addr] : {std::pair{"SrcAddr", &Rule.SrcAddr}, std::pair{"DstAddr", &Rule.DstAddr}})
    if (addr->AddrType == TRuleAddrType::atGroup && !FGroups->TryFindByID(addr->GroupID))
      RaiseFieldError(field, Format("%u is not the ID of an address group", addr->GroupID));
  const auto link = [](const char* Field, uint32_t& ID, bool InForce, bool Exists, const char* Kind) {
    if (Exists) return;
    if (InForce) RaiseFieldError(Field, Format("%u is not the ID of %s", ID, Kind));
    ID = 0;
  };
  link("QuotaID", Rule.QuotaID, Rule.RateType == TRuleRateType::rtQuota, FQuotas->TryFindByID(Rule.QuotaID) != nullptr,
       "a quota");
  link("ScheduleID", Rule.ScheduleID, Rule.Scheduled, FSchedules->TryFindByID(Rule.ScheduleID) != nullptr,
       "a schedule");
  link("MappingID", Rule.MappingID, Rule.Mapped, FMappings->TryFindByID(Rule.MappingID) != nullptr, "a mapping");
  for (uint32_t id : Rule.Notifications)
    if (!FNotifications->TryFindByID(id)) RaiseFieldError("Notifications", Format("%u is not the ID of a notification", id));
}

// A group's entries that name groups must name ones that exist. REQUIRES: the database, rule
// list and group list locks.
void TCoreStore::CheckGroupLinks(const TCoreGroupItem& Group) const {
  for (const TGroupAddrItem& entry : Group.Items)
    if (entry.AddrType == TRuleAddrType::atGroup && !FGroups->TryFindByID(entry.GroupID))
      RaiseFieldError("Items", Format("%u is not the ID of an address group", entry.GroupID));
}

uint32_t TCoreStore::AddRule(std::unique_ptr<TCoreRuleItem> Rule, uint32_t BeforeID) {
  uint32_t newID = 0;
  {
    TSQLiteLock db(*FDB);
    std::lock_guard lock(*FRules);
    CheckRuleLinks(*Rule);
    newID = FRules->AddItem(std::move(Rule)).ID;
    if (BeforeID != 0) {
      try {
        FRules->MoveRule(newID, BeforeID);
      } catch (...) {
        FRules->DeleteByID(newID);
        throw;
      }
    }
  }
  // A new scheduled rule follows its schedule from the start, not from the next run. The other
  // rules are as they were, so the cost of an add does not grow with the list.
  FScheduleEvaluator->EvaluateRule(newID);
  return newID;
}

void TCoreStore::EditRule(uint32_t ID,
                          const std::function<void(TCoreRuleItem& Copy, const TCoreRuleItem& Live)>& Edit) {
  {
    TSQLiteLock db(*FDB);
    std::lock_guard lock(*FRules);
    TCoreRuleItem& live = FRules->FindByID(ID);
    // The edited copy; the live rule keeps its streams (counters not yet flushed, queued frames,
    // streams created since the console's refresh).
    auto copy = std::make_unique<TCoreRuleItem>();
    copy->Assign(live);
    Edit(*copy, live);
    copy->ID = ID;
    CheckRuleLinks(*copy);
    FRules->UpdateItem(*copy);
  }
  // Only this rule's quota state and schedule can have changed.
  FQuotaEvaluator->EvaluateRule(ID);
  FScheduleEvaluator->EvaluateRule(ID);
}

void TCoreStore::DeleteRule(uint32_t ID) {
  TSQLiteLock db(*FDB);
  // The rule's quota boosts go with it (their rows by cascade, here as well from the map).
  DeleteFromList(*FDB, *FRules, ID);
  FBoosts->DeleteRuleBoosts(ID);
}

void TCoreStore::DeleteAllRules() {
  TSQLiteLock db(*FDB);
  std::lock_guard lock(*FRules);
  FDB->ExecSQL("DELETE FROM " + FRules->GetTableName());
  // Loading the empty table empties the list and signals the change.
  FRules->LoadFromDB();
  // The cascade took every boost row; new rules reuse the old IDs, so the map must not keep them.
  FBoosts->LoadBoosts();
}

void TCoreStore::SetAllRulesEnabled(bool Enabled) {
  TSQLiteLock db(*FDB);
  std::lock_guard lock(*FRules);
  ChangeRules(*FRules, [Enabled](TCoreRuleItem& r) {
    r.Enabled = Enabled;
    return true;
  });
}

void TCoreStore::ResetStream(uint32_t StreamID) { FUsage->ResetStreamUsage(StreamID, false); }

void TCoreStore::ResetRule(uint32_t RuleID) { FUsage->ResetRuleUsage(RuleID); }

// ---- groups ---------------------------------------------------------------------------------------

uint32_t TCoreStore::AddGroup(std::unique_ptr<TCoreGroupItem> Group) {
  TSQLiteLock db(*FDB);
  std::lock_guard rules(*FRules);
  {
    std::lock_guard groups(*FGroups);
    CheckGroupLinks(*Group);
  }
  return FGroups->AddItem(std::move(Group)).ID;
}

void TCoreStore::EditGroup(uint32_t ID, const std::function<void(TCoreGroupItem& Copy)>& Edit) {
  TSQLiteLock db(*FDB);
  std::lock_guard rules(*FRules);
  std::lock_guard groups(*FGroups);
  std::unique_ptr<TCoreGroupItem> copy = CopyOf(FGroups->FindByID(ID));
  Edit(*copy);
  copy->ID = ID;
  CheckGroupLinks(*copy);
  FGroups->UpdateItem(*copy);
}

// ---- deletes with dependants ----------------------------------------------------------------------

void TCoreStore::DeleteGroup(uint32_t ID) {
  TSQLiteLock db(*FDB);
  std::lock_guard rules(*FRules);
  std::lock_guard groups(*FGroups);
  FGroups->FindByID(ID);
  auto refersTo = [ID](const TRuleAddr& a) { return a.AddrType == TRuleAddrType::atGroup && a.GroupID == ID; };
  ChangeRules(*FRules, [&](TCoreRuleItem& r) {
    bool changed = false;
    for (TRuleAddr* a : {&r.SrcAddr, &r.DstAddr})
      if (refersTo(*a)) {
        a->AddrType = TRuleAddrType::atAny;
        a->SetAsString("");
        a->Inverted = false;
        changed = true;
      }
    return changed;
  });
  std::vector<uint32_t> others;
  for (TCoreGroupItem& g : *FGroups)
    if (g.ID != ID && g.IndexOfGroupRef(ID) >= 0) others.push_back(g.ID);
  for (uint32_t gid : others) {
    std::unique_ptr<TCoreGroupItem> copy = CopyOf(FGroups->FindByID(gid));
    for (int i = copy->Items.Count() - 1; i >= 0; --i)
      if (refersTo(copy->Items[i])) copy->Items.Delete(i);
    FGroups->UpdateItem(*copy);
  }
  FGroups->DeleteByID(ID);
}

void TCoreStore::DeleteQuota(uint32_t ID) {
  DeleteRuleReference(
      *FDB, *FRules, *FQuotas, ID,
      // Every rule lets go of the ID, also one that keeps it while it has its own rate, so that
      // no quota created later under the same ID inherits the link.
      [ID](TCoreRuleItem& r) {
        if (r.QuotaID != ID) return false;
        r.RateType = TRuleRateType::rtValue;
        r.QuotaID = 0;
        return true;
      },
      // The cascade removed the quota's boost rows; the map follows.
      [&] { FBoosts->DeleteQuotaBoosts(ID); });
}

void TCoreStore::DeleteSchedule(uint32_t ID) {
  DeleteRuleReference(*FDB, *FRules, *FSchedules, ID, [ID](TCoreRuleItem& r) {
    if (r.ScheduleID != ID) return false;
    r.Scheduled = false;
    r.ScheduleID = 0;
    return true;
  });
}

void TCoreStore::DeleteMapping(uint32_t ID) {
  DeleteRuleReference(*FDB, *FRules, *FMappings, ID, [ID](TCoreRuleItem& r) {
    if (r.MappingID != ID) return false;
    r.Mapped = false;
    r.MappingID = 0;
    return true;
  });
}

void TCoreStore::DeleteNotification(uint32_t ID) {
  DeleteRuleReference(*FDB, *FRules, *FNotifications, ID,
                      [ID](TCoreRuleItem& r) { return r.Notifications.Remove(ID); });
}

void TCoreStore::DeleteBridge(uint32_t ID) { DeleteFromList(*FDB, *FBridges, ID); }

void TCoreStore::DeleteWebFile(uint32_t ID) { DeleteFromList(*FDB, *FWebFiles, ID); }

// ---- evaluations ----------------------------------------------------------------------------------

void TCoreStore::RecomputeQuotas() { FQuotaEvaluator->EvaluateQuotas(false); }

void TCoreStore::ApplySchedules() { FScheduleEvaluator->EvaluateSchedules(); }

// ---- backup and restore ---------------------------------------------------------------------------

void TCoreStore::Backup(const std::string& FileName, bool Blank) {
  {
    TSQLiteLock db(*FDB);
    FDB->CreateBackup(FileName, false);
  }
  if (Blank) BlankSecrets(FileName);
}

std::string TCoreStore::Restore(const std::string& FileName) {
  TSQLiteLock db(*FDB);
  FDB->RestoreBackup(FileName);
  FullReload();
  std::lock_guard lock(*FSettings);
  return FSettings->UserPassword;
}

}  // namespace qs
