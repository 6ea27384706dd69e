#pragma once
// Frames and rules for the matching, stream and dequeue tests.

#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/engine/Core.Rule.h"

namespace qs::ruletest {

inline constexpr uint16_t Wire(uint16_t EtherType) { return static_cast<uint16_t>((EtherType >> 8) | (EtherType << 8)); }

// A parsed frame as the per-frame routine sees it. Protocol 6 or 17 gives ports.
inline TFrameInfo IPFrame(uint32_t Dir, const std::string& Src, const std::string& Dst, uint8_t Protocol = 6,
                          uint16_t SrcPort = 40000, uint16_t DstPort = 80) {
  TFrameInfo f{};
  f.DeviceFlags = Dir;
  f.SrcIPAddr = TIPAddr(Src);
  f.DstIPAddr = TIPAddr(Dst);
  f.EtherType = f.SrcIPAddr.Ver == atIPv6 ? Wire(0x86DD) : Wire(0x0800);
  f.Protocol = Protocol;
  f.Parsed = fpIP;
  f.HopLimit = 64;
  if (Protocol == 6 || Protocol == 17) {
    f.Parsed |= fpPorts;
    f.SrcPort = SrcPort;
    f.DstPort = DstPort;
  }
  f.SrcHWAddr = THWAddr("020000000001");
  f.DstHWAddr = THWAddr("020000000002");
  f.AdapterID = 1;
  return f;
}

inline TFrameInfo EtherFrame(uint32_t Dir, uint16_t EtherType) {
  TFrameInfo f{};
  f.DeviceFlags = Dir;
  f.EtherType = Wire(EtherType);
  f.SrcHWAddr = THWAddr("020000000001");
  f.DstHWAddr = THWAddr("020000000002");
  f.AdapterID = 1;
  return f;
}

// A frame waiting in a stream queue: Length bytes in direction Dir, multiplier 1, first byte Tag.
inline TCoreRuleQueueItem WaitingFrame(uint32_t Dir, uint32_t Length, uint8_t Tag = 0) {
  TCoreRuleQueueItem item{};
  item.Frame.DeviceFlags = Dir;
  item.Frame.Length = Length;
  item.Frame.Frame[0] = Tag;
  item.Multiplier = 1;
  return item;
}

// An enabled rule that matches everything, limited to Rate bytes per second (0: unlimited).
inline std::unique_ptr<TCoreRuleItem> AnyRule(uint32_t ID, int32_t Rate = 0) {
  auto r = std::make_unique<TCoreRuleItem>();
  r->ID = ID;
  r->Name = "rule " + std::to_string(ID);
  r->Enabled = true;
  r->RateValue.InValue = r->RateValue.OutValue = Rate;
  return r;
}

inline TRuleAddr Single(const std::string& Addr, bool Inverted = false) {
  TRuleAddr a;
  a.AddrType = TIPAddr(Addr).Ver == atIPv6 ? TRuleAddrType::atSingleIPv6 : TRuleAddrType::atSingleIPv4;
  a.SetSingleAddr(TIPAddr(Addr));
  a.Inverted = Inverted;
  return a;
}

inline TRuleAddr Range(const std::string& First, const std::string& Last) {
  TRuleAddr a;
  a.AddrType = TIPAddr(First).Ver == atIPv6 ? TRuleAddrType::atRangeIPv6 : TRuleAddrType::atRangeIPv4;
  a.SetRange(TIPAddr(First), TIPAddr(Last));
  return a;
}

inline TRulePort Ports(const std::string& Text, bool Inverted = false) {
  TRulePort p;
  p.SetPortType(TRulePortType::ptSpecific);
  p.SetAsString(Text);
  p.Inverted = Inverted;
  return p;
}

// An endless sequence of IPv6 addresses of 2001:db8::/64 with random host parts, from the fixed seed
// kSeed, for birthday searches of hash collisions: about 50,000 addresses find one.
class RandomIPv6Addresses {
 public:
  static constexpr uint64_t kSeed = 20240611;
  struct TIter {
    std::mt19937_64* Gen;
    TIPAddr Current;
    const TIPAddr& operator*() const { return Current; }
    TIter& operator++() {
      Current = Next(*Gen);
      return *this;
    }
    bool operator!=(const TIter&) const { return true; }
  };
  RandomIPv6Addresses() : FGen(kSeed) {}
  TIter begin() { return TIter{&FGen, Next(FGen)}; }
  TIter end() { return TIter{&FGen, TIPAddr()}; }

 private:
  static TIPAddr Next(std::mt19937_64& Gen) {
    TIn6_addr a;
    a.Byte[0] = 0x20, a.Byte[1] = 0x01, a.Byte[2] = 0x0d, a.Byte[3] = 0xb8;
    a.Hi = Gen();
    return TIPAddr(a);
  }
  std::mt19937_64 FGen;
};

// Two different addresses whose address hashes are equal.
inline std::pair<TIPAddr, TIPAddr> CollidingIPv6() {
  std::unordered_map<uint32_t, TIPAddr> seen;
  for (const TIPAddr& a : RandomIPv6Addresses()) {
    auto [it, fresh] = seen.emplace(HashOf(a), a);
    if (!fresh) return {it->second, a};
  }
  return {};
}

}  // namespace qs::ruletest
