#include "driver/linux/Linux.Backend.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/Common.Exceptions.h"

namespace qs {

namespace {

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::vector<TNdisBinding> ParseNdisBindings(const std::string& text) {
  std::vector<TNdisBinding> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) {
    item = Trim(item);
    if (item.empty()) continue;
    TNdisBinding b;
    const auto plus = item.find('+');
    if (plus != std::string::npos) {
      const std::string suffix = Trim(item.substr(plus + 1));
      if (suffix != "stack") throw std::invalid_argument("unknown binding suffix \"+" + suffix + "\" in \"" + item + "\"");
      b.WithStack = true;
      item = Trim(item.substr(0, plus));
    }
    lnx::CheckInterfaceName(item);
    b.InterfaceName = item;
    out.push_back(std::move(b));
  }
  return out;
}

TLinuxNdisBackend::TLinuxNdisBackend(std::vector<TNdisBinding> bindings, TLinuxBackendOptions options)
    : FBindings(std::move(bindings)), FOptions(std::move(options)) {}

TLinuxNdisBackend::~TLinuxNdisBackend() { Stop(); }

void TLinuxNdisBackend::Log(const std::string& message) const {
  if (FOptions.Log) FOptions.Log(message);
}

void TLinuxNdisBackend::Start(INdisFilterHandlers& filter) {
  if (FMonitor) return;
  FStopEvent.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!FStopEvent) throw std::system_error(errno, std::system_category(), "eventfd");
  FMonitor = std::make_unique<lnx::TLinkMonitor>();

  for (const TNdisBinding& b : FBindings) {
    bool valid = true;
    try {
      lnx::CheckInterfaceName(b.InterfaceName);
    } catch (const std::invalid_argument& e) {
      Log(Format("Interface %s cannot be bound: %s", b.InterfaceName.c_str(), e.what()));
      valid = false;
    }
    for (const TBound& other : FBound)
      if (other.Adapter->Binding().InterfaceName == b.InterfaceName) {
        Log(Format("Interface %s is bound twice; the second binding is ignored", b.InterfaceName.c_str()));
        valid = false;
      }
    if (!valid) continue;
    TBound bound;
    bound.Adapter = std::make_unique<lnx::TLinuxAdapter>(filter, b, FOptions.Socket);
    FBound.push_back(std::move(bound));
  }

  // The first dump runs here, so that what exists now is attached when Start returns.
  FDumping = true;
  FMonitor->RequestDump();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (FDumping && std::chrono::steady_clock::now() < deadline) {
    pollfd p{FMonitor->Fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) ReadMonitor();
  }
  FThread = std::thread([this] { MonitorLoop(); });
}

void TLinuxNdisBackend::Stop() {
  if (FThread.joinable()) {
    const uint64_t one = 1;
    (void)!::write(FStopEvent.Get(), &one, sizeof one);
    FThread.join();
  }
  for (TBound& b : FBound) b.Adapter->Detach();
  FBound.clear();
  FMonitor.reset();
  FStopEvent.Reset();
}

void TLinuxNdisBackend::MonitorLoop() {
  pollfd fds[2] = {{FMonitor->Fd(), POLLIN, 0}, {FStopEvent.Get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Log(Format("The link monitor stopped: %s", std::strerror(errno)));
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) ReadMonitor();
  }
}

void TLinuxNdisBackend::ReadMonitor() {
  try {
    FMonitor->Read([this](const lnx::TLinkEvent& ev) { OnLink(ev); }, [this] { OnDumpDone(); });
  } catch (const std::exception& e) {
    Log(Format("Link monitor: %s", e.what()));
  }
}

void TLinuxNdisBackend::Failed(TBound& bound, const std::string& reason) {
  if (reason == bound.LastError) return;
  bound.LastError = reason;
  Log(Format("Interface %s cannot be bound: %s", bound.Adapter->Binding().InterfaceName.c_str(), reason.c_str()));
}

void TLinuxNdisBackend::OnLink(const lnx::TLinkEvent& ev) {
  for (TBound& bound : FBound) {
    lnx::TLinuxAdapter& a = *bound.Adapter;
    if (a.Binding().InterfaceName != ev.Name) continue;
    if (FDumping) bound.Seen = true;
    try {
      if (ev.Removed) {
        if (a.Attached() && a.IfIndex() == ev.Index) a.Detach();
        return;
      }
      // The same name on a new device: the old attachment is gone with the old device.
      if (a.Attached() && a.IfIndex() != ev.Index) a.Detach();
      if (!a.Attached()) {
        a.Attach();
        bound.LastError.clear();
      }
      if (ev.Usable()) {
        // A new MTU reaches the protocols through a pause and restart, as NDIS does it.
        if (a.Running() && ev.Mtu != 0 && ev.Mtu != a.Mtu()) a.Pause();
        a.Restart();
      } else {
        a.Pause();
      }
    } catch (const std::exception& e) {
      Failed(bound, e.what());
    }
    return;
  }
}

void TLinuxNdisBackend::OnDumpDone() {
  if (!FDumping) return;
  FDumping = false;
  for (TBound& bound : FBound) {
    if (!bound.Seen && !bound.Adapter->Attached())
      Failed(bound, "no such interface; it is bound when it appears");
    bound.Seen = false;
  }
}

}  // namespace qs
