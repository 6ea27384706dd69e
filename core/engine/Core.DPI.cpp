#include "core/engine/Core.DPI.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "common/Common.Exceptions.h"
#include "common/Common.Rule.h"
#include "common/Common.Types.h"
#include "core/engine/Core.RuleStream.h"

namespace qs {

namespace {

constexpr uint32_t kEthernetHeader = 14;
constexpr uint32_t kVLANEthernetHeader = 18;

uint64_t SteadyMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Zeroed memory the kernel commits page by page as it is touched; null when there is none.
void* ZeroedBytes(size_t Size) noexcept { return std::calloc(1, Size); }

// This release's identifiers of a protocol of the group table's numbering.
template <class F>
void ForEachReleaseID(uint32_t ID20, F Each) {
  const char* name = DPIProtocolName(ID20);
  if (name == nullptr) return;
  const TNDPITranslation* t = FindNDPITranslation(name);
  if (t == nullptr) return;
  for (uint16_t id : t->IDs)
    if (id != 0) Each(id);
}

}  // namespace

static_assert(sizeof(TIPAddr) == 20);

// ---- flow keys --------------------------------------------------------------------------------

TDPIEngine::TFlowKey TDPIEngine::TFlowKey::Of(const TFrameInfo& Info) noexcept {
  TFlowKey k;
  std::memset(static_cast<void*>(&k), 0, sizeof k);
  const int order = std::memcmp(&Info.SrcIPAddr, &Info.DstIPAddr, sizeof(TIPAddr));
  const bool swap = order > 0 || (order == 0 && Info.SrcPort > Info.DstPort);
  k.A = swap ? Info.DstIPAddr : Info.SrcIPAddr;
  k.B = swap ? Info.SrcIPAddr : Info.DstIPAddr;
  k.PortA = swap ? Info.DstPort : Info.SrcPort;
  k.PortB = swap ? Info.SrcPort : Info.DstPort;
  k.Protocol = Info.Protocol;
  return k;
}

uint32_t TDPIEngine::TFlowKey::Hash() const noexcept { return AddressHash(this, sizeof *this); }

bool TDPIEngine::TFlowKey::operator==(const TFlowKey& Other) const noexcept {
  return std::memcmp(this, &Other, sizeof *this) == 0;
}

// ---- TDPIEngine -------------------------------------------------------------------------------
//
// The flow table: open addressing with linear probing in a power-of-two array at most half
// full. Erase closes each gap by moving later entries of its probe run back, so no deleted
// markers build up. Invariant: every flow lies in the probe run from its home slot, with no
// free slot between the two.

void TDPIEngine::TFree::operator()(void* P) const noexcept { std::free(P); }

TDPIEngine::TDPIEngine(TDPIEngineOptions Options) : FOptions(std::move(Options)) {
  FGroupOf.assign(kNDPIMaxProtocols, 0);
  for (const TDPIGroup& group : DPIGroups())
    for (uint8_t id20 : group.Protocols) ForEachReleaseID(id20, [&](uint16_t id) { FGroupOf[id] |= group.Mask; });

  const uint32_t slots = std::bit_ceil(std::max<uint32_t>(16, 2 * FOptions.MaxFlows));
  FSlots.reset(static_cast<TFlow*>(ZeroedBytes(size_t{slots} * sizeof(TFlow))));
  FStateSize = (TNDPIModule::FlowSize() + TNDPIModule::kFlowAlign - 1) / TNDPIModule::kFlowAlign *
               TNDPIModule::kFlowAlign;
  FStates.reset(static_cast<uint8_t*>(ZeroedBytes(FStateSize * std::max<uint32_t>(1, FOptions.MaxInspecting))));
  if (!FSlots || !FStates) RaiseHard("Not enough memory for the inspection flow table");
  FMask = slots - 1;
  FFreeStates.reserve(FOptions.MaxInspecting);
  for (uint32_t i = FOptions.MaxInspecting; i > 0; --i) FFreeStates.push_back(i);
  FStart = FOptions.Clock ? 0 : SteadyMs();
  TDPIGroupProtocolSet none;
  SetDetectedProtocols(none);
}

TDPIEngine::~TDPIEngine() {
  std::lock_guard guard(FLock);
  EraseIf([](const TFlow&) { return true; });
}

uint64_t TDPIEngine::Now() const { return FOptions.Clock ? FOptions.Clock() : SteadyMs() - FStart; }

void* TDPIEngine::StateAt(uint32_t State) noexcept { return FStates.get() + size_t{State - 1} * FStateSize; }

void TDPIEngine::ReleaseState(TFlow& Flow) noexcept {
  if (Flow.State == 0) return;
  TNDPIModule::ReleaseFlow(StateAt(Flow.State));
  FFreeStates.push_back(Flow.State);  // never beyond the reserved capacity
  Flow.State = 0;
}

TDPIEngine::TFlow* TDPIEngine::Find(const TFlowKey& Key, uint32_t Hash) noexcept {
  for (uint32_t i = Home(Hash);; i = (i + 1) & FMask) {
    TFlow& slot = FSlots[i];
    if (!slot.InUse) return nullptr;
    if (slot.Key == Key) return &slot;
  }
}

TDPIEngine::TFlow* TDPIEngine::Insert(const TFlowKey& Key, uint32_t Hash) noexcept {
  if (FCount >= FOptions.MaxFlows) return nullptr;
  uint32_t i = Home(Hash);
  while (FSlots[i].InUse) i = (i + 1) & FMask;
  TFlow& slot = FSlots[i];
  slot = TFlow{};
  slot.Key = Key;
  slot.InUse = 1;
  ++FCount;
  return &slot;
}

void TDPIEngine::Erase(uint32_t Slot) noexcept {
  ReleaseState(FSlots[Slot]);
  FSlots[Slot].InUse = 0;
  --FCount;
  // Backward shift: an entry after the gap whose home does not lie in (gap, entry] moves into it.
  uint32_t gap = Slot;
  for (uint32_t i = (Slot + 1) & FMask; FSlots[i].InUse; i = (i + 1) & FMask) {
    const uint32_t home = Home(FSlots[i].Key.Hash());
    if (((i - home) & FMask) >= ((i - gap) & FMask)) {
      FSlots[gap] = FSlots[i];
      FSlots[i].InUse = 0;
      gap = i;
    }
  }
}

template <class F>
void TDPIEngine::EraseIf(F Drop) noexcept {
  // Erase fills the gap at i from later in the same probe run, never from before i, so a walk
  // that starts behind a free slot (no run wraps past it) sees every entry once; after an erase
  // slot i is looked at again.
  if (FCount == 0) return;
  uint32_t start = 0;
  while (FSlots[start].InUse) start = (start + 1) & FMask;
  uint32_t i = (start + 1) & FMask;
  for (uint32_t walked = 0; walked < FMask;) {
    if (FSlots[i].InUse && Drop(FSlots[i])) {
      Erase(i);
      continue;
    }
    i = (i + 1) & FMask;
    ++walked;
  }
}

TNDPIProtocol TDPIEngine::Classify(const TFrameInfo& Info, const PACKET_RECORD& Frame) noexcept {
  TFrameInspection& memo = Info.Inspection;
  if (memo.Flags & fiAsked) return {memo.App, memo.Master};
  memo.Flags |= fiAsked;
  if (!Info.HasPorts() || !Info.HasIP()) {
    memo.Flags |= fiSettled;
    return {};
  }
  const uint32_t length = std::min(uint32_t{Frame.Length}, kMaxFrameSize);
  const uint32_t header =
      IsVLANTagged(std::span<const uint8_t>(Frame.Frame, length)) ? kVLANEthernetHeader : kEthernetHeader;
  const uint32_t ipLength = length > header ? length - header : 0;
  const bool payload = Info.PayloadOffset < ipLength;
  const bool count = payload && (memo.Flags & fiCopy) == 0;

  const TFlowKey key = TFlowKey::Of(Info);
  const uint32_t hash = key.Hash();
  const uint64_t now = Now();
  std::lock_guard guard(FLock);
  TFlow* flow = Find(key, hash);
  if (flow == nullptr) {
    // A frame without payload, or a copy, makes no flow: only a packet to inspect does.
    if (!count) return {};
    flow = Insert(key, hash);
    if (flow == nullptr) {
      ++FTurnedAway;
      return {};
    }
  }
  if (count) {
    if (!Settled(*flow)) {
      if (flow->State == 0 && !FFreeStates.empty()) {
        flow->State = FFreeStates.back();
        FFreeStates.pop_back();
      }
      if (flow->State == 0) {
        // Every state is in use: this packet waits outside, uncounted.
        ++FTurnedAway;
        return {};
      }
      flow->Protocol = FModule->Process(StateAt(flow->State), Frame.Frame + header, static_cast<uint16_t>(ipLength), now);
      ++FInspected;
    }
    if (flow->Packets < FOptions.MaxPackets) ++flow->Packets;
    // Done without a name: what the packets suggest, never what the ports do.
    if (!flow->Protocol.Known() && flow->Packets >= FOptions.MaxPackets && flow->State != 0)
      flow->Protocol = FModule->GiveUp(StateAt(flow->State), false);
    if (Settled(*flow)) ReleaseState(*flow);
    memo.Flags |= fiCounted;
  }
  flow->LastUsed = now;
  memo.App = flow->Protocol.App;
  memo.Master = flow->Protocol.Master;
  if (Settled(*flow)) memo.Flags |= fiSettled;
  return flow->Protocol;
}

uint32_t TDPIEngine::GroupMask(TNDPIProtocol Protocol) const noexcept {
  const uint32_t app = Protocol.App < FGroupOf.size() ? FGroupOf[Protocol.App] : 0;
  if (app != 0) return app;
  return Protocol.Master < FGroupOf.size() ? FGroupOf[Protocol.Master] : 0;
}

TDPIAnswer TDPIEngine::InGroups(const TFrameInfo& Info, const PACKET_RECORD& Frame, uint32_t Mask) noexcept {
  const TNDPIProtocol protocol = Classify(Info, Frame);
  if (Mask != 0 && (GroupMask(protocol) & Mask) != 0) return TDPIAnswer::daMatch;
  return (Info.Inspection.Flags & fiSettled) ? TDPIAnswer::daNoMatch : TDPIAnswer::daNotYet;
}

void TDPIEngine::SetDetectedProtocols(const TDPIGroupProtocolSet& Protocols) {
  TNDPIProtocolSet detected;
  for (size_t id = 0; id < Protocols.size(); ++id)
    if (Protocols.test(id)) ForEachReleaseID(static_cast<uint32_t>(id), [&](uint16_t r) { detected.set(r); });
  if (detected.none()) detected.set(NDPIFallbackProtocol());
  else detected |= NDPICarriers();
  {
    std::lock_guard guard(FLock);
    if (FModule && detected == FDetected) return;
  }
  auto module = std::make_unique<TNDPIModule>(detected);
  {
    std::lock_guard guard(FLock);
    const auto left = [&](uint16_t ID) { return ID != 0 && !detected.test(ID); };
    // A state belongs to the module that made it: flows being classified start again.
    EraseIf([&](const TFlow& f) {
      return f.State != 0 || (f.Protocol.Known() && (f.Protocol.App == 0 || left(f.Protocol.App)) &&
                              (f.Protocol.Master == 0 || left(f.Protocol.Master)));
    });
    std::swap(FModule, module);
    FDetected = detected;
  }
  // The old module goes outside the lock.
}

TNDPIProtocolSet TDPIEngine::DetectedProtocols() {
  std::lock_guard guard(FLock);
  return FDetected;
}

void TDPIEngine::PurgeConnections() {
  const uint64_t now = Now();
  std::lock_guard guard(FLock);
  EraseIf([&](const TFlow& f) { return now >= f.LastUsed && now - f.LastUsed >= kIdleMs; });
}

bool TDPIEngine::ThrottleMultiplier(TCoreRuleStreamItem& Stream, const TWideThrottle& Throttle,
                                    const TFrameInfo& Info, const PACKET_RECORD& Frame, uint32_t Now,
                                    double& Multiplier) noexcept {
  const auto running = [&] {
    return Stream.ThrottleHit && Now - Stream.ThrottleHitTime < Throttle.Duration;
  };
  bool started = false;
  if (InGroups(Info, Frame, Throttle.DPIMask) == TDPIAnswer::daMatch) {
    started = !running();
    Stream.ThrottleHit = true;
    Stream.ThrottleHitTime = Now;
  }
  if (running()) {
    const double r = Throttle.Reduction / 100.0;
    Multiplier = Multiplier <= 1 && Throttle.Reduction <= 100 ? std::min(Multiplier, r) : std::max(Multiplier, r);
  }
  return started;
}

TDPIEngine::TStats TDPIEngine::Stats() {
  std::lock_guard guard(FLock);
  return {FCount, FOptions.MaxInspecting - static_cast<uint32_t>(FFreeStates.size()), FTurnedAway, FInspected};
}

std::string TDPIEngine::Describe(TNDPIProtocol Protocol) {
  std::lock_guard guard(FLock);
  return FModule->Describe(Protocol);
}

std::optional<uint16_t> TDPIEngine::ProtocolByName(const std::string& Name) {
  std::lock_guard guard(FLock);
  return FModule->ProtocolByName(Name);
}

}  // namespace qs
