#include "driver/linux/Linux.Adapter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/Common.Exceptions.h"
#include "driver/Driver.Types.h"

namespace qs::lnx {

namespace {

constexpr size_t kBatch = 64;           // frames handed to the filter per call
constexpr size_t kTaggedMax = 1518;     // a full frame with its 802.1Q tag put back
constexpr size_t kSlot = 2048;          // one frame read from the TAP
constexpr int64_t kMaxSojournNs = 1000000000;  // longer waits are a stepped clock, not a queue
constexpr int64_t kAheadNs = 10000000;          // frames that arrived after the batch's clock read

int64_t ClockNs(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// How long a frame stamped `Stamp` has waited. The kernel stamps a frame in its slot with the
// real-time clock when it reaches the socket, unless the frame carries a time stamp of its own,
// which may be on the monotonic clock (a delivery time set by a sender on this machine). The two
// clocks lie decades apart, so the stamp tells which one it is; one near neither (a stepped
// clock) tells nothing, and the frame is not judged.
bool Sojourn(int64_t Stamp, int64_t RealNow, int64_t MonoNow, int64_t& Out) {
  for (const int64_t now : {RealNow, MonoNow}) {
    if (Stamp > now - kMaxSojournNs && Stamp < now + kAheadNs) {
      Out = std::max<int64_t>(now - Stamp, 0);
      return true;
    }
  }
  return false;
}

void Signal(int fd) {
  const uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// Copies `frame` into `out` with an 802.1Q tag after the two addresses; the length written.
size_t InsertTag(std::span<const uint8_t> frame, uint16_t tci, uint8_t* out) {
  if (frame.size() < 12 || frame.size() + 4 > kTaggedMax) return 0;
  std::memcpy(out, frame.data(), 12);
  out[12] = 0x81;
  out[13] = 0x00;
  out[14] = static_cast<uint8_t>(tci >> 8);
  out[15] = static_cast<uint8_t>(tci);
  std::memcpy(out + 16, frame.data() + 12, frame.size() - 12);
  return frame.size() + 4;
}

bool Answer32(TOidRequest& r, uint32_t value, NDIS_STATUS& status) {
  if (r.InformationBufferLength < sizeof value || r.InformationBuffer == nullptr) {
    r.BytesNeeded = sizeof value;
    status = kNdisStatusBufferTooShort;
    return false;
  }
  std::memcpy(r.InformationBuffer, &value, sizeof value);
  r.BytesWritten = sizeof value;
  status = kNdisStatusSuccess;
  return true;
}

}  // namespace

uint32_t TciToIeee8021QInfo(uint16_t tci) {
  const uint32_t priority = tci >> 13;
  const uint32_t cfi = (tci >> 12) & 1u;
  const uint32_t vlan = tci & 0x0FFFu;
  return priority | (cfi << 3) | (vlan << 4);
}

uint16_t Ieee8021QInfoToTci(uint32_t info) {
  const uint32_t priority = info & 7u;
  const uint32_t cfi = (info >> 3) & 1u;
  const uint32_t vlan = (info >> 4) & 0x0FFFu;
  return static_cast<uint16_t>((priority << 13) | (cfi << 12) | vlan);
}

TLinuxAdapter::TLinuxAdapter(INdisFilterHandlers& filter, TNdisBinding binding, TPacketSocketOptions socketOptions)
    : FFilter(filter), FBinding(std::move(binding)), FSocketOptions(socketOptions), FAqm(socketOptions.Aqm) {
  // Lives as long as the adapter, so that a signal from any thread never meets a closed one.
  FWakeEvent.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!FWakeEvent) throw std::system_error(errno, std::system_category(), FBinding.InterfaceName + ": eventfd");
}

TLinuxAdapter::~TLinuxAdapter() { Detach(); }

std::string TLinuxAdapter::TapName() const {
  return FBinding.WithStack ? TTapDevice::NameFor(FBinding.InterfaceName) : std::string();
}

void TLinuxAdapter::Attach() {
  if (FModule != nullptr) return;
  const std::string& name = FBinding.InterfaceName;
  const int index = InterfaceIndex(name);
  const TMacAddress mac = GetInterfaceHwAddr(name);
  const uint32_t mtu = GetInterfaceMtu(name);
  DisableOffloads(name);
  auto socket = std::make_unique<TPacketSocket>(name, FSocketOptions);
  auto isolation = std::make_unique<TStackIsolation>(name);
  std::unique_ptr<TTapDevice> tap;
  if (FBinding.WithStack) {
    tap = std::make_unique<TTapDevice>(TapName(), mac, std::min<uint32_t>(mtu, 1500));
    tap->SetCarrier(false);  // until the filter runs on the link
  }
  TFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) throw std::system_error(errno, std::system_category(), name + ": epoll_create1");
  epoll_event ev{};
  ev.events = EPOLLIN;
  if (::epoll_ctl(epoll.Get(), EPOLL_CTL_ADD, socket->Fd(), &ev) != 0)
    throw std::system_error(errno, std::system_category(), name + ": epoll_ctl");

  FSocket = std::move(socket);
  FIsolation = std::move(isolation);
  FTap = std::move(tap);
  FEpoll = std::move(epoll);
  FPolled = false;
  FIfIndex = index;
  FMac = mac;
  FMtu = mtu;
  FPacketFilter = 0x0B;

  TFilterAttachParameters params;
  params.Medium = TNdisMedium::nm8023;
  params.FilterModuleName = name;
  params.BaseMiniportInstanceName = name;
  params.BaseMiniportName = name;
  params.IfIndex = static_cast<uint32_t>(index);
  std::memcpy(params.CurrentMacAddress, mac.data(), mac.size());
  params.MacAddressLength = static_cast<uint32_t>(mac.size());
  NDIS_STATUS status = kNdisStatusSuccess;
  TFilterModule* module = FFilter.FilterAttach(*this, params, status);
  if (module == nullptr) {
    FTap.reset();
    FIsolation.reset();
    FEpoll.Reset();
    FSocket.reset();
    throw std::runtime_error(Format("%s: the filter refused to attach (status %08X)", name.c_str(), status));
  }
  FModule = module;
  FStackFrames.assign(FTap ? kBatch * kSlot : 0, 0);
  FStopIo = false;
  FIo = std::thread([this] { IoLoop(); });
}

void TLinuxAdapter::Restart() {
  if (FModule == nullptr || FRunning) return;
  uint32_t mtu = FMtu;
  try {
    mtu = GetInterfaceMtu(FBinding.InterfaceName);
  } catch (const std::system_error&) {
    // keep the MTU read at attach
  }
  FMtu = mtu;
  TFilterRestartAttributes attributes;
  attributes.Mtu = mtu;
  const NDIS_STATUS status = FFilter.FilterRestart(*FModule, &attributes);
  if (status != kNdisStatusSuccess)
    throw std::runtime_error(Format("%s: the filter did not restart (status %08X)",
                                    FBinding.InterfaceName.c_str(), status));
  if (FTap) {
    FTap->SetMtu(attributes.Mtu);  // the protocols see the MTU less the decrement
    FTap->SetCarrier(true);
  }
  FRunning = true;
}

void TLinuxAdapter::Pause() {
  if (FModule == nullptr || !FRunning) return;
  FFilter.FilterPause(*FModule);
  FRunning = false;
  if (FTap) {
    try {
      FTap->SetCarrier(false);
    } catch (const std::system_error&) {
      // the TAP goes with the adapter anyway
    }
  }
}

void TLinuxAdapter::Detach() {
  if (FModule == nullptr) return;
  Pause();
  StopIo();
  // A reader that polls may be reading the ring: the socket closes after it has finished, and
  // a later Poll finds nothing to read.
  std::lock_guard wire(FWireLock);
  FFilter.FilterDetach(*FModule);  // ends polling too (StopPolling takes no lock)
  FModule = nullptr;
  FPolled = false;
  FTap.reset();
  FIsolation.reset();
  FEpoll.Reset();
  FSocket.reset();
}

void TLinuxAdapter::StopIo() {
  if (!FIo.joinable()) return;
  FStopIo = true;
  Signal(FWakeEvent.Get());
  FIo.join();
}

int TLinuxAdapter::StartPolling() {
  std::lock_guard wire(FWireLock);
  if (FModule == nullptr || !FEpoll) return -1;
  const int fd = ::fcntl(FEpoll.Get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return -1;
  FPolled = true;
  Signal(FWakeEvent.Get());  // the I/O thread stops waiting on the socket
  return fd;
}

void TLinuxAdapter::StopPolling() {
  // Also called from inside FilterDetach while Detach holds the wire lock: no lock here.
  FPolled = false;
  Signal(FWakeEvent.Get());  // the I/O thread takes the socket back
}

void TLinuxAdapter::Poll(uint32_t maxFrames) {
  std::lock_guard wire(FWireLock);
  if (!FPolled.load(std::memory_order_relaxed) || FModule == nullptr) return;
  // As much as the read asked for, in batches, so a busy ring is drained in big steps; what is
  // left waits in the ring, where its waiting time shows.
  size_t left = maxFrames;
  size_t handed = 0;
  for (int i = 0; i < 8 && left > 0 && WireBatch(left, handed); ++i) left -= std::min(left, handed);
}

TPortQueueStats TLinuxAdapter::QueueStats() {
  TPortQueueStats stats;
  stats.AqmDrops = FAqmDrops.load(std::memory_order_relaxed);
  stats.AqmMarks = FAqmMarks.load(std::memory_order_relaxed);
  std::lock_guard wire(FWireLock);
  if (FSocket) FRingDrops += FSocket->TakeRingDrops();
  stats.RingDrops = FRingDrops;
  return stats;
}

void TLinuxAdapter::IoLoop() {
  pollfd fds[3] = {};
  fds[1] = {FWakeEvent.Get(), POLLIN, 0};
  fds[2] = {FTap ? FTap->Fd() : -1, POLLIN, 0};
  const nfds_t count = FTap ? 3 : 2;
  while (!FStopIo.load(std::memory_order_relaxed)) {
    const bool polled = FPolled.load(std::memory_order_acquire);
    bool busy = false;
    if (!polled) {
      std::lock_guard wire(FWireLock);
      size_t handed = 0;
      busy = WireBatch(kBatch, handed);
    }
    busy = StackBatch() || busy;
    if (busy) continue;
    // poll skips a negative descriptor: while a reader polls, the ring is its business.
    fds[0] = {polled ? -1 : FSocket->Fd(), POLLIN, 0};
    if (::poll(fds, count, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) {
      uint64_t value;
      (void)!::read(FWakeEvent.Get(), &value, sizeof value);
    }
  }
}

bool TLinuxAdapter::WireBatch(size_t limit, size_t& handed) {
  std::array<TNetBuffer, kBatch> buffers;
  std::array<TNetBufferList, kBatch> lists;
  std::array<const TNetBufferList*, kBatch> ptrs;
  const bool promiscuous = (FPacketFilter.load(std::memory_order_relaxed) & NDIS_PACKET_TYPE_PROMISCUOUS) != 0;
  const size_t most = std::min(limit, kBatch);
  const bool managed = FSocketOptions.Aqm.Enabled;
  const int64_t realNow = managed ? ClockNs(CLOCK_REALTIME) : 0;
  const int64_t monoNow = managed ? ClockNs(CLOCK_MONOTONIC) : 0;
  size_t n = 0;
  bool any = false;
  TRxFrame frame;
  while (n < most && FSocket->Next(frame)) {
    any = true;
    // A miniport without promiscuous mode does not indicate other stations' unicast.
    if (frame.OtherHost && !promiscuous) continue;
    int64_t sojourn = 0;
    if (managed && Sojourn(frame.ReceivedNs, realNow, monoNow, sojourn)) {
      switch (FAqm.Judge(monoNow, sojourn, frame.Backlogged, IsEcnCapable(frame.Data))) {
        case TAqmVerdict::avDrop:
          FAqmDrops.fetch_add(1, std::memory_order_relaxed);
          continue;
        case TAqmVerdict::avMark:
          if (MarkCongestion(frame.Data)) FAqmMarks.fetch_add(1, std::memory_order_relaxed);
          break;
        case TAqmVerdict::avPass:
          break;
      }
    }
    buffers[n] = TNetBuffer{frame.Data, true};
    lists[n] = TNetBufferList{};
    lists[n].Buffers = std::span<const TNetBuffer>(&buffers[n], 1);
    lists[n].Ieee8021QInfo = frame.HasVlan ? TciToIeee8021QInfo(frame.VlanTci) : 0;
    ptrs[n] = &lists[n];
    ++n;
  }
  if (n > 0) FFilter.FilterReceiveNetBufferLists(*FModule, std::span(ptrs.data(), n), false);
  // The filter copied what it keeps; the slots go back to the kernel.
  if (any) FSocket->ReleaseAll();
  handed = n;
  return any;
}

bool TLinuxAdapter::StackBatch() {
  if (!FTap) return false;
  // Frames of the stack are at most the TAP's MTU plus the header; a larger read is cut and
  // the filter cuts it at 1514 as any frame.
  std::vector<uint8_t>& storage = FStackFrames;
  std::array<TNetBuffer, kBatch> buffers;
  std::array<TNetBufferList, kBatch> lists;
  std::array<const TNetBufferList*, kBatch> ptrs;
  size_t n = 0;
  while (n < kBatch) {
    uint8_t* slot = storage.data() + n * kSlot;
    const ssize_t len = FTap->Read(std::span(slot, kSlot));
    if (len <= 0) break;
    buffers[n] = TNetBuffer{std::span<const uint8_t>(slot, static_cast<size_t>(len)), true};
    lists[n] = TNetBufferList{};
    lists[n].Buffers = std::span<const TNetBuffer>(&buffers[n], 1);
    ptrs[n] = &lists[n];
    ++n;
  }
  if (n > 0) FFilter.FilterSendNetBufferLists(*FModule, std::span(ptrs.data(), n));
  return n > 0;
}

void TLinuxAdapter::SendNetBufferLists(std::span<const TNetBufferList* const> lists) {
  TPacketSocket* socket = FSocket.get();
  if (socket == nullptr) return;
  std::array<std::span<const uint8_t>, kBatch> frames;
  size_t n = 0;
  auto flush = [&] {
    if (n == 1) socket->Send(frames[0]);
    else if (n > 1) socket->SendBatch(std::span(frames.data(), n));
    n = 0;
  };
  for (const TNetBufferList* list : lists) {
    for (const TNetBuffer& buffer : list->Buffers) {
      if (!buffer.Mappable || buffer.Data.empty()) continue;
      if (list->Ieee8021QInfo != 0) {
        // The tag travels beside the frame inside the filter; on the wire it is in the frame.
        // The frames before it leave first, so the order stays.
        flush();
        uint8_t tagged[kTaggedMax];
        const size_t len = InsertTag(buffer.Data, Ieee8021QInfoToTci(list->Ieee8021QInfo), tagged);
        if (len > 0) socket->Send(std::span<const uint8_t>(tagged, len));
        continue;
      }
      frames[n++] = buffer.Data;
      if (n == frames.size()) flush();
    }
  }
  flush();
}

void TLinuxAdapter::SendNetBufferListsComplete(const TNetBufferList&, NDIS_STATUS) {
  // The stack's frame was read from the TAP into our own buffer: nothing to hand back.
}

void TLinuxAdapter::ToStack(std::span<const uint8_t> frame, uint32_t ieee8021QInfo) {
  if (frame.size() < ostdrv::kEthernetHeaderLength) return;
  if (ieee8021QInfo != 0) {
    uint8_t tagged[kTaggedMax];
    const size_t len = InsertTag(frame, Ieee8021QInfoToTci(ieee8021QInfo), tagged);
    if (len > 0) FTap->Write(std::span<const uint8_t>(tagged, len));
    return;
  }
  FTap->Write(frame);
}

void TLinuxAdapter::IndicateReceiveNetBufferLists(std::span<const TNetBufferList* const> lists) {
  if (!FTap) return;  // a binding without a stack: frames indicated up end here
  for (const TNetBufferList* list : lists)
    for (const TNetBuffer& buffer : list->Buffers)
      if (buffer.Mappable) ToStack(buffer.Data, list->Ieee8021QInfo);
}

void TLinuxAdapter::ReturnNetBufferLists(const TNetBufferList&) {
  // Ring slots go back to the kernel when the receive handler returns.
}

NDIS_STATUS TLinuxAdapter::OidRequest(TOidRequest& r) {
  r.BytesWritten = r.BytesRead = r.BytesNeeded = 0;
  NDIS_STATUS status = kNdisStatusNotSupported;
  const std::string& name = FBinding.InterfaceName;
  const bool query = r.RequestType == TOidRequestType::ortQuery;
  switch (r.Oid) {
    case OID_GEN_MAXIMUM_FRAME_SIZE:
    case OID_GEN_MAXIMUM_TOTAL_SIZE: {
      if (!query) break;
      uint32_t mtu = FMtu;
      try {
        mtu = GetInterfaceMtu(name);
      } catch (const std::system_error&) {
      }
      Answer32(r, r.Oid == OID_GEN_MAXIMUM_FRAME_SIZE ? mtu : mtu + ostdrv::kEthernetHeaderLength, status);
      break;
    }
    case OID_802_3_CURRENT_ADDRESS:
    case OID_802_3_PERMANENT_ADDRESS: {
      if (!query) break;
      TMacAddress mac = FMac;
      try {
        mac = GetInterfaceHwAddr(name);
      } catch (const std::system_error&) {
      }
      if (r.InformationBufferLength < mac.size() || r.InformationBuffer == nullptr) {
        r.BytesNeeded = static_cast<uint32_t>(mac.size());
        status = kNdisStatusBufferTooShort;
        break;
      }
      std::memcpy(r.InformationBuffer, mac.data(), mac.size());
      r.BytesWritten = static_cast<uint32_t>(mac.size());
      status = kNdisStatusSuccess;
      break;
    }
    case OID_GEN_CURRENT_PACKET_FILTER: {
      if (query) {
        Answer32(r, FPacketFilter, status);
        break;
      }
      if (r.RequestType != TOidRequestType::ortSet) break;
      uint32_t value = 0;
      if (r.InformationBufferLength < sizeof value || r.InformationBuffer == nullptr) {
        r.BytesNeeded = sizeof value;
        status = kNdisStatusBufferTooShort;
        break;
      }
      std::memcpy(&value, r.InformationBuffer, sizeof value);
      try {
        if (FSocket) FSocket->SetPromiscuous((value & NDIS_PACKET_TYPE_PROMISCUOUS) != 0);
      } catch (const std::system_error&) {
        status = kNdisStatusFailure;
        break;
      }
      FPacketFilter = value;
      r.BytesRead = sizeof value;
      status = kNdisStatusSuccess;
      break;
    }
    default:
      break;
  }
  return status;
}

void TLinuxAdapter::CancelOidRequest(uint64_t) {
  // Every request is answered at once; none is ever pending here.
}

void TLinuxAdapter::OidRequestCompleteUp(TOidRequest&, NDIS_STATUS) {
  // The host stack on Linux sends no object-identifier requests through the filter.
}

void TLinuxAdapter::IndicateStatus(const TStatusIndication&) {
  // No protocol above listens for NDIS status indications on Linux.
}

}  // namespace qs::lnx
