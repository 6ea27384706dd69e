#pragma once
// Active queue management at the head of a receive ring, by sojourn time (the controlled-delay
// scheme): every frame taken from the ring is judged by how long it waited there, which the
// kernel's receive timestamp in its slot tells.
//
// While the frames' sojourn time stays above Target for a whole Interval, the queue is a standing
// one: one frame is dropped (or, if its sender can hear congestion marks, ECN-marked), and as
// long as the sojourn stays above Target the next drop comes after Interval / sqrt(count), so
// the drop rate rises until the senders slow down enough for the queue to drain. A burst that
// drains within Interval is never touched, and a queue of at most one frame's worth (Backlogged
// false) is never judged at all.
//
// Example with Target 300 us and Interval 5 ms: a ring whose every frame has waited 1 ms since
// t0 drops its first frame at t0 + 5 ms, the next 3.5 ms later (5 / sqrt 2), then 2.9 ms later.
//
// Units: nanoseconds of one monotonic clock for both Now and the sojourn. Not thread safe: one
// reader owns it.

#include <cstdint>
#include <span>

namespace qs::lnx {

struct TAqmOptions {
  bool Enabled = true;
  uint32_t TargetUs = 300;     // acceptable standing delay
  uint32_t IntervalUs = 5000;  // how long the delay must stay above Target before a drop
  bool Ecn = true;             // mark frames of ECN-capable transports instead of dropping them
};

enum class TAqmVerdict { avPass, avDrop, avMark };

class TSojournAqm {
 public:
  explicit TSojournAqm(const TAqmOptions& options = {});

  // The fate of the frame at the head of the ring. `Sojourn` is how long it waited, `Backlogged`
  // whether more frames wait behind it, `EcnCapable` whether the frame can carry a mark.
  TAqmVerdict Judge(int64_t Now, int64_t Sojourn, bool Backlogged, bool EcnCapable) noexcept;

  bool Dropping() const noexcept { return FDropping; }
  uint32_t Count() const noexcept { return FCount; }

 private:
  bool OkToDrop(int64_t Now, int64_t Sojourn, bool Backlogged) noexcept;
  int64_t ControlLaw(int64_t From) const noexcept;

  TAqmOptions FOptions;
  int64_t FTarget;
  int64_t FInterval;
  int64_t FFirstAbove = 0;  // when the sojourn will have been above Target for an Interval; 0: it is not
  int64_t FDropNext = 0;    // the next drop while dropping
  uint32_t FCount = 0;      // drops since dropping began
  uint32_t FLastCount = 0;
  bool FDropping = false;
};

// An Ethernet frame carrying IPv4 or IPv6 whose ECN field says ECN-capable transport (01, 10 or
// already 11). Frames with an 802.1Q tag in the frame are looked through.
bool IsEcnCapable(std::span<const uint8_t> Frame) noexcept;
// Sets the frame's ECN field to congestion experienced (11), keeping the IPv4 header checksum
// right. False, frame untouched, when the frame is not ECN-capable.
bool MarkCongestion(std::span<uint8_t> Frame) noexcept;

}  // namespace qs::lnx
