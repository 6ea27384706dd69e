#include "driver/Driver.Device.h"

#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "driver/Driver.DataPath.h"

namespace qs::ostdrv {
namespace {

// The object namespace: device names to devices.
struct TDeviceDirectory {
  std::mutex Lock;
  std::map<std::string, std::shared_ptr<TControlDevice>> Devices;  // guarded by Lock
};

TDeviceDirectory& Directory() {
  static TDeviceDirectory directory;
  return directory;
}

template <typename T>
T Read(const uint8_t* buffer, size_t offset) {
  T value;
  std::memcpy(&value, buffer + offset, sizeof(T));
  return value;
}

template <typename T>
void Write(uint8_t* buffer, size_t offset, T value) {
  std::memcpy(buffer + offset, &value, sizeof(T));
}

bool IsError(uint32_t status) { return (status >> 30) == 3; }

PACKET_RECORD* RecordAt(uint64_t pointer) { return reinterpret_cast<PACKET_RECORD*>(static_cast<uintptr_t>(pointer)); }

// Reading copies the header fields and the frame, never the link area, never past the record.
void CopyToCaller(const PACKET_RECORD& from, PACKET_RECORD& to) {
  uint32_t length = ClampedLength(from.Length);
  std::memcpy(reinterpret_cast<uint8_t*>(&to) + 16, reinterpret_cast<const uint8_t*>(&from) + 16,
              kRecordHeaderEnd - 16 + length);
}

// Copies a caller's header fields and frame (length already checked) into a pool record.
void CopyFromCaller(const PACKET_RECORD& from, PACKET_RECORD& to) {
  // The link area and the reserved words stay the pool's: the second reserved word is the
  // record's pool mark, and a caller's bytes there would release it the other way it was taken.
  to.DeviceFlags = from.DeviceFlags;
  to.Length = from.Length;
  to.PacketFlags = from.PacketFlags;
  to.Ieee8021QInfo = from.Ieee8021QInfo;
  to.FilterId = from.FilterId;
  std::memcpy(to.Frame, from.Frame, from.Length);
}

constexpr uint32_t kFail = kStatusUnsuccessful;

// A read of a polled adapter for `wanted` records takes in first what waits at its lower edge,
// for this reader: no more than the read can take beside what the queue holds already, so frames
// wait on the wire (where the backend sees how long they wait) rather than in the queue.
void PollPort(TFilterModule& adapter, uint32_t wanted) {
  if (!adapter.Polled.load(std::memory_order_relaxed)) return;
  uint32_t queued;
  {
    std::lock_guard guard(adapter.QueueLock);
    queued = adapter.Queue.Size();
  }
  if (queued >= wanted) return;
  TReaderPollScope scope(adapter);
  adapter.Port.Poll(wanted - queued);
}

}  // namespace

TControlDevice::TControlDevice(std::shared_ptr<TFilterDriver> driver) : driver_(std::move(driver)) {}

void TControlDevice::Register(const std::string& name, std::shared_ptr<TControlDevice> device) {
  std::lock_guard guard(Directory().Lock);
  Directory().Devices[name] = std::move(device);
}

void TControlDevice::Unregister(const std::string& name) {
  std::shared_ptr<TControlDevice> gone;
  std::lock_guard guard(Directory().Lock);
  auto it = Directory().Devices.find(name);
  if (it == Directory().Devices.end()) return;
  gone = std::move(it->second);
  Directory().Devices.erase(it);
}

std::unique_ptr<TDeviceFile> TControlDevice::Open(const std::string& name) {
  std::shared_ptr<TControlDevice> device;
  {
    std::lock_guard guard(Directory().Lock);
    auto it = Directory().Devices.find(name);
    if (it == Directory().Devices.end()) return nullptr;
    device = it->second;
  }
  return device->Create();
}

std::unique_ptr<TDeviceFile> TControlDevice::Create() {
  openCount_.fetch_add(1);
  auto file = std::make_unique<TDeviceFile>(shared_from_this());
  TestLastClose();
  return file;
}

void TControlDevice::Cleanup(TDeviceFile&) { TestLastClose(); }

void TControlDevice::Close(std::unique_ptr<TDeviceFile> file) {
  if (!file) return;
  file.reset();
  openCount_.fetch_sub(1);
  TestLastClose();
}

void TControlDevice::TestLastClose() {
  if (openCount_.load() != 0) return;
  // Diversion, queues, packet events and the filter table live only while someone has the
  // device open; the two global events survive.
  for (const auto& adapter : driver_->Adapters()) driver_->ResetPacketQueue(*adapter);
  driver_->FilterTable().Reset();
}

uint32_t TControlDevice::DeviceIoControl(const TDeviceFile* file, uint32_t code, const void* in, uint32_t inLength,
                                         void* out, uint32_t outLength, uint32_t& bytes) {
  bytes = 0;
  if (file == nullptr) return kStatusUnsuccessful;
  if ((inLength > 0 && in == nullptr) || (outLength > 0 && out == nullptr)) return kStatusInvalidParameter;
  // The shared system buffer, on the stack for the common small requests.
  const size_t size = inLength > outLength ? inLength : outLength;
  std::array<uint8_t, 4096> small;
  std::vector<uint8_t> large;
  uint8_t* buffer = small.data();
  if (size > small.size()) {
    large.resize(size);
    buffer = large.data();
  } else {
    std::memset(buffer, 0, size);
  }
  if (inLength > 0) std::memcpy(buffer, in, inLength);

  uint32_t count = 0;
  uint32_t status;
  if (code == IOCTL_SET_OID || code == IOCTL_QUERY_OID) {
    status = OidRequest(code, buffer, inLength, outLength, count);
  } else {
    status = Dispatch(code, buffer, inLength, outLength, count) == 0 ? kStatusSuccess : kStatusInvalidParameter;
    if (status != kStatusSuccess) count = 0;
  }
  if (IsError(status)) return status;
  if (count > outLength) count = outLength;
  if (count > 0) std::memcpy(out, buffer, count);
  bytes = count;
  return status;
}

uint32_t TControlDevice::OidRequest(uint32_t code, uint8_t* buffer, uint32_t inLength, uint32_t outLength,
                                    uint32_t& bytes) {
  if (inLength < kOidHeaderSize + 1 || inLength != outLength) return kStatusInvalidParameter;
  const uint32_t length = Read<uint32_t>(buffer, 12);
  if (uint64_t{inLength} < uint64_t{kOidHeaderSize} + length) return kStatusInvalidParameter;
  auto adapter = driver_->LookupRunning(Read<uint64_t>(buffer, 0));
  if (!adapter) return kStatusInvalidParameter;
  bool pending = false;
  uint32_t done = 0;
  const TOidRequestType type = code == IOCTL_SET_OID ? TOidRequestType::ortSet : TOidRequestType::ortQuery;
  NDIS_STATUS status =
      driver_->OwnOidRequest(*adapter, type, Read<uint32_t>(buffer, 8), buffer + kOidHeaderSize, length, pending, done);
  if (pending) {
    Write<uint32_t>(buffer, 12, done);
    bytes = inLength;
    return status;
  }
  if (status == kNdisStatusSuccess) bytes = inLength;
  return status;
}

uint32_t TControlDevice::Dispatch(uint32_t code, uint8_t* buffer, uint32_t inLength, uint32_t outLength,
                                  uint32_t& bytes) {
  TFilterDriver& driver = *driver_;
  auto adapterAt0 = [&]() { return driver.LookupRunning(Read<uint64_t>(buffer, 0)); };

  switch (code) {
    case IOCTL_GET_VERSION:
      if (outLength < 4) return kFail;
      Write<uint32_t>(buffer, 0, kDriverVersion);
      bytes = 4;
      return 0;

    case IOCTL_GET_ADAPTER_LIST: {
      if (outLength < sizeof(BOUND_ADAPTER_LIST)) return kFail;
      auto list = std::make_unique<BOUND_ADAPTER_LIST>();
      std::memset(list.get(), 0, sizeof(BOUND_ADAPTER_LIST));
      uint32_t i = 0;
      for (const auto& a : driver.Adapters()) {
        if (i == kMaxAdapters) break;
        std::memcpy(list->Names[i], a->AnsiName, sizeof(a->AnsiName));
        list->Handles[i] = a->Handle;
        list->Medium[i] = static_cast<uint32_t>(a->Medium);
        std::lock_guard guard(a->AdapterLock);
        std::memcpy(list->HwAddress[i], a->Medium == TNdisMedium::nm8023 ? a->CurrentAddress : a->WanLocalAddress, 6);
        list->Mtu[i] = a->Mtu;
        ++i;
      }
      list->Count = i;
      std::memcpy(buffer, list.get(), sizeof(BOUND_ADAPTER_LIST));
      bytes = sizeof(BOUND_ADAPTER_LIST);
      return 0;
    }

    case IOCTL_SEND_PACKET_TO_ADAPTER:
    case IOCTL_SEND_PACKET_TO_PROTOCOLS: {
      if (inLength < sizeof(PACKET_REQUEST)) return kFail;
      const PACKET_RECORD* record = RecordAt(Read<uint64_t>(buffer, 8));
      if (record == nullptr || record->Length > kMaxFrameLength) return kFail;
      auto adapter = adapterAt0();
      if (code == IOCTL_SEND_PACKET_TO_ADAPTER) {
        if (adapter) InjectRecord(*adapter, *record, false);
        return 0;
      }
      PACKET_RECORD* copy = driver.Pool().TakeCounted();
      if (copy == nullptr) return kFail;
      CopyFromCaller(*record, *copy);
      if (adapter) InjectRecord(*adapter, *copy, true);
      driver.Pool().Release(copy);
      return 0;
    }

    case IOCTL_READ_PACKET: {
      if (inLength < sizeof(PACKET_REQUEST)) return kFail;
      auto adapter = adapterAt0();
      if (!adapter) return kStatusAdapterNotFound;
      PACKET_RECORD* target = RecordAt(Read<uint64_t>(buffer, 8));
      if (target == nullptr) return kFail;
      PollPort(*adapter, 1);
      PACKET_RECORD* record;
      {
        std::lock_guard guard(adapter->QueueLock);
        record = adapter->Queue.PopHead();
      }
      if (record == nullptr) return kFail;
      CopyToCaller(*record, *target);
      driver.Pool().Release(record);
      bytes = 16;
      return 0;
    }

    case IOCTL_SET_ADAPTER_MODE: {
      if (inLength < sizeof(ADAPTER_MODE_REQUEST)) return kFail;
      auto adapter = adapterAt0();
      if (!adapter) return kStatusAdapterNotFound;
      adapter->Mode.store(Read<uint32_t>(buffer, 8));
      return 0;
    }

    case IOCTL_FLUSH_ADAPTER_QUEUE: {
      if (inLength < 8) return kFail;
      auto adapter = adapterAt0();
      if (!adapter) return kStatusAdapterNotFound;
      driver.FlushQueue(*adapter);
      return 0;
    }

    case IOCTL_SET_PACKET_EVENT: {
      if (inLength < sizeof(ADAPTER_EVENT_REQUEST)) return kFail;
      auto adapter = adapterAt0();
      if (!adapter) return kStatusAdapterNotFound;
      return driver.SetPacketEvent(*adapter, Read<int64_t>(buffer, 8)) ? 0 : kFail;
    }

    case IOCTL_SET_ADAPTER_POLL_MODE: {
      if (inLength < sizeof(ADAPTER_POLL_REQUEST)) return kFail;
      auto adapter = adapterAt0();
      if (!adapter) return kStatusAdapterNotFound;
      if (Read<uint32_t>(buffer, 8) == 0) {
        if (adapter->Polled.exchange(false)) adapter->Port.StopPolling();
        return 0;
      }
      if (outLength < sizeof(ADAPTER_POLL_REQUEST)) return kFail;
      const int fd = adapter->Port.StartPolling();
      if (fd < 0) return kFail;
      adapter->Polled.store(true);
      Write<int64_t>(buffer, 16, fd);
      bytes = sizeof(ADAPTER_POLL_REQUEST);
      return 0;
    }

    case IOCTL_GET_ADAPTER_QUEUE_STATS: {
      if (inLength < 8 || outLength < sizeof(ADAPTER_QUEUE_STATS)) return kFail;
      auto adapter = adapterAt0();
      if (!adapter) return kStatusAdapterNotFound;
      const TPortQueueStats port = adapter->Port.QueueStats();
      const ADAPTER_QUEUE_STATS stats{port.AqmDrops, port.AqmMarks, port.RingDrops};
      std::memcpy(buffer, &stats, sizeof stats);
      bytes = sizeof stats;
      return 0;
    }

    case IOCTL_SET_WAN_EVENT:
      if (inLength < sizeof(GLOBAL_EVENT_REQUEST)) return kFail;
      return driver.SetWanEvent(Read<int64_t>(buffer, 0)) ? 0 : kFail;

    case IOCTL_SET_ADAPTER_LIST_CHANGE_EVENT:
      if (inLength < sizeof(GLOBAL_EVENT_REQUEST)) return kFail;
      return driver.SetAdapterListChangeEvent(Read<int64_t>(buffer, 0)) ? 0 : kFail;

    case IOCTL_GET_ADAPTER_QUEUE_SIZE: {
      if (inLength < 8 || outLength < 4) return kFail;
      auto adapter = adapterAt0();
      if (!adapter) return kStatusAdapterNotFound;
      uint32_t size;
      {
        std::lock_guard guard(adapter->QueueLock);
        size = adapter->Queue.Size();
      }
      Write<uint32_t>(buffer, 0, size);
      bytes = 4;
      return 0;
    }

    case IOCTL_GET_ADAPTER_MODE: {
      if (inLength < sizeof(ADAPTER_MODE_REQUEST) || outLength < sizeof(ADAPTER_MODE_REQUEST)) return kFail;
      auto adapter = adapterAt0();
      if (!adapter) return kStatusAdapterNotFound;
      Write<uint32_t>(buffer, 8, adapter->Mode.load());
      bytes = sizeof(ADAPTER_MODE_REQUEST);
      return 0;
    }

    case IOCTL_SET_FILTER_TABLE:
      return driver.FilterTable().Install(std::span<const uint8_t>(buffer, inLength)) ? 0 : kFail;

    case IOCTL_RESET_FILTER_TABLE:
      driver.FilterTable().Reset();
      return 0;

    case IOCTL_GET_FILTER_TABLE_SIZE:
      if (outLength < 4) return kFail;
      Write<uint32_t>(buffer, 0, driver.FilterTable().Count());
      bytes = 4;
      return 0;

    case IOCTL_GET_FILTER_TABLE:
    case IOCTL_GET_FILTER_TABLE_RESET: {
      uint32_t written = 0;
      if (!driver.FilterTable().Copy(std::span<uint8_t>(buffer, outLength), code == IOCTL_GET_FILTER_TABLE_RESET,
                                     written))
        return kFail;
      bytes = outLength;
      return 0;
    }

    case IOCTL_GET_WAN_LINKS: {
      if (inLength < 8 || outLength < sizeof(WAN_LINK_LIST)) return kFail;
      auto adapter = adapterAt0();
      if (!adapter) return kStatusAdapterNotFound;
      std::memset(buffer, 0, sizeof(WAN_LINK_LIST));
      uint32_t n = 0;
      {
        std::lock_guard guard(adapter->WanLinkLock);
        for (const WAN_LINK_INFO& link : adapter->WanLinks) {
          if (n == kMaxWanLinks) break;
          std::memcpy(buffer + 4 + size_t{n} * sizeof(WAN_LINK_INFO), &link, sizeof(link));
          ++n;
        }
      }
      Write<uint32_t>(buffer, 0, n);
      bytes = sizeof(WAN_LINK_LIST);
      return 0;
    }

    case IOCTL_SEND_PACKETS_TO_ADAPTER:
    case IOCTL_SEND_PACKETS_TO_PROTOCOLS:
    case IOCTL_READ_PACKETS: {
      if (inLength < kBatchHeaderSize + 8) return kFail;
      const uint32_t n = Read<uint32_t>(buffer, 8);
      // 64-bit arithmetic: a hostile slot count cannot wrap the length check.
      if (uint64_t{inLength} < uint64_t{kBatchHeaderSize} + uint64_t{8} * n) return kFail;
      auto slot = [&](uint32_t i) { return RecordAt(Read<uint64_t>(buffer, kBatchHeaderSize + size_t{i} * 8)); };

      if (code == IOCTL_READ_PACKETS) {
        if (outLength < inLength) return kFail;
        auto adapter = adapterAt0();
        if (!adapter) return kStatusAdapterNotFound;
        Write<uint32_t>(buffer, 12, 0);
        PollPort(*adapter, n);
        // In steps of up to 256 slots, up to the first one that is not a record: that many
        // queued records under one lock, copied out and given back to the pool without it.
        constexpr uint32_t kStep = 256;
        std::array<PACKET_RECORD*, kStep> targets;
        std::array<PACKET_RECORD*, kStep> records;
        uint32_t filled = 0;
        for (bool more = true; more && filled < n;) {
          uint32_t usable = 0;
          while (usable < kStep && filled + usable < n && (targets[usable] = slot(filled + usable)) != nullptr)
            ++usable;
          uint32_t taken = 0;
          {
            std::lock_guard guard(adapter->QueueLock);
            while (taken < usable && (records[taken] = adapter->Queue.PopHead()) != nullptr) ++taken;
          }
          for (uint32_t i = 0; i < taken; ++i) CopyToCaller(*records[i], *targets[i]);
          driver.Pool().Release(std::span<PACKET_RECORD* const>(records.data(), taken));
          filled += taken;
          more = taken == kStep;
        }
        Write<uint32_t>(buffer, 12, filled);
        if (filled == 0) return kFail;
        bytes = inLength;
        return 0;
      }

      auto adapter = adapterAt0();
      if (!adapter) return 0;  // silently not sent
      const bool up = code == IOCTL_SEND_PACKETS_TO_PROTOCOLS;
      // In steps of whole injection batches, each handed to the port in one call, in order.
      std::array<const PACKET_RECORD*, kMaxInjectBatch> batch;
      std::array<PACKET_RECORD*, kMaxInjectBatch> copies;
      // Upwards each frame holds a counted record until its step is done: small steps keep the
      // pool for the queues.
      const size_t step = up ? 32 : batch.size();
      for (uint32_t i = 0; i < n;) {
        size_t count = 0;
        for (; i < n && count < step; ++i) {
          const PACKET_RECORD* record = slot(i);
          if (record == nullptr || record->Length > kMaxFrameLength) continue;
          if (!up) {
            batch[count++] = record;
            continue;
          }
          // Upwards every frame travels in a counted pool record; one that finds none is skipped.
          PACKET_RECORD* copy = driver.Pool().TakeCounted();
          if (copy == nullptr) continue;
          CopyFromCaller(*record, *copy);
          copies[count] = copy;
          batch[count++] = copy;
        }
        InjectRecords(*adapter, std::span(batch.data(), count), up);
        if (up) driver.Pool().Release(std::span<PACKET_RECORD* const>(copies.data(), count));
      }
      return 0;
    }

    default:
      return kStatusInvalidParameter;
  }
}

}  // namespace qs::ostdrv
