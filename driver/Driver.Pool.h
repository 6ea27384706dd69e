#pragma once
// The fixed pool of 2048 packet records every frame travels in. Counted takes are what queues
// hold: they succeed only while at least 204 records are not counted as in use, so at most 1845
// counted records exist and the rest stays free for reserve takes, which carry a frame through
// one pass of the send or receive path. Thread safe (one lock, held briefly).

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "driver/Driver.Types.h"

namespace qs::ostdrv {

class TRecordPool {
 public:
  static constexpr uint32_t kPoolSize = 2048;
  static constexpr uint32_t kUncountedMinimum = 204;
  static constexpr uint32_t kCountedLimit = kPoolSize - kUncountedMinimum + 1;  // 1845

  TRecordPool();

  // A zeroed record header with filter identifier FFFFFFFF, or nullptr.
  PACKET_RECORD* TakeCounted();
  PACKET_RECORD* TakeReserve();
  // Back to the free list, counted or reserve by the record's pool mark.
  void Release(PACKET_RECORD* record);
  // Release for each record, under one lock.
  void Release(std::span<PACKET_RECORD* const> records);

  static bool IsCounted(const PACKET_RECORD& record) { return record.Reserved[1] == 0; }
  uint32_t CountedInUse() const;
  uint32_t FreeRecords() const;

 private:
  PACKET_RECORD* Take(bool counted);

  std::unique_ptr<PACKET_RECORD[]> records_;
  mutable std::mutex lock_;
  std::vector<PACKET_RECORD*> free_;  // guarded by lock_
  uint32_t countedInUse_ = 0;         // guarded by lock_
};

}  // namespace qs::ostdrv
