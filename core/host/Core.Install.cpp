#include "core/host/Core.Install.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/host/Core.Install.Unit.h"

extern char** environ;

namespace qs {

namespace {

// A descriptor closed on destruction.
class TFd {
 public:
  explicit TFd(int Fd = -1) : FFd(Fd) {}
  ~TFd() { Reset(); }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return FFd; }
  void Reset(int Fd = -1) {
    if (FFd >= 0) ::close(FFd);
    FFd = Fd;
  }

 private:
  int FFd;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// One word of ExecStart: quoted, with the C escapes systemd reads inside quotes, and "%" and "$"
// doubled so that neither a specifier nor a variable is expanded.
std::string QuoteUnitWord(const std::string& Word) {
  std::string out = "\"";
  for (const char c : Word) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      throw std::invalid_argument("A control character cannot stand in a unit file: " + Word);
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  return out + "\"";
}

// The environment of this program with Extra's NAME=value entries put in place of their names.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& Extra) {
  std::vector<std::string> env(Extra);
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(Extra.begin(), Extra.end(), [&](const std::string& x) {
      return std::string_view(x).substr(0, x.find('=')) == name;
    });
    if (!replaced) env.emplace_back(entry);
  }
  return env;
}

std::vector<char*> PointerArray(std::vector<std::string>& Strings) {
  std::vector<char*> out;
  for (std::string& s : Strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int ExitCodeOf(int Status) { return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status); }

// Writes Text to Path through a temporary file in the same folder, so the unit is never seen
// half written.
void WriteFileAtomically(const std::filesystem::path& Path, const std::string& Text) {
  const std::filesystem::path temp = Path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << Text;
    out.flush();
    if (!out) throw std::runtime_error("Cannot write " + temp.string() + ": " + std::strerror(errno));
  }
  std::filesystem::permissions(temp, std::filesystem::perms(0644));
  std::filesystem::rename(temp, Path);
}

}  // namespace

TServiceSwitch ParseServiceSwitch(std::string_view Arg) {
  if (!Arg.empty() && (Arg.front() == '/' || Arg.front() == '-')) Arg.remove_prefix(1);
  const std::string word = Lower(Arg);
  if (word == "sinstall") return TServiceSwitch::ssSInstall;
  if (word == "suninstall") return TServiceSwitch::ssSUninstall;
  if (word == "install") return TServiceSwitch::ssInstall;
  if (word == "uninstall") return TServiceSwitch::ssUninstall;
  if (word == "silent") return TServiceSwitch::ssSilent;
  return TServiceSwitch::ssNone;
}

std::string ServiceUnitText(const std::string& Program, const std::vector<std::string>& Args) {
  std::string exec = QuoteUnitWord(Program);
  for (const std::string& a : Args) exec += " " + QuoteUnitWord(a);
  std::string text = kServiceUnitTemplate;
  const std::string placeholder = "@QSCORE_EXEC@";
  const size_t at = text.find(placeholder);
  if (at == std::string::npos) throw std::logic_error("The unit template has no ExecStart placeholder");
  return text.replace(at, placeholder.size(), exec);
}

TProcessResult RunProcess(const std::vector<std::string>& Argv, const std::vector<std::string>& Env,
                          int TimeoutMs, bool Capture) {
  TProcessResult result;
  if (Argv.empty()) return result;
  int pipeFds[2] = {-1, -1};
  if (Capture && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    result.Output = std::strerror(errno);
    return result;
  }
  TFd readEnd(pipeFds[0]);
  TFd writeEnd(pipeFds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (Capture) posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), STDOUT_FILENO);
  std::vector<std::string> args(Argv);
  std::vector<std::string> env = MergedEnvironment(Env);
  std::vector<char*> argv = PointerArray(args);
  std::vector<char*> envp = PointerArray(env);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  writeEnd.Reset();
  if (rc != 0) {
    result.Output = Argv[0] + ": " + std::strerror(rc);
    return result;
  }
  result.Started = true;

  // The child's end is told by its pidfd, so the wait can have a limit.
  TFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidFd.Get() < 0) {
    // Without pidfds (old kernels) the wait has no limit.
    int status = 0;
    if (Capture) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(readEnd.Get(), buf, sizeof buf)) > 0) result.Output.append(buf, static_cast<size_t>(n));
    }
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.Ended = true;
    result.ExitCode = ExitCodeOf(status);
    return result;
  }
  if (Capture) ::fcntl(readEnd.Get(), F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  bool exited = false;
  while (!exited) {
    pollfd fds[2] = {{pidFd.Get(), POLLIN, 0}, {readEnd.Get(), POLLIN, 0}};
    int wait = -1;
    if (TimeoutMs >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return result;  // still running: left to itself
      wait = static_cast<int>(left.count());
    }
    const int n = ::poll(fds, readEnd.Get() >= 0 ? 2 : 1, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::system_category(), "poll");
    if (fds[0].revents) exited = true;
    if (readEnd.Get() >= 0 && (fds[1].revents || exited)) {
      char buf[4096];
      ssize_t got;
      while ((got = ::read(readEnd.Get(), buf, sizeof buf)) > 0) result.Output.append(buf, static_cast<size_t>(got));
      if (got == 0) readEnd.Reset();
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.Ended = true;
  result.ExitCode = ExitCodeOf(status);
  return result;
}

std::filesystem::path FindInPath(const std::string& Name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty entry means the current folder, which is not searched for a program run as root.
    if (!dir.empty()) {
      const std::filesystem::path candidate = std::filesystem::path(dir) / Name;
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

TServiceInstaller::TServiceInstaller(TInstallOptions Options) : FOptions(std::move(Options)) {
  if (!FOptions.Pause) FOptions.Pause = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
}

std::ostream& TServiceInstaller::Out() const { return FOptions.Out ? *FOptions.Out : std::cout; }
std::ostream& TServiceInstaller::Err() const { return FOptions.Err ? *FOptions.Err : std::cerr; }

bool TServiceInstaller::Packaged() const {
  std::error_code ec;
  return !FOptions.PackageUnitDir.empty() && FOptions.PackageUnitDir != FOptions.UnitDir &&
         std::filesystem::exists(FOptions.PackageUnitDir / kServiceUnitName, ec);
}

bool TServiceInstaller::Exists() const {
  std::error_code ec;
  return std::filesystem::exists(UnitPath(), ec);
}

bool TServiceInstaller::FindSystemctl() {
  if (FSystemctl.empty()) FSystemctl = FindInPath("systemctl");
  if (FSystemctl.empty()) Err() << "qscore: systemctl was not found on PATH; nothing was changed\n";
  return !FSystemctl.empty();
}

TProcessResult TServiceInstaller::Systemctl(const std::vector<std::string>& Args, bool Capture) {
  std::vector<std::string> argv{FSystemctl.string()};
  argv.insert(argv.end(), Args.begin(), Args.end());
  TProcessResult r = RunProcess(argv, {}, -1, Capture);
  if (!r.Started) Err() << "qscore: " << r.Output << '\n';
  return r;
}

std::string TServiceInstaller::ActiveState() {
  std::string state = Systemctl({"is-active", kServiceUnitName}, true).Output;
  while (!state.empty() && std::isspace(static_cast<unsigned char>(state.back()))) state.pop_back();
  return state;
}

bool TServiceInstaller::Running() { return ActiveState() == "active"; }

bool TServiceInstaller::PollUntil(const std::function<bool(const std::string&)>& Reached) {
  for (int i = 0; i < FOptions.Polls; ++i) {
    if (i > 0) FOptions.Pause();
    if (Reached(ActiveState())) return true;
  }
  return false;
}

bool TServiceInstaller::StartService() {
  // --no-block: the polls below are the wait, with their own limit.
  if (Systemctl({"start", "--no-block", kServiceUnitName}).ExitCode != 0) return false;
  return PollUntil([](const std::string& s) { return s == "active"; });
}

bool TServiceInstaller::StopService() {
  if (Systemctl({"stop", "--no-block", kServiceUnitName}).ExitCode != 0) return false;
  return PollUntil([](const std::string& s) { return s == "inactive" || s == "failed"; });
}

bool TServiceInstaller::RunSelf(const char* Switch) {
  std::vector<std::string> argv{FOptions.Program.string()};
  argv.insert(argv.end(), FOptions.ProgramArgs.begin(), FOptions.ProgramArgs.end());
  argv.push_back(Switch);
  argv.push_back("/SILENT");
  const TProcessResult r = RunProcess(argv, {"SYSTEMD_UNIT_DIR=" + FOptions.UnitDir.string(), "SYSTEMD_PACKAGE_UNIT_DIR=" + FOptions.PackageUnitDir.string()}, FOptions.WaitMs, false);
  if (!r.Started) Err() << "qscore: " << r.Output << '\n';
  return r.Ended;
}

int TServiceInstaller::SInstall() {
  if (Packaged()) {
    Out() << "The quelstream package already installs " << kServiceUnitName
          << " (enabled when the package was installed); nothing was changed.\n";
    return 0;
  }
  if (Exists()) {
    Out() << kServiceUnitName << " is already installed; nothing was changed.\n";
    return 0;
  }
  if (!FindSystemctl()) return 1;
  if (!RunSelf("/INSTALL")) {
    Err() << "qscore: installing " << kServiceUnitName << " did not finish within " << FOptions.WaitMs / 1000
          << " seconds; the service is not started\n";
    return 1;
  }
  if (!Exists()) {
    Err() << "qscore: " << kServiceUnitName << " was not installed\n";
    return 1;
  }
  if (!StartService()) {
    Err() << "qscore: " << kServiceUnitName << " is installed but did not start (journalctl -u " << kServiceUnitName
          << " tells why)\n";
    return 1;
  }
  Out() << kServiceUnitName << " is installed and running.\n";
  return 0;
}

int TServiceInstaller::SUninstall() {
  if (Packaged()) {
    Out() << kServiceUnitName << " belongs to the quelstream package; it goes with the package "
          << "(apt remove quelstream). Nothing was changed.\n";
    return 0;
  }
  if (!Exists()) {
    Out() << kServiceUnitName << " is not installed; nothing was changed.\n";
    return 0;
  }
  if (!FindSystemctl()) return 1;
  if (Running() && !StopService())
    Err() << "qscore: " << kServiceUnitName << " did not stop; it is removed all the same\n";
  if (!RunSelf("/UNINSTALL")) {
    Err() << "qscore: removing " << kServiceUnitName << " did not finish within " << FOptions.WaitMs / 1000
          << " seconds\n";
    return 1;
  }
  if (Exists()) {
    Err() << "qscore: " << kServiceUnitName << " was not removed\n";
    return 1;
  }
  Out() << kServiceUnitName << " is stopped and removed.\n";
  return 0;
}

int TServiceInstaller::Install(bool Silent) {
  if (Packaged()) {
    Err() << "qscore: the quelstream package already installs " << kServiceUnitName << '\n';
    return 1;
  }
  if (Exists()) {
    Err() << "qscore: " << kServiceUnitName << " is already installed\n";
    return 1;
  }
  if (!FindSystemctl()) return 1;
  try {
    std::filesystem::create_directories(FOptions.UnitDir);
    WriteFileAtomically(UnitPath(), ServiceUnitText(FOptions.Program.string(), FOptions.ProgramArgs));
  } catch (const std::exception& e) {
    Err() << "qscore: " << e.what() << '\n';
    return 1;
  }
  if (Systemctl({"daemon-reload"}).ExitCode != 0 || Systemctl({"enable", kServiceUnitName}).ExitCode != 0) {
    Err() << "qscore: " << kServiceUnitName << " is written to " << UnitPath().string()
          << " but systemctl could not enable it\n";
    return 1;
  }
  if (!Silent) Out() << "Service installed successfully\n";
  return 0;
}

int TServiceInstaller::Uninstall(bool Silent) {
  if (!Exists()) {
    Err() << "qscore: " << kServiceUnitName << " is not installed\n";
    return 1;
  }
  if (!FindSystemctl()) return 1;
  // Disabled while its file is there, so that systemctl finds and removes its links.
  const bool disabled = Systemctl({"disable", kServiceUnitName}).ExitCode == 0;
  std::error_code ec;
  if (!std::filesystem::remove(UnitPath(), ec) && ec) {
    Err() << "qscore: cannot remove " << UnitPath().string() << ": " << ec.message() << '\n';
    return 1;
  }
  Systemctl({"daemon-reload"});
  if (!disabled) Err() << "qscore: systemctl could not disable " << kServiceUnitName << "; its file is removed\n";
  if (!Silent) Out() << "Service uninstalled successfully\n";
  return 0;
}

}  // namespace qs
