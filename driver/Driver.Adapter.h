#pragma once
// The per-adapter record of the filter (one filter module per attached adapter): identity,
// state, outstanding counters, WAN links, saved offload configuration and the packet queue.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "driver/Driver.Event.h"
#include "driver/Driver.Types.h"
#include "driver/Ndis.h"

namespace qs::ostdrv {

enum class TAdapterState : uint32_t { asPaused = 0, asPausing = 1, asRunning = 2 };

// One of the driver's own object-identifier requests in flight, made for a control request
// whose caller waits for it.
struct TOwnOidRequest {
  TOidRequest Request;
  std::mutex Lock;
  std::condition_variable Done;
  bool Completed = false;  // guarded by Lock
  NDIS_STATUS Status = 0;  // guarded by Lock
};

// A clone of a request from the protocols, forwarded to the miniport.
struct TOidClone {
  TOidRequest Request;
  TOidRequest* Upper = nullptr;
};

// FIFO of counted records linked through their link areas.
class TPacketQueue {
 public:
  void Append(PACKET_RECORD* head, PACKET_RECORD* tail, uint32_t count);
  PACKET_RECORD* PopHead();
  // Takes the whole queue; the caller releases the records.
  PACKET_RECORD* TakeAll();
  uint32_t Size() const { return size_; }
  static PACKET_RECORD* Next(const PACKET_RECORD* record);
  static void SetNext(PACKET_RECORD* record, PACKET_RECORD* next);

 private:
  PACKET_RECORD* head_ = nullptr;
  PACKET_RECORD* tail_ = nullptr;
  uint32_t size_ = 0;
};

class TFilterModule {
 public:
  TFilterModule(uint64_t handle, INdisAdapterPort& port, const TFilterAttachParameters& params);

  const uint64_t Handle;
  INdisAdapterPort& Port;
  const std::string FilterModuleName;
  const std::string BaseMiniportInstanceName;
  const std::string BaseMiniportName;
  const uint32_t IfIndex;
  const TNdisMedium Medium;
  char AnsiName[256] = {};

  std::atomic<TAdapterState> State{TAdapterState::asPaused};
  std::atomic<int32_t> OutstandingIndications{0};
  std::atomic<int32_t> OutstandingSends{0};

  TAdapterState GetState() const { return State.load(); }
  bool IsRunning() const { return State.load() == TAdapterState::asRunning; }

  // Guards the pending request list, addresses, MTU, WAN fields and the
  // saved offload configuration.
  mutable std::mutex AdapterLock;
  std::list<TOwnOidRequest*> PendingRequests;
  uint8_t CurrentAddress[6] = {};
  uint8_t WanRemoteAddress[6] = {};
  uint8_t WanLocalAddress[6] = {};
  uint32_t WanLinkSpeed = 0;
  uint16_t Mtu = 1500;
  bool OffloadSaved = false;
  bool OffloadIndicated = false;
  std::vector<uint8_t> SavedOffload;

  // Own lock: the WAN links, oldest first.
  mutable std::mutex WanLinkLock;
  std::vector<WAN_LINK_INFO> WanLinks;

  // The packet queue. Mode flags are read lock-free on the data path.
  std::atomic<uint32_t> Mode{0};
  // A reader polls the port (IOCTL_SET_ADAPTER_POLL_MODE): reads of the queue poll it first.
  std::atomic<bool> Polled{false};
  mutable std::mutex QueueLock;
  TPacketQueue Queue;       // guarded by QueueLock
  TEventRef PacketEvent;    // guarded by QueueLock
};

}  // namespace qs::ostdrv
