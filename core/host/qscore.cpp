// qscore: the Quelstream core. Runs in the foreground until SIGTERM or SIGINT.
//
//   qscore [--config PATH] [--data-dir DIR]
//   qscore --version
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "common/Common.Types.h"
#include "core/host/Core.Config.h"

namespace {

void Usage() {
  std::cerr << "usage: qscore [--config PATH] [--data-dir DIR]\n"
               "       qscore --version\n";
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
  for (const std::string& w : config.Warnings) std::cerr << "qscore: " << w << '\n';

  // Signals are taken synchronously by this thread; every other thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::cerr << "Quelstream " << qs::GetVersionText() << " has started\n";
  int sig = 0;
  sigwait(&stopSignals, &sig);
  std::cerr << "Quelstream is stopping (" << strsignal(sig) << ")\n";
  return 0;
}
