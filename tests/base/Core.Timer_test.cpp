/*
 * Drives a TCoreTimer with a hand-moved clock, so that each test decides how many ticks pass and
 * can compare exact tick numbers. Jobs append to a shared log on the timer thread, and the test
 * reads it without a lock only after Advance has returned. The fixture also captures critical log
 * texts, which is how a failing job becomes visible. The last two tests build their own timers,
 * one to check the global pointer and one to time destruction without the manual clock.
 */
#include "core/base/Core.Timer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "tests/support/Support.Clock.h"

namespace qs {
namespace {

using test::TManualTickClock;

// A job target that records the ticks at which each of its methods ran.
class TRecorder {
 public:
  explicit TRecorder(TCoreTimer& ATimer, std::vector<std::pair<uint32_t, char>>& ALog) : Timer(ATimer), Log(ALog) {}
  void A() { Log.emplace_back(Timer.Ticks(), 'A'); }
  void B() { Log.emplace_back(Timer.Ticks(), 'B'); }
  void C() { Log.emplace_back(Timer.Ticks(), 'C'); }
  TCoreTimer& Timer;
  std::vector<std::pair<uint32_t, char>>& Log;  // written on the timer thread, read after Advance
};

class TFailingJob {
 public:
  void Fail() { throw ESoftException("boom"); }
};

class CoreTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook may be called from the timer thread, so the texts are collected under a lock.
    SetCriticalLogHook([this](const std::string& text) {
      std::lock_guard guard(CriticalLock);
      Criticals.push_back(text);
    });
    auto clock = std::make_unique<TManualTickClock>();
    // The raw pointer must be taken before the move, since the timer then owns the clock. It is
    // usable only until TearDown resets the timer.
    Clock = clock.get();
    Timer = std::make_unique<TCoreTimer>(std::move(clock));
  }
  void TearDown() override {
    // The timer goes before the hook, so a report made while it still exists reaches Criticals.
    // The hook captures this fixture and must not outlive it.
    Timer.reset();
    SetCriticalLogHook(nullptr);
  }
  std::vector<uint32_t> TicksOf(char job) const {
    std::vector<uint32_t> ticks;
    for (auto [tick, name] : Log)
      if (name == job) ticks.push_back(tick);
    return ticks;
  }
  std::vector<std::string> CriticalTexts() {
    std::lock_guard guard(CriticalLock);
    return Criticals;
  }

  TManualTickClock* Clock = nullptr;
  std::unique_ptr<TCoreTimer> Timer;
  std::vector<std::pair<uint32_t, char>> Log;
  std::mutex CriticalLock;
  std::vector<std::string> Criticals;  // guarded by CriticalLock
};

// Tick 0 runs nothing: the period 1 job starts at tick 1, and the period 30 job runs at 30 and 60
// only.
TEST_F(CoreTimerTest, JobsRunWhenThePeriodDividesTheTick) {
  TRecorder r(*Timer, Log);
  Timer->Register(5, &TRecorder::A, r);
  Timer->Register(1, &TRecorder::B, r);
  Timer->Register(30, &TRecorder::C, r);
  Clock->Advance(60);

  EXPECT_EQ(TicksOf('A'), (std::vector<uint32_t>{5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60}));
  EXPECT_EQ(TicksOf('B').size(), 60u);
  EXPECT_EQ(TicksOf('B').front(), 1u);
  EXPECT_EQ(TicksOf('C'), (std::vector<uint32_t>{30, 60}));
  // The counter has already moved on to the tick being waited for.
  EXPECT_EQ(Timer->Ticks(), 61u);
}

// The periods 30, 1 and 5 are all due at tick 30 and are registered unsorted, so a walk ordered by
// period would give a different sequence.
TEST_F(CoreTimerTest, JobsOfOneTickRunInRegistrationOrder) {
  TRecorder r(*Timer, Log);
  Timer->Register(30, &TRecorder::C, r);
  Timer->Register(1, &TRecorder::A, r);
  Timer->Register(5, &TRecorder::B, r);
  Clock->Advance(30);

  std::vector<char> at30;
  for (auto [tick, name] : Log)
    if (tick == 30) at30.push_back(name);
  EXPECT_EQ(at30, (std::vector<char>{'C', 'A', 'B'}));
}

// At tick 30 A has run before the exception and C comes after it, so over 31 ticks A runs 31 times
// and C 30 times. The failing job is due once in that span, hence a single report.
TEST_F(CoreTimerTest, FailingJobSkipsTheRestOfItsTickAndIsReportedOnce) {
  TRecorder r(*Timer, Log);
  TFailingJob failing;
  Timer->Register(1, &TRecorder::A, r);
  Timer->Register(30, &TFailingJob::Fail, failing);
  Timer->Register(1, &TRecorder::C, r);
  Clock->Advance(31);

  const std::vector<uint32_t> c = TicksOf('C');
  EXPECT_EQ(c.size(), 30u);
  EXPECT_EQ(std::count(c.begin(), c.end(), 30u), 0);
  EXPECT_EQ(c.back(), 31u) << "the timer goes on after the failing tick";
  EXPECT_EQ(TicksOf('A').size(), 31u);
  EXPECT_EQ(CriticalTexts(), (std::vector<std::string>{"Unexpected exception in TFailingJob: boom"}));
}

// A is registered on r1 with periods 1 and 2, and one call removes both. B on r1 and C on r2
// differ in method or target and must stay, which leaves two jobs.
TEST_F(CoreTimerTest, UnregisterRemovesEveryJobOfThatMethodAndTarget) {
  TRecorder r1(*Timer, Log), r2(*Timer, Log);
  Timer->Register(1, &TRecorder::A, r1);
  Timer->Register(1, &TRecorder::B, r1);
  Timer->Register(2, &TRecorder::A, r1);
  Timer->Register(1, &TRecorder::C, r2);
  Timer->Unregister(&TRecorder::A, r1);
  Timer->Unregister(&TRecorder::A, r2);  // nothing registered: no effect
  EXPECT_EQ(Timer->JobCount(), 2u);
  Clock->Advance(2);
  EXPECT_TRUE(TicksOf('A').empty());
  EXPECT_EQ(TicksOf('B').size(), 2u);
  EXPECT_EQ(TicksOf('C').size(), 2u);
}

class TSelfRemovingJob {
 public:
  explicit TSelfRemovingJob(TCoreTimer& ATimer) : Timer(ATimer) {}
  void Once() {
    ++Runs;
    Timer.Unregister(&TSelfRemovingJob::Once, *this);
  }
  TCoreTimer& Timer;
  int Runs = 0;
};

// The self-removing job stands before A, so its removal changes the list ahead of the walk's next
// step. A must still run on that first tick, giving 3 runs in 3 ticks.
TEST_F(CoreTimerTest, JobMayUnregisterItselfFromInsideTheWalk) {
  TSelfRemovingJob job(*Timer);
  TRecorder r(*Timer, Log);
  Timer->Register(1, &TSelfRemovingJob::Once, job);
  Timer->Register(1, &TRecorder::A, r);
  Clock->Advance(3);
  EXPECT_EQ(job.Runs, 1);
  EXPECT_EQ(Timer->JobCount(), 1u);
  EXPECT_EQ(TicksOf('A').size(), 3u);
}

TEST_F(CoreTimerTest, PeriodBelowOneIsRefused) {
  TRecorder r(*Timer, Log);
  EXPECT_THROW(Timer->Register(0, &TRecorder::A, r), ESoftException);
  EXPECT_THROW(Timer->Register(-5, &TRecorder::A, r), ESoftException);
  EXPECT_EQ(Timer->JobCount(), 0u);
}

TEST(CoreTimerGlobal, CurrentTicksFollowsTheGlobalTimerAndClearsOnDestruction) {
  // Without a global timer the tick reads as 0, so this needs earlier tests to have left none set.
  EXPECT_EQ(TCoreTimer::CurrentTicks(), 0u);
  auto clock = std::make_unique<TManualTickClock>();
  TManualTickClock* c = clock.get();
  {
    TCoreTimer timer(std::move(clock));
    TCoreTimer::SetGlobal(&timer);
    c->Advance(4);
    EXPECT_EQ(TCoreTimer::CurrentTicks(), 5u);
  }
  // The test never resets the global pointer itself; the timer's destructor has to do it.
  EXPECT_EQ(TCoreTimer::Global(), nullptr);
  EXPECT_EQ(TCoreTimer::CurrentTicks(), 0u);
}

TEST(CoreTimerSystemClock, DestructionDoesNotWaitForTheTick) {
  const auto start = std::chrono::steady_clock::now();
  { TCoreTimer timer; }
  // The limit covers construction and destruction together, so a destructor that sat out a long
  // clock wait would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

}  // namespace
}  // namespace qs
