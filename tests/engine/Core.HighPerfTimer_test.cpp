// The refill timer's two periods: the normal one while no frame waits, the fine one while frames
// wait for tokens, and the refill walk that tells them apart.
#include "core/engine/Core.HighPerfTimer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/engine/Core.Rule.h"
#include "tests/engine/RuleTestKit.h"
#include "tests/support/Support.Wait.h"

namespace qs {
namespace {

using namespace ruletest;
using namespace std::chrono_literals;
using test::WaitUntil;

constexpr TDateTime kToday = 45000;

TEST(RefillStreams, ReportsWhetherAnyStreamHasFramesWaiting) {
  TCoreRuleList list;
  TCoreRuleItem& r = list[list.Add(AnyRule(1, 1000))];
  std::lock_guard guard(list);
  EXPECT_FALSE(list.RefillStreams(10ms, kToday)) << "no streams";
  TCoreRuleStreamItem& a = list.FindStream(r, IPFrame(kDirReceive, "10.0.0.5", "10.0.0.1"));
  EXPECT_FALSE(list.RefillStreams(10ms, kToday)) << "a stream with empty queues";
  a.RecvQueue.Push(WaitingFrame(kDirSend, 100), 1);
  EXPECT_TRUE(list.RefillStreams(10ms, kToday)) << "a receive frame waits";
  a.RecvQueue.Clear();
  a.SendQueue.Push(WaitingFrame(kDirSend, 100), 1);
  EXPECT_TRUE(list.RefillStreams(10ms, kToday)) << "a send frame waits";
  a.ClearQueues();
  EXPECT_FALSE(list.RefillStreams(10ms, kToday));
}

TEST(RefillStreams, FineTicksAddTheSameTokensAsNormalOnes) {
  // 1 s of 250-us and of 1-ms ticks against 1 s of 10-ms ticks, at rates that do not divide evenly.
  for (const int32_t rate : {64, 1000, 33333, 10000000}) {
    TCoreTokenBucket quarter, fine, normal;
    quarter.Tokens = fine.Tokens = normal.Tokens = -rate;  // in debt, so none reaches the cap
    for (int i = 0; i < 4000; ++i) quarter.Refill(rate, 250);
    for (int i = 0; i < 1000; ++i) fine.Refill(rate, 1000);
    for (int i = 0; i < 100; ++i) normal.Refill(rate, 10000);
    EXPECT_EQ(quarter.Tokens, normal.Tokens) << rate;
    EXPECT_EQ(fine.Tokens, normal.Tokens) << rate;
    EXPECT_EQ(fine.Tokens, 0) << rate;
  }
}

TEST(HighPerfTimer, TheWaitingPeriodGrowsWithTheWaitingStreams) {
  struct {
    uint64_t Streams;
    int64_t Period;
  } const rows[] = {
      {0, 250}, {1, 250}, {1250, 250}, {1255, 251}, {10000, 2000}, {49999, 9999}, {50000, 10000}, {UINT64_MAX, 10000},
  };
  for (const auto& row : rows) EXPECT_EQ(WaitingPeriodUs(250, 10000, row.Streams), row.Period) << row.Streams;
}

// The timer that a list starts, with one stream of 1 B/s: a queued 1000-byte frame cannot leave
// during a test (no dequeue thread runs).
class RefillTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (HighPerfTimerFinePeriodUs() >= HighPerfTimerPeriod() * 1000)
      GTEST_SKIP() << "the clock has no finer period than the normal one";
    TCoreRuleItem& r = List[List.Add(AnyRule(1, 1))];
    std::lock_guard guard(List);
    Stream = &List.FindStream(r, IPFrame(kDirReceive, "10.0.0.5", "10.0.0.1"));
  }
  void TearDown() override { List.StopRefillTimer(); }
  const THighPerfTimer& Start() {
    List.StartRefillTimer(Tokens);
    return *List.RefillTimer();
  }
  void Queue() {
    std::lock_guard guard(List);
    Stream->SendQueue.Push(WaitingFrame(kDirSend, 1000), 7);
  }
  // True when no fine tick comes for 50 ms, within a few seconds.
  static bool FineTicksStop(const THighPerfTimer& Timer) {
    return WaitUntil("the fine ticks have stopped", [&] {
      const uint64_t before = Timer.FineTickCount();
      std::this_thread::sleep_for(50ms);
      return Timer.FineTickCount() == before;
    });
  }

  TCoreRuleList List;
  TEvent Tokens;
  TCoreRuleStreamItem* Stream = nullptr;
};

TEST_F(RefillTimerTest, TicksAtTheFinePeriodOnlyWhileFramesWait) {
  const THighPerfTimer& timer = Start();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(timer.FineTickCount(), 0u) << "nothing waits: normal ticks only";

  Queue();
  // A fine period is 250 us: 100 fine ticks come within a fraction of a second, normal ones never.
  EXPECT_TRUE(WaitUntil("100 fine ticks have come", [&] { return timer.FineTickCount() >= 100; }));

  {
    std::lock_guard guard(List);
    Stream->ClearQueues();
  }
  // Back to the normal period a little after the queue emptied: no fine tick for a while.
  EXPECT_TRUE(FineTicksStop(timer));
  const uint64_t settled = timer.FineTickCount();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(timer.FineTickCount(), settled) << "back to the normal period";
}

TEST_F(RefillTimerTest, PassesOverVeryManyWaitingStreamsKeepTheNormalPeriod) {
  List.NoteDequeuePass(50000);  // as if the last pass had started with 50,000 waiting streams
  const THighPerfTimer& timer = Start();
  Queue();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(timer.FineTickCount(), 0u) << "frames wait, but a pass over 50,000 streams runs every 10 ms";
  List.NoteDequeuePass(1);
  EXPECT_TRUE(WaitUntil("fine ticks come once the passes are small", [&] { return timer.FineTickCount() >= 100; }));
}

}  // namespace
}  // namespace qs
