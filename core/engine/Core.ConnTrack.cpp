#include "core/engine/Core.ConnTrack.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/engine/Core.Rule.h"

namespace qs {

namespace {

// Ticks from Then to Now; 0 when Then is the later one (a frame stamped after the purge read the
// clock).
uint32_t TicksSince(uint32_t Then, uint32_t Now) noexcept {
  const auto d = static_cast<int32_t>(Now - Then);
  return d > 0 ? static_cast<uint32_t>(d) : 0;
}

uint32_t SumWords(const TIn6_addr& Addr) noexcept {
  uint32_t words[4];
  static_assert(sizeof(words) == sizeof(TIn6_addr));
  std::memcpy(words, &Addr, sizeof(words));
  return words[0] + words[1] + words[2] + words[3];
}

}  // namespace

// ---- TCoreRuleConnTrackCache --------------------------------------------------------------------
//
// Invariants between calls: every entry lies in the probe run that starts at its home slot, with
// no free slot between the two; FCount entries are in use; the array is at most half full.

TCoreRuleConnTrackCache::TCoreRuleConnTrackCache() noexcept = default;
TCoreRuleConnTrackCache::~TCoreRuleConnTrackCache() = default;

const TCoreRuleConnTrackItem* TCoreRuleConnTrackCache::Find(uint32_t Key) const noexcept {
  if (FMask == 0) return nullptr;
  for (uint32_t i = Home(Key);; i = (i + 1) & FMask) {
    const TCoreRuleConnTrackItem& slot = FSlots[i];
    if (!slot.InUse) return nullptr;
    if (slot.Key == Key) return &slot;
  }
}

const TCoreRuleConnTrackItem* TCoreRuleConnTrackCache::Touch(uint32_t Key, uint32_t Length, uint32_t Now) noexcept {
  uint32_t i = 0;
  if (FMask != 0) {
    for (i = Home(Key); FSlots[i].InUse; i = (i + 1) & FMask) {
      TCoreRuleConnTrackItem& slot = FSlots[i];
      if (slot.Key == Key) {
        slot.Bytes += Length;
        slot.LastUsed = Now;
        return &slot;
      }
    }
  }
  // A new connection; i is the free slot that ended its probe run.
  if (FCount >= kMaxConnections) {
    CountTurnedAway(Key);
    return nullptr;
  }
  if (2 * (FCount + 1) > SlotCount()) {
    if (!Rehash(std::max(kMinSlots, 2 * SlotCount()))) {
      CountTurnedAway(Key);
      return nullptr;
    }
    for (i = Home(Key); FSlots[i].InUse; i = (i + 1) & FMask) {
    }
  }
  FSlots[i] = {.Bytes = Length, .Key = Key, .Created = Now, .LastUsed = Now, .InUse = 1};
  ++FCount;
  return &FSlots[i];
}

void TCoreRuleConnTrackCache::CountTurnedAway(uint32_t Key) noexcept {
  if (!FTurnedAway) {
    try {
      FTurnedAway = std::make_unique<TTurnedAway>();
    } catch (const std::bad_alloc&) {
      return;  // not counted; the connection is shaped all the same
    }
  }
  TTurnedAway& t = *FTurnedAway;
  const uint32_t r = (Key * 0x9E3779B1u) >> (32 - std::countr_zero(TTurnedAway::kRecentKeys));
  const uint32_t bit = 1u << r;
  if ((t.RecentValid & bit) != 0 && t.RecentKeys[r] == Key) return;
  t.RecentKeys[r] = Key;
  t.RecentValid |= bit;
  ++t.Count;
}

uint64_t TCoreRuleConnTrackCache::TurnedAwayReport() noexcept {
  if (!FTurnedAway) return 0;
  TTurnedAway& t = *FTurnedAway;
  if (t.Count == 0) {
    FTurnedAway.reset();  // the spell has ended
    return 0;
  }
  const uint64_t turned = t.Count;
  t.Count = 0;
  t.RecentValid = 0;
  if (t.Reported) return 0;
  t.Reported = true;
  return turned;
}

void TCoreRuleConnTrackCache::TFree::operator()(TCoreRuleConnTrackItem* P) const noexcept { std::free(P); }

bool TCoreRuleConnTrackCache::Rehash(uint32_t Slots) noexcept {
  // One zeroed block (every slot free) from the C allocator, which takes the alignment. Huge
  // pages cut a cache miss on a 6 MiB table from about 110 ns to 75 ns (pointer chase, this host).
  constexpr size_t kHugePage = size_t{2} << 20;
  const size_t bytes = sizeof(TCoreRuleConnTrackItem) * Slots;
  const bool huge = bytes >= kHugePage;
  const size_t align = huge ? kHugePage : 64;
  const size_t size = (bytes + align - 1) / align * align;  // aligned_alloc wants a multiple
  std::unique_ptr<TCoreRuleConnTrackItem[], TFree> slots(
      static_cast<TCoreRuleConnTrackItem*>(std::aligned_alloc(align, size)));
  if (!slots) return false;
  if (huge) (void)::madvise(slots.get(), size, MADV_HUGEPAGE);  // a hint; refused is fine
  std::memset(static_cast<void*>(slots.get()), 0, size);
  const uint32_t oldSlots = SlotCount();
  std::swap(FSlots, slots);
  FMask = Slots - 1;
  FShift = 32 - static_cast<uint32_t>(std::countr_zero(Slots));
  for (uint32_t j = 0; j < oldSlots; ++j) {
    if (!slots[j].InUse) continue;
    uint32_t i = Home(slots[j].Key);
    while (FSlots[i].InUse) i = (i + 1) & FMask;
    FSlots[i] = slots[j];
  }
  return true;
}

void TCoreRuleConnTrackCache::Erase(uint32_t I) noexcept {
  // Walk the run after the gap: an entry whose home lies cyclically in (gap, j] may stay where it
  // is; any other would be cut off from its home by the gap, so it moves into it.
  uint32_t gap = I;
  for (uint32_t j = (gap + 1) & FMask; FSlots[j].InUse; j = (j + 1) & FMask) {
    const uint32_t home = Home(FSlots[j].Key);
    const bool stays = gap <= j ? (gap < home && home <= j) : (gap < home || home <= j);
    if (stays) continue;
    FSlots[gap] = FSlots[j];
    gap = j;
  }
  FSlots[gap].InUse = 0;
}

uint32_t TCoreRuleConnTrackCache::Purge(uint32_t Now) noexcept {
  if (FCount == 0) return 0;
  uint32_t dropped = 0;
  // An erase moves only entries of the same run, towards their homes, so a moved entry that has
  // not been looked at yet lands on or after I, and the slot is looked at again. Entries of a run
  // that wraps past the end may be looked at twice; that does no harm.
  for (uint32_t i = 0; i <= FMask;) {
    const TCoreRuleConnTrackItem& slot = FSlots[i];
    if (slot.InUse && TicksSince(slot.LastUsed, Now) >= kLifetime) {
      Erase(i);
      --FCount;
      ++dropped;
    } else {
      ++i;
    }
  }
  // Mostly empty after a burst of connections: back to a quarter full.
  if (SlotCount() > kMinSlots && 8 * FCount < SlotCount()) {
    if (FCount == 0) {
      FSlots.reset();
      FMask = 0;
      FShift = 32;
    } else {
      (void)Rehash(std::max(kMinSlots, std::bit_ceil(4 * FCount)));
    }
  }
  return dropped;
}

void TCoreRuleConnTrackCache::Clear() noexcept {
  FSlots.reset();
  FMask = 0;
  FShift = 32;
  FCount = 0;
  FTurnedAway.reset();
}

// ---- keys, penalties ------------------------------------------------------------------------------

uint32_t ConnectionKey(const TFrameInfo& Info) noexcept {
  const TIPAddr& src = Info.SrcIPAddr;
  const TIPAddr& dst = Info.DstIPAddr;
  uint32_t key = 0;
  if (src.Ver == atIPv4 && dst.Ver == atIPv4)
    key = src.V4Addr + dst.V4Addr;
  else if (src.Ver == atIPv6 && dst.Ver == atIPv6)
    key = SumWords(src.V6Addr) + SumWords(dst.V6Addr);
  return key + Info.SrcPort + Info.DstPort;
}

double PenaltyMultiplier(const TCommonRuleItem& Rule, const TCoreRuleConnTrackItem* Entry, uint32_t Connections,
                         uint32_t Now) noexcept {
  uint32_t time = 100, size = 100, connections = 100;
  if (Entry != nullptr) {
    const TRulePenalty& t = Rule.TimePenalty;
    if (t.Enabled && TicksSince(Entry->Created, Now) > t.Threshold) time = t.Reduction;
    const TRulePenalty& s = Rule.SizePenalty;
    if (s.Enabled && Entry->Bytes > uint64_t{s.Threshold} * 1048576) size = s.Reduction;
  }
  const TRulePenalty& c = Rule.ConnPenalty;
  if (c.Enabled && Connections > c.Threshold) connections = c.Reduction;
  const uint32_t highest = std::max({time, size, connections});
  return (highest > 100 ? highest : std::min({time, size, connections})) / 100.0;
}

void TouchConnection(TCoreRuleStreamItem& Stream, uint32_t Key, uint32_t Length, uint32_t Now) noexcept {
  (void)Stream.Connections.Touch(Key, Length, Now);
}

double PenaltyMultiplier(TCoreRuleStreamItem& Stream, uint32_t Length, uint32_t Key, uint32_t Now) noexcept {
  const TCoreRuleConnTrackItem* entry = Stream.Connections.Touch(Key, Length, Now);
  return PenaltyMultiplier(Stream.Rule(), entry, Stream.Connections.Count(), Now);
}

uint64_t PurgeConnections(TCoreRuleStreamItem& Stream, uint32_t Now) noexcept {
  Stream.Connections.Purge(Now);
  return Stream.Connections.TurnedAwayReport();
}

}  // namespace qs
