#pragma once
// The refill timer: a thread that every period adds tokens to every bucket of the rule list and
// then signals the "NewTokensAdded" event, which wakes the dequeue thread.
//
// The period is the clock's resolution, but not less than 10 ms, while no frame waits for tokens.
// While frames wait, it is the fine period (250 us, or the clock's resolution if coarser): a frame
// queued behind a saturated stream then waits about an eighth of a millisecond for its tokens
// instead of five, which is most of the latency a shaped link adds under load, and a stream's
// frames leave a few at a time instead of in bursts of 10 ms of traffic. The fine period lasts
// until 100 ms after the last tick that found frames waiting.
//
// What a finer period multiplies is the dequeue pass's first visit to every waiting stream
// (20 to 30 ns each); the frames it releases cost the same at any period. So the fine period
// grows with the streams the last pass started with, by a fifth of a microsecond each, up to the
// normal period: the visits take at most about a tenth of the time, and a pass over 10,000
// waiting streams runs every 2 ms, over 50,000 every 10 ms, so the locks the capture threads
// need stay mostly free. Every tick refills by its own period, so rates do not depend on it.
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

// A clock resolution as a fine period: whole microseconds, rounded up, and at least LeastUs.
uint32_t FinePeriodForResolution(int64_t ResolutionNs, uint32_t LeastUs) noexcept;

// max(10 ms, resolution of CLOCK_MONOTONIC) in milliseconds. Raises EHardException with the
// system's error when the clock cannot be queried.
uint32_t HighPerfTimerPeriod();
// max(250 us, resolution of CLOCK_MONOTONIC) in microseconds; raises as HighPerfTimerPeriod.
uint32_t HighPerfTimerFinePeriodUs();

// The period of the tick after one whose list had frames waiting: FineUs, lengthened by a fifth
// of a microsecond per stream the last dequeue pass started with, and at most NormalUs.
// Example: 250 us fine, 10,000 us normal: 1,000 streams 250 us, 10,000 streams 2,000 us.
int64_t WaitingPeriodUs(int64_t FineUs, int64_t NormalUs, uint64_t WaitingStreams) noexcept;

// The process-wide auto-reset event "NewTokensAdded".
TEvent& NewTokensAddedEvent();

class THighPerfTimer : public TWaitableThread {
 public:
  // Starts ticking at once. Raises EHardException when the clock cannot be queried.
  THighPerfTimer(TCoreRuleList& RuleList, TEvent& NewTokensAdded);
  ~THighPerfTimer() override;

  uint32_t PeriodMs() const noexcept { return FPeriodMs; }
  uint32_t FinePeriodUs() const noexcept { return FFinePeriodUs; }
  uint64_t TickCount() const noexcept { return FTickCount.load(std::memory_order_relaxed); }
  // Ticks taken at a period shorter than the normal one.
  uint64_t FineTickCount() const noexcept { return FFineTickCount.load(std::memory_order_relaxed); }

 protected:
  void Execute() override;

 private:
  TCoreRuleList& FRuleList;
  TEvent& FEvent;
  const uint32_t FPeriodMs;
  const uint32_t FFinePeriodUs;
  std::atomic<uint64_t> FTickCount{0};
  std::atomic<uint64_t> FFineTickCount{0};
};

}  // namespace qs
