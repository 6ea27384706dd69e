#pragma once
// The lower edge of a bound interface: an AF_PACKET socket bound to it, with an mmap receive
// ring and promiscuous mode by membership, and a second one that sends straight to the device.
//
// Ring versions: TPACKET_V2 hands over one frame per slot, so a quiet link wakes the reader
// for every frame. TPACKET_V3 hands over whole blocks, retired when full or after
// `BlockRetireMs`; a quiet link therefore waits up to that timeout (rounded up to the kernel's
// tick) for each frame. The lab measures both; V2 is the default.
//
// Frames the socket sees leaving the interface (our own injections, the kernel's own sends)
// are never handed out.
//
// Thread safety: `Next`/`ReleaseAll` belong to one reader thread. `Send`, `SendBatch` and
// `SetPromiscuous` may be called from any thread, also while the reader runs.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "driver/linux/Linux.Aqm.h"
#include "driver/linux/Linux.Fd.h"

namespace qs::lnx {

enum class TRingVersion { rvV2, rvV3 };

struct TPacketSocketOptions {
  TRingVersion Ring = TRingVersion::rvV2;
  uint32_t RingBytes = 4u << 20;   // receive ring size; frames are 2048-byte slots
  uint32_t BlockRetireMs = 1;      // V3 only
  bool QdiscBypass = true;         // sends skip the device's queueing discipline
  TAqmOptions Aqm;                 // how the reader manages the ring's queue
};

// A frame from the wire, valid until `ReleaseAll`.
struct TRxFrame {
  std::span<uint8_t> Data;        // at most the slot's capacity; WireLength may be larger; the
                                  // slot is the reader's until released, so it may be changed
  int64_t ReceivedNs = 0;         // the slot's time stamp: when the frame reached the socket
                                  // (CLOCK_REALTIME), or the time the frame carried in (a local
                                  // TCP sender's departure time, CLOCK_MONOTONIC); 0: none
  bool Backlogged = false;        // the next slot is filled too
  uint32_t WireLength = 0;
  uint16_t VlanTci = 0;           // tag the device removed, valid when HasVlan
  bool HasVlan = false;
  bool OtherHost = false;         // unicast to another station (seen in promiscuous mode)
};

class TPacketSocket {
 public:
  // Opens and binds the socket on `ifname`; raises std::system_error ("eth1: bind: ...").
  TPacketSocket(const std::string& ifname, const TPacketSocketOptions& options = {});
  ~TPacketSocket();
  TPacketSocket(const TPacketSocket&) = delete;
  TPacketSocket& operator=(const TPacketSocket&) = delete;

  int Fd() const { return FSocket.Get(); }
  int IfIndex() const { return FIfIndex; }
  TRingVersion Ring() const { return FOptions.Ring; }

  // The next frame the kernel has filled, or false when there is none yet (poll Fd for
  // POLLIN). Frames stay valid until ReleaseAll hands their slots back.
  bool Next(TRxFrame& frame);
  void ReleaseAll();

  // Sends one frame down; false (errno set) when the device refused it.
  bool Send(std::span<const uint8_t> frame);
  // Sends several frames with few system calls; answers how many the device took.
  size_t SendBatch(std::span<const std::span<const uint8_t>> frames);

  void SetPromiscuous(bool on);

  // Frames the kernel could not put into the ring because it was full, since the last call.
  uint64_t TakeRingDrops();

 private:
  bool NextV2(TRxFrame& frame);
  bool NextV3(TRxFrame& frame);
  bool SlotFilled(uint32_t slot) const;

  std::string FName;
  TPacketSocketOptions FOptions;
  TFd FSocket;      // receives into the ring
  TFd FSendSocket;  // sends; receives nothing
  int FIfIndex = 0;
  uint8_t* FRing = nullptr;
  size_t FRingSize = 0;
  uint32_t FSlotSize = 0;    // V2 frame slot, V3 block
  uint32_t FSlotCount = 0;
  // Reader state (the reader thread only).
  uint32_t FHead = 0;        // V2: next slot to look at; V3: current block
  uint32_t FHanded = 0;      // V2: slots handed out since ReleaseAll; V3: whole blocks done
  uint32_t FPktLeft = 0;     // V3: packets left in the current block
  uint8_t* FPkt = nullptr;   // V3: next packet in the current block
  bool FInBlock = false;     // V3: the current block has been opened
  std::mutex FPromiscLock;
  bool FPromiscuous = false;  // guarded by FPromiscLock
};

}  // namespace qs::lnx
