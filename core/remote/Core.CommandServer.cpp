#include "core/remote/Core.CommandServer.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "common/Common.Exceptions.h"
#include "common/Common.Types.h"
#include "common/Common.XmlText.h"
#include "common/IPUtil.h"
#include "core/base/Core.Timer.h"
#include "core/engine/Core.Adapters.h"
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
#include "core/store/Core.Store.h"
#include "core/store/Core.Usage.h"
#include "core/store/Core.WebFileList.h"

namespace qs {

namespace {

using TContext = TCoreHttpCommandServer::TContext;
using TReader = TCoreHttpCommandServer::TCMDReader;

constexpr const char* kForbiddenInLimited = "Forbidden command in limited session";
constexpr const char* kUnimplemented = "Unimplemented command";

bool IsLoopback(const std::string& Address) {
  std::string a = Address;
  if (a.rfind("::ffff:", 0) == 0) a = a.substr(7);
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, a.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// ---- secrets --------------------------------------------------------------------------------------

// The element at Path ('/'-separated) below Node.
pugi::xml_node ChildAtPath(pugi::xml_node Node, std::string_view Path) {
  while (Node && !Path.empty()) {
    const size_t slash = Path.find('/');
    Node = Node.child(std::string(Path.substr(0, slash)).c_str());
    Path = slash == std::string_view::npos ? std::string_view() : Path.substr(slash + 1);
  }
  return Node;
}

// Masks the secrets of one record kind in the record just written below Node.
void MaskSecrets(pugi::xml_node Node, TSecretRecord Record) {
  for (const TSecretField& f : SecretFields()) {
    if (f.Record != Record) continue;
    pugi::xml_node n = ChildAtPath(Node, f.XmlPath);
    if (n && (f.MaskEmpty || *n.text().get())) n.text().set(kMaskedPassword);
  }
}

// A rule read from a client: a secret that arrived masked (a limited session sends back what it
// read) keeps the live rule's value, or none for a new rule.
void RestoreMaskedSecrets(TCoreRuleItem& Rule, const TCoreRuleItem* Live) {
  for (const TSecretField& f : SecretFields()) {
    if (f.Record != TSecretRecord::srRule) continue;
    if (PropAsString(GetPropPath(Rule, f.Property)) != kMaskedPassword) continue;
    SetPropPath(Rule, f.Property, Live ? GetPropPath(*Live, f.Property) : TPropValue(std::string()));
  }
}

// ---- records from the request -----------------------------------------------------------------------

// The record of the request's "item", read into Item; a new record's ID is 0.
template <typename T>
std::unique_ptr<T> ReadNewItem(TXMLReader& Reader, std::unique_ptr<T> item = std::make_unique<T>()) {
  TXMLNodeScope scope(Reader);
  Reader.EnterElement("item");
  item->LoadFromXML(Reader);
  item->ID = 0;
  return item;
}

// ---- generic list commands, one instance per list accessor of the store ----------------------------

template <auto List>
void GetList(TContext& C, TReader&, TCMDWriter& Writer) {
  auto& list = (C.Objects.Store.*List)();
  std::lock_guard lock(list);
  list.SaveToXML(Writer, "items");
}

template <auto List>
void AddToList(TContext& C, TReader& Reader, TCMDWriter&) {
  auto& list = (C.Objects.Store.*List)();
  list.AddItem(ReadNewItem<typename std::remove_reference_t<decltype(list)>::TItem>(Reader));
}

template <auto List>
void EditInList(TContext& C, TReader& Reader, TCMDWriter&) {
  TXMLNodeScope scope(Reader);
  Reader.EnterElement("item");
  (C.Objects.Store.*List)().UpdateFromXML(Reader);
}

template <void (TCoreStore::*Delete)(uint32_t)>
void DeleteByID(TContext& C, TReader& Reader, TCMDWriter&) {
  (C.Objects.Store.*Delete)(Reader.ReadCardinal("id"));
}

// ---- rules ----------------------------------------------------------------------------------------

// A rule as GetRules answers it: its published state and its streams', copied out of the list.
struct TRuleCopy {
  TCommonRuleItem Rule;
  std::vector<TCommonRuleStreamItem> Streams;  // in key order
};

// Copies the rules in slices of kRulesPerHold (about a millisecond each), taking the rule list lock (which every frame
// needs) for one slice at a time, so that a long list is never held for long. A slice that
// finds the list changed since the first (a rule added, deleted or moved in between) starts the
// copy over; the third attempt copies in one hold. Each rule is copied whole under the lock.
std::vector<TRuleCopy> CopyRules(TCorePersistentRuleList& Rules) {
  constexpr int kRulesPerHold = 250;
  for (int attempt = 0;; ++attempt) {
    std::vector<TRuleCopy> copies;
    uint64_t version = 0;
    for (int next = 0;;) {
      std::lock_guard lock(Rules);
      if (next == 0) {
        version = Rules.Version();
        copies.reserve(static_cast<size_t>(Rules.Count()));
      } else if (Rules.Version() != version) {
        break;
      }
      const int end = attempt >= 2 ? Rules.Count() : std::min(Rules.Count(), next + kRulesPerHold);
      for (; next < end; ++next) {
        const TCoreRuleItem& rule = Rules[next];
        TRuleCopy& copy = copies.emplace_back(TRuleCopy{rule, {}});
        copy.Streams.reserve(static_cast<size_t>(rule.Streams.Count()));
        for (int i = 0; i < rule.Streams.Count(); ++i) copy.Streams.emplace_back(*rule.Streams.ValueAt(i));
      }
      if (next >= Rules.Count()) return copies;
    }
  }
}

// The rule's live streams in key order as the list element Name. REQUIRES: the rule list lock.
void SaveStreams(const TCoreRuleItem& Rule, TCMDWriter& Writer, const std::string& Name) {
  const TCoreRuleStreamList& streams = Rule.Streams;
  SaveListToXML(Writer, Name, static_cast<size_t>(streams.Count()),
                [&streams](size_t i) -> const TRemotable& { return *streams.ValueAt(static_cast<int>(i)); });
}

void GetRules(TContext& C, TReader& Reader, TCMDWriter& Writer) {
  TCoreStore& store = C.Objects.Store;
  // The live counters are in the answer whether or not they could be stored.
  store.Usage().TryFlushUsage();
  // The answer is written from copies, outside the lock: writing 100,000 rules takes seconds.
  const std::vector<TRuleCopy> rules = CopyRules(store.Rules());
  TXMLNodeScope scope(Writer);
  Writer.OpenElement("items");
  for (const TRuleCopy& copy : rules) {
    TXMLNodeScope itemScope(Writer);
    Writer.OpenElement("item");
    copy.Rule.SaveToXML(Writer);
    if (Reader.Limited) MaskSecrets(Writer.CurrentNode, TSecretRecord::srRule);
    SaveListToXML(Writer, "streams", copy.Streams.size(),
                  [&copy](size_t i) -> const TRemotable& { return copy.Streams[i]; });
  }
}

void AddRule(TContext& C, TReader& Reader, TCMDWriter&) {
  // The console gives the ID of the rule the new one goes before; the new rule gets its own.
  uint32_t beforeID = 0;
  {
    TXMLNodeScope scope(Reader);
    Reader.EnterElement("item");
    beforeID = Reader.ReadCardinal("id");
  }
  std::unique_ptr<TCoreRuleItem> rule = ReadNewItem<TCoreRuleItem>(Reader);
  RestoreMaskedSecrets(*rule, nullptr);
  C.Objects.Store.AddRule(std::move(rule), beforeID);
}

void EditRule(TContext& C, TReader& Reader, TCMDWriter&) {
  TXMLNodeScope scope(Reader);
  Reader.EnterElement("item");
  const uint32_t id = Reader.ReadCardinal("id");
  C.Objects.Store.EditRule(id, [&](TCoreRuleItem& Copy, const TCoreRuleItem& Live) {
    Copy.LoadFromXML(Reader);
    RestoreMaskedSecrets(Copy, &Live);
  });
}

void MoveRule(TContext& C, TReader& Reader, TCMDWriter&) {
  C.Objects.Store.Rules().MoveRule(Reader.ReadCardinal("sid"), Reader.ReadCardinal("tid"));
}

void DelAllRules(TContext& C, TReader&, TCMDWriter&) { C.Objects.Store.DeleteAllRules(); }

void EnableDisableRules(TContext& C, TReader& Reader, TCMDWriter&) {
  C.Objects.Store.SetAllRulesEnabled(Reader.ReadBoolean("enabled"));
}

void GetStreams(TContext& C, TReader& Reader, TCMDWriter& Writer) {
  TCorePersistentRuleList& rules = C.Objects.Store.Rules();
  std::lock_guard lock(rules);
  SaveStreams(rules.FindByID(Reader.ReadCardinal("id")), Writer, "items");
}

void GetRealTimeUsage(TContext& C, TReader& Reader, TCMDWriter& Writer) {
  const int64_t limit = Reader.ReadInteger("items");
  {
    TCorePersistentRuleList& rules = C.Objects.Store.Rules();
    std::lock_guard lock(rules);
    struct TActive {
      const TCoreRuleStreamItem* Stream;
      uint64_t Recv;
      uint64_t Send;
    };
    std::vector<TActive> active;
    uint64_t totalIn = 0;
    uint64_t totalOut = 0;
    for (const TCoreRuleItem& rule : rules) {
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
      item->ConnCount = a.Stream->ConnectionCount();
      item->RecvSamples.Samples = a.Stream->RecvSamples.Samples;
      item->SendSamples.Samples = a.Stream->SendSamples.Samples;
      list.Add(std::move(item));
    }
    list.SaveToXML(Writer, "items");
    Writer.WriteInt64("in", static_cast<int64_t>(totalIn));
    Writer.WriteInt64("out", static_cast<int64_t>(totalOut));
  }
  C.LastLiveUsageTick.store(C.Ticks(), std::memory_order_relaxed);
}

void ResetStream(TContext& C, TReader& Reader, TCMDWriter&) {
  C.Objects.Store.ResetStream(Reader.ReadCardinal("id"));
}

void ResetRule(TContext& C, TReader& Reader, TCMDWriter&) { C.Objects.Store.ResetRule(Reader.ReadCardinal("id")); }

// ---- groups, whose changes must not race with the matching of a frame ------------------------------

void AddGroup(TContext& C, TReader& Reader, TCMDWriter&) {
  C.Objects.Store.AddGroup(ReadNewItem<TCoreGroupItem>(Reader));
}

void EditGroup(TContext& C, TReader& Reader, TCMDWriter&) {
  TXMLNodeScope scope(Reader);
  Reader.EnterElement("item");
  const uint32_t id = Reader.ReadCardinal("id");
  C.Objects.Store.EditGroup(id, [&](TCoreGroupItem& Copy) { Copy.LoadFromXML(Reader); });
}

// ---- quotas and schedules, whose edits re-evaluate the rules ----------------------------------------

void AddQuota(TContext& C, TReader& Reader, TCMDWriter&) {
  // Quotas format their texts with the core's settings.
  TCoreStore& store = C.Objects.Store;
  store.Quotas().AddItem(ReadNewItem(Reader, std::make_unique<TCoreQuotaItem>(store.Settings())));
}

void EditQuota(TContext& C, TReader& Reader, TCMDWriter& Writer) {
  EditInList<&TCoreStore::Quotas>(C, Reader, Writer);
  C.Objects.Store.RecomputeQuotas();
}

void AddSchedule(TContext& C, TReader& Reader, TCMDWriter& Writer) {
  AddToList<&TCoreStore::Schedules>(C, Reader, Writer);
  C.Objects.Store.ApplySchedules();
}

void EditSchedule(TContext& C, TReader& Reader, TCMDWriter& Writer) {
  EditInList<&TCoreStore::Schedules>(C, Reader, Writer);
  C.Objects.Store.ApplySchedules();
}

// ---- settings, log, database ------------------------------------------------------------------------

void GetSettings(TContext& C, TReader& Reader, TCMDWriter& Writer) {
  TCoreStore& store = C.Objects.Store;
  // The database size is read from the database while the settings are written.
  TSQLiteLock db(store.DB());
  std::lock_guard lock(store.Settings());
  TXMLNodeScope scope(Writer);
  Writer.OpenElement("item");
  store.Settings().SaveToXML(Writer);
  // The stored values stay; only the answer is masked.
  if (Reader.Limited) MaskSecrets(Writer.CurrentNode, TSecretRecord::srSettings);
}

// Makes Target's published state that of Source through Source's own XML form.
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

void SetSettings(TContext& C, TReader& Reader, TCMDWriter&) {
  TCoreStore& store = C.Objects.Store;
  TCoreSettings& live = store.Settings();
  // The console's item is read into a scratch object first, so a malformed one leaves the live
  // settings as they were.
  TCoreSettings edited(store.DB(), store.Logger());
  {
    TXMLNodeScope scope(Reader);
    Reader.EnterElement("item");
    edited.LoadFromXML(Reader);
  }
  {
    TSQLiteLock db(store.DB());
    std::lock_guard lock(live);
    TCoreSettings previous(store.DB(), store.Logger());
    TransferXML(live, previous);
    TransferXML(edited, live);
    try {
      live.SaveSettings();
    } catch (...) {
      // Memory goes back to what the table still holds.
      TransferXML(previous, live);
      throw;
    }
  }
  live.DailyMaintenance();
}

void GetLog(TContext& C, TReader& Reader, TCMDWriter& Writer) {
  TCoreLogList list;
  C.Objects.Store.Logger().ReadLog(list, Reader.ReadCardinal("items"));
  list.SaveToXML(Writer, "items");
}

void EraseLog(TContext& C, TReader&, TCMDWriter&) { C.Objects.Store.Logger().ClearLog(); }

// A file of its own in Folder, removed (with SQLite's side files) on destruction.
class TTempFile {
 public:
  explicit TTempFile(const std::filesystem::path& Folder) {
    std::string templ = (Folder / "qs-backup-XXXXXX").string();
    const int fd = ::mkstemp(templ.data());
    // The data folder is the server's business: the reason is enough for the client.
    if (fd < 0) RaiseSoftFmt("Cannot create a temporary file for the database copy: %s", std::strerror(errno));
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
  if (!in) RaiseSoftFmt("Cannot read the database copy %s", Path.filename().c_str());
  return TBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The largest database a restore unpacks; the packed copy travels in one request body, so
// only a compressed database can reach this.
constexpr uint64_t kMaxRestoredDatabase = uint64_t{4} << 30;

// Unpacks a backup straight into the file, never into memory, and stops at the limit.
void UnpackToFile(const TBytes& Packed, const std::filesystem::path& Path) {
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  const bool complete = GzipUnpackBounded(
      std::string_view(reinterpret_cast<const char*>(Packed.data()), Packed.size()),
      kMaxRestoredDatabase, [&](const char* Data, size_t Size) {
        out.write(Data, static_cast<std::streamsize>(Size));
        return static_cast<bool>(out);
      });
  out.close();
  if (!out) RaiseSoft("Cannot write the database to be restored");
  if (!complete) RaiseSoftFmt("The database to be restored is larger than %llu MB",
                              static_cast<unsigned long long>(kMaxRestoredDatabase >> 20));
}

// Backups' temporary files go into the data folder.
std::filesystem::path DataFolder(TCoreStore& Store) {
  return std::filesystem::path(Store.DB().FileName()).parent_path();
}

void DBBackup(TContext& C, TReader& Reader, TCMDWriter& Writer) {
  TTempFile file(DataFolder(C.Objects.Store));
  C.Objects.Store.Backup(file.Path().string(), Reader.Limited);
  TBytes packed;
  GzipPack(ReadWholeFile(file.Path()), packed);
  Writer.WriteText("item", Base64Encode(packed));
}

void DBRestore(TContext& C, TReader& Reader, TCMDWriter& Writer) {
  const TBytes packed = Base64Decode(Reader.ReadText("item"));
  TTempFile file(DataFolder(C.Objects.Store));
  UnpackToFile(packed, file.Path());
  Writer.WriteText("pass", C.Objects.Store.Restore(file.Path().string()));
}

void HWLookup(TContext&, TReader& Reader, TCMDWriter& Writer) {
  const TIPAddr addr(Reader.ReadText("item"));
  THWAddr hw;
  if (!addr.GetHWAddr(hw)) hw = THWAddr();
  Writer.WriteText("item", HWAddrToStr(hw));
}

void GetAdapters(TContext& C, TReader&, TCMDWriter& Writer) {
  std::lock_guard lock(C.Objects.Adapters);
  C.Objects.Adapters.SaveToXML(Writer, "items");
}

// ---- usage, quota usage and quota boosts ------------------------------------------------------------

template <bool Grouped>
void GetUsage(TContext& C, TReader& Reader, TCMDWriter& Writer) {
  TCoreStore& store = C.Objects.Store;
  const uint32_t ruleID = Reader.ReadCardinal("id");
  const bool limit = Reader.ReadBoolean("limit");
  const TDateTime day = limit ? Reader.ReadDate("day") : 0;
  TSQLiteLock db(store.DB());
  // What is stored is answered also while the database cannot be written.
  store.Usage().TryFlushUsage();
  std::conditional_t<Grouped, TCoreUsageGroupedList, TCoreUsageUngroupedList> list;
  list.Load(store.DB(), ruleID, 0, limit, day);
  list.SaveToXML(Writer, "items");
}

void GetQuotaUsage(TContext& C, TReader& Reader, TCMDWriter& Writer) {
  TCoreQuotaStreamUsageList list;
  C.Objects.Store.QuotaEvaluator().GetQuotaUsage(Reader.ReadCardinal("id"), list);
  list.SaveToXML(Writer, "items");
}

void GetQuotaBoosts(TContext& C, TReader& Reader, TCMDWriter& Writer) {
  TCoreQuotaBoostDict& boosts = C.Objects.Store.Boosts();
  const uint64_t key = QuotaBoostKeyFromText(Reader.ReadText("id"));
  std::lock_guard lock(boosts);
  if (const TQuotaBoostList* list = boosts.FindBoosts(key)) return list->SaveToXML(Writer, "items");
  TQuotaBoostList().SaveToXML(Writer, "items");
}

void AddQuotaBoost(TContext& C, TReader& Reader, TCMDWriter&) {
  TCoreStore& store = C.Objects.Store;
  const uint64_t key = QuotaBoostKeyFromText(Reader.ReadText("id"));
  TQuotaBoostItem boost;
  {
    TXMLNodeScope scope(Reader);
    Reader.EnterElement("item");
    boost.LoadFromXML(Reader);
  }
  {
    TSQLiteLock db(store.DB());
    std::lock_guard rules(store.Rules());
    std::lock_guard quotas(store.Quotas());
    store.Rules().FindByID(QuotaBoostRuleID(key));
    store.Quotas().FindByID(QuotaBoostQuotaID(key));
    store.Boosts().AddBoost(key, boost, store.Usage().CurrentTime());
  }
  // The rate changes it causes mail their notifications first, then the boost's own.
  store.QuotaEvaluator().EvaluateQuotas(true);
  store.Notifier().ProcessBoostAdded(QuotaBoostRuleID(key), boost);
}

void DelQuotaBoost(TContext& C, TReader& Reader, TCMDWriter&) {
  TCoreStore& store = C.Objects.Store;
  const uint64_t key = QuotaBoostKeyFromText(Reader.ReadText("id"));
  TDateTime effective;
  {
    TXMLNodeScope scope(Reader);
    Reader.EnterElement("item");
    effective = Reader.ReadDateTime("effective");
  }
  store.Boosts().DeleteBoost(key, effective);
  store.QuotaEvaluator().EvaluateQuotas(true);
}

// ---- mail ---------------------------------------------------------------------------------------------

// The test message with the settings the console is editing (never the stored ones: a limited
// session must not be able to send the stored password to a server of its choice).
void EmailTest(TContext& C, TReader& Reader, TCMDWriter&) {
  TEmailSettings settings;
  std::string recipient;
  {
    TXMLNodeScope scope(Reader);
    Reader.EnterElement("item");
    settings.LoadFromXML(Reader);
    recipient = Reader.ReadText("id");
  }
  C.Objects.Store.Mailer().SendTestMessage(recipient, settings);
}

// ---- the command table ----------------------------------------------------------------------------

// When a limited session may run a command: always, never, or while a member of the settings'
// LimitedEnabledSet is in the set.
struct TLimitedRule {
  enum TKind : uint8_t { lkAlways, lkNever, lkWhen } Kind = lkAlways;
  TLimitedEnabled Member = TLimitedEnabled::leRuleAdd;
  bool Allows(TLimitedEnabledSet Enabled) const {
    return Kind == lkAlways || (Kind == lkWhen && Enabled.Contains(Member));
  }
};
constexpr TLimitedRule kAlways{TLimitedRule::lkAlways};
constexpr TLimitedRule kNever{TLimitedRule::lkNever};
constexpr TLimitedRule When(TLimitedEnabled Member) { return {TLimitedRule::lkWhen, Member}; }

using THandler = void (*)(TContext& Context, TReader& Reader, TCMDWriter& Writer);

// One row per command: a new command is one row here.
struct TCommandRow {
  TXMLCommand Command;
  THandler Handler;
  TLimitedRule Limited;
};

using C = TXMLCommand;
using E = TLimitedEnabled;
using S = TCoreStore;

constexpr TCommandRow kCommands[] = {
    // Rules.
    {C::XmlGetRules, GetRules, kAlways},
    {C::XmlAddRule, AddRule, When(E::leRuleAdd)},
    {C::XmlEditRule, EditRule, When(E::leRuleEdit)},
    {C::XmlDelRule, DeleteByID<&S::DeleteRule>, When(E::leRuleRemove)},
    {C::XmlMoveRule, MoveRule, When(E::leRuleMove)},
    {C::XmlDelAllRules, DelAllRules, When(E::leRuleRemove)},
    {C::XmlEnableDisableRules, EnableDisableRules, When(E::leRuleEdit)},
    {C::XmlResetStream, ResetStream, When(E::leRuleReset)},
    {C::XmlResetRule, ResetRule, When(E::leRuleReset)},
    {C::XmlGetStreams, GetStreams, kAlways},
    {C::XmlGetRealTimeUsage, GetRealTimeUsage, kAlways},
    // Groups.
    {C::XmlGetGroups, GetList<&S::Groups>, kAlways},
    {C::XmlAddGroup, AddGroup, kNever},
    {C::XmlEditGroup, EditGroup, kNever},
    {C::XmlDelGroup, DeleteByID<&S::DeleteGroup>, kNever},
    // Quotas.
    {C::XmlGetQuotas, GetList<&S::Quotas>, kAlways},
    {C::XmlAddQuota, AddQuota, When(E::leQuotaAdd)},
    {C::XmlEditQuota, EditQuota, When(E::leQuotaEdit)},
    {C::XmlDelQuota, DeleteByID<&S::DeleteQuota>, When(E::leQuotaRemove)},
    // Settings.
    {C::XmlGetSettings, GetSettings, kAlways},
    {C::XmlSetSettings, SetSettings, kNever},
    // Adapters and bridges.
    {C::XmlGetAdapters, GetAdapters, kAlways},
    {C::XmlGetBridges, GetList<&S::Bridges>, kAlways},
    {C::XmlAddBridge, AddToList<&S::Bridges>, kNever},
    {C::XmlEditBridge, EditInList<&S::Bridges>, kNever},
    {C::XmlDelBridge, DeleteByID<&S::DeleteBridge>, kNever},
    // Schedules.
    {C::XmlGetSchedules, GetList<&S::Schedules>, kAlways},
    {C::XmlAddSchedule, AddSchedule, kNever},
    {C::XmlEditSchedule, EditSchedule, kNever},
    {C::XmlDelSchedule, DeleteByID<&S::DeleteSchedule>, kNever},
    // Event log.
    {C::XmlGetLog, GetLog, kAlways},
    {C::XmlEraseLog, EraseLog, kNever},
    // Mappings.
    {C::XmlGetMappings, GetList<&S::Mappings>, kAlways},
    {C::XmlAddMapping, AddToList<&S::Mappings>, kNever},
    {C::XmlEditMapping, EditInList<&S::Mappings>, kNever},
    {C::XmlDelMapping, DeleteByID<&S::DeleteMapping>, kNever},
    // Notifications and mail.
    {C::XmlGetNotifications, GetList<&S::Notifications>, kAlways},
    {C::XmlAddNotification, AddToList<&S::Notifications>, kNever},
    {C::XmlEditNotification, EditInList<&S::Notifications>, kNever},
    {C::XmlDelNotification, DeleteByID<&S::DeleteNotification>, kNever},
    {C::XmlEmailTest, EmailTest, kAlways},
    // Web files.
    {C::XmlGetWebFiles, GetList<&S::WebFiles>, kAlways},
    {C::XmlAddWebFile, AddToList<&S::WebFiles>, kNever},
    {C::XmlEditWebFile, EditInList<&S::WebFiles>, kNever},
    {C::XmlDelWebFile, DeleteByID<&S::DeleteWebFile>, kNever},
    // Database and neighbours.
    {C::XmlDBBackup, DBBackup, kAlways},
    {C::XmlDBRestore, DBRestore, kNever},
    {C::XmlHWLookup, HWLookup, kAlways},
    // Usage, quota usage and boosts.
    {C::XmlGetUsageGrouped, GetUsage<true>, kAlways},
    {C::XmlGetUsageUngrouped, GetUsage<false>, kAlways},
    {C::XmlGetQuotaUsage, GetQuotaUsage, kAlways},
    {C::XmlGetQuotaBoosts, GetQuotaBoosts, kAlways},
    {C::XmlAddQuotaBoost, AddQuotaBoost, When(E::leQuotaBoost)},
    {C::XmlDelQuotaBoost, DelQuotaBoost, When(E::leQuotaBoost)},
};

// The row of Command; null for XmlInvalidCommand and any command without one.
const TCommandRow* FindCommand(TXMLCommand Command) {
  for (const TCommandRow& row : kCommands)
    if (row.Command == Command) return &row;
  return nullptr;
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

uint32_t TCoreHttpCommandServer::TContext::Ticks() const {
  return Objects.Timer ? Objects.Timer->Ticks() : TCoreTimer::CurrentTicks();
}

bool TCoreHttpCommandServer::AllowedInLimitedSession(TXMLCommand Command, TLimitedEnabledSet Enabled) {
  const TCommandRow* row = FindCommand(Command);
  // A command without a row is refused as unimplemented, in any session.
  return !row || row->Limited.Allows(Enabled);
}

bool TCoreHttpCommandServer::CheckPostLogin(const std::string& User, const std::string& Pass, int& AuthID) {
  if (User != "admin") return false;
  TCoreSettings& s = Objects.Store.Settings();
  std::lock_guard lock(s);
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

  const bool limited = Request.AuthID == kLimitedSession;
  TLimitedEnabledSet enabled;
  if (limited) {
    TCoreSettings& s = Objects.Store.Settings();
    std::lock_guard lock(s);
    enabled = s.LimitedEnabledSet;
  }
  TCMDWriter writer(Response.Content);
  // A limited session's forbidden command is refused on the name the document gives, before the
  // document costs a parse; the parsed command is checked again below, and decides.
  if (const TXMLCommand named = PeekXMLCommand(Request.Body);
      limited && named != TXMLCommand::XmlInvalidCommand && !AllowedInLimitedSession(named, enabled)) {
    writer.Command = named;
    writer.Message = kForbiddenInLimited;
    writer.Finish();
    Response.ContentType = "text/xml; charset=utf-8";
    return;
  }

  // Parsed in place: the tree points into the body, which is not needed afterwards.
  TCMDReader reader(Request.Body, kParseInPlace);
  reader.Limited = limited;
  // An unreadable document is answered with the internal-error status and what was wrong.
  try {
    reader.Start();
  } catch (const std::exception& e) {
    RaiseStatus(500, std::string("The command document could not be read: ") + XmlSafeText(e.what()));
  }

  try {
    if (reader.Limited && !AllowedInLimitedSession(reader.Command, enabled)) RaiseSoft(kForbiddenInLimited);
    const TCommandRow* row = FindCommand(reader.Command);
    if (!row) RaiseSoft(kUnimplemented);
    TContext context{Objects, FLastLiveUsageTick};
    row->Handler(context, reader, writer);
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

}  // namespace qs
