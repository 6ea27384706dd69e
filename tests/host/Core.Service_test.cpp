#include "core/host/Core.Service.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/Core.Timer.h"
#include "tests/support/Support.Clock.h"
#include "tests/support/Support.Files.h"

extern char** environ;

namespace qs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ReadFile;

// A datagram socket standing in for systemd's notification socket.
class TNotifySocket {
 public:
  TNotifySocket() {
    Path = (Dir.Path() / "notify").string();
    FFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    Path.copy(a.sun_path, sizeof a.sun_path - 1);
    if (::bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind " << Path;
  }
  ~TNotifySocket() { ::close(FFd); }

  // The next datagram, or "" when none came within Limit.
  std::string Receive(std::chrono::milliseconds Limit = 30s) {
    pollfd p{FFd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(Limit.count())) != 1) return "";
    char buf[4096];
    const ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

  test::TTempDir Dir;
  std::string Path;

 private:
  int FFd = -1;
};

// NOTIFY_SOCKET of this process for the test's life: the watchdog job notifies from it.
class TNotifyEnvironment {
 public:
  explicit TNotifyEnvironment(const std::string& Path) { ::setenv("NOTIFY_SOCKET", Path.c_str(), 1); }
  ~TNotifyEnvironment() { ::unsetenv("NOTIFY_SOCKET"); }
};

TEST(ServiceWatchdogTest, PeriodIsAQuarterOfTheIntervalAndAtLeastOneTick) {
  const struct {
    uint64_t Usec;
    int32_t Ticks;
  } cases[] = {{0, 0}, {500'000, 1}, {2'000'000, 1}, {7'999'999, 1}, {8'000'000, 2}, {60'000'000, 15}, {600'000'000, 150}};
  for (const auto& c : cases) EXPECT_EQ(WatchdogPeriodTicks(c.Usec), c.Ticks) << c.Usec << " us";
}

// The timer feeds the watchdog on its own ticks: once when the job is registered, then every
// period; once the job is gone, nothing more arrives.
TEST(ServiceWatchdogTest, TheCoreTimerFeedsItEveryPeriod) {
  TNotifySocket socket;
  TNotifyEnvironment env(socket.Path);
  auto clock = std::make_unique<test::TManualTickClock>();
  test::TManualTickClock& ticks = *clock;
  TCoreTimer timer(std::move(clock));
  {
    TServiceWatchdog watchdog(timer, 3);
    EXPECT_EQ(socket.Receive(), "WATCHDOG=1");
    ticks.Advance(2);
    EXPECT_EQ(socket.Receive(0ms), "");
    ticks.Advance(1);  // tick 3
    EXPECT_EQ(socket.Receive(), "WATCHDOG=1");
    ticks.Advance(3);  // tick 6
    EXPECT_EQ(socket.Receive(), "WATCHDOG=1");
    EXPECT_EQ(socket.Receive(0ms), "");
  }
  EXPECT_EQ(timer.JobCount(), 0u);
  ticks.Advance(3);
  EXPECT_EQ(socket.Receive(0ms), "");
}

TEST(ServiceWatchdogTest, WithoutAServiceManagerNothingIsSent) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(NotifyServiceManager("READY=1"));
}

uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool Listens(uint16_t Port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(Port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The real qscore on the sim backend, told of a notification socket as systemd would tell it.
class ServiceProcessTest : public ::testing::Test {
 protected:
  ~ServiceProcessTest() override {
    if (Pid > 0) {
      ::kill(Pid, SIGKILL);
      ::waitpid(Pid, nullptr, 0);
    }
  }

  void Spawn(const std::string& DataDir, const std::vector<std::string>& Env) {
    const fs::path config = Socket.Dir.Path() / "qscore.conf";
    std::ofstream(config) << "[Parameters]\nCommandPort=" << Port << "\nCommandAddress=127.0.0.1\nDataDir=" << DataDir
                          << "\n[Driver]\nBackend=sim\n";
    std::vector<std::string> env(Env);
    env.push_back("NOTIFY_SOCKET=" + Socket.Path);
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      if (!entry.starts_with("NOTIFY_SOCKET=") && !entry.starts_with("WATCHDOG_") && !entry.starts_with("JOURNAL_STREAM="))
        env.emplace_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{QS_QSCORE_PATH, "--config", config.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, Log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(::posix_spawn(&Pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  // The exit code once it ended (within 30 s), else -1.
  int WaitExit() {
    for (int i = 0; i < 3000; ++i) {
      int status = 0;
      if (::waitpid(Pid, &status, WNOHANG) == Pid) {
        Pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  TNotifySocket Socket;
  uint16_t Port = FreePort();
  std::string Log = (Socket.Dir.Path() / "qscore.log").string();
  pid_t Pid = -1;
};

// READY comes when the command port already listens, the watchdog is fed from then on, and a
// stop signal is answered with STOPPING before the process ends.
TEST_F(ServiceProcessTest, NotifiesReadyFeedsTheWatchdogAndNotifiesStopping) {
  Spawn((Socket.Dir.Path() / "data").string(), {"WATCHDOG_USEC=2000000"});
  const std::string ready = Socket.Receive();
  EXPECT_EQ(ready, "READY=1\nSTATUS=Listening for commands on port " + std::to_string(Port)) << ReadFile(Log);
  EXPECT_TRUE(Listens(Port));
  // Once when the job is set up, then every tick of the core timer (a second).
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Socket.Receive(), "WATCHDOG=1") << i;
  ::kill(Pid, SIGTERM);
  std::string message;
  do message = Socket.Receive();
  while (message == "WATCHDOG=1");
  EXPECT_EQ(message, "STOPPING=1");
  EXPECT_EQ(WaitExit(), 0) << ReadFile(Log);
  EXPECT_EQ(Socket.Receive(0ms), "");
}

// Without WATCHDOG_USEC (or with it meant for another process) no watchdog job runs.
TEST_F(ServiceProcessTest, NoWatchdogUnlessAskedForThisProcess) {
  Spawn((Socket.Dir.Path() / "data").string(), {"WATCHDOG_USEC=2000000", "WATCHDOG_PID=1"});
  EXPECT_EQ(Socket.Receive().rfind("READY=1", 0), 0u) << ReadFile(Log);
  EXPECT_EQ(Socket.Receive(2500ms), "");
  ::kill(Pid, SIGTERM);
  EXPECT_EQ(Socket.Receive(), "STOPPING=1");
  EXPECT_EQ(WaitExit(), 0) << ReadFile(Log);
}

// A core that cannot start says why in the log, tells systemd nothing and exits with 1, so that
// systemd counts the start as failed.
TEST_F(ServiceProcessTest, AFailedStartIsReportedAndNotAnnounced) {
  const fs::path notAFolder = Socket.Dir.Path() / "file";
  std::ofstream(notAFolder) << "x";
  Spawn(notAFolder.string(), {"WATCHDOG_USEC=2000000"});
  EXPECT_EQ(WaitExit(), 1) << ReadFile(Log);
  EXPECT_NE(ReadFile(Log).find("Unexpected startup error occurred. Error message: "), std::string::npos) << ReadFile(Log);
  EXPECT_EQ(Socket.Receive(0ms), "");
}

}  // namespace
}  // namespace qs
