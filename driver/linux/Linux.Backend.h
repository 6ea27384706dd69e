#pragma once
// The `linux` backend of the NDIS layer: binds the interfaces of `[Driver]` `Bind=` and
// follows their life through rtnetlink. An interface that appears is attached, one that can
// carry frames (up, with carrier) is restarted, one that goes down is paused, and one that is
// removed is detached; the filter signals the adapter-list-change event on restart and detach.
//
// An interface that cannot be bound (missing, no permission, not Ethernet) is reported through
// the log callback with its name and the reason, once per distinct reason; the others work
// regardless, and a missing one is attached when it appears.
//
// Start reads the state of every interface before it returns, so interfaces present then are
// attached and running when the core enumerates the adapters. Sockets, the TAP devices and the
// netlink monitor are opened in the network namespace of the thread that calls Start.

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/Ndis.h"
#include "driver/linux/Linux.Adapter.h"
#include "driver/linux/Linux.Fd.h"
#include "driver/linux/Linux.LinkMonitor.h"

namespace qs {

struct TLinuxBackendOptions {
  lnx::TPacketSocketOptions Socket;
  lnx::TLogCallback Log;  // the event log; messages are English sentences
};

class TLinuxNdisBackend final : public INdisBackend {
 public:
  TLinuxNdisBackend(std::vector<TNdisBinding> bindings, TLinuxBackendOptions options = {});
  ~TLinuxNdisBackend() override;
  TLinuxNdisBackend(const TLinuxNdisBackend&) = delete;
  TLinuxNdisBackend& operator=(const TLinuxNdisBackend&) = delete;

  // Raises std::system_error when the netlink monitor cannot be opened.
  void Start(INdisFilterHandlers& filter) override;
  void Stop() override;

 private:
  struct TBound {
    std::unique_ptr<lnx::TLinuxAdapter> Adapter;
    bool Seen = false;        // in the current dump
    std::string LastError;    // last reason logged, to log each reason once
  };

  void MonitorLoop();
  void ReadMonitor();
  void OnLink(const lnx::TLinkEvent& ev);
  void OnDumpDone();
  void Failed(TBound& bound, const std::string& reason);
  void Log(const std::string& message) const;

  std::vector<TNdisBinding> FBindings;
  TLinuxBackendOptions FOptions;
  // Owned by Start's thread until the monitor thread runs, then by the monitor thread.
  std::vector<TBound> FBound;
  std::unique_ptr<lnx::TLinkMonitor> FMonitor;
  bool FDumping = false;
  lnx::TFd FStopEvent;
  std::thread FThread;
};

// "eth1, eth2+stack" as the bindings the backend takes. Raises std::invalid_argument for an
// item with an unknown suffix or a name that cannot be an interface name.
std::vector<TNdisBinding> ParseNdisBindings(const std::string& text);

}  // namespace qs
