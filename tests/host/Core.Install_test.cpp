/*
 * Checks that the service is installed and removed by the right systemctl calls in the right
 * order, without touching the machine's own systemd. TFakeSystemd puts a recording script first in
 * PATH; RunQscore starts the real program against it and returns its exit code and output, while
 * ServiceInstallerTest drives TServiceInstaller in this process, so that pauses can be counted.
 * Both ways end in the same evidence: the call log, the unit folder and the messages. The switch
 * parser, the unit text and RunProcess are tested on their own.
 */
#include "core/host/Core.Install.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Support.Command.h"
#include "tests/support/Support.Files.h"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::ShellQuote;
using test::WriteFile;

// A final newline adds no empty entry and an empty text gives an empty list, so a log can be
// compared directly with the expected calls.
std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> out;
  std::istringstream in(Text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A scratch unit folder and a systemctl stand-in that records each call (with whether the unit
// file was there at the time) and keeps the service's state in a file: start makes it active,
// stop inactive, unless the stand-in is told to hang in its state.
class TFakeSystemd {
 public:
  // The two hanging modes leave the state at "activating" or "deactivating", so a caller that
  // waits for the change never sees it finish.
  enum class TMode { mNormal, mNeverStarts, mNeverStops };

  explicit TFakeSystemd(TMode Mode = TMode::mNormal) {
    fs::create_directories(Bin());
    fs::create_directories(Units());
    // These are shell commands to be pasted into the script below, where their output is
    // redirected into the state file.
    const std::string start = Mode == TMode::mNeverStarts ? "echo activating" : "echo active";
    const std::string stop = Mode == TMode::mNeverStops ? "echo deactivating" : "echo inactive";
    // The unit's presence is tested and logged before the call acts, so each log line shows the
    // folder as the caller left it. is-active prints the state, "inactive" when there is no state
    // file, and succeeds only for exactly "active". Verbs without a case, such as enable and
    // daemon-reload, are only logged and succeed.
    WriteFile(Bin() / "systemctl",
              "#!/bin/sh\n"
              "if [ -e " + ShellQuote(UnitFile().string()) + " ]; then u=present; else u=absent; fi\n"
              "echo \"$* unit=$u\" >> " + ShellQuote(LogFile().string()) + "\n"
              "state=" + ShellQuote((Dir.Path() / "state").string()) + "\n"
              "case \"$1\" in\n"
              "  is-active) s=$(cat \"$state\" 2>/dev/null || echo inactive); echo \"$s\"; [ \"$s\" = active ] ;;\n"
              "  start) " + start + " > \"$state\" ;;\n"
              "  stop) " + stop + " > \"$state\" ;;\n"
              "esac\n");
    // Without the execute bit the lookup in PATH would not run the script.
    fs::permissions(Bin() / "systemctl", fs::perms(0755));
    const char* path = std::getenv("PATH");
    FOldPath = path ? path : "";
    // This process's PATH too: the installer and the programs it runs look systemctl up there.
    ::setenv("PATH", (Bin().string() + ":" + FOldPath).c_str(), 1);
  }
  ~TFakeSystemd() { ::setenv("PATH", FOldPath.c_str(), 1); }

  fs::path Bin() const { return Dir.Path() / "bin"; }
  fs::path Units() const { return Dir.Path() / "units"; }
  fs::path UnitFile() const { return Units() / "qsservice.service"; }
  fs::path LogFile() const { return Dir.Path() / "calls"; }
  std::vector<std::string> Calls() const { return Lines(ReadFile(LogFile())); }
  // Removing a log that does not exist is no error, so this may be called before any call was
  // recorded.
  void ClearCalls() const { fs::remove(LogFile()); }
  // Sets a state that no verb of the script produces, such as "failed".
  void SetState(const std::string& State) const { WriteFile(Dir.Path() / "state", State + "\n"); }

  test::TTempDir Dir;

 private:
  std::string FOldPath;
};

// ExitCode stays -1 when the shell could not be started or was ended by a signal, so it cannot be
// mistaken for a real exit code.
struct TRun {
  int ExitCode = -1;
  std::string Output;
};

// The real qscore with the scratch unit folder and the stand-in first in PATH.
// PathOnly: PATH is the stand-in's folder alone, so no other systemctl can be found.
TRun RunQscore(const TFakeSystemd& Fake, const std::string& Args, bool PathOnly = false) {
  // The package's unit folder is a scratch one too, so a package installed on this machine
  // does not turn the runs into "the package already installs it".
  std::string cmd = "SYSTEMD_UNIT_DIR=" + ShellQuote(Fake.Units().string()) + " SYSTEMD_PACKAGE_UNIT_DIR=" +
                    ShellQuote((Fake.Dir.Path() / "package-units").string()) + " ";
  // The assignment stands before the command, so it changes PATH for that run of qscore and not
  // for the test process.
  if (PathOnly) cmd += "PATH=" + ShellQuote(Fake.Bin().string()) + " ";
  // popen reads standard output only; joining standard error to it lets the tests find a message
  // whichever stream it went to.
  cmd += ShellQuote(QS_QSCORE_PATH) + " " + Args + " 2>&1";
  TRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) r.Output += buf;
  // pclose returns a wait status, not the exit code: a program that exits with 2 gives 512 on
  // Linux, from which WEXITSTATUS takes the 2.
  const int status = ::pclose(p);
  r.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

const std::vector<std::string> kInstallCalls = {
    "daemon-reload unit=present",
    "enable qsservice.service unit=present",
    "start --no-block qsservice.service unit=present",
    "is-active qsservice.service unit=present",
};

TEST(ServiceSwitchTest, RecognisedBareOrAfterSlashOrDashInAnyCase) {
  const struct {
    const char* Arg;
    TServiceSwitch Expected;
  } cases[] = {
      {"sinstall", TServiceSwitch::ssSInstall},     {"/SINSTALL", TServiceSwitch::ssSInstall},
      {"-SInstall", TServiceSwitch::ssSInstall},    {"suninstall", TServiceSwitch::ssSUninstall},
      {"-SUNINSTALL", TServiceSwitch::ssSUninstall}, {"/INSTALL", TServiceSwitch::ssInstall},
      {"-install", TServiceSwitch::ssInstall},      {"/Uninstall", TServiceSwitch::ssUninstall},
      {"/SILENT", TServiceSwitch::ssSilent},        {"-silent", TServiceSwitch::ssSilent},
      {"--install", TServiceSwitch::ssNone},        {"\\INSTALL", TServiceSwitch::ssNone},
      {"/", TServiceSwitch::ssNone},                {"", TServiceSwitch::ssNone},
      {"installer", TServiceSwitch::ssNone},        {"--config", TServiceSwitch::ssNone},
  };
  // Only a single leading "/" or "-" is accepted and the rest must match a whole word: "--install"
  // and "installer" both give ssNone.
  for (const auto& c : cases) EXPECT_EQ(ParseServiceSwitch(c.Arg), c.Expected) << "argument '" << c.Arg << "'";
}

TEST(ServiceUnitTextTest, NamesTheServiceAndQuotesTheCommandLine) {
  const std::string unit = ServiceUnitText("/opt/qs dir/qscore", {"--config", "/etc/q%s/$HOME\"x\\y.conf"});
  const std::vector<std::string> lines = Lines(unit);
  // Compares whole lines, so a directive with anything added before or after it does not count as
  // found.
  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  EXPECT_TRUE(has("Description=Monitors and controls bandwidth usage.")) << unit;
  EXPECT_TRUE(has("After=network-online.target")) << unit;
  EXPECT_TRUE(has("Type=notify")) << unit;
  EXPECT_TRUE(has("WantedBy=multi-user.target")) << unit;
  // Blanks stay inside quotes; "%" and "$" are doubled so systemd expands neither; quotes and
  // backslashes are escaped.
  EXPECT_TRUE(has(R"(ExecStart="/opt/qs dir/qscore" "--config" "/etc/q%%s/$$HOME\"x\\y.conf")")) << unit;
  // The template's placeholder must have been replaced by the command line.
  EXPECT_EQ(unit.find("@QSCORE_EXEC@"), std::string::npos);
  // A line break in an argument would end ExecStart and begin a new directive, so it is refused
  // with an exception instead of being escaped.
  EXPECT_THROW(ServiceUnitText("/usr/sbin/qscore", {"--config", "a\nExecStartPre=/bin/evil"}), std::invalid_argument);
}

// sinstall, sinstall again and suninstall, as an administrator runs them.
TEST(ServiceInstallTest, SInstallTwiceThenSUninstall) {
  TFakeSystemd fake;
  const TRun first = RunQscore(fake, "sinstall");
  EXPECT_EQ(first.ExitCode, 0) << first.Output;
  ASSERT_TRUE(fs::exists(fake.UnitFile()));
  const std::string unit = ReadFile(fake.UnitFile());
  EXPECT_NE(unit.find("\nDescription=Monitors and controls bandwidth usage.\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nAfter=network-online.target\n"), std::string::npos) << unit;
  // The unit holds the resolved path of the program, and no arguments, because none were given
  // with sinstall.
  EXPECT_NE(unit.find("\nExecStart=\"" + fs::canonical(QS_QSCORE_PATH).string() + "\"\n"), std::string::npos) << unit;
  EXPECT_EQ(fake.Calls(), kInstallCalls);

  // The second run finds the unit and changes nothing.
  fake.ClearCalls();
  // The time is compared as well as the text, since rewriting the file with the same content would
  // leave the text equal.
  const auto written = fs::last_write_time(fake.UnitFile());
  const TRun second = RunQscore(fake, "/SINSTALL");
  EXPECT_EQ(second.ExitCode, 0) << second.Output;
  EXPECT_NE(second.Output.find("already installed"), std::string::npos) << second.Output;
  EXPECT_TRUE(fake.Calls().empty());
  EXPECT_EQ(ReadFile(fake.UnitFile()), unit);
  EXPECT_EQ(fs::last_write_time(fake.UnitFile()), written);

  // The running service is stopped while its unit is still there, then the unit goes.
  fake.ClearCalls();
  const TRun removed = RunQscore(fake, "-suninstall");
  EXPECT_EQ(removed.ExitCode, 0) << removed.Output;
  // The first is-active decides whether a stop is needed and the second confirms it. Disable still
  // finds the unit, and the reload comes after its removal so that systemd forgets it.
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{
                              "is-active qsservice.service unit=present",
                              "stop --no-block qsservice.service unit=present",
                              "is-active qsservice.service unit=present",
                              "disable qsservice.service unit=present",
                              "daemon-reload unit=absent",
                          }));
  EXPECT_TRUE(fs::is_empty(fake.Units()));
}

// --config and --data-dir given with sinstall run the service on the same files.
TEST(ServiceInstallTest, ConfigAndDataDirReachTheUnitsCommandLine) {
  TFakeSystemd fake;
  // The data folder is normalised before it is written: /srv/qs/../qs-data becomes /srv/qs-data.
  // The switch is recognised after the options too.
  const TRun r = RunQscore(fake, "--config /etc/qs-test.conf --data-dir /srv/qs/../qs-data SINSTALL");
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  const std::string exec = "ExecStart=\"" + fs::canonical(QS_QSCORE_PATH).string() +
                           "\" \"--config\" \"/etc/qs-test.conf\" \"--data-dir\" \"/srv/qs-data\"\n";
  EXPECT_NE(ReadFile(fake.UnitFile()).find(exec), std::string::npos) << ReadFile(fake.UnitFile());
}

TEST(ServiceInstallTest, SUninstallOfAStoppedServiceDoesNotStopIt) {
  TFakeSystemd fake;
  ASSERT_EQ(RunQscore(fake, "sinstall").ExitCode, 0);
  fake.SetState("failed");
  fake.ClearCalls();
  const TRun r = RunQscore(fake, "suninstall");
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{
                              "is-active qsservice.service unit=present",
                              "disable qsservice.service unit=present",
                              "daemon-reload unit=absent",
                          }));
  EXPECT_FALSE(fs::exists(fake.UnitFile()));
}

TEST(ServiceInstallTest, NothingToRemoveOrNoSystemctlChangesNothing) {
  TFakeSystemd fake;
  TRun r = RunQscore(fake, "suninstall");
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_NE(r.Output.find("not installed"), std::string::npos) << r.Output;
  EXPECT_TRUE(fake.Calls().empty());

  // With the script gone, the search must be confined to its folder by PathOnly; otherwise a
  // systemctl of the machine could be found and called.
  fs::remove(fake.Bin() / "systemctl");
  r = RunQscore(fake, "sinstall", true);
  EXPECT_EQ(r.ExitCode, 1) << r.Output;
  EXPECT_NE(r.Output.find("systemctl was not found"), std::string::npos) << r.Output;
  // The failure leaves no half-made installation behind: no unit was left in the folder.
  EXPECT_TRUE(fs::is_empty(fake.Units()));
}

TEST(ServiceInstallTest, InstallSwitchesAloneWriteAndRemoveTheUnit) {
  TFakeSystemd fake;
  TRun r = RunQscore(fake, "/INSTALL");
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_NE(r.Output.find("Service installed successfully"), std::string::npos) << r.Output;
  // Unlike sinstall, this switch neither starts the service nor asks for its state.
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"daemon-reload unit=present", "enable qsservice.service unit=present"}));
  // A second /INSTALL refuses and leaves the unit alone.
  r = RunQscore(fake, "-install -silent");
  EXPECT_EQ(r.ExitCode, 1);
  // The refusal is printed although -silent was given.
  EXPECT_NE(r.Output.find("already installed"), std::string::npos) << r.Output;

  fake.ClearCalls();
  r = RunQscore(fake, "/uninstall /silent");
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  // On success /silent leaves nothing on either stream, as Output holds both.
  EXPECT_EQ(r.Output, "");
  // Removal by this switch goes straight to disable, without the is-active and stop of suninstall.
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"disable qsservice.service unit=present", "daemon-reload unit=absent"}));
  EXPECT_FALSE(fs::exists(fake.UnitFile()));

  r = RunQscore(fake, "/INSTALL /UNINSTALL");
  // Contradictory switches exit with 2, which tells a wrong command line from the 1 of a failed
  // installation.
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_NE(r.Output.find("conflicting switch"), std::string::npos) << r.Output;
}

// The installer itself, with the waits made short and the pauses counted.
class ServiceInstallerTest : public ::testing::Test {
 protected:
  // Points the installer at the scratch folders. Pause only counts, so thirty polls take no real
  // waiting time. The options hold pointers to this fixture's members, so an installer made from
  // them must not be used after the fixture is gone.
  TInstallOptions Options() {
    TInstallOptions o;
    o.UnitDir = Fake.Units();
    o.PackageUnitDir = Fake.Dir.Path() / "lib-systemd";
    o.Program = QS_QSCORE_PATH;
    o.Pause = [this] { ++Pauses; };
    o.Out = &Out;
    o.Err = &Err;
    return o;
  }

  TFakeSystemd Fake;
  int Pauses = 0;
  std::ostringstream Out;
  std::ostringstream Err;
};

// With the package's unit in place, neither command writes, removes or calls anything.
TEST_F(ServiceInstallerTest, PackagedInstallIsLeftToThePackage) {
  // Only this test creates the package folder; in the others it does not exist, so the installer
  // does not take the service for a packaged one.
  fs::create_directories(Fake.Dir.Path() / "lib-systemd");
  WriteFile(Fake.Dir.Path() / "lib-systemd" / "qsservice.service", "[Unit]\n");
  TServiceInstaller installer(Options());
  EXPECT_TRUE(installer.Packaged());
  EXPECT_EQ(installer.SInstall(), 0);
  EXPECT_NE(Out.str().find("package already installs"), std::string::npos) << Out.str();
  EXPECT_EQ(installer.SUninstall(), 0);
  EXPECT_NE(Out.str().find("apt remove quelstream"), std::string::npos) << Out.str();
  // Install reports failure here, whereas SInstall and SUninstall explain themselves and return 0.
  EXPECT_EQ(installer.Install(true), 1);
  EXPECT_TRUE(fs::is_empty(Fake.Units()));
  EXPECT_TRUE(Fake.Calls().empty());
}

TEST_F(ServiceInstallerTest, AStartThatNeverCompletesIsPolledThirtyTimes) {
  TFakeSystemd slow(TFakeSystemd::TMode::mNeverStarts);
  TInstallOptions o = Options();
  o.UnitDir = slow.Units();
  TServiceInstaller installer(o);
  EXPECT_EQ(installer.SInstall(), 1);
  EXPECT_NE(Err.str().find("did not start"), std::string::npos) << Err.str();
  const std::vector<std::string> calls = slow.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "is-active qsservice.service unit=present"), 30);
  // A pause falls between two polls and none follows the last, so 30 polls make 29 pauses.
  EXPECT_EQ(Pauses, 29);
  // Installed all the same: a later sinstall finds it.
  EXPECT_TRUE(fs::exists(slow.UnitFile()));
}

TEST_F(ServiceInstallerTest, AServiceThatDoesNotStopIsRemovedAfterThirtyPolls) {
  TFakeSystemd stubborn(TFakeSystemd::TMode::mNeverStops);
  TInstallOptions o = Options();
  o.UnitDir = stubborn.Units();
  TServiceInstaller installer(o);
  // In this mode start still works, so the installation succeeds and only the stop hangs.
  ASSERT_EQ(installer.SInstall(), 0) << Err.str();
  stubborn.ClearCalls();
  EXPECT_EQ(installer.SUninstall(), 0);
  EXPECT_NE(Err.str().find("did not stop"), std::string::npos) << Err.str();
  const std::vector<std::string> calls = stubborn.Calls();
  // Guards the index below: calls[0] is the query whether the service runs, calls[1] the stop.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[1], "stop --no-block qsservice.service unit=present");
  // One query before the stop and thirty polls after it make 31.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "is-active qsservice.service unit=present"), 31);
  // The removal goes on although the service never reported inactive.
  EXPECT_EQ(calls.back(), "daemon-reload unit=absent");
  EXPECT_FALSE(fs::exists(stubborn.UnitFile()));
}

// An installation that does not end in time is not followed by a start.
TEST_F(ServiceInstallerTest, AnInstallThatDoesNotEndInTimeStartsNothing) {
  const fs::path hang = Fake.Dir.Path() / "hang";
  const fs::path pidFile = Fake.Dir.Path() / "hang.pid";
  // The script writes down its own process ID, and exec then turns that same process into sleep,
  // so the ID still names it when the test kills it. The redirection keeps the sleeper from
  // holding the caller's output open.
  WriteFile(hang, "#!/bin/sh\necho $$ > " + ShellQuote(pidFile.string()) + "\nexec sleep 60 >/dev/null 2>&1\n");
  fs::permissions(hang, fs::perms(0755));
  TInstallOptions o = Options();
  o.Program = hang;
  // The limit is 200 ms against a sleep of 60 s, so the wait runs out long before the program
  // ends.
  o.WaitMs = 200;
  TServiceInstaller installer(o);
  EXPECT_EQ(installer.SInstall(), 1);
  EXPECT_NE(Err.str().find("did not finish"), std::string::npos) << Err.str();
  // The hanging program calls no systemctl itself, so any entry here would come from the installer
  // going on to start the service.
  EXPECT_TRUE(Fake.Calls().empty());
  // The abandoned program is this test's to end.
  const pid_t pid = std::atoi(ReadFile(pidFile).c_str());
  // atoi gives 0 for an empty file, and kill with 0 would signal the test's whole process group.
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(RunProcessTest, ReportsExitCodeOutputAndAProgramThatIsMissing) {
  // The shell prints a variable that is passed only through the second argument, which shows that
  // it reaches the program's environment.
  TProcessResult r = RunProcess({"/bin/sh", "-c", "echo \"$QS_RUN_TEST\"; exit 3"}, {"QS_RUN_TEST=seen"}, 5000, true);
  EXPECT_TRUE(r.Started);
  EXPECT_TRUE(r.Ended);
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_EQ(r.Output, "seen\n");

  r = RunProcess({"/bin/sh", "-c", "kill -9 $$"}, {}, -1, false);
  // A program ended by a signal reports 128 plus the signal number, as shells do: 137 for signal
  // 9.
  EXPECT_EQ(r.ExitCode, 128 + 9);

  r = RunProcess({"/nonexistent/qs-program"}, {}, 1000, false);
  // A program that cannot be launched is told apart by Started, and Output then carries the
  // system's error text.
  EXPECT_FALSE(r.Started);
  EXPECT_NE(r.Output.find("No such file"), std::string::npos) << r.Output;
}

}  // namespace
}  // namespace qs
