#pragma once
// Queries and settings of one network interface by name: index, MTU, hardware address, flags,
// the offloads that would hand the filter frames larger than 1514 bytes, and the sysctls that
// keep the host stack off an interface whose traffic belongs to the filter.
//
// Every failure raises std::system_error whose message starts with the interface name and
// the operation ("eth1: SIOCGIFMTU: No such device"). Names longer than 15 characters or
// containing '/' raise std::invalid_argument. All calls act in the network namespace of the
// calling thread.

#include <array>
#include <cstdint>
#include <string>

namespace qs::lnx {

using TMacAddress = std::array<uint8_t, 6>;

// Checks that `name` can be an interface name; raises std::invalid_argument otherwise.
void CheckInterfaceName(const std::string& name);

int InterfaceIndex(const std::string& name);
uint32_t GetInterfaceMtu(const std::string& name);
void SetInterfaceMtu(const std::string& name, uint32_t mtu);
TMacAddress GetInterfaceHwAddr(const std::string& name);
void SetInterfaceHwAddr(const std::string& name, const TMacAddress& mac);
uint32_t GetInterfaceFlags(const std::string& name);  // IFF_* bits
void SetInterfaceUp(const std::string& name, bool up);

// Turns off TSO, GSO, GRO, LRO and checksum offload in both directions. Features the device
// cannot change are left as they are; any other failure raises.
void DisableOffloads(const std::string& name);

// "00:11:22:aa:bb:cc"
std::string MacToText(const TMacAddress& mac);

}  // namespace qs::lnx
