#pragma once
// `ostapi`, the filter library the core calls: each call is one control request on the
// in-process "OSTDRV" device. The core's records are the compact forms below (1558-byte
// PACKET_RECORD, 32-bit adapter handles); the library converts them to the driver's 64-bit forms
// and back. Events are eventfd descriptors (-1 for none). Every call answers false on any
// failure; the driver does not say which.
//
// Thread safety: one handle may be used from several threads at once.

#include <cstddef>
#include <cstdint>

#include "driver/Driver.Types.h"

namespace qs {

using OSTAPI_HANDLE = struct TOstapiHandle*;

inline constexpr uint32_t kMaxBatchPackets = 256;

#pragma pack(push, 1)
// One frame buffer as the core keeps it: the record with an 8-byte link area that the core does
// not use. DeviceFlags: 1 = stack to network (send), 2 = network to stack (receive).
using PACKET_RECORD = ostdrv::TPacketRecordLayout<8>;
static_assert(sizeof(PACKET_RECORD) == 1558);
static_assert(offsetof(PACKET_RECORD, DeviceFlags) == 8);
static_assert(offsetof(PACKET_RECORD, Frame) == 44);

// The adapter list as the core sees it (zero it before the call).
struct BOUND_ADAPTERS_INFO {
  uint32_t Count;
  char Names[256][256];
  uint32_t Handles[256];
  uint32_t Medium[256];
  uint8_t HwAddress[256][6];
  uint16_t Mtu[256];
};
static_assert(sizeof(BOUND_ADAPTERS_INFO) == 69636);

struct ADAPTER_MODE {
  uint32_t AdapterHandle;
  uint32_t Flags;  // 3 = divert both directions, 0 = stop
};
static_assert(sizeof(ADAPTER_MODE) == 8);
#pragma pack(pop)

// Read and send requests: up to 256 buffers.
struct MULTI_PACKET_REQUEST {
  uint32_t AdapterHandle;
  uint32_t PacketsCount;    // slots, at most 256
  uint32_t PacketsSuccess;  // filled (read)
  PACKET_RECORD* Packets[kMaxBatchPackets];
};

// The static filter table: a count, then `FILTER_ENTRY` records of 181 bytes.
using FILTER_ENTRY = ostdrv::FILTER_ENTRY;

OSTAPI_HANDLE OpenFilterDriver(const char* driverName);
bool IsDriverLoaded(OSTAPI_HANDLE handle);
void CloseFilterDriver(OSTAPI_HANDLE handle);
bool GetBoundAdaptersInfo(OSTAPI_HANDLE handle, BOUND_ADAPTERS_INFO* adapters);
// The friendly name of an adapter is its interface name, which is also its internal name.
bool GetAdapterFriendlyName(const char* internalName, char* friendlyName, uint32_t friendlyNameLength);
bool SetAdapterMode(OSTAPI_HANDLE handle, const ADAPTER_MODE* mode);
bool GetAdapterMode(OSTAPI_HANDLE handle, ADAPTER_MODE* mode);
bool SetPacketEvent(OSTAPI_HANDLE handle, uint32_t adapterHandle, int event);
bool ReadPackets(OSTAPI_HANDLE handle, MULTI_PACKET_REQUEST* request);
// Receive polling (an addition of this library): on, the adapter's reads take in the frames
// waiting on its wire in the reader's thread, and *waitHandle receives a descriptor (the caller
// closes it) that is readable while frames wait there, to wait on beside the packet event; off,
// the driver's own thread receives again. False when the adapter cannot be polled (the packet
// event then works alone, as without polling).
bool SetAdapterPollMode(OSTAPI_HANDLE handle, uint32_t adapterHandle, bool on, int* waitHandle);
bool FlushAdapterPacketQueue(OSTAPI_HANDLE handle, uint32_t adapterHandle);
// What the adapter's edge dropped or ECN-marked on its own before the frames were diverted (an
// addition of this library: the queue management of the `linux` backend); all 0 without it.
using ADAPTER_QUEUE_STATS = ostdrv::ADAPTER_QUEUE_STATS;
bool GetAdapterQueueStats(OSTAPI_HANDLE handle, uint32_t adapterHandle, ADAPTER_QUEUE_STATS* stats);
bool GetAdapterPacketQueueSize(OSTAPI_HANDLE handle, uint32_t adapterHandle, uint32_t* size);
bool GetHwPacketFilter(OSTAPI_HANDLE handle, uint32_t adapterHandle, uint32_t* filter);
bool SetHwPacketFilter(OSTAPI_HANDLE handle, uint32_t adapterHandle, uint32_t filter);
bool SetAdapterListChangeEvent(OSTAPI_HANDLE handle, int event);
bool SendPacketsToAdapter(OSTAPI_HANDLE handle, const MULTI_PACKET_REQUEST* request);
bool SendPacketsToStack(OSTAPI_HANDLE handle, const MULTI_PACKET_REQUEST* request);
// `table`: count, then count entries; `size` bytes readable.
bool SetPacketFilterTable(OSTAPI_HANDLE handle, const void* table, size_t size);
bool ResetPacketFilterTable(OSTAPI_HANDLE handle);

// The raw control request, for tools and tests.
uint32_t OstDeviceIoControl(OSTAPI_HANDLE handle, uint32_t code, const void* in, uint32_t inLength, void* out,
                            uint32_t outLength, uint32_t* bytes);

}  // namespace qs
