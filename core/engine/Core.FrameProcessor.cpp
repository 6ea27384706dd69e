#include "core/engine/Core.FrameProcessor.h"

#include <bit>
#include <cstring>
#include <mutex>

#include "core/engine/Core.DNS.h"

namespace qs {

namespace {

constexpr uint8_t kTCPFlagACK = 0x10;

bool AnyPenaltyEnabled(const TCoreRuleItem& Rule) noexcept {
  return Rule.TimePenalty.Enabled || Rule.SizePenalty.Enabled || Rule.ConnPenalty.Enabled;
}

// Bit 0 of the first byte: broadcast and every multicast group (IPv6 neighbour discovery, mDNS).
bool IsGroupAddress(const PACKET_RECORD& Buffer) noexcept { return (Buffer.Frame[0] & 0x01) != 0; }

// One step of a 32-bit word hash (the multiply-rotate mix of the well-known public-domain
// hashes): every bit of Word reaches every bit of the result after the final Avalanche.
uint32_t MixWord(uint32_t Hash, uint32_t Word) noexcept {
  Word *= 0xCC9E2D51u;
  Word = std::rotl(Word, 15);
  Word *= 0x1B873593u;
  Hash ^= Word;
  Hash = std::rotl(Hash, 13);
  return Hash * 5 + 0xE6546B64u;
}

uint32_t Avalanche(uint32_t Hash) noexcept {
  Hash ^= Hash >> 16;
  Hash *= 0x85EBCA6Bu;
  Hash ^= Hash >> 13;
  Hash *= 0xC2B2AE35u;
  return Hash ^ (Hash >> 16);
}

// The raw record, as the parser zero-fills it (an IPv4 address leaves the rest of the union 0).
uint32_t MixAddr(uint32_t Hash, const TIPAddr& Addr) noexcept {
  uint32_t words[sizeof(TIPAddr) / 4];
  static_assert(sizeof(words) == sizeof(TIPAddr));
  std::memcpy(words, &Addr, sizeof(words));
  for (uint32_t w : words) Hash = MixWord(Hash, w);
  return Hash;
}

// Marks a batch as inside both locks for as long as they are held.
class TLockedScope {
 public:
  explicit TLockedScope(bool& Locked) noexcept : FLocked(Locked) { FLocked = true; }
  ~TLockedScope() { FLocked = false; }
  TLockedScope(const TLockedScope&) = delete;
  TLockedScope& operator=(const TLockedScope&) = delete;

 private:
  bool& FLocked;
};

}  // namespace

uint32_t FlowKeyOf(const TFrameInfo& Info) noexcept {
  if (!Info.HasIP()) return Avalanche(MixWord(0x4E4F4950u, Info.EtherType));
  uint32_t hash = MixWord(0x49504650u, Info.Protocol);
  hash = MixAddr(MixAddr(hash, Info.SrcIPAddr), Info.DstIPAddr);
  if (Info.HasPorts()) hash = MixWord(hash, (uint32_t{Info.SrcPort} << 16) | Info.DstPort);
  return Avalanche(hash);
}

bool IsBareAck(const TFrameInfo& Info, uint32_t Length) noexcept {
  if (!Info.HasPorts() || Info.Protocol != kProtocolTCP || (Info.TCPFlags & kTCPFlagACK) == 0) return false;
  if (Info.SrcIPAddr.Ver == atIPv4) return Length >= 54 && Length <= 74;
  return Length >= 74 && Length <= 94;
}

TCoreFrameProcessor::TCoreFrameProcessor(TOuterLockRef DatabaseLock, TCoreFrameProcessorContext Context)
    : FDatabaseLock(std::move(DatabaseLock)), FContext(std::move(Context)) {}

bool TCoreFrameProcessor::IsCommandPortTraffic(const TFrameInfo& Info) const noexcept {
  return Info.HasPorts() && (Info.SrcPort == FContext.CommandPort || Info.DstPort == FContext.CommandPort);
}

void TCoreFrameProcessor::ProcessFrame(uint32_t AdapterHandle, uint32_t AdapterID, const THWAddr& AdapterHWAddr,
                                       bool BridgedCopy, PACKET_RECORD& Buffer) {
  TBatch batch;
  Process(batch, AdapterHandle, AdapterID, AdapterHWAddr, BridgedCopy, Buffer);
}

void TCoreFrameProcessor::ProcessBatch(uint32_t AdapterHandle, uint32_t AdapterID, const THWAddr& AdapterHWAddr,
                                       std::span<PACKET_RECORD> Frames) {
  if (Frames.empty()) return;
  // Opened before the locks and so closed after them: the batch's frames leave outside both.
  TCoreSendBatchScope sends(*FContext.Sender);
  TBatch batch;
  std::lock_guard database(FDatabaseLock);
  Settings(batch);
  std::lock_guard rules(*FContext.RuleList);
  TLockedScope locked(batch.Locked);
  for (PACKET_RECORD& frame : Frames) Process(batch, AdapterHandle, AdapterID, AdapterHWAddr, false, frame);
}

void TCoreFrameProcessor::ForwardFrame(uint32_t AdapterHandle, uint32_t AdapterID, const THWAddr& AdapterHWAddr,
                                       bool BridgedCopy, PACKET_RECORD& Buffer, int32_t RuleIndex) {
  TBatch batch;
  Forward(batch, AdapterHandle, AdapterID, AdapterHWAddr, BridgedCopy, Buffer, RuleIndex);
}

const TCoreFrameSettings& TCoreFrameProcessor::Settings(TBatch& Batch) const {
  if (!Batch.Settings) Batch.Settings = FContext.GetSettings ? FContext.GetSettings() : TCoreFrameSettings{};
  return *Batch.Settings;
}

void TCoreFrameProcessor::Process(TBatch& Batch, uint32_t AdapterHandle, uint32_t AdapterID,
                                  const THWAddr& AdapterHWAddr, bool BridgedCopy, PACKET_RECORD& Buffer) {
  TFrameInfo info;
  ParseFrame(Buffer.Frame, Buffer.Length, Buffer.DeviceFlags, info);
  if (Buffer.PacketFlags & kPacketFlagInspected) info.Inspection.Flags |= fiCopy;

  const TCoreFrameHooks& hooks = FContext.Hooks;
  if (!BridgedCopy && hooks.SnoopDNS && info.HasPorts() && info.Protocol == kProtocolUDP &&
      (info.SrcPort == kDNSPort || info.DstPort == kDNSPort) && hooks.NeedsDNSSnoop && hooks.NeedsDNSSnoop()) {
    const uint32_t length = std::min<uint32_t>(Buffer.Length, kMaxFrameSize);
    if (info.PayloadOffset <= length)
      hooks.SnoopDNS(info, std::span<const uint8_t>(Buffer.Frame + info.PayloadOffset, length - info.PayloadOffset));
  }
  info.AdapterID = AdapterID;
  if (Buffer.DeviceFlags == kDirSend && hooks.MapOutbound) hooks.MapOutbound(info, Buffer);

  if (Batch.Locked) {
    // Inside the locks of the batch, or of the frame this one is the bridged copy of.
    Settings(Batch);
    Decide(Batch, AdapterHandle, AdapterID, AdapterHWAddr, BridgedCopy, Buffer, info);
    return;
  }
  std::lock_guard database(FDatabaseLock);
  Settings(Batch);
  std::lock_guard rules(*FContext.RuleList);
  TLockedScope locked(Batch.Locked);
  Decide(Batch, AdapterHandle, AdapterID, AdapterHWAddr, BridgedCopy, Buffer, info);
}

void TCoreFrameProcessor::Decide(TBatch& Batch, uint32_t AdapterHandle, uint32_t AdapterID,
                                 const THWAddr& AdapterHWAddr, bool BridgedCopy, PACKET_RECORD& Buffer,
                                 const TFrameInfo& Info) {
  const TCoreFrameSettings& settings = Settings(Batch);
  TCoreRuleStreamItem* stream = nullptr;
  const int ruleIndex = FContext.RuleList->FindRule(Info, Buffer, stream);
  // What leaves from here on (a bridged copy, a queued frame) has been counted by the inspection.
  const auto markInspected = [&] {
    if (Info.Inspection.Flags & fiCounted) Buffer.PacketFlags |= kPacketFlagInspected;
  };
  markInspected();
  if (ruleIndex < 0 || stream == nullptr) {
    Forward(Batch, AdapterHandle, AdapterID, AdapterHWAddr, BridgedCopy, Buffer, -1);
    return;
  }
  TCoreRuleItem& rule = stream->Rule();
  const TRuleRateValue& rate = stream->EffectiveRate();
  const bool commandPort = IsCommandPortTraffic(Info);
  const uint32_t direction = Buffer.DeviceFlags == kDirReceive ? kDirReceive : kDirSend;
  if (rate.IsBlocked() && !commandPort) {
    ++stream->Drops(direction).Blocked;
    return;
  }

  const uint32_t length = Buffer.Length;
  const uint32_t charged = ChargedLength(length, rule.FloodPenalty, settings.Flood);
  const TCoreFrameHooks& hooks = FContext.Hooks;
  // Connection statistics: every frame with ports of a rule with a penalty counts on its
  // connection (the penalty test below does it for the frames it sees); other rules' frames only
  // while someone watches the live usage (a console, a metrics scrape).
  const bool penalties = AnyPenaltyEnabled(rule);
  if (!penalties && Info.HasPorts() && hooks.CountConnection && hooks.RealTimeWatched && hooks.RealTimeWatched())
    hooks.CountConnection(*stream, Info, length);

  if (rate.IsUnlimited() || commandPort || (settings.DontQueueACK && IsBareAck(Info, length))) {
    if (penalties && Info.HasPorts() && hooks.CountConnection) hooks.CountConnection(*stream, Info, length);
    stream->CountBytes(direction, length);
    Forward(Batch, AdapterHandle, AdapterID, AdapterHWAddr, BridgedCopy, Buffer, ruleIndex);
    return;
  }

  double multiplier = 1.0;
  if (Info.HasPorts()) {
    if (penalties && hooks.PenaltyTest) hooks.PenaltyTest(*stream, Info, length, multiplier);
    if (rule.WideThrottle.IsEnabled() && hooks.ThrottleTest) {
      hooks.ThrottleTest(*stream, Info, Buffer, multiplier);
      markInspected();
    }
    if (multiplier <= 0) {
      ++stream->Drops(direction).Penalty;
      return;
    }
  }

  // A 1000-byte frame at multiplier 0.5 needs 2000 tokens: e <= tokens * m, charged trunc(e / m).
  TCoreRuleFrameQueue& queue = stream->Queue(direction);
  if (queue.Empty() && charged <= stream->AvailableTokens(direction) * multiplier) {
    stream->CountBytes(direction, length);
    stream->ConsumeTokens(direction, static_cast<int32_t>(charged / multiplier));
    Forward(Batch, AdapterHandle, AdapterID, AdapterHWAddr, BridgedCopy, Buffer, ruleIndex);
    return;
  }

  // A full queue makes room by dropping the oldest frame of its fattest flow, so the arriving
  // frame (often of a small flow) still waits its turn; the queue holds at most MaxQueueSize + 1.
  TCoreRuleStreamItem::TDrops& drops = stream->Drops(direction);
  if (settings.MaxQueueSize < 0) {
    ++drops.Overflow;
    return;
  }
  while (queue.Count() > static_cast<size_t>(settings.MaxQueueSize)) {
    queue.DropFromFattestFlow();
    ++drops.Overflow;
  }

  TCoreRuleQueueItem item;
  item.Frame = Buffer;
  item.AdapterHandle = AdapterHandle;
  item.Multiplier = multiplier;
  item.AdapterID = AdapterID;
  item.RuleIndex = ruleIndex;
  item.AdapterHWAddr = AdapterHWAddr;
  item.BridgedCopy = BridgedCopy;
  queue.Push(item, FlowKeyOf(Info));
}

bool TCoreFrameProcessor::ResolvePartner(TBatch& Batch, uint32_t AdapterID) const {
  if (!Batch.PartnerKnown || Batch.PartnerOf != AdapterID) {
    Batch.PartnerKnown = true;
    Batch.PartnerOf = AdapterID;
    Batch.PartnerID = FContext.Bridges->FindBridgePartner(AdapterID);
    Batch.PartnerHandle.reset();
    if (Batch.PartnerID) {
      std::lock_guard registry(*FContext.Registry);
      if (const TCoreThreadInfoItem* info = FContext.Registry->GetItem(*Batch.PartnerID))
        Batch.PartnerHandle = info->AdapterHandle;
    }
  }
  return Batch.PartnerID.has_value();
}

void TCoreFrameProcessor::Forward(TBatch& Batch, uint32_t AdapterHandle, uint32_t AdapterID,
                                  const THWAddr& AdapterHWAddr, bool BridgedCopy, PACKET_RECORD& Buffer,
                                  int32_t RuleIndex) {
  TCoreFrameSender& sender = *FContext.Sender;
  if (BridgedCopy) {
    sender.SendFrame(AdapterHandle, Buffer);
    return;
  }
  if (FContext.Hooks.MapInbound) FContext.Hooks.MapInbound(AdapterHWAddr, RuleIndex, Buffer);

  if (Buffer.DeviceFlags == kDirReceive && FContext.Bridges != nullptr &&
      std::memcmp(Buffer.Frame, AdapterHWAddr.data(), 6) != 0 && ResolvePartner(Batch, AdapterID)) {
    // A group frame is also for this host: its stack gets the unchanged frame first.
    if (IsGroupAddress(Buffer)) sender.SendFrame(AdapterHandle, Buffer);
    Buffer.DeviceFlags = kDirSend;
    Buffer.PacketFlags |= kPacketFlagBridged;
    ProcessBridgedCopy(Batch, Buffer);
    return;
  }
  sender.SendFrame(AdapterHandle, Buffer);
}

void TCoreFrameProcessor::ProcessBridgedCopy(TBatch& Batch, PACKET_RECORD& Buffer) {
  if (!Batch.PartnerHandle) return;
  Process(Batch, *Batch.PartnerHandle, *Batch.PartnerID, THWAddr{}, true, Buffer);
}

TDequeueOutput TCoreFrameProcessor::DequeueOutput() {
  TDequeueOutput output;
  output.SendFrame = [this](uint32_t AdapterHandle, const PACKET_RECORD& Frame) {
    FContext.Sender->SendFrame(AdapterHandle, Frame);
  };
  output.ForwardFrame = [this](uint32_t AdapterHandle, uint32_t AdapterID, const THWAddr& AdapterHWAddr,
                               int32_t RuleIndex, bool BridgedCopy, PACKET_RECORD& Frame) {
    TBatch batch;
    batch.Locked = true;  // a dequeue pass holds both locks
    batch.Settings = FDequeueSettings;
    Forward(batch, AdapterHandle, AdapterID, AdapterHWAddr, BridgedCopy, Frame, RuleIndex);
  };
  output.BatchSender = FContext.Sender;
  output.BeforePass = [this] {
    FDequeueSettings = FContext.GetSettings ? FContext.GetSettings() : TCoreFrameSettings{};
  };
  return output;
}

}  // namespace qs
