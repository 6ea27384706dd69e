#include "core/remote/Core.CommandServer.h"

#include <arpa/inet.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "common/Common.Exceptions.h"
#include "common/Common.Types.h"
#include "common/IPUtil.h"
#include "core/base/Core.Timer.h"
#include "core/engine/Core.Adapters.h"
#include "core/store/Core.BridgeList.h"
#include "core/store/Core.DB.h"
#include "core/store/Core.Groups.h"
#include "core/store/Core.Logger.h"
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

constexpr const char* kForbiddenInLimited = "Forbidden command in limited session";
constexpr const char* kUnimplemented = "Unimplemented command";

// Holds a settings lock for a scope.
class TSettingsLock {
 public:
  explicit TSettingsLock(TCoreSettings& S) : FS(S) { FS.LockSettings(); }
  ~TSettingsLock() { FS.UnlockSettings(); }
  TSettingsLock(const TSettingsLock&) = delete;
  TSettingsLock& operator=(const TSettingsLock&) = delete;

 private:
  TCoreSettings& FS;
};

bool IsLoopback(const std::string& Address) {
  std::string a = Address;
  if (a.rfind("::ffff:", 0) == 0) a = a.substr(7);
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, a.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// Makes Target's published state, lists included, that of Source through Source's own XML form.
void TransferXML(const TRemotable& Source, TRemotable& Target) {
  std::string xml;
  {
    TXMLWriter w(xml);
    Source.SaveToXML(w);
    w.Finish();
  }
  TXMLReader r(static_cast<const std::string&>(xml));
  r.Start();
  Target.LoadFromXML(r);
}

template <typename T>
std::unique_ptr<T> CopyOf(const T& Source) {
  auto copy = std::make_unique<T>();
  TransferXML(Source, *copy);
  return copy;
}

// The record of the request's "item", read into Item; a new record's ID is 0.
template <typename T>
std::unique_ptr<T> ReadNewItem(TXMLReader& Reader, std::unique_ptr<T> item = std::make_unique<T>()) {
  TXMLNodeScope scope(Reader);
  Reader.EnterElement("item");
  item->LoadFromXML(Reader);
  item->ID = 0;
  return item;
}

// ---- generic list commands -------------------------------------------------------------------

template <typename L>
void GetList(L& List, TCMDWriter& Writer) {
  std::lock_guard lock(List);
  List.SaveToXML(Writer, "items");
}

template <typename L>
void AddToList(L& List, TXMLReader& Reader) {
  List.AddItem(ReadNewItem<typename L::TItem>(Reader));
}

// Quotas format their texts with the core's settings.
void AddToList(TCoreQuotaList& List, TXMLReader& Reader, const TCommonSettings& Settings) {
  List.AddItem(ReadNewItem(Reader, std::make_unique<TCoreQuotaItem>(Settings)));
}

template <typename L>
void EditInList(L& List, TXMLReader& Reader) {
  TXMLNodeScope scope(Reader);
  Reader.EnterElement("item");
  List.UpdateFromXML(Reader);
}

template <typename L>
void DeleteFromList(TCoreDB& DB, L& List, uint32_t ID) {
  TSQLiteLock db(DB);
  std::lock_guard lock(List);
  List.DeleteByID(ID);
}

// The rule's live streams in key order as the list element Name. REQUIRES: the rule list lock.
void SaveStreams(const TCoreRuleItem& Rule, TCMDWriter& Writer, const std::string& Name) {
  const TCoreRuleStreamList& streams = Rule.Streams;
  SaveListToXML(Writer, Name, static_cast<size_t>(streams.Count()),
                [&streams](size_t i) -> const TRemotable& { return *streams.ValueAt(static_cast<int>(i)); });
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

// The rules as "items", each with its "streams" list; a limited session reads every rule's web
// password masked. REQUIRES: the rule list lock.
void SaveRules(const TCorePersistentRuleList& Rules, TCMDWriter& Writer, bool Masked) {
  TXMLNodeScope scope(Writer);
  Writer.OpenElement("items");
  for (const TCoreRuleItem& rule : Rules) {
    TXMLNodeScope itemScope(Writer);
    Writer.OpenElement("item");
    rule.SaveToXML(Writer);
    if (Masked)
      if (pugi::xml_node n = Writer.CurrentNode.child("userpassword"); n && *n.text().get())
        n.text().set(kMaskedPassword);
    SaveStreams(rule, Writer, "streams");
  }
}

// ---- temporary files ---------------------------------------------------------------------------

// A file of its own in Folder, removed (with SQLite's side files) on destruction.
class TTempFile {
 public:
  explicit TTempFile(const std::filesystem::path& Folder) {
    std::string templ = (Folder / "qs-backup-XXXXXX").string();
    const int fd = ::mkstemp(templ.data());
    if (fd < 0) RaiseSoftFmt("Cannot create a temporary file in %s", Folder.c_str());
    ::close(fd);
    FPath = templ;
  }
  ~TTempFile() {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
      std::filesystem::remove(FPath.string() + suffix, ec);
  }
  TTempFile(const TTempFile&) = delete;
  TTempFile& operator=(const TTempFile&) = delete;
  const std::filesystem::path& Path() const { return FPath; }

 private:
  std::filesystem::path FPath;
};

TBytes ReadWholeFile(const std::filesystem::path& Path) {
  std::ifstream in(Path, std::ios::binary);
  if (!in) RaiseSoftFmt("Cannot read %s", Path.c_str());
  return TBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteWholeFile(const std::filesystem::path& Path, const TBytes& Data) {
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
  out.close();
  if (!out) RaiseSoftFmt("Cannot write %s", Path.c_str());
}

// Overwrites every stored password of a backup copy: the settings' passwords, the mail password
// and the rules' web passwords. Secure delete and a vacuum leave no trace of the old values.
void BlankPasswords(const std::string& FileName) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(FileName.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> guard(db, sqlite3_close);
  if (rc != SQLITE_OK) RaiseSoftFmt("Cannot open the backup copy: %s", sqlite3_errstr(rc));
  char* err = nullptr;
  rc = sqlite3_exec(db,
                    "PRAGMA journal_mode = DELETE;"
                    "PRAGMA secure_delete = ON;"
                    "UPDATE CONFIG SET PARAM_VALUE = NULL WHERE PARAM_NAME IN "
                    "('user.password', 'limited.password', 'email.auth.password');"
                    "UPDATE RULE SET USER_PASSWORD = NULL;"
                    "VACUUM;",
                    nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    const std::string message = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    RaiseSoft("Cannot prepare the backup copy: " + message);
  }
}

}  // namespace

// ---- construction and sessions -------------------------------------------------------------------

TCoreHttpCommandServer::TCoreHttpCommandServer(TCoreCommandObjects AObjects, uint16_t Port)
    : Objects(std::move(AObjects)) {
  AllowedMethods = {THttpMethod::hmPost};
  AuthMethods = {THttpMethod::hmPost};
  Compress = true;
  SetKeepAlive(true);
  SetDefaultPort(Port);
}

TCoreHttpCommandServer::~TCoreHttpCommandServer() { Deactivate(); }

bool TCoreHttpCommandServer::AllowedInLimitedSession(TXMLCommand Command, TLimitedEnabledSet Enabled) {
  using C = TXMLCommand;
  using E = TLimitedEnabled;
  switch (Command) {
    case C::XmlAddRule: return Enabled.Contains(E::leRuleAdd);
    case C::XmlEditRule:
    case C::XmlEnableDisableRules: return Enabled.Contains(E::leRuleEdit);
    case C::XmlDelRule:
    case C::XmlDelAllRules: return Enabled.Contains(E::leRuleRemove);
    case C::XmlMoveRule: return Enabled.Contains(E::leRuleMove);
    case C::XmlResetStream:
    case C::XmlResetRule: return Enabled.Contains(E::leRuleReset);
    case C::XmlAddQuota: return Enabled.Contains(E::leQuotaAdd);
    case C::XmlEditQuota: return Enabled.Contains(E::leQuotaEdit);
    case C::XmlDelQuota: return Enabled.Contains(E::leQuotaRemove);
    case C::XmlAddQuotaBoost:
    case C::XmlDelQuotaBoost: return Enabled.Contains(E::leQuotaBoost);
    case C::XmlAddGroup: case C::XmlEditGroup: case C::XmlDelGroup:
    case C::XmlSetSettings:
    case C::XmlAddBridge: case C::XmlEditBridge: case C::XmlDelBridge:
    case C::XmlAddSchedule: case C::XmlEditSchedule: case C::XmlDelSchedule:
    case C::XmlEraseLog:
    case C::XmlAddMapping: case C::XmlEditMapping: case C::XmlDelMapping:
    case C::XmlAddNotification: case C::XmlEditNotification: case C::XmlDelNotification:
    case C::XmlDBRestore:
    case C::XmlAddWebFile: case C::XmlEditWebFile: case C::XmlDelWebFile:
      return false;
    default:
      return true;
  }
}

bool TCoreHttpCommandServer::CheckPostLogin(const std::string& User, const std::string& Pass, int& AuthID) {
  if (User != "admin") return false;
  TSettingsLock lock(Objects.Settings);
  const TCoreSettings& s = Objects.Settings;
  if (Pass == s.UserPassword) {
    // Until a password is set, the empty one admits loopback clients only (checked by HandlePost,
    // which knows the client's address).
    AuthID = s.UserPassword.empty() ? kUnsetPasswordSession : kFullSession;
    return true;
  }
  if (!s.LimitedPassword.empty() && Pass == s.LimitedPassword) {
    AuthID = kLimitedSession;
    return true;
  }
  return false;
}

void TCoreHttpCommandServer::HandlePost(TCoreHttpRequest& Request, TCoreHttpResponse& Response) {
  if (Request.AuthID == kUnsetPasswordSession && !IsLoopback(Request.RemoteIP)) RaiseStatus(403, "Forbidden");

  TCMDReader reader(static_cast<const std::string&>(Request.Body));
  reader.Limited = Request.AuthID == kLimitedSession;
  TCMDWriter writer(Response.Content);
  // An unreadable document raises out of here; the HTTP layer answers its internal-error status.
  reader.Start();

  try {
    if (reader.Limited) {
      TLimitedEnabledSet enabled;
      {
        TSettingsLock lock(Objects.Settings);
        enabled = Objects.Settings.LimitedEnabledSet;
      }
      if (!AllowedInLimitedSession(reader.Command, enabled)) RaiseSoft(kForbiddenInLimited);
    }
    Perform(reader, writer);
    writer.Status = true;
  } catch (const std::exception& e) {
    writer.Status = false;
    writer.Message = e.what();
  }
  // A failed command may have left nested elements open; the answer goes on from the root.
  while (reader.StackDepth() > 0) reader.Pop();
  while (writer.StackDepth() > 0) writer.Pop();

  writer.Command = reader.Command;
  writer.Finish();
  Response.ContentType = "text/xml; charset=utf-8";
}

void TCoreHttpCommandServer::RunHook(const std::function<void()>& Hook) {
  if (Hook) Hook();
}

uint32_t TCoreHttpCommandServer::CurrentTicks() const {
  return Objects.Timer ? Objects.Timer->Ticks() : TCoreTimer::CurrentTicks();
}

// ---- dispatch ------------------------------------------------------------------------------------

void TCoreHttpCommandServer::Perform(TCMDReader& Reader, TCMDWriter& Writer) {
  using C = TXMLCommand;
  TCoreDB& db = Objects.DB;
  switch (Reader.Command) {
    // Rules.
    case C::XmlGetRules: return GetRules(Reader, Writer);
    case C::XmlAddRule: return AddRule(Reader);
    case C::XmlEditRule: return EditRule(Reader);
    case C::XmlDelRule: return DelRule(Reader);
    case C::XmlMoveRule: return MoveRule(Reader);
    case C::XmlDelAllRules: return DelAllRules();
    case C::XmlEnableDisableRules: return EnableDisableRules(Reader);
    case C::XmlResetStream: return ResetStream(Reader);
    case C::XmlResetRule: return ResetRule(Reader);
    case C::XmlGetStreams: return GetStreams(Reader, Writer);
    case C::XmlGetRealTimeUsage: return GetRealTimeUsage(Reader, Writer);

    // Groups.
    case C::XmlGetGroups: return GetList(Objects.Groups, Writer);
    case C::XmlAddGroup: return AddToList(Objects.Groups, Reader);
    case C::XmlEditGroup: return EditInList(Objects.Groups, Reader);
    case C::XmlDelGroup: return DelGroup(Reader);

    // Quotas.
    case C::XmlGetQuotas: return GetList(Objects.Quotas, Writer);
    case C::XmlAddQuota: return AddToList(Objects.Quotas, Reader, Objects.Settings);
    case C::XmlEditQuota:
      EditInList(Objects.Quotas, Reader);
      return RunHook(Objects.RecomputeQuotas);
    case C::XmlDelQuota: return DelQuota(Reader);

    // Settings.
    case C::XmlGetSettings: return GetSettings(Reader, Writer);
    case C::XmlSetSettings: return SetSettings(Reader);

    // Adapters and bridges.
    case C::XmlGetAdapters: return GetList(Objects.Adapters, Writer);
    case C::XmlGetBridges: return GetList(Objects.Bridges, Writer);
    case C::XmlAddBridge: return AddToList(Objects.Bridges, Reader);
    case C::XmlEditBridge: return EditInList(Objects.Bridges, Reader);
    case C::XmlDelBridge: return DeleteFromList(db, Objects.Bridges, Reader.ReadCardinal("id"));

    // Schedules.
    case C::XmlGetSchedules: return GetList(Objects.Schedules, Writer);
    case C::XmlAddSchedule:
      AddToList(Objects.Schedules, Reader);
      return RunHook(Objects.ApplySchedules);
    case C::XmlEditSchedule:
      EditInList(Objects.Schedules, Reader);
      return RunHook(Objects.ApplySchedules);
    case C::XmlDelSchedule: return DelSchedule(Reader);

    // Event log.
    case C::XmlGetLog: return GetLog(Reader, Writer);
    case C::XmlEraseLog: return Objects.Logger.ClearLog();

    // Mappings.
    case C::XmlGetMappings: return GetList(Objects.Mappings, Writer);
    case C::XmlAddMapping: return AddToList(Objects.Mappings, Reader);
    case C::XmlEditMapping: return EditInList(Objects.Mappings, Reader);
    case C::XmlDelMapping: return DelMapping(Reader);

    // Notifications.
    case C::XmlGetNotifications: return GetList(Objects.Notifications, Writer);
    case C::XmlAddNotification: return AddToList(Objects.Notifications, Reader);
    case C::XmlEditNotification: return EditInList(Objects.Notifications, Reader);
    case C::XmlDelNotification: return DelNotification(Reader);

    // Web files.
    case C::XmlGetWebFiles: return GetList(Objects.WebFiles, Writer);
    case C::XmlAddWebFile: return AddToList(Objects.WebFiles, Reader);
    case C::XmlEditWebFile: return EditInList(Objects.WebFiles, Reader);
    case C::XmlDelWebFile: return DeleteFromList(db, Objects.WebFiles, Reader.ReadCardinal("id"));

    // Database and neighbours.
    case C::XmlDBBackup: return DBBackup(Reader, Writer);
    case C::XmlDBRestore: return DBRestore(Reader, Writer);
    case C::XmlHWLookup: return HWLookup(Reader, Writer);

    // Usage, quota usage and boosts.
    case C::XmlGetUsageGrouped: return GetUsage(Reader, Writer, true);
    case C::XmlGetUsageUngrouped: return GetUsage(Reader, Writer, false);
    case C::XmlGetQuotaUsage: return GetQuotaUsage(Reader, Writer);
    case C::XmlGetQuotaBoosts: return GetQuotaBoosts(Reader, Writer);
    case C::XmlAddQuotaBoost: return AddQuotaBoost(Reader);
    case C::XmlDelQuotaBoost: return DelQuotaBoost(Reader);

    // Mail is not part of this core yet: say so rather than answer an empty success.
    case C::XmlEmailTest:
      RaiseSoftFmt("%s is not available in this version of the core", XMLCommandToName(Reader.Command));

    case C::XmlInvalidCommand:
    default:
      RaiseSoft(kUnimplemented);
  }
}

// ---- rules ---------------------------------------------------------------------------------------

void TCoreHttpCommandServer::GetRules(TCMDReader& Reader, TCMDWriter& Writer) {
  RunHook(Objects.FlushUsage);
  std::lock_guard lock(Objects.Rules);
  SaveRules(Objects.Rules, Writer, Reader.Limited);
}

void TCoreHttpCommandServer::AddRule(TCMDReader& Reader) {
  // The console gives the ID of the rule the new one goes before; the new rule gets its own.
  uint32_t beforeID = 0;
  {
    TXMLNodeScope scope(Reader);
    Reader.EnterElement("item");
    beforeID = Reader.ReadCardinal("id");
  }
  std::unique_ptr<TCoreRuleItem> rule = ReadNewItem<TCoreRuleItem>(Reader);
  // A masked password read by a limited session is no password.
  if (rule->UserPassword == kMaskedPassword) rule->UserPassword.clear();

  TSQLiteLock db(Objects.DB);
  std::lock_guard lock(Objects.Rules);
  TCoreRuleItem& added = Objects.Rules.AddItem(std::move(rule));
  if (beforeID == 0) return;
  const uint32_t newID = added.ID;
  try {
    Objects.Rules.MoveRule(newID, beforeID);
  } catch (...) {
    Objects.Rules.DeleteByID(newID);
    throw;
  }
}

void TCoreHttpCommandServer::EditRule(TCMDReader& Reader) {
  {
    TSQLiteLock db(Objects.DB);
    std::lock_guard lock(Objects.Rules);
    TXMLNodeScope scope(Reader);
    Reader.EnterElement("item");
    const uint32_t id = Reader.ReadCardinal("id");
    TCoreRuleItem& live = Objects.Rules.FindByID(id);
    // The edited copy; the live rule keeps its streams (counters not yet flushed, queued frames,
    // streams created since the console's refresh).
    auto copy = std::make_unique<TCoreRuleItem>();
    copy->Assign(live);
    copy->LoadFromXML(Reader);
    copy->ID = id;
    if (copy->UserPassword == kMaskedPassword) copy->UserPassword = live.UserPassword;
    Objects.Rules.UpdateItem(*copy);
  }
  RunHook(Objects.RecomputeQuotas);
  RunHook(Objects.ApplySchedules);
}

void TCoreHttpCommandServer::DelRule(TCMDReader& Reader) {
  const uint32_t id = Reader.ReadCardinal("id");
  TSQLiteLock db(Objects.DB);
  // The rule's quota boosts go with it (their rows by cascade, here as well from the map).
  DeleteFromList(Objects.DB, Objects.Rules, id);
  if (Objects.Boosts) Objects.Boosts->DeleteRuleBoosts(id);
}

void TCoreHttpCommandServer::MoveRule(TCMDReader& Reader) {
  Objects.Rules.MoveRule(Reader.ReadCardinal("sid"), Reader.ReadCardinal("tid"));
}

void TCoreHttpCommandServer::DelAllRules() {
  TSQLiteLock db(Objects.DB);
  std::lock_guard lock(Objects.Rules);
  Objects.DB.ExecSQL("DELETE FROM " + Objects.Rules.GetTableName());
  // Loading the empty table empties the list and signals the change.
  Objects.Rules.LoadFromDB();
  // The cascade took every boost row; new rules reuse the old IDs, so the map must not keep them.
  if (Objects.Boosts) Objects.Boosts->LoadBoosts();
}

void TCoreHttpCommandServer::EnableDisableRules(TCMDReader& Reader) {
  const bool enabled = Reader.ReadBoolean("enabled");
  TSQLiteLock db(Objects.DB);
  std::lock_guard lock(Objects.Rules);
  ChangeRules(Objects.Rules, [enabled](TCoreRuleItem& r) {
    r.Enabled = enabled;
    return true;
  });
}

void TCoreHttpCommandServer::ResetStream(TCMDReader& Reader) {
  const uint32_t id = Reader.ReadCardinal("id");
  TSQLiteLock db(Objects.DB);
  std::lock_guard lock(Objects.Rules);
  // The live stream goes first (with its queued frames), then its row and usage history.
  for (TCoreRuleItem& rule : Objects.Rules) {
    TCoreRuleStreamList& streams = rule.Streams;
    for (int i = streams.Count() - 1; i >= 0; --i)
      if (id == 0 || streams.ValueAt(i)->ID == id) streams.RemoveAt(i);
  }
  if (id == 0) {
    Objects.DB.ExecSQL("DELETE FROM STREAM");
  } else {
    TSQLiteQuery q(Objects.DB, "DELETE FROM STREAM WHERE ID = :ID");
    q->SetParamByNameAsInt64("ID", id);
    q->Exec();
  }
}

void TCoreHttpCommandServer::ResetRule(TCMDReader& Reader) {
  const uint32_t id = Reader.ReadCardinal("id");
  TSQLiteLock db(Objects.DB);
  std::lock_guard lock(Objects.Rules);
  if (id == 0) {
    for (TCoreRuleItem& rule : Objects.Rules) rule.Streams.Clear();
    Objects.DB.ExecSQL("DELETE FROM STREAM");
  } else {
    Objects.Rules.FindByID(id).Streams.Clear();
    TSQLiteQuery q(Objects.DB, "DELETE FROM STREAM WHERE RULE_ID = :ID");
    q->SetParamByNameAsInt64("ID", id);
    q->Exec();
  }
}

void TCoreHttpCommandServer::GetStreams(TCMDReader& Reader, TCMDWriter& Writer) {
  std::lock_guard lock(Objects.Rules);
  SaveStreams(Objects.Rules.FindByID(Reader.ReadCardinal("id")), Writer, "items");
}

void TCoreHttpCommandServer::GetRealTimeUsage(TCMDReader& Reader, TCMDWriter& Writer) {
  const int64_t limit = Reader.ReadInteger("items");
  {
    std::lock_guard lock(Objects.Rules);
    struct TActive {
      const TCoreRuleStreamItem* Stream;
      uint64_t Recv;
      uint64_t Send;
    };
    std::vector<TActive> active;
    uint64_t totalIn = 0;
    uint64_t totalOut = 0;
    for (const TCoreRuleItem& rule : Objects.Rules) {
      const TCoreRuleStreamList& streams = rule.Streams;
      for (int i = 0; i < streams.Count(); ++i) {
        const TCoreRuleStreamItem& s = *streams.ValueAt(i);
        const uint64_t recv = AverageOf(s.RecvSamples.Samples);
        const uint64_t send = AverageOf(s.SendSamples.Samples);
        if (recv == 0 && send == 0) continue;
        totalIn += recv;
        totalOut += send;
        active.push_back({&s, recv, send});
      }
    }
    // Busiest first; equal loads keep rule and key order.
    std::stable_sort(active.begin(), active.end(),
                     [](const TActive& a, const TActive& b) { return a.Recv + a.Send > b.Recv + b.Send; });
    if (limit >= 0 && active.size() > static_cast<uint64_t>(limit)) active.resize(static_cast<size_t>(limit));
    TCommonLiveUsageList<TCommonLiveUsageItem> list;
    for (const TActive& a : active) {
      auto item = std::make_unique<TCommonLiveUsageItem>();
      item->ID = a.Stream->ID;
      item->ConnCount = 0;  // connections are not tracked per stream yet
      item->RecvSamples.Samples = a.Stream->RecvSamples.Samples;
      item->SendSamples.Samples = a.Stream->SendSamples.Samples;
      list.Add(std::move(item));
    }
    list.SaveToXML(Writer, "items");
    Writer.WriteInt64("in", static_cast<int64_t>(totalIn));
    Writer.WriteInt64("out", static_cast<int64_t>(totalOut));
  }
  FLastLiveUsageTick.store(CurrentTicks(), std::memory_order_relaxed);
}

// ---- dependants of deleted records ---------------------------------------------------------------

void TCoreHttpCommandServer::DelGroup(TCMDReader& Reader) {
  const uint32_t id = Reader.ReadCardinal("id");
  TSQLiteLock db(Objects.DB);
  std::lock_guard rules(Objects.Rules);
  std::lock_guard groups(Objects.Groups);
  Objects.Groups.FindByID(id);
  auto refersTo = [id](const TRuleAddr& a) { return a.AddrType == TRuleAddrType::atGroup && a.GroupID == id; };
  ChangeRules(Objects.Rules, [&](TCoreRuleItem& r) {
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
  for (TCoreGroupItem& g : Objects.Groups)
    if (g.ID != id && g.IndexOfGroupRef(id) >= 0) others.push_back(g.ID);
  for (uint32_t gid : others) {
    std::unique_ptr<TCoreGroupItem> copy = CopyOf(Objects.Groups.FindByID(gid));
    for (int i = copy->Items.Count() - 1; i >= 0; --i)
      if (refersTo(copy->Items[i])) copy->Items.Delete(i);
    Objects.Groups.UpdateItem(*copy);
  }
  Objects.Groups.DeleteByID(id);
}

void TCoreHttpCommandServer::DelQuota(TCMDReader& Reader) {
  const uint32_t id = Reader.ReadCardinal("id");
  DeleteRuleReference(
      Objects.DB, Objects.Rules, Objects.Quotas, id,
      [id](TCoreRuleItem& r) {
        if (r.RateType != TRuleRateType::rtQuota || r.QuotaID != id) return false;
        r.RateType = TRuleRateType::rtValue;
        return true;
      },
      // The cascade removed the quota's boost rows; the map follows.
      [&] {
        if (Objects.Boosts) Objects.Boosts->DeleteQuotaBoosts(id);
      });
}

void TCoreHttpCommandServer::DelSchedule(TCMDReader& Reader) {
  const uint32_t id = Reader.ReadCardinal("id");
  DeleteRuleReference(Objects.DB, Objects.Rules, Objects.Schedules, id, [id](TCoreRuleItem& r) {
    if (!r.Scheduled || r.ScheduleID != id) return false;
    r.Scheduled = false;
    return true;
  });
}

void TCoreHttpCommandServer::DelMapping(TCMDReader& Reader) {
  const uint32_t id = Reader.ReadCardinal("id");
  DeleteRuleReference(Objects.DB, Objects.Rules, Objects.Mappings, id, [id](TCoreRuleItem& r) {
    if (!r.Mapped || r.MappingID != id) return false;
    r.Mapped = false;
    return true;
  });
}

void TCoreHttpCommandServer::DelNotification(TCMDReader& Reader) {
  const uint32_t id = Reader.ReadCardinal("id");
  DeleteRuleReference(Objects.DB, Objects.Rules, Objects.Notifications, id,
                      [id](TCoreRuleItem& r) { return r.Notifications.Remove(id); });
}

// ---- settings, log, database ----------------------------------------------------------------------

void TCoreHttpCommandServer::GetSettings(TCMDReader& Reader, TCMDWriter& Writer) {
  // The database size is read from the database while the settings are written.
  TSQLiteLock db(Objects.DB);
  TSettingsLock lock(Objects.Settings);
  TXMLNodeScope scope(Writer);
  Writer.OpenElement("item");
  Objects.Settings.SaveToXML(Writer);
  if (!Reader.Limited) return;
  // The stored values stay; only the answer is masked.
  for (const char* name : {"userpassword", "limitedpassword"})
    if (pugi::xml_node n = Writer.CurrentNode.child(name)) n.text().set(kMaskedPassword);
  if (pugi::xml_node n = Writer.CurrentNode.child("email").child("authpass"))
    if (!std::string(n.text().get()).empty()) n.text().set(kMaskedPassword);
}

void TCoreHttpCommandServer::SetSettings(TCMDReader& Reader) {
  // The console's item is read into a scratch object first, so a malformed one leaves the live
  // settings as they were.
  TCoreSettings edited(Objects.DB, Objects.Logger);
  {
    TXMLNodeScope scope(Reader);
    Reader.EnterElement("item");
    edited.LoadFromXML(Reader);
  }
  {
    TSQLiteLock db(Objects.DB);
    TSettingsLock lock(Objects.Settings);
    TCoreSettings previous(Objects.DB, Objects.Logger);
    TransferXML(Objects.Settings, previous);
    TransferXML(edited, Objects.Settings);
    try {
      Objects.Settings.SaveSettings();
    } catch (...) {
      // Memory goes back to what the table still holds.
      TransferXML(previous, Objects.Settings);
      throw;
    }
  }
  Objects.Settings.DailyMaintenance();
}

void TCoreHttpCommandServer::GetLog(TCMDReader& Reader, TCMDWriter& Writer) {
  TCoreLogList list;
  Objects.Logger.ReadLog(list, Reader.ReadCardinal("items"));
  list.SaveToXML(Writer, "items");
}

void TCoreHttpCommandServer::DBBackup(TCMDReader& Reader, TCMDWriter& Writer) {
  const std::filesystem::path folder = std::filesystem::path(Objects.DB.FileName()).parent_path();
  TTempFile file(folder);
  {
    TSQLiteLock db(Objects.DB);
    Objects.DB.CreateBackup(file.Path().string(), false);
  }
  if (Reader.Limited) BlankPasswords(file.Path().string());
  TBytes packed;
  GzipPack(ReadWholeFile(file.Path()), packed);
  Writer.WriteText("item", Base64Encode(packed));
}

void TCoreHttpCommandServer::DBRestore(TCMDReader& Reader, TCMDWriter& Writer) {
  if (!Objects.FullReload) RaiseSoft("The core cannot reload its lists after a restore");
  TBytes database;
  GzipUnpack(Base64Decode(Reader.ReadText("item")), database);
  const std::filesystem::path folder = std::filesystem::path(Objects.DB.FileName()).parent_path();
  TTempFile file(folder);
  WriteWholeFile(file.Path(), database);
  std::string password;
  {
    TSQLiteLock db(Objects.DB);
    Objects.DB.RestoreBackup(file.Path().string());
    Objects.FullReload();
    TSettingsLock lock(Objects.Settings);
    password = Objects.Settings.UserPassword;
  }
  Writer.WriteText("pass", password);
}

void TCoreHttpCommandServer::HWLookup(TCMDReader& Reader, TCMDWriter& Writer) {
  const TIPAddr addr(Reader.ReadText("item"));
  THWAddr hw;
  if (!addr.GetHWAddr(hw)) hw = THWAddr();
  Writer.WriteText("item", HWAddrToStr(hw));
}

// ---- usage, quota usage and quota boosts -----------------------------------------------------------

namespace {

template <typename T>
T& Required(T* Object, TXMLCommand Command) {
  if (!Object) RaiseSoftFmt("%s is not available in this version of the core", XMLCommandToName(Command));
  return *Object;
}

}  // namespace

void TCoreHttpCommandServer::GetUsage(TCMDReader& Reader, TCMDWriter& Writer, bool Grouped) {
  TCoreUsage& usage = Required(Objects.Usage, Reader.Command);
  const uint32_t ruleID = Reader.ReadCardinal("id");
  const bool limit = Reader.ReadBoolean("limit");
  const TDateTime day = limit ? Reader.ReadDate("day") : 0;
  TSQLiteLock db(Objects.DB);
  usage.FlushUsage();
  if (Grouped) {
    TCoreUsageGroupedList list;
    list.Load(Objects.DB, ruleID, 0, limit, day);
    list.SaveToXML(Writer, "items");
  } else {
    TCoreUsageUngroupedList list;
    list.Load(Objects.DB, ruleID, 0, limit, day);
    list.SaveToXML(Writer, "items");
  }
}

void TCoreHttpCommandServer::GetQuotaUsage(TCMDReader& Reader, TCMDWriter& Writer) {
  TCoreQuotaEvaluator& eval = Required(Objects.QuotaEvaluator, Reader.Command);
  TCoreQuotaStreamUsageList list;
  eval.GetQuotaUsage(Reader.ReadCardinal("id"), list);
  list.SaveToXML(Writer, "items");
}

void TCoreHttpCommandServer::GetQuotaBoosts(TCMDReader& Reader, TCMDWriter& Writer) {
  TCoreQuotaBoostDict& boosts = Required(Objects.Boosts, Reader.Command);
  const uint64_t key = QuotaBoostKeyFromText(Reader.ReadText("id"));
  std::lock_guard lock(boosts);
  if (const TQuotaBoostList* list = boosts.FindBoosts(key)) return list->SaveToXML(Writer, "items");
  TQuotaBoostList().SaveToXML(Writer, "items");
}

void TCoreHttpCommandServer::AddQuotaBoost(TCMDReader& Reader) {
  TCoreQuotaBoostDict& boosts = Required(Objects.Boosts, Reader.Command);
  TCoreQuotaEvaluator& eval = Required(Objects.QuotaEvaluator, Reader.Command);
  const uint64_t key = QuotaBoostKeyFromText(Reader.ReadText("id"));
  TQuotaBoostItem boost;
  {
    TXMLNodeScope scope(Reader);
    Reader.EnterElement("item");
    boost.LoadFromXML(Reader);
  }
  {
    TSQLiteLock db(Objects.DB);
    std::lock_guard rules(Objects.Rules);
    std::lock_guard quotas(Objects.Quotas);
    Objects.Rules.FindByID(QuotaBoostRuleID(key));
    Objects.Quotas.FindByID(QuotaBoostQuotaID(key));
    boosts.AddBoost(key, boost, Objects.Usage ? Objects.Usage->CurrentTime() : Now());
  }
  eval.EvaluateQuotas(true);
}

void TCoreHttpCommandServer::DelQuotaBoost(TCMDReader& Reader) {
  TCoreQuotaBoostDict& boosts = Required(Objects.Boosts, Reader.Command);
  TCoreQuotaEvaluator& eval = Required(Objects.QuotaEvaluator, Reader.Command);
  const uint64_t key = QuotaBoostKeyFromText(Reader.ReadText("id"));
  TDateTime effective;
  {
    TXMLNodeScope scope(Reader);
    Reader.EnterElement("item");
    effective = Reader.ReadDateTime("effective");
  }
  boosts.DeleteBoost(key, effective);
  eval.EvaluateQuotas(true);
}

}  // namespace qs
