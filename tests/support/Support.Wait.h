#pragma once
// Waiting in tests for something another thread or process brings about: a condition polled
// until it holds or a deadline passes.
//
//   ASSERT_TRUE(WaitUntil("both ports are bridged", [&] { return Bridged(0) && Bridged(1); }))
//       << Log();
//
// On timeout the result fails with "timed out after 30000 ms waiting until both ports are
// bridged". The deadline is generous on purpose: a wait that succeeds returns as soon as the
// condition holds, so only a failing test pays for it, and a busy machine (parallel tests,
// other jobs) may delay threads, processes and the kernel's work by seconds.

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>
#include <thread>

namespace qs::test {

inline constexpr std::chrono::milliseconds kWaitLimit{30000};
inline constexpr std::chrono::milliseconds kWaitStep{10};

// Evaluates Done until it returns true, every Step, for at most Limit. Done is evaluated once
// more after the deadline has passed, so a thread that was not scheduled for a while still sees
// the final state.
template <class F>
::testing::AssertionResult WaitUntil(std::string_view What, F&& Done, std::chrono::milliseconds Limit = kWaitLimit,
                                     std::chrono::milliseconds Step = kWaitStep) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + Limit;
  for (;;) {
    const bool late = std::chrono::steady_clock::now() >= deadline;
    if (Done()) return ::testing::AssertionSuccess();
    if (late) break;
    std::this_thread::sleep_for(Step);
  }
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return ::testing::AssertionFailure() << "timed out after " << waited.count() << " ms waiting until " << What;
}

}  // namespace qs::test
