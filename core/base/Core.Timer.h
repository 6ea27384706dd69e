#pragma once
// The core timer: one thread with one-second ticks that runs registered jobs one after another.
//
// Each pass: count the tick up, wait on the stop event for one tick (leaving on anything but the
// timeout), then walk the jobs in registration order under the job list lock and run every job
// whose Period divides the tick count. A tick is therefore one second plus the time the jobs take.
// A job with period 30 runs at ticks 30, 60, 90 ...
//
// A job that raises ends the walk for that tick; its error is reported at critical severity as
// "Unexpected exception in <target class>: <message>" and the timer goes on with the next tick.
//
// Thread safety: Register and Unregister take the job list lock and may be called from any thread,
// also from inside a job. Ticks() may be read by any thread without a lock; a reader may see a
// value one tick old.

#include <atomic>
#include <cstdint>
#include <memory>
#include <functional>
#include <string>
#include <vector>
#include <typeinfo>

#include "core/base/Core.Types.h"

namespace qs {

// What the timer waits on between ticks. The system clock waits one second on the stop event;
// tests supply a clock that they advance by hand.
class ITickClock {
 public:
  virtual ~ITickClock() = default;
  // Waits for the next tick. True when a tick has elapsed; false when the wait ended otherwise
  // (the stop event was signalled, or the wait failed), which ends the timer thread.
  virtual bool WaitTick(TEvent& StopEvent) = 0;
};

class TSystemTickClock : public ITickClock {
 public:
  bool WaitTick(TEvent& StopEvent) override { return StopEvent.WaitFor(1000) == TWaitResult::wrTimeout; }
};

class TCoreTimer : public TWaitableThread {
 public:
  // One registered job. Callback is a method of Target, called on the timer thread.
  class TTimerItem {
   public:
    explicit TTimerItem(int32_t APeriod) : Period(APeriod) {}
    virtual ~TTimerItem() = default;
    virtual void Run() = 0;
    virtual std::string TargetClassName() const = 0;
    const int32_t Period;  // in ticks, at least 1
  };

  // The clock defaults to TSystemTickClock.
  explicit TCoreTimer(std::unique_ptr<ITickClock> Clock = nullptr);
  ~TCoreTimer() override;

  // Appends a job. The same callback may be registered more than once.
  // Raises ESoftException for a period below 1.
  template <class T>
  void Register(int32_t Period, void (T::*Callback)(), T& Target);
  // Removes and destroys every job that calls Callback on Target.
  template <class T>
  void Unregister(void (T::*Callback)(), T& Target);

  uint32_t Ticks() const noexcept { return FTicks.load(std::memory_order_relaxed); }
  size_t JobCount();

  // The service's one timer, set by its owner at start-up and cleared before it is freed.
  static void SetGlobal(TCoreTimer* Timer) noexcept;
  static TCoreTimer* Global() noexcept;
  // Ticks of the global timer, 0 while none is set.
  static uint32_t CurrentTicks() noexcept;

 protected:
  void Execute() override;

 private:
  template <class T>
  class TMethodItem : public TTimerItem {
   public:
    TMethodItem(int32_t APeriod, void (T::*ACallback)(), T& ATarget)
        : TTimerItem(APeriod), Callback(ACallback), Target(&ATarget), TargetClass(ClassNameOf(typeid(ATarget))) {}
    void Run() override {
      // Copies, because the job may unregister (and so destroy) itself.
      T* target = Target;
      auto callback = Callback;
      (target->*callback)();
    }
    std::string TargetClassName() const override { return TargetClass; }
    void (T::*const Callback)();
    T* const Target;
    const std::string TargetClass;
  };

  void CheckPeriod(int32_t Period);
  void DeleteJob(size_t Index);  // REQUIRES: FJobs locked
  void RunJobs();

  std::unique_ptr<ITickClock> FClock;
  TLockableGenericObjectList<TTimerItem> FJobs;  // its own lock
  std::atomic<uint32_t> FTicks{0};               // written by the timer thread only
  // Position of the next job of the walk in progress, kept right when a job unregisters jobs.
  size_t FWalkNext = 0;  // guarded by FJobs
  bool FWalking = false;  // guarded by FJobs
};

template <class T>
void TCoreTimer::Register(int32_t Period, void (T::*Callback)(), T& Target) {
  CheckPeriod(Period);
  std::lock_guard guard(FJobs);
  FJobs.Add(std::make_unique<TMethodItem<T>>(Period, Callback, Target));
}

template <class T>
void TCoreTimer::Unregister(void (T::*Callback)(), T& Target) {
  std::lock_guard guard(FJobs);
  for (size_t i = FJobs.Count(); i-- > 0;) {
    auto* item = dynamic_cast<TMethodItem<T>*>(&FJobs[i]);
    if (item && item->Callback == Callback && item->Target == &Target) DeleteJob(i);
  }
}

// Jobs registered on one timer in the order they are added, all unregistered (newest first) by
// Clear or the destructor. Every target must outlive its registration.
class TCoreTimerJobs {
 public:
  explicit TCoreTimerJobs(TCoreTimer& Timer) : FTimer(Timer) {}
  ~TCoreTimerJobs() { Clear(); }
  TCoreTimerJobs(const TCoreTimerJobs&) = delete;
  TCoreTimerJobs& operator=(const TCoreTimerJobs&) = delete;

  template <class T>
  void Add(int32_t Period, void (T::*Callback)(), T& Target) {
    FTimer.Register(Period, Callback, Target);
    FUndo.push_back([this, Callback, &Target] { FTimer.Unregister(Callback, Target); });
  }
  void Clear() {
    while (!FUndo.empty()) {
      FUndo.back()();
      FUndo.pop_back();
    }
  }

 private:
  TCoreTimer& FTimer;
  std::vector<std::function<void()>> FUndo;
};

}  // namespace qs
