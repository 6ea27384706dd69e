#include "driver/Driver.Pool.h"

#include <cstring>

namespace qs::ostdrv {

TRecordPool::TRecordPool() : records_(std::make_unique<PACKET_RECORD[]>(kPoolSize)) {
  free_.reserve(kPoolSize);
  for (uint32_t i = kPoolSize; i > 0; --i) free_.push_back(&records_[i - 1]);
}

PACKET_RECORD* TRecordPool::Take(bool counted) {
  PACKET_RECORD* record = nullptr;
  {
    std::lock_guard guard(lock_);
    if (free_.empty()) return nullptr;
    if (counted && kPoolSize - countedInUse_ < kUncountedMinimum) return nullptr;
    record = free_.back();
    free_.pop_back();
    if (counted) ++countedInUse_;
  }
  // The frame bytes beyond the length are never read, so zeroing the header is enough.
  std::memset(record, 0, kRecordHeaderEnd);
  record->FilterId = kNoFilterId;
  record->Reserved[1] = counted ? 0 : 1;
  return record;
}

PACKET_RECORD* TRecordPool::TakeCounted() { return Take(true); }
PACKET_RECORD* TRecordPool::TakeReserve() { return Take(false); }

void TRecordPool::Release(PACKET_RECORD* record) { Release(std::span<PACKET_RECORD* const>(&record, 1)); }

void TRecordPool::Release(std::span<PACKET_RECORD* const> records) {
  std::lock_guard guard(lock_);
  for (PACKET_RECORD* record : records) {
    if (record == nullptr) continue;
    if (IsCounted(*record) && countedInUse_ > 0) --countedInUse_;
    free_.push_back(record);
  }
}

uint32_t TRecordPool::CountedInUse() const {
  std::lock_guard guard(lock_);
  return countedInUse_;
}

uint32_t TRecordPool::FreeRecords() const {
  std::lock_guard guard(lock_);
  return static_cast<uint32_t>(free_.size());
}

}  // namespace qs::ostdrv
