#pragma once
// Port and URL mappings on the frame path. A rule marked Mapped diverts the frames that arrive for
// one of its MappingPort ports to this machine: to a local port (a local-port mapping) or to the
// mapping's redirect server (a URL mapping). Inbound, such a frame is rewritten to this machine's
// address on the adapter it came in on (THWMap), to the adapter's own hardware address and to the
// target port, and the client's original destination is remembered under the client's address and
// port. Outbound, a frame to a client with a translation leaves with that original destination as
// its source, so the client sees its answers come from where it sent.
//
// A translation lives while the client keeps sending (every inbound frame refreshes it) and is
// dropped by the first purge after 30 idle ticks (the core timer's 30-second job); the outbound
// lookup does not refresh it. An adapter without an address of the frame's version in the map
// rewrites the destination to the all-zero address.
//
// Frames are rewritten only when they fit (CanWriteFrame): a frame whose IPv4 header length is
// below 20 bytes or whose transport data, as the IP header states it, runs past the captured
// frame is left unmapped, so no checksum reads past it.
//
// Bounds: at most MaxTranslations translations; a new client that finds the cache full is left
// unmapped and counted, and the purge reports the spell.
//
// Thread safety: MapInbound and MapOutbound run on the capture threads and the dequeue thread
// under the engine's locks (database, rule list); MapInbound REQUIRES the rule list lock. They
// take the mapping list lock (through TargetPort), the cache lock and the hardware-address map
// lock one at a time, never nested. Purge takes the cache lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "common/IPUtil.h"
#include "core/base/Core.Types.h"
#include "core/engine/Core.Frame.h"
#include "driver/ostapi.h"

namespace qs {

class TCoreRuleList;

// The destination a client originally addressed.
class TCoreMappingCacheItem : public TCoreGenericCacheItem {
 public:
  uint32_t Lifetime() const override { return 30; }
  TIPAddr Client;  // the key's pair, kept so two clients whose keys collide never share one
  uint16_t ClientPort = 0;
  TIPAddr DstIPAddr;
  uint16_t DstPort = 0;
};

using TCoreMappingCache = TCoreGenericAssocCache<uint32_t, TCoreMappingCacheItem>;

// The hash over the zero-filled pair (client's address record, client's port padded to 32 bits).
uint32_t MappingCacheKey(const TIPAddr& Client, uint16_t ClientPort) noexcept;

// What the frame path needs from the mapping list.
struct TCoreMappingSource {
  // The list has mappings; read on every outbound frame, so it must not take a lock.
  std::function<bool()> HasMappings;
  // The port a mapping sends its frames to: its local port, or its redirect server's port; none
  // when no mapping has that ID. Takes the mapping list lock.
  std::function<std::optional<uint16_t>(uint32_t MappingID)> TargetPort;
};

class TCoreMappings {
 public:
  static constexpr int kMaxTranslations = 65536;

  TCoreMappings(TCoreRuleList& Rules, TCoreMappingSource Source, int MaxTranslations = kMaxTranslations);

  // A frame on its way to the local stack that matched rule RuleIndex and leaves; AdapterHWAddr
  // is the hardware address of the adapter it arrived on. REQUIRES: the rule list lock.
  void MapInbound(const THWAddr& AdapterHWAddr, int RuleIndex, PACKET_RECORD& Buffer);
  // A frame on its way to the network; Info is its parsed form, rewritten with the frame.
  void MapOutbound(TFrameInfo& Info, PACKET_RECORD& Buffer);

  // The 30-second job: drops translations idle for 30 ticks and reports a spell of turning away.
  void Purge();
  int Count();
  uint64_t TurnedAway() const noexcept { return FTurnedAway.load(std::memory_order_relaxed); }

 private:
  TCoreRuleList& FRules;
  const TCoreMappingSource FSource;
  const int FMaxTranslations;
  TCoreMappingCache FCache;  // its own lock
  std::atomic<uint64_t> FTurnedAway{0};
  uint64_t FReported = 0;  // guarded by the cache lock
};

}  // namespace qs
