#include "core/engine/Core.RuleStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "core/engine/Core.Rule.h"
#include "tests/engine/RuleTestKit.h"

namespace qs {
namespace {

using namespace ruletest;
using namespace std::chrono_literals;

constexpr TDateTime kToday = 45000;  // any date; the refill is told the day

// ---- stream selection -----------------------------------------------------------------------

struct TTrackCase {
  const char* Name;
  TRuleTracking Tracking;
  TFrameInfo Frame;
  TCommonRuleStreamAddrType Kind;
  std::string Addr;  // AddrData of the stream
};

std::ostream& operator<<(std::ostream& os, const TTrackCase& c) { return os << c.Name; }

class StreamTrackingTest : public ::testing::TestWithParam<TTrackCase> {};

TEST_P(StreamTrackingTest, TracksTheFarStation) {
  const TTrackCase& c = GetParam();
  TCoreRuleList list;
  auto rule = AnyRule(1, 1000);
  rule->Tracking = c.Tracking;
  TCoreRuleItem& r = list[list.Add(std::move(rule))];
  TCoreRuleStreamItem& s = list.FindStream(r, c.Frame);
  EXPECT_EQ(s.AddrType, c.Kind) << c.Name;
  EXPECT_EQ(s.GetAddrData(), c.Addr) << c.Name;
  EXPECT_EQ(&list.FindStream(r, c.Frame), &s) << c.Name << ": found again";
  EXPECT_EQ(r.Streams.Count(), 1) << c.Name;
}

const TFrameInfo kRecv = IPFrame(kDirReceive, "10.0.0.5", "192.168.1.10");
const TFrameInfo kSend = IPFrame(kDirSend, "192.168.1.10", "10.0.0.7");
constexpr auto kIP = TCommonRuleStreamAddrType::atIPAddr;
constexpr auto kHW = TCommonRuleStreamAddrType::atHWAddr;

INSTANTIATE_TEST_SUITE_P(
    Kinds, StreamTrackingTest,
    ::testing::Values(TTrackCase{"none", TRuleTracking::rtNone, kRecv, kIP, "0.0.0.0"},
                      TTrackCase{"src IP, receive: source", TRuleTracking::rtSrcIPAddr, kRecv, kIP, "10.0.0.5"},
                      TTrackCase{"src IP, send: destination", TRuleTracking::rtSrcIPAddr, kSend, kIP, "10.0.0.7"},
                      TTrackCase{"dst IP, receive: source", TRuleTracking::rtDstIPAddr, kRecv, kIP, "10.0.0.5"},
                      TTrackCase{"dst IP, send: destination", TRuleTracking::rtDstIPAddr, kSend, kIP, "10.0.0.7"},
                      TTrackCase{"src HW, receive", TRuleTracking::rtSrcHWAddr, kRecv, kHW, "020000000001"},
                      TTrackCase{"dst HW, send", TRuleTracking::rtDstHWAddr, kSend, kHW, "020000000002"},
                      TTrackCase{"IP tracking, no IP header", TRuleTracking::rtSrcIPAddr,
                                 EtherFrame(kDirReceive, 0x0806), kIP, "0.0.0.0"},
                      TTrackCase{"HW tracking, no IP header", TRuleTracking::rtSrcHWAddr,
                                 EtherFrame(kDirReceive, 0x0806), kIP, "0.0.0.0"}));

TEST(StreamList, AddressesWhoseKeysCollideGetAStreamEach) {
  const auto [a, b] = CollidingIPv6();
  ASSERT_EQ(HashOf(a), HashOf(b));
  ASSERT_NE(IPAddrToStr(a), IPAddrToStr(b));
  TCoreRuleList list;
  auto rule = AnyRule(1, 1000);
  rule->Tracking = TRuleTracking::rtSrcIPAddr;
  TCoreRuleItem& r = list[list.Add(std::move(rule))];
  const TFrameInfo fa = IPFrame(kDirReceive, IPAddrToStr(a), "2001:db8:1::1");
  const TFrameInfo fb = IPFrame(kDirReceive, IPAddrToStr(b), "2001:db8:1::1");
  TCoreRuleStreamItem& sa = list.FindStream(r, fa);
  TCoreRuleStreamItem& sb = list.FindStream(r, fb);
  EXPECT_NE(&sa, &sb);
  EXPECT_EQ(r.Streams.Count(), 2);
  EXPECT_EQ(&list.FindStream(r, fa), &sa);
  EXPECT_EQ(&list.FindStream(r, fb), &sb);
  EXPECT_EQ(sa.StreamKey(), sb.StreamKey());
  // Both sit together in key order, oldest first.
  const int ia = r.Streams.IndexOf((uint64_t{sa.StreamKey()} << 32));
  ASSERT_GE(ia, 0);
  EXPECT_EQ(r.Streams.ValueAt(ia + 1), &sb);
}

TEST(StreamList, StreamsAreOrderedByKey) {
  TCoreRuleList list;
  auto rule = AnyRule(1, 1000);
  rule->Tracking = TRuleTracking::rtSrcIPAddr;
  TCoreRuleItem& r = list[list.Add(std::move(rule))];
  for (int i = 1; i <= 50; ++i) list.FindStream(r, IPFrame(kDirReceive, "10.1.0." + std::to_string(i), "10.0.0.1"));
  ASSERT_EQ(r.Streams.Count(), 50);
  for (int i = 1; i < 50; ++i) EXPECT_LT(r.Streams.ValueAt(i - 1)->StreamKey(), r.Streams.ValueAt(i)->StreamKey());
}

TEST(StreamList, NewStreamsAreReportedAndAFailedStoreKeepsTheStream) {
  TCoreRuleList list;
  auto rule = AnyRule(1, 5000);
  rule->Tracking = TRuleTracking::rtSrcIPAddr;
  TCoreRuleItem& r = list[list.Add(std::move(rule))];
  int stored = 0;
  std::vector<std::string> errors;
  list.OnStreamCreated = [&](TCoreRuleItem& owner, TCoreRuleStreamItem& s) {
    EXPECT_EQ(&owner, &r);
    EXPECT_EQ(s.RateValue.InValue, 5000) << "a new stream starts with the rule's rate";
    if (++stored == 2) throw ESoftException("disk I/O error");
    s.ID = static_cast<uint32_t>(stored);
  };
  list.OnLogError = [&](const std::string& m) { errors.push_back(m); };
  list.FindStream(r, kRecv);
  list.FindStream(r, kRecv);
  TCoreRuleStreamItem& second = list.FindStream(r, kSend);
  EXPECT_EQ(stored, 2);
  EXPECT_EQ(errors, std::vector<std::string>{"disk I/O error"});
  EXPECT_EQ(r.Streams.Count(), 2);
  EXPECT_EQ(&list.FindStream(r, kSend), &second);
}

// ---- buckets --------------------------------------------------------------------------------

class StreamBucketTest : public ::testing::Test {
 protected:
  TCoreRuleStreamItem& Stream(int32_t In, int32_t Out, bool Combined = false) {
    auto rule = AnyRule(++FNextID);
    rule->RateValue.InValue = In;
    rule->RateValue.OutValue = Out;
    rule->Combined = Combined;
    TCoreRuleItem& r = List[List.Add(std::move(rule))];
    return List.FindStream(r, kRecv);
  }
  TCoreRuleList List;
  uint32_t FNextID = 0;
};

struct TRateCase {
  int32_t Rate;
  uint32_t TickUs;
};

class BucketRateTest : public ::testing::TestWithParam<TRateCase> {};

// A stream drained at every tick must receive its rate on average, also for rates below 100 B/s
// and ticks that do not divide a second.
TEST_P(BucketRateTest, AverageRateIsHonoured) {
  const auto [rate, tick] = GetParam();
  TCoreTokenBucket bucket;
  const uint64_t seconds = 120;
  const uint64_t ticks = seconds * 1000000 / tick;
  uint64_t received = 0;
  for (uint64_t i = 0; i < ticks; ++i) {
    bucket.Refill(rate, tick);
    received += static_cast<uint64_t>(bucket.Tokens);
    bucket.Tokens = 0;
  }
  const double expected = static_cast<double>(rate) * static_cast<double>(ticks * tick) / 1e6;
  EXPECT_NEAR(static_cast<double>(received), expected, expected * 0.001 + 1.0)
      << "rate " << rate << " B/s, tick " << tick << " us";
}

INSTANTIATE_TEST_SUITE_P(Rates, BucketRateTest,
                         ::testing::Values(TRateCase{1, 10000}, TRateCase{50, 10000}, TRateCase{64, 10000},
                                           TRateCase{99, 10000}, TRateCase{100, 10000}, TRateCase{1000, 10000},
                                           TRateCase{125000, 10000}, TRateCase{10000000, 10000},
                                           TRateCase{64, 15000}, TRateCase{1000, 15000}, TRateCase{10000000, 15000},
                                           TRateCase{2147483647, 10000}, TRateCase{1, 250}, TRateCase{64, 250},
                                           TRateCase{64000, 250}, TRateCase{999, 333}, TRateCase{10000000, 333},
                                           TRateCase{2147483647, 250}));

TEST_F(StreamBucketTest, ABucketFillsToOneSecondButAlwaysToOneFullFrame) {
  TCoreRuleStreamItem& slow = Stream(1000, 1000);
  for (int i = 0; i < 300; ++i) slow.Refill(10, kToday);
  EXPECT_EQ(slow.AvailableTokens(kDirReceive), 1514) << "below 1514 B/s the bucket still holds a full frame";
  TCoreRuleStreamItem& fast = Stream(20000, 20000);
  for (int i = 0; i < 300; ++i) fast.Refill(10, kToday);
  EXPECT_EQ(fast.AvailableTokens(kDirSend), 20000);
}

TEST_F(StreamBucketTest, NewStreamStartsEmptyAndFillsOnTheFirstTick) {
  TCoreRuleStreamItem& s = Stream(100000, 50000);
  EXPECT_EQ(s.AvailableTokens(kDirReceive), 0);
  s.Refill(10, kToday);
  EXPECT_EQ(s.AvailableTokens(kDirReceive), 1000);
  EXPECT_EQ(s.AvailableTokens(kDirSend), 500);
}

TEST_F(StreamBucketTest, SeparateBucketsAreIndependent) {
  TCoreRuleStreamItem& s = Stream(100000, 100000);
  s.Refill(10, kToday);
  s.ConsumeTokens(kDirReceive, 600);
  EXPECT_EQ(s.AvailableTokens(kDirReceive), 400);
  EXPECT_EQ(s.AvailableTokens(kDirSend), 1000);
}

TEST_F(StreamBucketTest, CombinedRuleSharesOneBucketAtTheMeanRate) {
  TCoreRuleStreamItem& s = Stream(1000, 3000, true);
  for (int i = 0; i < 50; ++i) s.Refill(10, kToday);
  EXPECT_EQ(s.AvailableTokens(kDirReceive), 1000) << "2000 B/s for half a second";
  EXPECT_EQ(s.AvailableTokens(kDirSend), 1000);
  s.ConsumeTokens(kDirSend, 700);
  EXPECT_EQ(s.AvailableTokens(kDirReceive), 300);
}

TEST_F(StreamBucketTest, ReservedRatesNeitherFillNorDrain) {
  for (const int32_t reserved : {TRuleRateValue::kUnlimited, TRuleRateValue::kBlocked}) {
    TCoreRuleStreamItem& s = Stream(reserved, reserved);
    s.RecvBucket.Tokens = 700;
    for (int i = 0; i < 10; ++i) s.Refill(10, kToday);
    s.ConsumeTokens(kDirReceive, 500);
    EXPECT_EQ(s.AvailableTokens(kDirReceive), 700) << "rate " << reserved;
  }
}

TEST_F(StreamBucketTest, QuotaRulesUseTheStreamsOwnRate) {
  TCoreRuleStreamItem& s = Stream(100000, 100000);
  s.Rule().RateType = TRuleRateType::rtQuota;
  s.RateValue.InValue = s.RateValue.OutValue = 10000;
  s.Refill(10, kToday);
  EXPECT_EQ(s.AvailableTokens(kDirReceive), 100);
  s.Rule().RateType = TRuleRateType::rtValue;
  s.Refill(10, kToday);
  EXPECT_EQ(s.AvailableTokens(kDirReceive), 1100);
}

// The list's refill ticks visit no bucket; a bucket read later must hold exactly what a refill
// at every tick would have given it, whatever the rate, the tick and the pattern of reads.
TEST_F(StreamBucketTest, BucketsReadLaterHoldWhatEveryTickWouldHaveAdded) {
  const uint32_t seed = 20261231;
  std::mt19937 random(seed);
  for (const int32_t rate : {1, 64, 999, 1514, 100000, 10000000}) {
    for (const auto tick : {250us, 333us, 1000us, 10000us, 15000us}) {
      TCoreRuleList list;
      auto rule = AnyRule(1, rate);
      TCoreRuleItem& r = list[list.Add(std::move(rule))];
      TCoreRuleStreamItem& lazy = list.FindStream(r, kRecv);
      TCoreTokenBucket eager;
      for (int i = 0; i < 3000; ++i) {
        list.RefillStreams(tick, kToday);
        eager.Refill(rate, static_cast<uint64_t>(tick.count()));
        if (random() % 7 != 0) continue;  // most ticks nobody reads the bucket
        ASSERT_EQ(lazy.AvailableTokens(kDirReceive), eager.Tokens)
            << "rate " << rate << ", tick " << tick.count() << " us, tick number " << i << ", seed " << seed;
        const int32_t take = static_cast<int32_t>(random() % 3000);
        lazy.ConsumeTokens(kDirReceive, take);
        eager.Tokens -= take;
      }
    }
  }
}

TEST_F(StreamBucketTest, ARateChangeCountsFromTheNextReadOn) {
  TCoreRuleList list;
  TCoreRuleItem& r = list[list.Add(AnyRule(1, TRuleRateValue::kBlocked))];
  TCoreRuleStreamItem& s = list.FindStream(r, kRecv);
  for (int i = 0; i < 50; ++i) list.RefillStreams(10ms, kToday);
  EXPECT_EQ(s.AvailableTokens(kDirReceive), 0) << "read while blocked: nothing was added";
  r.RateValue.InValue = r.RateValue.OutValue = 100000;
  EXPECT_EQ(s.AvailableTokens(kDirReceive), 0) << "the blocked half second adds nothing";
  for (int i = 0; i < 10; ++i) list.RefillStreams(10ms, kToday);
  EXPECT_EQ(s.AvailableTokens(kDirReceive), 10000) << "100 ms at 100000 B/s";
}

TEST_F(StreamBucketTest, ListedStreamsTakeTheirRealTimeStepOnceASecond) {
  TCoreRuleList list;
  TCoreRuleItem& r = list[list.Add(AnyRule(1, 0))];
  TCoreRuleStreamItem& s = list.FindStream(r, kRecv);
  for (int second = 0; second < 3; ++second) {
    s.CountBytes(kDirReceive, 700);
    for (int i = 0; i < 100; ++i) list.RefillStreams(10ms, kToday);
  }
  EXPECT_EQ(s.RecvTotals.Steps, 3u);
  EXPECT_EQ(s.RecvSamples.Samples.back(), 700u);
  EXPECT_EQ(s.LastActive, kToday);
}

// ---- counters, samples, minutes -------------------------------------------------------------

TEST_F(StreamBucketTest, RealTimeSamplesStepOncePerSecond) {
  TCoreRuleStreamItem& s = Stream(0, 0);
  const auto second = [&] {
    for (int i = 0; i < 100; ++i) s.Refill(10, kToday);
  };
  s.CountBytes(kDirReceive, 500);
  second();  // the first step only sets the baseline
  EXPECT_EQ(s.RecvSamples.Samples.back(), 0u);
  EXPECT_EQ(s.LastActive, kToday);
  s.CountBytes(kDirReceive, 300);
  s.CountBytes(kDirSend, 1200);
  second();
  EXPECT_EQ(s.RecvSamples.Samples.back(), 300u);
  EXPECT_EQ(s.SendSamples.Samples.back(), 1200u);
  second();
  EXPECT_EQ(s.RecvSamples.Samples[28], 300u);
  EXPECT_EQ(s.RecvSamples.Samples[29], 0u);
  EXPECT_EQ(s.RecvBytes, 800u);
  EXPECT_EQ(s.SendBytes, 1200u);

  s.LastActive = 0;
  second();
  EXPECT_EQ(s.LastActive, 0) << "a quiet second does not touch LastActive";
}

TEST_F(StreamBucketTest, PerMinuteSlotsShiftWhenTheMinuteChanges) {
  TCoreRuleStreamItem& s = Stream(0, 0);
  s.CountBytes(kDirReceive, 100);
  s.UpdateMinuteSlots(0);
  s.CountBytes(kDirReceive, 50);
  s.CountBytes(kDirSend, 7);
  s.UpdateMinuteSlots(0);
  EXPECT_EQ(s.MinuteRecvBytes[0], 150u);
  s.CountBytes(kDirReceive, 20);
  s.UpdateMinuteSlots(3);
  EXPECT_EQ(s.MinuteRecvBytes[0], 20u);
  EXPECT_EQ(s.MinuteRecvBytes[1], 150u);
  EXPECT_EQ(s.MinuteSendBytes[1], 7u);
  EXPECT_EQ(s.Minute, 3);
  EXPECT_EQ(s.PendingRecvBytes, 0u);
}

TEST(ChargedLength, FloodPaddingTable) {
  struct TRow {
    uint32_t Length;
    bool FloodPenalty;
    int32_t Threshold, Padding;
    uint32_t Charged;
  };
  const TRow rows[] = {
      {64, true, 100, 400, 464},    {1200, true, 100, 400, 1200}, {1400, true, 1500, 400, 1514},
      {1400, true, 1300, 400, 1400}, {100, true, 100, 400, 500},   {64, false, 100, 400, 64},
      {64, true, 0, 400, 64},        {64, true, 100, 0, 64},       {64, true, 100, 1515, 64},
  };
  for (const TRow& r : rows)
    EXPECT_EQ(ChargedLength(r.Length, r.FloodPenalty, {r.Threshold, r.Padding}), r.Charged)
        << r.Length << " bytes, penalty " << r.FloodPenalty << ", threshold " << r.Threshold << ", padding "
        << r.Padding;
}

// ---- the flow-fair frame queue ----------------------------------------------------------------

// Frames carry their flow key and a sequence number in their first bytes, so what leaves can be
// told apart.
class FrameQueueTest : public ::testing::Test {
 protected:
  struct TTag {
    uint32_t Flow;
    uint32_t Seq;
    friend auto operator<=>(const TTag&, const TTag&) = default;
    friend std::ostream& operator<<(std::ostream& os, const TTag& t) { return os << t.Flow << "#" << t.Seq; }
  };

  static TCoreRuleQueueItem Frame(uint32_t Flow, uint32_t Seq, uint32_t Length) {
    TCoreRuleQueueItem item{};
    item.Frame.Length = Length;
    item.Multiplier = 1.0;
    std::memcpy(item.Frame.Frame, &Flow, 4);
    std::memcpy(item.Frame.Frame + 4, &Seq, 4);
    return item;
  }
  static TTag TagOf(const TCoreRuleQueueItem& Item) {
    TTag t{};
    std::memcpy(&t.Flow, Item.Frame.Frame, 4);
    std::memcpy(&t.Seq, Item.Frame.Frame + 4, 4);
    return t;
  }
  // N flow keys of N different slots, so each is a flow of its own.
  static std::vector<uint32_t> DistinctFlows(size_t N) {
    std::vector<uint32_t> keys;
    std::set<uint32_t> slots;
    for (uint32_t key = 1; keys.size() < N; ++key)
      if (slots.insert(TCoreRuleFrameQueue::FlowSlot(key)).second) keys.push_back(key);
    return keys;
  }

  void Push(uint32_t Flow, uint32_t Seq, uint32_t Length = kFullFrameSize) { Q.Push(Frame(Flow, Seq, Length), Flow); }
  // Pops one frame after checking that Front named it.
  TCoreRuleQueueItem Pop() {
    EXPECT_FALSE(Q.Empty());
    const TTag front = TagOf(Q.Front());
    TCoreRuleQueueItem item;
    Q.Pop(item);
    EXPECT_EQ(TagOf(item), front) << "Front named another frame than Pop took";
    return item;
  }
  std::vector<TTag> Drain() {
    std::vector<TTag> tags;
    while (!Q.Empty()) tags.push_back(TagOf(Pop()));
    return tags;
  }

  TCoreRuleFrameQueue Q;
};

TEST_F(FrameQueueTest, AFlowStaysInOrderWhileItsStorageGrowsAndIsReused) {
  // Waves of pushes and pops: freed nodes are reused between fresh ones, and the pool grows while
  // the flow's frames lie scattered in it.
  const std::pair<uint32_t, uint32_t> waves[] = {{3, 2}, {10, 5}, {1, 7}, {40, 13}, {70, 97}};
  uint32_t pushed = 0, popped = 0;
  for (const auto& [push, pop] : waves) {
    for (uint32_t i = 0; i < push; ++i) Push(7, pushed++, 100 + i);
    for (uint32_t i = 0; i < pop; ++i) EXPECT_EQ(TagOf(Pop()), (TTag{7, popped++}));
    EXPECT_EQ(Q.Count(), pushed - popped);
  }
  EXPECT_TRUE(Q.Empty());
}

TEST_F(FrameQueueTest, ASparseFrameLeavesAheadOfBulkBacklogs) {
  // Bulk flows of full frames, pushed in turn; some frames leave; then one ping arrives. The ping
  // waits only for the flows that were new before it to use their first quantum.
  struct TRow {
    size_t BulkFlows;
    uint32_t FramesEach;
    uint32_t PopsBefore;
    size_t PingLeavesAs;  // 1 = next
  };
  const TRow rows[] = {{1, 160, 0, 2}, {1, 160, 3, 1}, {4, 40, 0, 5}, {4, 40, 2, 3}, {4, 40, 10, 1}};
  for (const TRow& r : rows) {
    SCOPED_TRACE(testing::Message() << r.BulkFlows << " bulk flows, " << r.PopsBefore << " frames out before the ping");
    Q.Clear();
    const std::vector<uint32_t> flows = DistinctFlows(r.BulkFlows + 1);
    for (uint32_t seq = 0; seq < r.FramesEach; ++seq)
      for (size_t f = 0; f < r.BulkFlows; ++f) Push(flows[f], seq);
    for (uint32_t i = 0; i < r.PopsBefore; ++i) Pop();
    const uint32_t ping = flows.back();
    Push(ping, 0, 98);
    const std::vector<TTag> order = Drain();
    const auto at = std::find(order.begin(), order.end(), TTag{ping, 0});
    ASSERT_NE(at, order.end());
    EXPECT_EQ(static_cast<size_t>(at - order.begin()) + 1, r.PingLeavesAs);
    EXPECT_EQ(order.size(), r.BulkFlows * r.FramesEach - r.PopsBefore + 1);
  }
}

TEST_F(FrameQueueTest, BackloggedFlowsGetEqualBytesWhateverTheirFrameSizes) {
  struct TRow {
    uint32_t LengthA, LengthB;
  };
  for (const TRow& r : {TRow{1514, 500}, TRow{1514, 64}, TRow{1000, 1514}, TRow{300, 300}}) {
    SCOPED_TRACE(testing::Message() << r.LengthA << " against " << r.LengthB << " bytes a frame");
    Q.Clear();
    const std::vector<uint32_t> flows = DistinctFlows(2);
    // Far more than is taken out, so both stay backlogged.
    for (uint32_t i = 0; i < 400000 / r.LengthA; ++i) Push(flows[0], i, r.LengthA);
    for (uint32_t i = 0; i < 400000 / r.LengthB; ++i) Push(flows[1], i, r.LengthB);
    uint64_t bytesA = 0, bytesB = 0;
    while (bytesA + bytesB < 200000) {
      const TCoreRuleQueueItem item = Pop();
      (TagOf(item).Flow == flows[0] ? bytesA : bytesB) += item.Frame.Length;
    }
    EXPECT_LE(bytesA > bytesB ? bytesA - bytesB : bytesB - bytesA, 2u * kFullFrameSize) << bytesA << " / " << bytesB;
  }
}

TEST_F(FrameQueueTest, OverflowDropsTheOldestFrameOfTheFlowWithTheMostBytes) {
  // A: 3 full frames (4542 bytes); B: 6 frames of 500 (3000 bytes, more frames); C: one ping.
  const std::vector<uint32_t> f = DistinctFlows(3);
  for (uint32_t i = 0; i < 3; ++i) Push(f[0], i);
  for (uint32_t i = 0; i < 6; ++i) Push(f[1], i, 500);
  Push(f[2], 0, 98);
  Q.DropFromFattestFlow();  // A: 3028 bytes left
  Q.DropFromFattestFlow();  // A again, before B: 1514 left
  Q.DropFromFattestFlow();  // now B (3000)
  EXPECT_EQ(Q.Count(), 7u);
  std::vector<TTag> left = Drain();
  std::sort(left.begin(), left.end());
  std::vector<TTag> expected = {{f[0], 2}, {f[2], 0}};
  for (uint32_t i = 1; i < 6; ++i) expected.push_back({f[1], i});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

TEST_F(FrameQueueTest, DroppingTheLastFrameOfTheServedFlowMovesOnToTheNext) {
  const std::vector<uint32_t> f = DistinctFlows(2);
  Push(f[0], 0);
  Push(f[1], 0, 100);
  ASSERT_EQ(TagOf(Q.Front()), (TTag{f[0], 0}));
  Q.DropFromFattestFlow();
  EXPECT_EQ(TagOf(Q.Front()), (TTag{f[1], 0}));
  Push(f[0], 1);  // the emptied flow comes back as a new one, behind f[1]
  EXPECT_EQ(Drain(), (std::vector<TTag>{{f[1], 0}, {f[0], 1}}));
}

TEST_F(FrameQueueTest, AFlowThatRefillsAtOnceGetsNoPrecedence) {
  const std::vector<uint32_t> f = DistinctFlows(2);
  const uint32_t bulk = f[0], small = f[1];
  for (uint32_t i = 0; i < 10; ++i) Push(bulk, i);
  EXPECT_EQ(TagOf(Pop()), (TTag{bulk, 0}));  // bulk used its quantum
  Push(small, 0, 100);
  EXPECT_EQ(TagOf(Pop()), (TTag{small, 0})) << "a new flow goes first";
  Push(small, 1, 100);
  EXPECT_EQ(TagOf(Pop()), (TTag{bulk, 1})) << "emptied and refilled at once: it waits its turn behind bulk";
  EXPECT_EQ(TagOf(Pop()), (TTag{small, 1}));
  EXPECT_EQ(TagOf(Pop()), (TTag{bulk, 2})) << "served from the old flows and emptied, it left the lists";
  Push(small, 2, 100);
  EXPECT_EQ(TagOf(Pop()), (TTag{small, 2})) << "after a full turn idle it is new again";
}

TEST_F(FrameQueueTest, ClearDropsEverythingAndTheQueueStartsAfresh) {
  Q.Clear();
  EXPECT_TRUE(Q.Empty()) << "a queue that never held a frame";
  const std::vector<uint32_t> f = DistinctFlows(3);
  for (uint32_t i = 0; i < 20; ++i) Push(f[i % 3], i);
  Pop();
  Pop();
  Q.Clear();
  EXPECT_TRUE(Q.Empty());
  EXPECT_EQ(Q.Count(), 0u);
  // The flows start over as new ones, in arrival order.
  Push(f[2], 100);
  Push(f[0], 101);
  Push(f[2], 102);
  EXPECT_EQ(Drain(), (std::vector<TTag>{{f[2], 100}, {f[0], 101}, {f[2], 102}}));
}

TEST_F(FrameQueueTest, RandomUseKeepsEveryFlowInOrderAndLosesNothing) {
  // Pushes, pops, overflow drops and clears at random over 300 keys, so slots are shared too.
  const uint32_t seed = ::testing::UnitTest::GetInstance()->random_seed();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::map<uint32_t, uint32_t> nextSeq, lastPopped;
  size_t waiting = 0, pushed = 0, popped = 0, dropped = 0;
  for (int step = 0; step < 20000; ++step) {
    const uint32_t dice = rng() % 100;
    if (dice < 55 || waiting == 0) {
      const uint32_t key = rng() % 300;
      Push(key, nextSeq[key]++, 60 + rng() % 1455);
      ++waiting, ++pushed;
    } else if (dice < 95) {
      const TTag t = TagOf(Pop());
      ASSERT_TRUE(!lastPopped.contains(t.Flow) || lastPopped[t.Flow] < t.Seq) << t << " after " << lastPopped[t.Flow];
      ASSERT_LT(t.Seq, nextSeq[t.Flow]);
      lastPopped[t.Flow] = t.Seq;
      --waiting, ++popped;
    } else if (dice < 99) {
      Q.DropFromFattestFlow();
      --waiting, ++dropped;
    } else {
      Q.Clear();
      dropped += waiting;
      waiting = 0;
    }
    ASSERT_EQ(Q.Count(), waiting);
  }
  popped += Drain().size();
  EXPECT_EQ(pushed, popped + dropped);
}

}  // namespace
}  // namespace qs
