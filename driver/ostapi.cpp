#include "driver/ostapi.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "driver/Driver.Device.h"

namespace qs {

// The core's record is the driver's with the first 8 bytes of its 16-byte link area cut off, and
// the driver never touches the link area of a caller's record: so a core record at p is passed
// as a driver record at p - 8, and frames move between the driver's pool and the core's buffers
// without a copy in between. The 8 bytes before p are never read or written.
inline constexpr size_t kLayoutShift = sizeof(ostdrv::PACKET_RECORD) - sizeof(PACKET_RECORD);
static_assert(kLayoutShift == 8);
static_assert(offsetof(ostdrv::PACKET_RECORD, DeviceFlags) == offsetof(PACKET_RECORD, DeviceFlags) + kLayoutShift);
static_assert(offsetof(ostdrv::PACKET_RECORD, Reserved) == offsetof(PACKET_RECORD, Reserved) + kLayoutShift);
static_assert(offsetof(ostdrv::PACKET_RECORD, Frame) == offsetof(PACKET_RECORD, Frame) + kLayoutShift);

uint64_t AsDriverRecord(const PACKET_RECORD* record) {
  return record == nullptr ? 0 : static_cast<uint64_t>(reinterpret_cast<uintptr_t>(record) - kLayoutShift);
}

// Scratch space for one batch request in the driver's form.
struct TBatchScratch {
  uint8_t Request[ostdrv::kBatchHeaderSize + 8 * kMaxBatchPackets];
};

struct TOstapiHandle {
  std::unique_ptr<ostdrv::TDeviceFile> File;
  std::mutex Lock;
  std::vector<std::unique_ptr<TBatchScratch>> Free;  // guarded by Lock

  std::unique_ptr<TBatchScratch> TakeScratch() {
    {
      std::lock_guard guard(Lock);
      if (!Free.empty()) {
        auto s = std::move(Free.back());
        Free.pop_back();
        return s;
      }
    }
    return std::make_unique<TBatchScratch>();
  }
  void GiveBack(std::unique_ptr<TBatchScratch> s) {
    std::lock_guard guard(Lock);
    Free.push_back(std::move(s));
  }
};

namespace {

bool Call(OSTAPI_HANDLE handle, uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
          uint32_t* bytes = nullptr) {
  uint32_t done = 0;
  uint32_t status = OstDeviceIoControl(handle, code, in, inLength, out, outLength, &done);
  if (bytes != nullptr) *bytes = done;
  return status == ostdrv::kStatusSuccess;
}

uint32_t PrepareBatch(const MULTI_PACKET_REQUEST& request, TBatchScratch& scratch) {
  uint32_t n = request.PacketsCount > kMaxBatchPackets ? kMaxBatchPackets : request.PacketsCount;
  uint64_t handle = request.AdapterHandle;
  std::memcpy(scratch.Request, &handle, 8);
  std::memcpy(scratch.Request + 8, &n, 4);
  std::memset(scratch.Request + 12, 0, 4);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t pointer = AsDriverRecord(request.Packets[i]);
    std::memcpy(scratch.Request + ostdrv::kBatchHeaderSize + size_t{i} * 8, &pointer, 8);
  }
  return ostdrv::kBatchHeaderSize + 8 * n;
}

bool SendBatch(OSTAPI_HANDLE handle, const MULTI_PACKET_REQUEST* request, uint32_t code) {
  if (handle == nullptr || request == nullptr) return false;
  auto scratch = handle->TakeScratch();
  uint32_t length = PrepareBatch(*request, *scratch);
  bool ok = Call(handle, code, scratch->Request, length, nullptr, 0);
  handle->GiveBack(std::move(scratch));
  return ok;
}

bool SetEvent(OSTAPI_HANDLE handle, uint32_t code, int event) {
  uint64_t value = event < 0 ? 0 : static_cast<uint64_t>(event);
  return Call(handle, code, &value, 8, nullptr, 0);
}

bool Oid(OSTAPI_HANDLE handle, uint32_t code, uint32_t adapterHandle, uint32_t oid, uint32_t* value) {
  uint8_t request[ostdrv::kOidHeaderSize + 4] = {};
  uint64_t adapter = adapterHandle;
  uint32_t length = 4;
  std::memcpy(request, &adapter, 8);
  std::memcpy(request + 8, &oid, 4);
  std::memcpy(request + 12, &length, 4);
  std::memcpy(request + 16, value, 4);
  if (!Call(handle, code, request, sizeof(request), request, sizeof(request))) return false;
  std::memcpy(value, request + 16, 4);
  return true;
}

}  // namespace

uint32_t OstDeviceIoControl(OSTAPI_HANDLE handle, uint32_t code, const void* in, uint32_t inLength, void* out,
                            uint32_t outLength, uint32_t* bytes) {
  uint32_t done = 0;
  uint32_t status = ostdrv::kStatusInvalidParameter;
  if (handle != nullptr && handle->File)
    status = handle->File->Device->DeviceIoControl(handle->File.get(), code, in, inLength, out, outLength, done);
  if (bytes != nullptr) *bytes = done;
  return status;
}

OSTAPI_HANDLE OpenFilterDriver(const char* driverName) {
  if (driverName == nullptr) return nullptr;
  auto file = ostdrv::TControlDevice::Open(driverName);
  if (!file) return nullptr;
  auto handle = std::make_unique<TOstapiHandle>();
  handle->File = std::move(file);
  return handle.release();
}

bool IsDriverLoaded(OSTAPI_HANDLE handle) { return handle != nullptr && handle->File != nullptr; }

void CloseFilterDriver(OSTAPI_HANDLE handle) {
  std::unique_ptr<TOstapiHandle> owned(handle);
  if (!owned || !owned->File) return;
  auto device = owned->File->Device;
  device->Cleanup(*owned->File);
  device->Close(std::move(owned->File));
}

bool GetBoundAdaptersInfo(OSTAPI_HANDLE handle, BOUND_ADAPTERS_INFO* adapters) {
  if (adapters == nullptr) return false;
  auto list = std::make_unique<ostdrv::BOUND_ADAPTER_LIST>();
  if (!Call(handle, ostdrv::IOCTL_GET_ADAPTER_LIST, nullptr, 0, list.get(), sizeof(*list))) return false;
  std::memset(adapters, 0, sizeof(*adapters));
  uint32_t n = 0;
  for (uint32_t i = 0; i < list->Count && i < ostdrv::kMaxAdapters; ++i) {
    if (list->Handles[i] > UINT32_MAX) continue;  // cannot be named in the compact form
    std::memcpy(adapters->Names[n], list->Names[i], 255);
    adapters->Handles[n] = static_cast<uint32_t>(list->Handles[i]);
    adapters->Medium[n] = list->Medium[i];
    std::memcpy(adapters->HwAddress[n], list->HwAddress[i], 6);
    adapters->Mtu[n] = list->Mtu[i];
    ++n;
  }
  adapters->Count = n;
  return true;
}

bool GetAdapterFriendlyName(const char* internalName, char* friendlyName, uint32_t friendlyNameLength) {
  if (internalName == nullptr || friendlyName == nullptr) return false;
  size_t length = strnlen(internalName, 256);
  if (length == 0 || length >= friendlyNameLength) return false;
  std::memcpy(friendlyName, internalName, length);
  friendlyName[length] = '\0';
  return true;
}

bool SetAdapterMode(OSTAPI_HANDLE handle, const ADAPTER_MODE* mode) {
  if (mode == nullptr) return false;
  ostdrv::ADAPTER_MODE_REQUEST request{mode->AdapterHandle, mode->Flags};
  return Call(handle, ostdrv::IOCTL_SET_ADAPTER_MODE, &request, sizeof(request), nullptr, 0);
}

bool GetAdapterMode(OSTAPI_HANDLE handle, ADAPTER_MODE* mode) {
  if (mode == nullptr) return false;
  ostdrv::ADAPTER_MODE_REQUEST request{mode->AdapterHandle, 0};
  if (!Call(handle, ostdrv::IOCTL_GET_ADAPTER_MODE, &request, sizeof(request), &request, sizeof(request)))
    return false;
  mode->Flags = request.Flags;
  return true;
}

bool SetPacketEvent(OSTAPI_HANDLE handle, uint32_t adapterHandle, int event) {
  ostdrv::ADAPTER_EVENT_REQUEST request{adapterHandle, event < 0 ? 0 : static_cast<uint64_t>(event)};
  return Call(handle, ostdrv::IOCTL_SET_PACKET_EVENT, &request, sizeof(request), nullptr, 0);
}

bool SetAdapterPollMode(OSTAPI_HANDLE handle, uint32_t adapterHandle, bool on, int* waitHandle) {
  if (on && waitHandle == nullptr) return false;
  ostdrv::ADAPTER_POLL_REQUEST request{adapterHandle, on ? 1u : 0u, 0, -1};
  if (!Call(handle, ostdrv::IOCTL_SET_ADAPTER_POLL_MODE, &request, sizeof(request), &request, sizeof(request)))
    return false;
  if (on) *waitHandle = static_cast<int>(request.WaitHandle);
  return true;
}

bool ReadPackets(OSTAPI_HANDLE handle, MULTI_PACKET_REQUEST* request) {
  if (handle == nullptr || request == nullptr) return false;
  request->PacketsSuccess = 0;
  auto scratch = handle->TakeScratch();
  uint32_t length = PrepareBatch(*request, *scratch);
  // The driver fills the callers' records themselves, in order, up to the first empty slot.
  bool ok = Call(handle, ostdrv::IOCTL_READ_PACKETS, scratch->Request, length, scratch->Request, length);
  if (ok) {
    uint32_t filled;
    std::memcpy(&filled, scratch->Request + 12, 4);
    request->PacketsSuccess = filled;
  }
  handle->GiveBack(std::move(scratch));
  return ok;
}

bool FlushAdapterPacketQueue(OSTAPI_HANDLE handle, uint32_t adapterHandle) {
  uint64_t adapter = adapterHandle;
  return Call(handle, ostdrv::IOCTL_FLUSH_ADAPTER_QUEUE, &adapter, 8, nullptr, 0);
}

bool GetAdapterQueueStats(OSTAPI_HANDLE handle, uint32_t adapterHandle, ADAPTER_QUEUE_STATS* stats) {
  if (stats == nullptr) return false;
  uint64_t adapter = adapterHandle;
  return Call(handle, ostdrv::IOCTL_GET_ADAPTER_QUEUE_STATS, &adapter, 8, stats, sizeof *stats);
}

bool GetAdapterPacketQueueSize(OSTAPI_HANDLE handle, uint32_t adapterHandle, uint32_t* size) {
  if (size == nullptr) return false;
  uint64_t adapter = adapterHandle;
  return Call(handle, ostdrv::IOCTL_GET_ADAPTER_QUEUE_SIZE, &adapter, 8, size, 4);
}

bool GetHwPacketFilter(OSTAPI_HANDLE handle, uint32_t adapterHandle, uint32_t* filter) {
  if (filter == nullptr) return false;
  uint32_t value = 0;
  if (!Oid(handle, ostdrv::IOCTL_QUERY_OID, adapterHandle, OID_GEN_CURRENT_PACKET_FILTER, &value)) return false;
  *filter = value;
  return true;
}

bool SetHwPacketFilter(OSTAPI_HANDLE handle, uint32_t adapterHandle, uint32_t filter) {
  return Oid(handle, ostdrv::IOCTL_SET_OID, adapterHandle, OID_GEN_CURRENT_PACKET_FILTER, &filter);
}

bool SetAdapterListChangeEvent(OSTAPI_HANDLE handle, int event) {
  return SetEvent(handle, ostdrv::IOCTL_SET_ADAPTER_LIST_CHANGE_EVENT, event);
}

bool SendPacketsToAdapter(OSTAPI_HANDLE handle, const MULTI_PACKET_REQUEST* request) {
  return SendBatch(handle, request, ostdrv::IOCTL_SEND_PACKETS_TO_ADAPTER);
}

bool SendPacketsToStack(OSTAPI_HANDLE handle, const MULTI_PACKET_REQUEST* request) {
  return SendBatch(handle, request, ostdrv::IOCTL_SEND_PACKETS_TO_PROTOCOLS);
}

bool SetPacketFilterTable(OSTAPI_HANDLE handle, const void* table, size_t size) {
  if (table == nullptr || size > UINT32_MAX) return false;
  return Call(handle, ostdrv::IOCTL_SET_FILTER_TABLE, table, static_cast<uint32_t>(size), nullptr, 0);
}

bool ResetPacketFilterTable(OSTAPI_HANDLE handle) {
  return Call(handle, ostdrv::IOCTL_RESET_FILTER_TABLE, nullptr, 0, nullptr, 0);
}

}  // namespace qs
