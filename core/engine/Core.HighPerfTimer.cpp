#include "core/engine/Core.HighPerfTimer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/Common.DateUtil.h"
#include "core/engine/Core.Rule.h"

namespace qs {

namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSec = 1000000000;

int64_t ToNs(const timespec& t) { return int64_t{t.tv_sec} * kNsPerSec + t.tv_nsec; }
timespec FromNs(int64_t ns) { return timespec{static_cast<time_t>(ns / kNsPerSec), static_cast<long>(ns % kNsPerSec)}; }

int64_t MonotonicNow() {
  timespec now{};
  if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) RaiseHardFmt("clock_gettime: %s", std::strerror(errno));
  return ToNs(now);
}

// The clock's resolution in whole milliseconds, at least Least.
uint32_t ResolutionMs(uint32_t Least) {
  timespec res{};
  if (::clock_getres(CLOCK_MONOTONIC, &res) != 0) RaiseHardFmt("clock_getres: %s", std::strerror(errno));
  return PeriodForResolution(ToNs(res), Least);
}

}  // namespace

uint32_t PeriodForResolution(int64_t ResolutionNs, uint32_t LeastMs) noexcept {
  const int64_t ms = (ResolutionNs + kNsPerMs - 1) / kNsPerMs;
  return ms < int64_t{LeastMs} ? LeastMs : static_cast<uint32_t>(ms);
}

uint32_t HighPerfTimerPeriod() { return ResolutionMs(10); }
uint32_t HighPerfTimerFinePeriod() { return ResolutionMs(1); }

TEvent& NewTokensAddedEvent() {
  static TEvent event(false, false);
  return event;
}

THighPerfTimer::THighPerfTimer(TCoreRuleList& RuleList, TEvent& NewTokensAdded)
    : FRuleList(RuleList),
      FEvent(NewTokensAdded),
      FPeriodMs(HighPerfTimerPeriod()),
      FFinePeriodMs(std::min(HighPerfTimerFinePeriod(), HighPerfTimerPeriod())) {
  Start();
}

THighPerfTimer::~THighPerfTimer() { Stop(); }

void THighPerfTimer::Execute() {
  uint32_t periodMs = FPeriodMs;
  int64_t next = MonotonicNow();
  while (!Terminated()) {
    next += int64_t{periodMs} * kNsPerMs;
    const timespec due = FromNs(next);
    int rc;
    while ((rc = ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr)) == EINTR) {
    }
    if (rc != 0) RaiseHardFmt("clock_nanosleep: %s", std::strerror(rc));
    if (Terminated()) break;
    const int64_t started = MonotonicNow();
    const bool waiting = FRuleList.RefillStreams(periodMs, Today());
    FTickCount.fetch_add(1, std::memory_order_relaxed);
    if (periodMs == FFinePeriodMs && FFinePeriodMs != FPeriodMs) FFineTickCount.fetch_add(1, std::memory_order_relaxed);
    FEvent.SetEvent();
    const int64_t now = MonotonicNow();
    // The tick and the dequeue pass it wakes, both under the rule list lock.
    const bool cheap = (now - started + FRuleList.LastDequeuePassNs()) * 10 < int64_t{FFinePeriodMs} * kNsPerMs;
    periodMs = waiting && cheap ? FFinePeriodMs : FPeriodMs;
    if (now - next > kNsPerSec) next = now;
  }
}

}  // namespace qs
