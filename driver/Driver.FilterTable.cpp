#include "driver/Driver.FilterTable.h"

#include <cstring>
#include <ctime>

namespace qs::ostdrv {
namespace {

constexpr uint16_t kEtherTypeIPv4 = 0x0800;
constexpr uint16_t kEtherTypeIPv6 = 0x86DD;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Where the transport header of an IP packet starts and which protocol it is.
struct TTransport {
  bool Found = false;
  uint8_t Protocol = 0;
  uint32_t Offset = 0;      // frame offset of the transport header
  bool HasHeader = false;   // the header itself is there (not a later fragment)
};

TTransport FindIPv4Transport(const uint8_t* frame, uint32_t length, uint32_t ip) {
  TTransport t;
  if (length < ip + 20) return t;
  t.Found = true;
  t.Protocol = frame[ip + 9];
  t.Offset = ip + (frame[ip] & 0x0F) * 4u;
  t.HasHeader = true;
  return t;
}

TTransport FindIPv6Transport(const uint8_t* frame, uint32_t length, uint32_t ip) {
  TTransport t;
  if (length < ip + 1) return t;
  uint8_t version = frame[ip] >> 4;
  if (version == 4) return FindIPv4Transport(frame, length, ip);
  if (version != 6 || length < ip + 40) return t;
  uint8_t next = frame[ip + 6];
  uint32_t pos = ip + 40;
  while (length >= pos + 4) {
    if (next == 0 || next == 43 || next == 60) {
      uint8_t nh = frame[pos];
      pos += (frame[pos + 1] + 1u) * 8u;
      next = nh;
      continue;
    }
    if (next == 44) {
      t.Found = true;
      t.Protocol = frame[pos];
      t.Offset = pos + 8;
      t.HasHeader = frame[pos + 2] <= 3;
      return t;
    }
    break;
  }
  t.Found = true;
  t.Protocol = next;
  t.Offset = pos;
  t.HasHeader = true;
  return t;
}

TTransport FindTransport(const uint8_t* frame, uint32_t length) {
  if (length < kEthernetHeaderLength) return {};
  uint16_t type = Be16(frame + 12);
  if (type == kEtherTypeIPv4) return FindIPv4Transport(frame, length, kEthernetHeaderLength);
  if (type == kEtherTypeIPv6) return FindIPv6Transport(frame, length, kEthernetHeaderLength);
  return {};
}

// Addresses compare as numbers in network order: memcmp of big-endian bytes.
bool InRange(const uint8_t* addr, const uint8_t* first, const uint8_t* last, size_t n) {
  return std::memcmp(addr, first, n) >= 0 && std::memcmp(addr, last, n) <= 0;
}

bool InSubnet(const uint8_t* addr, const uint8_t* net, const uint8_t* mask, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if ((addr[i] & mask[i]) != (net[i] & mask[i])) return false;
  return true;
}

bool MatchAddress(uint32_t kind, const uint8_t* addr, const uint8_t* a, const uint8_t* b, size_t n) {
  if (kind == 1) return InSubnet(addr, a, b, n);
  if (kind == 2) return InRange(addr, a, b, n);
  return false;
}

bool MatchLink(const FILTER_ENTRY& e, const uint8_t* frame, uint32_t length) {
  if (e.LinkKind != 1) return true;
  if (length < kEthernetHeaderLength) return false;
  if ((e.LinkValid & 1) && std::memcmp(frame + 6, e.SrcMac, 6) != 0) return false;
  if ((e.LinkValid & 2) && std::memcmp(frame, e.DstMac, 6) != 0) return false;
  if ((e.LinkValid & 4) && Be16(frame + 12) != e.EtherType) return false;
  return true;
}

bool MatchNetwork(const FILTER_ENTRY& e, const uint8_t* frame, uint32_t length) {
  if (e.NetKind == 1) {
    if (length < kEthernetHeaderLength + 20 || Be16(frame + 12) != kEtherTypeIPv4) return false;
    FILTER_NET_IPV4 n;
    std::memcpy(&n, e.Net, sizeof(n));
    const uint8_t* ip = frame + kEthernetHeaderLength;
    if ((e.NetValid & 1) && !MatchAddress(n.SrcKind, ip + 12, n.SrcAddr, n.SrcMaskOrLast, 4)) return false;
    if ((e.NetValid & 2) && !MatchAddress(n.DstKind, ip + 16, n.DstAddr, n.DstMaskOrLast, 4)) return false;
    if ((e.NetValid & 4) && ip[9] != n.Protocol) return false;
    return true;
  }
  if (e.NetKind == 2) {
    if (length < kEthernetHeaderLength + 40 || Be16(frame + 12) != kEtherTypeIPv6) return false;
    FILTER_NET_IPV6 n;
    std::memcpy(&n, e.Net, sizeof(n));
    const uint8_t* ip = frame + kEthernetHeaderLength;
    if ((e.NetValid & 1) && !MatchAddress(n.SrcKind, ip + 8, n.SrcAddr, n.SrcMaskOrLast, 16)) return false;
    if ((e.NetValid & 2) && !MatchAddress(n.DstKind, ip + 24, n.DstAddr, n.DstMaskOrLast, 16)) return false;
    if (e.NetValid & 4) {
      TTransport t = FindIPv6Transport(frame, length, kEthernetHeaderLength);
      if (!t.Found || t.Protocol != n.NextHeader) return false;
    }
    return true;
  }
  return true;
}

bool MatchTransport(const FILTER_ENTRY& e, const uint8_t* frame, uint32_t length) {
  if (e.TransportKind != 1) return true;
  TTransport t = FindTransport(frame, length);
  if (!t.Found || (t.Protocol != kProtoTcp && t.Protocol != kProtoUdp)) return false;
  bool needsHeader = (e.TransportValid & 3) || ((e.TransportValid & 4) && t.Protocol == kProtoTcp);
  if (!needsHeader) return true;
  uint32_t need = t.Protocol == kProtoTcp && (e.TransportValid & 4) ? 14 : 4;
  if (!t.HasHeader || length < t.Offset + need) return false;
  const uint8_t* th = frame + t.Offset;
  uint16_t src = Be16(th), dst = Be16(th + 2);
  if ((e.TransportValid & 1) && (src < e.SrcPortFirst || src > e.SrcPortLast)) return false;
  if ((e.TransportValid & 2) && (dst < e.DstPortFirst || dst > e.DstPortLast)) return false;
  if ((e.TransportValid & 4) && t.Protocol == kProtoTcp && th[13] != e.TcpFlags) return false;
  return true;
}

}  // namespace

uint32_t SecondsSince1980() {
  constexpr int64_t kUnixTo1980 = 315532800;
  int64_t now = static_cast<int64_t>(std::time(nullptr)) - kUnixTo1980;
  return now < 0 ? 0 : static_cast<uint32_t>(now);
}

bool MatchEntry(const FILTER_ENTRY& e, const uint8_t* frame, uint32_t length) {
  if ((e.ValidLayers & 1) && !MatchLink(e, frame, length)) return false;
  if ((e.ValidLayers & 2) && !MatchNetwork(e, frame, length)) return false;
  if ((e.ValidLayers & 4) && !MatchTransport(e, frame, length)) return false;
  return true;
}

bool TFilterTable::Install(std::span<const uint8_t> table) {
  if (table.size() < kFilterTableHeaderSize) return false;
  uint32_t count;
  std::memcpy(&count, table.data(), 4);
  // 64-bit arithmetic: a hostile count cannot wrap the length check.
  uint64_t need = kFilterTableHeaderSize + uint64_t{kFilterEntrySize} * count;
  if (count == 0 || table.size() < need) return false;
  std::vector<FILTER_ENTRY> entries(count);
  std::memcpy(entries.data(), table.data() + kFilterTableHeaderSize, size_t{kFilterEntrySize} * count);
  uint32_t now = SecondsSince1980();
  for (FILTER_ENTRY& e : entries) {
    e.ResetTime = now;
    e.RecvFrames = e.RecvBytes = e.SendFrames = e.SendBytes = 0;
  }
  std::lock_guard guard(lock_);
  entries_.swap(entries);
  return true;
}

void TFilterTable::Reset() {
  std::vector<FILTER_ENTRY> old;
  std::lock_guard guard(lock_);
  entries_.swap(old);
}

uint32_t TFilterTable::Count() const {
  std::lock_guard guard(lock_);
  return static_cast<uint32_t>(entries_.size());
}

bool TFilterTable::Copy(std::span<uint8_t> out, bool resetCounters, uint32_t& bytes) {
  std::lock_guard guard(lock_);
  uint32_t count = static_cast<uint32_t>(entries_.size());
  uint64_t need = kFilterTableHeaderSize + uint64_t{kFilterEntrySize} * count;
  if (out.size() < need) return false;
  std::memcpy(out.data(), &count, 4);
  if (count > 0) std::memcpy(out.data() + 4, entries_.data(), size_t{kFilterEntrySize} * count);
  bytes = static_cast<uint32_t>(need);
  if (resetCounters) {
    uint32_t now = SecondsSince1980();
    for (FILTER_ENTRY& e : entries_) {
      e.ResetTime = now;
      e.RecvFrames = e.RecvBytes = e.SendFrames = e.SendBytes = 0;
    }
  }
  return true;
}

uint32_t TFilterTable::Lookup(uint64_t adapterHandle, PACKET_RECORD& record) {
  uint32_t length = ClampedLength(record.Length);
  std::lock_guard guard(lock_);
  for (size_t i = 0; i < entries_.size(); ++i) {
    FILTER_ENTRY& e = entries_[i];
    if (e.AdapterHandle != 0 && e.AdapterHandle != adapterHandle) continue;
    if ((e.Directions & record.DeviceFlags) == 0) continue;
    if (!MatchEntry(e, record.Frame, length)) continue;
    if (record.DeviceFlags == kDirReceive) {
      e.RecvFrames = e.RecvFrames + 1;
      e.RecvBytes = e.RecvBytes + record.Length;
    } else {
      e.SendFrames = e.SendFrames + 1;
      e.SendBytes = e.SendBytes + record.Length;
    }
    record.FilterId = static_cast<uint32_t>(i);
    return e.Action;
  }
  return kResultRedirect;
}

}  // namespace qs::ostdrv
