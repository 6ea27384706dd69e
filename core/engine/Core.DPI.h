#pragma once
// Deep packet inspection: the application protocol of each flow, found by nDPI from the flow's
// first packets, tested against the application groups of a rule's DPIMask; and the wide throttle,
// which slows (or speeds) a whole stream for a while after one of its flows was recognised.
//
// Classification. A frame with ports whose payload is longer than its Ethernet header (14 bytes,
// 18 with an 802.1Q tag; the test compares the payload offset with the IP length, so runts and
// padding never count) is a packet of its flow. The first kMaxPackets packets of a flow go to
// nDPI until it names a protocol; a flow not recognised by then stays unknown for its lifetime.
// A frame without payload (a handshake, a bare acknowledgement) is never inspected, but it gets
// the answer its flow already has, so the acknowledgements of a recognised flow fall to the same
// rule as its data. A flow is forgotten after it has been idle for kIdleMs.
//
// Flows are known by their whole 5-tuple (IP protocol, both addresses and both ports), the same
// for both directions, so two connections never share nDPI's state.
//
// Groups. A flow belongs to the groups of its application protocol (YouTube: Streaming); when
// the application is in no group, to those of the protocol that carries it (TLS.ntop: TLS,
// Tunnel), which is how the release the group table was written for named such flows.
//
// Protocol selection. SetDetectedProtocols takes the protocols the enabled rules need, in the
// group table's numbering (Common.Rule.h), translates them into the release's (Core.NDPI.h) and
// asks nDPI to detect those alone, plus, when any is asked for, the protocols through which nDPI
// names services by their host names (HTTP, TLS, QUIC): without them no service reached over TLS
// could be recognised. An empty set selects HTTP (7) alone. nDPI fixes its set when a detection
// module is made, so a new set gets a new module (made outside the lock, then swapped in); flows
// whose known protocol is no longer detected, and flows still being classified, are forgotten and
// classified again from their next packet.
//
// Bounds. The flow table holds at most MaxFlows flows, and at most MaxInspecting of them are
// being classified at once (each holds one nDPI flow state, of which the engine keeps a pool);
// a flow that finds no room is counted as turned away and answers "not yet" until it does. Both
// are allocated once, at creation, as memory the kernel commits only when it is first touched.
// Classify allocates nothing and never throws (nDPI itself may allocate reassembly buffers for
// a flow it is still classifying; they are freed when the flow is done).
//
// Thread safety: Classify, InGroups and ThrottleMultiplier run on the capture threads under the
// rule list lock; PurgeConnections and SetDetectedProtocols on the core timer thread. All of them
// take the engine's own lock (an inner lock, never held while another is taken), which also
// serialises the calls into nDPI. ThrottleMultiplier REQUIRES the rule list lock for the stream.

#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/Common.Settings.h"
#include "core/engine/Core.Frame.h"
#include "core/engine/Core.NDPI.h"
#include "driver/ostapi.h"

namespace qs {

class TCoreRuleStreamItem;
class TWideThrottle;

// Protocols in the group table's numbering (0..231), as the settings compute them.
using TDPIGroupProtocolSet = std::bitset<TCommonSettings::kDPIProtocolCount>;

struct TDPIEngineOptions {
  uint32_t MaxFlows = 65536;
  uint32_t MaxInspecting = 4096;
  uint32_t MaxPackets = 10;  // inspected packets per flow
  // Milliseconds on a steady clock (packet times for nDPI, idle times); none: since creation.
  std::function<uint64_t()> Clock;
};

class TDPIEngine {
 public:
  static constexpr uint64_t kIdleMs = 60000;
  static constexpr uint16_t kFallbackProtocol = 7;  // HTTP, in the group table's numbering

  // Raises EHardException when nDPI cannot be initialised. Detects HTTP alone until the first
  // SetDetectedProtocols.
  explicit TDPIEngine(TDPIEngineOptions Options = {});
  ~TDPIEngine();
  TDPIEngine(const TDPIEngine&) = delete;
  TDPIEngine& operator=(const TDPIEngine&) = delete;

  // The protocol of the frame's flow after this frame (unknown: App 0). Answered from
  // Info.Inspection when the frame was asked about before.
  TNDPIProtocol Classify(const TFrameInfo& Info, const PACKET_RECORD& Frame) noexcept;
  // Classify, tested against the groups of Mask.
  TDPIAnswer InGroups(const TFrameInfo& Info, const PACKET_RECORD& Frame, uint32_t Mask) noexcept;
  // The group bits of a protocol (application first, else its carrier); 0 for none.
  uint32_t GroupMask(TNDPIProtocol Protocol) const noexcept;

  // Detect what Protocols need (see the top of this file). Called by the settings' job when the
  // set changed.
  void SetDetectedProtocols(const TDPIGroupProtocolSet& Protocols);
  // What nDPI was last asked to detect, in its own numbering.
  TNDPIProtocolSet DetectedProtocols();

  // Forgets the flows idle for kIdleMs or more (the 60-second job).
  void PurgeConnections();

  // The wide throttle of the stream's rule for a frame with ports at core-timer second Now: a
  // frame of a flow in one of Throttle's groups (re)starts the stream's throttle period; while it
  // lasts, a multiplier of at most 1 is lowered to Reduction % when Reduction is at most 100,
  // and in every other case the larger of the two is taken (150 % raises it to 1.5). True when
  // this frame started a throttle period (none was running). REQUIRES: the rule list lock.
  bool ThrottleMultiplier(TCoreRuleStreamItem& Stream, const TWideThrottle& Throttle, const TFrameInfo& Info,
                          const PACKET_RECORD& Frame, uint32_t Now, double& Multiplier) noexcept;

  struct TStats {
    uint32_t Flows = 0;        // in the table now
    uint32_t Inspecting = 0;   // holding an nDPI state now
    uint64_t TurnedAway = 0;   // flows that found no room, since creation
    uint64_t Inspected = 0;    // packets passed to nDPI, since creation
  };
  TStats Stats();

  // "TLS.Google", "SSH", "Unknown"; nDPI's identifier of a name.
  std::string Describe(TNDPIProtocol Protocol);
  std::optional<uint16_t> ProtocolByName(const std::string& Name);

 private:
  // The flow's 5-tuple with its ends in a fixed order, zero-filled so that it compares bytewise.
  struct TFlowKey {
    TIPAddr A, B;
    uint16_t PortA, PortB;
    uint8_t Protocol;
    uint8_t Reserved[3];  // zero
    static TFlowKey Of(const TFrameInfo& Info) noexcept;
    uint32_t Hash() const noexcept;
    bool operator==(const TFlowKey& Other) const noexcept;
  };
  struct TFlow {
    TFlowKey Key;
    uint64_t LastUsed;   // ms
    uint32_t Packets;    // packets counted, at most MaxPackets
    uint32_t State;      // index + 1 of its nDPI state, 0 = none
    TNDPIProtocol Protocol;
    uint32_t InUse;      // 0: the slot is free
  };
  struct TFree {
    void operator()(void* P) const noexcept;
  };

  uint64_t Now() const;
  bool Settled(const TFlow& Flow) const noexcept { return Flow.Protocol.Known() || Flow.Packets >= FOptions.MaxPackets; }
  TFlow* Find(const TFlowKey& Key, uint32_t Hash) noexcept;
  TFlow* Insert(const TFlowKey& Key, uint32_t Hash) noexcept;
  void Erase(uint32_t Slot) noexcept;
  void ReleaseState(TFlow& Flow) noexcept;
  void* StateAt(uint32_t State) noexcept;
  uint32_t Home(uint32_t Hash) const noexcept { return Hash & FMask; }
  // Drops the flows for which Drop is true, closing the gaps.
  template <class F>
  void EraseIf(F Drop) noexcept;

  const TDPIEngineOptions FOptions;
  std::vector<uint32_t> FGroupOf;  // group bits by the release's identifier; constant

  std::mutex FLock;  // guards everything below and the calls into FModule
  std::unique_ptr<TNDPIModule> FModule;  // replaced when the detected set changes
  std::unique_ptr<TFlow[], TFree> FSlots;
  uint32_t FMask = 0;  // slots - 1
  uint32_t FCount = 0;
  std::unique_ptr<uint8_t[], TFree> FStates;
  size_t FStateSize = 0;
  std::vector<uint32_t> FFreeStates;  // indexes of free states; reserved for all of them
  uint64_t FTurnedAway = 0;
  uint64_t FInspected = 0;
  TNDPIProtocolSet FDetected;
  uint64_t FStart = 0;
};

}  // namespace qs
