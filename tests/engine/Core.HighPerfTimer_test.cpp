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
  EXPECT_FALSE(list.RefillStreams(10, kToday)) << "no streams";
  TCoreRuleStreamItem& a = list.FindStream(r, IPFrame(kDirReceive, "10.0.0.5", "10.0.0.1"));
  EXPECT_FALSE(list.RefillStreams(10, kToday)) << "a stream with empty queues";
  a.RecvQueue.Push(WaitingFrame(kDirSend, 100), 1);
  EXPECT_TRUE(list.RefillStreams(10, kToday)) << "a receive frame waits";
  a.RecvQueue.Clear();
  a.SendQueue.Push(WaitingFrame(kDirSend, 100), 1);
  EXPECT_TRUE(list.RefillStreams(10, kToday)) << "a send frame waits";
  a.ClearQueues();
  EXPECT_FALSE(list.RefillStreams(10, kToday));
}

TEST(RefillStreams, FineTicksAddTheSameTokensAsNormalOnes) {
  // 1 s of 1-ms ticks against 1 s of 10-ms ticks, at rates that do not divide evenly.
  for (const int32_t rate : {64, 1000, 33333, 10000000}) {
    TCoreTokenBucket fine, normal;
    fine.Tokens = normal.Tokens = -rate;  // in debt, so neither reaches the cap
    for (int i = 0; i < 1000; ++i) fine.Refill(rate, 1);
    for (int i = 0; i < 100; ++i) normal.Refill(rate, 10);
    EXPECT_EQ(fine.Tokens, normal.Tokens) << rate;
    EXPECT_EQ(fine.Tokens, 0) << rate;
  }
}

TEST(HighPerfTimer, TicksAtTheFinePeriodOnlyWhileFramesWait) {
  const uint32_t fine = HighPerfTimerFinePeriod();
  if (fine >= HighPerfTimerPeriod()) GTEST_SKIP() << "the clock has no finer period than the normal one";
  TCoreRuleList list;
  TEvent tokens;
  // 1 B/s: a queued 1000-byte frame cannot leave during the test (no dequeue thread runs anyway).
  TCoreRuleItem& r = list[list.Add(AnyRule(1, 1))];
  TCoreRuleStreamItem* s = nullptr;
  {
    std::lock_guard guard(list);
    s = &list.FindStream(r, IPFrame(kDirReceive, "10.0.0.5", "10.0.0.1"));
  }
  list.StartRefillTimer(tokens);
  const THighPerfTimer& timer = *list.RefillTimer();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(timer.FineTickCount(), 0u) << "nothing waits: normal ticks only";

  {
    std::lock_guard guard(list);
    s->SendQueue.Push(WaitingFrame(kDirSend, 1000), 7);
  }
  // A fine period is 1 ms: 100 fine ticks come within a fraction of a second, normal ones never.
  EXPECT_TRUE(WaitUntil("100 fine ticks have come", [&] { return timer.FineTickCount() >= 100; }));

  {
    std::lock_guard guard(list);
    s->ClearQueues();
  }
  // The tick after the queue emptied goes back to the normal period: no fine tick for a while.
  EXPECT_TRUE(WaitUntil("the fine ticks have stopped", [&] {
    const uint64_t before = timer.FineTickCount();
    std::this_thread::sleep_for(50ms);
    return timer.FineTickCount() == before;
  }));
  const uint64_t settled = timer.FineTickCount();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(timer.FineTickCount(), settled) << "back to the normal period";
  list.StopRefillTimer();
}

}  // namespace
}  // namespace qs
