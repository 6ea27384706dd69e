#pragma once
// The upper edge of a `+stack` binding: a TAP device that stands for the bound interface in
// the host's protocol stack. It carries the interface's MAC address, and the host's IP
// configuration for that link lives on it. Frames the stack sends come out of `Read`; frames
// written with `Write` arrive in the stack as if received. The device exists while the object
// does.
//
// Thread safety: `Read` belongs to one reader thread; `Write`, `SetMtu` and `SetCarrier` may
// be called from any thread.

#include <cstdint>
#include <span>
#include <string>

#include "driver/linux/Linux.Fd.h"
#include "driver/linux/Linux.NetDevice.h"

namespace qs::lnx {

class TTapDevice {
 public:
  // Creates the device `name` (which must not exist yet), sets its address and MTU, turns its
  // offloads off and brings it up. Raises std::system_error.
  TTapDevice(const std::string& name, const TMacAddress& mac, uint32_t mtu);

  // The TAP name for a bound interface: "qs" and the interface name, cut to 15 characters.
  static std::string NameFor(const std::string& ifname);

  const std::string& Name() const { return FName; }
  int Fd() const { return FFd.Get(); }

  // One frame the stack sent, or -1 with errno EAGAIN when there is none.
  ssize_t Read(std::span<uint8_t> buffer);
  // Hands one frame to the stack; false (errno set) when it was refused.
  bool Write(std::span<const uint8_t> frame);
  void SetMtu(uint32_t mtu);
  // Link state the stack sees: off while the bound interface is down.
  void SetCarrier(bool on);

 private:
  std::string FName;
  TFd FFd;
};

}  // namespace qs::lnx
