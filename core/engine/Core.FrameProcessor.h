#pragma once
// The per-frame decision: every frame a capture thread reads is parsed, matched against the rule
// list and then dropped, forwarded at once, or queued on its stream until the stream has tokens.
// Forwarded frames pass the forward step, which copies frames between bridged adapters and hands
// them to the frame sender.
//
// A batch read from the filter is processed as one: it takes the database and rule list locks
// once for all its frames, and its frames share the settings, the adapter's bridge partner with
// its capture handle, and the frame senders (the sender's batch scope), each looked up once, when
// the first frame needs it, and kept to the batch's end. A change to any of them therefore takes
// effect from the next batch on. What the batch lets through leaves when the locks are released.
// A bridged copy is processed inside the locks its original holds, without taking them again.
//
// Thread safety: entered by every capture thread at once, by the dequeue thread (ForwardFrame)
// and recursively for bridged copies. A batch, or a frame alone (ProcessFrame, ForwardFrame),
// takes the database lock and then the rule list lock; both are re-entrant. The settings are read
// between the two (the settings lock, by the lock order). The bridge list lock and the thread
// registry lock are taken briefly inside and never held across a call. The hooks of a batch's
// frames run inside both locks, as those of a bridged copy always did.
//
// Nothing here allocates, logs or throws on the way of a frame; drops are silent. Only a frame
// that waits for tokens is copied (into its stream's queue); the sender copies what leaves.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "core/engine/Core.Bridges.h"
#include "core/engine/Core.Dequeue.h"
#include "core/engine/Core.Frame.h"
#include "core/engine/Core.Rule.h"
#include "core/engine/Core.Sender.h"
#include "core/engine/Core.Thread.h"
#include "core/engine/Core.ThreadInfo.h"

namespace qs {

// The settings the routine reads for every frame.
struct TCoreFrameSettings {
  int32_t MaxQueueSize = 0;  // frames; a queue holds at most MaxQueueSize + 1
  bool DontQueueACK = false;
  TFloodSettings Flood;
};

// Bit of PACKET_RECORD::PacketFlags that marks a frame copied across a bridge.
inline constexpr uint32_t kPacketFlagBridged = 0x80;
// Bit of PACKET_RECORD::PacketFlags that marks a frame the inspection engine has counted on its
// flow: its bridged copy and its release from a queue are not counted (nor inspected) again.
inline constexpr uint32_t kPacketFlagInspected = 0x100;

// Work of other parts of the engine that the routine calls at its fixed points. An empty hook
// does nothing and leaves the frame and the multiplier as they are.
struct TCoreFrameHooks {
  // A DNS message (the UDP payload of a frame to or from port 53) for the DNS answer cache, with
  // the frame's parsed form (its addresses and ports). Called only while the rule list or the
  // groups name domains (the hook answers that itself through NeedsDNSSnoop, since the flags are
  // the rule list's; the locks may or may not be held then), and once per frame: a bridged copy
  // is not snooped again.
  std::function<bool()> NeedsDNSSnoop;
  std::function<void(const TFrameInfo& Info, std::span<const uint8_t> Payload)> SnoopDNS;
  // Outbound mappings of a frame on its way to the network; may rewrite Buffer and Info.
  std::function<void(TFrameInfo& Info, PACKET_RECORD& Buffer)> MapOutbound;
  // Inbound mappings, applied in the forward step to a frame that matched rule RuleIndex (-1:
  // none) on the adapter of hardware address AdapterHWAddr; may rewrite Buffer.
  std::function<void(const THWAddr& AdapterHWAddr, int32_t RuleIndex, PACKET_RECORD& Buffer)> MapInbound;
  // A console asked for real-time usage less than 60 seconds ago.
  std::function<bool()> RealTimeWatched;
  // Adds Length to the frame's connection counter in the stream's connection table. Called for
  // every frame with ports of a rule with a penalty enabled that the penalty test does not see
  // (it leaves at once), and for the other rules' frames with ports while RealTimeWatched.
  std::function<void(TCoreRuleStreamItem& Stream, const TFrameInfo& Info, uint32_t Length)> CountConnection;
  // The penalty test of a rule with a penalty enabled, for a frame with ports that is shaped:
  // counts Length on the frame's connection as CountConnection does and sets Multiplier (0: drop).
  std::function<void(TCoreRuleStreamItem& Stream, const TFrameInfo& Info, uint32_t Length, double& Multiplier)>
      PenaltyTest;
  // The wide-throttle test of a rule whose throttle is active; may change Multiplier.
  std::function<void(TCoreRuleStreamItem& Stream, const TFrameInfo& Info, const PACKET_RECORD& Buffer,
                     double& Multiplier)>
      ThrottleTest;
};

// What the routine works with. The referenced objects outlive the processor.
struct TCoreFrameProcessorContext {
  TCoreRuleList* RuleList = nullptr;       // REQUIRED
  TCoreFrameSender* Sender = nullptr;      // REQUIRED
  TCoreThreadInfoList* Registry = nullptr; // REQUIRED: finds the bridge partner's capture thread
  ICoreBridges* Bridges = nullptr;         // none: no adapter is bridged
  // Read under the database lock, before the rule list lock; none: all settings at their defaults.
  std::function<TCoreFrameSettings()> GetSettings;
  uint16_t CommandPort = 8701;  // frames to or from it are never blocked nor shaped
  TCoreFrameHooks Hooks;
};

class TCoreFrameProcessor final : public ICoreFrameProcessor {
 public:
  TCoreFrameProcessor(TOuterLockRef DatabaseLock, TCoreFrameProcessorContext Context);

  // One frame, as a batch of its own.
  void ProcessFrame(uint32_t AdapterHandle, uint32_t AdapterID, const THWAddr& AdapterHWAddr, bool BridgedCopy,
                    PACKET_RECORD& Buffer) override;
  // The frames of one read, in order (see the top of this file). Opens a send batch scope on the
  // sender unless the calling thread has one open already, and closes it after the locks.
  void ProcessBatch(uint32_t AdapterHandle, uint32_t AdapterID, const THWAddr& AdapterHWAddr,
                    std::span<PACKET_RECORD> Frames) override;
  // The forward step, as a batch of its own, of a frame that matched rule RuleIndex (-1: none). A
  // bridged copy's processing takes the database and rule list locks.
  void ForwardFrame(uint32_t AdapterHandle, uint32_t AdapterID, const THWAddr& AdapterHWAddr, bool BridgedCopy,
                    PACKET_RECORD& Buffer, int32_t RuleIndex = -1);

  // Where the dequeue thread sends what it releases: the forward step, and the sender for bridged
  // copies. The pass holds the database and rule list locks, so bridged copies take neither again.
  TDequeueOutput DequeueOutput();

 private:
  // What the frames of one batch look up once; each part is filled when a frame first needs it.
  struct TBatch {
    std::optional<TCoreFrameSettings> Settings;
    // The bridge partner of PartnerOf and the handle of its capture thread (none: no partner,
    // or it has no capture thread).
    bool PartnerKnown = false;
    uint32_t PartnerOf = 0;
    std::optional<uint32_t> PartnerID;
    std::optional<uint32_t> PartnerHandle;
    // The caller holds the database and rule list locks.
    bool Locked = false;
  };

  void Process(TBatch& Batch, uint32_t AdapterHandle, uint32_t AdapterID, const THWAddr& AdapterHWAddr,
               bool BridgedCopy, PACKET_RECORD& Buffer);
  // Steps 6 onwards, under both locks.
  void Decide(TBatch& Batch, uint32_t AdapterHandle, uint32_t AdapterID, const THWAddr& AdapterHWAddr,
              bool BridgedCopy, PACKET_RECORD& Buffer, const TFrameInfo& Info);
  void Forward(TBatch& Batch, uint32_t AdapterHandle, uint32_t AdapterID, const THWAddr& AdapterHWAddr,
               bool BridgedCopy, PACKET_RECORD& Buffer, int32_t RuleIndex);
  // The copy of a bridged frame, processed as a frame leaving through the partner adapter; dropped
  // when the partner has no capture thread.
  void ProcessBridgedCopy(TBatch& Batch, PACKET_RECORD& Buffer);
  // The batch's settings, read on first use. REQUIRES: the database lock.
  const TCoreFrameSettings& Settings(TBatch& Batch) const;
  // Fills the batch's bridge partner of AdapterID; false when AdapterID has none.
  bool ResolvePartner(TBatch& Batch, uint32_t AdapterID) const;
  bool IsCommandPortTraffic(const TFrameInfo& Info) const noexcept;

  TOuterLockRef FDatabaseLock;
  const TCoreFrameProcessorContext FContext;
  // The settings of the current dequeue pass, read before its rule list lock (dequeue thread only).
  TCoreFrameSettings FDequeueSettings;
};

// A TCP frame with the ACK flag whose length is 54..74 bytes (IPv4) or 74..94 bytes (IPv6).
bool IsBareAck(const TFrameInfo& Info, uint32_t Length) noexcept;

// The key of the frame's flow inside its stream queue: a hash of the protocol, both IP addresses
// and, when the frame has ports, both ports. Frames without IP share one key per EtherType.
uint32_t FlowKeyOf(const TFrameInfo& Info) noexcept;

}  // namespace qs
