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
#include <string_view>
#include <system_error>
#include <vector>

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

namespace {

// Offload features by their ethtool names: segmentation of any kind, checksum offload, receive
// coalescing. Each could hand the filter a frame that is larger than 1514 bytes or that lacks
// its checksum.
bool IsOffloadFeature(std::string_view f) {
  return f.starts_with("tx-checksum") || f.ends_with("-segmentation") || f == "rx-checksum" ||
         f.starts_with("tx-gso") || f.starts_with("rx-gro") || f == "rx-lro" || f == "rx-udp-gro-forwarding";
}

// Switches the offload features off by name with ETHTOOL_SFEATURES; false when the device
// has no feature strings (then the legacy commands do it).
bool DisableOffloadFeatures(const std::string& name, int fd, ifreq& ifr) {
  alignas(ethtool_sset_info) uint8_t ssetBuffer[sizeof(ethtool_sset_info) + sizeof(uint32_t)] = {};
  auto* sset = reinterpret_cast<ethtool_sset_info*>(ssetBuffer);
  sset->cmd = ETHTOOL_GSSET_INFO;
  sset->sset_mask = 1ull << ETH_SS_FEATURES;
  ifr.ifr_data = reinterpret_cast<char*>(sset);
  if (::ioctl(fd, SIOCETHTOOL, &ifr) != 0 || sset->sset_mask == 0) return false;
  const uint32_t count = sset->data[0];
  const uint32_t blocks = (count + 31) / 32;

  std::vector<uint8_t> strings(sizeof(ethtool_gstrings) + size_t{count} * ETH_GSTRING_LEN);
  auto* gs = reinterpret_cast<ethtool_gstrings*>(strings.data());
  gs->cmd = ETHTOOL_GSTRINGS;
  gs->string_set = ETH_SS_FEATURES;
  gs->len = count;
  ifr.ifr_data = reinterpret_cast<char*>(gs);
  if (::ioctl(fd, SIOCETHTOOL, &ifr) != 0) Fail(name, "ETHTOOL_GSTRINGS");

  std::vector<uint8_t> get(sizeof(ethtool_gfeatures) + blocks * sizeof(ethtool_get_features_block));
  auto* gf = reinterpret_cast<ethtool_gfeatures*>(get.data());
  gf->cmd = ETHTOOL_GFEATURES;
  gf->size = blocks;
  ifr.ifr_data = reinterpret_cast<char*>(gf);
  if (::ioctl(fd, SIOCETHTOOL, &ifr) != 0) Fail(name, "ETHTOOL_GFEATURES");

  std::vector<uint8_t> set(sizeof(ethtool_sfeatures) + blocks * sizeof(ethtool_set_features_block));
  auto* sf = reinterpret_cast<ethtool_sfeatures*>(set.data());
  sf->cmd = ETHTOOL_SFEATURES;
  sf->size = blocks;
  bool any = false;
  for (uint32_t i = 0; i < count; ++i) {
    const char* text = reinterpret_cast<const char*>(gs->data + size_t{i} * ETH_GSTRING_LEN);
    const std::string_view feature(text, strnlen(text, ETH_GSTRING_LEN));
    const uint32_t bit = 1u << (i % 32);
    // Only what the device lets change; fixed features stay as they are.
    if (IsOffloadFeature(feature) && (gf->features[i / 32].available & bit) != 0) {
      sf->features[i / 32].valid |= bit;
      any = true;
    }
  }
  if (!any) return true;
  ifr.ifr_data = reinterpret_cast<char*>(sf);
  if (::ioctl(fd, SIOCETHTOOL, &ifr) < 0) Fail(name, "ETHTOOL_SFEATURES");
  return true;
}

}  // namespace

void DisableOffloads(const std::string& name) {
  ifreq ifr = Request(name);
  TFd fd = ControlSocket(name);
  if (DisableOffloadFeatures(name, fd.Get(), ifr)) return;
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
}

std::string MacToText(const TMacAddress& mac) {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                mac[5]);
  return text;
}

}  // namespace qs::lnx
