#pragma once
// Installing and removing the core as the systemd service qsservice.service.
//
// `qscore sinstall`: when the unit is not installed yet, runs this program again as
// `qscore /INSTALL /SILENT` (which writes the unit file into the unit folder, reloads systemd and
// enables the unit), waits up to 30 s for it, then starts the service and polls once a second,
// up to 30 times, until it is active. An installed unit is left as it is.
//
// `qscore suninstall`: when the unit is installed, stops a running service first (polling the
// same way until it is stopped), then runs `qscore /UNINSTALL /SILENT` (disable, remove the file,
// reload) and waits up to 30 s for it.
//
// When the quelstream package has installed the unit (in the package's unit folder), both leave
// everything to the package: a unit of ours beside it would shadow the package's and outlive
// `apt remove`.
//
// systemctl is the one found through PATH; without it nothing is changed. Messages for the user
// go to Out, errors to Err.
//
// Thread safety: none; one installer runs on the program's main thread.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace qs {

inline constexpr const char* kServiceUnitName = "qsservice.service";
inline constexpr const char* kDefaultUnitDir = "/etc/systemd/system";

// The command-line switches of the service host. Each is recognised bare, or after "/" or "-",
// in any letter case ("sinstall", "/SINSTALL", "-Install").
enum class TServiceSwitch { ssNone, ssSInstall, ssSUninstall, ssInstall, ssUninstall, ssSilent };
TServiceSwitch ParseServiceSwitch(std::string_view Arg);

// The unit file with ExecStart running Program with Args. Each word is quoted for systemd, so a
// path with blanks, "%" or "$" reaches the program unchanged.
std::string ServiceUnitText(const std::string& Program, const std::vector<std::string>& Args);

// A program run to its end (or until a time limit).
struct TProcessResult {
  bool Started = false;  // false: it could not be started (Output says why)
  bool Ended = false;    // false: still running when the time limit passed (it is left to run)
  int ExitCode = -1;     // the exit status, or 128 + the signal that ended it
  std::string Output;    // standard output, when captured
};

// Runs Argv (Argv[0] a path) with Env added to this program's environment. TimeoutMs < 0 waits
// without limit. Standard error is inherited; standard output is captured when Capture is set.
TProcessResult RunProcess(const std::vector<std::string>& Argv, const std::vector<std::string>& Env,
                          int TimeoutMs, bool Capture);

// The executable Name in the folders of PATH; empty when there is none.
std::filesystem::path FindInPath(const std::string& Name);

struct TInstallOptions {
  std::filesystem::path UnitDir = kDefaultUnitDir;  // where sinstall writes the unit
  std::filesystem::path PackageUnitDir;             // where the package puts it
  std::filesystem::path Program;                    // this program, run again for /INSTALL
  std::vector<std::string> ProgramArgs;             // --config / --data-dir, for ExecStart
  int WaitMs = 30000;                               // for /INSTALL and /UNINSTALL to end
  int Polls = 30;                                   // state polls after start and stop
  std::function<void()> Pause;                      // between polls; one second by default
  std::ostream* Out = nullptr;                      // std::cout when null
  std::ostream* Err = nullptr;                      // std::cerr when null
};

class TServiceInstaller {
 public:
  explicit TServiceInstaller(TInstallOptions Options);

  // Exit codes of the program: 0 done (or nothing to do), 1 failed.
  int SInstall();
  int SUninstall();
  // /INSTALL and /UNINSTALL. Silent leaves out the success message; errors are always told.
  int Install(bool Silent);
  int Uninstall(bool Silent);

  std::filesystem::path UnitPath() const { return FOptions.UnitDir / kServiceUnitName; }
  // The unit as the package installs it.
  bool Packaged() const;
  bool Exists() const;
  // The service's state is "active".
  bool Running();
  // Start or stop, then poll until active or stopped; whether it got there.
  bool StartService();
  bool StopService();

 private:
  // systemctl with Args; its result. REQUIRES: FSystemctl found.
  TProcessResult Systemctl(const std::vector<std::string>& Args, bool Capture = false);
  bool FindSystemctl();
  std::string ActiveState();
  bool PollUntil(const std::function<bool(const std::string&)>& Reached);
  // Runs this program with Switch and /SILENT; whether it ended in time with exit code 0.
  bool RunSelf(const char* Switch);
  std::ostream& Out() const;
  std::ostream& Err() const;

  TInstallOptions FOptions;
  std::filesystem::path FSystemctl;
};

}  // namespace qs
