#include "driver/Driver.DataPath.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace qs::ostdrv {
namespace {

constexpr uint32_t kWwanMaxPayload = 1500;

bool IsUnicast(const uint8_t* destination) { return (destination[0] & 1) == 0; }

// The module whose reader polls its port on this thread, if any.
thread_local const TFilterModule* tPolledModule = nullptr;

// Records linked through their link areas, in order.
struct TRecordChain {
  PACKET_RECORD* Head = nullptr;
  PACKET_RECORD* Tail = nullptr;
  uint32_t Count = 0;

  void Push(PACKET_RECORD* record) {
    TPacketQueue::SetNext(record, nullptr);
    if (Tail == nullptr)
      Head = record;
    else
      TPacketQueue::SetNext(Tail, record);
    Tail = record;
    ++Count;
  }
};

void ReleaseChain(TRecordPool& pool, PACKET_RECORD* record) {
  while (record != nullptr) {
    PACKET_RECORD* next = TPacketQueue::Next(record);
    pool.Release(record);
    record = next;
  }
}

void QueueForUser(TFilterModule& module, const TRecordChain& chain) {
  if (chain.Count == 0) return;
  // One lock for both: the event reference is stable while the lock is held, and a reader that
  // finds the queue empty after this has the signal waiting for it.
  std::lock_guard guard(module.QueueLock);
  module.Queue.Append(chain.Head, chain.Tail, chain.Count);
  if (tPolledModule != &module) module.PacketEvent.Signal();
}

// Copies one buffer into the record; false when the data cannot be mapped.
bool CopyBuffer(const TFilterModule& module, const TNetBufferList& list, const TNetBuffer& buffer,
                PACKET_RECORD& record) {
  if (!buffer.Mappable) return false;
  uint32_t size = static_cast<uint32_t>(buffer.Data.size());
  if (module.Medium == TNdisMedium::nmWirelessWan) {
    // The frames of a wireless-WAN adapter have no Ethernet header: give them an empty one.
    std::memset(record.Frame, 0, kEthernetHeaderLength);
    uint32_t n = size < kWwanMaxPayload ? size : kWwanMaxPayload;
    std::memcpy(record.Frame + kEthernetHeaderLength, buffer.Data.data(), n);
    record.Length = kEthernetHeaderLength + n;
  } else {
    uint32_t n = size < kMaxFrameLength ? size : kMaxFrameLength;
    std::memcpy(record.Frame, buffer.Data.data(), n);
    record.Length = n;
  }
  record.Ieee8021QInfo = list.Ieee8021QInfo;
  if (module.Medium == TNdisMedium::nmWirelessWan && record.Length > kEthernetHeaderLength) {
    record.Frame[12] = static_cast<uint8_t>(list.FrameType >> 8);
    record.Frame[13] = static_cast<uint8_t>(list.FrameType);
  }
  return true;
}

// One NET_BUFFER_LIST; true when the list passes on unchanged, false when it was consumed.
bool PerListStep(TFilterDriver& driver, TFilterModule& module, const TNetBufferList& list, bool receive) {
  const uint32_t mode = module.Mode.load(std::memory_order_relaxed);
  if (mode == 0) return true;

  if (receive && list.Loopback) {
    if ((mode & kModeLoopbackFilter) == 0) return true;
    if ((mode & kModeLoopbackDrop) && module.Medium != TNdisMedium::nmWirelessWan && !list.Buffers.empty()) {
      const TNetBuffer& first = list.Buffers.front();
      if (first.Mappable && first.Data.size() >= kEthernetHeaderLength &&
          (IsUnicast(first.Data.data()) || module.Medium == TNdisMedium::nmWan))
        return false;
    }
  }

  if (list.Buffers.empty()) return !receive;

  TRecordPool& pool = driver.Pool();
  TRecordChain taken;
  bool consume = false;
  const uint32_t direction = receive ? kDirReceive : kDirSend;
  for (const TNetBuffer& buffer : list.Buffers) {
    PACKET_RECORD* record = pool.TakeCounted();
    if (record == nullptr) record = pool.TakeReserve();
    if (record == nullptr) {
      ReleaseChain(pool, taken.Head);
      return false;
    }
    if (!CopyBuffer(module, list, buffer, *record)) {
      pool.Release(record);
      continue;
    }
    uint32_t result = ClassifyRecord(driver, module, *record, direction);
    record->Reserved[0] = result;
    if (result != kResultPass && result != kResultListen) consume = true;
    taken.Push(record);
  }

  TRecordChain toQueue;
  PACKET_RECORD* record = taken.Head;
  while (record != nullptr) {
    PACKET_RECORD* next = TPacketQueue::Next(record);
    const uint32_t result = record->Reserved[0];
    const bool counted = TRecordPool::IsCounted(*record);
    bool keep = false;
    if (!consume) {
      keep = result == kResultListen && counted;
    } else if (result == kResultPass) {
      InjectRecord(module, *record, receive);
    } else if (result == kResultRedirect || result == kResultRedirectForeign) {
      keep = counted;
    } else if (result == kResultListen) {
      InjectRecord(module, *record, receive);
      keep = counted;
    }
    if (keep)
      toQueue.Push(record);
    else
      pool.Release(record);
    record = next;
  }
  QueueForUser(module, toQueue);
  return !consume;
}

}  // namespace

TReaderPollScope::TReaderPollScope(const TFilterModule& module) noexcept { tPolledModule = &module; }
TReaderPollScope::~TReaderPollScope() { tPolledModule = nullptr; }

uint32_t ClassifyRecord(TFilterDriver& driver, TFilterModule& module, PACKET_RECORD& record, uint32_t direction) {
  const uint32_t mode = module.Mode.load(std::memory_order_relaxed);
  record.DeviceFlags = direction;
  const bool receive = direction == kDirReceive;
  const uint32_t divertBits = receive ? (kModeRecvRedirect | kModeRecvListen) : (kModeSendRedirect | kModeSendListen);
  if (mode & divertBits) {
    uint32_t action = driver.FilterTable().Lookup(module.Handle, record);
    if (action == kResultPass || action == kResultDrop) return action;
  }
  if (receive) {
    if (mode & kModeRecvRedirect) return kResultRedirect;
    if ((mode & kModeRecvForeignUnicast) && record.Length >= 6 && IsUnicast(record.Frame)) {
      uint8_t current[6];
      {
        std::lock_guard guard(module.AdapterLock);
        std::memcpy(current, module.CurrentAddress, 6);
      }
      if (std::memcmp(record.Frame, current, 6) != 0) return kResultRedirectForeign;
    }
    if (mode & kModeRecvListen) return kResultListen;
    return kResultPass;
  }
  if (mode & kModeSendRedirect) return kResultRedirect;
  if (mode & kModeSendListen) return kResultListen;
  return kResultPass;
}

namespace {

// Fills the list and its one buffer for the record; false when the record must not be injected.
bool PrepareInjection(const TFilterModule& module, const PACKET_RECORD& record, bool upwards, TNetBuffer& buffer,
                      TNetBufferList& list) {
  const uint32_t length = record.Length;
  if (length > kMaxFrameLength || (!upwards && length == 0)) return false;
  const uint8_t* data = record.Frame;
  uint32_t size = length;
  list = TNetBufferList{};
  if (module.Medium == TNdisMedium::nmWirelessWan) {
    if (length < kEthernetHeaderLength + 1) return false;
    data += kEthernetHeaderLength;
    size -= kEthernetHeaderLength;
    list.FrameType = static_cast<uint16_t>(record.Frame[12] << 8 | record.Frame[13]);
    list.IsIPv4 = list.FrameType == 0x0800;
    list.IsIPv6 = list.FrameType == 0x86DD;
  }
  buffer = TNetBuffer{std::span<const uint8_t>(data, size), true};
  list.Buffers = std::span<const TNetBuffer>(&buffer, 1);
  list.Ieee8021QInfo = record.Ieee8021QInfo;
  list.Own = true;
  return true;
}

}  // namespace

bool InjectRecord(TFilterModule& module, const PACKET_RECORD& record, bool upwards) {
  const PACKET_RECORD* one[1] = {&record};
  return InjectRecords(module, one, upwards) == 1;
}

size_t InjectRecords(TFilterModule& module, std::span<const PACKET_RECORD* const> records, bool upwards) {
  std::array<TNetBuffer, kMaxInjectBatch> buffers;
  std::array<TNetBufferList, kMaxInjectBatch> lists;
  std::array<const TNetBufferList*, kMaxInjectBatch> chain;
  size_t n = 0;
  for (const PACKET_RECORD* record : records.first(std::min(records.size(), kMaxInjectBatch))) {
    if (record == nullptr || !PrepareInjection(module, *record, upwards, buffers[n], lists[n])) continue;
    chain[n] = &lists[n];
    ++n;
  }
  if (n == 0) return 0;
  // Counted as outstanding before the state test, so a pause that has seen the counter at 0
  // knows no injection can still reach the port. The port copies the frames before it returns,
  // which completes the filter's own lists.
  std::atomic<int32_t>& outstanding = upwards ? module.OutstandingIndications : module.OutstandingSends;
  outstanding.fetch_add(1);
  const bool running = module.IsRunning();
  if (running) {
    if (upwards)
      module.Port.IndicateReceiveNetBufferLists(std::span(chain.data(), n));
    else
      module.Port.SendNetBufferLists(std::span(chain.data(), n));
  }
  outstanding.fetch_sub(1);
  return running ? n : 0;
}

void SendHandler(TFilterDriver& driver, TFilterModule& module, std::span<const TNetBufferList* const> lists) {
  if (!module.IsRunning()) {
    for (const TNetBufferList* list : lists) module.Port.SendNetBufferListsComplete(*list, kNdisStatusPaused);
    return;
  }
  for (const TNetBufferList* list : lists) {
    if (PerListStep(driver, module, *list, false)) {
      const TNetBufferList* one[1] = {list};
      module.Port.SendNetBufferLists(one);
    } else {
      module.Port.SendNetBufferListsComplete(*list, kNdisStatusSuccess);
    }
  }
}

void ReceiveHandler(TFilterDriver& driver, TFilterModule& module, std::span<const TNetBufferList* const> lists,
                    bool resources) {
  if (!module.IsRunning()) {
    if (!resources)
      for (const TNetBufferList* list : lists) module.Port.ReturnNetBufferLists(*list);
    return;
  }
  if (resources) {
    for (const TNetBufferList* list : lists)
      if (PerListStep(driver, module, *list, true)) {
        const TNetBufferList* one[1] = {list};
        module.Port.IndicateReceiveNetBufferLists(one);
      }
    return;
  }
  // Passed lists go up chained in their order, in as few calls as the chain buffer allows.
  std::array<const TNetBufferList*, 256> passed;
  size_t count = 0;
  bool allPassed = true;
  for (const TNetBufferList* list : lists) {
    if (PerListStep(driver, module, *list, true)) {
      passed[count++] = list;
      if (count == passed.size()) {
        module.Port.IndicateReceiveNetBufferLists(std::span(passed.data(), count));
        count = 0;
        allPassed = false;
      }
    } else {
      allPassed = false;
      module.Port.ReturnNetBufferLists(*list);
    }
  }
  if (allPassed && count == lists.size()) {
    module.Port.IndicateReceiveNetBufferLists(lists);
  } else if (count > 0) {
    module.Port.IndicateReceiveNetBufferLists(std::span(passed.data(), count));
  }
}

}  // namespace qs::ostdrv
