#include "core/engine/Core.HighPerfTimer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "common/Common.DateUtil.h"
#include "core/engine/Core.Rule.h"

namespace qs {

namespace {

constexpr int64_t kNsPerUs = 1000;
constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSec = 1000000000;
// How long the fine period outlasts the last tick that found frames waiting. A stream sent at
// about its rate often has nothing queued at the moment of a tick; a normal period after such a
// tick would hold the frames that queue just after it for 10 ms.
constexpr int64_t kFineHoldNs = 100 * kNsPerMs;

int64_t ToNs(const timespec& t) { return int64_t{t.tv_sec} * kNsPerSec + t.tv_nsec; }
timespec FromNs(int64_t ns) { return timespec{static_cast<time_t>(ns / kNsPerSec), static_cast<long>(ns % kNsPerSec)}; }

int64_t MonotonicNow() {
  timespec now{};
  if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) RaiseHardFmt("clock_gettime: %s", std::strerror(errno));
  return ToNs(now);
}

// CLOCK_MONOTONIC's resolution in nanoseconds.
int64_t Resolution() {
  timespec res{};
  if (::clock_getres(CLOCK_MONOTONIC, &res) != 0) RaiseHardFmt("clock_getres: %s", std::strerror(errno));
  return ToNs(res);
}

}  // namespace

uint32_t PeriodForResolution(int64_t ResolutionNs, uint32_t LeastMs) noexcept {
  const int64_t ms = (ResolutionNs + kNsPerMs - 1) / kNsPerMs;
  return ms < int64_t{LeastMs} ? LeastMs : static_cast<uint32_t>(ms);
}

uint32_t FinePeriodForResolution(int64_t ResolutionNs, uint32_t LeastUs) noexcept {
  const int64_t us = (ResolutionNs + kNsPerUs - 1) / kNsPerUs;
  return us < int64_t{LeastUs} ? LeastUs : static_cast<uint32_t>(std::min<int64_t>(us, UINT32_MAX));
}

uint32_t HighPerfTimerPeriod() { return PeriodForResolution(Resolution(), 10); }
uint32_t HighPerfTimerFinePeriodUs() { return FinePeriodForResolution(Resolution(), 250); }

int64_t WaitingPeriodUs(int64_t FineUs, int64_t NormalUs, uint64_t WaitingStreams) noexcept {
  constexpr uint64_t kStreamsPerUs = 5;
  const uint64_t us = WaitingStreams / kStreamsPerUs;
  if (us >= static_cast<uint64_t>(NormalUs)) return NormalUs;
  return std::max(FineUs, static_cast<int64_t>(us));
}

TEvent& NewTokensAddedEvent() {
  static TEvent event(false, false);
  return event;
}

THighPerfTimer::THighPerfTimer(TCoreRuleList& RuleList, TEvent& NewTokensAdded)
    : FRuleList(RuleList),
      FEvent(NewTokensAdded),
      FPeriodMs(HighPerfTimerPeriod()),
      FFinePeriodUs(std::min(HighPerfTimerFinePeriodUs(), HighPerfTimerPeriod() * 1000)) {
  Start();
}

THighPerfTimer::~THighPerfTimer() { Stop(); }

void THighPerfTimer::Execute() {
  const int64_t normalUs = int64_t{FPeriodMs} * 1000;
  const int64_t fineUs = FFinePeriodUs;
  int64_t periodUs = normalUs;
  int64_t next = MonotonicNow();
  int64_t lastWaiting = next - kFineHoldNs;
  while (!Terminated()) {
    next += periodUs * kNsPerUs;
    const timespec due = FromNs(next);
    int rc;
    while ((rc = ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr)) == EINTR) {
    }
    if (rc != 0) RaiseHardFmt("clock_nanosleep: %s", std::strerror(rc));
    if (Terminated()) break;
    const bool waiting = FRuleList.RefillStreams(std::chrono::microseconds(periodUs), Today());
    FTickCount.fetch_add(1, std::memory_order_relaxed);
    if (periodUs < normalUs) FFineTickCount.fetch_add(1, std::memory_order_relaxed);
    FEvent.SetEvent();
    const int64_t now = MonotonicNow();
    if (waiting) lastWaiting = now;
    periodUs = now - lastWaiting < kFineHoldNs ? WaitingPeriodUs(fineUs, normalUs, FRuleList.LastDequeueWaiting())
                                               : normalUs;
    if (now - next > kNsPerSec) next = now;
  }
}

}  // namespace qs
