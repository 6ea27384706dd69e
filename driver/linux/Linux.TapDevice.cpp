#include "driver/linux/Linux.TapDevice.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace qs::lnx {

TTapDevice::TTapDevice(const std::string& name, const TMacAddress& mac, uint32_t mtu) : FName(name) {
  CheckInterfaceName(name);
  FFd.Reset(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!FFd) throw std::system_error(errno, std::system_category(), name + ": open /dev/net/tun");
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  // No packet-information header; refuse to take over a device someone else made.
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_TUN_EXCL;
  if (::ioctl(FFd.Get(), TUNSETIFF, &ifr) != 0)
    throw std::system_error(errno, std::system_category(), name + ": TUNSETIFF");
  SetInterfaceHwAddr(name, mac);
  SetInterfaceMtu(name, mtu);
  DisableOffloads(name);
  SetInterfaceUp(name, true);
}

std::string TTapDevice::NameFor(const std::string& ifname) {
  return ("qs" + ifname).substr(0, IFNAMSIZ - 1);
}

ssize_t TTapDevice::Read(std::span<uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(FFd.Get(), buffer.data(), buffer.size());
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool TTapDevice::Write(std::span<const uint8_t> frame) {
  for (;;) {
    const ssize_t n = ::write(FFd.Get(), frame.data(), frame.size());
    if (n >= 0) return true;
    if (errno != EINTR) return false;
  }
}

void TTapDevice::SetMtu(uint32_t mtu) { SetInterfaceMtu(FName, mtu); }

void TTapDevice::SetCarrier(bool on) {
  int value = on ? 1 : 0;
  if (::ioctl(FFd.Get(), TUNSETCARRIER, &value) != 0)
    throw std::system_error(errno, std::system_category(), FName + ": TUNSETCARRIER");
}

}  // namespace qs::lnx
