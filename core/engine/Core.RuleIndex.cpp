/*
 * Sorts a list of filter rules into lookup tables, so that a frame can fetch the few rules it
 * might satisfy. Building gives every rule's narrowing fields a score, files the rule under the
 * best one, and then writes lists keyed by direction and protocol for the rules that remain. Range
 * tables come first because a table over its budget hands rules back, and those must still reach
 * the lists. Every stored run holds ascending positions, which the merge in FirstMatch depends on.
 * Protocol masks used while building and the frame classification used at lookup must agree, or a
 * matching rule would be missed.
 */
#include "core/engine/Core.RuleIndex.h"

#include <unordered_map>

namespace qs {

namespace {

// EtherTypes as TFrameInfo holds them: the wire's two bytes read as a little-endian word.
constexpr uint16_t Wire(uint16_t EtherType) { return static_cast<uint16_t>((EtherType >> 8) | (EtherType << 8)); }

using enum TFrameProtocolClass;

// One bit per frame class: pcIPv4TCP, ordinal 0, gives 1 and pcOther, ordinal 14, gives 0x4000. A
// sixteenth class would still fit the 16-bit mask, a seventeenth would not.
constexpr uint16_t Bit(TFrameProtocolClass C) { return static_cast<uint16_t>(1u << static_cast<unsigned>(C)); }
constexpr uint16_t kAllClasses = (1u << kFrameProtocolClasses) - 1;
constexpr uint16_t kIPv4Classes =
    Bit(pcIPv4TCP) | Bit(pcIPv4UDP) | Bit(pcIPv4ICMP) | Bit(pcIPv4GRE) | Bit(pcIPv4AHESP) | Bit(pcIPv4Other);
constexpr uint16_t kIPv6Classes =
    Bit(pcIPv6TCP) | Bit(pcIPv6UDP) | Bit(pcIPv6ICMP) | Bit(pcIPv6GRE) | Bit(pcIPv6AHESP) | Bit(pcIPv6Other);

// The frame classes a rule protocol passes, by TRuleProtocol ordinal.
constexpr std::array<uint16_t, 17> kProtocolClasses = {
    kAllClasses,                                 // rpAny
    kIPv4Classes,                                // rpIPv4Based
    Bit(pcIPv4TCP),                              // rpIPv4TCP
    Bit(pcIPv4UDP),                              // rpIPv4UDP
    Bit(pcIPv4TCP) | Bit(pcIPv4UDP),             // rpIPv4TCPUDP
    Bit(pcIPv4AHESP),                            // rpIPv4AHESP
    Bit(pcIPv4ICMP),                             // rpIPv4ICMP
    Bit(pcIPv4GRE),                              // rpIPv4GRE
    kIPv6Classes,                                // rpIPv6Based
    Bit(pcIPv6TCP),                              // rpIPv6TCP
    Bit(pcIPv6UDP),                              // rpIPv6UDP
    Bit(pcIPv6TCP) | Bit(pcIPv6UDP),             // rpIPv6TCPUDP
    Bit(pcIPv6AHESP),                            // rpIPv6AHESP
    Bit(pcIPv6ICMP),                             // rpIPv6ICMP
    Bit(pcIPv6GRE),                              // rpIPv6GRE
    Bit(pcPPPoE),                                // rpPPPPoE
    Bit(pcARP),                                  // rpARP
};

// Errs on the wide side: a surplus bit only costs a needless candidate, while a missing bit would
// hide a rule that passes.
uint16_t ProtocolClasses(TRuleProtocol Protocol) {
  const auto i = static_cast<size_t>(Protocol);
  // A value outside the enumeration passes nothing in the test; the index need not know that.
  return i < kProtocolClasses.size() ? kProtocolClasses[i] : kAllClasses;
}

// The direction classes (0 send, 1 receive, 2 other) a rule direction passes.
uint8_t DirClasses(TRuleDirection Direction) {
  // Bit d stands for direction class d, as ForEachHeader tests it, so 0b010 is class 1, receive.
  // The default serves rdAny as well as values outside the enumeration.
  switch (Direction) {
    case TRuleDirection::rdIn: return 0b010;
    case TRuleDirection::rdOut: return 0b001;
    default: return 0b111;
  }
}

bool CanPassForNow(const TRuleAddr& Addr) {
  // Groups change their entries, domain names get resolved: their failures are not final.
  return Addr.AddrType == TRuleAddrType::atGroup || Addr.AddrType == TRuleAddrType::atDomainName;
}

// Folds one value into a running hash, and the order of values matters. A collision can only
// inflate the count of rules sharing an anchor, which may change where a rule is filed but not
// whether it is found.
uint64_t Mix(uint64_t H, uint64_t V) {
  H ^= V + 0x9E3779B97F4A7C15ull + (H << 6) + (H >> 2);
  return H;
}

}  // namespace

// Supplies the protocol half of the header key in FirstMatch. Moving a frame kind to another class
// here needs the same change in kProtocolClasses, or rules filed under the old class stop being
// candidates for it.
TFrameProtocolClass FrameProtocolClass(const TFrameInfo& Info) noexcept {
  const uint8_t p = Info.Protocol;
  switch (Info.EtherType) {
    // The constant is swapped, not the frame's field: Wire(0x0800) is 0x0008, computed at compile
    // time.
    case Wire(0x0800):
      switch (p) {
        case kProtocolTCP: return pcIPv4TCP;
        case kProtocolUDP: return pcIPv4UDP;
        case 1: return pcIPv4ICMP;
        case 47: return pcIPv4GRE;
        // ESP (50) and AH (51) share a class because one rule protocol covers both.
        case 50:
        case 51: return pcIPv4AHESP;
        default: return pcIPv4Other;
      }
    // ICMPv6 is protocol 58, so an IPv6 frame carrying protocol 1 falls to pcIPv6Other.
    case Wire(0x86DD):
      switch (p) {
        case kProtocolTCP: return pcIPv6TCP;
        case kProtocolUDP: return pcIPv6UDP;
        case 58: return pcIPv6ICMP;
        case 47: return pcIPv6GRE;
        case 50:
        case 51: return pcIPv6AHESP;
        default: return pcIPv6Other;
      }
    // PPPoE discovery and session frames have separate EtherTypes but are one class to the rules.
    case Wire(0x8863):
    case Wire(0x8864): return pcPPPoE;
    case Wire(0x0806): return pcARP;
    // Of the protocols in the table, only rpAny has this class in its mask.
    default: return pcOther;
  }
}

// ---- range tables -----------------------------------------------------------------------------

template <class K>
void TCoreRuleIndex::TRangeTable<K>::Build(std::vector<TRange>& Ranges, size_t Budget, std::vector<int32_t>& Dropped) {
  // Works in three steps: cut the key line at range edges, drop the widest rules if over budget,
  // then lay out the positions per segment. For example, [10,20] at position 0 and [15,30] at
  // position 1 give Starts {0,10,15,21,31}.
  constexpr K kMax = std::numeric_limits<K>::max();
  const auto cut = [&] {
    Starts.assign(1, K{0});
    Starts.reserve(Ranges.size() * 2 + 1);
    for (const TRange& r : Ranges) {
      Starts.push_back(r.Lo);
      // A range ending at the highest key has no key after it, so it adds no closing edge.
      if (r.Hi < kMax) Starts.push_back(static_cast<K>(r.Hi + 1));
    }
    std::sort(Starts.begin(), Starts.end());
    Starts.erase(std::unique(Starts.begin(), Starts.end()), Starts.end());
  };
  // The first and last segment a range covers.
  const auto span = [&](const TRange& r) {
    // The search hits exactly, since cut put every remaining range's Lo and Hi + 1 into Starts. In
    // the example [10,20] covers segments 1 to 2 and [15,30] covers 2 to 3.
    const auto first = static_cast<size_t>(std::lower_bound(Starts.begin(), Starts.end(), r.Lo) - Starts.begin());
    // For the highest key, Hi + 1 would wrap to 0, be found at index 0 and make the last segment
    // underflow.
    const size_t last = r.Hi == kMax ? Starts.size() - 1
                                     : static_cast<size_t>(std::lower_bound(Starts.begin(), Starts.end(),
                                                                            static_cast<K>(r.Hi + 1)) -
                                                           Starts.begin()) - 1;
    return std::pair{first, last};
  };

  cut();
  size_t total = 0;
  std::unordered_map<int32_t, size_t> perRule;
  for (const TRange& r : Ranges) {
    const auto [first, last] = span(r);
    total += last - first + 1;
    // Summed per rule, not per range, because a port list may bring many ranges. A rule is dropped
    // whole: losing only some of its ranges would hide it from the keys they cover.
    perRule[r.Position] += last - first + 1;
  }
  if (total > Budget) {
    // Leave out the rules that cover the most segments until the rest fits.
    std::vector<std::pair<size_t, int32_t>> widest;
    widest.reserve(perRule.size());
    for (const auto& [pos, covered] : perRule) widest.emplace_back(covered, pos);
    // Ties in coverage fall back to the higher position, so the outcome doesn't depend on the hash
    // map's iteration order.
    std::sort(widest.begin(), widest.end(), std::greater<>());
    std::vector<int32_t> out;
    for (const auto& [covered, pos] : widest) {
      // With a budget of 144 and rules covering 100, 90, 60 and 50 segments, the total goes 300,
      // 200, 110 and the last two rules stay.
      if (total <= Budget) break;
      total -= covered;
      out.push_back(pos);
    }
    // Ascending order is what the binary search in the next step requires.
    std::sort(out.begin(), out.end());
    std::erase_if(Ranges, [&](const TRange& r) { return std::binary_search(out.begin(), out.end(), r.Position); });
    Dropped.insert(Dropped.end(), out.begin(), out.end());
    // Edges of the removed ranges would only split segments needlessly. Cutting anew can merge
    // segments, so the real total is at most the one just computed.
    cut();
  }

  // Ranges in position order fill every segment's run in ascending order.
  std::stable_sort(Ranges.begin(), Ranges.end(), [](const TRange& a, const TRange& b) { return a.Position < b.Position; });
  // Kept from the counting pass so that the filling pass needn't search again; spans[i] belongs to
  // Ranges[i], so Ranges must not be reordered from here on.
  std::vector<std::pair<size_t, size_t>> spans;
  spans.reserve(Ranges.size());
  // How many ranges cover each segment, as the change from one segment to the next.
  std::vector<int64_t> change(Starts.size() + 1, 0);
  for (const TRange& r : Ranges) {
    const auto s = span(r);
    spans.push_back(s);
    ++change[s.first];
    // The extra element in change takes this decrement when a range reaches the last segment.
    --change[s.second + 1];
  }
  // A running sum of the changes gives each segment's size. The example covers 0, 1, 2, 1, 0
  // ranges, so Offsets becomes {0,0,1,3,4,4} and Positions {0,0,1,1}.
  Offsets.assign(Starts.size() + 1, 0);
  int64_t covering = 0;
  uint32_t offset = 0;
  for (size_t i = 0; i < Starts.size(); ++i) {
    covering += change[i];
    Offsets[i] = offset;
    offset += static_cast<uint32_t>(covering);
  }
  Offsets[Starts.size()] = offset;
  Positions.assign(offset, 0);
  // The next free place in each segment's run; the closing offset has no run and is left out.
  std::vector<uint32_t> fill(Offsets.begin(), Offsets.end() - 1);
  for (size_t i = 0; i < Ranges.size(); ++i)
    for (size_t s = spans[i].first; s <= spans[i].second; ++s) Positions[fill[s]++] = Ranges[i].Position;
  // Find tests Positions before anything else, so an empty table needs neither edges nor offsets.
  if (Positions.empty()) {
    Starts.clear();
    Offsets.clear();
  }
}

// The key types of the tables.
template struct TCoreRuleIndex::TRangeTable<uint16_t>;
template struct TCoreRuleIndex::TRangeTable<uint32_t>;
template struct TCoreRuleIndex::TRangeTable<uint64_t>;
template struct TCoreRuleIndex::TRangeTable<unsigned __int128>;

// ---- building ---------------------------------------------------------------------------------

struct TCoreRuleIndex::TBuilder {
  // The field a rule is filed under, with the keys it passes for.
  struct TAnchor {
    // akNone leads to the lists by header. That differs from Nothing, which keeps the rule out of
    // tables and lists alike.
    enum TKind : uint8_t { akNone, akIPv4, akIPv6, akHW, akPorts, akHWMatch, akIPHead } Kind = akNone;
    uint8_t Slot = 0;  // TSideSlot, or TDirSlot for the whole-frame fields
    bool Nothing = false;  // passes for no key at all: the rule is never a candidate through it
    unsigned __int128 Lo = 0, Hi = 0;  // the keys passed (all kinds but ports)
    // Points into the rule itself, so the rules must stay alive and unchanged until Build returns.
    // Null for every other kind, which is how the hashing below tells them apart.
    const TRulePort::TPortList* Ports = nullptr;
    double Share = 1;       // the part of the key line it passes for
    uint64_t Identity = 0;  // equal for anchors of the same kind, slot and keys
  };

  // Appends up to two anchors for one side, the address first and then the port list. Anchors has
  // already turned away directions outside the enumeration, so ssEither here means rdAny.
  static void SideAnchors(const TCommonRuleItem& Rule, bool Source, std::vector<TAnchor>& Out) {
    const TRuleAddr& a = Source ? Rule.SrcAddr : Rule.DstAddr;
    const TRulePort& p = Source ? Rule.SrcPort : Rule.DstPort;
    uint8_t slot = ssEither;
    if (Rule.Direction == TRuleDirection::rdIn) slot = Source ? ssInSrc : ssInDst;
    else if (Rule.Direction == TRuleDirection::rdOut) slot = Source ? ssOutSrc : ssOutDst;

    if (!a.Inverted) {
      TAnchor an;
      an.Slot = slot;
      switch (a.AddrType) {
        case TRuleAddrType::atSingleIPv4:
        case TRuleAddrType::atSingleIPv6:
        case TRuleAddrType::atRangeIPv4:
        case TRuleAddrType::atRangeIPv6: {
          // The family is the address's, not the type's, as in the test.
          const bool single = a.AddrType == TRuleAddrType::atSingleIPv4 || a.AddrType == TRuleAddrType::atSingleIPv6;
          const TIPAddr& lo = a.Addr1;
          const TIPAddr& hi = single ? a.Addr1 : a.Addr2;
          an.Kind = lo.Ver == atIPv6 ? TAnchor::akIPv6 : TAnchor::akIPv4;
          // Keys of different families lie on different lines and can't bound a range, so such an
          // address is marked as passing for nothing.
          if ((lo.Ver != atIPv4 && lo.Ver != atIPv6) || hi.Ver != lo.Ver) {
            an.Nothing = true;
          } else if (lo.Ver == atIPv4) {
            an.Lo = AddrKeyV4(lo), an.Hi = AddrKeyV4(hi);
          } else {
            an.Lo = AddrKeyV6(lo), an.Hi = AddrKeyV6(hi);
          }
          // Reversed bounds contain no key. The share of 0 set below then beats any anchor with a
          // positive share.
          if (an.Lo > an.Hi) an.Nothing = true;
          const double line = an.Kind == TAnchor::akIPv4 ? 0x1p32 : 0x1p128;
          // A range of 256 IPv4 addresses gets 256 / 2^32. The 1 is added after the conversion to
          // double, because the full IPv6 range would wrap to 0 in 128-bit arithmetic.
          an.Share = an.Nothing ? 0 : (static_cast<double>(an.Hi - an.Lo) + 1) / line;
          Out.push_back(an);
          break;
        }
        case TRuleAddrType::atSingleHW:
          an.Kind = TAnchor::akHW;
          an.Lo = an.Hi = HWAddrToUInt64(a.HWAddr);
          an.Share = 0x1p-48;
          Out.push_back(an);
          break;
        default:
          break;
      }
    }
    // An inverted list passes for the ports it doesn't name, so its entries can't serve as keys.
    if (p.GetPortType() != TRulePortType::ptAny && !p.Inverted) {
      TAnchor an;
      an.Kind = TAnchor::akPorts;
      an.Slot = slot;
      an.Ports = &p.Ports();
      an.Share = static_cast<double>(p.Ports().size()) / 65536;
      Out.push_back(an);
    }
  }

  static uint8_t DirSlot(const TCommonRuleItem& Rule) {
    if (Rule.Direction == TRuleDirection::rdIn) return dsIn;
    if (Rule.Direction == TRuleDirection::rdOut) return dsOut;
    return dsAny;
  }

  // Gathers every field the rule could be filed under and leaves the choice to Build. An empty
  // result means the rule is filed by header alone.
  static void Anchors(const TCommonRuleItem& Rule, std::vector<TAnchor>& Out) {
    Out.clear();
    // A direction outside the enumeration passes every frame without the reverse test: such a rule
    // is left unfiled rather than given tables of its own.
    if (Rule.Direction != TRuleDirection::rdAny && Rule.Direction != TRuleDirection::rdIn &&
        Rule.Direction != TRuleDirection::rdOut)
      return;
    // One such address on either side gives up all anchors, even a narrow port list on the other
    // side.
    if (CanPassForNow(Rule.SrcAddr) || CanPassForNow(Rule.DstAddr)) return;
    SideAnchors(Rule, true, Out);
    SideAnchors(Rule, false, Out);
    if (Rule.HWAddrMatch.Kind == TRuleHWAddrMatchKind::mkEnabled) {
      TAnchor an;
      an.Kind = TAnchor::akHWMatch;
      an.Slot = DirSlot(Rule);
      an.Lo = an.Hi = HWAddrToUInt64(Rule.HWAddrMatch.Value);
      an.Share = 0x1p-48;
      Out.push_back(an);
    }
    const auto head = Rule.IPHeadMatch.Kind;
    if (head == TRuleIPHeadMatchKind::mkDiffServ || head == TRuleIPHeadMatchKind::mkHopLimit ||
        head == TRuleIPHeadMatchKind::mkProtocol) {
      TAnchor an;
      an.Kind = TAnchor::akIPHead;
      an.Slot = DirSlot(Rule);
      // FirstMatch forms the same key with 1 for DiffServ, 2 for hop limit and 3 for protocol in
      // the high byte, so the enumerators must keep those values. A hop limit of 64 becomes
      // 0x0240.
      an.Lo = an.Hi = static_cast<unsigned>(head) << 8 | Rule.IPHeadMatch.Value;
      an.Share = 1.0 / 256;
      Out.push_back(an);
    }
    for (TAnchor& an : Out) {
      // Kind and slot go in first, so equal keys in different tables don't count as shared.
      uint64_t h = Mix(Mix(an.Kind, an.Slot), an.Nothing);
      if (an.Ports) {
        for (const uint16_t port : *an.Ports) h = Mix(h, port);
      } else {
        h = Mix(Mix(Mix(Mix(h, static_cast<uint64_t>(an.Lo)), static_cast<uint64_t>(an.Lo >> 64)),
                    static_cast<uint64_t>(an.Hi)),
                static_cast<uint64_t>(an.Hi >> 64));
      }
      an.Identity = h;
    }
  }

  // Counts of lists under dense keys, filled in position order.
  static void FillLists(TListTable& Table, size_t Keys, const std::vector<std::pair<size_t, int32_t>>& Entries) {
    Table.Offsets.assign(Keys + 1, 0);
    for (const auto& [key, pos] : Entries) ++Table.Offsets[key + 1];
    for (size_t k = 0; k < Keys; ++k) Table.Offsets[k + 1] += Table.Offsets[k];
    Table.Positions.assign(Entries.size(), 0);
    std::vector<uint32_t> fill(Table.Offsets.begin(), Table.Offsets.end() - 1);
    for (const auto& [key, pos] : Entries) Table.Positions[fill[key]++] = pos;
  }

  // The header keys (direction class x protocol class) the rule's direction and protocol pass.
  template <class F>
  static void ForEachHeader(const TCommonRuleItem& Rule, F&& Each) {
    // An rdIn rule for rpIPv4TCPUDP passes direction class 1 and protocol classes 0 and 1, so Each
    // receives keys 15 and 16.
    const uint8_t dirs = DirClasses(Rule.Direction);
    const uint16_t protocols = ProtocolClasses(Rule.Protocol);
    for (int d = 0; d < kDirClasses; ++d) {
      if (!(dirs & (1u << d))) continue;
      for (int c = 0; c < kFrameProtocolClasses; ++c)
        if (protocols & (1u << c)) Each(HeaderKey(d, static_cast<TFrameProtocolClass>(c)));
    }
  }

  static void Build(TCoreRuleIndex& Index, const std::vector<const TCommonRuleItem*>& Rules) {
    const auto count = static_cast<int32_t>(Rules.size());
    Index.FRuleCount = count;

    // Every rule's anchors; then the one that narrows it most, counting rules with the same one.
    std::vector<std::vector<TAnchor>> anchors(Rules.size());
    // Needs a full pass of its own, as a score depends on the anchors of all rules, later ones
    // included.
    std::unordered_map<uint64_t, uint32_t> same;
    for (int32_t i = 0; i < count; ++i) {
      Anchors(*Rules[static_cast<size_t>(i)], anchors[static_cast<size_t>(i)]);
      for (const TAnchor& an : anchors[static_cast<size_t>(i)]) ++same[an.Identity];
    }
    std::vector<TAnchor> chosen(Rules.size());
    for (size_t i = 0; i < Rules.size(); ++i) {
      double best = std::numeric_limits<double>::infinity();
      for (const TAnchor& an : anchors[i]) {
        // Estimates how crowded the anchor's keys are. A /16 source range and a single port both
        // have share 1/65536; if 50 rules use that range and one uses the port, the port wins with
        // 1/65536 against 50/65536.
        const double score = an.Share * same[an.Identity];
        // Strictly less, so on a tie the earlier anchor stays, source before destination. A rule
        // without anchors keeps the default, akNone.
        if (score < best) best = score, chosen[i] = an;
      }
    }
    anchors.clear();

    // The range tables.
    std::array<std::vector<TRangeTable<uint32_t>::TRange>, kSideSlots> v4;
    std::array<std::vector<TRangeTable<unsigned __int128>::TRange>, kSideSlots> v6;
    std::array<std::vector<TRangeTable<uint64_t>::TRange>, kSideSlots> hw;
    std::array<std::vector<TRangeTable<uint16_t>::TRange>, kSideSlots> ports;
    std::array<std::vector<TRangeTable<uint64_t>::TRange>, kDirSlots> hwMatch;
    std::array<std::vector<TRangeTable<uint16_t>::TRange>, kDirSlots> ipHead;
    for (int32_t i = 0; i < count; ++i) {
      const TAnchor& an = chosen[static_cast<size_t>(i)];
      // Such a rule has an address kind, so the header loop further down passes it over too.
      if (an.Nothing) continue;
      switch (an.Kind) {
        case TAnchor::akNone: break;
        case TAnchor::akIPv4:
          v4[an.Slot].push_back({static_cast<uint32_t>(an.Lo), static_cast<uint32_t>(an.Hi), i});
          break;
        case TAnchor::akIPv6: v6[an.Slot].push_back({an.Lo, an.Hi, i}); break;
        case TAnchor::akHW:
          hw[an.Slot].push_back({static_cast<uint64_t>(an.Lo), static_cast<uint64_t>(an.Hi), i});
          break;
        case TAnchor::akHWMatch:
          hwMatch[an.Slot].push_back({static_cast<uint64_t>(an.Lo), static_cast<uint64_t>(an.Hi), i});
          break;
        case TAnchor::akIPHead:
          ipHead[an.Slot].push_back({static_cast<uint16_t>(an.Lo), static_cast<uint16_t>(an.Hi), i});
          break;
        case TAnchor::akPorts: {
          // Runs of consecutive ports as ranges.
          const TRulePort::TPortList& list = *an.Ports;
          // Ports 80, 81, 82, 443 become {80,82} and {443,443}. The sum list[k] + 1 is computed as
          // int, so 65535 doesn't wrap round to 0.
          for (size_t j = 0; j < list.size();) {
            size_t k = j;
            while (k + 1 < list.size() && list[k + 1] == list[k] + 1) ++k;
            ports[an.Slot].push_back({list[j], list[k], i});
            j = k + 1;
          }
          break;
        }
      }
    }
    std::vector<int32_t> dropped;
    const auto build = [&](auto& Tables, auto& Ranges) {
      for (size_t s = 0; s < Tables.size(); ++s) {
        std::vector<int32_t> rules;
        for (const auto& r : Ranges[s]) rules.push_back(r.Position);
        // Works without sorting because ranges were added in rule order. A rule with several port
        // runs counts once towards the budget.
        rules.erase(std::unique(rules.begin(), rules.end()), rules.end());
        // Ten rules in a table allow 8 * 10 + 64 = 144 positions.
        Tables[s].Build(Ranges[s], kEntriesPerRule * rules.size() + 64, dropped);
      }
    };
    build(Index.FIPv4, v4);
    build(Index.FIPv6, v6);
    build(Index.FHW, hw);
    build(Index.FPorts, ports);
    build(Index.FHWMatch, hwMatch);
    build(Index.FIPHead, ipHead);
    // Resetting to akNone must come before the loop below, which then files these rules as
    // unfiled. Otherwise they would be in no range table and, unless filed by ports, in no list
    // either.
    for (const int32_t pos : dropped) chosen[static_cast<size_t>(pos)] = TAnchor{};

    // The lists by header: unfiled rules, and port-filed ones for frames without ports.
    std::vector<std::pair<size_t, int32_t>> unfiled, noPorts;
    std::vector<std::pair<uint64_t, int32_t>> byAdapter;
    Index.FUnfiledCount = 0;
    for (int32_t i = 0; i < count; ++i) {
      const TCommonRuleItem& rule = *Rules[static_cast<size_t>(i)];
      const TAnchor& an = chosen[static_cast<size_t>(i)];
      // The port tables aren't searched for a frame without ports, so the rule needs this second
      // home.
      if (an.Kind == TAnchor::akPorts) {
        ForEachHeader(rule, [&](size_t key) { noPorts.emplace_back(key, i); });
      } else if (an.Kind == TAnchor::akNone) {
        // Counts rules, not entries: one rule may go under many header keys.
        ++Index.FUnfiledCount;
        // Adapter ID 0 stands for any adapter. Otherwise the ID sits above the header byte, so
        // adapter 3 with header key 16 becomes 784.
        if (rule.AdapterID == 0) ForEachHeader(rule, [&](size_t key) { unfiled.emplace_back(key, i); });
        else ForEachHeader(rule, [&](size_t key) { byAdapter.emplace_back(uint64_t{rule.AdapterID} << 8 | key, i); });
      }
    }
    FillLists(Index.FUnfiled, kHeaderKeys, unfiled);
    FillLists(Index.FNoPorts, kHeaderKeys, noPorts);
    // Sorting the pairs brings equal keys together and orders the positions within each key.
    std::sort(byAdapter.begin(), byAdapter.end());
    Index.FAdapterKeys.clear();
    Index.FAdapterOffsets.clear();
    Index.FAdapterPositions.clear();
    for (const auto& [key, pos] : byAdapter) {
      // A new key opens a run at the current end of the positions; further entries with the same
      // key extend it.
      if (Index.FAdapterKeys.empty() || Index.FAdapterKeys.back() != key) {
        Index.FAdapterKeys.push_back(key);
        Index.FAdapterOffsets.push_back(static_cast<uint32_t>(Index.FAdapterPositions.size()));
      }
      Index.FAdapterPositions.push_back(pos);
    }
    // The closing offset gives the last key an end, so AdapterUnfiled can read element i + 1 for
    // every key.
    Index.FAdapterOffsets.push_back(static_cast<uint32_t>(Index.FAdapterPositions.size()));
  }
};

static_assert(TCoreRuleIndex::kHeaderKeys <= 256, "the header key fits the adapter key's low byte");

void TCoreRuleIndex::Build(const std::vector<const TCommonRuleItem*>& Rules) {
  // Built aside and moved in: a failure leaves the index as it was.
  TCoreRuleIndex next;
  TBuilder::Build(next, Rules);
  *this = std::move(next);
}

void TCoreRuleIndex::Clear() { *this = TCoreRuleIndex(); }

// Can exceed the number of rules, since a rule is stored once per segment or header key it covers.
size_t TCoreRuleIndex::EntryCount() const noexcept {
  size_t n = FUnfiled.Positions.size() + FNoPorts.Positions.size() + FAdapterPositions.size();
  for (const auto& t : FIPv4) n += t.Positions.size();
  for (const auto& t : FIPv6) n += t.Positions.size();
  for (const auto& t : FHW) n += t.Positions.size();
  for (const auto& t : FPorts) n += t.Positions.size();
  for (const auto& t : FHWMatch) n += t.Positions.size();
  for (const auto& t : FIPHead) n += t.Positions.size();
  return n;
}

TCoreRuleIndex::TSpan TCoreRuleIndex::AdapterUnfiled(uint32_t AdapterID, size_t Header) const noexcept {
  const uint64_t key = uint64_t{AdapterID} << 8 | Header;
  const auto it = std::lower_bound(FAdapterKeys.begin(), FAdapterKeys.end(), key);
  // An adapter with no rules of its own for this header gives an empty span, which FirstMatch
  // skips.
  if (it == FAdapterKeys.end() || *it != key) return {};
  const auto i = static_cast<size_t>(it - FAdapterKeys.begin());
  // The pointers refer to the index's own storage and hold only until the next Build or Clear.
  return {FAdapterPositions.data() + FAdapterOffsets[i], FAdapterPositions.data() + FAdapterOffsets[i + 1]};
}

}  // namespace qs
