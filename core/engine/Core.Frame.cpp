#include "core/engine/Core.Frame.h"

#include <algorithm>
#include <cstring>

#include "driver/Driver.Types.h"

namespace qs {

namespace {

constexpr size_t kVlanEthHeader = ostdrv::kEthernetHeaderLength + 4;  // with one 802.1Q tag
constexpr size_t kIPv4Header = 20;
constexpr size_t kIPv6Header = 40;
constexpr size_t kTCPHeader = 20;
constexpr size_t kUDPHeader = 8;

uint16_t LoadRaw16(const uint8_t* p) noexcept {
  uint16_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

void StoreRaw16(uint8_t* p, uint16_t v) noexcept { std::memcpy(p, &v, sizeof(v)); }

uint16_t LoadBE16(const uint8_t* p) noexcept { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void StoreBE16(uint8_t* p, uint16_t v) noexcept {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// --- address records (the only code that knows their layout) ---

void LoadHW(const uint8_t* p, THWAddr& a) noexcept { std::memcpy(a.FValue.data(), p, 6); }
void StoreHW(uint8_t* p, const THWAddr& a) noexcept { std::memcpy(p, a.FValue.data(), 6); }

TIPAddr LoadIPv4(const uint8_t* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));  // stays in network order
  return TIPAddr(v);
}

TIPAddr LoadIPv6(const uint8_t* p) noexcept {
  TIn6_addr v;
  std::memcpy(v.Byte, p, 16);
  return TIPAddr(v);
}

bool IsIPv4(const TIPAddr& a) noexcept { return a.Ver == atIPv4; }
bool IsIPv6(const TIPAddr& a) noexcept { return a.Ver == atIPv6; }

void StoreIPv4(uint8_t* p, const TIPAddr& a) noexcept { std::memcpy(p, &a.V4Addr, 4); }
void StoreIPv6(uint8_t* p, const TIPAddr& a) noexcept { std::memcpy(p, a.V6Addr.Byte, 16); }

// Sum of 16-bit words in memory order; a trailing odd byte counts as the low-order byte of a word.
uint64_t SumWords(const uint8_t* p, size_t n, uint64_t sum) noexcept {
  for (; n >= 2; p += 2, n -= 2) sum += LoadRaw16(p);
  if (n) sum += *p;
  return sum;
}

uint32_t Fold(uint64_t sum) noexcept {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum);
}

// Where the network header starts and what EtherType the frame carries; false when the frame is
// too short for its Ethernet header.
bool EthernetLayer(const uint8_t* b, size_t len, uint16_t& EtherType, size_t& Net) noexcept {
  if (len < ostdrv::kEthernetHeaderLength) return false;
  EtherType = LoadRaw16(b + 12);
  if (EtherType != kEtherTypeVLAN) {
    Net = ostdrv::kEthernetHeaderLength;
    return true;
  }
  if (len < kVlanEthHeader) return false;
  EtherType = LoadRaw16(b + 16);
  Net = kVlanEthHeader;
  return true;
}

}  // namespace

bool IsVLANTagged(std::span<const uint8_t> Frame) noexcept {
  return Frame.size() >= ostdrv::kEthernetHeaderLength && LoadRaw16(Frame.data() + 12) == kEtherTypeVLAN;
}

uint16_t GetVLANId(std::span<const uint8_t> Frame) noexcept {
  if (Frame.size() < 16) return 0;
  return LoadBE16(Frame.data() + 14) & 0x0FFF;
}

uint16_t InternetChecksum(const void* Data, size_t Length, uint32_t InitialSum) noexcept {
  const uint32_t sum = Fold(SumWords(static_cast<const uint8_t*>(Data), Length, InitialSum));
  return static_cast<uint16_t>(~sum);
}

uint32_t PseudoHeaderSum(const TIPAddr& Src, const TIPAddr& Dst, uint8_t Protocol, uint32_t TransportLength) noexcept {
  uint8_t h[40] = {};
  if (IsIPv4(Src) && IsIPv4(Dst)) {
    StoreIPv4(h, Src);
    StoreIPv4(h + 4, Dst);
    h[9] = Protocol;
    StoreBE16(h + 10, static_cast<uint16_t>(TransportLength));
    return Fold(SumWords(h, 12, 0));
  }
  if (IsIPv6(Src) && IsIPv6(Dst)) {
    StoreIPv6(h, Src);
    StoreIPv6(h + 16, Dst);
    StoreBE16(h + 32, static_cast<uint16_t>(TransportLength >> 16));
    StoreBE16(h + 34, static_cast<uint16_t>(TransportLength));
    h[39] = Protocol;
    return Fold(SumWords(h, 40, 0));
  }
  return 0;
}

void ParseFrame(std::span<const uint8_t> Frame, uint32_t Length, uint32_t DeviceFlags, TFrameInfo& Info) noexcept {
  std::memset(static_cast<void*>(&Info), 0, sizeof(Info));  // padding too, so records compare bytewise
  Info.DeviceFlags = DeviceFlags;
  const uint8_t* b = Frame.data();
  const size_t len = std::min<size_t>(Length, Frame.size());

  // The addresses come from the buffer even for a runt frame, as the frame space always has them.
  if (Frame.size() >= 12) {
    LoadHW(b, Info.DstHWAddr);
    LoadHW(b + 6, Info.SrcHWAddr);
  }
  if (len < ostdrv::kEthernetHeaderLength) return;
  size_t net = 0;
  if (!EthernetLayer(b, len, Info.EtherType, net)) {
    // A tag cut short: only its TPID (and perhaps its VLAN) is known.
    Info.EtherType = LoadRaw16(b + 12);
    Info.VlanID = GetVLANId(Frame.first(len));
    return;
  }
  if (net == kVlanEthHeader) Info.VlanID = GetVLANId(Frame.first(len));

  size_t transport = 0;
  if (Info.EtherType == kEtherTypeIPv4) {
    if (net + kIPv4Header > len) return;
    const uint8_t* ip = b + net;
    Info.Protocol = ip[9];
    Info.SrcIPAddr = LoadIPv4(ip + 12);
    Info.DstIPAddr = LoadIPv4(ip + 16);
    Info.DiffServ = ip[1];
    Info.HopLimit = ip[8];
    Info.Parsed |= fpIP;
    const size_t ihl = (ip[0] & 0x0F) * 4u;
    if (ihl < kIPv4Header) return;  // no valid header length: nothing to find ports at
    transport = net + ihl;
  } else if (Info.EtherType == kEtherTypeIPv6) {
    if (net + kIPv6Header > len) return;
    const uint8_t* ip = b + net;
    Info.Protocol = ip[6];
    Info.SrcIPAddr = LoadIPv6(ip + 8);
    Info.DstIPAddr = LoadIPv6(ip + 24);
    Info.DiffServ = ip[1];
    Info.HopLimit = ip[7];
    Info.Parsed |= fpIP;
    transport = net + kIPv6Header;
  } else {
    return;
  }

  const uint8_t* t = b + transport;
  if (Info.Protocol == kProtocolTCP) {
    if (transport + kTCPHeader > len) return;
    const size_t dataOffset = (t[12] >> 4) * 4u;
    if (dataOffset < kTCPHeader || transport + dataOffset > len) return;
    Info.SrcPort = LoadBE16(t);
    Info.DstPort = LoadBE16(t + 2);
    Info.TCPFlags = t[13];
    Info.PayloadOffset = static_cast<uint16_t>(transport + dataOffset);
    Info.Parsed |= fpPorts;
  } else if (Info.Protocol == kProtocolUDP) {
    if (transport + kUDPHeader > len) return;
    Info.SrcPort = LoadBE16(t);
    Info.DstPort = LoadBE16(t + 2);
    Info.PayloadOffset = static_cast<uint16_t>(transport + kUDPHeader);
    Info.Parsed |= fpPorts;
  }
}

namespace {

// Where WriteFrame writes: the offsets of the layers that Info asks for, each checked against the
// frame before anything is changed.
struct TWritePlan {
  size_t Net = 0;              // first byte of the network header
  bool IP = false;             // the IP header is written
  bool V4 = false;
  size_t IPHeader = 0;         // its length
  size_t TransportLength = 0;  // as the IP header states it
  size_t ChecksumAt = 0;       // of the transport checksum, from the transport header
};

// False when a layer that Info says was parsed does not lie within the frame: the IPv4 header
// length below 20 bytes or past the frame, or a transport header or the transport data that the
// IP header states running past Length.
bool PlanWrite(const uint8_t* b, size_t len, const TFrameInfo& Info, TWritePlan& Plan) noexcept {
  if (len < ostdrv::kEthernetHeaderLength) return Info.Parsed == 0;
  Plan.Net = ostdrv::kEthernetHeaderLength;
  if (LoadRaw16(b + 12) == kEtherTypeVLAN) {
    if (len < kVlanEthHeader) return Info.Parsed == 0;
    Plan.Net = kVlanEthHeader;
  }
  if (!Info.HasIP()) return true;

  const uint8_t* ip = b + Plan.Net;
  Plan.IP = true;
  Plan.V4 = Info.EtherType == kEtherTypeIPv4;
  if (Plan.V4) {
    if (Plan.Net + kIPv4Header > len || !IsIPv4(Info.SrcIPAddr) || !IsIPv4(Info.DstIPAddr)) return false;
    Plan.IPHeader = (ip[0] & 0x0F) * 4u;
    if (Plan.IPHeader < kIPv4Header || Plan.Net + Plan.IPHeader > len) return false;
    const size_t total = LoadBE16(ip + 2);
    Plan.TransportLength = total > Plan.IPHeader ? total - Plan.IPHeader : 0;
  } else if (Info.EtherType == kEtherTypeIPv6) {
    if (Plan.Net + kIPv6Header > len || !IsIPv6(Info.SrcIPAddr) || !IsIPv6(Info.DstIPAddr)) return false;
    Plan.IPHeader = kIPv6Header;
    Plan.TransportLength = LoadBE16(ip + 4);
  } else {
    return false;
  }
  if (!Info.HasPorts()) return true;
  size_t minimum = 0;
  if (Info.Protocol == kProtocolTCP) {
    minimum = kTCPHeader;
    Plan.ChecksumAt = 16;
  } else if (Info.Protocol == kProtocolUDP) {
    minimum = kUDPHeader;
    Plan.ChecksumAt = 6;
  } else {
    return false;
  }
  // The checksum covers the transport length that the IP header states.
  return Plan.TransportLength >= minimum && Plan.Net + Plan.IPHeader + Plan.TransportLength <= len;
}

}  // namespace

bool CanWriteFrame(std::span<const uint8_t> Frame, uint32_t Length, const TFrameInfo& Info) noexcept {
  TWritePlan plan;
  return PlanWrite(Frame.data(), std::min<size_t>(Length, Frame.size()), Info, plan);
}

bool WriteFrame(std::span<uint8_t> Frame, uint32_t Length, const TFrameInfo& Info) noexcept {
  uint8_t* b = Frame.data();
  const size_t len = std::min<size_t>(Length, Frame.size());

  if (Frame.size() >= 12) {
    StoreHW(b, Info.DstHWAddr);
    StoreHW(b + 6, Info.SrcHWAddr);
  }
  // Every layer that Info asks for is checked before any of it changes, so that a frame whose
  // headers or stated lengths run past its end is left as it was above Ethernet.
  TWritePlan plan;
  const bool fits = PlanWrite(b, len, Info, plan);
  if (len < ostdrv::kEthernetHeaderLength) return fits;
  const bool tagged = LoadRaw16(b + 12) == kEtherTypeVLAN;
  if (tagged && len < kVlanEthHeader) return fits;
  StoreRaw16(b + (tagged ? kVlanEthHeader : ostdrv::kEthernetHeaderLength) - 2, Info.EtherType);
  if (!Info.HasIP() || !fits) return fits;

  uint8_t* ip = b + plan.Net;
  if (plan.V4) {
    ip[1] = Info.DiffServ;
    ip[8] = Info.HopLimit;
    ip[9] = Info.Protocol;
    StoreIPv4(ip + 12, Info.SrcIPAddr);
    StoreIPv4(ip + 16, Info.DstIPAddr);
    StoreRaw16(ip + 10, 0);
    StoreRaw16(ip + 10, InternetChecksum(ip, plan.IPHeader, 0));
  } else {
    ip[1] = Info.DiffServ;
    ip[6] = Info.Protocol;
    ip[7] = Info.HopLimit;
    StoreIPv6(ip + 8, Info.SrcIPAddr);
    StoreIPv6(ip + 24, Info.DstIPAddr);
  }
  if (!Info.HasPorts()) return true;

  uint8_t* t = b + plan.Net + plan.IPHeader;
  StoreBE16(t, Info.SrcPort);
  StoreBE16(t + 2, Info.DstPort);
  if (Info.Protocol == kProtocolTCP) t[13] = Info.TCPFlags;
  StoreRaw16(t + plan.ChecksumAt, 0);
  const uint32_t pseudo =
      PseudoHeaderSum(Info.SrcIPAddr, Info.DstIPAddr, Info.Protocol, static_cast<uint32_t>(plan.TransportLength));
  uint16_t sum = InternetChecksum(t, plan.TransportLength, pseudo);
  // A UDP checksum of 0 means "none" (and is invalid over IPv6); its one's-complement twin is sent.
  if (Info.Protocol == kProtocolUDP && sum == 0) sum = 0xFFFF;
  StoreRaw16(t + plan.ChecksumAt, sum);
  return true;
}

}  // namespace qs
