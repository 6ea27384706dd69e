#include "driver/Driver.Adapter.h"

#include <algorithm>
#include <cstring>

namespace qs::ostdrv {

PACKET_RECORD* TPacketQueue::Next(const PACKET_RECORD* record) {
  PACKET_RECORD* next;
  std::memcpy(&next, record->LinkArea, sizeof(next));
  return next;
}

void TPacketQueue::SetNext(PACKET_RECORD* record, PACKET_RECORD* next) {
  std::memcpy(record->LinkArea, &next, sizeof(next));
}

void TPacketQueue::Append(PACKET_RECORD* head, PACKET_RECORD* tail, uint32_t count) {
  if (head == nullptr) return;
  SetNext(tail, nullptr);
  if (tail_ == nullptr)
    head_ = head;
  else
    SetNext(tail_, head);
  tail_ = tail;
  size_ += count;
}

PACKET_RECORD* TPacketQueue::PopHead() {
  PACKET_RECORD* record = head_;
  if (record == nullptr) return nullptr;
  head_ = Next(record);
  if (head_ == nullptr) tail_ = nullptr;
  --size_;
  return record;
}

PACKET_RECORD* TPacketQueue::TakeAll() {
  PACKET_RECORD* all = head_;
  head_ = tail_ = nullptr;
  size_ = 0;
  return all;
}

TFilterModule::TFilterModule(uint64_t handle, INdisAdapterPort& port, const TFilterAttachParameters& params)
    : Handle(handle),
      Port(port),
      FilterModuleName(params.FilterModuleName),
      BaseMiniportInstanceName(params.BaseMiniportInstanceName),
      BaseMiniportName(params.BaseMiniportName),
      IfIndex(params.IfIndex),
      Medium(params.Medium) {
  std::memcpy(AnsiName, BaseMiniportName.data(), std::min<size_t>(BaseMiniportName.size(), 255));
  size_t macLen = std::min<uint32_t>(params.MacAddressLength, 6);
  if (Medium == TNdisMedium::nm8023)
    std::memcpy(CurrentAddress, params.CurrentMacAddress, macLen);
  else
    std::memcpy(WanLocalAddress, params.CurrentMacAddress, macLen);
}

}  // namespace qs::ostdrv
