// qscore: the Quelstream core. Runs in the foreground until SIGTERM or SIGINT.
//
//   qscore [--config PATH] [--data-dir DIR]
//   qscore --version
//
// Loads the packet filter in-process, then runs the core (TCoreMain) on it until a stop signal.
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "common/Common.Types.h"
#include "core/base/Core.Log.h"
#include "core/host/Core.Config.h"
#include "core/host/Core.Main.h"
#include "core/store/Core.Logger.h"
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
  std::vector<qs::TNdisBinding> bindings = config.Bind;
  if (config.Backend == "sim") return std::make_unique<qs::TSimBackend>(std::move(bindings));
  qs::TLinuxBackendOptions options;
  options.Log = [](const std::string& text) { qs::CoreLog(TLogItemSeverity::isWarning, text); };
  return std::make_unique<qs::TLinuxNdisBackend>(std::move(bindings), options);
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
  // The configuration's warnings go to the event log once it exists (TCoreMain).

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
    // The driver is loaded before the core starts and unloaded after it stops.
    qs::TDriverHost host(params, MakeBackend(config));
    {
      qs::TCoreMain core(config);
      signalfd_siginfo info{};
      while (::read(signalFd, &info, sizeof info) < 0 && errno == EINTR) {
      }
      core.Logger().LogInfo(qs::Format("Stopping on %s", strsignal(static_cast<int>(info.ssi_signo))));
    }
  } catch (const std::exception& e) {
    std::cerr << "qscore: " << e.what() << '\n';
    result = 1;
  }
  ::close(signalFd);
  return result;
}
