#pragma once
// One bound interface of the `linux` backend: the NDIS adapter port the filter talks to.
//
// Lower edge: an AF_PACKET socket on the interface (frames from the wire enter the filter's
// receive handler; frames the filter sends down leave through the socket). Upper edge, for a
// `+stack` binding: a TAP device with the interface's MAC address (frames the host stack sends
// enter the filter's send handler; frames the filter indicates up are written to the TAP).
// Without a stack, frames indicated up are dropped. While attached the host stack is kept off
// the interface itself and its offloads are off, so no frame above 1514 bytes arrives.
//
// Object identifiers answered: maximum frame size and maximum total size (the interface's MTU,
// and MTU + 14), current and permanent address (its MAC), and the packet filter, whose
// promiscuous bit maps to PACKET_MR_PROMISC; the other bits are kept as a value. Without the
// promiscuous bit, unicast frames for other stations are not indicated.
//
// Threads: Attach, Restart, Pause and Detach come from the backend's monitor thread, one at a
// time. While attached, one I/O thread of the adapter reads the ring and the TAP; the port
// calls may come from any thread. While a reader polls the adapter (StartPolling), the I/O
// thread leaves the ring to it: the reader waits on an epoll descriptor holding the socket and
// takes the ring's frames in itself, so a frame wakes one thread on its way instead of two. The
// wire lock makes sure only one thread reads the ring at a time, and that Detach never closes
// the socket under a reader.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/Ndis.h"
#include "driver/linux/Linux.Fd.h"
#include "driver/linux/Linux.NetDevice.h"
#include "driver/linux/Linux.PacketSocket.h"
#include "driver/linux/Linux.StackIsolation.h"
#include "driver/linux/Linux.TapDevice.h"

namespace qs::lnx {

using TLogCallback = std::function<void(const std::string&)>;

// IEEE 802.1Q out-of-band information: the NDIS layout (priority bits 0-2, canonical format
// bit 3, VLAN identifier bits 4-15) against the tag control word on the wire.
uint32_t TciToIeee8021QInfo(uint16_t tci);
uint16_t Ieee8021QInfoToTci(uint32_t info);

class TLinuxAdapter final : public INdisAdapterPort {
 public:
  TLinuxAdapter(INdisFilterHandlers& filter, TNdisBinding binding, TPacketSocketOptions socketOptions);
  ~TLinuxAdapter() override;
  TLinuxAdapter(const TLinuxAdapter&) = delete;
  TLinuxAdapter& operator=(const TLinuxAdapter&) = delete;

  const TNdisBinding& Binding() const { return FBinding; }
  bool Attached() const { return FModule != nullptr; }
  bool Running() const { return FRunning; }
  int IfIndex() const { return FIfIndex; }
  uint32_t Mtu() const { return FMtu; }
  // The TAP's name, empty without a stack.
  std::string TapName() const;

  // Opens the edges and attaches the filter; raises std::system_error or std::runtime_error
  // with the reason, leaving nothing behind.
  void Attach();
  void Restart();
  void Pause();
  void Detach();

  // INdisAdapterPort
  void SendNetBufferLists(std::span<const TNetBufferList* const> lists) override;
  void SendNetBufferListsComplete(const TNetBufferList& list, NDIS_STATUS status) override;
  void IndicateReceiveNetBufferLists(std::span<const TNetBufferList* const> lists) override;
  void ReturnNetBufferLists(const TNetBufferList& list) override;
  NDIS_STATUS OidRequest(TOidRequest& request) override;
  void CancelOidRequest(uint64_t requestId) override;
  void OidRequestCompleteUp(TOidRequest& request, NDIS_STATUS status) override;
  void IndicateStatus(const TStatusIndication& status) override;
  int StartPolling() override;
  void StopPolling() override;
  void Poll(uint32_t maxFrames) override;
  TPortQueueStats QueueStats() override;

 private:
  void IoLoop();
  // Hands up to `limit` frames of the ring to the filter (at most one batch); `handed` says how
  // many. False when the ring held none. REQUIRES: FWireLock held.
  bool WireBatch(size_t limit, size_t& handed);
  bool StackBatch();
  void ToStack(std::span<const uint8_t> frame, uint32_t ieee8021QInfo);
  void StopIo();

  INdisFilterHandlers& FFilter;
  const TNdisBinding FBinding;
  const TPacketSocketOptions FSocketOptions;

  // The attachment: made by Attach, undone by Detach (monitor thread); used by the I/O
  // thread and the port calls only in between.
  std::unique_ptr<TPacketSocket> FSocket;
  std::unique_ptr<TTapDevice> FTap;
  std::unique_ptr<TStackIsolation> FIsolation;
  TFilterModule* FModule = nullptr;
  int FIfIndex = 0;
  TMacAddress FMac{};
  std::atomic<uint32_t> FMtu{1500};
  std::atomic<bool> FRunning{false};
  std::atomic<uint32_t> FPacketFilter{0x0B};  // directed, multicast, broadcast

  std::vector<uint8_t> FStackFrames;  // the I/O thread's buffers for frames read from the TAP
  std::mutex FWireLock;               // held while the ring is read, and while Detach closes it
  TFd FEpoll;                         // holds the socket, for readers that poll
  std::atomic<bool> FPolled{false};   // a reader takes the ring's frames in
  TSojournAqm FAqm;                   // guarded by FWireLock
  std::atomic<uint64_t> FAqmDrops{0};
  std::atomic<uint64_t> FAqmMarks{0};
  uint64_t FRingDrops = 0;            // guarded by FWireLock
  TFd FWakeEvent;                     // wakes the I/O thread: stop, or polling switched (never closed before the adapter)
  std::atomic<bool> FStopIo{false};
  std::thread FIo;
};

}  // namespace qs::lnx
