#pragma once
// TCoreRuleIndex: the rule list arranged by the fields rules test, so that a frame reaches only
// the rules it may satisfy instead of the whole list. The list asks it for candidates and runs its
// own rule test on each, in list order; the first that passes is the match, exactly as the walk
// over the whole list would find it.
//
// The index only ever leaves out rules that cannot pass: every rule that passes a frame's test is
// among its candidates. Each rule is filed under one "anchor", the field of its test that narrows
// it most:
//   - a source or destination address that names IP addresses (a single address or a range, per
//     family) or a hardware address, not inverted;
//   - a source or destination port list, not inverted (for a frame without ports every such rule is
//     a candidate: the port test is skipped then);
//   - the hardware-address match, or the IP-header byte match.
// Rules of either direction are filed so that both the forward and the reverse test find them: a
// frame looks such a table up with its source and with its destination. Everything else (rules that
// name only "Any", inverted addresses or ports, the local host) is filed by adapter, direction and
// protocol alone and is a candidate of every frame of that kind.
//
// Fields that change without a change of the list are never used to leave a rule out: whether a
// rule is enabled, its rate and its streams' rates, and the answers of groups, domain names and the
// inspection engine. A rule with a group or domain-name address is filed by adapter, direction and
// protocol only, because such an address can fail "for now" (a name not resolved yet) and the list
// must see that failure to keep the decision out of its cache; with its other fields left out of the
// index it sees the same failures, in the same order, as the walk. The inspection test comes last
// in the rule test, after every field the index looks at, so a rule the index leaves out never gets
// as far as asking it.
//
// A table of ranges is cut into disjoint segments, each holding the ascending positions of the rules
// whose range covers it; a lookup is one binary search. Ranges that would cover too many segments
// (wide ranges nested over many narrow ones) are moved to the unfiled rules instead, so the index
// stays near the size of the list: at most kEntriesPerRule positions per rule in every table.
//
// A lookup reads the index only: nothing is allocated, nothing throws, nothing is changed. Build
// allocates and may raise std::bad_alloc, leaving the index empty.
//
// Thread safety: none. Built, then only read; the rule list guards it with its lock.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "common/Common.Rule.h"
#include "common/IPUtil.h"
#include "core/engine/Core.AddrIndex.h"
#include "core/engine/Core.Frame.h"
#include "driver/ostapi.h"

namespace qs {

// What the frame's EtherType and IP protocol say to the protocol test: every rule protocol passes
// either all frames of a class or none.
enum class TFrameProtocolClass : uint8_t {
  pcIPv4TCP, pcIPv4UDP, pcIPv4ICMP, pcIPv4GRE, pcIPv4AHESP, pcIPv4Other,
  pcIPv6TCP, pcIPv6UDP, pcIPv6ICMP, pcIPv6GRE, pcIPv6AHESP, pcIPv6Other,
  pcPPPoE, pcARP, pcOther,
};
inline constexpr int kFrameProtocolClasses = 15;
TFrameProtocolClass FrameProtocolClass(const TFrameInfo& Info) noexcept;

class TCoreRuleIndex {
 public:
  // Positions per rule a range table may hold before its widest ranges are moved out.
  static constexpr size_t kEntriesPerRule = 8;

  // Files Rules[i] as position i. The index keeps no reference to the rules.
  void Build(const std::vector<const TCommonRuleItem*>& Rules);
  void Clear();

  // Calls Visit(position) for every rule that may pass Info's test, in ascending position order and
  // each once, until Visit returns true; returns that position, or -1 when none did.
  template <class TVisit>
  int32_t FirstMatch(const TFrameInfo& Info, TVisit&& Visit) const;

  // Figures for the tests and benchmarks.
  int32_t RuleCount() const noexcept { return FRuleCount; }
  // Rules filed by adapter, direction and protocol alone.
  int32_t UnfiledCount() const noexcept { return FUnfiledCount; }
  // Positions held by all tables together.
  size_t EntryCount() const noexcept;

 private:
  struct TSpan {
    const int32_t* Begin = nullptr;
    const int32_t* End = nullptr;
  };

  // Disjoint segments of a key line: segment i runs from Starts[i] up to Starts[i + 1] - 1 (the
  // last to the highest key) and holds Positions[Offsets[i] .. Offsets[i + 1]), ascending.
  template <class K>
  struct TRangeTable {
    struct TRange {
      K Lo, Hi;
      int32_t Position;
    };
    std::vector<K> Starts;
    std::vector<uint32_t> Offsets;
    std::vector<int32_t> Positions;

    // Files Ranges; the positions whose ranges were left out (over the budget) go to Dropped.
    void Build(std::vector<TRange>& Ranges, size_t Budget, std::vector<int32_t>& Dropped);
    // Inlined: a span returned from a call was stored as two words and read back as one, a
    // stall at each of a frame's lookups.
    [[gnu::always_inline]] TSpan Find(K Key) const noexcept {
      if (Positions.empty()) return {};
      // The last segment whose start is not above the key; Starts[0] is 0, so there is one.
      const auto s = static_cast<size_t>(std::upper_bound(Starts.begin(), Starts.end(), Key) - Starts.begin()) - 1;
      return {Positions.data() + Offsets[s], Positions.data() + Offsets[s + 1]};
    }
  };
  // Position lists under a small dense key (direction class x protocol class).
  struct TListTable {
    std::vector<uint32_t> Offsets;
    std::vector<int32_t> Positions;
    [[gnu::always_inline]] TSpan At(size_t Key) const noexcept {
      if (Key + 1 >= Offsets.size()) return {};
      return {Positions.data() + Offsets[Key], Positions.data() + Offsets[Key + 1]};
    }
  };

  // Tables of one address side are kept per direction of the rules filed there: rdIn rules under
  // their source or destination, rdOut rules likewise, and rules of either direction in one table
  // that the frame looks up with both its addresses.
  enum TSideSlot : uint8_t { ssInSrc, ssInDst, ssOutSrc, ssOutDst, ssEither, kSideSlots };
  // Tables of whole-frame fields (hardware-address match, IP-header byte), per rule direction.
  enum TDirSlot : uint8_t { dsIn, dsOut, dsAny, kDirSlots };
  // The frame's direction: 0 send (device flags 1), 1 receive (2), 2 anything else.
  static constexpr int kDirClasses = 3;

 public:
  static constexpr size_t kHeaderKeys = static_cast<size_t>(kDirClasses) * kFrameProtocolClasses;

 private:
  static constexpr size_t HeaderKey(int DirClass, TFrameProtocolClass Protocol) noexcept {
    return static_cast<size_t>(DirClass) * kFrameProtocolClasses + static_cast<size_t>(Protocol);
  }

  std::array<TRangeTable<uint32_t>, kSideSlots> FIPv4;
  std::array<TRangeTable<unsigned __int128>, kSideSlots> FIPv6;
  std::array<TRangeTable<uint64_t>, kSideSlots> FHW;
  std::array<TRangeTable<uint16_t>, kSideSlots> FPorts;
  std::array<TRangeTable<uint64_t>, kDirSlots> FHWMatch;
  // Key: the match kind in the high byte, the value in the low byte.
  std::array<TRangeTable<uint16_t>, kDirSlots> FIPHead;
  // Port-filed rules by header key: all candidates of a frame without ports.
  TListTable FNoPorts;
  // Unfiled rules of any adapter by header key; those of one adapter by (adapter, header key).
  TListTable FUnfiled;
  std::vector<uint64_t> FAdapterKeys;  // ascending: adapter ID << 8 | header key
  std::vector<uint32_t> FAdapterOffsets;
  std::vector<int32_t> FAdapterPositions;
  int32_t FRuleCount = 0;
  int32_t FUnfiledCount = 0;

  TSpan AdapterUnfiled(uint32_t AdapterID, size_t Header) const noexcept;
  struct TBuilder;
};

template <class TVisit>
int32_t TCoreRuleIndex::FirstMatch(const TFrameInfo& Info, TVisit&& Visit) const {
  // At most: 2 unfiled, 4 IP, 4 hardware, 4 port, 4 hardware-match and 6 IP-header lookups.
  constexpr int kMaxSpans = 24;
  std::array<TSpan, kMaxSpans> spans;
  int n = 0;
  const auto add = [&](TSpan s) {
    if (s.Begin != s.End) spans[static_cast<size_t>(n++)] = s;
  };

  const int dirClass = Info.DeviceFlags == ostdrv::kDirSend      ? 0
                       : Info.DeviceFlags == ostdrv::kDirReceive ? 1
                                                                 : 2;
  const size_t header = HeaderKey(dirClass, FrameProtocolClass(Info));
  add(FUnfiled.At(header));
  if (Info.AdapterID != 0 && !FAdapterKeys.empty()) add(AdapterUnfiled(Info.AdapterID, header));

  // The directional tables this frame consults: (source slot, destination slot).
  const bool directional = dirClass != 2;
  const TSideSlot srcSlot = dirClass == 0 ? ssOutSrc : ssInSrc;
  const TSideSlot dstSlot = dirClass == 0 ? ssOutDst : ssInDst;
  const auto sides = [&](const auto& Tables, auto SrcKey, auto DstKey) {
    if (directional) {
      add(Tables[srcSlot].Find(SrcKey));
      add(Tables[dstSlot].Find(DstKey));
    }
    add(Tables[ssEither].Find(SrcKey));
    add(Tables[ssEither].Find(DstKey));
  };
  const TDirSlot dirSlot = dirClass == 0 ? dsOut : dsIn;

  if (Info.HasIP()) {
    // Each address is looked up under its own family (the test compares families first).
    const auto ip = [this](TSideSlot Slot, const TIPAddr& Addr) -> TSpan {
      if (Addr.Ver == atIPv4) return FIPv4[Slot].Find(AddrKeyV4(Addr));
      if (Addr.Ver == atIPv6) return FIPv6[Slot].Find(AddrKeyV6(Addr));
      return {};
    };
    if (directional) {
      add(ip(srcSlot, Info.SrcIPAddr));
      add(ip(dstSlot, Info.DstIPAddr));
    }
    add(ip(ssEither, Info.SrcIPAddr));
    add(ip(ssEither, Info.DstIPAddr));
    const uint16_t keys[3] = {static_cast<uint16_t>(uint16_t{1} << 8 | (Info.DiffServ >> 2)),
                              static_cast<uint16_t>(uint16_t{2} << 8 | Info.HopLimit),
                              static_cast<uint16_t>(uint16_t{3} << 8 | Info.Protocol)};
    for (const uint16_t k : keys) {
      if (directional) add(FIPHead[dirSlot].Find(k));
      add(FIPHead[dsAny].Find(k));
    }
  }
  const uint64_t srcHW = HWAddrToUInt64(Info.SrcHWAddr), dstHW = HWAddrToUInt64(Info.DstHWAddr);
  sides(FHW, srcHW, dstHW);
  for (const uint64_t k : {srcHW, dstHW}) {
    if (directional) add(FHWMatch[dirSlot].Find(k));
    add(FHWMatch[dsAny].Find(k));
  }
  if (Info.HasPorts()) sides(FPorts, Info.SrcPort, Info.DstPort);
  else add(FNoPorts.At(header));

  // Merge the ascending runs, lowest position first; a position in several runs is visited once.
  while (n > 0) {
    int32_t next = std::numeric_limits<int32_t>::max();
    for (int i = 0; i < n; ++i) next = std::min(next, *spans[static_cast<size_t>(i)].Begin);
    if (Visit(next)) return next;
    for (int i = 0; i < n;) {
      TSpan& s = spans[static_cast<size_t>(i)];
      if (*s.Begin == next && ++s.Begin == s.End) s = spans[static_cast<size_t>(--n)];
      else ++i;
    }
  }
  return -1;
}

}  // namespace qs
