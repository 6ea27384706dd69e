#pragma once
// The refill timer: a thread that every period adds tokens to every bucket of the rule list and
// then signals the "NewTokensAdded" event, which wakes the dequeue thread.
//
// The period is the clock's resolution, but not less than 10 ms, while no frame waits for tokens.
// While frames wait, it is the fine period (1 ms, or the clock's resolution if coarser): a frame
// queued behind a saturated stream then waits about half a millisecond for its tokens instead of
// five, which is most of the latency a shaped link adds under load. A tick, and the dequeue pass
// it wakes, over very many waiting streams can cost more than a fine period can carry, and would
// hold the locks the capture threads need most of the time; the timer then stays at the normal
// period (the fine one is used only while the last tick and the last dequeue pass took under a
// tenth of it together). Every tick refills by the period that has really passed, so rates do not
// depend on the period.
//
// Ticks are kept on an absolute CLOCK_MONOTONIC schedule, so a late tick does not shift the ones
// after it; after a stall of more than a second the schedule restarts from now instead of firing
// the missed ticks in a burst.
//
// Thread safety: the tick takes only the rule list lock. Stopping waits at most one period.

#include <cstdint>

#include "core/base/Core.Types.h"

namespace qs {

class TCoreRuleList;

// A clock resolution as a period: whole milliseconds, rounded up, and at least LeastMs.
uint32_t PeriodForResolution(int64_t ResolutionNs, uint32_t LeastMs) noexcept;

// max(10 ms, resolution of CLOCK_MONOTONIC) in milliseconds. Raises EHardException with the
// system's error when the clock cannot be queried.
uint32_t HighPerfTimerPeriod();
// max(1 ms, resolution of CLOCK_MONOTONIC) in milliseconds; raises as HighPerfTimerPeriod.
uint32_t HighPerfTimerFinePeriod();

// The process-wide auto-reset event "NewTokensAdded".
TEvent& NewTokensAddedEvent();

class THighPerfTimer : public TWaitableThread {
 public:
  // Starts ticking at once. Raises EHardException when the clock cannot be queried.
  THighPerfTimer(TCoreRuleList& RuleList, TEvent& NewTokensAdded);
  ~THighPerfTimer() override;

  uint32_t PeriodMs() const noexcept { return FPeriodMs; }
  uint32_t FinePeriodMs() const noexcept { return FFinePeriodMs; }
  uint64_t TickCount() const noexcept { return FTickCount.load(std::memory_order_relaxed); }
  // Ticks taken at the fine period.
  uint64_t FineTickCount() const noexcept { return FFineTickCount.load(std::memory_order_relaxed); }

 protected:
  void Execute() override;

 private:
  TCoreRuleList& FRuleList;
  TEvent& FEvent;
  const uint32_t FPeriodMs;
  const uint32_t FFinePeriodMs;
  std::atomic<uint64_t> FTickCount{0};
  std::atomic<uint64_t> FFineTickCount{0};
};

}  // namespace qs
