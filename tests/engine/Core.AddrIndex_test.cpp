/*
 * Checks that an index over the entries of an address group gives the number of the first entry
 * that passes an address, just as a plain walk through the list would. A small holder owns the
 * entries, builds the index from them and answers a lookup both ways with the same address test;
 * entries have to be added before the index is built. Hand-made groups pin down exact entry
 * numbers at range ends, for inverted entries and for the kinds the index leaves to a callback. A
 * seeded generator then builds groups and lookups from a few crowded neighbourhoods, where the two
 * answers have to agree.
 */
#include "core/engine/Core.AddrIndex.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/engine/Core.Rule.h"
#include "tests/engine/RuleTestKit.h"

namespace qs {
namespace {

using namespace ruletest;

// A group's entries and its index; the reference answer is the plain walk with the rule list's
// own address test, the definition the index must reproduce.
class TIndexedEntries {
 public:
  // Every entry has its own heap block, so the returned reference and the pointers handed to Build
  // stay valid when FEntries grows.
  TRuleAddr& Add(TRuleAddr Entry) {
    FEntries.push_back(std::make_unique<TRuleAddr>());
    FEntries.back()->Assign(Entry);
    return *FEntries.back();
  }
  // The position in this vector is the entry number that both lookups return. Call it again after
  // adding entries, or the index answers for the old group.
  void Build() {
    std::vector<const TRuleAddr*> entries;
    for (const auto& e : FEntries) entries.push_back(e.get());
    FIndex.Build(entries);
  }
  // The callback settles the entries whose kind the index cannot decide by itself. It uses the
  // same test as Walked, so a difference between the two comes from the index.
  int32_t Indexed(const TIPAddr& IP, const THWAddr& HW, bool HasIP = true) const {
    return FIndex.FirstMatch(IP, HW, HasIP, [&](int32_t i) { return FRules.TestRuleAddr(*FEntries[i], IP, HW, HasIP); });
  }
  // Tests the entries in list order and stops at the first that passes; -1 means none did.
  int32_t Walked(const TIPAddr& IP, const THWAddr& HW, bool HasIP = true) const {
    for (size_t i = 0; i < FEntries.size(); ++i)
      if (FRules.TestRuleAddr(*FEntries[i], IP, HW, HasIP)) return static_cast<int32_t>(i);
    return -1;
  }
  const TCoreAddrIndex& Index() const { return FIndex; }
  size_t Count() const { return FEntries.size(); }

 private:
  std::vector<std::unique_ptr<TRuleAddr>> FEntries;
  TCoreAddrIndex FIndex;
  TCoreRuleList FRules;
};

// Works on its own copy, so the same entry can be added plain and inverted, as the mixed range
// below is.
TRuleAddr Inverted(TRuleAddr A) {
  A.Inverted = true;
  return A;
}

TRuleAddr HW(const std::string& Text, bool Inv = false) {
  TRuleAddr a;
  a.AddrType = TRuleAddrType::atSingleHW;
  a.SetHWAddr(THWAddr(Text));
  a.Inverted = Inv;
  return a;
}

TRuleAddr OfType(TRuleAddrType Type, bool Inv = false) {
  TRuleAddr a;
  a.AddrType = Type;
  a.Inverted = Inv;
  return a;
}

// The hardware address for lookups that are about IP. In the hardware test it is also the one
// address that the inverted entry excludes.
const THWAddr kHW("020000000001");

// ---- chosen cases -------------------------------------------------------------------------------

struct TLookup {
  const char* Addr;
  int32_t Expected;
};

TEST(AddrIndex, FirstEntryInListOrderWinsAndInvertedEntriesCoverTheRest) {
  TIndexedEntries g;
  g.Add(Range("10.0.0.10", "10.0.0.20"));   // 0
  g.Add(Single("10.0.0.15"));                // 1: inside 0, never first
  g.Add(Inverted(Range("10.0.0.0", "10.0.0.255")));  // 2: everything outside 10.0.0.0/24
  g.Add(Range("10.0.0.5", "10.0.0.12"));    // 3: first for .5 to .9
  g.Build();
  for (const TLookup& c : {TLookup{"10.0.0.15", 0}, {"10.0.0.10", 0}, {"10.0.0.20", 0}, {"10.0.0.9", 3},
                           {"10.0.0.5", 3}, {"10.0.0.4", -1}, {"10.0.0.21", -1}, {"10.0.1.0", 2},
                           {"9.255.255.255", 2}, {"0.0.0.0", 2}, {"255.255.255.255", 2}, {"2001:db8::1", 2}}) {
    EXPECT_EQ(g.Indexed(TIPAddr(c.Addr), kHW), c.Expected) << c.Addr;
    EXPECT_EQ(g.Walked(TIPAddr(c.Addr), kHW), c.Expected) << c.Addr;
  }
}

TEST(AddrIndex, FamiliesEndsAndMalformedRanges) {
  TIndexedEntries g;
  g.Add(Range("0.0.0.0", "0.0.0.0"));                 // 0: the lowest address alone
  g.Add(Single("255.255.255.255"));                   // 1: the highest
  g.Add(Range("2001:db8::", "2001:db8::ffff"));       // 2
  TRuleAddr reversed = Range("10.0.0.9", "10.0.0.1");  // 3: reversed: passes nothing
  g.Add(reversed);
  TRuleAddr mixed;  // 4: ends of two families: passes nothing; inverted below: everything
  mixed.AddrType = TRuleAddrType::atRangeIPv4;
  mixed.Addr1 = TIPAddr("10.0.0.1");
  mixed.Addr2 = TIPAddr("2001:db8::1");
  g.Add(mixed);
  g.Add(Inverted(Single("ffff::1")));  // 5: every IPv4 address and every IPv6 address but one
  g.Add(Inverted(mixed));              // 6
  g.Build();
  for (const TLookup& c : {TLookup{"0.0.0.0", 0}, {"255.255.255.255", 1}, {"10.0.0.5", 5}, {"2001:db8::7", 2},
                           {"ffff::1", 6}, {"::", 5}, {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 5}}) {
    EXPECT_EQ(g.Indexed(TIPAddr(c.Addr), kHW), c.Expected) << c.Addr;
    EXPECT_EQ(g.Walked(TIPAddr(c.Addr), kHW), c.Expected) << c.Addr;
  }
}

TEST(AddrIndex, InvertedEntriesReachTheEndsOfTheLine) {
  // Each range leaves out just the lowest and the highest address of its family. The inverted
  // entry must cover these two, where stepping one past a range end lands on the very limit of the
  // number range.
  for (const auto& [first, last, lowest, highest] :
       {std::tuple{"0.0.0.1", "255.255.255.254", "0.0.0.0", "255.255.255.255"},
        std::tuple{"::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}}) {
    TIndexedEntries g;
    g.Add(Inverted(Range(first, last)));
    g.Build();
    EXPECT_EQ(g.Indexed(TIPAddr(lowest), kHW), 0) << lowest;
    EXPECT_EQ(g.Indexed(TIPAddr(highest), kHW), 0) << highest;
    EXPECT_EQ(g.Indexed(TIPAddr(first), kHW), -1) << first;
    EXPECT_EQ(g.Indexed(TIPAddr(last), kHW), -1) << last;
  }
}

TEST(AddrIndex, HardwareAnyAndTheCallersKinds) {
  TIndexedEntries g;
  g.Add(Single("10.0.0.1"));                        // 0
  g.Add(HW("020000000009"));                        // 1
  g.Add(HW("020000000001", true));                  // 2: every hardware address but ...01
  g.Add(OfType(TRuleAddrType::atLocalHost));        // 3: asked through the callback
  g.Add(OfType(TRuleAddrType::atAny, true));        // 4: "Any" passes even inverted
  g.Build();
  EXPECT_TRUE(g.Index().HasNonIPEntries());
  // Only the local host entry is left to the callback; hardware entries and Any are answered by
  // the index itself.
  EXPECT_EQ(g.Index().OtherEntries(), std::vector<int32_t>{3});
  const TIPAddr other("10.0.0.2");
  EXPECT_EQ(g.Indexed(TIPAddr("10.0.0.1"), THWAddr("020000000009")), 0);
  EXPECT_EQ(g.Indexed(other, THWAddr("020000000009")), 1);
  EXPECT_EQ(g.Indexed(other, THWAddr("020000000007")), 2);
  EXPECT_EQ(g.Indexed(other, kHW), 4);

  // No IP header: the IP entries pass nothing, the hardware entries and "Any" still answer.
  EXPECT_EQ(g.Indexed(TIPAddr(), THWAddr("020000000009"), false), 1);
  EXPECT_EQ(g.Indexed(TIPAddr(), kHW, false), 4);
  EXPECT_EQ(g.Walked(TIPAddr(), kHW, false), 4);
}

TEST(AddrIndex, CallersKindsAreAskedOnlyWhileTheyCouldComeFirst) {
  TIndexedEntries g;
  g.Add(OfType(TRuleAddrType::atLocalHost));  // 0
  g.Add(Single("10.0.0.1"));                  // 1
  g.Add(OfType(TRuleAddrType::atDomainName));  // 2
  g.Build();
  std::vector<int32_t> asked;
  // Answers false for each entry it is asked about, so the search goes on and the list shows all
  // the questions of the latest call.
  const auto ask = [&](const char* Addr) {
    asked.clear();
    return g.Index().FirstMatch(TIPAddr(Addr), kHW, true, [&](int32_t i) {
      asked.push_back(i);
      return false;
    });
  };
  EXPECT_EQ(ask("10.0.0.1"), 1);
  EXPECT_EQ(asked, std::vector<int32_t>{0}) << "entry 2 cannot come before entry 1";
  EXPECT_EQ(ask("10.0.0.2"), -1);
  EXPECT_EQ(asked, (std::vector<int32_t>{0, 2}));
}

TEST(AddrIndex, TenThousandRangesMergeIntoFewSegments) {
  TIndexedEntries g;
  for (int i = 0; i < 10000; ++i) {
    const std::string net = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".";
    g.Add(Range(net + "0", net + "127"));
  }
  g.Build();
  // 10000 separate ranges have 9999 gaps between them and one stretch at each end, 20001 segments
  // in all; the bound leaves one more for the other family.
  EXPECT_LE(g.Index().SegmentCount(), 20002u);
  EXPECT_EQ(g.Indexed(TIPAddr("10.39.15.100"), kHW), 9999);
  EXPECT_EQ(g.Indexed(TIPAddr("10.39.15.128"), kHW), -1);
  EXPECT_EQ(g.Indexed(TIPAddr("10.39.16.0"), kHW), -1);
}

// ---- random groups against the plain walk ---------------------------------------------------------

// Addresses from a few small neighbourhoods, so that entries overlap, touch and nest, and
// lookups land on their ends.
class TRandomAddresses {
 public:
  explicit TRandomAddresses(uint64_t Seed) : FGen(Seed) {}
  TIPAddr Next(bool V6) {
    const uint32_t base = Pick(4);
    const uint32_t low = Pick(64);
    if (!V6) {
      const uint32_t host = base == 3 ? 0xFFFFFFC0u + low : (base == 0 ? low : 0x0A000000u + base * 256 + low);
      // The address is composed in host order and swapped, since TIPAddr takes the word in network
      // order.
      return TIPAddr(__builtin_bswap32(host));
    }
    TIn6_addr a;
    if (base == 3) {
      for (int i = 0; i < 16; ++i) a.Byte[i] = 0xFF;
      a.Byte[15] = static_cast<uint8_t>(0xC0 + low);
    } else if (base != 0) {
      a.Byte[0] = 0x20, a.Byte[1] = 0x01, a.Byte[2] = 0x0d, a.Byte[3] = 0xb8;
      a.Byte[7] = static_cast<uint8_t>(base);
      a.Byte[15] = static_cast<uint8_t>(low);
    } else {
      a.Byte[15] = static_cast<uint8_t>(low);
    }
    return TIPAddr(a);
  }
  // Eight possible addresses, so that single hardware entries are hit often.
  THWAddr NextHW() {
    THWAddr h("020000000000");
    h[5] = static_cast<uint8_t>(Pick(8));
    return h;
  }
  // Uniform from 0 to N - 1. N must be at least 1, as 0 would wrap to the full 32-bit range.
  uint32_t Pick(uint32_t N) { return std::uniform_int_distribution<uint32_t>(0, N - 1)(FGen); }

 private:
  std::mt19937_64 FGen;
};

TRuleAddr RandomEntry(TRandomAddresses& R) {
  TRuleAddr a;
  const bool v6 = R.Pick(3) == 0;
  switch (R.Pick(10)) {
    case 0:
    case 1:
    case 2:
      a.AddrType = v6 ? TRuleAddrType::atSingleIPv6 : TRuleAddrType::atSingleIPv4;
      a.Addr1 = R.Next(v6);
      break;
    case 3:
      a.AddrType = TRuleAddrType::atSingleHW;
      a.HWAddr = R.NextHW();
      break;
    case 4:
      // Any is kept rare, about one entry in 200, because it passes every lookup and hides all
      // entries behind it.
      a.AddrType = R.Pick(20) == 0 ? TRuleAddrType::atAny : TRuleAddrType::atLocalHost;
      break;
    default: {
      a.AddrType = v6 ? TRuleAddrType::atRangeIPv6 : TRuleAddrType::atRangeIPv4;
      TIPAddr x = R.Next(v6), y = R.Next(R.Pick(30) == 0 ? !v6 : v6);  // now and then two families
      // Seven times out of eight the ends are put in order; otherwise they stay as drawn, which
      // leaves some ranges reversed.
      if (R.Pick(8) != 0 && CompareIPAddr(x, y) > 0) std::swap(x, y);  // now and then reversed
      a.Addr1 = x;
      a.Addr2 = y;
      break;
    }
  }
  a.Inverted = R.Pick(6) == 0;
  return a;
}

TEST(AddrIndex, RandomGroupsAnswerAsThePlainWalk) {
  // A fixed seed makes each run build the same groups, so a failing group number can be
  // reproduced.
  const uint64_t seed = 20240917;
  SCOPED_TRACE("seed " + std::to_string(seed));
  TRandomAddresses r(seed);
  {
    TCoreLocalAddrList& local = CoreLocalAddrList();
    std::lock_guard lock(local);
    local.Clear();
    // This address is within reach of the generator, so local host entries pass some lookups and
    // fail others. The list is shared by the whole process and is cleared again at the end.
    local.Add(TIPAddr("10.0.1.7"));
  }
  for (int group = 0; group < 300; ++group) {
    TIndexedEntries g;
    // The first 200 groups have up to 12 entries, the last 100 up to 200.
    const uint32_t size = 1 + r.Pick(group < 200 ? 12 : 200);
    for (uint32_t i = 0; i < size; ++i) g.Add(RandomEntry(r));
    g.Build();
    for (int probe = 0; probe < 200; ++probe) {
      const bool hasIP = r.Pick(10) != 0;
      const TIPAddr ip = hasIP ? r.Next(r.Pick(3) == 0) : TIPAddr();
      const THWAddr hw = r.NextHW();
      ASSERT_EQ(g.Indexed(ip, hw, hasIP), g.Walked(ip, hw, hasIP))
          << "group " << group << " of " << g.Count() << " entries, address " << IPAddrToStr(ip) << " "
          << HWAddrToStr(hw) << (hasIP ? "" : " without IP header");
    }
  }
  std::lock_guard lock(CoreLocalAddrList());
  CoreLocalAddrList().Clear();
}

}  // namespace
}  // namespace qs
