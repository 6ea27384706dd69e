#include "console/GUI.Ctrl.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "common/Common.Exceptions.h"
#include "common/Common.Types.h"

namespace qs {

void TGUIRuleStreamList::SortByAddress(TRuleTracking Tracking) {
  const bool byIP = Tracking == TRuleTracking::rtSrcIPAddr || Tracking == TRuleTracking::rtDstIPAddr;
  const bool byHW = Tracking == TRuleTracking::rtSrcHWAddr || Tracking == TRuleTracking::rtDstHWAddr;
  if (!byIP && !byHW) return;
  std::vector<std::unique_ptr<TGUIRuleStreamItem>> items;
  while (!Empty()) items.push_back(Extract(0));
  std::stable_sort(items.begin(), items.end(), [byIP](const auto& a, const auto& b) {
    return byIP ? a->IPAddr < b->IPAddr : a->HWAddr < b->HWAddr;
  });
  for (auto& item : items) Add(std::move(item));
}

void TGUIRuleList::LoadFromXML(TXMLReader& Reader, const std::string& Name) {
  Clear();
  LoadListFromXML(Reader, Name, [this](TXMLReader& r) {
    auto rule = std::make_unique<TGUIRuleItem>();
    rule->LoadFromXML(r);
    if (r.CurrentNode.child("streams")) rule->Streams.LoadFromXML(r, "streams");
    rule->Streams.SortByAddress(rule->Tracking);
    rule->SrcAddr.OnGetGroupName = OnGetGroupName;
    rule->DstAddr.OnGetGroupName = OnGetGroupName;
    Add(std::move(rule));
  });
}

std::string VersionMismatchText(const std::string& CoreVersion, const std::string& ConsoleVersion) {
  return Format(
      "You are trying to connect to a different version of %s. \r\n\r\nThe bandwidth control service "
      "version is %s while the management console version is %s. \r\n\r\nPlease update your "
      "installation to the newest version.",
      kProductName, CoreVersion.c_str(), ConsoleVersion.c_str());
}

TCtrl::TCtrl() {
  Rules.OnGetGroupName = [this](uint32_t ID) { return GroupName(ID); };
}

TCtrl::~TCtrl() {
  for (TAdopted& a : FAdopted)
    if (a.Thread.joinable()) a.Thread.join();
}

void TCtrl::AdoptWorker(std::thread Thread, std::shared_ptr<std::atomic<bool>> Done) {
  std::erase_if(FAdopted, [](TAdopted& A) {
    if (!A.Done->load()) return false;
    A.Thread.join();
    return true;
  });
  FAdopted.push_back({std::move(Thread), std::move(Done)});
}

TCMDReader& TCtrl::Execute(TXMLCommand Command, const std::vector<std::string>& Names,
                           const std::vector<TCommandValue>& Values) {
  return Client.Execute(Command, Names, Values);
}

void TCtrl::Connect(const std::string& Host, const std::string& Password) {
  Client.SetConnected(false);
  Client.Host = Host;
  Client.Password = Password;
  // The version is checked before the lists are read: another version may not read them.
  RefreshSettings();
  const std::string own = GetVersionText();
  if (Settings.GetVersionString() != own) {
    Client.SetConnected(false);
    throw ESoftException(VersionMismatchText(Settings.GetVersionString(), own));
  }
  RefreshLists();
}

void TCtrl::LoadItems(TXMLCommand Command) { LoadAnswer(Command, Execute(Command)); }

void TCtrl::LoadAnswer(TXMLCommand Command, TCMDReader& Reader) {
  using C = TXMLCommand;
  IXMLSaveLoad* list = nullptr;
  switch (Command) {
    case C::XmlGetRules: list = &Rules; break;
    case C::XmlGetQuotas: list = &Quotas; break;
    case C::XmlGetAdapters: list = &Adapters; break;
    case C::XmlGetBridges: list = &Bridges; break;
    case C::XmlGetMappings: list = &Mappings; break;
    case C::XmlGetNotifications: list = &Notifications; break;
    case C::XmlGetSchedules: list = &Schedules; break;
    case C::XmlGetWebFiles: list = &WebFiles; break;
    case C::XmlGetGroups:
      StreamGroupComments.clear();
      list = &Groups;
      break;
    case C::XmlGetSettings: {
      TXMLNodeScope scope(Reader);
      Reader.EnterElement("item");
      Settings.LoadFromXML(Reader);
      return;
    }
    default: throw std::invalid_argument(std::string("not a list command: ") + XMLCommandToName(Command));
  }
  list->LoadFromXML(Reader, "items");
}

void TCtrl::RefreshRules() { LoadItems(TXMLCommand::XmlGetRules); }
void TCtrl::RefreshQuotas() { LoadItems(TXMLCommand::XmlGetQuotas); }
void TCtrl::RefreshAdapters() { LoadItems(TXMLCommand::XmlGetAdapters); }
void TCtrl::RefreshBridges() { LoadItems(TXMLCommand::XmlGetBridges); }
void TCtrl::RefreshMappings() { LoadItems(TXMLCommand::XmlGetMappings); }
void TCtrl::RefreshNotifications() { LoadItems(TXMLCommand::XmlGetNotifications); }
void TCtrl::RefreshSchedules() { LoadItems(TXMLCommand::XmlGetSchedules); }
void TCtrl::RefreshWebFiles() { LoadItems(TXMLCommand::XmlGetWebFiles); }
void TCtrl::RefreshGroups() { LoadItems(TXMLCommand::XmlGetGroups); }
void TCtrl::RefreshSettings() { LoadItems(TXMLCommand::XmlGetSettings); }

void TCtrl::RefreshLists() {
  RefreshGroups();
  RefreshQuotas();
  RefreshAdapters();
  RefreshBridges();
  RefreshMappings();
  RefreshNotifications();
  RefreshSchedules();
  RefreshWebFiles();
  RefreshRules();
}

void TCtrl::RefreshAll() {
  RefreshSettings();
  RefreshLists();
}

std::string TCtrl::AdapterName(uint32_t ID) const {
  if (ID == 0) return kAllInterfaces;
  for (const TCommonAdapterItem& a : Adapters)
    if (a.ID == ID) return a.Name;
  return kNotAvailable;
}

std::string TCtrl::GroupName(uint32_t ID) const {
  for (const TGUIGroupItem& g : Groups)
    if (g.ID == ID) return g.Name;
  return kObjectNotFound;
}

std::string TCtrl::QuotaName(uint32_t ID) const {
  for (const TGUIQuotaItem& q : Quotas)
    if (q.ID == ID) return q.Name;
  return kObjectNotFound;
}

namespace {

bool EntryCovers(const TGroupAddrItem& Entry, const TCommonRuleStreamItem& Stream) {
  const bool ip = Stream.AddrType == TCommonRuleStreamAddrType::atIPAddr;
  switch (Entry.AddrType) {
    case TRuleAddrType::atSingleIPv4:
    case TRuleAddrType::atSingleIPv6:
      return ip && Entry.Addr1 == Stream.IPAddr;
    case TRuleAddrType::atRangeIPv4:
    case TRuleAddrType::atRangeIPv6:
      return ip && Stream.IPAddr.InRange(Entry.Addr1, Entry.Addr2);
    case TRuleAddrType::atSingleHW:
      return !ip && Entry.HWAddr == Stream.HWAddr;
    default:
      return false;
  }
}

}  // namespace

bool TCtrl::GroupCommentsOf(const TCommonRuleStreamItem& Stream, std::string& Comments) {
  const uint32_t key = Stream.GetHashKey();
  auto it = StreamGroupComments.find(key);
  if (it == StreamGroupComments.end()) {
    std::vector<std::string> found;
    for (const TGUIGroupItem& group : Groups)
      for (const TGroupAddrItem& entry : group.Items)
        if (!entry.Inverted && !entry.Comment.empty() && EntryCovers(entry, Stream)) found.push_back(entry.Comment);
    it = StreamGroupComments.emplace(key, std::move(found)).first;
  }
  Comments.clear();
  for (const std::string& c : it->second) Comments += (Comments.empty() ? "" : ", ") + c;
  return !it->second.empty();
}

void TCtrl::DistinctRates(std::vector<std::string>& Target) const {
  std::set<std::string> rates;
  for (const TGUIRuleItem& rule : Rules)
    if (rule.RateType != TRuleRateType::rtQuota && rule.RateValue.IsNumeric()) rates.insert(rule.RateValue.GetAsString());
  Target.assign(rates.begin(), rates.end());
}

bool TCtrl::IsLimitedSession() const {
  return Settings.UserPassword == kObjectNotFound && Settings.LimitedPassword == kObjectNotFound;
}

bool TCtrl::IsAllowed(TLimitedEnabled Action) const {
  return !IsLimitedSession() || Settings.LimitedEnabledSet.Contains(Action);
}

}  // namespace qs
