/*
 * Implements the core's events, message queue, critical reports, worker threads and cache ages on
 * top of eventfd, poll and std::thread. Waits funnel into WaitForAnyEvent, which polls the
 * descriptors and then claims a signal through TryAcquire. A worker runs Execute inside Run, which
 * turns an escaping exception into a critical report; Stop sets the flag, signals the event and
 * joins. Cache items take their time from the global core timer, not from the system clock.
 */
#include "core/base/Core.Types.h"

#include "core/base/Core.Timer.h"

#include <cxxabi.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace qs {

// ---------------------------------------------------------------------------------------------
// TEvent

TEvent::TEvent(bool ManualReset, bool InitialState) : FManualReset(ManualReset) {
  // Non-blocking mode matters: ResetEvent and TryAcquire read the counter even when it may be
  // zero, and would otherwise hang there.
  FHandle = ::eventfd(InitialState ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (FHandle < 0) RaiseHardFmt("Unable to create event (error %d)", errno);
}

TEvent::~TEvent() {
  if (FHandle >= 0) ::close(FHandle);
}

void TEvent::SetEvent() noexcept {
  const uint64_t one = 1;
  // EAGAIN means the counter is saturated: the event is signalled anyway.
  while (::write(FHandle, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

// One read returns the whole counter and zeroes it, so any number of earlier SetEvent calls is
// cleared at once. An unsignalled event gives EAGAIN, which ends the loop.
void TEvent::ResetEvent() noexcept {
  uint64_t value;
  while (::read(FHandle, &value, sizeof(value)) < 0 && errno == EINTR) {
  }
}

bool TEvent::TryAcquire() noexcept {
  // A manual-reset event is only polled, so its signal stays for other waiters. The read further
  // down consumes an auto-reset signal, and of several racing threads just one gets the eight
  // bytes.
  if (FManualReset) {
    pollfd p{FHandle, POLLIN, 0};
    int rc;
    while ((rc = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    return rc == 1 && (p.revents & POLLIN) != 0;
  }
  uint64_t value;
  ssize_t n;
  while ((n = ::read(FHandle, &value, sizeof(value))) < 0 && errno == EINTR) {
  }
  return n == sizeof(value);
}

TWaitResult TEvent::WaitFor(int32_t TimeoutMs) noexcept {
  TEvent* self = this;
  size_t index = 0;
  return WaitForAnyEvent(std::span<TEvent* const>(&self, 1), TimeoutMs, index);
}

std::string WaitFailedText(TWaitResult Result) {
  return Format("Error while waiting for object (%x)", static_cast<unsigned>(Result));
}

TWaitResult WaitForAnyEvent(std::span<TEvent* const> Events, int32_t TimeoutMs, size_t& Index) noexcept {
  constexpr size_t kMaxEvents = 16;
  // The descriptors sit in a fixed array on the stack, so an empty or longer list is refused as
  // wrError, with Index left unchanged.
  if (Events.empty() || Events.size() > kMaxEvents) return TWaitResult::wrError;
  pollfd fds[kMaxEvents];
  for (size_t i = 0; i < Events.size(); ++i) fds[i] = pollfd{Events[i]->Handle(), POLLIN, 0};

  using Clock = std::chrono::steady_clock;
  // Fixed once, so that an interrupted poll or a signal lost to another waiter does not restart
  // the full timeout.
  const auto deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs < 0 ? 0 : TimeoutMs);
  for (;;) {
    int wait = -1;
    if (TimeoutMs >= 0) {
      // Rounded up, since poll takes whole milliseconds: with 0.4 ms left, rounding down would
      // pass 0 and report the timeout early. A negative TimeoutMs keeps wait at -1, which has no
      // limit.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    const int rc = ::poll(fds, Events.size(), wait);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return TWaitResult::wrError;
    }
    if (rc == 0) return TWaitResult::wrTimeout;
    for (size_t i = 0; i < Events.size(); ++i) {
      if (fds[i].revents & (POLLERR | POLLNVAL)) return TWaitResult::wrError;
      // Another waiter may have consumed an auto-reset event between poll and read.
      if ((fds[i].revents & POLLIN) && Events[i]->TryAcquire()) {
        Index = i;
        return TWaitResult::wrSignaled;
      }
    }
    if (TimeoutMs >= 0 && Clock::now() >= deadline) return TWaitResult::wrTimeout;
  }
}

// ---------------------------------------------------------------------------------------------
// TThreadMessageQueue

void TThreadMessageQueue::Post(const TThreadMessage& Message) {
  std::lock_guard guard(FLock);
  FMessages.push_back(Message);
  // Only the step from empty to one message needs a signal, because the manual-reset event then
  // stays set until Peek takes the last one. Doing both under FLock keeps event and queue in
  // agreement.
  if (FMessages.size() == 1) FEvent.SetEvent();
}

bool TThreadMessageQueue::Peek(TThreadMessage& Message) {
  std::lock_guard guard(FLock);
  if (FMessages.empty()) return false;
  Message = FMessages.front();
  FMessages.pop_front();
  if (FMessages.empty()) FEvent.ResetEvent();
  return true;
}

size_t TThreadMessageQueue::Count() const {
  std::lock_guard guard(FLock);
  return FMessages.size();
}

// ---------------------------------------------------------------------------------------------
// Critical reports

namespace {

struct TCriticalHookSlot {
  std::mutex Lock;
  TCriticalLogHook Hook;  // guarded by Lock
};

TCriticalHookSlot& CriticalHookSlot() {
  static TCriticalHookSlot slot;
  return slot;
}

}  // namespace

void SetCriticalLogHook(TCriticalLogHook Hook) {
  TCriticalHookSlot& slot = CriticalHookSlot();
  std::lock_guard guard(slot.Lock);
  slot.Hook = std::move(Hook);
}

void ReportCritical(const std::string& Text) {
  TCriticalLogHook hook;
  {
    TCriticalHookSlot& slot = CriticalHookSlot();
    std::lock_guard guard(slot.Lock);
    hook = slot.Hook;
  }
  // Called outside the slot's lock, so a hook may itself report.
  if (hook) {
    hook(Text);
  } else {
    std::fprintf(stderr, "critical: %s\n", Text.c_str());
  }
}

std::string ClassNameOf(const std::type_info& Type) {
  int status = 0;
  // The demangler allocates its result with malloc, hence free as the deleter. If demangling
  // fails, the raw type name is used.
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(Type.name(), nullptr, nullptr, &status),
                                                        &std::free);
  std::string name = status == 0 && demangled ? demangled.get() : Type.name();
  for (const char* prefix : {"(anonymous namespace)::", "qs::"}) {
    const std::string p = prefix;
    // Removes every occurrence, so template arguments are shortened too: "qs::TBox<qs::TItem>"
    // becomes "TBox<TItem>".
    for (size_t pos; (pos = name.find(p)) != std::string::npos;) name.erase(pos, p.size());
  }
  return name;
}

// ---------------------------------------------------------------------------------------------
// TWaitableThread

TWaitableThread::TWaitableThread() : FStopEvent(false, false) {}

TWaitableThread::~TWaitableThread() { Stop(); }

// The new thread may call the virtual Execute and ClassName immediately, which is why the derived
// object must be fully built by now.
void TWaitableThread::Start() { FThread = std::thread([this] { Run(); }); }

void TWaitableThread::Run() noexcept {
  FThreadID.store(::gettid(), std::memory_order_release);
  try {
    // The class name, as far as the system keeps it (15 characters), for top -H and perf.
    (void)::pthread_setname_np(::pthread_self(), ClassName().substr(0, 15).c_str());
    Execute();
  } catch (const std::exception& e) {
    ReportCritical(ClassName() + " " + e.what());
  } catch (...) {
    ReportCritical(ClassName() + " Unknown exception");
  }
  // Set last, after any report; the release store lets a thread that sees Finished() true also see
  // what Execute wrote.
  FFinished.store(true, std::memory_order_release);
}

void TWaitableThread::Terminate() noexcept {
  // The flag goes first so that a loop woken by the event sees it.
  FTerminated.store(true, std::memory_order_release);
  FStopEvent.SetEvent();
}

void TWaitableThread::Stop() noexcept {
  // Two callers must not join the same std::thread at once; the later one waits here and then
  // finds it no longer joinable.
  std::lock_guard guard(FStopLock);
  Terminate();
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

// ---------------------------------------------------------------------------------------------
// Local addresses and cache items

TCoreLocalAddrList& CoreLocalAddrList() {
  static TCoreLocalAddrList list;
  return list;
}

// LastUsed is declared before Created, so it is already set when Created copies it. Both are 0
// while no global timer exists.
TCoreGenericCacheItem::TCoreGenericCacheItem() noexcept
    : LastUsed(TCoreTimer::CurrentTicks()), Created(LastUsed) {}

void TCoreGenericCacheItem::Touch() noexcept { LastUsed = TCoreTimer::CurrentTicks(); }

// Unsigned subtraction stays right when the tick counter wraps: last used at 4294967290 and now at
// 5 gives 11.
uint32_t TCoreGenericCacheItem::IdleTicks() const noexcept { return TCoreTimer::CurrentTicks() - LastUsed; }

uint32_t TCoreGenericCacheItem::AgeTicks() const noexcept { return TCoreTimer::CurrentTicks() - Created; }

}  // namespace qs
