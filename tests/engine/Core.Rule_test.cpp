#include "core/engine/Core.Rule.h"

#include <gtest/gtest.h>

#include <functional>
#include <unordered_map>

#include "tests/engine/RuleTestKit.h"
#include "tests/support/Support.Clock.h"

namespace qs {
namespace {

using test::TManualTickClock;

using namespace ruletest;

PACKET_RECORD kNoFrame{};

// ---- the rule test, one row per kind of test ------------------------------------------------

struct TMatchCase {
  const char* Name;
  std::function<void(TCoreRuleItem&)> Setup;
  TFrameInfo Frame;
  bool Matches;
};

std::ostream& operator<<(std::ostream& os, const TMatchCase& c) { return os << c.Name; }

class RuleMatchTest : public ::testing::TestWithParam<TMatchCase> {};

TEST_P(RuleMatchTest, TestRuleAnswers) {
  const TMatchCase& c = GetParam();
  TCoreRuleList list;
  auto rule = AnyRule(1, 1000);
  c.Setup(*rule);
  list.Add(std::move(rule));
  TCoreRuleStreamItem* stream = nullptr;
  EXPECT_EQ(list.FindRule(c.Frame, kNoFrame, stream), c.Matches ? 0 : -1) << c.Name;
  EXPECT_EQ(stream != nullptr, c.Matches) << c.Name;
}

const TFrameInfo kIn = IPFrame(kDirReceive, "10.0.0.5", "192.168.1.10", 6, 40000, 80);
const TFrameInfo kOut = IPFrame(kDirSend, "192.168.1.10", "10.0.0.5", 6, 80, 40000);
const TFrameInfo kIn6 = IPFrame(kDirReceive, "2001:db8::5", "2001:db8::10", 6, 40000, 80);

TFrameInfo WithAdapter(TFrameInfo f, uint32_t id) {
  f.AdapterID = id;
  return f;
}
TFrameInfo WithDiffServ(TFrameInfo f, uint8_t v) {
  f.DiffServ = v;
  return f;
}

// The request from 10.0.0.5 to port 80 and its reply, for the reverse-match rows.
const TFrameInfo kRequest = IPFrame(kDirSend, "10.0.0.5", "93.184.216.34", 6, 40000, 80);
const TFrameInfo kReply = IPFrame(kDirReceive, "93.184.216.34", "10.0.0.5", 6, 80, 40000);

const auto kSrc5Port80 = [](TRuleDirection d) {
  return [d](TCoreRuleItem& r) {
    r.Direction = d;
    r.SrcAddr = Single("10.0.0.5");
    r.DstPort = Ports("80");
  };
};

INSTANTIATE_TEST_SUITE_P(
    Kinds, RuleMatchTest,
    ::testing::Values(
        TMatchCase{"any rule", [](TCoreRuleItem&) {}, kIn, true},
        TMatchCase{"disabled", [](TCoreRuleItem& r) { r.Enabled = false; }, kIn, false},
        TMatchCase{"suspended rule rate", [](TCoreRuleItem& r) { r.RateValue.SetSuspended(); }, kIn, false},
        TMatchCase{"quota rule, stream suspended", [](TCoreRuleItem& r) {
                     r.RateType = TRuleRateType::rtQuota;
                     r.RateValue.SetSuspended();  // streams start with the rule's rate
                   }, kIn, false},
        TMatchCase{"blocked still matches", [](TCoreRuleItem& r) { r.RateValue.SetBlocked(); }, kIn, true},
        TMatchCase{"adapter equal", [](TCoreRuleItem& r) { r.AdapterID = 7; }, WithAdapter(kIn, 7), true},
        TMatchCase{"adapter differs", [](TCoreRuleItem& r) { r.AdapterID = 7; }, kIn, false},
        TMatchCase{"rdIn receive", [](TCoreRuleItem& r) { r.Direction = TRuleDirection::rdIn; }, kIn, true},
        TMatchCase{"rdIn send", [](TCoreRuleItem& r) { r.Direction = TRuleDirection::rdIn; }, kOut, false},
        TMatchCase{"rdOut send", [](TCoreRuleItem& r) { r.Direction = TRuleDirection::rdOut; }, kOut, true},
        TMatchCase{"rdOut receive", [](TCoreRuleItem& r) { r.Direction = TRuleDirection::rdOut; }, kIn, false},
        // Protocol family and number.
        TMatchCase{"IPv4 TCP on TCP", [](TCoreRuleItem& r) { r.Protocol = TRuleProtocol::rpIPv4TCP; }, kIn, true},
        TMatchCase{"IPv4 TCP on UDP", [](TCoreRuleItem& r) { r.Protocol = TRuleProtocol::rpIPv4TCP; },
                   IPFrame(kDirReceive, "10.0.0.5", "10.0.0.6", 17), false},
        TMatchCase{"IPv4 TCP on IPv6 TCP", [](TCoreRuleItem& r) { r.Protocol = TRuleProtocol::rpIPv4TCP; }, kIn6, false},
        TMatchCase{"IPv6 TCP/UDP on IPv6 UDP", [](TCoreRuleItem& r) { r.Protocol = TRuleProtocol::rpIPv6TCPUDP; },
                   IPFrame(kDirReceive, "2001:db8::5", "2001:db8::6", 17), true},
        TMatchCase{"IPv4 AH/ESP on ESP", [](TCoreRuleItem& r) { r.Protocol = TRuleProtocol::rpIPv4AHESP; },
                   IPFrame(kDirReceive, "10.0.0.5", "10.0.0.6", 50), true},
        TMatchCase{"IPv4 ICMP on ICMPv6", [](TCoreRuleItem& r) { r.Protocol = TRuleProtocol::rpIPv4ICMP; },
                   IPFrame(kDirReceive, "2001:db8::5", "2001:db8::6", 58), false},
        TMatchCase{"IPv6 ICMP on ICMPv6", [](TCoreRuleItem& r) { r.Protocol = TRuleProtocol::rpIPv6ICMP; },
                   IPFrame(kDirReceive, "2001:db8::5", "2001:db8::6", 58), true},
        TMatchCase{"IPv6 GRE on IPv4 GRE", [](TCoreRuleItem& r) { r.Protocol = TRuleProtocol::rpIPv6GRE; },
                   IPFrame(kDirReceive, "10.0.0.5", "10.0.0.6", 47), false},
        TMatchCase{"PPPoE session", [](TCoreRuleItem& r) { r.Protocol = TRuleProtocol::rpPPPPoE; },
                   EtherFrame(kDirReceive, 0x8864), true},
        TMatchCase{"ARP on rpARP", [](TCoreRuleItem& r) { r.Protocol = TRuleProtocol::rpARP; },
                   EtherFrame(kDirReceive, 0x0806), true},
        TMatchCase{"ARP on IPv4 based", [](TCoreRuleItem& r) { r.Protocol = TRuleProtocol::rpIPv4Based; },
                   EtherFrame(kDirReceive, 0x0806), false},
        // A frame without an IP header has no IP address: only "Any" and hardware addresses can
        // pass, so a rule for some address does not catch the link's ARP traffic.
        TMatchCase{"ARP on an Any rule", [](TCoreRuleItem&) {}, EtherFrame(kDirReceive, 0x0806), true},
        TMatchCase{"ARP fails a rule naming an address", [](TCoreRuleItem& r) { r.SrcAddr = Single("10.9.9.9"); },
                   EtherFrame(kDirReceive, 0x0806), false},
        TMatchCase{"ARP fails a rule naming an inverted address", [](TCoreRuleItem& r) {
                     r.SrcAddr = Single("10.9.9.9", true);
                   }, EtherFrame(kDirReceive, 0x0806), false},
        TMatchCase{"ARP fails a rule naming a range", [](TCoreRuleItem& r) { r.DstAddr = Range("0.0.0.0", "255.255.255.255"); },
                   EtherFrame(kDirReceive, 0x0806), false},
        TMatchCase{"ARP fails a local-host rule", [](TCoreRuleItem& r) {
                     r.DstAddr.AddrType = TRuleAddrType::atLocalHost;
                     r.DstAddr.Inverted = true;
                   }, EtherFrame(kDirReceive, 0x0806), false},
        TMatchCase{"ARP tests a hardware address", [](TCoreRuleItem& r) {
                     r.Direction = TRuleDirection::rdIn;
                     r.SrcAddr.AddrType = TRuleAddrType::atSingleHW;
                     r.SrcAddr.SetHWAddr(THWAddr("020000000001"));
                   }, EtherFrame(kDirReceive, 0x0806), true},
        TMatchCase{"ARP tests a hardware address, other", [](TCoreRuleItem& r) {
                     r.Direction = TRuleDirection::rdIn;
                     r.SrcAddr.AddrType = TRuleAddrType::atSingleHW;
                     r.SrcAddr.SetHWAddr(THWAddr("020000000003"));
                   }, EtherFrame(kDirReceive, 0x0806), false},
        TMatchCase{"ARP fails an inverted group without a hook", [](TCoreRuleItem& r) {
                     r.SrcAddr.AddrType = TRuleAddrType::atGroup;
                     r.SrcAddr.SetGroupID(3);
                     r.SrcAddr.Inverted = true;
                   }, EtherFrame(kDirReceive, 0x0806), false},
        // Addresses.
        TMatchCase{"single IPv4 equal", [](TCoreRuleItem& r) { r.SrcAddr = Single("10.0.0.5"); }, kIn, true},
        TMatchCase{"single IPv4 differs", [](TCoreRuleItem& r) {
                     r.Direction = TRuleDirection::rdIn;
                     r.SrcAddr = Single("10.0.0.6");
                   }, kIn, false},
        TMatchCase{"inverted single IPv4", [](TCoreRuleItem& r) {
                     r.Direction = TRuleDirection::rdIn;
                     r.SrcAddr = Single("10.0.0.6", true);
                   }, kIn, true},
        TMatchCase{"inverted single IPv4, equal", [](TCoreRuleItem& r) {
                     r.Direction = TRuleDirection::rdIn;
                     r.SrcAddr = Single("10.0.0.5", true);
                   }, kIn, false},
        TMatchCase{"single IPv4 against IPv6 frame", [](TCoreRuleItem& r) { r.SrcAddr = Single("10.0.0.5"); }, kIn6,
                   false},
        TMatchCase{"IPv4 range inside", [](TCoreRuleItem& r) { r.SrcAddr = Range("10.0.0.1", "10.0.0.9"); }, kIn, true},
        TMatchCase{"IPv4 range outside", [](TCoreRuleItem& r) {
                     r.Direction = TRuleDirection::rdIn;
                     r.SrcAddr = Range("10.0.0.6", "10.0.0.9");
                   }, kIn, false},
        TMatchCase{"IPv4 range by numeric order, not bytes", [](TCoreRuleItem& r) {
                     r.Direction = TRuleDirection::rdIn;
                     r.SrcAddr = Range("9.255.255.0", "10.0.1.0");
                   }, kIn, true},
        TMatchCase{"IPv6 range inside", [](TCoreRuleItem& r) { r.SrcAddr = Range("2001:db8::1", "2001:db8::ff"); },
                   kIn6, true},
        TMatchCase{"IPv6 range against IPv4 frame", [](TCoreRuleItem& r) { r.SrcAddr = Range("::", "ffff::"); }, kIn,
                   false},
        TMatchCase{"destination checked too", [](TCoreRuleItem& r) {
                     r.Direction = TRuleDirection::rdIn;
                     r.SrcAddr = Single("10.0.0.5");
                     r.DstAddr = Single("192.168.1.11");
                   }, kIn, false},
        TMatchCase{"hardware source address", [](TCoreRuleItem& r) {
                     r.Direction = TRuleDirection::rdIn;
                     r.SrcAddr.AddrType = TRuleAddrType::atSingleHW;
                     r.SrcAddr.SetHWAddr(THWAddr("020000000001"));
                   }, kIn, true},
        // Reverse match for rdAny only.
        TMatchCase{"rdAny request", kSrc5Port80(TRuleDirection::rdAny), kRequest, true},
        TMatchCase{"rdAny reply", kSrc5Port80(TRuleDirection::rdAny), kReply, true},
        TMatchCase{"rdOut request", kSrc5Port80(TRuleDirection::rdOut), kRequest, true},
        TMatchCase{"rdIn reply gets no reverse chance", kSrc5Port80(TRuleDirection::rdIn), kReply, false},
        TMatchCase{"rdAny reverse needs both sides", [](TCoreRuleItem& r) {
                     r.SrcAddr = Single("10.0.0.5");
                     r.DstPort = Ports("443");
                   }, kReply, false},
        // Ports.
        TMatchCase{"port in list", [](TCoreRuleItem& r) { r.DstPort = Ports("22,80-90"); }, kIn, true},
        TMatchCase{"port not in list", [](TCoreRuleItem& r) {
                     r.Direction = TRuleDirection::rdIn;
                     r.DstPort = Ports("22,81-90");
                   }, kIn, false},
        TMatchCase{"inverted port list", [](TCoreRuleItem& r) {
                     r.Direction = TRuleDirection::rdIn;
                     r.DstPort = Ports("443", true);
                   }, kIn, true},
        TMatchCase{"ICMP skips port tests", [](TCoreRuleItem& r) { r.DstPort = Ports("80"); },
                   IPFrame(kDirReceive, "10.0.0.5", "10.0.0.6", 1), true},
        // Hardware address and IP header byte.
        TMatchCase{"HW match on destination", [](TCoreRuleItem& r) {
                     r.HWAddrMatch.Kind = TRuleHWAddrMatchKind::mkEnabled;
                     r.HWAddrMatch.Value = THWAddr("020000000002");
                   }, kIn, true},
        TMatchCase{"HW match on neither", [](TCoreRuleItem& r) {
                     r.HWAddrMatch.Kind = TRuleHWAddrMatchKind::mkEnabled;
                     r.HWAddrMatch.Value = THWAddr("020000000003");
                   }, kIn, false},
        TMatchCase{"DSCP 46", [](TCoreRuleItem& r) {
                     r.IPHeadMatch.Kind = TRuleIPHeadMatchKind::mkDiffServ;
                     r.IPHeadMatch.Value = 46;
                   }, WithDiffServ(kIn, 0xB8), true},
        TMatchCase{"DSCP compares the shifted byte", [](TCoreRuleItem& r) {
                     r.IPHeadMatch.Kind = TRuleIPHeadMatchKind::mkDiffServ;
                     r.IPHeadMatch.Value = 0xB8;
                   }, WithDiffServ(kIn, 0xB8), false},
        TMatchCase{"hop limit", [](TCoreRuleItem& r) {
                     r.IPHeadMatch.Kind = TRuleIPHeadMatchKind::mkHopLimit;
                     r.IPHeadMatch.Value = 64;
                   }, kIn, true},
        TMatchCase{"IP protocol byte", [](TCoreRuleItem& r) {
                     r.IPHeadMatch.Kind = TRuleIPHeadMatchKind::mkProtocol;
                     r.IPHeadMatch.Value = 17;
                   }, kIn, false},
        TMatchCase{"IP header test needs an IP header", [](TCoreRuleItem& r) {
                     r.IPHeadMatch.Kind = TRuleIPHeadMatchKind::mkHopLimit;
                     r.IPHeadMatch.Value = 0;
                   }, EtherFrame(kDirReceive, 0x0806), false},
        // Hooks not yet answered: no class, no group entry, no DNS answer.
        TMatchCase{"DPI class unknown", [](TCoreRuleItem& r) { r.DPIMask = 1; }, kIn, false},
        TMatchCase{"group without hook", [](TCoreRuleItem& r) {
                     r.Direction = TRuleDirection::rdIn;
                     r.SrcAddr.AddrType = TRuleAddrType::atGroup;
                     r.SrcAddr.SetGroupID(3);
                   }, kIn, false},
        TMatchCase{"inverted domain without DNS answer", [](TCoreRuleItem& r) {
                     r.SrcAddr.AddrType = TRuleAddrType::atDomainName;
                     r.SrcAddr.SetDomainName(TDomainName("example.com"));
                     r.SrcAddr.Inverted = true;
                   }, kIn, true}),
    [](const ::testing::TestParamInfo<TMatchCase>& info) {
      std::string name;
      for (const char* p = info.param.Name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST(RuleMatch, LocalHostReadsTheLocalAddressList) {
  TCoreRuleList list;
  auto rule = AnyRule(1);
  rule->Direction = TRuleDirection::rdIn;
  rule->DstAddr.AddrType = TRuleAddrType::atLocalHost;
  list.Add(std::move(rule));
  TCoreLocalAddrList& local = CoreLocalAddrList();
  TCoreRuleStreamItem* stream = nullptr;
  {
    std::lock_guard guard(local);
    local.Clear();
  }
  EXPECT_EQ(list.FindRule(kIn, kNoFrame, stream), -1);
  {
    std::lock_guard guard(local);
    local.Add(TIPAddr("192.168.1.10"));
  }
  EXPECT_EQ(list.FindRule(kIn, kNoFrame, stream), 0);
  std::lock_guard guard(local);
  local.Clear();
}

TEST(RuleMatch, HooksAnswerGroupDomainAndDPITests) {
  TCoreRuleList list;
  auto group = AnyRule(1);
  group->Direction = TRuleDirection::rdIn;
  group->SrcAddr.AddrType = TRuleAddrType::atGroup;
  group->SrcAddr.SetGroupID(9);
  auto domain = AnyRule(2);
  domain->Direction = TRuleDirection::rdIn;
  domain->DstAddr.AddrType = TRuleAddrType::atDomainName;
  domain->DstAddr.SetDomainName(TDomainName("example.com"));
  auto dpi = AnyRule(3);
  dpi->DPIMask = 0x10;
  list.Add(std::move(group));
  list.Add(std::move(domain));
  list.Add(std::move(dpi));
  EXPECT_TRUE(list.HasDomainRules());

  uint32_t groupAsked = 0;
  std::string domainAsked;
  list.Hooks.TestGroup = [&](uint32_t id, const TIPAddr& ip, const THWAddr&, bool) {
    groupAsked = id;
    return IPAddrToStr(ip) == "10.0.0.5" ? TGroupAnswer::gaEntry : TGroupAnswer::gaNoEntry;
  };
  list.Hooks.TestDomain = [&](const TDomainName& pattern, const TIPAddr& ip) {
    domainAsked = pattern.Text();
    return IPAddrToStr(ip) == "192.168.1.10";
  };
  list.Hooks.TestDPIClass = [](uint32_t mask, const TFrameInfo&, const PACKET_RECORD&) {
    return mask == 0x10 ? TDPIAnswer::daMatch : TDPIAnswer::daNoMatch;
  };

  TCoreRuleStreamItem* stream = nullptr;
  EXPECT_EQ(list.FindRule(kIn, kNoFrame, stream), 0);
  EXPECT_EQ(groupAsked, 9u);
  EXPECT_EQ(list.FindRule(IPFrame(kDirReceive, "10.0.0.6", "192.168.1.10"), kNoFrame, stream), 1);
  EXPECT_EQ(domainAsked, "example.com");
  EXPECT_EQ(list.FindRule(IPFrame(kDirReceive, "10.0.0.6", "192.168.1.11"), kNoFrame, stream), 2);

  list.Delete(1);
  EXPECT_FALSE(list.HasDomainRules());
}

TEST(RuleMatch, FirstMatchingRuleInListOrderWins) {
  TCoreRuleList list;
  auto narrow = AnyRule(1);
  narrow->Direction = TRuleDirection::rdIn;
  narrow->SrcAddr = Single("10.0.0.6");
  list.Add(std::move(narrow));
  list.Add(AnyRule(2));
  list.Add(AnyRule(3));
  TCoreRuleStreamItem* stream = nullptr;
  EXPECT_EQ(list.FindRule(kIn, kNoFrame, stream), 1);
  EXPECT_EQ(&stream->Rule(), &list[1]);
  EXPECT_EQ(list.FindRule(IPFrame(kDirReceive, "10.0.0.6", "10.0.0.1"), kNoFrame, stream), 0);
}

// ---- the rule cache -------------------------------------------------------------------------

class RuleCacheTest : public ::testing::Test {
 protected:
  // Rules 0 .. Count-2 are group rules that ask the group hook (which counts the questions and
  // answers GroupMatches); the last rule matches everything.
  void Build(int Count) {
    List.Hooks.TestGroup = [this](uint32_t, const TIPAddr&, const THWAddr&, bool) {
      ++GroupQuestions;
      return GroupMatches ? TGroupAnswer::gaEntry : TGroupAnswer::gaNoEntry;
    };
    for (int i = 0; i < Count - 1; ++i) {
      auto r = AnyRule(static_cast<uint32_t>(i + 1));
      r->Direction = TRuleDirection::rdIn;
      r->SrcAddr.AddrType = TRuleAddrType::atGroup;
      r->SrcAddr.SetGroupID(1);
      List.Add(std::move(r));
    }
    List.Add(AnyRule(static_cast<uint32_t>(Count)));
  }
  int Find(const TFrameInfo& f) {
    TCoreRuleStreamItem* stream = nullptr;
    return List.FindRule(f, kNoFrame, stream);
  }

  TCoreRuleList List;
  int GroupQuestions = 0;
  bool GroupMatches = false;
};

TEST_F(RuleCacheTest, FiveRulesAreScannedSixAreCached) {
  Build(5);
  EXPECT_EQ(Find(kIn), 4);
  EXPECT_EQ(List.RuleCacheCount(), 0);
  GroupQuestions = 0;
  EXPECT_EQ(Find(kIn), 4);
  EXPECT_EQ(GroupQuestions, 4) << "five rules: every frame scans";

  List.Clear();
  Build(6);
  EXPECT_EQ(Find(kIn), 5);
  EXPECT_EQ(List.RuleCacheCount(), 1);
  GroupQuestions = 0;
  EXPECT_EQ(Find(kIn), 5);
  EXPECT_EQ(GroupQuestions, 0) << "six rules: the second frame is answered from the cache";
  EXPECT_EQ(Find(kOut), 5);
  EXPECT_EQ(List.RuleCacheCount(), 2) << "another direction is another key";
}

TEST_F(RuleCacheTest, TCPFlagsAndDiffServAreNotPartOfTheKey) {
  Build(6);
  Find(kIn);
  TFrameInfo f = kIn;
  f.TCPFlags = 0x10;
  f.DiffServ = 0xB8;
  f.PayloadOffset = 54;
  GroupQuestions = 0;
  EXPECT_EQ(Find(f), 5);
  EXPECT_EQ(GroupQuestions, 0);
}

TEST_F(RuleCacheTest, ACachedRuleThatNoLongerMatchesFallsBackToTheScan) {
  Build(6);
  EXPECT_EQ(Find(kIn), 5);
  List[5].Direction = TRuleDirection::rdOut;  // no ListChanged: the hit is re-tested anyway
  EXPECT_EQ(Find(kIn), -1);
}

TEST_F(RuleCacheTest, ChangesOfTheListEmptyTheCache) {
  Build(7);
  const auto cachedThenChange = [this](const char* what, const std::function<void()>& change, int expected) {
    ASSERT_GE(Find(kIn), 0) << what;
    ASSERT_GT(List.RuleCacheCount(), 0) << what;
    change();
    EXPECT_EQ(List.RuleCacheCount(), 0) << what;
    EXPECT_EQ(Find(kIn), expected) << what;
  };
  cachedThenChange("move", [this] { List.Move(6, 0); }, 0);
  cachedThenChange("add", [this] { List.Insert(0, AnyRule(50)); }, 0);
  cachedThenChange("delete", [this] { List.Delete(0); }, 0);
  // A schedule enables a rule, an edit changes one: the owner reports it.
  cachedThenChange("edit", [this] {
    List.Move(0, 6);
    List[0].Direction = TRuleDirection::rdAny;
    List[0].SrcAddr = Single("10.0.0.5");
    List.ListChanged();
  }, 0);
  cachedThenChange("groups", [this] { List.SetGroupsHaveDomainEntries(true); }, 0);
}

TEST_F(RuleCacheTest, EntryOfAReplacedRuleIsNotTrusted) {
  Build(6);
  EXPECT_EQ(Find(kIn), 5);
  List[5].ID = 77;  // another rule now stands at the cached index
  GroupQuestions = 0;
  EXPECT_EQ(Find(kIn), 5);
  EXPECT_EQ(GroupQuestions, 5) << "ID mismatch: full scan";
}

TEST_F(RuleCacheTest, DecisionsPastAnUnclassifiedDPIRuleAreNotCached) {
  // The first packet of a connection has no class yet; once the inspection engine knows it, the
  // DPI rule in front must win, so the earlier decision must not have been cached. A flow known
  // to be of another class (or no longer inspected) may be cached past the DPI rule.
  TDPIAnswer answer = TDPIAnswer::daNotYet;
  List.Hooks.TestDPIClass = [&](uint32_t, const TFrameInfo&, const PACKET_RECORD&) { return answer; };
  auto dpi = AnyRule(1);
  dpi->DPIMask = 0x8;
  List.Add(std::move(dpi));
  for (uint32_t id = 2; id <= 7; ++id) List.Add(AnyRule(id));
  EXPECT_EQ(Find(kIn), 1);
  EXPECT_EQ(List.RuleCacheCount(), 0);
  answer = TDPIAnswer::daMatch;
  EXPECT_EQ(Find(kIn), 0);
  EXPECT_EQ(List.RuleCacheCount(), 1) << "a decision for the DPI rule itself is cached (it is re-tested)";

  List.ClearRuleCache();
  answer = TDPIAnswer::daNoMatch;
  EXPECT_EQ(Find(kIn), 1);
  EXPECT_EQ(List.RuleCacheCount(), 1) << "a settled answer lets the later rule's decision be cached";
  answer = TDPIAnswer::daMatch;  // a cache hit re-tests the cached rule alone
  EXPECT_EQ(Find(kIn), 1);
}

TEST_F(RuleCacheTest, DecisionsPastAnUnresolvedDomainRuleAreNotCached) {
  bool resolved = false;
  List.Hooks.TestDomain = [&](const TDomainName&, const TIPAddr&) { return resolved; };
  auto domain = AnyRule(1);
  domain->DstAddr.AddrType = TRuleAddrType::atDomainName;
  domain->DstAddr.SetDomainName(TDomainName("example.com"));
  domain->Direction = TRuleDirection::rdIn;
  List.Add(std::move(domain));
  for (uint32_t id = 2; id <= 7; ++id) List.Add(AnyRule(id));
  EXPECT_EQ(Find(kIn), 1);
  EXPECT_EQ(List.RuleCacheCount(), 0);
  resolved = true;
  EXPECT_EQ(Find(kIn), 0);
}

// Two receive frames from different IPv6 sources whose cache keys hash alike.
std::pair<TFrameInfo, TFrameInfo> CollidingFrames() {
  std::unordered_map<uint32_t, TFrameInfo> seen;
  for (const TIPAddr& src : RandomIPv6Addresses()) {
    TFrameInfo f = kIn6;
    f.SrcIPAddr = src;
    auto [it, fresh] = seen.emplace(TCoreRuleCacheKey::Of(f).Hash(), f);
    if (!fresh) return {it->second, f};
  }
  return {};
}

TEST_F(RuleCacheTest, FlowsWhoseKeysCollideKeepTheirOwnDecisions) {
  const auto [a, b] = CollidingFrames();
  ASSERT_EQ(TCoreRuleCacheKey::Of(a).Hash(), TCoreRuleCacheKey::Of(b).Hash());
  auto first = AnyRule(1);
  first->Direction = TRuleDirection::rdIn;
  first->SrcAddr.AddrType = TRuleAddrType::atSingleIPv6;
  first->SrcAddr.SetSingleAddr(a.SrcIPAddr);
  List.Add(std::move(first));
  for (uint32_t id = 2; id <= 6; ++id) List.Add(AnyRule(id));
  EXPECT_EQ(Find(b), 1);
  EXPECT_EQ(Find(a), 0) << "b's entry must not answer for a";
  EXPECT_EQ(Find(b), 1);
}

class RuleCachePurgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto clock = std::make_unique<TManualTickClock>();
    Clock = clock.get();
    Timer = std::make_unique<TCoreTimer>(std::move(clock));
    TCoreTimer::SetGlobal(Timer.get());
    List = std::make_unique<TCoreRuleList>(Timer.get());
    for (uint32_t id = 1; id <= 6; ++id) {
      auto r = AnyRule(id);
      if (id < 6) r->Direction = TRuleDirection::rdOut;
      List->Add(std::move(r));
    }
  }
  void TearDown() override {
    List.reset();
    TCoreTimer::SetGlobal(nullptr);
    Timer.reset();
  }
  void At(uint32_t tick) { Clock->AdvanceTo(*Timer, tick); }
  // The jobs of a tick run after the counter has moved on to it; once it reads tick + 1 they ran.
  void AfterJobsOf(uint32_t tick) { Clock->AdvanceTo(*Timer, tick + 1); }
  void Find(const TFrameInfo& f) {
    TCoreRuleStreamItem* stream = nullptr;
    std::lock_guard guard(*List);
    ASSERT_EQ(List->FindRule(f, kNoFrame, stream), 5);
  }

  TManualTickClock* Clock = nullptr;
  std::unique_ptr<TCoreTimer> Timer;
  std::unique_ptr<TCoreRuleList> List;
};

TEST_F(RuleCachePurgeTest, EntriesIdleFor30TicksArePurgedOnTheTimersJob) {
  At(5);
  Find(kIn);
  Find(IPFrame(kDirReceive, "10.0.0.7", "10.0.0.8"));
  AfterJobsOf(30);
  EXPECT_EQ(List->RuleCacheCount(), 2) << "the purge at tick 30 finds nothing idle for 30 ticks";
  At(40);
  Find(kIn);  // a hit touches the entry
  AfterJobsOf(60);
  EXPECT_EQ(List->RuleCacheCount(), 1) << "idle since tick 5: purged at 60; touched at 40: kept";
  AfterJobsOf(90);
  EXPECT_EQ(List->RuleCacheCount(), 0);
}

TEST_F(RuleCachePurgeTest, DestroyingTheListUnregistersItsJob) {
  const size_t jobs = Timer->JobCount();
  // A second list on the same timer: destroying it takes its own job and leaves this one's.
  auto other = std::make_unique<TCoreRuleList>(Timer.get());
  other->Add(AnyRule(9));
  EXPECT_EQ(Timer->JobCount(), jobs + 1);
  At(5);
  Find(kIn);
  other.reset();
  EXPECT_EQ(Timer->JobCount(), jobs);
  AfterJobsOf(60);
  EXPECT_EQ(List->RuleCacheCount(), 0) << "the remaining list's job still purges its cache";
  List.reset();
  EXPECT_EQ(Timer->JobCount(), jobs - 1);
}

}  // namespace
}  // namespace qs
