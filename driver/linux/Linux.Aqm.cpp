#include "driver/linux/Linux.Aqm.h"

#include <cmath>

namespace qs::lnx {

namespace {

constexpr uint16_t kEtherTypeIPv4 = 0x0800;
constexpr uint16_t kEtherTypeIPv6 = 0x86DD;
constexpr uint16_t kEtherTypeVlan = 0x8100;
constexpr uint16_t kEtherTypeQinQ = 0x88A8;
constexpr uint8_t kEcnMask = 0x03;

uint16_t Load16(const uint8_t* p) noexcept { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Offset of the IP header and its EtherType; 0 when the frame carries no IP header we can see.
size_t IpHeader(std::span<const uint8_t> Frame, uint16_t& EtherType) noexcept {
  size_t offset = 12;
  for (int tags = 0; tags < 2 && offset + 2 <= Frame.size(); ++tags) {
    const uint16_t type = Load16(Frame.data() + offset);
    if (type != kEtherTypeVlan && type != kEtherTypeQinQ) break;
    offset += 4;
  }
  if (offset + 2 > Frame.size()) return 0;
  EtherType = Load16(Frame.data() + offset);
  offset += 2;
  if (EtherType == kEtherTypeIPv4 && offset + 20 <= Frame.size() && (Frame[offset] >> 4) == 4) return offset;
  if (EtherType == kEtherTypeIPv6 && offset + 40 <= Frame.size() && (Frame[offset] >> 4) == 6) return offset;
  return 0;
}

uint8_t EcnField(std::span<const uint8_t> Frame, size_t Ip, uint16_t EtherType) noexcept {
  return EtherType == kEtherTypeIPv4 ? Frame[Ip + 1] & kEcnMask : (Frame[Ip + 1] >> 4) & kEcnMask;
}

}  // namespace

TSojournAqm::TSojournAqm(const TAqmOptions& options)
    : FOptions(options),
      FTarget(int64_t{options.TargetUs} * 1000),
      FInterval(int64_t{options.IntervalUs > 0 ? options.IntervalUs : 1} * 1000) {}

int64_t TSojournAqm::ControlLaw(int64_t From) const noexcept {
  return From + static_cast<int64_t>(static_cast<double>(FInterval) / std::sqrt(static_cast<double>(FCount)));
}

bool TSojournAqm::OkToDrop(int64_t Now, int64_t Sojourn, bool Backlogged) noexcept {
  if (Sojourn < FTarget || !Backlogged) {
    FFirstAbove = 0;
    return false;
  }
  if (FFirstAbove == 0) {
    FFirstAbove = Now + FInterval;
    return false;
  }
  return Now >= FFirstAbove;
}

TAqmVerdict TSojournAqm::Judge(int64_t Now, int64_t Sojourn, bool Backlogged, bool EcnCapable) noexcept {
  if (!FOptions.Enabled) return TAqmVerdict::avPass;
  const TAqmVerdict congested = FOptions.Ecn && EcnCapable ? TAqmVerdict::avMark : TAqmVerdict::avDrop;
  const bool ok = OkToDrop(Now, Sojourn, Backlogged);
  if (FDropping) {
    if (!ok) {
      FDropping = false;
      return TAqmVerdict::avPass;
    }
    if (Now < FDropNext) return TAqmVerdict::avPass;
    ++FCount;
    FDropNext = ControlLaw(FDropNext);
    return congested;
  }
  if (!ok) return TAqmVerdict::avPass;
  // Dropping again soon after the last episode: start near the drop rate that ended it.
  FDropping = true;
  const uint32_t delta = FCount - FLastCount;
  FCount = delta > 1 && Now - FDropNext < 16 * FInterval ? delta : 1;
  FLastCount = FCount;
  FDropNext = ControlLaw(Now);
  return congested;
}

bool IsEcnCapable(std::span<const uint8_t> Frame) noexcept {
  uint16_t type = 0;
  const size_t ip = IpHeader(Frame, type);
  return ip != 0 && EcnField(Frame, ip, type) != 0;
}

bool MarkCongestion(std::span<uint8_t> Frame) noexcept {
  uint16_t type = 0;
  const size_t ip = IpHeader(Frame, type);
  if (ip == 0 || EcnField(Frame, ip, type) == 0) return false;
  if (type == kEtherTypeIPv6) {
    Frame[ip + 1] |= kEcnMask << 4;
    return true;
  }
  // The checksum follows the changed header word incrementally: HC' = ~(~HC + ~m + m').
  const uint16_t before = Load16(Frame.data() + ip);
  Frame[ip + 1] |= kEcnMask;
  const uint16_t after = Load16(Frame.data() + ip);
  uint32_t sum = static_cast<uint16_t>(~Load16(Frame.data() + ip + 10)) + static_cast<uint16_t>(~before) + after;
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum = (sum & 0xFFFF) + (sum >> 16);
  const auto checksum = static_cast<uint16_t>(~sum);
  Frame[ip + 10] = static_cast<uint8_t>(checksum >> 8);
  Frame[ip + 11] = static_cast<uint8_t>(checksum);
  return true;
}

}  // namespace qs::lnx
