#pragma once
// The static filter table user mode installs: an ordered list of entries, first match wins,
// each with match counters. Thread safe: one lock held for a whole lookup, counters included.

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "driver/Driver.Types.h"

namespace qs::ostdrv {

// Seconds since 1 January 1980 00:00 UTC, the entries' reset-time unit.
uint32_t SecondsSince1980();

class TFilterTable {
 public:
  // Replaces the table with `table` (count, then count entries). Fails, keeping the installed
  // table, when the count is 0 or the bytes do not hold that many entries.
  bool Install(std::span<const uint8_t> table);
  void Reset();
  uint32_t Count() const;
  // Copies count and entries into `out`; fails when `out` cannot hold them (4 bytes with no
  // table). With `resetCounters` the counters restart after the copy. `bytes` = bytes written.
  bool Copy(std::span<uint8_t> out, bool resetCounters, uint32_t& bytes);

  // The action of the first entry that matches the record's frame for this adapter and the
  // record's direction (counting the match and setting the record's filter identifier), or
  // kResultRedirect ("no decision") when none does or no table is installed.
  uint32_t Lookup(uint64_t adapterHandle, PACKET_RECORD& record);

 private:
  mutable std::mutex lock_;
  std::vector<FILTER_ENTRY> entries_;  // guarded by lock_
};

// Frame tests, exposed for the tests of their edge cases.
bool MatchEntry(const FILTER_ENTRY& entry, const uint8_t* frame, uint32_t length);

}  // namespace qs::ostdrv
