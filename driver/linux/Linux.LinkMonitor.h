#pragma once
// Follows the life of network interfaces through rtnetlink link messages: an interface
// appears, goes up or down, or is removed. `RequestDump` asks for the state of every
// interface; the answers arrive through `Read` like any change, followed by a dump-done call.
//
// Thread safety: one thread owns the monitor.

#include <cstdint>
#include <functional>
#include <string>

#include "driver/linux/Linux.Fd.h"
#include "driver/linux/Linux.NetDevice.h"

namespace qs::lnx {

struct TLinkEvent {
  bool Removed = false;
  int Index = 0;
  std::string Name;
  uint32_t Flags = 0;  // IFF_* bits
  uint32_t Mtu = 0;
  TMacAddress Mac{};
  bool HasMac = false;
  // Administratively up and with carrier: the link can carry frames.
  bool Usable() const;
};

class TLinkMonitor {
 public:
  // Opens the netlink socket in the calling thread's namespace; raises std::system_error.
  TLinkMonitor();
  int Fd() const { return FSocket.Get(); }

  void RequestDump();
  // Reads every message pending (the socket is non-blocking). `onLink` sees each link, and
  // `onDumpDone` the end of a dump. When the kernel dropped messages because the reader was
  // slow, a fresh dump is requested so that no change stays unseen.
  void Read(const std::function<void(const TLinkEvent&)>& onLink, const std::function<void()>& onDumpDone);

 private:
  TFd FSocket;
  uint32_t FSeq = 0;
};

}  // namespace qs::lnx
