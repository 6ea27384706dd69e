// qscore: the Quelstream core. Runs in the foreground until SIGTERM or SIGINT.
//
//   qscore [--config PATH] [--data-dir DIR]
//   qscore --version
//
// Hosts the packet filter in-process, runs one capture thread (with its sender) per bound
// adapter and re-creates them when the driver reports an adapter change. Until the rule engine
// is in place every frame is handed back unchanged in its own direction.
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "common/Common.Types.h"
#include "core/engine/Core.Adapters.h"
#include "core/engine/Core.Log.h"
#include "core/engine/Core.PacketFilter.h"
#include "core/engine/Core.Sender.h"
#include "core/engine/Core.Thread.h"
#include "core/engine/Core.ThreadInfo.h"
#include "core/host/Core.Config.h"
#include "driver/Driver.Host.h"
#include "driver/linux/Linux.Backend.h"
#include "driver/sim/Ndis.Sim.h"

namespace {

using qs::TLogItemSeverity;

void Usage() {
  std::cerr << "usage: qscore [--config PATH] [--data-dir DIR]\n"
               "       qscore --version\n";
}

std::unique_ptr<qs::INdisBackend> MakeBackend(const qs::TCoreConfig& config) {
  std::vector<qs::TNdisBinding> bindings;
  for (const qs::TDriverBinding& b : config.Bind) bindings.push_back({b.Interface, b.Stack});
  if (config.Backend == "sim") return std::make_unique<qs::TSimBackend>(std::move(bindings));
  qs::TLinuxBackendOptions options;
  options.Log = [](const std::string& text) { qs::CoreLog(TLogItemSeverity::isWarning, text); };
  return std::make_unique<qs::TLinuxNdisBackend>(std::move(bindings), options);
}

// Waits for a stop signal; re-creates the capture threads whenever the adapter list changes.
int Run(qs::TCoreThreadList& threads, qs::TEvent& adapterListChanged, int signalFd) {
  pollfd fds[2] = {{signalFd, POLLIN, 0}, {adapterListChanged.Handle(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      qs::CoreLog(TLogItemSeverity::isError, qs::Format("Error while waiting for object (%x)", errno));
      return 1;
    }
    if (fds[0].revents != 0) {
      signalfd_siginfo info{};
      if (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        qs::CoreLog(TLogItemSeverity::isInfo, qs::Format("Stopping on %s", strsignal(static_cast<int>(info.ssi_signo))));
      return 0;
    }
    if (fds[1].revents != 0 && adapterListChanged.TryAcquire()) {
      // A link change comes as a burst of driver events: let it settle, then rebuild once.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      while (adapterListChanged.TryAcquire()) {
      }
      try {
        threads.Restart(qs::CoreAdapterList());
        qs::CoreLog(TLogItemSeverity::isInfo,
                    qs::Format("Adapters changed: %zu capture thread(s) running", threads.Count()));
      } catch (const std::exception& e) {
        qs::CoreLog(TLogItemSeverity::isError, e.what());
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string configPath = std::getenv("QS_CONFIG") ? std::getenv("QS_CONFIG") : qs::TCoreConfig::kDefaultPath;
  std::string dataDir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--version") {
      std::cout << "Quelstream version " << qs::GetVersionText() << '\n';
      return 0;
    } else if (arg == "--config" && i + 1 < argc) {
      configPath = argv[++i];
    } else if (arg == "--data-dir" && i + 1 < argc) {
      dataDir = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      Usage();
      return 0;
    } else {
      std::cerr << "qscore: unknown argument " << arg << '\n';
      Usage();
      return 2;
    }
  }

  qs::TCoreConfig config;
  try {
    config = qs::TCoreConfig::Load(configPath);
  } catch (const std::exception& e) {
    std::cerr << "qscore: " << e.what() << '\n';
    return 1;
  }
  if (!dataDir.empty()) config.DataDir = dataDir;
  for (const std::string& w : config.Warnings) qs::CoreLog(TLogItemSeverity::isWarning, w);

  // Signals are taken synchronously through a signalfd; every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const int signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (signalFd < 0) {
    std::cerr << "qscore: signalfd: " << std::strerror(errno) << '\n';
    return 1;
  }

  int result = 0;
  try {
    qs::ostdrv::TDriverParameters params;
    params.MTUDecrement = static_cast<uint32_t>(config.MTUDecrement);
    params.StartupMode = static_cast<uint32_t>(config.StartupMode);
    // Declared in the order they are needed; destroyed in reverse, the driver last. The change
    // event outlives the driver, which may still hold it.
    qs::TEvent adapterListChanged;
    qs::TDriverHost host(params, MakeBackend(config));
    qs::TCoreDriverSession driver;
    qs::TCoreFrameSender& sender = qs::CoreFrameSender();
    sender.SetDriver(driver.Handle());
    qs::TCorePassThrough passThrough(sender);

    qs::TCoreThreadContext context;
    context.Driver = driver.Handle();
    context.Sender = &sender;
    context.Registry = &qs::CoreThreadInfoList();
    context.Processor = &passThrough;
    qs::TCoreThreadList threads(context);

    if (!qs::SetAdapterListChangeEvent(driver.Handle(), adapterListChanged.Handle()))
      qs::CoreLog(TLogItemSeverity::isWarning, "Error assigning event object");
    threads.StartAll(qs::CoreAdapterList());
    qs::CoreLog(TLogItemSeverity::isInfo, "Quelstream version " + qs::GetVersionText() + " started");

    result = Run(threads, adapterListChanged, signalFd);

    for (size_t i = 0; i < threads.Count(); ++i)
      qs::CoreLog(TLogItemSeverity::isInfo,
                  qs::Format("%s: %llu frames captured", threads[i].Adapter().Name.c_str(),
                             static_cast<unsigned long long>(threads[i].FramesRead())));
    qs::CoreLog(TLogItemSeverity::isInfo, "Quelstream version " + qs::GetVersionText() + " stopped");
    (void)qs::SetAdapterListChangeEvent(driver.Handle(), -1);
    threads.Clear();  // capture threads, and with each its sender
    sender.SetDriver(nullptr);
  } catch (const std::exception& e) {
    qs::CoreLog(TLogItemSeverity::isError, e.what());
    result = 1;
  }
  ::close(signalFd);
  return result;
}
