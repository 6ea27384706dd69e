#include "driver/linux/Linux.StackIsolation.h"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "driver/linux/Linux.NetDevice.h"

namespace qs::lnx {

namespace {

std::string ReadValue(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::system_error(errno, std::system_category(), "read " + path);
  std::string value;
  std::getline(in, value);
  return value;
}

bool WriteValue(const std::string& path, const std::string& value) {
  std::ofstream out(path);
  out << value << '\n';
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

TStackIsolation::TStackIsolation(const std::string& ifname) {
  CheckInterfaceName(ifname);
  const struct {
    std::string Path;
    const char* Value;
    bool Optional;  // IPv6 may be absent from the kernel
  } settings[] = {
      {"/proc/sys/net/ipv6/conf/" + ifname + "/disable_ipv6", "1", true},
      {"/proc/sys/net/ipv4/conf/" + ifname + "/rp_filter", "1", false},
      {"/proc/sys/net/ipv4/conf/" + ifname + "/arp_ignore", "8", false},
  };
  try {
    for (const auto& s : settings) {
      std::string old;
      try {
        old = ReadValue(s.Path);
      } catch (const std::system_error&) {
        if (s.Optional) continue;
        throw;
      }
      if (!WriteValue(s.Path, s.Value)) throw std::system_error(errno, std::system_category(), "write " + s.Path);
      FSaved.push_back({s.Path, old});
    }
  } catch (...) {
    Restore();
    throw;
  }
}

TStackIsolation::~TStackIsolation() { Restore(); }

void TStackIsolation::Restore() {
  // The interface may be gone already; then there is nothing to restore.
  for (const TSaved& s : FSaved) WriteValue(s.Path, s.Value);
  FSaved.clear();
}

}  // namespace qs::lnx
