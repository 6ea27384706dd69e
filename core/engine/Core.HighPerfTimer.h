#pragma once
// The refill timer: a thread that every period adds tokens to every bucket of the rule list and
// then signals the "NewTokensAdded" event, which wakes the dequeue thread.
//
// The period is the clock's resolution, but not less than 10 ms. Ticks are kept on an absolute
// CLOCK_MONOTONIC schedule, so a late tick does not shift the ones after it; after a stall of more
// than a second the schedule restarts from now instead of firing the missed ticks in a burst.
//
// Thread safety: the tick takes only the rule list lock. Stopping waits at most one period.

#include <cstdint>

#include "core/engine/Core.Types.h"

namespace qs {

class TCoreRuleList;

// max(10 ms, resolution of CLOCK_MONOTONIC) in milliseconds. Raises EHardException with the
// system's error when the clock cannot be queried.
uint32_t HighPerfTimerPeriod();

// The process-wide auto-reset event "NewTokensAdded".
TEvent& NewTokensAddedEvent();

class THighPerfTimer : public TWaitableThread {
 public:
  // Starts ticking at once. Raises EHardException when the clock cannot be queried.
  THighPerfTimer(TCoreRuleList& RuleList, TEvent& NewTokensAdded);
  ~THighPerfTimer() override;

  uint32_t PeriodMs() const noexcept { return FPeriodMs; }
  uint64_t TickCount() const noexcept { return FTickCount.load(std::memory_order_relaxed); }

 protected:
  void Execute() override;

 private:
  TCoreRuleList& FRuleList;
  TEvent& FEvent;
  const uint32_t FPeriodMs;
  std::atomic<uint64_t> FTickCount{0};
};

}  // namespace qs
