#include "core/engine/Core.HighPerfTimer.h"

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

}  // namespace

uint32_t HighPerfTimerPeriod() {
  timespec res{};
  if (::clock_getres(CLOCK_MONOTONIC, &res) != 0) RaiseHardFmt("clock_getres: %s", std::strerror(errno));
  const int64_t ms = (ToNs(res) + kNsPerMs - 1) / kNsPerMs;
  return static_cast<uint32_t>(ms < 10 ? 10 : ms);
}

TEvent& NewTokensAddedEvent() {
  static TEvent event(false, false);
  return event;
}

THighPerfTimer::THighPerfTimer(TCoreRuleList& RuleList, TEvent& NewTokensAdded)
    : FRuleList(RuleList), FEvent(NewTokensAdded), FPeriodMs(HighPerfTimerPeriod()) {
  Start();
}

THighPerfTimer::~THighPerfTimer() { Stop(); }

void THighPerfTimer::Execute() {
  const int64_t period = int64_t{FPeriodMs} * kNsPerMs;
  int64_t next = MonotonicNow();
  while (!Terminated()) {
    next += period;
    const timespec due = FromNs(next);
    int rc;
    while ((rc = ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr)) == EINTR) {
    }
    if (rc != 0) RaiseHardFmt("clock_nanosleep: %s", std::strerror(rc));
    if (Terminated()) break;
    FRuleList.RefillStreams(FPeriodMs, Today());
    FTickCount.fetch_add(1, std::memory_order_relaxed);
    FEvent.SetEvent();
    const int64_t now = MonotonicNow();
    if (now - next > kNsPerSec) next = now;
  }
}

}  // namespace qs
