#pragma once
// The test clock: a tick clock that the test advances by hand, so that timer jobs run without
// real sleeps. Advance(n) lets the timer through n ticks, one at a time, and returns once the
// timer has run the jobs of the last one and waits again. Users link core_base.

#include <condition_variable>
#include <mutex>

#include "core/base/Core.Timer.h"

namespace qs::test {

class TManualTickClock : public ITickClock {
 public:
  bool WaitTick(TEvent& StopEvent) override {
    {
      std::lock_guard guard(FLock);
      ++FWaits;
    }
    FChanged.notify_all();
    TEvent* events[] = {&StopEvent, &FPermit};
    size_t index = 0;
    if (WaitForAnyEvent(events, INFINITE, index) != TWaitResult::wrSignaled || index == 0) return false;
    {
      std::lock_guard guard(FLock);
      ++FConsumed;
    }
    return true;
  }

  void Advance(int Ticks) {
    for (int i = 0; i < Ticks; ++i) {
      std::unique_lock guard(FLock);
      FChanged.wait(guard, [&] { return FWaits > FConsumed; });  // parked in WaitTick
      const long target = FConsumed + 1;
      FPermit.SetEvent();
      FChanged.wait(guard, [&] { return FConsumed == target && FWaits > FConsumed; });
    }
  }

  // Advances until the timer's counter reads Ticks.
  void AdvanceTo(TCoreTimer& Timer, uint32_t Ticks) {
    {
      std::unique_lock guard(FLock);
      FChanged.wait(guard, [&] { return FWaits > FConsumed; });
    }
    while (Timer.Ticks() < Ticks) Advance(1);
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  long FWaits = 0;     // guarded by FLock: WaitTick calls entered
  long FConsumed = 0;  // guarded by FLock: ticks let through
  TEvent FPermit;
};

}  // namespace qs::test
