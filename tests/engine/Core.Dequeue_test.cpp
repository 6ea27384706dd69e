#include "core/engine/Core.Dequeue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "core/engine/Core.HighPerfTimer.h"
#include "core/engine/Core.Rule.h"
#include "tests/engine/CaptureTestKit.h"
#include "tests/engine/RuleTestKit.h"
#include "tests/support/Support.Wait.h"

namespace qs {
namespace {

using namespace ruletest;
using namespace std::chrono_literals;
using test::WaitUntil;

constexpr TDateTime kToday = 45000;

// What left through the output: adapter handle, direction, the frame's tag (its first byte), and
// whether it took the forward step.
struct TSent {
  uint32_t Handle;
  uint32_t Direction;
  uint8_t Tag;
  bool Forwarded;
  friend bool operator==(const TSent&, const TSent&) = default;
};

class TFakeSink {
 public:
  TDequeueOutput Output(bool WithForward = true) {
    TDequeueOutput out;
    out.SendFrame = [this](uint32_t handle, const PACKET_RECORD& f) { Record({handle, f.DeviceFlags, f.Frame[0], false}); };
    if (WithForward)
      out.ForwardFrame = [this](uint32_t handle, uint32_t, const THWAddr&, int32_t, bool, PACKET_RECORD& f) {
        Record({handle, f.DeviceFlags, f.Frame[0], true});
      };
    return out;
  }
  std::vector<TSent> Taken() {
    std::lock_guard guard(FLock);
    return std::move(FSent);
  }
  size_t Count() {
    std::lock_guard guard(FLock);
    return FSent.size();
  }

 private:
  void Record(const TSent& s) {
    std::lock_guard guard(FLock);
    FSent.push_back(s);
  }
  std::mutex FLock;
  std::vector<TSent> FSent;  // guarded by FLock
};

class DequeueTest : public ::testing::Test {
 protected:
  // A rule with its own stream (whole-rule tracking).
  TCoreRuleStreamItem& Stream(int32_t Rate) {
    auto rule = AnyRule(++FNextID, Rate);
    TCoreRuleItem& r = List[List.Add(std::move(rule))];
    return List.FindStream(r, IPFrame(kDirReceive, "10.0.0.5", "10.0.0.1"));
  }
  // A rule at Rate that tracks the source address, and Count of its streams (sources 10.0.0.1 on).
  TCoreRuleItem& TrackingRule(int32_t Rate, uint32_t Count, std::vector<TCoreRuleStreamItem*>& Streams) {
    auto tracking = AnyRule(++FNextID, Rate);
    tracking->Tracking = TRuleTracking::rtSrcIPAddr;
    TCoreRuleItem& r = List[List.Add(std::move(tracking))];
    for (uint32_t i = 0; i < Count; ++i) {
      TFrameInfo f = IPFrame(kDirReceive, "10.0.0.1", "192.168.1.10");
      f.SrcIPAddr = TIPAddr(__builtin_bswap32(0x0A000000u | (i + 1)));
      Streams.push_back(&List.FindStream(r, f));
    }
    return r;
  }
  // Frames of one flow unless told otherwise, so they leave in the order they were queued.
  static void Queue(TCoreRuleStreamItem& s, uint32_t Dir, uint32_t Length, uint8_t Tag, double Multiplier = 1.0,
                    bool Bridged = false, uint32_t FlowKey = 0) {
    TCoreRuleQueueItem item = WaitingFrame(Dir, Length, Tag);
    item.AdapterHandle = 7;
    item.Multiplier = Multiplier;
    item.BridgedCopy = Bridged;
    s.Queue(Dir).Push(item, FlowKey);
  }
  uint64_t Pass(uint64_t Number, TFloodSettings Flood = {}) { return DequeuePass(List, Number, Flood, Sink.Output()); }
  std::vector<uint8_t> Tags() {
    std::vector<uint8_t> tags;
    for (const TSent& s : Sink.Taken()) tags.push_back(s.Tag);
    return tags;
  }

  TCoreRuleList List;
  TFakeSink Sink;
  uint32_t FNextID = 0;
};

// A pass serves the streams that have had frames queued, in stream-key order, and forgets them
// once their queues are empty; a stream destroyed while it waits leaves no trace behind.
TEST_F(DequeueTest, APassVisitsOnlyTheStreamsThatHadFramesWaiting) {
  std::vector<TCoreRuleStreamItem*> streams;
  TCoreRuleItem& r = TrackingRule(0, 1000, streams);
  TCoreRuleStreamItem& late = *streams[900];
  TCoreRuleStreamItem& early = *streams[7];
  Queue(late, kDirReceive, 100, 1);
  Queue(early, kDirReceive, 100, 2);
  Queue(early, kDirSend, 100, 3);
  ASSERT_EQ(r.WaitingStreams.size(), 2u) << "each waiting stream once";
  EXPECT_EQ(Pass(1), 300u);
  const bool earlyFirst = early.StreamKey() < late.StreamKey();
  EXPECT_EQ(Tags(), earlyFirst ? (std::vector<uint8_t>{2, 3, 1}) : (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(r.WaitingStreams.empty()) << "served empty: forgotten";

  Queue(late, kDirReceive, 100, 4);
  r.Streams.Clear();  // destroys every stream, the waiting one too
  EXPECT_EQ(Pass(2), 0u);
  EXPECT_TRUE(r.WaitingStreams.empty()) << "the next pass removes what a destroyed stream left";
}

// A frame a pass sends may queue again in a rule that had nothing waiting (a bridged copy matched
// again): the same pass serves it, in list order, whether that rule stands before or after.
TEST_F(DequeueTest, ARuleThatStartsWaitingDuringAPassIsServedInIt) {
  TCoreRuleStreamItem& before = Stream(0);
  TCoreRuleStreamItem& sending = Stream(0);
  TCoreRuleStreamItem& after = Stream(0);
  Queue(sending, kDirReceive, 100, 1);
  TDequeueOutput out = Sink.Output();
  const auto forward = out.ForwardFrame;
  bool copied = false;
  out.ForwardFrame = [&](uint32_t Handle, uint32_t ID, const THWAddr& HW, int32_t Index, bool Bridged, PACKET_RECORD& F) {
    forward(Handle, ID, HW, Index, Bridged, F);
    if (copied) return;
    copied = true;
    Queue(after, kDirReceive, 100, 2);
    Queue(before, kDirReceive, 100, 3);
  };
  EXPECT_EQ(DequeuePass(List, 1, {}, out), 300u);
  EXPECT_EQ(Tags(), (std::vector<uint8_t>{1, 3, 2}));
  EXPECT_TRUE(before.Rule().WaitingStreams.empty() && after.Rule().WaitingStreams.empty()) << "served empty: forgotten";
}

// The rules with waiting streams are kept as their streams start waiting, not found by a walk
// over the list: rules that start waiting between passes, in any order, are served in list order
// beside one that kept waiting from an earlier pass, and after the list changes (the waiting rule
// moved, a rule deleted while it waits) the next pass follows the list as it is then.
TEST_F(DequeueTest, WaitingRulesFollowTheListOrderAcrossPassesAndListChanges) {
  TCoreRuleStreamItem& a = Stream(0);
  TCoreRuleStreamItem& slow = Stream(1000);
  TCoreRuleStreamItem& c = Stream(0);
  TCoreRuleStreamItem& d = Stream(0);
  Queue(slow, kDirReceive, 1514, 9);
  EXPECT_EQ(Pass(1), 0u) << "no tokens yet";

  // Enough tokens for the waiting frame but not for the one queued behind it.
  slow.RecvBucket.Tokens = 1600;
  Queue(slow, kDirReceive, 100, 8);
  Queue(d, kDirReceive, 100, 4);
  Queue(a, kDirReceive, 100, 1);
  Queue(c, kDirReceive, 100, 3);
  EXPECT_EQ(Pass(2), 1814u);
  EXPECT_EQ(Tags(), (std::vector<uint8_t>{1, 9, 3, 4}));
  ASSERT_EQ(slow.RecvQueue.Count(), 1u) << "still waiting for tokens";

  Queue(a, kDirReceive, 100, 1);
  Queue(d, kDirReceive, 100, 4);
  Queue(c, kDirReceive, 100, 3);
  List.Move(1, 3);  // a, c, d, slow
  List.Delete(1);   // c, with a frame waiting: a, d, slow
  slow.RecvBucket.Tokens = 5000;
  Queue(slow, kDirReceive, 100, 7);
  EXPECT_EQ(Pass(3), 400u);
  EXPECT_EQ(Tags(), (std::vector<uint8_t>{1, 4, 8, 7}));
  EXPECT_EQ(Pass(4), 0u);
  EXPECT_TRUE(a.Rule().WaitingStreams.empty() && slow.Rule().WaitingStreams.empty());
}

TEST_F(DequeueTest, RoundsServeStreamsInTurn) {
  // Three unlimited streams of one rule each, 1000-byte frames: a 1514-byte round budget lets one
  // frame of each stream out per round.
  TCoreRuleStreamItem& a = Stream(0);
  TCoreRuleStreamItem& b = Stream(0);
  TCoreRuleStreamItem& c = Stream(0);
  for (uint8_t i = 0; i < 3; ++i) {
    Queue(a, kDirReceive, 1000, static_cast<uint8_t>(0xA0 + i));
    Queue(b, kDirReceive, 1000, static_cast<uint8_t>(0xB0 + i));
  }
  Queue(c, kDirReceive, 1000, 0xC0);
  EXPECT_EQ(Pass(1), 7000u);
  EXPECT_EQ(Tags(), (std::vector<uint8_t>{0xA0, 0xB0, 0xC0, 0xA1, 0xB1, 0xA2, 0xB2}));
  EXPECT_TRUE(a.RecvQueue.Empty());
  EXPECT_EQ(a.RecvBytes, 3000u) << "released frames are counted";
  // What the refill timer sizes its period by: the streams the pass started with, not its visits
  // in every round (four rounds here, the last releasing nothing).
  EXPECT_EQ(List.LastDequeueWaiting(), 3u);
}

TEST_F(DequeueTest, StreamsOfOneRuleShareRoundsFairly) {
  auto rule = AnyRule(1, 0);
  rule->Tracking = TRuleTracking::rtSrcIPAddr;
  TCoreRuleItem& r = List[List.Add(std::move(rule))];
  TCoreRuleStreamItem& s1 = List.FindStream(r, IPFrame(kDirReceive, "10.0.0.1", "10.0.0.9"));
  TCoreRuleStreamItem& s2 = List.FindStream(r, IPFrame(kDirReceive, "10.0.0.2", "10.0.0.9"));
  for (uint8_t i = 0; i < 4; ++i) Queue(s1, kDirReceive, 1500, 1);
  Queue(s2, kDirReceive, 1500, 2);
  Pass(1);
  const std::vector<uint8_t> tags = Tags();
  ASSERT_EQ(tags.size(), 5u);
  // Whichever stream comes first by key, the lone frame of the other leaves in the first round.
  EXPECT_TRUE((tags[0] == 1 && tags[1] == 2) || tags[0] == 2) << int(tags[0]) << "," << int(tags[1]);
}

TEST_F(DequeueTest, DirectionOrderAlternatesBetweenPasses) {
  TCoreRuleStreamItem& s = Stream(0);
  const auto both = [&] {
    Queue(s, kDirReceive, 100, 'r');
    Queue(s, kDirSend, 100, 's');
  };
  both();
  Pass(1);
  EXPECT_EQ(Tags(), (std::vector<uint8_t>{'r', 's'})) << "odd pass: receive first";
  both();
  Pass(2);
  EXPECT_EQ(Tags(), (std::vector<uint8_t>{'s', 'r'})) << "even pass: send first";
}

TEST_F(DequeueTest, TokensLimitWhatLeaves) {
  TCoreRuleStreamItem& s = Stream(100000);
  s.RecvBucket.Tokens = 2500;
  for (uint8_t i = 0; i < 4; ++i) Queue(s, kDirReceive, 1000, i);
  EXPECT_EQ(Pass(1), 2000u);
  EXPECT_EQ(s.AvailableTokens(kDirReceive), 500);
  EXPECT_EQ(s.RecvQueue.Count(), 2u);
  EXPECT_EQ(Pass(2), 0u) << "nothing more until the bucket is refilled";
  for (int i = 0; i < 50; ++i) List.RefillStreams(10ms, kToday);  // half a second at 100000 B/s
  EXPECT_EQ(Pass(3), 2000u);
}

// ---- waiting streams that cannot send yet ---------------------------------------------------
// A pass works out when a stream whose bucket cannot cover its next frame will be able to, and
// passes over it until then; these tests drive the list's refill clock one tick at a time (1 ms
// unless told otherwise) with a pass after every tick, as the refill timer and the dequeue thread
// do.

class DequeueWakeTest : public DequeueTest {
 protected:
  // Ticks (and passes) until the stream's queues hold Left frames; 0 when they never did within
  // Most ticks.
  uint64_t TicksUntil(TCoreRuleStreamItem& S, size_t Left, uint64_t Most = 5000) {
    for (uint64_t tick = 1; tick <= Most; ++tick) {
      List.RefillStreams(Tick, kToday);
      Pass(tick);
      if (S.RecvQueue.Count() + S.SendQueue.Count() <= Left) return tick;
    }
    return 0;
  }
  // The first tick at which a bucket filled from empty at Rate holds Needed bytes: ceil(Needed *
  // 1,000,000 / (Rate * tick us)), worked out in whole numbers.
  uint64_t FirstCoveringTick(uint64_t Needed, uint64_t Rate) const {
    const uint64_t perTick = Rate * static_cast<uint64_t>(Tick.count());
    return (Needed * 1000000 + perTick - 1) / perTick;
  }

  std::chrono::microseconds Tick = 1ms;  // of the refill clock, in TicksUntil
};

// The frame leaves at the very tick whose tokens cover it, not later, whatever the rate, the
// frame, the multiplier and however far ahead that tick lies.
TEST_F(DequeueWakeTest, AFrameLeavesAtTheTickThatCoversIt) {
  struct TRow {
    int32_t Rate;
    uint32_t Length;
    double Multiplier;
    uint64_t Needed;  // tokens: ceil(length / multiplier)
  } const rows[] = {
      {100000, 1000, 1.0, 1000},  // 10 ticks
      {64000, 1514, 1.0, 1514},   // 23.7: a fraction of a byte carried from tick to tick
      {5000, 1000, 1.0, 1000},    // 200 ticks: far beyond how far ahead a wake-up may lie
      {100000, 1000, 0.5, 2000},  // a penalty doubles what the frame costs
      {100000, 1000, 4.0, 250},   // a boost quarters it
      {333, 98, 1.0, 98},         // 294.3 ticks
      {1000000, 60, 1.0, 60},     // within the first tick
  };
  for (const auto tick : {1000us, 250us, 333us}) {
    Tick = tick;
    for (const TRow& row : rows) {
      TCoreRuleStreamItem& s = Stream(row.Rate);
      Queue(s, kDirReceive, row.Length, 1, row.Multiplier);
      const uint64_t expected = FirstCoveringTick(row.Needed, static_cast<uint64_t>(row.Rate));
      EXPECT_EQ(TicksUntil(s, 0, 20000), expected)
          << "rate " << row.Rate << ", " << row.Length << " bytes x" << row.Multiplier << ", ticks of "
          << tick.count() << " us";
    }
  }
}

// Both directions of a stream wait; each leaves at its own tick.
TEST_F(DequeueWakeTest, EachDirectionLeavesAtItsOwnTick) {
  auto rule = AnyRule(++FNextID, 0);
  rule->RateValue = TRuleRateValue(100000, 10000);
  TCoreRuleItem& r = List[List.Add(std::move(rule))];
  TCoreRuleStreamItem& s = List.FindStream(r, IPFrame(kDirReceive, "10.0.0.5", "10.0.0.1"));
  Queue(s, kDirReceive, 1500, 'r');  // 15 ticks at 100,000 B/s
  Queue(s, kDirSend, 1500, 's');     // 150 ticks at 10,000 B/s
  EXPECT_EQ(TicksUntil(s, 1), 15u);
  EXPECT_EQ(TicksUntil(s, 0), 150u - 15u);
  EXPECT_EQ(Tags(), (std::vector<uint8_t>{'r', 's'}));
}

// A frame that joins a waiting stream may be due sooner than the one the stream waits for (a
// small frame of another connection goes before a bulk flow that has used its turn, or a frame
// in the direction that had nothing waiting): it leaves when its own tokens are there.
TEST_F(DequeueWakeTest, ANewFrameIsNotHeldByTheWaitOfTheFrameBeforeIt) {
  TCoreRuleStreamItem& s = Stream(10000);  // 10 bytes a tick
  Queue(s, kDirReceive, 1514, 'a', 1.0, false, 1);
  Queue(s, kDirReceive, 1514, 'b', 1.0, false, 1);
  EXPECT_EQ(TicksUntil(s, 1), 152u);  // 'a' leaves; 6 bytes left, 'b' waits 151 ticks more
  Queue(s, kDirReceive, 98, 'p', 1.0, false, 2);
  EXPECT_EQ(TicksUntil(s, 1), 10u) << "6 + 10 x 10 bytes cover the 98";
  EXPECT_EQ(Tags(), (std::vector<uint8_t>{'a', 'p'}));
  Queue(s, kDirSend, 98, 'q');  // the send bucket has filled all along
  EXPECT_EQ(TicksUntil(s, 1), 1u);
  EXPECT_EQ(Tags(), std::vector<uint8_t>{'q'});
}

// A rate changed while streams wait is seen at the next pass: the rule's own rate, a stream's own
// rate (a quota rule's, changed by the quota evaluation, which tells the stream), and the
// charge for small frames.
TEST_F(DequeueWakeTest, ARaisedRateIsSeenByWaitingStreams) {
  TCoreRuleStreamItem& s = Stream(1000);
  Queue(s, kDirReceive, 1514, 1);
  EXPECT_EQ(TicksUntil(s, 0, 5), 0u);
  s.Rule().RateValue = TRuleRateValue(1000000, 1000000);
  // The first pass after the change reads the bucket: the ticks since it was last read count at
  // the rate it was filled at then (6 bytes by now), the following ones at 1,000 bytes each.
  EXPECT_EQ(TicksUntil(s, 0), 3u);

  TCoreRuleStreamItem& q = Stream(1000);
  q.Rule().RateType = TRuleRateType::rtQuota;
  q.RateValue = TRuleRateValue(1000, 1000);
  Queue(q, kDirReceive, 1514, 2);
  EXPECT_EQ(TicksUntil(q, 0, 5), 0u);
  q.RateValue = TRuleRateValue(1000000, 1000000);
  q.RateChanged();
  EXPECT_EQ(TicksUntil(q, 0), 3u);

  TCoreRuleStreamItem& f = Stream(1000);
  f.Rule().FloodPenalty = true;
  Queue(f, kDirReceive, 60, 3);
  EXPECT_EQ(TicksUntil(f, 0), 60u) << "60 bytes at 1 a tick";
  Queue(f, kDirReceive, 60, 4);
  // Charged 460 with padding: due 460 ticks on; the padding is taken off after 10 of them.
  for (uint64_t tick = 61; tick <= 70; ++tick) {
    List.RefillStreams(1ms, kToday);
    DequeuePass(List, tick, {100, 400}, Sink.Output());
  }
  ASSERT_EQ(f.RecvQueue.Count(), 1u);
  EXPECT_EQ(TicksUntil(f, 0), 50u) << "no padding: 60 bytes from tick 61 on, at 1 a tick";
}

// A rule taken out of one list and put into another brings its waiting streams along; the
// wake-ups worked out on the first list's clock mean nothing on the second's.
TEST_F(DequeueWakeTest, AWaitingStreamMovedToAnotherListIsServedOnItsClock) {
  for (int i = 0; i < 5000; ++i) List.RefillStreams(1ms, kToday);  // the first list's clock is at 5 s
  TCoreRuleStreamItem& s = Stream(1000);
  Queue(s, kDirReceive, 1514, 1);
  Pass(1);  // asleep until about 5.25 s on the first clock
  const int index = List.IndexOf(&s.Rule());
  ASSERT_GE(index, 0);
  auto rule = List.Extract(index);
  TCoreRuleList other;
  other.Add(std::move(rule));
  uint64_t ticks = 0;
  while (!s.RecvQueue.Empty() && ticks < 5000) {
    other.RefillStreams(1ms, kToday);
    DequeuePass(other, ++ticks, {}, Sink.Output());
  }
  EXPECT_EQ(ticks, 1514u) << "the new clock's ticks from the move on, at 1 byte each";
}

// Streams destroyed while they wait, and the others moving up in their place: a frame queued
// on a stream that moved still wakes it.
TEST_F(DequeueWakeTest, StreamsThatMoveUpInTheWaitingStreamsAreStillWoken) {
  std::vector<TCoreRuleStreamItem*> streams;
  TCoreRuleItem& r = TrackingRule(1000, 6, streams);
  for (uint32_t i = 0; i < 6; ++i) Queue(*streams[i], kDirReceive, 1514, static_cast<uint8_t>(i));
  EXPECT_EQ(Pass(1), 0u);  // all waiting, far from their tokens
  ASSERT_EQ(r.WaitingStreams.size(), 6u);
  // Destroy the first three in the waiting order; the last three move up at the next pass.
  std::vector<TCoreRuleStreamItem*> gone(3), kept(3);
  for (size_t i = 0; i < 6; ++i) (i < 3 ? gone[i] : kept[i - 3]) = r.WaitingStreams[i].Stream;
  for (TCoreRuleStreamItem* g : gone)
    for (int i = 0; i < r.Streams.Count(); ++i)
      if (r.Streams.ValueAt(i) == g) {
        r.Streams.RemoveAt(i);
        break;
      }
  EXPECT_EQ(Pass(2), 0u);
  ASSERT_EQ(r.WaitingStreams.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(r.WaitingStreams[i].Stream, kept[i]);
  // 60 ticks with a pass after each: every stream holds 60 bytes a direction, none enough for its
  // frame, and each has been passed over until a tick still ahead. A small frame sent by the last
  // of them is covered at once: the pass right after (with no tick between) must find it.
  EXPECT_EQ(TicksUntil(*kept[0], 0, 60), 0u);
  ASSERT_TRUE(Sink.Taken().empty());
  Queue(*kept[2], kDirSend, 60, 'x');
  EXPECT_EQ(Pass(61), 60u);
  EXPECT_EQ(Tags(), std::vector<uint8_t>{'x'});
  EXPECT_EQ(kept[2]->RecvQueue.Count(), 1u);
}

TEST_F(DequeueTest, MultiplierScalesTheTokensAFrameNeeds) {
  struct TRow {
    double Multiplier;
    int32_t Tokens;
    bool Leaves;
    int32_t Left;
  };
  const TRow rows[] = {{0.5, 1999, false, 1999}, {0.5, 2000, true, 0}, {2.0, 499, false, 499}, {2.0, 500, true, 0},
                       {1.0, 1000, true, 0}};
  for (const TRow& row : rows) {
    TCoreRuleStreamItem& s = Stream(100000);
    s.RecvBucket.Tokens = row.Tokens;
    Queue(s, kDirReceive, 1000, 1, row.Multiplier);
    Pass(1);
    EXPECT_EQ(Sink.Taken().size(), row.Leaves ? 1u : 0u) << "multiplier " << row.Multiplier << ", tokens " << row.Tokens;
    EXPECT_EQ(s.AvailableTokens(kDirReceive), row.Left) << "multiplier " << row.Multiplier << ", tokens " << row.Tokens;
  }
}

TEST_F(DequeueTest, FloodPaddingIsChargedButTheRealLengthCounted) {
  TCoreRuleStreamItem& s = Stream(100000);
  s.Rule().FloodPenalty = true;
  s.RecvBucket.Tokens = 500;
  Queue(s, kDirReceive, 64, 1);
  Queue(s, kDirReceive, 64, 2);
  EXPECT_EQ(Pass(1, {100, 400}), 64u);
  EXPECT_EQ(s.AvailableTokens(kDirReceive), 36) << "charged 464";
  EXPECT_EQ(s.RecvBytes, 64u);
}

TEST_F(DequeueTest, QueuedFramesOfARuleMadeUnlimitedLeaveWithoutTokens) {
  TCoreRuleStreamItem& s = Stream(1000);
  for (uint8_t i = 0; i < 3; ++i) Queue(s, kDirSend, 1514, i);
  EXPECT_EQ(Pass(1), 0u);
  s.Rule().RateValue.SetUnlimited();
  EXPECT_EQ(Pass(2), 3u * 1514u);
  EXPECT_EQ(s.AvailableTokens(kDirSend), 0);
}

TEST_F(DequeueTest, BlockedStreamsNeitherFillNorDrain) {
  TCoreRuleStreamItem& s = Stream(1000);
  s.SendBucket.Tokens = 1200;
  s.Rule().RateValue.SetBlocked();
  Queue(s, kDirSend, 1000, 1);
  Queue(s, kDirSend, 1500, 2);
  for (int i = 0; i < 100; ++i) s.Refill(10, kToday);
  Pass(1);
  EXPECT_EQ(Tags(), std::vector<uint8_t>{1}) << "the frame that fits the remaining tokens leaves";
  EXPECT_EQ(s.AvailableTokens(kDirSend), 1200);
  EXPECT_EQ(s.SendQueue.Count(), 1u);
}

TEST_F(DequeueTest, BridgedCopiesSkipTheForwardStep) {
  TCoreRuleStreamItem& s = Stream(0);
  Queue(s, kDirSend, 100, 1, 1.0, true);
  Queue(s, kDirSend, 100, 2, 1.0, false);
  Pass(1);
  EXPECT_EQ(Sink.Taken(), (std::vector<TSent>{{7, kDirSend, 1, false}, {7, kDirSend, 2, true}}));
  // Without a forward step everything goes to the sender.
  Queue(s, kDirReceive, 100, 3);
  DequeuePass(List, 1, {}, Sink.Output(false));
  EXPECT_EQ(Sink.Taken(), (std::vector<TSent>{{7, kDirReceive, 3, false}}));
}

TEST_F(DequeueTest, ASendThatQueuesOnTheSameStreamIsServedSafely) {
  // The forward step of a bridge re-enters the per-frame routine, which may queue on the stream
  // being served (and grow its queue) while the pass runs.
  TCoreRuleStreamItem& s = Stream(0);
  for (uint8_t i = 0; i < 3; ++i) Queue(s, kDirReceive, 600, i);
  int requeued = 0;
  TDequeueOutput out = Sink.Output();
  out.ForwardFrame = [&](uint32_t, uint32_t, const THWAddr&, int32_t, bool, PACKET_RECORD& f) {
    if (requeued++ < 20) Queue(s, kDirReceive, 600, static_cast<uint8_t>(100 + f.Frame[0]));
  };
  EXPECT_EQ(DequeuePass(List, 1, {}, out), 23u * 600u);
  EXPECT_TRUE(s.RecvQueue.Empty());
}

TEST_F(DequeueTest, ASmallFlowLeavesWhileTheBulkFlowAheadOfItWaitsForTokens) {
  // Five full frames of one connection, then a ping of another; tokens for one full frame and the
  // ping. The bulk flow's first frame uses its quantum, so the ping is next and fits the rest.
  TCoreRuleStreamItem& s = Stream(100000);
  s.RecvBucket.Tokens = 1514 + 98;
  for (uint8_t i = 0; i < 5; ++i) Queue(s, kDirReceive, 1514, i, 1.0, false, 1);
  Queue(s, kDirReceive, 98, 'p', 1.0, false, 2);
  EXPECT_EQ(Pass(1), 1514u + 98u);
  EXPECT_EQ(Tags(), (std::vector<uint8_t>{0, 'p'}));
  EXPECT_EQ(s.RecvQueue.Count(), 4u);
  EXPECT_EQ(s.RecvQueue.Front().Frame.Frame[0], 1) << "the bulk flow goes on in order";
}

// ---- the threads ----------------------------------------------------------------------------

TEST(DequeueThread, RunsAPassPerSignalUnderBothLocks) {
  TCoreRuleList list;
  TFakeSink sink;
  std::recursive_mutex database;
  TEvent tokens;
  TCoreRuleItem& r = list[list.Add(AnyRule(1, 0))];
  TCoreRuleStreamItem* s = nullptr;
  {
    std::lock_guard guard(list);
    s = &list.FindStream(r, IPFrame(kDirReceive, "10.0.0.5", "10.0.0.1"));
    s->RecvQueue.Push(WaitingFrame(kDirReceive, 100), 0);
  }
  TDequeueThread thread(TOuterLockRef(database), list, tokens, sink.Output());
  tokens.SetEvent();
  ASSERT_TRUE(WaitUntil("the first pass has run", [&] { return thread.PassCount() == 1; }));
  EXPECT_EQ(sink.Count(), 1u);
  {
    std::lock_guard db(database);
    std::lock_guard guard(list);
    s->SendQueue.Push(WaitingFrame(kDirSend, 100), 0);
    tokens.SetEvent();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sink.Count(), 1u) << "the pass waits for the database lock";
  }
  ASSERT_TRUE(WaitUntil("the second pass has run", [&] { return thread.PassCount() == 2; }));
  EXPECT_EQ(sink.Count(), 2u);
}

TEST(HighPerfTimer, PeriodIsAtLeastTenMillisecondsAndTheFineOneAQuarter) {
  // The period is the clock's resolution in whole milliseconds, rounded up, but never below the
  // floor of 10 ms; the fine one in whole microseconds, never below 250 us.
  struct TRow {
    int64_t ResolutionNs;
    uint32_t Least, Period;
  };
  const TRow rows[] = {
      {1, 10, 10}, {4000000, 10, 10}, {10000000, 10, 10}, {10000001, 10, 11}, {15625000, 10, 16}, {1000000000, 10, 1000},
  };
  for (const auto& row : rows)
    EXPECT_EQ(PeriodForResolution(row.ResolutionNs, row.Least), row.Period)
        << row.ResolutionNs << " ns, at least " << row.Least << " ms";
  const TRow fineRows[] = {
      {1, 250, 250}, {250000, 250, 250}, {250001, 250, 251}, {1000000, 250, 1000}, {15625000, 250, 15625},
  };
  for (const auto& row : fineRows)
    EXPECT_EQ(FinePeriodForResolution(row.ResolutionNs, row.Least), row.Period)
        << row.ResolutionNs << " ns, at least " << row.Least << " us";
  // And the timer uses CLOCK_MONOTONIC's own resolution.
  timespec res{};
  ASSERT_EQ(::clock_getres(CLOCK_MONOTONIC, &res), 0);
  const int64_t ns = int64_t{res.tv_sec} * 1000000000 + res.tv_nsec;
  const uint32_t ms = static_cast<uint32_t>((ns + 999999) / 1000000);
  const uint32_t us = static_cast<uint32_t>((ns + 999) / 1000);
  EXPECT_EQ(HighPerfTimerPeriod(), std::max(10u, ms));
  EXPECT_EQ(HighPerfTimerFinePeriodUs(), std::max(250u, us));
}

TEST(HighPerfTimer, TicksRefillEveryStreamAndWakeTheDequeueThread) {
  TCoreRuleList list;
  TFakeSink sink;
  std::recursive_mutex database;
  TEvent tokens;
  TCoreRuleItem& r = list[list.Add(AnyRule(1, 100000))];
  TCoreRuleStreamItem* s = nullptr;
  {
    std::lock_guard guard(list);
    s = &list.FindStream(r, IPFrame(kDirReceive, "10.0.0.5", "10.0.0.1"));
    for (int i = 0; i < 5; ++i) s->SendQueue.Push(WaitingFrame(kDirSend, 1000), 0);
  }
  TDequeueThread dequeue(TOuterLockRef(database), list, tokens, sink.Output());
  list.StartRefillTimer(tokens);
  // 5000 bytes at 100000 B/s: about 50 ms of ticks.
  ASSERT_TRUE(WaitUntil("five frames reached the sink", [&] { return sink.Count() == 5; }));
  list.StopRefillTimer();
  std::lock_guard guard(list);
  EXPECT_TRUE(s->SendQueue.Empty());
  EXPECT_EQ(s->SendBytes, 5000u);
}

TEST(DequeueThread, APassWithABatchSenderSendsFromTheDequeueThreadInOrder) {
  testkit::TDriverFixture fixture;
  TSimAdapter& adapter = fixture.AddAdapter();
  const uint32_t handle = static_cast<uint32_t>(fixture.HandleOf(adapter));
  TCoreFrameSender sender(fixture.Api());
  sender.AddSender(handle);
  TCoreRuleList list;
  std::recursive_mutex database;
  TEvent tokens;
  TCoreRuleItem& r = list[list.Add(AnyRule(1, 100000))];
  {
    std::lock_guard guard(list);
    TCoreRuleStreamItem& s = list.FindStream(r, IPFrame(kDirSend, "10.0.0.1", "10.0.0.5"));
    s.SendBucket.Tokens = 10000;
    for (uint32_t i = 0; i < 3; ++i) {
      const testkit::TBytes frame = testkit::SeqFrame(i, testkit::kPeerMac, testkit::kAdapterMac);
      TCoreRuleQueueItem item = WaitingFrame(kDirSend, static_cast<uint32_t>(frame.size()));
      std::memcpy(item.Frame.Frame, frame.data(), frame.size());
      item.AdapterHandle = handle;
      item.BridgedCopy = true;  // straight to the sender
      s.SendQueue.Push(item, 1);
    }
  }
  TDequeueOutput output;
  output.SendFrame = [&](uint32_t h, const PACKET_RECORD& f) { sender.SendFrame(h, f); };
  output.BatchSender = &sender;
  TDequeueThread thread(TOuterLockRef(database), list, tokens, output);
  tokens.SetEvent();
  ASSERT_TRUE(WaitUntil("the pass has run", [&] { return thread.PassCount() == 1; }));
  // The pass has returned: its frames left from the dequeue thread itself, before the next wait.
  const TCoreFrameSenderThread& senderThread = *sender.GetItem(handle);
  EXPECT_EQ(senderThread.ProducerFlushes(), 3u);
  EXPECT_EQ(senderThread.ThreadFlushes(), 0u);
  const std::vector<TSimFrame> down = adapter.TakeWireFrames();
  ASSERT_EQ(down.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(testkit::SeqOf(down[i].Data), i);
}

}  // namespace
}  // namespace qs
