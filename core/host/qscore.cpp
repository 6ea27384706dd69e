// qscore: the Quelstream core. Runs in the foreground until SIGTERM or SIGINT (as systemd starts
// it), or installs and removes its systemd unit.
//
//   qscore [--config PATH] [--data-dir DIR]
//   qscore [--config PATH] [--data-dir DIR] sinstall | suninstall
//   qscore [--config PATH] [--data-dir DIR] /INSTALL | /UNINSTALL [/SILENT]
//   qscore --version
//
// The service switches are taken bare or after "/" or "-", in any letter case. SYSTEMD_UNIT_DIR
// names the folder the unit is written to (default /etc/systemd/system); --config and
// --data-dir given here become part of the unit's command line.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "common/Common.Types.h"
#include "core/host/Core.Config.h"
#include "core/host/Core.Install.h"
#include "core/host/Core.Service.h"

namespace {

void Usage() {
  std::cerr << "usage: qscore [--config PATH] [--data-dir DIR]\n"
               "       qscore [--config PATH] [--data-dir DIR] sinstall | suninstall\n"
               "       qscore [--config PATH] [--data-dir DIR] /INSTALL | /UNINSTALL [/SILENT]\n"
               "       qscore --version\n";
}

std::string Absolute(const std::string& Path) { return std::filesystem::absolute(Path).lexically_normal().string(); }

int RunInstaller(qs::TServiceSwitch Action, bool Silent, const std::vector<std::string>& ProgramArgs) {
  qs::TInstallOptions options;
  const char* unitDir = std::getenv("SYSTEMD_UNIT_DIR");
  if (unitDir && *unitDir) options.UnitDir = unitDir;
  // Where the package puts its unit; SYSTEMD_PACKAGE_UNIT_DIR names another folder (tests that run
  // on a machine where the package is installed).
  const char* packageDir = std::getenv("SYSTEMD_PACKAGE_UNIT_DIR");
  options.PackageUnitDir = packageDir && *packageDir ? packageDir : QS_PACKAGE_UNIT_DIR;
  std::error_code ec;
  options.Program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::cerr << "qscore: cannot tell this program's path: " << ec.message() << '\n';
    return 1;
  }
  options.ProgramArgs = ProgramArgs;
  qs::TServiceInstaller installer(std::move(options));
  switch (Action) {
    case qs::TServiceSwitch::ssSInstall: return installer.SInstall();
    case qs::TServiceSwitch::ssSUninstall: return installer.SUninstall();
    case qs::TServiceSwitch::ssInstall: return installer.Install(Silent);
    case qs::TServiceSwitch::ssUninstall: return installer.Uninstall(Silent);
    default: return 2;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* configEnv = std::getenv("QS_CONFIG");
  std::string configPath = configEnv && *configEnv ? configEnv : qs::TCoreConfig::kDefaultPath;
  bool configGiven = configEnv && *configEnv;
  std::string dataDir;
  qs::TServiceSwitch action = qs::TServiceSwitch::ssNone;
  bool silent = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--version") {
      std::cout << "Quelstream version " << qs::GetVersionText() << '\n';
      return 0;
    } else if (arg == "--config" && i + 1 < argc) {
      configPath = argv[++i];
      configGiven = true;
    } else if (arg == "--data-dir" && i + 1 < argc) {
      dataDir = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      Usage();
      return 0;
    } else if (const qs::TServiceSwitch s = qs::ParseServiceSwitch(arg); s == qs::TServiceSwitch::ssSilent) {
      silent = true;
    } else if (s != qs::TServiceSwitch::ssNone && (action == qs::TServiceSwitch::ssNone || action == s)) {
      action = s;
    } else {
      std::cerr << "qscore: " << (s == qs::TServiceSwitch::ssNone ? "unknown argument " : "conflicting switch ") << arg
                << '\n';
      Usage();
      return 2;
    }
  }

  if (action != qs::TServiceSwitch::ssNone) {
    std::vector<std::string> programArgs;
    if (configGiven) programArgs = {"--config", Absolute(configPath)};
    if (!dataDir.empty()) programArgs.insert(programArgs.end(), {"--data-dir", Absolute(dataDir)});
    return RunInstaller(action, silent, programArgs);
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
  return qs::RunService(config);
}
