/*
 * Checks the threading building blocks bottom up: events and message queues, worker threads that
 * wait on them, lockable containers, and caches whose items age by the global timer's ticks. Event
 * tests mostly poll with a zero timeout, so they observe state without depending on scheduling.
 * Worker tests rely on Stop returning only after the body has ended. Cache tests move a manual
 * clock, which makes each expiry fall on an exact tick.
 */
#include "core/base/Core.Types.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <numeric>

#include "tests/support/Support.Clock.h"

namespace qs {
namespace {

using test::TManualTickClock;

// ---------------------------------------------------------------------------------------------
// Events and messages

TEST(CoreEvent, AutoResetEventWakesOneWaitThenIsClear) {
  TEvent e;
  EXPECT_EQ(e.WaitFor(0), TWaitResult::wrTimeout);
  e.SetEvent();
  e.SetEvent();  // a second signal before the wait does not make a second wake-up
  EXPECT_EQ(e.WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(e.WaitFor(0), TWaitResult::wrTimeout);
}

TEST(CoreEvent, ManualResetEventStaysSignalledUntilReset) {
  // These arguments give an event that starts signalled and is not cleared by a successful wait,
  // unlike the default one above.
  TEvent e(true, true);
  EXPECT_EQ(e.WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(e.WaitFor(0), TWaitResult::wrSignaled);
  e.ResetEvent();
  EXPECT_EQ(e.WaitFor(10), TWaitResult::wrTimeout);
}

TEST(CoreEvent, WaitForAnyReportsTheSignalledEventAndConsumesOnlyIt) {
  TEvent a, b, c;
  TEvent* events[] = {&a, &b, &c};
  // 99 is no valid position, so an index that was never written cannot pass for a result.
  size_t index = 99;
  // The later position is signalled first, to show that position and not signalling order decides.
  // The first wait takes b at 1 and leaves c for the second, which reports 2.
  c.SetEvent();
  b.SetEvent();
  ASSERT_EQ(WaitForAnyEvent(events, 0, index), TWaitResult::wrSignaled);
  EXPECT_EQ(index, 1u) << "the lowest signalled position wins";
  ASSERT_EQ(WaitForAnyEvent(events, 0, index), TWaitResult::wrSignaled);
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(WaitForAnyEvent(events, 5, index), TWaitResult::wrTimeout);
}

TEST(CoreEvent, SignalFromAnotherThreadEndsAnUnlimitedWait) {
  TEvent e;
  // Either thread may come first: a signal set before the wait begins is kept and ends it at once.
  std::thread setter([&] { e.SetEvent(); });
  EXPECT_EQ(e.WaitFor(INFINITE), TWaitResult::wrSignaled);
  setter.join();
}

// The number in the text is the wait result itself, 1 for a timeout and 2 for an error. A leaked
// errno would show as 85.
TEST(CoreEvent, AFailedWaitIsReportedWithItsResultNotTheSystemError) {
  errno = 0x55;  // a stale system error must not leak into the text
  EXPECT_EQ(WaitFailedText(TWaitResult::wrTimeout), "Error while waiting for object (1)");
  EXPECT_EQ(WaitFailedText(TWaitResult::wrError), "Error while waiting for object (2)");
}

// Peek takes the message out of the queue. Two posts therefore allow two successful calls, and
// once the queue is empty the event is clear again.
TEST(CoreThreadMessageQueue, MessagesComeOutInOrderAndTheEventTracksTheQueue) {
  TThreadMessageQueue q;
  EXPECT_EQ(q.Event().WaitFor(0), TWaitResult::wrTimeout);
  q.Post(1025, 7, 8);
  q.Post(1026);
  EXPECT_EQ(q.Event().WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(q.Event().WaitFor(0), TWaitResult::wrSignaled) << "stays signalled while messages wait";
  TThreadMessage m;
  ASSERT_TRUE(q.Peek(m));
  EXPECT_EQ(m.Msg, 1025u);
  EXPECT_EQ(m.WParam, 7u);
  EXPECT_EQ(m.LParam, 8u);
  ASSERT_TRUE(q.Peek(m));
  EXPECT_EQ(m.Msg, 1026u);
  EXPECT_FALSE(q.Peek(m));
  EXPECT_EQ(q.Event().WaitFor(0), TWaitResult::wrTimeout);
}

// ---------------------------------------------------------------------------------------------
// Worker threads

class CriticalCapture {
 public:
  // The hook is global, so only one capture can be active at a time. It must be created before the
  // thread whose report it should catch.
  CriticalCapture() {
    SetCriticalLogHook([this](const std::string& text) {
      std::lock_guard guard(Lock);
      Texts.push_back(text);
    });
  }
  ~CriticalCapture() { SetCriticalLogHook(nullptr); }
  std::vector<std::string> Get() {
    std::lock_guard guard(Lock);
    return Texts;
  }

 private:
  std::mutex Lock;
  std::vector<std::string> Texts;
};

// Waits on its stop event and on a work event, counting the work wake-ups.
class TWorker : public TWaitableThread {
 public:
  // Starting in the constructor body is late enough: Work and Woken exist by then, and Execute
  // already resolves to this class. A class derived from this one would have its thread running
  // before its own members are built.
  TWorker() { Start(); }
  // Stop has to be called here and not left to the base destructor, because by then Work is gone
  // while the body might still be waiting on it.
  ~TWorker() override { Stop(); }
  TEvent Work;
  std::atomic<int> Woken{0};

 protected:
  void Execute() override {
    // The stop event comes first because the lowest signalled position wins, so a stop is seen
    // even when work is pending as well.
    TEvent* events[] = {&StopEvent(), &Work};
    size_t index = 0;
    while (!Terminated()) {
      if (WaitForAnyEvent(events, INFINITE, index) != TWaitResult::wrSignaled || index == 0) break;
      Woken.fetch_add(1);
    }
  }
};

class TFailingWorker : public TWaitableThread {
 public:
  TFailingWorker() { Start(); }
  ~TFailingWorker() override { Stop(); }

 protected:
  // The exception leaves the thread body on purpose; the base class has to catch and report it.
  void Execute() override { throw EHardException("Adapter went away"); }
};

TEST(CoreWaitableThread, StopEndsAThreadWaitingWithoutTimeout) {
  auto worker = std::make_unique<TWorker>();
  // One work wake-up proves that the body is running. After it the worker goes back to a wait
  // without timeout, which only the stop event can end.
  worker->Work.SetEvent();
  while (worker->Woken.load() == 0) std::this_thread::yield();
  EXPECT_NE(worker->ThreadID(), 0);
  // gettid names the calling thread, so the worker must report an id of its own.
  EXPECT_NE(worker->ThreadID(), ::gettid());
  EXPECT_FALSE(worker->Finished());
  worker->Stop();
  EXPECT_TRUE(worker->Finished());
  EXPECT_TRUE(worker->Terminated());
  worker.reset();  // a second stop is harmless
}

// Waits on nothing but its stop event, as the contract allows, and notes how the wait ended. The
// wait is bounded only so that a lost stop signal fails the test instead of hanging it.
class TStopWaiter : public TWaitableThread {
 public:
  TStopWaiter() { Start(); }
  ~TStopWaiter() override { Stop(); }
  std::atomic<bool> Ran{false};
  // Starts as an error, so a body that never got to its wait cannot look like one that was
  // signalled.
  std::atomic<TWaitResult> Result{TWaitResult::wrError};

 protected:
  void Execute() override {
    Ran = true;
    Result = StopEvent().WaitFor(10000);
  }
};

TEST(CoreWaitableThread, DestructionRightAfterStartDoesNotHang) {
  // Mostly the body has not begun when the destructor stops it: the stop must still reach its
  // first wait, which the loop flag alone would not tell a body that does not check it.
  for (int i = 0; i < 50; ++i) {
    auto waiter = std::make_unique<TStopWaiter>();
    // Ran and Result are read right after this call, which works only because Stop waits for the
    // body to end.
    waiter->Stop();
    ASSERT_TRUE(waiter->Ran) << "round " << i;
    ASSERT_EQ(waiter->Result, TWaitResult::wrSignaled) << "round " << i << ": the stop signal was lost";
    waiter.reset();
  }
  // The same race for a body that tests the loop flag first. Nothing is asserted here; a lost stop
  // would show as a hang in the destructor.
  for (int i = 0; i < 50; ++i) TWorker worker;
}

TEST(CoreWaitableThread, ExceptionEndsTheThreadWithOneCriticalReport) {
  CriticalCapture capture;
  // The report must be made before Finished turns true, or the capture could still be empty when
  // it is read.
  TFailingWorker worker;
  while (!worker.Finished()) std::this_thread::yield();
  EXPECT_EQ(capture.Get(), (std::vector<std::string>{"TFailingWorker Adapter went away"}));
}

// ---------------------------------------------------------------------------------------------
// Lockable lists and queues

struct TCounted {
  // Counts live instances in the test's own variable. An implicit copy would skip this increment
  // but still count down when destroyed, so items are held by unique_ptr and never copied.
  explicit TCounted(int AValue, int& ALive) : Value(AValue), Live(ALive) { ++Live; }
  ~TCounted() { --Live; }
  int Value;
  int& Live;
};

TEST(CoreLockable, LockIsReentrantAndCountsDepth) {
  TLockableGenericObjectList<TCounted> list;
  list.Lock();
  {
    std::lock_guard inner(list);
    EXPECT_EQ(list.LockDepth(), 2);
  }
  EXPECT_EQ(list.LockDepth(), 1);
  list.Unlock();
  // The attempt has to come from another thread, since the owner could take a reentrant lock again
  // even if an unlock had been missed.
  std::thread other([&] {
    EXPECT_TRUE(list.try_lock());
    list.Unlock();
  });
  other.join();
}

TEST(CoreLockable, ObjectListAndQueueOwnTheirItems) {
  int live = 0;
  {
    TLockableGenericObjectList<TCounted> list;
    for (int i = 0; i < 4; ++i) list.Add(std::make_unique<TCounted>(i, live));
    // Value 1 is destroyed and the later items move up, so position 1 now holds value 2.
    list.Delete(1);
    EXPECT_EQ(live, 3);
    EXPECT_EQ(list[1].Value, 2);
    // Extract hands over ownership without destroying, so the count stays at 3. The list is left
    // with values 2 and 3, which makes index 2 the first one out of range.
    std::unique_ptr<TCounted> kept = list.Extract(0);
    EXPECT_EQ(live, 3);
    EXPECT_THROW(list.Delete(2), EArgumentOutOfRangeException);

    TLockableGenericObjectQueue<TCounted> queue;
    queue.Enqueue(std::make_unique<TCounted>(10, live));
    queue.Enqueue(std::make_unique<TCounted>(11, live));
    EXPECT_EQ(queue.Peek()->Value, 10);
    EXPECT_EQ(queue.Dequeue()->Value, 10);  // the caller's copy is destroyed here
    // Three items from the list part plus two queued make 5, less the one dequeued and dropped.
    EXPECT_EQ(live, 4);
  }
  EXPECT_EQ(live, 0);
}

// The payload is filled with the low byte of Seq, so checking its last byte shows whether the
// whole record was copied and not just its head.
struct TRecord {
  uint32_t Seq;
  uint8_t Payload[60];
};

// Each round adds more than it takes: 3 in and 2 out at first, 28 in and 17 out at last.
// Altogether 93 go in and 57 come out, and the final drain must deliver the other 36 in order.
TEST(CoreLockable, RecordQueueKeepsOrderAcrossWrapAndGrowth) {
  TLockableGenericQueue<TRecord> queue(4);
  uint32_t in = 0, out = 0;
  TRecord r{};
  // Interleave so that the ring wraps before each growth.
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 3 + round * 5; ++i) {
      r.Seq = in++;
      std::fill(std::begin(r.Payload), std::end(r.Payload), static_cast<uint8_t>(r.Seq));
      queue.Enqueue(r);
    }
    for (int i = 0; i < 2 + round * 3; ++i) {
      ASSERT_TRUE(queue.Dequeue(r));
      ASSERT_EQ(r.Seq, out) << "round " << round;
      ASSERT_EQ(r.Payload[59], static_cast<uint8_t>(out));
      ++out;
    }
  }
  while (queue.Dequeue(r)) ASSERT_EQ(r.Seq, out++);
  EXPECT_EQ(out, in);
  // The last round held up to 53 records at once, so the ten added next fit without growth and the
  // capacity can be compared exactly.
  const size_t capacity = queue.Capacity();
  for (int i = 0; i < 10; ++i) queue.Enqueue(r);
  queue.Clear();
  EXPECT_EQ(queue.Count(), 0u);
  EXPECT_EQ(queue.Capacity(), capacity) << "the ring never shrinks";
}

TEST(CoreLockable, ProducersAndAConsumerShareAQueueUnderItsLock) {
  constexpr int kProducers = 4, kEach = 2000;
  TLockableGenericQueue<TRecord> queue;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        TRecord r{};
        // Seq carries both producer and position: with 2000 records each, 4001 is record 1 of
        // producer 2. Dividing by kEach gives the producer back.
        r.Seq = static_cast<uint32_t>(p * kEach + i);
        std::lock_guard guard(queue);
        queue.Enqueue(r);
      }
    });
  std::vector<int> seen(kProducers * kEach, 0);
  int got = 0;
  std::vector<uint32_t> lastOf(kProducers, 0);
  while (got < kProducers * kEach) {
    TRecord r;
    bool ok;
    {
      // The lock covers the dequeue alone, so producers can go on while the consumer checks the
      // record or yields on an empty queue.
      std::lock_guard guard(queue);
      ok = queue.Dequeue(r);
    }
    if (!ok) {
      std::this_thread::yield();
      continue;
    }
    ++seen[r.Seq];
    const int p = static_cast<int>(r.Seq) / kEach;
    // A producer's first record has no predecessor. Without this exception record 0 of producer 0
    // would be compared with the initial 0 and fail.
    if (r.Seq % kEach != 0) {
      ASSERT_GT(r.Seq, lastOf[p]) << "each producer's records stay in order";
    }
    lastOf[p] = r.Seq;
    ++got;
  }
  for (auto& t : producers) t.join();
  // A count of exactly one for each number rules out both lost and repeated records.
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; }));
}

// ---------------------------------------------------------------------------------------------
// Expiring caches, aged by the global core timer

struct TShortItem : TCoreGenericCacheItem {
  // Counted in ticks since the last touch; an item goes when its idle time reaches this value, not
  // one tick later.
  uint32_t Lifetime() const override { return 30; }
  int Payload = 0;
};

// A DNS-like item whose lifetime depends on its own data.
struct TTTLItem : TCoreGenericCacheItem {
  // Follows the current TTL, so a value assigned after the item was created still counts: TTL 2
  // gives 4 ticks, the default 5 gives 10.
  uint32_t Lifetime() const override { return 2 * TTL; }
  uint32_t TTL = 5;
};

class CoreCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto clock = std::make_unique<TManualTickClock>();
    Clock = clock.get();
    Timer = std::make_unique<TCoreTimer>(std::move(clock));
    // Cache items read the time from the global timer, so it must be set before a test creates
    // any.
    TCoreTimer::SetGlobal(Timer.get());
  }
  void TearDown() override {
    TCoreTimer::SetGlobal(nullptr);  // no dangling global for the tests that follow
    Timer.reset();
  }
  void At(uint32_t tick) { Clock->AdvanceTo(*Timer, tick); }

  TManualTickClock* Clock = nullptr;
  std::unique_ptr<TCoreTimer> Timer;
};

TEST_F(CoreCacheTest, ItemsExpireAfterTheirLifetimeOfIdleTicks) {
  TCoreGenericAssocCache<uint32_t, TShortItem> cache;
  At(100);
  {
    std::lock_guard guard(cache);
    cache.GetOrCreate(1);  // never touched: expires at 130
    cache.GetOrCreate(2);  // touched at 120: expires at 150
    // Looking up an existing key returns the same item with its creation tick, not a fresh one.
    EXPECT_EQ(cache.GetOrCreate(1).Created, 100u);
  }
  At(120);
  {
    std::lock_guard guard(cache);
    cache.GetOrCreate(2).Touch();
    // Touch restarts the idle time but leaves the creation tick, so age and idle time part here:
    // 20 against 0.
    EXPECT_EQ(cache.GetOrCreate(2).AgeTicks(), 20u);
    EXPECT_EQ(cache.GetOrCreate(2).IdleTicks(), 0u);
  }
  // At 129 item 1 has been idle for 29 ticks and stays; at 130 it reaches 30 and goes. Item 2
  // repeats this at 149 and 150, counted from its touch at 120.
  At(129);
  cache.Purge();
  EXPECT_EQ(cache.Count(), 2);
  At(130);
  cache.Purge();
  ASSERT_EQ(cache.Count(), 1);
  EXPECT_EQ(cache.KeyAt(0), 2u);
  At(149);
  cache.Purge();
  EXPECT_EQ(cache.Count(), 1);
  At(150);
  cache.Purge();
  EXPECT_EQ(cache.Count(), 0);
}

TEST_F(CoreCacheTest, PurgeKeepsSurvivorsInKeyOrderAndItemsIntact) {
  TCoreGenericAssocCache<uint64_t, TTTLItem> cache;
  At(10);
  {
    std::lock_guard guard(cache);
    for (uint64_t key = 1; key <= 40; ++key) {
      TTTLItem& item = cache.GetOrCreate(key * 1000);
      item.TTL = key % 3 == 0 ? 100 : 2;  // every third item lives for 200 ticks, the rest 4
    }
  }
  // The short-lived items have now been idle for exactly their 4 ticks. Of the keys 1 to 40, the
  // 13 multiples of 3 remain, so position 0 holds 3000 and position 12 holds 39000.
  At(14);
  cache.Purge();
  ASSERT_EQ(cache.Count(), 13);
  for (int i = 0; i < cache.Count(); ++i) {
    EXPECT_EQ(cache.KeyAt(i), static_cast<uint64_t>(3 * (i + 1)) * 1000) << "position " << i;
    EXPECT_EQ(cache.ValueAt(i)->TTL, 100u);
  }
  std::lock_guard guard(cache);
  // Had the purge dropped this key, the lookup would create it anew with tick 14.
  EXPECT_EQ(cache.GetOrCreate(3000).Created, 10u) << "a survivor is the same item, not a new one";
}

TEST_F(CoreCacheTest, PurgeWithNothingExpiredLeavesTheArrayAlone) {
  TCoreGenericAssocCache<uint32_t, TShortItem> cache(64);
  std::vector<TShortItem*> before;
  {
    std::lock_guard guard(cache);
    for (uint32_t key = 0; key < 10; ++key) before.push_back(&cache.GetOrCreate(key));
  }
  int notified = 0;
  // Set only after the inserts, so that the counter sees notifications from the purge alone.
  cache.OnNotify = [&](auto&, auto&, TCollectionNotification) { ++notified; };
  At(5);
  cache.Purge();
  EXPECT_EQ(cache.Capacity(), 64);
  ASSERT_EQ(cache.Count(), 10);
  // Comparing addresses shows that the items themselves stayed, not equal replacements.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(cache.ValueAt(i), before[static_cast<size_t>(i)]);
  EXPECT_EQ(notified, 0);
}

TEST_F(CoreCacheTest, PurgeFromAnotherThreadWhileTheHolderWorks) {
  TCoreGenericAssocCache<uint32_t, TShortItem> cache;
  std::atomic<bool> done{false};
  std::thread purger([&] {
    while (!done.load()) {
      cache.Purge();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (uint32_t round = 0; round < 50; ++round) {
    {
      std::lock_guard guard(cache);
      // Each round uses 20 new keys, so older rounds are never touched again and grow idle while
      // the purger runs.
      for (uint32_t key = 0; key < 20; ++key) cache.GetOrCreate(round * 100 + key).Touch();
    }
    // The clock moves after the guard is released, which gives the purger a chance to take the
    // lock between rounds.
    Clock->Advance(1);
  }
  done = true;
  purger.join();
  // A last purge after the join makes the outcome independent of the purger's timing. Round r has
  // then been idle for 50 - r ticks, so rounds 21 to 49 survive, 580 items of 1000.
  cache.Purge();
  // Items of the last 30 ticks remain.
  for (int i = 0; i < cache.Count(); ++i) EXPECT_LT(cache.ValueAt(i)->IdleTicks(), 30u);
  EXPECT_GT(cache.Count(), 0);
  EXPECT_LT(cache.Count(), 50 * 20);
}

}  // namespace
}  // namespace qs
