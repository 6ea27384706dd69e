#include "core/engine/Core.AddrIndex.h"

#include <algorithm>
#include <limits>
#include <set>

namespace qs {

namespace {

// One stretch [Lo, Hi] of a family's address line on which the entry at Position passes.
template <class K>
struct TCover {
  K Lo;
  K Hi;
  int32_t Position;
};

// An entry's own stretch of its family: what it passes for when not inverted.
struct TOwnRange {
  bool Valid = false;  // false: the entry passes for no address at all
  TAddrType Family = atIPv4;
  TIPAddr Lo, Hi;
};

TOwnRange OwnRange(const TRuleAddr& Entry) {
  TOwnRange r;
  const TIPAddr& a = Entry.Addr1;
  if (a.Ver != atIPv4 && a.Ver != atIPv6) return r;
  if (Entry.AddrType == TRuleAddrType::atSingleIPv4 || Entry.AddrType == TRuleAddrType::atSingleIPv6) {
    r = {true, a.Ver, a, a};
    return r;
  }
  const TIPAddr& b = Entry.Addr2;
  if (b.Ver != a.Ver || CompareIPAddr(a, b) > 0) return r;
  r = {true, a.Ver, a, b};
  return r;
}

template <class K>
K KeyOf(const TIPAddr& Addr) {
  if constexpr (sizeof(K) == 4) return AddrKeyV4(Addr);
  else return AddrKeyV6(Addr);
}

// The stretches of one family on which the IP entries pass.
template <class K>
void CollectCovers(const std::vector<const TRuleAddr*>& Entries, TAddrType Family, std::vector<TCover<K>>& Covers) {
  constexpr K kMax = std::numeric_limits<K>::max();
  for (size_t i = 0; i < Entries.size(); ++i) {
    const TRuleAddr& e = *Entries[i];
    switch (e.AddrType) {
      case TRuleAddrType::atSingleIPv4:
      case TRuleAddrType::atSingleIPv6:
      case TRuleAddrType::atRangeIPv4:
      case TRuleAddrType::atRangeIPv6:
        break;
      default:
        continue;
    }
    const auto pos = static_cast<int32_t>(i);
    const TOwnRange own = OwnRange(e);
    const bool ofFamily = own.Valid && own.Family == Family;
    if (!e.Inverted) {
      if (ofFamily) Covers.push_back({KeyOf<K>(own.Lo), KeyOf<K>(own.Hi), pos});
      continue;
    }
    if (!ofFamily) {
      Covers.push_back({K{0}, kMax, pos});
      continue;
    }
    const K lo = KeyOf<K>(own.Lo), hi = KeyOf<K>(own.Hi);
    if (lo > 0) Covers.push_back({K{0}, static_cast<K>(lo - 1), pos});
    if (hi < kMax) Covers.push_back({static_cast<K>(hi + 1), kMax, pos});
  }
}

// Cuts the line at every start and end of a stretch and labels each piece with the lowest
// position passing there; neighbouring pieces of one label are one segment.
template <class K>
void BuildSegments(std::vector<TCover<K>>& Covers, std::vector<K>& Starts, std::vector<int32_t>& Labels,
                   int32_t None) {
  constexpr K kMax = std::numeric_limits<K>::max();
  struct TEvent {
    K At;
    bool Opens;
    int32_t Position;
  };
  std::vector<TEvent> events;
  events.reserve(Covers.size() * 2);
  for (const TCover<K>& c : Covers) {
    events.push_back({c.Lo, true, c.Position});
    if (c.Hi < kMax) events.push_back({static_cast<K>(c.Hi + 1), false, c.Position});
  }
  std::sort(events.begin(), events.end(), [](const TEvent& a, const TEvent& b) { return a.At < b.At; });

  Starts.assign(1, K{0});
  Labels.assign(1, None);
  std::multiset<int32_t> open;
  for (size_t i = 0; i < events.size();) {
    const K at = events[i].At;
    for (; i < events.size() && events[i].At == at; ++i) {
      if (events[i].Opens) open.insert(events[i].Position);
      else open.erase(open.find(events[i].Position));
    }
    const int32_t label = open.empty() ? None : *open.begin();
    if (Starts.back() == at) Labels.back() = label;  // only at 0, the first segment
    else if (label != Labels.back()) {
      Starts.push_back(at);
      Labels.push_back(label);
    }
  }
}

}  // namespace

uint32_t AddrKeyV4(const TIPAddr& Addr) noexcept {
  // V4Addr is in network order: the first octet is the lowest byte in memory.
  return __builtin_bswap32(Addr.V4Addr);
}

unsigned __int128 AddrKeyV6(const TIPAddr& Addr) noexcept {
  unsigned __int128 k = 0;
  for (const uint8_t b : Addr.V6Addr.Byte) k = (k << 8) | b;
  return k;
}

void TCoreAddrIndex::Build(const std::vector<const TRuleAddr*>& Entries) {
  {
    std::vector<TCover<uint32_t>> covers;
    CollectCovers(Entries, atIPv4, covers);
    BuildSegments(covers, FV4.Starts, FV4.Labels, kNone);
  }
  {
    std::vector<TCover<unsigned __int128>> covers;
    CollectCovers(Entries, atIPv6, covers);
    BuildSegments(covers, FV6.Starts, FV6.Labels, kNone);
  }

  FOtherFamily = kNone;
  FAny = kNone;
  FInvertedHW.clear();
  FOther.clear();
  std::vector<std::pair<uint64_t, int32_t>> hw;
  for (size_t i = 0; i < Entries.size(); ++i) {
    const TRuleAddr& e = *Entries[i];
    const auto pos = static_cast<int32_t>(i);
    switch (e.AddrType) {
      case TRuleAddrType::atSingleIPv4:
      case TRuleAddrType::atSingleIPv6:
      case TRuleAddrType::atRangeIPv4:
      case TRuleAddrType::atRangeIPv6:
        if (e.Inverted) FOtherFamily = std::min(FOtherFamily, pos);
        break;
      case TRuleAddrType::atAny:
        FAny = std::min(FAny, pos);
        break;
      case TRuleAddrType::atSingleHW:
        if (e.Inverted) FInvertedHW.push_back({pos, e.HWAddr});
        else hw.emplace_back(HWAddrToUInt64(e.HWAddr), pos);
        break;
      default:
        FOther.push_back(pos);
        break;
    }
  }
  // Ascending by address, the lowest position first among equal addresses.
  std::sort(hw.begin(), hw.end());
  FHW.Keys.clear();
  FHW.Labels.clear();
  for (const auto& [key, pos] : hw) {
    if (!FHW.Keys.empty() && FHW.Keys.back() == key) continue;
    FHW.Keys.push_back(key);
    FHW.Labels.push_back(pos);
  }
}

}  // namespace qs
