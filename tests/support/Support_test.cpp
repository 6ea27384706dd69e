// The test support itself: waiting, scratch folders, shell commands and the network lab, whose
// cleanup after a failure every other test relies on.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/Support.Command.h"
#include "tests/support/Support.Files.h"
#include "tests/support/Support.Lab.h"
#include "tests/support/Support.Wait.h"

namespace qs::test {
namespace {

using namespace std::chrono_literals;

// The setter sleeps 20 ms before it raises the flag, so the first look normally finds false and a
// later pass of the polling loop brings the success. The flag is atomic because the two threads
// use it at the same time.
TEST(WaitUntil, SeesAConditionThatAnotherThreadBringsAbout) {
  std::atomic<bool> done{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    done = true;
  });
  EXPECT_TRUE(WaitUntil("the flag is set", [&] { return done.load(); }));
  // The setter refers to done on this stack, and destroying a std::thread that is still joinable
  // ends the process. The join therefore has to come before the end of the test, whatever the wait
  // returned.
  setter.join();
}

TEST(WaitUntil, LooksOnceEvenWithoutTimeLeftAndNamesWhatItAwaitedOnTimeout) {
  // With a limit of 0 ms the deadline equals the start, so the first pass is already late. The
  // condition is still asked before that is acted on, and since it holds the wait succeeds.
  EXPECT_TRUE(WaitUntil("it holds", [] { return true; }, 0ms));
  int looks = 0;
  // The count goes 1, 2, 3 and so on and is not below 0, so the deadline has to end this wait.
  // Steps of 5 ms in 30 ms allow about six looks, but a busy machine may manage fewer.
  const ::testing::AssertionResult r = WaitUntil("the queue is empty", [&] { return ++looks < 0; }, 30ms, 5ms);
  EXPECT_FALSE(r);
  EXPECT_GE(looks, 2) << "once at the start and once after the deadline at least";
  EXPECT_NE(std::string(r.message()).find("waiting until the queue is empty"), std::string::npos) << r.message();
  EXPECT_NE(std::string(r.message()).find("timed out after "), std::string::npos) << r.message();
}

// Where the folder of the failing helper below lived.
std::filesystem::path gFailedIn;

// ASSERT_TRUE leaves the function by a plain return, which is why the helper returns void and why
// dir is still destroyed on the way out. The path is stored before the failure, as nothing after
// it runs.
void FailWithAFolder() {
  TTempDir dir("qs-support-test");
  gFailedIn = dir.Path();
  WriteFile(dir.Path() / "file", "left behind?");
  ASSERT_TRUE(false) << "a fatal failure while the folder exists";
}

TEST(TempDir, IsNewAndEmptyAndGoesWithEverythingInItAlsoAfterAFatalFailure) {
  std::filesystem::path kept;
  {
    TTempDir a, b("qs-support-test");
    EXPECT_NE(a.Path(), b.Path());
    EXPECT_TRUE(std::filesystem::is_directory(a.Path()));
    EXPECT_TRUE(std::filesystem::is_empty(a.Path()));
    EXPECT_EQ(b.Path().filename().string().rfind("qs-support-test-", 0), 0u) << b.Path();
    std::filesystem::create_directories(a.Path() / "sub" / "deeper");
    WriteFile(a.Path() / "sub" / "deeper" / "f", "x");
    EXPECT_EQ(ReadFile(a.File("sub/deeper/f")), "x");
    // The path is copied out because a is destroyed at the end of the block. By now the folder
    // holds two nested folders and a file, so it can go only if the removal is recursive.
    kept = a.Path();

    // Locals are destroyed in reverse order: inside goes first, then b, which contains it.
    TTempDir inside("child", b.Path());
    EXPECT_EQ(inside.Path().parent_path(), b.Path());
  }
  EXPECT_FALSE(std::filesystem::exists(kept));

  // The statement given to EXPECT_FATAL_FAILURE cannot use the test's local variables, so the path
  // comes back through the global gFailedIn.
  EXPECT_FATAL_FAILURE(FailWithAFolder(), "a fatal failure while the folder exists");
  // An empty path would mean that the helper did not get as far as its folder, and the check below
  // would then pass without proving a thing.
  ASSERT_FALSE(gFailedIn.empty());
  EXPECT_FALSE(std::filesystem::exists(gFailedIn));
}

TEST(Command, QuotesAnyTextAsOneWordAndReportsFailuresWithTheirOutput) {
  for (const std::string text : {"plain", "it's", "$HOME `id` \"q\" \\ ;|&", ""}) {
    // The bar marks where the word ends. A text split in two would show, since printf repeats its
    // format for further arguments: the words a and b would give a|b| and not one bar at the end.
    const TCommandResult r = RunCommand("printf '%s|' " + ShellQuote(text));
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Output, text + "|") << text;
  }
  EXPECT_EQ(RunCommand("echo out; echo err >&2; exit 3").ExitCode, 3);
  EXPECT_EQ(RunCommand("echo out; echo err >&2; exit 3").Output, "out\nerr\n");
  try {
    MustRun("echo why; exit 4");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("why"), std::string::npos) << e.what();
  }
}

bool NetnsExists(const std::string& Name) {
  return std::filesystem::exists(std::filesystem::path("/run/netns") / Name);
}

// Goes by the state letter that /proc/PID/stat gives after the bracketed process name, as in "1234
// (sleep) S 1". Signal 0 would not do as a test, since sending it to a zombie succeeds too.
bool ProcessAlive(pid_t Pid) {
  // A zombie whose parent (a shell that has gone) was adopted counts as gone.
  const std::string state = ReadFile("/proc/" + std::to_string(Pid) + "/stat");
  return !state.empty() && state.find(") Z ") == std::string::npos;
}

TEST(Lab, HostsLinkedWithAddressesAndARouteReachEachOtherAndCommandsRunInside) {
  QS_SKIP_UNLESS_ROOT();
  TLab lab;
  TLabHost& a = lab.AddHost("a");
  TLabHost& router = lab.AddHost("router");
  TLabHost& c = lab.AddHost("c");
  EXPECT_EQ(a.Netns().rfind(lab.Prefix(), 0), 0u);
  lab.Link(a, "eth0", router, "left0");
  lab.Link(router, "right0", c, "eth0");
  a.AddAddress("eth0", "10.99.1.2/24");
  router.AddAddress("left0", "10.99.1.1/24");
  router.AddAddress("right0", "10.99.2.1/24");
  c.AddAddress("eth0", "10.99.2.2/24");
  // Both directions need a route: this one carries the request to c's network, and c's default
  // route carries the reply back. Without the second one the request would arrive and the ping
  // still time out.
  a.AddRoute("10.99.2.0/24 via 10.99.1.1");
  c.AddRoute("default via 10.99.2.1");
  // The router passes packets between left0 and right0 only with forwarding on. Setting it here
  // makes the test independent of what a new namespace starts with.
  router.Must("sysctl -qw net.ipv4.ip_forward=1");
  EXPECT_EQ(a.Run("ping -n -q -c 1 -W 5 10.99.2.2").ExitCode, 0) << a.Run("ip route; ip addr").Output;
  // The whole command line runs inside: the second command sees the namespace's links too.
  EXPECT_EQ(router.Run("true && ip link show right0").ExitCode, 0);
  EXPECT_GT(a.Counter("eth0", "rx_packets"), 0u);
  // Six bytes of two hex digits each with five colons between them: 12 + 5 = 17 characters.
  EXPECT_EQ(a.HwAddress("eth0").size(), 17u) << a.HwAddress("eth0");
  {
    TNetnsGuard in = c.Enter();
    EXPECT_NE(RunCommand("ip -o addr show eth0").Output.find("10.99.2.2"), std::string::npos)
        << "a command that the thread starts runs in the thread's namespace";
  }
  EXPECT_THROW(a.Must("ip link show nosuch0"), std::runtime_error);
}

TEST(Lab, GoneWithItsNamespacesAndTheirProcesses) {
  QS_SKIP_UNLESS_ROOT();
  std::string host, other;
  pid_t daemon = 0;
  {
    TLab lab, second;
    host = lab.AddHost("h").Netns();
    other = second.AddHost("h").Netns();
    EXPECT_NE(host, other);
    // A daemon in the namespace, as iperf3 -D is: it would keep the namespace alive.
    const std::string pid = lab.AddHost("d").Must("sleep 600 >/dev/null 2>&1 & echo $!");
    // The shell prints the PID of its background job, and stol stops at the line end after the
    // digits. The sleep writes to /dev/null so that it does not hold the shell's output open for
    // its 600 s.
    daemon = static_cast<pid_t>(std::stol(pid));
    EXPECT_TRUE(ProcessAlive(daemon));
    EXPECT_TRUE(NetnsExists(host));
  }
  EXPECT_FALSE(NetnsExists(host));
  EXPECT_FALSE(NetnsExists(other));
  EXPECT_TRUE(WaitUntil("the daemon in the lab has ended", [&] { return !ProcessAlive(daemon); }));
}

TEST(Lab, ATestProcessThatDiesWithoutUnwindingLeavesNoNamespaceBehind) {
  QS_SKIP_UNLESS_ROOT();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    TLab lab;
    const std::string name = lab.AddHost("crash").Netns();
    (void)!::write(fds[1], name.data(), name.size());
    ::close(fds[1]);
    ::kill(::getpid(), SIGKILL);  // no destructor runs
  }
  ::close(fds[1]);
  char buf[256];
  // The parent has closed its own write end, so a child that dies before writing ends this read
  // with 0 instead of leaving it blocked. The ASSERT_GT below then stops the test before buf is
  // used.
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_GT(n, 0);
  const std::string name(buf, static_cast<size_t>(n));
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(WaitUntil("the reaper has deleted " + name, [&] { return !NetnsExists(name); }));
}

TEST(Lab, TheStackLabsPeerReachesTheHostsAddress) {
  QS_SKIP_UNLESS_ROOT();
  TStackLab lab;
  lab.Host().AddAddress(TStackLab::kHostIf, std::string(TStackLab::kHostAddress) + "/24");
  EXPECT_EQ(lab.Peer().Run(std::string("ping -n -q -c 1 -W 5 ") + TStackLab::kHostAddress).ExitCode, 0);
  // The address belongs to the interface and goes with it, so it has to be added again once
  // CreateLink has made a new one.
  lab.Host().Must(std::string("ip link del ") + TStackLab::kHostIf);
  lab.CreateLink();
  lab.Host().AddAddress(TStackLab::kHostIf, std::string(TStackLab::kHostAddress) + "/24");
  EXPECT_EQ(lab.Peer().Run(std::string("ping -n -q -c 1 -W 5 ") + TStackLab::kHostAddress).ExitCode, 0)
      << "after the link was created again";
}

TEST(Lab, TheBridgedLabsEndsMeetOnlyThroughABridgeInTheCoresHost) {
  QS_SKIP_UNLESS_ROOT();
  TBridgedLab lab;
  lab.AddStaticNeighbours();
  const std::string ping = std::string("ping -n -q -c 1 -W 2 ") + TBridgedLab::kServerAddress;
  EXPECT_NE(lab.Client().Run(ping).ExitCode, 0) << "the core's host forwards nothing by itself";
  lab.Core().Must("ip link add br0 type bridge && ip link set lan0 master br0 && ip link set lan1 master br0 && "
                  "ip link set br0 up");
  // A bridge port may need a moment before it forwards, so the ping is repeated until one gets
  // through.
  EXPECT_TRUE(WaitUntil("the client reaches the server across the bridge",
                        [&] { return lab.Client().Run(ping).ExitCode == 0; }));
  EXPECT_NE(lab.Client().Must("ip neigh show").find("PERMANENT"), std::string::npos);
}

}  // namespace
}  // namespace qs::test
