#include "driver/linux/Linux.PacketSocket.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "driver/linux/Linux.NetDevice.h"

namespace qs::lnx {

namespace {

constexpr uint32_t kFrameSlot = 2048;     // holds a 1518-byte frame behind the ring header
constexpr uint32_t kBlockSize = 1u << 16;  // 32 slots

uint32_t LoadStatus(const volatile uint32_t& status) {
  return __atomic_load_n(const_cast<const uint32_t*>(&status), __ATOMIC_ACQUIRE);
}
void StoreStatus(volatile uint32_t& status, uint32_t value) {
  __atomic_store_n(const_cast<uint32_t*>(&status), value, __ATOMIC_RELEASE);
}

}  // namespace

TPacketSocket::TPacketSocket(const std::string& ifname, const TPacketSocketOptions& options)
    : FName(ifname), FOptions(options) {
  auto fail = [&](const char* what) { throw std::system_error(errno, std::system_category(), FName + ": " + what); };
  FIfIndex = InterfaceIndex(ifname);
  // Protocol 0 until bound: nothing is queued from other interfaces meanwhile.
  FSocket.Reset(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
  if (!FSocket) fail("socket(AF_PACKET)");
  const int fd = FSocket.Get();

  const int version = FOptions.Ring == TRingVersion::rvV2 ? TPACKET_V2 : TPACKET_V3;
  if (::setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0) fail("PACKET_VERSION");

  const uint32_t blocks = std::max<uint32_t>(FOptions.RingBytes / kBlockSize, 2);
  if (FOptions.Ring == TRingVersion::rvV2) {
    tpacket_req req{};
    req.tp_block_size = kBlockSize;
    req.tp_block_nr = blocks;
    req.tp_frame_size = kFrameSlot;
    req.tp_frame_nr = blocks * (kBlockSize / kFrameSlot);
    if (::setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) != 0) fail("PACKET_RX_RING");
    FSlotSize = kFrameSlot;
    FSlotCount = req.tp_frame_nr;
  } else {
    tpacket_req3 req{};
    req.tp_block_size = kBlockSize;
    req.tp_block_nr = blocks;
    req.tp_frame_size = kFrameSlot;
    req.tp_frame_nr = blocks * (kBlockSize / kFrameSlot);
    req.tp_retire_blk_tov = std::max<uint32_t>(FOptions.BlockRetireMs, 1);
    if (::setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) != 0) fail("PACKET_RX_RING");
    FSlotSize = kBlockSize;
    FSlotCount = blocks;
  }
  FRingSize = static_cast<size_t>(blocks) * kBlockSize;
  void* ring = ::mmap(nullptr, FRingSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_LOCKED, fd, 0);
  if (ring == MAP_FAILED) ring = ::mmap(nullptr, FRingSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (ring == MAP_FAILED) fail("mmap");
  FRing = static_cast<uint8_t*>(ring);

  // Our own injections must not come back as received frames (older kernels lack the option;
  // Next skips outgoing frames anyway).
  const int one = 1;
  (void)::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
  if (FOptions.QdiscBypass && ::setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one) != 0)
    fail("PACKET_QDISC_BYPASS");

  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = FIfIndex;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sll), sizeof sll) != 0) fail("bind");

  // Sends go through a socket of their own, bound with protocol 0 so that it receives nothing.
  // Every frame sent wakes the sending socket's waiters when the device frees it; the reader
  // waits on the receiving socket, so on a shared one each send would cost a wake-up call.
  FSendSocket.Reset(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
  if (!FSendSocket) fail("socket(AF_PACKET) for sending");
  if (FOptions.QdiscBypass &&
      ::setsockopt(FSendSocket.Get(), SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one) != 0)
    fail("PACKET_QDISC_BYPASS");
  sll.sll_protocol = 0;
  if (::bind(FSendSocket.Get(), reinterpret_cast<const sockaddr*>(&sll), sizeof sll) != 0) fail("bind for sending");
}

TPacketSocket::~TPacketSocket() {
  if (FRing != nullptr) ::munmap(FRing, FRingSize);
}

bool TPacketSocket::Next(TRxFrame& frame) {
  return FOptions.Ring == TRingVersion::rvV2 ? NextV2(frame) : NextV3(frame);
}

bool TPacketSocket::NextV2(TRxFrame& frame) {
  for (;;) {
    // Every slot handed out and not yet released: the one at the head is ours, not new.
    if (FHanded == FSlotCount) return false;
    auto* hdr = reinterpret_cast<tpacket2_hdr*>(FRing + static_cast<size_t>(FHead) * FSlotSize);
    const uint32_t status = LoadStatus(hdr->tp_status);
    if ((status & TP_STATUS_USER) == 0) return false;
    FHead = FHead + 1 == FSlotCount ? 0 : FHead + 1;
    ++FHanded;
    const auto* sll = reinterpret_cast<const sockaddr_ll*>(reinterpret_cast<uint8_t*>(hdr) +
                                                           TPACKET_ALIGN(sizeof(tpacket2_hdr)));
    if (sll->sll_pkttype == PACKET_OUTGOING) continue;
    frame.Data = {reinterpret_cast<uint8_t*>(hdr) + hdr->tp_mac, hdr->tp_snaplen};
    frame.WireLength = hdr->tp_len;
    frame.HasVlan = (status & TP_STATUS_VLAN_VALID) != 0;
    frame.VlanTci = frame.HasVlan ? hdr->tp_vlan_tci : 0;
    frame.OtherHost = sll->sll_pkttype == PACKET_OTHERHOST;
    frame.ReceivedNs = hdr->tp_sec != 0 ? int64_t{hdr->tp_sec} * 1000000000 + hdr->tp_nsec : 0;
    frame.Backlogged = FHanded < FSlotCount && SlotFilled(FHead);
    return true;
  }
}

bool TPacketSocket::NextV3(TRxFrame& frame) {
  for (;;) {
    if (!FInBlock) {
      if (FHanded == FSlotCount) return false;
      auto* bd = reinterpret_cast<tpacket_block_desc*>(FRing + static_cast<size_t>(FHead) * FSlotSize);
      if ((LoadStatus(bd->hdr.bh1.block_status) & TP_STATUS_USER) == 0) return false;
      FInBlock = true;
      FPktLeft = bd->hdr.bh1.num_pkts;
      FPkt = reinterpret_cast<uint8_t*>(bd) + bd->hdr.bh1.offset_to_first_pkt;
      continue;
    }
    if (FPktLeft == 0) {
      // Done with the block: it goes back at the next ReleaseAll, which must come soon, since
      // the socket polls readable while a retired block is still ours.
      FInBlock = false;
      FHead = FHead + 1 == FSlotCount ? 0 : FHead + 1;
      ++FHanded;
      continue;
    }
    auto* hdr = reinterpret_cast<tpacket3_hdr*>(FPkt);
    --FPktLeft;
    FPkt += hdr->tp_next_offset;
    if (FPktLeft == 0) {
      FInBlock = false;
      FHead = FHead + 1 == FSlotCount ? 0 : FHead + 1;
      ++FHanded;
    }
    const auto* sll = reinterpret_cast<const sockaddr_ll*>(reinterpret_cast<uint8_t*>(hdr) +
                                                           TPACKET_ALIGN(sizeof(tpacket3_hdr)));
    if (sll->sll_pkttype == PACKET_OUTGOING) continue;
    frame.Data = {reinterpret_cast<uint8_t*>(hdr) + hdr->tp_mac, hdr->tp_snaplen};
    frame.WireLength = hdr->tp_len;
    frame.HasVlan = (hdr->tp_status & TP_STATUS_VLAN_VALID) != 0;
    frame.VlanTci = frame.HasVlan ? hdr->hv1.tp_vlan_tci : 0;
    frame.OtherHost = sll->sll_pkttype == PACKET_OTHERHOST;
    frame.ReceivedNs = int64_t{hdr->tp_sec} * 1000000000 + hdr->tp_nsec;
    frame.Backlogged = FPktLeft > 0;
    return true;
  }
}

bool TPacketSocket::SlotFilled(uint32_t slot) const {
  const auto* hdr = reinterpret_cast<const tpacket2_hdr*>(FRing + static_cast<size_t>(slot) * FSlotSize);
  return (LoadStatus(hdr->tp_status) & TP_STATUS_USER) != 0;
}

uint64_t TPacketSocket::TakeRingDrops() {
  // The kernel's counters restart at every read.
  if (FOptions.Ring == TRingVersion::rvV2) {
    tpacket_stats stats{};
    socklen_t len = sizeof stats;
    if (::getsockopt(FSocket.Get(), SOL_PACKET, PACKET_STATISTICS, &stats, &len) != 0) return 0;
    return stats.tp_drops;
  }
  tpacket_stats_v3 stats{};
  socklen_t len = sizeof stats;
  if (::getsockopt(FSocket.Get(), SOL_PACKET, PACKET_STATISTICS, &stats, &len) != 0) return 0;
  return stats.tp_drops;
}

void TPacketSocket::ReleaseAll() {
  uint32_t slot = (FHead + FSlotCount - FHanded) % FSlotCount;
  for (; FHanded > 0; --FHanded, slot = slot + 1 == FSlotCount ? 0 : slot + 1) {
    uint8_t* base = FRing + static_cast<size_t>(slot) * FSlotSize;
    if (FOptions.Ring == TRingVersion::rvV2)
      StoreStatus(reinterpret_cast<tpacket2_hdr*>(base)->tp_status, TP_STATUS_KERNEL);
    else
      StoreStatus(reinterpret_cast<tpacket_block_desc*>(base)->hdr.bh1.block_status, TP_STATUS_KERNEL);
  }
}

bool TPacketSocket::Send(std::span<const uint8_t> frame) {
  for (;;) {
    const ssize_t n = ::send(FSendSocket.Get(), frame.data(), frame.size(), 0);
    if (n >= 0) return true;
    if (errno != EINTR) return false;
  }
}

size_t TPacketSocket::SendBatch(std::span<const std::span<const uint8_t>> frames) {
  constexpr size_t kChunk = 64;
  size_t accepted = 0;
  size_t pos = 0;
  while (pos < frames.size()) {
    mmsghdr msgs[kChunk] = {};
    iovec iov[kChunk];
    const size_t n = std::min(kChunk, frames.size() - pos);
    for (size_t i = 0; i < n; ++i) {
      iov[i].iov_base = const_cast<uint8_t*>(frames[pos + i].data());
      iov[i].iov_len = frames[pos + i].size();
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int done = ::sendmmsg(FSendSocket.Get(), msgs, static_cast<unsigned>(n), 0);
    if (done < 0) {
      if (errno == EINTR) continue;
      ++pos;  // the device refused this frame: it is lost, the rest still go
      continue;
    }
    // A short count means the next frame failed; the next call reports its error.
    accepted += static_cast<size_t>(done);
    pos += static_cast<size_t>(done);
  }
  return accepted;
}

void TPacketSocket::SetPromiscuous(bool on) {
  std::lock_guard lock(FPromiscLock);
  if (on == FPromiscuous) return;
  packet_mreq mr{};
  mr.mr_ifindex = FIfIndex;
  mr.mr_type = PACKET_MR_PROMISC;
  if (::setsockopt(FSocket.Get(), SOL_PACKET, on ? PACKET_ADD_MEMBERSHIP : PACKET_DROP_MEMBERSHIP, &mr,
                   sizeof mr) != 0)
    throw std::system_error(errno, std::system_category(), FName + ": PACKET_MR_PROMISC");
  FPromiscuous = on;
}

}  // namespace qs::lnx
