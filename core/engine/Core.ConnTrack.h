#pragma once
// Connection tracking: per stream, a table of the connections seen in the last seconds with their
// age and volume. A rule's three penalties (time, size, connections) turn it into a rate
// multiplier for each frame, and the console reads each stream's number of connections from it.
//
// A connection is known by a 32-bit key, the wrap-around sum of both addresses and both ports of a
// frame, so both directions of a connection share one entry. Two connections whose sums are equal
// (the same two hosts with their ports swapped between the two) share one entry, its age and its
// byte total.
//
// Units: time in core-timer ticks (about seconds), lengths in bytes, penalty thresholds in ticks,
// mebibytes (1,048,576 bytes) and connections, reductions in percent of the rate.
//
// Life of an entry: from its first frame until it has been idle for kLifetime ticks and the next
// purge has run (the core purges every 5 ticks, so 5 to 10 ticks after its last frame). A
// connection that pauses longer starts again with age 0 and byte total 0.
//
// Bounds: a table holds at most kMaxConnections entries. A frame of a new connection that finds
// the table full still passes the penalty test, without an entry of its own: its time and size
// values stay at 100 %, its connection value sees the full table. It is counted as turned away.
//
// Thread safety: none of its own. A stream's table is used only under the rule list lock: the
// capture threads touch it, the core timer purges it, the command server counts it.

#include <array>
#include <cstdint>
#include <memory>

#include "core/engine/Core.Frame.h"

namespace qs {

class TCommonRuleItem;
class TCoreRuleStreamItem;

// One connection. A value record, kept in the table's slots.
struct TCoreRuleConnTrackItem {
  uint64_t Bytes;     // both directions, real frame lengths
  uint32_t Key;
  uint32_t Created;   // tick of the first frame
  uint32_t LastUsed;  // tick of the latest frame
  uint32_t InUse;     // 0: the slot is free
};
static_assert(sizeof(TCoreRuleConnTrackItem) == 24);

// A stream's connection table.
//
// Storage: open addressing with linear probing in a power-of-two array of slots that doubles when
// half full, up to 2 * kMaxConnections slots (6 MiB at the bound). An array of 2 MiB or more is
// aligned to 2 MiB and offered to the kernel for huge pages: with that many connections nearly
// every look-up misses the caches, and huge pages spare it the page-table walk too. A table that
// never saw a connection owns nothing; one that has held its peak allocates nothing more, until a
// purge finds it mostly empty and shrinks it. Entries leave only by Purge, which closes each gap
// by moving later entries of its probe run back, so no deleted markers build up.
class TCoreRuleConnTrackCache {
 public:
  static constexpr uint32_t kMaxConnections = 131072;
  // Idle ticks after which the purge drops an entry.
  static constexpr uint32_t kLifetime = 5;

  TCoreRuleConnTrackCache() noexcept;
  ~TCoreRuleConnTrackCache();
  TCoreRuleConnTrackCache(const TCoreRuleConnTrackCache&) = delete;
  TCoreRuleConnTrackCache& operator=(const TCoreRuleConnTrackCache&) = delete;

  // Finds the key's entry or creates it (Created = Now, Bytes = 0), adds Length to its byte total
  // and sets its last use to Now. Null when the key has no entry and cannot get one (the table
  // is full, or could not grow); the connection is then counted as turned away. The entry stays
  // valid until the next Touch, Purge or Clear.
  const TCoreRuleConnTrackItem* Touch(uint32_t Key, uint32_t Length, uint32_t Now) noexcept;
  const TCoreRuleConnTrackItem* Find(uint32_t Key) const noexcept;
  // Live entries.
  uint32_t Count() const noexcept { return FCount; }
  // Drops the entries whose last use is kLifetime or more ticks before Now; returns how many.
  uint32_t Purge(uint32_t Now) noexcept;
  // Called once per purge period: the number of new connections turned away that the event log
  // should report, or 0. A spell of turning connections away is reported once, at the first call
  // after it began, with the number turned away until then; it ends with a period in which none
  // was turned away. A turned-away connection that keeps sending is counted once as long as it
  // stays among the latest few turned away.
  uint64_t TurnedAwayReport() noexcept;
  void Clear() noexcept;
  // Allocated slots (0 until the first connection).
  uint32_t SlotCount() const noexcept { return FMask == 0 ? 0 : FMask + 1; }

 private:
  static constexpr uint32_t kMinSlots = 16;

  // While the table turns connections away: their number, and the latest keys turned away, by a
  // slot of their own, so a turned-away connection that keeps sending is not counted for every
  // frame. Made by the first connection turned away, freed when a report period passes without.
  struct TTurnedAway {
    static constexpr uint32_t kRecentKeys = 32;
    uint64_t Count = 0;       // since the last TurnedAwayReport
    bool Reported = false;    // the current spell has been reported
    uint32_t RecentValid = 0; // bit i: RecentKeys[i] holds a key
    std::array<uint32_t, kRecentKeys> RecentKeys{};
  };

  uint32_t Home(uint32_t Key) const noexcept { return (Key * 0x9E3779B1u) >> FShift; }
  // Moves every entry into a new array of Slots slots. False (and nothing changed) when the
  // array cannot be allocated.
  bool Rehash(uint32_t Slots) noexcept;
  // Frees slot I and closes the gap.
  void Erase(uint32_t I) noexcept;
  void CountTurnedAway(uint32_t Key) noexcept;

  struct TFree {
    void operator()(TCoreRuleConnTrackItem* P) const noexcept;
  };
  std::unique_ptr<TCoreRuleConnTrackItem[], TFree> FSlots;
  uint32_t FMask = 0;    // slots - 1; 0 while nothing is allocated
  uint32_t FShift = 32;  // 32 - log2(slots)
  uint32_t FCount = 0;
  std::unique_ptr<TTurnedAway> FTurnedAway;  // null while nothing is turned away
};

// The frame's connection key: both addresses (IPv4: V4Addr as stored; IPv6: the four 32-bit words
// of each, as stored; mixed kinds: 0) plus both ports (host order), added with wrap-around.
uint32_t ConnectionKey(const TFrameInfo& Info) noexcept;

// The rule's penalties for a frame of Entry's connection (null: a connection without an entry) in
// a table of Connections entries at tick Now. Each penalty starts at 100 and becomes its Reduction
// when enabled and exceeded: time when the entry's age is above Threshold ticks, size when its
// byte total is above Threshold MiB, connections when the table holds more than Threshold
// entries. The multiplier is the largest of the three values when one is above 100, else the
// smallest, divided by 100: time 50 with size 150 gives 1.5; 0 makes the frame drop.
double PenaltyMultiplier(const TCommonRuleItem& Rule, const TCoreRuleConnTrackItem* Entry, uint32_t Connections,
                         uint32_t Now) noexcept;

// What the per-frame routine does for a frame with ports (REQUIRES: the rule list lock).
// Adds the frame's length to its connection in the stream's table.
void TouchConnection(TCoreRuleStreamItem& Stream, uint32_t Key, uint32_t Length, uint32_t Now) noexcept;
// TouchConnection, then the multiplier of the stream's rule for the frame.
double PenaltyMultiplier(TCoreRuleStreamItem& Stream, uint32_t Length, uint32_t Key, uint32_t Now) noexcept;
// The purge of the stream's table (REQUIRES: the rule list lock); returns the table's
// TurnedAwayReport.
uint64_t PurgeConnections(TCoreRuleStreamItem& Stream, uint32_t Now) noexcept;

}  // namespace qs
