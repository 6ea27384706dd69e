#pragma once
// Keeps the host stack off a bound interface. The filter alone decides what the stack sees
// of the link (through the TAP); the kernel must neither answer ARP nor take IP traffic on the
// interface itself, or every frame would reach the stack twice, once past the filter.
//
// While the object lives: IPv6 is disabled on the interface, strict reverse-path filtering
// drops IPv4 whose source is not routed through it (the stack's routes point at the TAP), and
// ARP requests are never answered there. The former values come back on destruction.
//
// Acts on /proc/sys/net of the calling thread's network namespace. Raises std::system_error.

#include <string>
#include <vector>

namespace qs::lnx {

class TStackIsolation {
 public:
  explicit TStackIsolation(const std::string& ifname);
  ~TStackIsolation();
  TStackIsolation(const TStackIsolation&) = delete;
  TStackIsolation& operator=(const TStackIsolation&) = delete;

 private:
  void Restore();
  struct TSaved {
    std::string Path;
    std::string Value;
  };
  std::vector<TSaved> FSaved;
};

}  // namespace qs::lnx
