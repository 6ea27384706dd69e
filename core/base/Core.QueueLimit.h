#pragma once
// A byte limit for a queue in front of a consumer that takes whole batches, sized the way the
// kernel's byte queue limits size a driver's transmit queue: by the bytes the consumer really
// takes per batch, not by a fixed frame count.
//
// The limit grows by a batch's bytes when the producers ran into it since the last batch (the
// consumer could have taken more at once: the limit was too small for the load), and falls by
// the least room left unused over a hold time (the limit was larger than the load needed). So a
// steady load settles at about the bytes it queues between two batches, and a queue never holds
// much more than that: less standing delay than a fixed, generous bound.
//
// Example: Min 96,896 (64 full frames), a load that queues 40 KB between batches: the limit falls
// to about 97 KB after one hold time and stays (Min); a load that queues 300 KB runs into the
// limit, which grows by the batch's bytes until it holds them.
//
// Units: bytes; nanoseconds of a monotonic clock the caller passes in. Not thread safe: the
// caller guards it (the queue's lock).

#include <algorithm>
#include <cstdint>

namespace qs {

class TByteQueueLimit {
 public:
  TByteQueueLimit(uint64_t Min, uint64_t Max, int64_t HoldNs) noexcept
      : FMin(Min), FMax(std::max(Min, Max)), FHoldNs(HoldNs), FLimit(Min), FLeastSlack(UINT64_MAX) {}

  uint64_t Limit() const noexcept { return FLimit; }
  // The producers found no room for a frame since the last batch.
  void RanIntoLimit() noexcept { FOverLimit = true; }
  bool OverLimit() const noexcept { return FOverLimit; }

  // The consumer took a batch of Bytes from the queue at Now.
  void Completed(uint64_t Bytes, int64_t Now) noexcept {
    if (FHoldStart == 0) FHoldStart = Now;
    if (FOverLimit) {
      FLimit = std::min(FMax, FLimit + std::max<uint64_t>(Bytes, 1));
      FOverLimit = false;
      FLeastSlack = UINT64_MAX;
      FHoldStart = Now;
      return;
    }
    FLeastSlack = std::min(FLeastSlack, FLimit > Bytes ? FLimit - Bytes : 0);
    if (Now - FHoldStart >= FHoldNs) {
      FLimit = std::max(FMin, FLimit - std::min(FLimit, FLeastSlack));
      FLeastSlack = UINT64_MAX;
      FHoldStart = Now;
    }
  }

 private:
  const uint64_t FMin;
  const uint64_t FMax;
  const int64_t FHoldNs;
  uint64_t FLimit;
  uint64_t FLeastSlack;  // least unused room of the batches in this hold time
  int64_t FHoldStart = 0;
  bool FOverLimit = false;
};

}  // namespace qs
