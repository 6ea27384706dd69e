#pragma once
// TCoreDurationHistogram: how long something took, counted in fixed buckets without a lock, so
// the timed work pays two clock reads and a few relaxed atomic additions, and a reader (the
// metrics endpoint) takes a snapshot from any thread.
//
// Units: seconds in the bounds and the snapshot's sum; durations are recorded in nanoseconds.
// Thread safety: Record and Snapshot may run on any threads at once. A snapshot taken during a
// Record may miss that one duration in some fields; its Count is the sum of its buckets, so a
// snapshot is always consistent in itself.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qs {

class TCoreDurationHistogram {
 public:
  // Upper bounds (inclusive) in seconds; a last bucket takes everything above.
  static constexpr std::array<double, 12> kBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                     0.05,   0.1,   0.25,   0.5,   1.0,  5.0};

  struct TSnapshot {
    std::array<uint64_t, kBounds.size() + 1> Buckets{};  // per bucket, not cumulative
    uint64_t Count = 0;
    double SumSeconds = 0;
  };

  void Record(std::chrono::nanoseconds Duration) noexcept {
    const double seconds = std::chrono::duration<double>(Duration).count();
    size_t i = 0;
    while (i < kBounds.size() && seconds > kBounds[i]) ++i;
    FBuckets[i].fetch_add(1, std::memory_order_relaxed);
    FSumNs.fetch_add(static_cast<uint64_t>(Duration.count() < 0 ? 0 : Duration.count()), std::memory_order_relaxed);
  }

  TSnapshot Snapshot() const noexcept {
    TSnapshot s;
    for (size_t i = 0; i < FBuckets.size(); ++i) {
      s.Buckets[i] = FBuckets[i].load(std::memory_order_relaxed);
      s.Count += s.Buckets[i];
    }
    s.SumSeconds = static_cast<double>(FSumNs.load(std::memory_order_relaxed)) / 1e9;
    return s;
  }

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> FBuckets{};
  std::atomic<uint64_t> FSumNs{0};
};

}  // namespace qs
