#pragma once
// Frames and a sim-backed driver for the driver tests.

#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/Driver.Host.h"
#include "driver/ostapi.h"
#include "driver/sim/Ndis.Sim.h"

namespace qs::testkit {

using TBytes = std::vector<uint8_t>;
using TMac = std::array<uint8_t, 6>;

inline constexpr TMac kAdapterMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline constexpr TMac kPeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
inline constexpr TMac kOtherMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
inline constexpr TMac kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

struct TIPv4 {
  uint8_t b[4];
};

// Ethernet + IPv4 + UDP (or TCP with `tcpFlags`), padded to `size` bytes.
inline TBytes Ipv4Frame(TIPv4 src, TIPv4 dst, uint16_t srcPort = 1000, uint16_t dstPort = 53, uint8_t proto = 17,
                        size_t size = 64, TMac dstMac = kAdapterMac, TMac srcMac = kPeerMac, uint8_t tcpFlags = 0x10) {
  TBytes f(size < 54 ? 54 : size, 0);
  std::memcpy(&f[0], dstMac.data(), 6);
  std::memcpy(&f[6], srcMac.data(), 6);
  f[12] = 0x08, f[13] = 0x00;
  f[14] = 0x45;
  f[23] = proto;
  std::memcpy(&f[26], src.b, 4);
  std::memcpy(&f[30], dst.b, 4);
  f[34] = uint8_t(srcPort >> 8), f[35] = uint8_t(srcPort);
  f[36] = uint8_t(dstPort >> 8), f[37] = uint8_t(dstPort);
  if (proto == 6) f[34 + 13] = tcpFlags;
  return f;
}

inline TBytes SimpleFrame(size_t size, TMac dstMac = kAdapterMac) {
  return Ipv4Frame({10, 0, 0, 2}, {10, 0, 0, 1}, 1000, 53, 17, size, dstMac);
}

// 16-byte-aligned storage for driver records handed by pointer.
inline std::unique_ptr<ostdrv::PACKET_RECORD> DriverRecord(const TBytes& frame, uint32_t flags = ostdrv::kDirReceive) {
  auto r = std::make_unique<ostdrv::PACKET_RECORD>();
  std::memset(r.get(), 0, sizeof(*r));
  r->DeviceFlags = flags;
  r->Length = static_cast<uint32_t>(frame.size());
  std::memcpy(r->Frame, frame.data(), frame.size() > 1514 ? 1514 : frame.size());
  return r;
}

// An eventfd that the test owns.
class TEventFd {
 public:
  TEventFd() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~TEventFd() { close(fd_); }
  int Fd() const { return fd_; }
  // The counter, reset to 0 (0 when not signalled).
  uint64_t Take() const {
    uint64_t v = 0;
    return read(fd_, &v, sizeof(v)) == sizeof(v) ? v : 0;
  }

 private:
  int fd_;
};

// A loaded driver with a sim backend, and one ostapi handle.
class TDriverFixture {
 public:
  explicit TDriverFixture(ostdrv::TDriverParameters params = {}) {
    auto backend = std::make_unique<TSimBackend>();
    sim_ = backend.get();
    host_ = std::make_unique<TDriverHost>(params, std::move(backend));
    api_ = OpenFilterDriver("OSTDRV");
  }
  ~TDriverFixture() {
    if (api_ != nullptr) CloseFilterDriver(api_);
  }

  TSimAdapter& AddAdapter(TNdisMedium medium = TNdisMedium::nm8023, uint32_t mtu = 1500, const char* name = "eth1") {
    uint8_t mac[6];
    std::memcpy(mac, kAdapterMac.data(), 6);
    return sim_->AddAdapter(name, medium, mac, mtu);
  }
  uint64_t HandleOf(TSimAdapter& a) const { return a.Module()->Handle; }

  OSTAPI_HANDLE Api() const { return api_; }
  void CloseApi() {
    CloseFilterDriver(api_);
    api_ = nullptr;
  }
  ostdrv::TFilterDriver& Driver() { return host_->Driver(); }
  TSimBackend& Sim() { return *sim_; }

  uint32_t Ioctl(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                 uint32_t* bytes = nullptr) {
    uint32_t b = 0;
    uint32_t status = OstDeviceIoControl(api_, code, in, inLength, out, outLength, &b);
    if (bytes != nullptr) *bytes = b;
    return status;
  }
  void SetMode(TSimAdapter& a, uint32_t mode) {
    ostdrv::ADAPTER_MODE_REQUEST r{HandleOf(a), mode};
    Ioctl(ostdrv::IOCTL_SET_ADAPTER_MODE, &r, sizeof(r), nullptr, 0);
  }
  uint32_t QueueSize(TSimAdapter& a) {
    uint64_t h = HandleOf(a);
    uint32_t size = 0xFFFFFFFF;
    Ioctl(ostdrv::IOCTL_GET_ADAPTER_QUEUE_SIZE, &h, 8, &size, 4);
    return size;
  }

 private:
  TSimBackend* sim_ = nullptr;
  std::unique_ptr<TDriverHost> host_;
  OSTAPI_HANDLE api_ = nullptr;
};

}  // namespace qs::testkit
