#include "core/base/Core.Timer.h"

namespace qs {

namespace {
std::atomic<TCoreTimer*> GlobalTimer{nullptr};
}  // namespace

TCoreTimer::TCoreTimer(std::unique_ptr<ITickClock> Clock)
    : FClock(Clock ? std::move(Clock) : std::make_unique<TSystemTickClock>()) {
  Start();
}

TCoreTimer::~TCoreTimer() {
  Stop();
  TCoreTimer* self = this;
  GlobalTimer.compare_exchange_strong(self, nullptr);
}

void TCoreTimer::SetGlobal(TCoreTimer* Timer) noexcept { GlobalTimer.store(Timer, std::memory_order_release); }

TCoreTimer* TCoreTimer::Global() noexcept { return GlobalTimer.load(std::memory_order_acquire); }

uint32_t TCoreTimer::CurrentTicks() noexcept {
  TCoreTimer* timer = Global();
  return timer ? timer->Ticks() : 0;
}

size_t TCoreTimer::JobCount() {
  std::lock_guard guard(FJobs);
  return FJobs.Count();
}

void TCoreTimer::CheckPeriod(int32_t Period) {
  // A period of 0 would divide by zero on every tick.
  if (Period < 1) RaiseSoftFmt("Invalid timer period %d", Period);
}

void TCoreTimer::DeleteJob(size_t Index) {
  if (FWalking && Index < FWalkNext) --FWalkNext;
  FJobs.Delete(Index);
}

void TCoreTimer::Execute() {
  while (!Terminated()) {
    FTicks.fetch_add(1, std::memory_order_relaxed);
    if (!FClock->WaitTick(StopEvent())) break;
    RunJobs();
  }
}

void TCoreTimer::RunJobs() {
  const uint32_t ticks = Ticks();
  std::string failure;
  {
    std::lock_guard guard(FJobs);
    // A job may register or unregister jobs (its own included); DeleteJob keeps FWalkNext on the
    // job that follows the one running, so none is skipped or run twice.
    FWalking = true;
    FWalkNext = 0;
    while (FWalkNext < FJobs.Count()) {
      TTimerItem& job = FJobs[FWalkNext++];
      if (ticks % static_cast<uint32_t>(job.Period) != 0) continue;
      const std::string target = job.TargetClassName();
      try {
        job.Run();
      } catch (const std::exception& e) {
        failure = Format("Unexpected exception in %s: %s", target.c_str(), e.what());
        break;
      } catch (...) {
        failure = Format("Unexpected exception in %s: %s", target.c_str(), "Unknown exception");
        break;
      }
    }
    FWalking = false;
  }
  // Reported after the list is unlocked: the report may take other locks.
  if (!failure.empty()) ReportCritical(failure);
}

}  // namespace qs
