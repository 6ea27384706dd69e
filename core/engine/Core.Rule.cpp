#include "core/engine/Core.Rule.h"

#include <algorithm>

#include <cstdio>
#include <cstring>

#include "core/base/Core.Log.h"
#include "core/engine/Core.ConnTrack.h"
#include "core/engine/Core.HighPerfTimer.h"

namespace qs {

namespace {

// EtherTypes as TFrameInfo holds them: the wire's two bytes read as a little-endian word.
constexpr uint16_t Wire(uint16_t EtherType) { return static_cast<uint16_t>((EtherType >> 8) | (EtherType << 8)); }

constexpr uint8_t kProtoICMP = 1;
constexpr uint8_t kProtoGRE = 47;
constexpr uint8_t kProtoESP = 50;
constexpr uint8_t kProtoAH = 51;
constexpr uint8_t kProtoICMPv6 = 58;

bool TestProtocol(TRuleProtocol Protocol, const TFrameInfo& Info) {
  using enum TRuleProtocol;
  const uint16_t et = Info.EtherType;
  const uint8_t p = Info.Protocol;
  const bool v4 = et == Wire(0x0800);
  const bool v6 = et == Wire(0x86DD);
  switch (Protocol) {
    case rpAny: return true;
    case rpIPv4Based: return v4;
    case rpIPv4TCP: return v4 && p == kProtocolTCP;
    case rpIPv4UDP: return v4 && p == kProtocolUDP;
    case rpIPv4TCPUDP: return v4 && (p == kProtocolTCP || p == kProtocolUDP);
    case rpIPv4AHESP: return v4 && (p == kProtoAH || p == kProtoESP);
    case rpIPv4ICMP: return v4 && p == kProtoICMP;
    case rpIPv4GRE: return v4 && p == kProtoGRE;
    case rpIPv6Based: return v6;
    case rpIPv6TCP: return v6 && p == kProtocolTCP;
    case rpIPv6UDP: return v6 && p == kProtocolUDP;
    case rpIPv6TCPUDP: return v6 && (p == kProtocolTCP || p == kProtocolUDP);
    case rpIPv6AHESP: return v6 && (p == kProtoAH || p == kProtoESP);
    case rpIPv6ICMP: return v6 && p == kProtoICMPv6;
    case rpIPv6GRE: return v6 && p == kProtoGRE;
    case rpPPPPoE: return et == Wire(0x8863) || et == Wire(0x8864);
    case rpARP: return et == Wire(0x0806);
  }
  return false;
}

bool TestPort(const TRulePort& Port, uint16_t Value) {
  if (Port.GetPortType() == TRulePortType::ptAny) return true;
  return Port.Contains(Value) != Port.Inverted;
}

bool TestIPHead(const TRuleIPHeadMatch& Match, const TFrameInfo& Info) {
  switch (Match.Kind) {
    case TRuleIPHeadMatchKind::mkNoIPHead: return true;
    case TRuleIPHeadMatchKind::mkDiffServ: return Info.HasIP() && Match.Value == (Info.DiffServ >> 2);
    case TRuleIPHeadMatchKind::mkHopLimit: return Info.HasIP() && Match.Value == Info.HopLimit;
    case TRuleIPHeadMatchKind::mkProtocol: return Info.HasIP() && Match.Value == Info.Protocol;
  }
  return false;
}

bool IsDomainRule(const TCoreRuleItem& Rule) {
  return Rule.SrcAddr.AddrType == TRuleAddrType::atDomainName || Rule.DstAddr.AddrType == TRuleAddrType::atDomainName;
}

}  // namespace

// ---- TCoreRuleCacheKey ------------------------------------------------------------------------

TCoreRuleCacheKey TCoreRuleCacheKey::Of(const TFrameInfo& Info) noexcept {
  TCoreRuleCacheKey key;
  const auto put = [&key](size_t Offset, const void* Field, size_t Size) {
    std::memcpy(key.Bytes.data() + Offset, Field, Size);
  };
  put(offsetof(TFrameInfo, Parsed), &Info.Parsed, sizeof Info.Parsed);
  put(offsetof(TFrameInfo, AdapterID), &Info.AdapterID, sizeof Info.AdapterID);
  put(offsetof(TFrameInfo, DeviceFlags), &Info.DeviceFlags, sizeof Info.DeviceFlags);
  put(offsetof(TFrameInfo, SrcHWAddr), &Info.SrcHWAddr, sizeof Info.SrcHWAddr);
  put(offsetof(TFrameInfo, DstHWAddr), &Info.DstHWAddr, sizeof Info.DstHWAddr);
  put(offsetof(TFrameInfo, EtherType), &Info.EtherType, sizeof Info.EtherType);
  put(offsetof(TFrameInfo, VlanID), &Info.VlanID, sizeof Info.VlanID);
  put(offsetof(TFrameInfo, Protocol), &Info.Protocol, sizeof Info.Protocol);
  put(offsetof(TFrameInfo, SrcIPAddr), &Info.SrcIPAddr, sizeof Info.SrcIPAddr);
  put(offsetof(TFrameInfo, DstIPAddr), &Info.DstIPAddr, sizeof Info.DstIPAddr);
  put(offsetof(TFrameInfo, SrcPort), &Info.SrcPort, sizeof Info.SrcPort);
  put(offsetof(TFrameInfo, DstPort), &Info.DstPort, sizeof Info.DstPort);
  return key;
}

uint32_t TCoreRuleCacheKey::Hash() const noexcept { return AddressHash(Bytes.data(), Bytes.size()); }

// ---- TCoreRuleList ----------------------------------------------------------------------------

TCoreRuleList::TCoreRuleList(TCoreTimer* Timer) : FTimer(Timer) {
  if (FTimer) FTimer->Register(30, &TCoreRuleList::PurgeRuleCache, *this);
}

TCoreRuleList::~TCoreRuleList() {
  StopRefillTimer();
  // The rules outlive this object's own members, the refill clock among them.
  for (TCoreRuleItem& rule : *this) {
    for (int i = 0; i < rule.Streams.Count(); ++i) rule.Streams.ValueAt(i)->LeaveRefillClock();
    rule.RefillClock = nullptr;
  }
  if (FTimer) FTimer->Unregister(&TCoreRuleList::PurgeRuleCache, *this);
}

int TCoreRuleList::FindRule(const TFrameInfo& Info, const PACKET_RECORD& Frame, TCoreRuleStreamItem*& Stream) {
  Stream = nullptr;
  const bool useCache = Count() > 5;
  TCoreRuleCacheKey key;
  uint32_t hash = 0;
  TCoreRuleCache* cache = nullptr;
  if (useCache) {
    key = TCoreRuleCacheKey::Of(Info);
    hash = key.Hash();
    cache = &FRuleCache.Part(hash);
    int32_t index = -1;
    uint32_t id = 0;
    {
      std::lock_guard guard(*cache);
      if (TCoreRuleCacheItem* item = cache->GetItem(hash); item && item->Key == key) {
        index = item->RuleIndex;
        id = item->RuleID;
      }
    }
    if (index >= 0 && index < Count() && Items(index).ID == id && TestRule(Items(index), Info, Frame, Stream)) {
      std::lock_guard guard(*cache);
      // The purge may have removed the entry meanwhile; the next miss stores it again.
      if (TCoreRuleCacheItem* item = cache->GetItem(hash)) item->Touch();
      return index;
    }
  }

  bool unsettled = false;  // an earlier rule failed on a test whose answer may change by itself
  const int winner = IndexReady() ? SearchIndex(Info, Frame, Stream, unsettled) : SearchList(Info, Frame, Stream, unsettled);
  if (winner < 0) {
    Stream = nullptr;
    return -1;
  }
  if (useCache && !unsettled) {
    std::lock_guard guard(*cache);
    TCoreRuleCacheItem& item = cache->GetOrCreate(hash);
    item.Key = key;
    item.RuleIndex = winner;
    item.RuleID = Items(winner).ID;
    item.Touch();
    FRuleCache.NoteStored();
  }
  return winner;
}

int TCoreRuleList::SearchList(const TFrameInfo& Info, const PACKET_RECORD& Frame, TCoreRuleStreamItem*& Stream,
                              bool& Unsettled) {
  for (int i = 0; i < Count(); ++i) {
    const TTestResult r = TestRuleEx(Items(i), Info, Frame, Stream);
    if (r == TTestResult::trMatch) return i;
    Unsettled = Unsettled || r == TTestResult::trFailUnsettled;
  }
  return -1;
}

int TCoreRuleList::SearchIndex(const TFrameInfo& Info, const PACKET_RECORD& Frame, TCoreRuleStreamItem*& Stream,
                               bool& Unsettled) {
  // The rules the index leaves out fail the test on a field it files by, before any test whose
  // answer may change by itself: skipping them changes neither the answer nor Unsettled.
  return FIndex.FirstMatch(Info, [&](int32_t i) {
    const TTestResult r = TestRuleEx(Items(i), Info, Frame, Stream);
    if (r == TTestResult::trMatch) return true;
    Unsettled = Unsettled || r == TTestResult::trFailUnsettled;
    return false;
  });
}

bool TCoreRuleList::IndexReady() noexcept {
  if (!FSearchByIndex || Count() <= kScanMax) return false;
  if (FIndexState == TIndexState::isStale) UpdateIndex();
  // Every change of the list's length marks the index stale; the count guards against one that
  // got past the hooks.
  return FIndexState == TIndexState::isBuilt && FIndex.RuleCount() == Count();
}

void TCoreRuleList::UpdateIndex() noexcept {
  if (FIndexState != TIndexState::isStale) return;
  if (Count() <= kScanMax) {
    FIndex.Clear();
    FIndexState = TIndexState::isBuilt;
    return;
  }
  try {
    std::vector<const TCommonRuleItem*> rules;
    rules.reserve(static_cast<size_t>(Count()));
    for (const TCoreRuleItem& rule : *this) rules.push_back(&rule);
    FIndex.Build(rules);
    FIndexState = TIndexState::isBuilt;
  } catch (const std::exception& e) {
    FIndexState = TIndexState::isFailed;
    try {
      LogError(Format("The rule index could not be built (%s); rules are searched one by one", e.what()));
    } catch (...) {
      // Nothing more to do without memory: the walk answers meanwhile.
    }
  }
}

bool TCoreRuleList::TestRule(TCoreRuleItem& Rule, const TFrameInfo& Info, const PACKET_RECORD& Frame,
                             TCoreRuleStreamItem*& Stream) {
  return TestRuleEx(Rule, Info, Frame, Stream) == TTestResult::trMatch;
}

bool TCoreRuleList::TestAddrSides(const TCoreRuleItem& Rule, const TFrameInfo& Info, bool Reverse,
                                  bool& Unsettled) const {
  const TIPAddr& srcIP = Reverse ? Info.DstIPAddr : Info.SrcIPAddr;
  const TIPAddr& dstIP = Reverse ? Info.SrcIPAddr : Info.DstIPAddr;
  const THWAddr& srcHW = Reverse ? Info.DstHWAddr : Info.SrcHWAddr;
  const THWAddr& dstHW = Reverse ? Info.SrcHWAddr : Info.DstHWAddr;
  // Without an IP header only "Any" and hardware addresses can pass (TestAddr).
  if (!TestAddr(Rule.SrcAddr, srcIP, srcHW, Info.HasIP(), Unsettled)) return false;
  if (!TestAddr(Rule.DstAddr, dstIP, dstHW, Info.HasIP(), Unsettled)) return false;
  if (Info.HasPorts()) {
    const uint16_t srcPort = Reverse ? Info.DstPort : Info.SrcPort;
    const uint16_t dstPort = Reverse ? Info.SrcPort : Info.DstPort;
    if (!TestPort(Rule.SrcPort, srcPort) || !TestPort(Rule.DstPort, dstPort)) return false;
  }
  return true;
}

TCoreRuleList::TTestResult TCoreRuleList::TestRuleEx(TCoreRuleItem& Rule, const TFrameInfo& Info,
                                                     const PACKET_RECORD& Frame, TCoreRuleStreamItem*& Stream) {
  if (!Rule.Enabled || Rule.RateValue.IsSuspended()) return TTestResult::trFail;
  if (Rule.AdapterID != 0 && Rule.AdapterID != Info.AdapterID) return TTestResult::trFail;
  if (Rule.Direction == TRuleDirection::rdIn && Info.DeviceFlags != kDirReceive) return TTestResult::trFail;
  if (Rule.Direction == TRuleDirection::rdOut && Info.DeviceFlags != kDirSend) return TTestResult::trFail;
  if (!TestProtocol(Rule.Protocol, Info)) return TTestResult::trFail;

  bool unsettled = false;
  if (!TestAddrSides(Rule, Info, false, unsettled)) {
    if (Rule.Direction != TRuleDirection::rdAny || !TestAddrSides(Rule, Info, true, unsettled))
      return unsettled ? TTestResult::trFailUnsettled : TTestResult::trFail;
  }

  if (Rule.HWAddrMatch.Kind == TRuleHWAddrMatchKind::mkEnabled && !(Rule.HWAddrMatch.Value == Info.SrcHWAddr) &&
      !(Rule.HWAddrMatch.Value == Info.DstHWAddr))
    return TTestResult::trFail;
  if (!TestIPHead(Rule.IPHeadMatch, Info)) return TTestResult::trFail;
  if (Rule.DPIMask != 0) {
    if (!Info.HasIP()) return TTestResult::trFail;
    // The class of a flow is known only after its first packets; until then the answer is "no",
    // and a later rule's decision for the flow must not be cached.
    const TDPIAnswer answer = Hooks.TestDPIClass ? Hooks.TestDPIClass(Rule.DPIMask, Info, Frame) : TDPIAnswer::daNoMatch;
    if (answer == TDPIAnswer::daNotYet) return TTestResult::trFailUnsettled;
    if (answer == TDPIAnswer::daNoMatch) return TTestResult::trFail;
  }

  Stream = &FindStream(Rule, Info);
  if (Stream->EffectiveRate().IsSuspended()) return TTestResult::trFail;
  return TTestResult::trMatch;
}

bool TCoreRuleList::TestRuleAddr(const TRuleAddr& Addr, const TIPAddr& IPAddr, const THWAddr& HWAddr,
                                 bool HasIP) const {
  bool unsettled = false;
  return TestAddr(Addr, IPAddr, HWAddr, HasIP, unsettled);
}

bool TCoreRuleList::TestAddr(const TRuleAddr& Addr, const TIPAddr& IPAddr, const THWAddr& HWAddr, bool HasIP,
                             bool& Unsettled) const {
  bool pass = false;
  switch (Addr.AddrType) {
    case TRuleAddrType::atAny:
      return true;
    case TRuleAddrType::atLocalHost: {
      // A frame without an IP header has no address to compare: a rule that names addresses
      // must not catch it (an ARP frame is not "from" 10.0.0.9, nor "not from" it).
      if (!HasIP) return false;
      TCoreLocalAddrList& local = CoreLocalAddrList();
      std::lock_guard guard(local);
      pass = local.Contains(IPAddr);
      break;
    }
    case TRuleAddrType::atSingleIPv4:
    case TRuleAddrType::atSingleIPv6:
      if (!HasIP) return false;
      pass = IPAddr == Addr.Addr1;
      break;
    case TRuleAddrType::atRangeIPv4:
    case TRuleAddrType::atRangeIPv6:
      if (!HasIP) return false;
      pass = IPAddr.InRange(Addr.Addr1, Addr.Addr2);
      break;
    case TRuleAddrType::atSingleHW:
      pass = HWAddr == Addr.HWAddr;
      break;
    case TRuleAddrType::atGroup: {
      // Without a group list every group is one without entries.
      const TGroupAnswer answer = Hooks.TestGroup ? Hooks.TestGroup(Addr.GroupID, IPAddr, HWAddr, HasIP)
                                  : HasIP         ? TGroupAnswer::gaNoEntry
                                                  : TGroupAnswer::gaUndecided;
      if (answer == TGroupAnswer::gaUndecided) return false;
      pass = answer == TGroupAnswer::gaEntry;
      break;
    }
    case TRuleAddrType::atDomainName:
      if (!HasIP) return false;
      pass = Hooks.TestDomain && Hooks.TestDomain(Addr.DomainName, IPAddr);
      break;
    default:
      if (!HasIP) return false;
      break;
  }
  if (Addr.Inverted) pass = !pass;
  if (!pass && (Addr.AddrType == TRuleAddrType::atDomainName ||
                (Addr.AddrType == TRuleAddrType::atGroup && GroupsHaveDomainEntries())))
    Unsettled = true;
  return pass;
}

TCoreRuleStreamItem& TCoreRuleList::FindStream(TCoreRuleItem& Rule, const TFrameInfo& Info) {
  const bool receive = Info.DeviceFlags == kDirReceive;
  std::unique_ptr<TCoreRuleStreamItem> created;
  switch (Info.HasIP() ? Rule.Tracking : TRuleTracking::rtNone) {
    case TRuleTracking::rtNone: {
      const TIPAddr whole;
      if (TCoreRuleStreamItem* s = Rule.Streams.Find(whole)) return *s;
      created = std::make_unique<TCoreRuleStreamItem>(Rule, whole);
      break;
    }
    case TRuleTracking::rtSrcIPAddr:
    case TRuleTracking::rtDstIPAddr: {
      const TIPAddr& addr = receive ? Info.SrcIPAddr : Info.DstIPAddr;
      if (TCoreRuleStreamItem* s = Rule.Streams.Find(addr)) return *s;
      created = std::make_unique<TCoreRuleStreamItem>(Rule, addr);
      break;
    }
    case TRuleTracking::rtSrcHWAddr:
    case TRuleTracking::rtDstHWAddr: {
      const THWAddr& addr = receive ? Info.SrcHWAddr : Info.DstHWAddr;
      if (TCoreRuleStreamItem* s = Rule.Streams.Find(addr)) return *s;
      created = std::make_unique<TCoreRuleStreamItem>(Rule, addr);
      break;
    }
  }
  TCoreRuleStreamItem& stream = Rule.Streams.Add(std::move(created));
  if (OnStreamCreated) {
    try {
      OnStreamCreated(Rule, stream);
    } catch (const std::exception& e) {
      LogError(e.what());
    }
  }
  return stream;
}

void TCoreRuleCacheParts::Clear() {
  // An entry stored after its part was emptied here sets the flag again, after the exchange.
  if (!FStored.exchange(false)) return;
  for (TCoreRuleCache& part : FParts) {
    std::lock_guard guard(part);
    part.Clear();
  }
}

void TCoreRuleCacheParts::Purge() {
  for (TCoreRuleCache& part : FParts) part.Purge();
}

int TCoreRuleCacheParts::Count() {
  int n = 0;
  for (TCoreRuleCache& part : FParts) {
    std::lock_guard guard(part);
    n += part.Count();
  }
  return n;
}

void TCoreRuleList::ClearRuleCache() { FRuleCache.Clear(); }

void TCoreRuleList::PurgeRuleCache() { FRuleCache.Purge(); }

int TCoreRuleList::RuleCacheCount() { return FRuleCache.Count(); }

void TCoreRuleList::RecountDomainRules() {
  FDomainRules = 0;
  for (TCoreRuleItem& rule : *this) {
    rule.CountedAsDomainRule = IsDomainRule(rule);
    FDomainRules += rule.CountedAsDomainRule;
  }
  FHasDomainRules.store(FDomainRules > 0, std::memory_order_relaxed);
}

void TCoreRuleList::ListChanged() {
  RecountDomainRules();
  ClearRuleCache();
  FIndexState = TIndexState::isStale;
  UpdateIndex();
}

void TCoreRuleList::RuleChanged(TCoreRuleItem& Rule) {
  const bool domain = IsDomainRule(Rule);
  FDomainRules += static_cast<int>(domain) - static_cast<int>(Rule.CountedAsDomainRule);
  Rule.CountedAsDomainRule = domain;
  FHasDomainRules.store(FDomainRules > 0, std::memory_order_relaxed);
  ClearRuleCache();
  // Rebuilt on the next search, so that editing many rules one by one rebuilds once.
  FIndexState = TIndexState::isStale;
}

void TCoreRuleList::Move(int CurIndex, int NewIndex) {
  TManagedList::Move(CurIndex, NewIndex);
  ClearRuleCache();
  FIndexState = TIndexState::isStale;
  UpdateIndex();
}

void TCoreRuleList::SetGroupsHaveDomainEntries(bool Value) {
  FGroupsHaveDomainEntries.store(Value, std::memory_order_relaxed);
  ClearRuleCache();
}

void TCoreRuleList::ItemAdding(TCoreRuleItem& Item) {
  TManagedList::ItemAdding(Item);
  // The rule's streams follow this list's refill clock from now on.
  Item.RefillClock = &FRefillClock;
  for (int i = 0; i < Item.Streams.Count(); ++i) Item.Streams.ValueAt(i)->JoinRefillClock();
  // Wake-ups of its waiting streams were worked out on the clock it followed before.
  for (TCoreRuleItem::TWaitingStream& entry : Item.WaitingStreams) entry.WakeUs = 0;
  Item.CountedAsDomainRule = IsDomainRule(Item);
  FDomainRules += Item.CountedAsDomainRule;
  FHasDomainRules.store(FDomainRules > 0, std::memory_order_relaxed);
  ClearRuleCache();
  FIndexState = TIndexState::isStale;
}

void TCoreRuleList::ItemRemoving(TCoreRuleItem& Item) {
  TManagedList::ItemRemoving(Item);
  for (int i = 0; i < Item.Streams.Count(); ++i) Item.Streams.ValueAt(i)->LeaveRefillClock();
  Item.RefillClock = nullptr;
  FDomainRules -= Item.CountedAsDomainRule;
  Item.CountedAsDomainRule = false;
  FHasDomainRules.store(FDomainRules > 0, std::memory_order_relaxed);
  ClearRuleCache();
  FIndexState = TIndexState::isStale;
}

bool TCoreRuleList::RefillStreams(std::chrono::microseconds Tick, TDateTime Today) {
  std::lock_guard guard(*this);
  // The buckets catch up with the clock when they are read: a tick costs the same for ten
  // streams as for a hundred thousand. Only the real-time samples, which the console reads once
  // a second, take a walk over every stream, once a second.
  const auto us = static_cast<uint64_t>(std::max<int64_t>(Tick.count(), 0));
  FRefillClock.NowUs += us;
  FSecondAccumulator += us;
  if (FSecondAccumulator < 1000000) return FRefillClock.WaitingFrames > 0;
  FSecondAccumulator = 0;
  // Streams are large and scattered over the heap; loading a few ahead hides the memory latency
  // that dominates a walk over tens of thousands of them.
  constexpr int kAhead = 16;
  for (TCoreRuleItem& rule : *this) {
    TCoreRuleStreamList& streams = rule.Streams;
    const int count = streams.Count();
    for (int i = 0; i < count; ++i) {
      if (i + kAhead < count) streams.ValueAt(i + kAhead)->PrefetchHot();
      TCoreRuleStreamItem& stream = *streams.ValueAt(i);
      // Also catches a rate change up within the second, however idle the stream.
      stream.CatchUp();
      stream.StepSecond(Today);
    }
  }
  return FRefillClock.WaitingFrames > 0;
}

std::vector<TCoreRuleItem*>& TCoreRuleList::WaitingRules() {
  std::vector<TCoreRuleItem*>& started = FRefillClock.RulesStartedWaiting;
  if (Version() != FWaitingRulesVersion) {
    // Rules noted before may have left the list or moved: they are not looked at again.
    FWaitingRules.clear();
    started.clear();
    size_t position = 0;
    for (TCoreRuleItem& rule : *this) {
      rule.WaitingPosition = position++;
      rule.WaitingListed = !rule.WaitingStreams.empty();
      if (rule.WaitingListed) FWaitingRules.push_back(&rule);
    }
    FWaitingRulesVersion = Version();
    return FWaitingRules;
  }
  if (started.empty()) return FWaitingRules;
  const auto known = static_cast<std::ptrdiff_t>(FWaitingRules.size());
  for (TCoreRuleItem* rule : started) {
    if (rule->WaitingListed || rule->WaitingStreams.empty()) continue;
    rule->WaitingListed = true;
    FWaitingRules.push_back(rule);
  }
  started.clear();
  const auto byPosition = [](const TCoreRuleItem* A, const TCoreRuleItem* B) {
    return A->WaitingPosition < B->WaitingPosition;
  };
  const auto tail = FWaitingRules.begin() + known;
  std::sort(tail, FWaitingRules.end(), byPosition);
  std::inplace_merge(FWaitingRules.begin(), tail, FWaitingRules.end(), byPosition);
  return FWaitingRules;
}

void TCoreRuleList::DropIdleWaitingRules() noexcept {
  std::erase_if(FWaitingRules, [](TCoreRuleItem* rule) {
    if (!rule->WaitingStreams.empty()) return false;
    rule->WaitingListed = false;
    return true;
  });
}

void TCoreRuleList::StreamHousekeeping() { PurgeConnections(FTimer ? FTimer->Ticks() : TCoreTimer::CurrentTicks()); }

void TCoreRuleList::PurgeConnections(uint32_t Now) {
  std::vector<std::string> reports;
  {
    std::lock_guard guard(*this);
    for (TCoreRuleItem& rule : *this) {
      TCoreRuleStreamList& streams = rule.Streams;
      for (int i = 0; i < streams.Count(); ++i) {
        TCoreRuleStreamItem& stream = *streams.ValueAt(i);
        if (const uint64_t turned = qs::PurgeConnections(stream, Now))
          reports.push_back(Format("Connection table of rule %s, stream %s is full (%u connections): "
                                   "%llu new connections were shaped without an entry",
                                   rule.Name.c_str(), stream.ToString().c_str(), stream.ConnectionCount(),
                                   static_cast<unsigned long long>(turned)));
      }
    }
  }
  // Outside the list lock: the log hook takes locks of its own.
  for (const std::string& r : reports) CoreLog(TLogItemSeverity::isWarning, r);
}

void TCoreRuleList::StartRefillTimer(TEvent& Event) {
  if (!FRefillTimer) FRefillTimer = std::make_unique<THighPerfTimer>(*this, Event);
}

void TCoreRuleList::StopRefillTimer() { FRefillTimer.reset(); }

void TCoreRuleList::LogError(const std::string& Message) {
  if (OnLogError) OnLogError(Message);
  else std::fprintf(stderr, "%s\n", Message.c_str());
}

}  // namespace qs
