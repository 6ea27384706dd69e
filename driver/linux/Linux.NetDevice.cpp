#include "driver/linux/Linux.NetDevice.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "driver/linux/Linux.Fd.h"

namespace qs::lnx {

namespace {

[[noreturn]] void Fail(const std::string& name, const char* what, int err = errno) {
  throw std::system_error(err, std::system_category(), name + ": " + what);
}

TFd ControlSocket(const std::string& name) {
  TFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) Fail(name, "socket");
  return fd;
}

ifreq Request(const std::string& name) {
  CheckInterfaceName(name);
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  return ifr;
}

void Ioctl(const std::string& name, unsigned long code, const char* what, ifreq& ifr) {
  TFd fd = ControlSocket(name);
  if (::ioctl(fd.Get(), code, &ifr) != 0) Fail(name, what);
}

// One legacy ethtool value command: 0 when done or when the device does not offer the
// feature, else the error number.
int EthtoolSet(int fd, ifreq& ifr, uint32_t cmd, uint32_t value) {
  ethtool_value ev{};
  ev.cmd = cmd;
  ev.data = value;
  ifr.ifr_data = reinterpret_cast<char*>(&ev);
  if (::ioctl(fd, SIOCETHTOOL, &ifr) == 0 || errno == EOPNOTSUPP || errno == EINVAL) return 0;
  return errno;
}

}  // namespace

void CheckInterfaceName(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == ".." ||
      name.find_first_of("/ \t\n:") != std::string::npos)
    throw std::invalid_argument("\"" + name + "\" is not a valid interface name");
}

int InterfaceIndex(const std::string& name) {
  ifreq ifr = Request(name);
  Ioctl(name, SIOCGIFINDEX, "SIOCGIFINDEX", ifr);
  return ifr.ifr_ifindex;
}

uint32_t GetInterfaceMtu(const std::string& name) {
  ifreq ifr = Request(name);
  Ioctl(name, SIOCGIFMTU, "SIOCGIFMTU", ifr);
  return static_cast<uint32_t>(ifr.ifr_mtu);
}

void SetInterfaceMtu(const std::string& name, uint32_t mtu) {
  ifreq ifr = Request(name);
  ifr.ifr_mtu = static_cast<int>(mtu);
  Ioctl(name, SIOCSIFMTU, "SIOCSIFMTU", ifr);
}

TMacAddress GetInterfaceHwAddr(const std::string& name) {
  ifreq ifr = Request(name);
  Ioctl(name, SIOCGIFHWADDR, "SIOCGIFHWADDR", ifr);
  if (ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER) Fail(name, "not an Ethernet interface", EPROTONOSUPPORT);
  TMacAddress mac{};
  std::memcpy(mac.data(), ifr.ifr_hwaddr.sa_data, mac.size());
  return mac;
}

void SetInterfaceHwAddr(const std::string& name, const TMacAddress& mac) {
  ifreq ifr = Request(name);
  ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
  std::memcpy(ifr.ifr_hwaddr.sa_data, mac.data(), mac.size());
  Ioctl(name, SIOCSIFHWADDR, "SIOCSIFHWADDR", ifr);
}

uint32_t GetInterfaceFlags(const std::string& name) {
  ifreq ifr = Request(name);
  Ioctl(name, SIOCGIFFLAGS, "SIOCGIFFLAGS", ifr);
  return static_cast<uint16_t>(ifr.ifr_flags);
}

void SetInterfaceUp(const std::string& name, bool up) {
  ifreq ifr = Request(name);
  TFd fd = ControlSocket(name);
  if (::ioctl(fd.Get(), SIOCGIFFLAGS, &ifr) != 0) Fail(name, "SIOCGIFFLAGS");
  if (up) ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  else ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
  if (::ioctl(fd.Get(), SIOCSIFFLAGS, &ifr) != 0) Fail(name, "SIOCSIFFLAGS");
}

void DisableOffloads(const std::string& name) {
  ifreq ifr = Request(name);
  TFd fd = ControlSocket(name);
  struct TCommand {
    uint32_t Cmd;
    const char* Name;
  };
  // Segmentation first: turning checksum offload off also drops TSO, but not the other way.
  static constexpr TCommand kCommands[] = {
      {ETHTOOL_STSO, "ETHTOOL_STSO"},       {ETHTOOL_SGSO, "ETHTOOL_SGSO"},
      {ETHTOOL_SGRO, "ETHTOOL_SGRO"},       {ETHTOOL_STXCSUM, "ETHTOOL_STXCSUM"},
      {ETHTOOL_SRXCSUM, "ETHTOOL_SRXCSUM"},
  };
  for (const TCommand& c : kCommands)
    if (const int err = EthtoolSet(fd.Get(), ifr, c.Cmd, 0)) Fail(name, c.Name, err);
  // Large receive offload is a flag of its own.
  ethtool_value flags{};
  flags.cmd = ETHTOOL_GFLAGS;
  ifr.ifr_data = reinterpret_cast<char*>(&flags);
  if (::ioctl(fd.Get(), SIOCETHTOOL, &ifr) == 0 && (flags.data & ETH_FLAG_LRO) != 0) {
    if (const int err = EthtoolSet(fd.Get(), ifr, ETHTOOL_SFLAGS, flags.data & ~static_cast<uint32_t>(ETH_FLAG_LRO)))
      Fail(name, "ETHTOOL_SFLAGS", err);
  }
}

std::string MacToText(const TMacAddress& mac) {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                mac[5]);
  return text;
}

}  // namespace qs::lnx
