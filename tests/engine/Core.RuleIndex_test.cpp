#include "core/engine/Core.RuleIndex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "core/engine/Core.Rule.h"
#include "tests/engine/RuleTestKit.h"

namespace qs {
namespace {

using namespace ruletest;

const PACKET_RECORD kNoFrame{};

// ---- random rules and frames over small pools of values, so that rules and frames meet often ----

const char* const kV4[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.5", "10.0.0.9",
                           "10.0.1.0", "192.168.1.10", "192.168.1.20", "0.0.0.0", "255.255.255.255"};
const char* const kV6[] = {"2001:db8::1", "2001:db8::2", "2001:db8::5", "2001:db8::1:0", "::", "ffff::1"};
const char* const kHW[] = {"020000000001", "020000000002", "020000000003", "FFFFFFFFFFFF"};
const uint16_t kPortPool[] = {0, 53, 80, 443, 8080, 40000, 40001, 65535};
const char* const kPortTexts[] = {"80", "53", "443", "80,443", "40000-40001", "1-1024", "0", "65535",
                                  "8080,40000", "53,80-81,8080"};
const char* const kDomains[] = {"a.example", "b.example", "example"};

class TRandom {
 public:
  explicit TRandom(uint64_t Seed) : FGen(Seed) {}
  uint32_t Below(uint32_t N) { return static_cast<uint32_t>(FGen() % N); }
  bool Chance(uint32_t Percent) { return Below(100) < Percent; }
  template <class T, size_t N>
  const T& Pick(const T (&Pool)[N]) {
    return Pool[Below(N)];
  }
  std::mt19937_64& Gen() { return FGen; }

 private:
  std::mt19937_64 FGen;
};

TIPAddr RandomV4(TRandom& R) {
  if (R.Chance(10)) return TIPAddr(static_cast<uint32_t>(R.Gen()()));
  return TIPAddr(std::string(R.Pick(kV4)));
}
TIPAddr RandomV6(TRandom& R) {
  if (R.Chance(10)) {
    TIn6_addr a;
    a.Lo = R.Gen()();
    a.Hi = R.Gen()();
    return TIPAddr(a);
  }
  return TIPAddr(std::string(R.Pick(kV6)));
}
THWAddr RandomHW(TRandom& R) {
  if (R.Chance(15)) {
    THWAddr a;
    for (int i = 0; i < 6; ++i) a[i] = static_cast<uint8_t>(R.Below(256));
    return a;
  }
  return THWAddr(std::string(R.Pick(kHW)));
}

void RandomAddr(TRandom& R, TRuleAddr& A) {
  A = TRuleAddr();
  const uint32_t kind = R.Below(100);
  const auto ordered = [&](TIPAddr a, TIPAddr b) {
    // Now and then the ends come reversed: such a range passes nothing.
    if (CompareIPAddr(a, b) > 0 && !R.Chance(15)) std::swap(a, b);
    A.Addr1 = a;
    A.Addr2 = b;
  };
  if (kind < 30) {
    A.AddrType = TRuleAddrType::atAny;
  } else if (kind < 45) {
    A.AddrType = TRuleAddrType::atSingleIPv4;
    A.Addr1 = RandomV4(R);
  } else if (kind < 52) {
    A.AddrType = TRuleAddrType::atSingleIPv6;
    A.Addr1 = RandomV6(R);
  } else if (kind < 62) {
    A.AddrType = TRuleAddrType::atRangeIPv4;
    ordered(RandomV4(R), RandomV4(R));
  } else if (kind < 67) {
    A.AddrType = TRuleAddrType::atRangeIPv6;
    ordered(RandomV6(R), RandomV6(R));
  } else if (kind < 70) {
    // Malformed: ends of two families, an address of a kind the type does not name, an unknown
    // family byte.
    A.AddrType = R.Chance(50) ? TRuleAddrType::atRangeIPv4 : TRuleAddrType::atSingleIPv4;
    A.Addr1 = R.Chance(50) ? RandomV6(R) : RandomV4(R);
    A.Addr2 = R.Chance(50) ? RandomV6(R) : RandomV4(R);
    if (R.Chance(30)) A.Addr1.Ver = static_cast<TAddrType>(7);
  } else if (kind < 76) {
    A.AddrType = TRuleAddrType::atSingleHW;
    A.HWAddr = RandomHW(R);
  } else if (kind < 81) {
    A.AddrType = TRuleAddrType::atLocalHost;
  } else if (kind < 89) {
    A.AddrType = TRuleAddrType::atGroup;
    A.GroupID = 1 + R.Below(3);
  } else if (kind < 96) {
    A.AddrType = TRuleAddrType::atDomainName;
    A.DomainName = TDomainName(R.Pick(kDomains));
  } else {
    A.AddrType = static_cast<TRuleAddrType>(9 + R.Below(3));  // a type this build does not know
  }
  A.Inverted = R.Chance(20);
}

void RandomPort(TRandom& R, TRulePort& P) {
  P = TRulePort();
  if (R.Chance(55)) {
    P.Inverted = R.Chance(10);  // ignored for "Any"
    return;
  }
  P.SetPortType(TRulePortType::ptSpecific);
  if (!R.Chance(5)) P.SetAsString(R.Pick(kPortTexts));
  P.Inverted = R.Chance(20);
}

void RandomizeRule(TRandom& R, TCoreRuleItem& Rule) {
  Rule.Enabled = !R.Chance(12);
  Rule.Direction = R.Chance(2) ? static_cast<TRuleDirection>(3) : static_cast<TRuleDirection>(R.Below(3));
  Rule.Protocol = R.Chance(2) ? static_cast<TRuleProtocol>(17) : static_cast<TRuleProtocol>(R.Below(17));
  // Many rules of one protocol family, so the address and port tests get their say.
  if (R.Chance(40)) Rule.Protocol = R.Chance(50) ? TRuleProtocol::rpAny : TRuleProtocol::rpIPv4TCPUDP;
  Rule.AdapterID = R.Chance(60) ? 0 : 1 + R.Below(3);
  RandomAddr(R, Rule.SrcAddr);
  RandomAddr(R, Rule.DstAddr);
  RandomPort(R, Rule.SrcPort);
  RandomPort(R, Rule.DstPort);
  Rule.HWAddrMatch.Kind = R.Chance(8) ? TRuleHWAddrMatchKind::mkEnabled : TRuleHWAddrMatchKind::mkNoHWAddr;
  Rule.HWAddrMatch.Value = RandomHW(R);
  Rule.IPHeadMatch.Kind = R.Chance(8) ? static_cast<TRuleIPHeadMatchKind>(1 + R.Below(4)) : TRuleIPHeadMatchKind::mkNoIPHead;
  const uint8_t heads[] = {0, 46, 64, 6, 17, 11};
  Rule.IPHeadMatch.Value = R.Pick(heads);
  Rule.DPIMask = R.Chance(10) ? (1u << R.Below(4)) : 0;
  const int32_t rates[] = {0, 1000, 0, 5000, TRuleRateValue::kBlocked};
  Rule.RateValue.InValue = Rule.RateValue.OutValue = R.Chance(5) ? TRuleRateValue::kSuspended : R.Pick(rates);
  Rule.RateType = R.Chance(15) ? TRuleRateType::rtQuota : TRuleRateType::rtValue;
  Rule.Tracking = static_cast<TRuleTracking>(R.Below(5));
}

TFrameInfo RandomFrame(TRandom& R) {
  TFrameInfo f{};
  const uint32_t dirs[] = {kDirReceive, kDirSend, kDirReceive, kDirSend, 0, 3};
  f.DeviceFlags = R.Chance(90) ? (R.Chance(50) ? kDirReceive : kDirSend) : R.Pick(dirs);
  f.AdapterID = 1 + R.Below(3);
  f.SrcHWAddr = RandomHW(R);
  f.DstHWAddr = RandomHW(R);
  const uint32_t kind = R.Below(100);
  if (kind < 80) {
    const bool v6 = kind >= 55;
    f.EtherType = Wire(v6 ? 0x86DD : 0x0800);
    f.Parsed = fpIP;
    f.SrcIPAddr = v6 ? RandomV6(R) : RandomV4(R);
    f.DstIPAddr = v6 ? RandomV6(R) : RandomV4(R);
    if (R.Chance(3)) f.DstIPAddr = v6 ? RandomV4(R) : RandomV6(R);  // a frame no parser makes
    const uint8_t protocols[] = {6, 6, 6, 17, 17, 1, 58, 47, 50, 51, 132};
    f.Protocol = R.Pick(protocols);
    if ((f.Protocol == 6 || f.Protocol == 17) && !R.Chance(5)) {
      f.Parsed |= fpPorts;
      f.SrcPort = R.Chance(20) ? static_cast<uint16_t>(R.Below(65536)) : R.Pick(kPortPool);
      f.DstPort = R.Chance(20) ? static_cast<uint16_t>(R.Below(65536)) : R.Pick(kPortPool);
    }
    // The rule cache keys a flow by its header fields without these two bytes: a flow keeps its
    // DiffServ and hop limit here, as most do, so the cached answer stays the first match.
    const uint32_t flow = TCoreRuleCacheKey::Of(f).Hash();
    const uint8_t diffServ[] = {0, 184, 1, 24};
    f.DiffServ = diffServ[flow % 4];
    const uint8_t hops[] = {64, 128, 11, 6};
    f.HopLimit = hops[flow / 4 % 4];
  } else {
    const uint16_t types[] = {0x0806, 0x0806, 0x8863, 0x8864, 0x88CC, 0x0800, 0x86DD};
    f.EtherType = Wire(R.Pick(types));  // the last two: an IP frame too short for its header
  }
  return f;
}

std::string Describe(const TCoreRuleItem& r) {
  std::ostringstream o;
  o << "enabled " << r.Enabled << " dir " << int(r.Direction) << " proto " << int(r.Protocol) << " adapter "
    << r.AdapterID << " src " << int(r.SrcAddr.AddrType) << (r.SrcAddr.Inverted ? "!" : "") << ":"
    << IPAddrToStr(r.SrcAddr.Addr1) << "," << IPAddrToStr(r.SrcAddr.Addr2) << " dst " << int(r.DstAddr.AddrType)
    << (r.DstAddr.Inverted ? "!" : "") << ":" << IPAddrToStr(r.DstAddr.Addr1) << "," << IPAddrToStr(r.DstAddr.Addr2)
    << " sport " << (r.SrcPort.Inverted ? "!" : "") << int(r.SrcPort.GetPortType()) << ":" << r.SrcPort.GetAsString()
    << " dport " << (r.DstPort.Inverted ? "!" : "") << int(r.DstPort.GetPortType()) << ":" << r.DstPort.GetAsString()
    << " hw " << int(r.HWAddrMatch.Kind) << " head " << int(r.IPHeadMatch.Kind) << "=" << int(r.IPHeadMatch.Value)
    << " dpi " << r.DPIMask << " rate " << r.RateValue.InValue;
  return o.str();
}

std::string Describe(const TFrameInfo& f) {
  std::ostringstream o;
  o << "dir " << f.DeviceFlags << " adapter " << f.AdapterID << " ether " << std::hex << f.EtherType << std::dec
    << " parsed " << int(f.Parsed) << " proto " << int(f.Protocol) << " " << IPAddrToStr(f.SrcIPAddr) << ":"
    << f.SrcPort << " -> " << IPAddrToStr(f.DstIPAddr) << ":" << f.DstPort << " ds " << int(f.DiffServ) << " ttl "
    << int(f.HopLimit);
  return o.str();
}

uint64_t Mix(uint64_t H, uint64_t V) { return (H ^ V) * 0x100000001B3ull + (H >> 29); }
uint64_t HashBytes(uint64_t H, const void* Data, size_t Size) {
  const auto* p = static_cast<const uint8_t*>(Data);
  for (size_t i = 0; i < Size; ++i) H = Mix(H, p[i]);
  return H;
}

// The answers of groups, domain names and the inspection engine: fixed functions of their inputs
// and of the world's state, which the test changes between rounds. Every question is counted into
// a trace per list, so the two searches must ask the same questions in the same order.
struct TWorld {
  uint64_t Epoch = 1;     // group entries, DNS answers
  uint64_t FrameNo = 0;   // how far each flow's classification got
};

struct TTrace {
  uint64_t Hash = 0;
  uint64_t Questions = 0;
  void Note(uint64_t Kind, uint64_t Value) {
    Hash = Mix(Mix(Hash, Kind), Value);
    ++Questions;
  }
};

void Connect(TCoreRuleList& List, const TWorld& World, TTrace& Trace) {
  List.Hooks.TestGroup = [&World, &Trace](uint32_t Group, const TIPAddr& IP, const THWAddr& HW, bool HasIP) {
    uint64_t h = Mix(World.Epoch, Group);
    h = HashBytes(HashBytes(h, IP.data(), sizeof IP), HW.data(), 6);
    TGroupAnswer a = h % 3 == 0 ? TGroupAnswer::gaEntry : TGroupAnswer::gaNoEntry;
    if (!HasIP && h % 5 == 0) a = TGroupAnswer::gaUndecided;
    Trace.Note(1, h ^ static_cast<uint64_t>(a));
    return a;
  };
  List.Hooks.TestDomain = [&World, &Trace](const TDomainName& Pattern, const TIPAddr& IP) {
    const std::string text = Pattern.Text();
    uint64_t h = HashBytes(HashBytes(World.Epoch * 7, text.data(), text.size()), IP.data(), sizeof IP);
    const bool known = h % 3 == 0;
    Trace.Note(2, h ^ known);
    return known;
  };
  List.Hooks.TestDPIClass = [&World, &Trace](uint32_t Mask, const TFrameInfo& Info, const PACKET_RECORD&) {
    // Each flow is classified after a few frames of the run, then stays as it is.
    uint64_t h = HashBytes(HashBytes(Mix(Mix(0, Info.SrcPort ^ Info.DstPort), Info.Protocol), Info.SrcIPAddr.data(), 20),
                           Info.DstIPAddr.data(), 20);
    TDPIAnswer a = (h >> 7) % 2 == 0 ? TDPIAnswer::daMatch : TDPIAnswer::daNoMatch;
    if (Mask & 2) a = a == TDPIAnswer::daMatch ? TDPIAnswer::daNoMatch : TDPIAnswer::daMatch;
    if (World.FrameNo < h % 64) a = TDPIAnswer::daNotYet;
    Trace.Note(3, Mix(h, Mask) ^ static_cast<uint64_t>(a));
    return a;
  };
}

uint64_t SeedFromEnvironment(uint64_t Default) {
  const char* text = std::getenv("QS_RULE_INDEX_SEED");
  return text ? std::strtoull(text, nullptr, 10) : Default;
}

// Lists built alike from one seed: the first searches by its index, the second walks, both behind
// their caches. The third walks with its cache emptied before every frame: the first match in list
// order as it stands, which the cache's hits (re-tested by position and ID) must also give while
// every change of the rules' inputs empties the caches, as their owners do.
class TListsAlike {
 public:
  TListsAlike() {
    Walked.SetSearchByIndex(false);
    Fresh.SetSearchByIndex(false);
    Connect(Indexed, World, IndexedTrace);
    Connect(Walked, World, WalkedTrace);
    Connect(Fresh, World, FreshTrace);
  }

  // Applies Change, made from a copy of the same random state, to every list.
  template <class F>
  void All(TRandom& R, F&& Change) {
    TRandom first = R, second = R;
    Change(first, Indexed);
    Change(second, Fresh);
    Change(R, Walked);
  }

  // Finds the frame in both lists; a description of the first difference, or empty.
  std::string Compare(const TFrameInfo& Frame) {
    TCoreRuleStreamItem* a = nullptr;
    TCoreRuleStreamItem* b = nullptr;
    const int ia = Indexed.FindRule(Frame, kNoFrame, a);
    const int ib = Walked.FindRule(Frame, kNoFrame, b);
    TCoreRuleStreamItem* c = nullptr;
    Fresh.ClearRuleCache();
    const int ic = Fresh.FindRule(Frame, kNoFrame, c);
    LastAnswer = ib;
    std::string what;
    if (ia != ib) what = "index answered " + std::to_string(ia) + ", the walk " + std::to_string(ib);
    else if (ib != ic) what = "the cached walk answered " + std::to_string(ib) + ", the uncached walk " + std::to_string(ic);
    else if ((b == nullptr) != (c == nullptr) || (b && (b->StreamKey() != c->StreamKey() || b->AddrType != c->AddrType)))
      what = "the uncached walk's stream differs";
    else if ((a == nullptr) != (b == nullptr) || (a && (&a->Rule() != &Indexed[ia] || a->StreamKey() != b->StreamKey() || a->AddrType != b->AddrType)))
      what = "the streams differ";
    else if (IndexedTrace.Questions != WalkedTrace.Questions || IndexedTrace.Hash != WalkedTrace.Hash)
      what = "the hooks were asked other questions (" + std::to_string(IndexedTrace.Questions) + " against " +
             std::to_string(WalkedTrace.Questions) + ")";
    if (what.empty()) return {};
    std::ostringstream o;
    o << what;
    o << "\nframe: " << Describe(Frame) << "\nrules:";
    for (int i = 0; i < Walked.Count(); ++i) o << "\n  " << i << ": " << Describe(Walked[i]);
    return o.str();
  }

  // Every rule has the same streams in both lists, and both caches decided to keep the same flows.
  std::string CompareState() {
    for (int i = 0; i < Walked.Count(); ++i)
      if (Indexed[i].Streams.Count() != Walked[i].Streams.Count() || Fresh[i].Streams.Count() != Walked[i].Streams.Count())
        return "rule " + std::to_string(i) + "'s streams differ";
    if (Indexed.RuleCacheCount() != Walked.RuleCacheCount())
      return "the caches differ (" + std::to_string(Indexed.RuleCacheCount()) + " entries against " +
             std::to_string(Walked.RuleCacheCount()) + ")";
    return {};
  }

  int LastAnswer = -1;
  TWorld World;
  TTrace IndexedTrace, WalkedTrace, FreshTrace;
  TCoreRuleList Indexed;
  TCoreRuleList Walked;
  TCoreRuleList Fresh;
};

// Changes that need no new index: a schedule switches rules, a quota suspends rates and streams,
// groups, DNS answers and the local addresses change. The owners empty the caches, as the store
// does.
void ChangeTheWorld(TRandom& R, TListsAlike& L) {
  L.All(R, [](TRandom& r, TCoreRuleList& list) {
    for (int i = 0; i < list.Count(); ++i) {
      TCoreRuleItem& rule = list[i];
      if (r.Chance(15)) rule.Enabled = !rule.Enabled;
      if (r.Chance(5)) {
        rule.RateValue.InValue = rule.RateValue.OutValue =
            rule.RateValue.IsSuspended() ? 1000 : TRuleRateValue::kSuspended;
      }
      for (int s = 0; s < rule.Streams.Count(); ++s)
        if (r.Chance(30)) {
          TRuleRateValue& rate = rule.Streams.ValueAt(s)->RateValue;
          rate.InValue = rate.OutValue = rate.IsSuspended() ? 0 : TRuleRateValue::kSuspended;
        }
    }
    list.SetGroupsHaveDomainEntries(r.Chance(50));
  });
  ++L.World.Epoch;
  TCoreLocalAddrList& local = CoreLocalAddrList();
  {
    std::lock_guard guard(local);
    local.Clear();
    for (int i = 0; i < 3; ++i) local.Add(R.Chance(70) ? RandomV4(R) : RandomV6(R));
  }
  L.Indexed.ClearRuleCache();
  L.Walked.ClearRuleCache();
  L.Fresh.ClearRuleCache();
}

// Rules switched off by a schedule or a quota between two frames, the caches not emptied yet: a
// cached rule that fails now is re-tested away and the search runs again, while no rule before it
// can have started to pass.
void SwitchOffWithoutClearing(TRandom& R, TListsAlike& L) {
  L.All(R, [](TRandom& r, TCoreRuleList& list) {
    for (int i = 0; i < list.Count(); ++i) {
      TCoreRuleItem& rule = list[i];
      if (r.Chance(15)) rule.Enabled = false;
      if (r.Chance(5)) rule.RateValue.SetSuspended();
      for (int s = 0; s < rule.Streams.Count(); ++s)
        if (r.Chance(20)) rule.Streams.ValueAt(s)->RateValue.SetSuspended();
    }
  });
}

// Changes of the list: rules edited, moved, inserted and deleted, each reported as the store does.
void ChangeTheList(TRandom& R, TListsAlike& L, uint32_t& NextID) {
  const uint32_t id = NextID++;
  L.All(R, [id](TRandom& r, TCoreRuleList& list) {
    // An edit reported rule by rule, as the store does, or for the whole list.
    const bool oneByOne = r.Chance(50);
    for (int n = 1 + static_cast<int>(r.Below(3)); n > 0; --n) {
      TCoreRuleItem& rule = list[static_cast<int>(r.Below(static_cast<uint32_t>(list.Count())))];
      RandomizeRule(r, rule);
      rule.Streams.Clear();
      if (oneByOne) list.RuleChanged(rule);
    }
    if (!oneByOne) list.ListChanged();
    // Now and then the edits alone, so that each change must be seen by itself.
    const uint32_t more = r.Below(4);
    const int count = list.Count();
    if (more >= 1)
      list.Move(static_cast<int>(r.Below(static_cast<uint32_t>(count))), static_cast<int>(r.Below(static_cast<uint32_t>(count))));
    if (more == 2) {
      auto rule = AnyRule(id);
      RandomizeRule(r, *rule);
      list.Insert(static_cast<int>(r.Below(static_cast<uint32_t>(count + 1))), std::move(rule));
    } else if (more == 3 && count > 1) {
      list.Delete(static_cast<int>(r.Below(static_cast<uint32_t>(count))));
    }
  });
}

// ---- the index against the walk ---------------------------------------------------------------

// Thousands of random lists, each searched with random frames (and frames seen before, which the
// cache answers) by both the index and the walk, through rounds of changes of the world and of
// the list. Set QS_RULE_INDEX_SEED to replay or to try other lists.
TEST(RuleIndex, RandomListsAnswerAsTheWalk) {
  const uint64_t seed = SeedFromEnvironment(20261231);
  std::cout << "seed " << seed << " (QS_RULE_INDEX_SEED)\n";
  RecordProperty("seed", std::to_string(seed));
  TRandom R(seed);
  constexpr int kLists = 2500;
  uint64_t matched = 0, frames = 0, indexed = 0;
  for (int list = 0; list < kLists; ++list) {
    TListsAlike L;
    // Mostly short lists; some longer ones, where values repeat and ranges nest.
    const uint32_t size = R.Chance(92) ? 3 + R.Below(40) : 60 + R.Below(200);
    uint32_t nextID = 1;
    for (uint32_t i = 0; i < size; ++i) {
      const uint32_t id = nextID++;
      L.All(R, [id](TRandom& r, TCoreRuleList& l) {
        auto rule = AnyRule(id);
        RandomizeRule(r, *rule);
        l.Add(std::move(rule));
      });
    }
    std::vector<TFrameInfo> seen;
    for (int round = 0; round < 4; ++round) {
      for (int i = 0; i < 60; ++i) {
        const TFrameInfo f = !seen.empty() && R.Chance(40) ? seen[R.Below(static_cast<uint32_t>(seen.size()))]
                                                           : RandomFrame(R);
        if (seen.size() < 64) seen.push_back(f);
        ++L.World.FrameNo;
        const std::string difference = L.Compare(f);
        ASSERT_EQ(difference, "") << "seed " << seed << ", list " << list << ", round " << round << ", frame " << i;
        matched += L.LastAnswer >= 0;
        ++frames;
      }
      ASSERT_EQ(L.CompareState(), "") << "seed " << seed << ", list " << list << ", round " << round;
      indexed += L.Indexed.Index().RuleCount() > 0;
      const uint32_t change = R.Below(3);
      if (change == 0) ChangeTheWorld(R, L);
      else if (change == 1) SwitchOffWithoutClearing(R, L);
      else ChangeTheList(R, L, nextID);
    }
  }
  // The lists and frames meet often enough to mean something.
  EXPECT_GT(matched, frames / 4);
  EXPECT_LT(matched, frames - frames / 10);
  EXPECT_GT(indexed, uint64_t{kLists} * 4 / 2);
}

// Ranges nested over many others would fill their table with copies of themselves; the widest go
// to the rules every frame of their kind tests, and the answers stay those of the walk.
TEST(RuleIndex, WideNestedRangesLeaveTheirTable) {
  TListsAlike L;
  uint32_t id = 1;
  for (int i = 0; i < 200; ++i) {
    // 10.0.i.0 - 10.(255-i).255.255: each range inside the one before.
    auto rule = AnyRule(id++);
    rule->Direction = TRuleDirection::rdIn;
    rule->SrcAddr = Range("10.0." + std::to_string(i) + ".0", "10." + std::to_string(255 - i) + ".255.255");
    for (TCoreRuleList* copy : {&L.Walked, &L.Fresh}) {
      copy->Add(std::make_unique<TCoreRuleItem>());
      (*copy)[copy->Count() - 1].Assign(*rule);
    }
    L.Indexed.Add(std::move(rule));
  }
  L.Indexed.UpdateIndex();
  const TCoreRuleIndex& index = L.Indexed.Index();
  EXPECT_GT(index.UnfiledCount(), 0);
  // Without the limit the table alone would hold about 200 * 200 positions; an unfiled rdIn rule
  // of any protocol stands in the 15 lists of received frames.
  EXPECT_LE(index.EntryCount(), TCoreRuleIndex::kEntriesPerRule * 200 + 64 + 15 * size_t(index.UnfiledCount()));
  TRandom R(7);
  for (int i = 0; i < 2000; ++i) {
    TFrameInfo f = IPFrame(kDirReceive, "10.0.0.1", "192.168.1.10");
    f.SrcIPAddr = TIPAddr(__builtin_bswap32(0x0A000000u | static_cast<uint32_t>(R.Below(1u << 24))));
    ASSERT_EQ(L.Compare(f), "") << i;
  }
}

// Two capture threads search the list for new and repeated flows while the timer purges the cache
// and the store empties it: every answer is still the walk's (and ThreadSanitizer sees the cache's
// parts, their locks and the stored flag shared between them).
TEST(RuleIndex, CaptureThreadsAnswerAsTheWalkWhileTheCacheIsPurgedAndEmptied) {
  TCoreRuleList list;
  TCoreRuleList walked;
  walked.SetSearchByIndex(false);
  TRandom R(99);
  for (uint32_t id = 1; id <= 300; ++id) {
    // Without hooks groups have no entries, names are not resolved and no flow has a class: the
    // answers depend on the frame alone.
    auto rule = AnyRule(id), copy = AnyRule(id);
    TRandom same = R;
    RandomizeRule(same, *copy);
    RandomizeRule(R, *rule);
    walked.Add(std::move(copy));
    list.Add(std::move(rule));
  }
  std::vector<TFrameInfo> frames;
  std::vector<int> expected;
  for (int i = 0; i < 1500; ++i) {
    frames.push_back(RandomFrame(R));
    TCoreRuleStreamItem* stream = nullptr;
    walked.ClearRuleCache();
    expected.push_back(walked.FindRule(frames.back(), kNoFrame, stream));
  }
  ASSERT_GT(std::count_if(expected.begin(), expected.end(), [](int i) { return i >= 0; }), 300);

  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  const auto capture = [&](size_t First) {
    for (int pass = 0; pass < 4; ++pass)
      for (size_t i = 0; i < frames.size(); ++i) {
        const size_t f = (First + i * 7) % frames.size();
        TCoreRuleStreamItem* stream = nullptr;
        std::lock_guard guard(list);
        if (list.FindRule(frames[f], kNoFrame, stream) != expected[f]) ++wrong;
      }
  };
  std::thread timer([&] {
    for (int n = 0; !done; ++n) {
      list.PurgeRuleCache();
      if (n % 8 == 0) {
        std::lock_guard guard(list);
        list.ClearRuleCache();
      }
      std::this_thread::yield();
    }
  });
  std::thread a(capture, 0), b(capture, 500);
  a.join();
  b.join();
  done = true;
  timer.join();
  EXPECT_EQ(wrong.load(), 0);
  // Afterwards the cache fills again and answers alike.
  capture(0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(list.RuleCacheCount(), 0);
}

}  // namespace
}  // namespace qs
