#pragma once
// TCoreAddrIndex: a list of rule addresses (the entries of an address group) arranged so that
// the first entry, in list order, that passes the address test for an address is found without
// walking the list. Its answer is always the one of the plain walk: the position of the first
// entry for which TCoreRuleList::TestRuleAddr passes, or -1.
//
// How each kind of entry is arranged:
//   - Single IP addresses and ranges: per family, the address line is cut into disjoint
//     segments, each labelled with the lowest position of an entry that passes for every address
//     in it; a lookup is one binary search over the segment starts. An entry passes for its own
//     range; an inverted one for the rest of its family and for the whole of the other family
//     (an inverted IPv4 entry passes every IPv6 address). A range whose ends differ in family, or
//     whose first address lies above its last, passes nothing (inverted: everything). The family
//     is that of the entry's address, not of its type, as in the address test.
//   - Hardware addresses: the plain ones sorted for a binary search; the inverted ones in list
//     order (each passes every address but its own, so the first of them nearly always answers).
//   - "Any": passes every address, inverted or not.
//   - The rest (local host, references to other groups, domain names, and any type the test does
//     not know) are asked through the caller's test, in list order, and only while they could
//     still come before the best answer found.
// For a frame without an IP header the IP entries pass nothing, inverted or not; hardware
// entries, "Any" and the caller's test still answer.
//
// 10,000 ranges give at most 20,001 segments: a lookup is about 15 comparisons.
//
// Thread safety: none. Built once (Build), then only read; the owner guards it.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/Common.Rule.h"
#include "common/IPUtil.h"

namespace qs {

class TCoreAddrIndex {
 public:
  // The entries in list order; Entries[i] is entry i. The index keeps no reference to them.
  void Build(const std::vector<const TRuleAddr*>& Entries);
  void Clear() { Build({}); }

  // The position of the first entry that passes for the address, or -1. TestOther(i) is the
  // address test of entry i, asked only for the kinds the index does not decide itself.
  template <class TTest>
  int32_t FirstMatch(const TIPAddr& IPAddr, const THWAddr& HWAddr, bool HasIP, TTest&& TestOther) const;

  // Entries the index decides without the caller's test can pass some frame without an IP
  // header (hardware addresses, "Any"); the caller's kinds are not counted.
  bool HasNonIPEntries() const noexcept { return FAny != kNone || !FHW.Keys.empty() || !FInvertedHW.empty(); }
  // Positions of the entries asked through the caller's test, in list order.
  const std::vector<int32_t>& OtherEntries() const noexcept { return FOther; }
  // Segments of both families (for the benchmarks' and tests' figures).
  size_t SegmentCount() const noexcept { return FV4.Starts.size() + FV6.Starts.size(); }

 private:
  static constexpr int32_t kNone = INT32_MAX;

  // Disjoint segments of one family: segment i runs from Starts[i] up to Starts[i + 1] - 1 (the
  // last to the family's highest address) and Labels[i] is the lowest position passing there.
  // Starts[0] is 0.
  template <class K>
  struct TSegments {
    std::vector<K> Starts{K{0}};
    std::vector<int32_t> Labels{kNone};
    int32_t Find(K Key) const {
      // The last segment whose start is not above the key; Starts[0] is 0, so there is one.
      const auto it = std::upper_bound(Starts.begin(), Starts.end(), Key);
      return Labels[static_cast<size_t>(it - Starts.begin()) - 1];
    }
  };
  // Plain hardware entries, ascending by address, each with its lowest position.
  struct THWTable {
    std::vector<uint64_t> Keys;
    std::vector<int32_t> Labels;
    int32_t Find(uint64_t Key) const {
      const auto it = std::lower_bound(Keys.begin(), Keys.end(), Key);
      if (it == Keys.end() || *it != Key) return kNone;
      return Labels[static_cast<size_t>(it - Keys.begin())];
    }
  };
  struct TInvertedHW {
    int32_t Position;
    THWAddr Addr;
  };

  TSegments<uint32_t> FV4;
  TSegments<unsigned __int128> FV6;
  // The lowest position of an inverted IP entry: it passes for an address whose family the index
  // does not know (the test compares families first).
  int32_t FOtherFamily = kNone;
  THWTable FHW;
  std::vector<TInvertedHW> FInvertedHW;  // in list order
  int32_t FAny = kNone;
  std::vector<int32_t> FOther;  // in list order
};

// The IPv4 address as a number in address order, and the IPv6 address likewise.
uint32_t AddrKeyV4(const TIPAddr& Addr) noexcept;
unsigned __int128 AddrKeyV6(const TIPAddr& Addr) noexcept;

template <class TTest>
int32_t TCoreAddrIndex::FirstMatch(const TIPAddr& IPAddr, const THWAddr& HWAddr, bool HasIP,
                                   TTest&& TestOther) const {
  int32_t best = FAny;
  if (HasIP) {
    int32_t ip = kNone;
    if (IPAddr.Ver == atIPv4) ip = FV4.Find(AddrKeyV4(IPAddr));
    else if (IPAddr.Ver == atIPv6) ip = FV6.Find(AddrKeyV6(IPAddr));
    else ip = FOtherFamily;
    if (ip < best) best = ip;
  }
  if (!FHW.Keys.empty())
    if (const int32_t hw = FHW.Find(HWAddrToUInt64(HWAddr)); hw < best) best = hw;
  for (const TInvertedHW& e : FInvertedHW) {
    if (e.Position >= best) break;
    if (!(e.Addr == HWAddr)) {
      best = e.Position;
      break;
    }
  }
  for (const int32_t i : FOther) {
    if (i >= best) break;
    if (TestOther(i)) {
      best = i;
      break;
    }
  }
  return best == kNone ? -1 : best;
}

}  // namespace qs
