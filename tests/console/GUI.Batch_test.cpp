// Addresses as typed for "Add Batch" and group imports, range expansion and rule names; the
// live monitor's snapshot (latest sample, per-rule sums, unknown streams) and its history.
#include <gtest/gtest.h>

#include "common/Common.Exceptions.h"
#include "console/GUI.Batch.h"
#include "console/GUI.Ctrl.h"
#include "console/GUI.LiveUsage.h"

namespace qs {
namespace {

// Type and Value count only when Valid is true; the refused rows carry fillers there.
struct TAddressCase {
  const char* Text;
  bool Valid;
  TRuleAddrType Type;
  const char* Value;
};

TEST(BatchAddress, EveryFormAndWhatIsRefused) {
  using A = TRuleAddrType;
  const TAddressCase cases[] = {
      {"10.0.0.1", true, A::atSingleIPv4, "10.0.0.1"},
      {" 192.168.1.254 ", true, A::atSingleIPv4, "192.168.1.254"},
      {"10.0.0.1-10.0.0.9", true, A::atRangeIPv4, "10.0.0.1,10.0.0.9"},
      {"10.0.0.1 - 10.0.0.9", true, A::atRangeIPv4, "10.0.0.1,10.0.0.9"},
      {"10.0.0.9-10.0.0.1", false, A::atAny, ""},     // descending
      {"10.0.0.1-2001:db8::1", false, A::atAny, ""},  // two families
      {"2001:db8::1", true, A::atSingleIPv6, "2001:db8::1"},
      {"2001:db8::1-2001:db8::ff", true, A::atRangeIPv6, "2001:db8::1,2001:db8::ff"},
      {"00:1a:2b:3c:4d:5e", true, A::atSingleHW, "001A2B3C4D5E"},
      {"00-1A-2B-3C-4D-5E", true, A::atSingleHW, "001A2B3C4D5E"},
      {"001A2B3C4D5E", true, A::atSingleHW, "001A2B3C4D5E"},
      {"00:1A:2B:3C:4D", false, A::atAny, ""},
      {"WWW.Example.org", true, A::atDomainName, "www.example.org"},
      {"10.1", false, A::atAny, ""},  // the resolver would read 10.0.0.1
      {"256.0.0.1", false, A::atAny, ""},
      {"1.2.3.4.5", false, A::atAny, ""},
      {"localhost", false, A::atAny, ""},  // a name needs a dot
      {"under_score.example", true, A::atDomainName, "under_score.example"},
      {"-bad.example", false, A::atAny, ""},
      {"", false, A::atAny, ""},
  };
  for (const TAddressCase& c : cases) {
    TAddressEntry e;
    // ASSERT ends the test at the first wrong verdict, since the entry of a text wrongly refused
    // would not be worth comparing.
    ASSERT_EQ(ParseAddressText(c.Text, e), c.Valid) << "'" << c.Text << "'";
    if (!c.Valid) continue;
    EXPECT_EQ(e.Type, c.Type) << c.Text;
    EXPECT_EQ(e.Value, c.Value) << c.Text;
    // The value is what a rule address reads.
    TRuleAddr addr;
    addr.AddrType = e.Type;
    addr.SetAsString(e.Value);
    // Type and value must work together: a range typed with a dash is stored with a comma, and the
    // rule address has to read that form and give it back unchanged.
    EXPECT_EQ(addr.GetAsString(), c.Value) << c.Text;
  }
}

TEST(BatchAddress, LinesWithCommentsAndTheFirstBadLineNamed) {
  const auto entries =
      ParseAddressLines("# office\n10.0.0.1  reception desk\n\n  fe80::1\tlab\r\nmail.example.org\n10.0.2.1 - 10.0.2.9 guests\n");
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[3].Type, TRuleAddrType::atRangeIPv4);
  // The blanks around the dash belong to the range; only what follows the second address is the
  // comment.
  EXPECT_EQ(entries[3].Comment, "guests");
  EXPECT_EQ(entries[0].Comment, "reception desk");
  EXPECT_EQ(entries[0].Line, 2);
  EXPECT_EQ(entries[1].Type, TRuleAddrType::atSingleIPv6);
  // A tab separates as well as blanks do, and the CR at the line's end must not stay in the
  // comment.
  EXPECT_EQ(entries[1].Comment, "lab");
  EXPECT_EQ(entries[2].Type, TRuleAddrType::atDomainName);
  EXPECT_EQ(entries[2].Line, 5);
  try {
    ParseAddressLines("10.0.0.1\n10.0.0.300 printer\n");
    FAIL() << "no error";
  } catch (const ESoftException& e) {
    // The message names the line, counted from 1, and quotes the address alone, without the
    // comment after it.
    EXPECT_STREQ(e.what(), "Line 2: '10.0.0.300' is not an address");
  }
}

TEST(BatchAddress, RangesExpandAcrossOctetsAndStopAtTheLimit) {
  TIPAddr a, b;
  ASSERT_TRUE(ParseIPAddress("10.0.0.254", a));
  ASSERT_TRUE(ParseIPAddress("10.0.1.1", b));
  // Both ends are included: .254, .255, 1.0 and 1.1 make four addresses, with a carry into the
  // third octet.
  const auto v4 = ExpandRange(a, b, 10);
  ASSERT_EQ(v4.size(), 4u);
  EXPECT_EQ(IPAddrToStr(v4[1]), "10.0.0.255");
  EXPECT_EQ(IPAddrToStr(v4[2]), "10.0.1.0");
  // A range of one address with a limit of 1 passes, so the limit itself is still allowed.
  EXPECT_EQ(ExpandRange(a, a, 1).size(), 1u);
  // Four addresses over a limit of three are refused as a whole, not cut short.
  EXPECT_THROW(ExpandRange(a, b, 3), ESoftException);
  EXPECT_THROW(ExpandRange(b, a, 10), ESoftException);
  ASSERT_TRUE(ParseIPAddress("2001:db8::fe", a));
  ASSERT_TRUE(ParseIPAddress("2001:db8::101", b));
  const auto v6 = ExpandRange(a, b, 10);
  ASSERT_EQ(v6.size(), 4u);
  EXPECT_EQ(IPAddrToStr(v6[2]), "2001:db8::100");
  ASSERT_TRUE(ParseIPAddress("2001:db9::1", b));
  // The ends lie about 2 to the power of 96 apart, more than a 64-bit count can hold. The size
  // must be recognised as too large and not wrap round to a small one.
  EXPECT_THROW(ExpandRange(a, b, 1024), ESoftException);
}

TEST(BatchAddress, RuleNames) {
  EXPECT_EQ(BatchRuleName("Host %s", "10.0.0.1"), "Host 10.0.0.1");
  EXPECT_EQ(BatchRuleName("%s (%s)", "a.example"), "a.example (a.example)");
  // Without a placeholder the address is appended after a blank, so that the names of a batch
  // still differ; a pattern of blanks alone leaves just the address.
  EXPECT_EQ(BatchRuleName("Guest", "10.0.0.1"), "Guest 10.0.0.1");
  EXPECT_EQ(BatchRuleName("  ", "10.0.0.1"), "10.0.0.1");
}

// ---- live usage -------------------------------------------------------------------------------

std::unique_ptr<TCommonLiveUsageItem> Live(uint32_t ID, std::initializer_list<uint64_t> Recv, uint64_t Send, uint32_t Conns) {
  auto l = std::make_unique<TCommonLiveUsageItem>();
  l->ID = ID;
  // Fills the end of the sample array, so the last value of Recv is the latest sample and the
  // earlier slots keep their defaults. Recv must not hold more than kCount values, or the unsigned
  // start index would wrap.
  size_t i = TCommonRealTimeSamples::kCount - Recv.size();
  for (uint64_t v : Recv) l->RecvSamples.Samples[i++] = v;
  l->SendSamples.Samples.back() = Send;
  l->ConnCount = Conns;
  return l;
}

TEST(LiveSnapshot, LatestSamplesSummedPerRuleInRuleOrderAndUnknownStreamsApart) {
  TGUIRuleList rules;
  // Rule 7 is added before rule 3, so the checks below can tell list order from ID order.
  for (auto [id, name, streams] : {std::tuple{7u, "second", std::vector<std::pair<uint32_t, const char*>>{{70, "10.0.0.7"}}},
                                   std::tuple{3u, "first", std::vector<std::pair<uint32_t, const char*>>{{30, "10.0.0.3"}, {31, "10.0.0.4"}}}}) {
    auto r = std::make_unique<TGUIRuleItem>();
    r->ID = id;
    r->Name = name;
    for (auto [sid, addr] : streams) {
      auto s = std::make_unique<TGUIRuleStreamItem>();
      s->ID = sid;
      s->SetAddrData(addr);
      r->Streams.Add(std::move(s));
    }
    rules.Add(std::move(r));
  }
  TLiveUsageList live;
  live.Add(Live(31, {900, 100}, 5, 2));  // busier on average, quieter now
  live.Add(Live(30, {10, 300}, 7, 1));
  live.Add(Live(70, {1000}, 0, 0));
  live.Add(Live(99, {50}, 50, 4));  // created since the rules were read
  // 1234 and 56 are passed in separately and must come back as In and Out, independent of the
  // stream sums.
  const TLiveSnapshot s = BuildLiveSnapshot(live, 1234, 56, rules);
  ASSERT_EQ(s.Rules.size(), 3u);
  EXPECT_EQ(s.Rules[0].Name, "second");
  EXPECT_EQ(s.Rules[1].Name, "first");
  EXPECT_EQ(s.Rules[1].Recv, 400u);  // 100 + 300: the latest samples, not the averages
  EXPECT_EQ(s.Rules[1].Send, 12u);
  EXPECT_EQ(s.Rules[1].Connections, 3u);
  ASSERT_EQ(s.Rules[1].Streams.size(), 2u);
  EXPECT_EQ(s.Rules[1].Streams[0].Address, "10.0.0.3");  // busiest now first
  // Stream 31 comes second although its average is higher: (900 + 100) / 30 is 33 in whole
  // numbers, against 10 for stream 30, but its latest sample is 100 against 300.
  EXPECT_EQ(s.Rules[1].Streams[1].RecvAverage, 1000u / 30);
  // Stream 99 belongs to no rule, so it goes into an extra entry with rule ID 0 after the real
  // rules, and its ID stands in for the address.
  EXPECT_EQ(s.Rules[2].RuleID, 0u);
  EXPECT_EQ(s.Rules[2].Streams[0].Address, "stream 99");
  EXPECT_TRUE(s.UnknownStreams);
  EXPECT_EQ(s.Recv, 1000u + 400u + 50u);
  // The totals include the unknown stream: 0 + 12 + 50 sent, and 0 + 3 + 4 connections.
  EXPECT_EQ(s.Send, 62u);
  EXPECT_EQ(s.Connections, 7u);
  EXPECT_EQ(s.In, 1234);
  EXPECT_EQ(s.Out, 56);
}

TEST(LiveHistory, KeepsTheLastSpanAndItsPeak) {
  TLiveHistory h(10);
  for (int t = 0; t <= 20; ++t) h.Add(t, uint64_t(t * 100), 5);
  // With the newest point at 20 and a span of 10, the point at exactly 10 is kept, which leaves 10
  // to 20, or 11 points. The peak is the newest value, 20 * 100.
  EXPECT_EQ(h.Points().front().Seconds, 10);
  EXPECT_EQ(h.Points().size(), 11u);
  EXPECT_EQ(h.Peak(), 2000u);
}

}  // namespace
}  // namespace qs
