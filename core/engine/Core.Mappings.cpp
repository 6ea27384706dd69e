#include "core/engine/Core.Mappings.h"

#include <cstring>
#include <mutex>

#include "common/Common.Exceptions.h"
#include "common/Common.Types.h"
#include "core/base/Core.Log.h"
#include "core/engine/Core.HWMap.h"
#include "core/engine/Core.Rule.h"

namespace qs {

namespace {

bool TestMappingPort(const TRulePort& Port, uint16_t Value) {
  if (Port.GetPortType() == TRulePortType::ptAny) return true;
  return Port.Contains(Value) != Port.Inverted;
}

std::span<uint8_t> FrameOf(PACKET_RECORD& Buffer) noexcept { return {Buffer.Frame, sizeof Buffer.Frame}; }

}  // namespace

uint32_t MappingCacheKey(const TIPAddr& Client, uint16_t ClientPort) noexcept {
  uint8_t pair[sizeof(TIPAddr) + 4] = {};
  const uint32_t port = ClientPort;
  std::memcpy(pair, &Client, sizeof(TIPAddr));
  std::memcpy(pair + sizeof(TIPAddr), &port, sizeof port);
  return AddressHash(pair, sizeof pair);
}

TCoreMappings::TCoreMappings(TCoreRuleList& Rules, TCoreMappingSource Source, int MaxTranslations)
    : FRules(Rules), FSource(std::move(Source)), FMaxTranslations(MaxTranslations) {}

void TCoreMappings::MapInbound(const THWAddr& AdapterHWAddr, int RuleIndex, PACKET_RECORD& Buffer) {
  if (Buffer.DeviceFlags != kDirReceive || !FSource.HasMappings || !FSource.HasMappings()) return;
  if (RuleIndex < 0 || RuleIndex >= FRules.Count()) return;
  const TCoreRuleItem& rule = FRules[RuleIndex];
  if (!rule.Mapped) return;
  TFrameInfo info;
  ParseFrame(FrameOf(Buffer), Buffer.Length, Buffer.DeviceFlags, info);
  if (!info.HasPorts() || !TestMappingPort(rule.MappingPort, info.DstPort)) return;
  // A frame the rewrite cannot cover is left as it came, and no translation is made for it.
  if (!CanWriteFrame(FrameOf(Buffer), Buffer.Length, info)) return;

  const std::optional<uint16_t> target = FSource.TargetPort ? FSource.TargetPort(rule.MappingID) : std::nullopt;
  if (!target) return;

  {
    std::lock_guard lock(FCache);
    const uint32_t key = MappingCacheKey(info.SrcIPAddr, info.SrcPort);
    TCoreMappingCacheItem* item = FCache.GetItem(key);
    if (!item) {
      if (FCache.Count() >= FMaxTranslations) {
        FTurnedAway.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      item = &FCache.GetOrCreate(key);
    }
    item->Client = info.SrcIPAddr;
    item->ClientPort = info.SrcPort;
    item->DstIPAddr = info.DstIPAddr;
    item->DstPort = info.DstPort;
    item->Touch();
  }

  info.DstHWAddr = AdapterHWAddr;
  info.DstIPAddr = FindLocalAddress(AdapterHWAddr, info.DstIPAddr.Ver);
  info.DstPort = *target;
  WriteFrame(FrameOf(Buffer), Buffer.Length, info);
}

void TCoreMappings::MapOutbound(TFrameInfo& Info, PACKET_RECORD& Buffer) {
  if (!Info.HasPorts() || !FSource.HasMappings || !FSource.HasMappings()) return;
  TFrameInfo changed = Info;
  {
    std::lock_guard lock(FCache);
    const TCoreMappingCacheItem* item = FCache.GetItem(MappingCacheKey(Info.DstIPAddr, Info.DstPort));
    if (!item || !(item->Client == Info.DstIPAddr) || item->ClientPort != Info.DstPort) return;
    changed.SrcIPAddr = item->DstIPAddr;
    changed.SrcPort = item->DstPort;
  }
  // A translation made for one IP version never rewrites a frame of the other.
  if (changed.SrcIPAddr.Ver != Info.SrcIPAddr.Ver || !CanWriteFrame(FrameOf(Buffer), Buffer.Length, changed)) return;
  WriteFrame(FrameOf(Buffer), Buffer.Length, changed);
  Info = changed;
}

void TCoreMappings::Purge() {
  FCache.Purge();
  const uint64_t turnedAway = FTurnedAway.load(std::memory_order_relaxed);
  {
    std::lock_guard lock(FCache);
    if (turnedAway <= FReported) return;
    FReported = turnedAway;
  }
  CoreLog(TLogItemSeverity::isWarning,
          Format("The mapping translation cache is full: %llu connections left unmapped so far",
                 static_cast<unsigned long long>(turnedAway)));
}

int TCoreMappings::Count() {
  std::lock_guard lock(FCache);
  return FCache.Count();
}

}  // namespace qs
