// Deep packet inspection with real traffic through the bridged lab: a rule for the "Remote
// Control" group stops ssh (sshd in the server's namespace, on two ports) while plain HTTP and
// ping pass; a wide throttle on "P2P" slows an iperf3 transfer of the same stream while a
// BitTorrent capture is replayed with tcpreplay, and lets it go ten seconds later.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "common/Common.Exceptions.h"
#include "tests/e2e/E2E.BridgedLab.h"

namespace qs::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Each mask is a single bit, and std::to_string writes it into the rule in decimal: 0x400 becomes
// 1024 and 0x1 becomes 1.
constexpr uint32_t kRemoteControl = 0x400;
constexpr uint32_t kP2P = 0x1;

// The environment variable stands in for the whole tests/data directory of the source tree;
// "/pcap/" is appended in both cases.
std::string SharedPcap(const std::string& Name) {
  const char* d = std::getenv("QS_SHARED_DATA");
  return (d ? std::string(d) : std::string(QS_SOURCE_DIR) + "/tests/data") + "/pcap/" + Name;
}

// Only the text between the first opening tag and the next closing tag changes: in
// <dpimask>0</dpimask> from is 0, open has 9 characters and to is 10, so one character is
// replaced. An element written as <Name/> is not found. The fatal assertion only leaves this
// function, so a caller that must stop has to check for it.
void SetField(std::string& Fields, const std::string& Name, const std::string& Value) {
  const std::string open = "<" + Name + ">", close = "</" + Name + ">";
  const size_t from = Fields.find(open);
  const size_t to = Fields.find(close, from);
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << Name;
  Fields.replace(from + open.size(), to - from - open.size(), Value);
}

// A process started in a namespace and ended (SIGTERM) with the test.
class TBackground {
 public:
  TBackground(const std::string& Netns, const std::string& Command) {
    // The inner shell puts the command in the background and prints its process ID. The command's
    // own output goes to /dev/null, so the ID is all that atol reads from r.Output. A network
    // namespace does not change process IDs, so the number is valid for kill from here.
    const auto r = test::RunCommand("ip netns exec " + Netns + " sh -c " + ShellQuote(Command + " >/dev/null 2>&1 & echo $!"));
    FPid = std::atol(r.Output.c_str());
  }
  ~TBackground() {
    // The check matters because kill treats 0 as the caller's own process group and -1 as every
    // process it may signal.
    if (FPid > 0) ::kill(static_cast<pid_t>(FPid), SIGTERM);
  }
  // A copy would signal the same process ID a second time, when it may already belong to another
  // process.
  TBackground(const TBackground&) = delete;
  TBackground& operator=(const TBackground&) = delete;

 private:
  long FPid = 0;
};

// sshd in the server's namespace on two ports, with a key of its own and one for the client.
class TSSHServer {
 public:
  TSSHServer(const TBridgedCore& Lab, const std::string& Dir) : FDir(Dir) {
    std::filesystem::create_directories("/run/sshd");  // sshd's privilege separation directory
    // ssh-keygen asks before it overwrites a key, so Dir must not hold files named host or client
    // yet.
    test::MustRun("ssh-keygen -q -t ed25519 -N '' -f " + FDir + "/host");
    test::MustRun("ssh-keygen -q -t ed25519 -N '' -f " + FDir + "/client");
    test::MustRun("cp " + FDir + "/client.pub " + FDir + "/authorized");
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // sshd reads the file below. StrictModes is off because sshd would otherwise check the owner
    // and mode of the key file and its directories.
    std::ofstream(FDir + "/sshd_config") << "Port 22\nPort 2222\nListenAddress " << kServerAddr << "\nHostKey " << FDir
                                          << "/host\nAuthorizedKeysFile " << FDir << "/authorized\nStrictModes no\n"
                                          << "PermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                                          << "UsePAM no\nPidFile " << FDir << "/sshd.pid\n";
    // Without -D sshd detaches itself, so the command returns while the server runs on, and its
    // process ID is known only from the PidFile.
    test::MustRun("ip netns exec " + Lab.Server() + " /usr/sbin/sshd -f " + FDir + "/sshd_config");
  }
  ~TSSHServer() {
    const long pid = std::atol(ReadFile(FDir + "/sshd.pid").c_str());
    if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGTERM);
  }
  // ssh from the client to the server's Port: true when the remote command ran.
  bool Login(const TBridgedCore& Lab, int Port) const {
    // BatchMode makes ssh fail instead of prompting, and timeout ends a session that connects and
    // then stalls once its frames are dropped. Discarding known hosts lets the newly made host key
    // be accepted.
    const auto r = test::RunCommand("ip netns exec " + Lab.Client() + " timeout 8 ssh -o BatchMode=yes -o ConnectTimeout=4 " +
                                   "-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -i " +
                                   FDir + "/client -p " + std::to_string(Port) + " root@" + kServerAddr + " echo logged-in");
    return r.ExitCode == 0 && r.Output.find("logged-in") != std::string::npos;
  }

 private:
  std::string FDir;
};

TEST(QscoreDPI, ABlockedRemoteControlRuleStopsSSHOnAnyPortWhileHTTPAndPingPass) {
  QS_SKIP_UNLESS_ROOT();
  if (!std::filesystem::exists("/usr/sbin/sshd")) GTEST_SKIP() << "openssh-server is not installed";
  TBridgedCore lab;
  ASSERT_NO_FATAL_FAILURE(lab.StartWithBridge("", 0));
  // Declared after lab, so it is destroyed first, while the lab's directory still holds the
  // PidFile that its destructor reads.
  const TSSHServer sshd(lab, lab.Core->Dir.Path().string());
  const TBackground web(lab.Server(), "python3 -m http.server 8080 --bind " + std::string(kServerAddr) + " --directory " +
                                          lab.Core->Dir.Path().string());
  const auto http = [&] {
    // The body is discarded and curl prints just the status code, so the output can be compared
    // with 200 as a whole.
    return test::RunCommand("ip netns exec " + lab.Client() + " curl -s -o /dev/null -w '%{http_code}' -m 5 http://" +
                           kServerAddr + ":8080/").Output == "200";
  };
  const auto ping = [&] {
    return test::RunCommand("ip netns exec " + lab.Client() + " ping -c 2 -i 0.2 -W 2 " + kServerAddr).ExitCode == 0;
  };
  ASSERT_TRUE(WaitUntil("the web server answers", http, 10s, 200ms));
  // Both services must work before the rule is added; otherwise a failed login later would prove
  // nothing about the rule.
  ASSERT_TRUE(WaitUntil("ssh logs in without a rule", [&] { return sshd.Login(lab, 22); }, 10s, 200ms));
  EXPECT_TRUE(sshd.Login(lab, 2222));

  std::string fields = RuleFields("no remote control", 0);
  const size_t rate = fields.find("<ratevalue><asstring>Unlimited</asstring>");
  ASSERT_NE(rate, std::string::npos);
  fields.replace(rate, std::string("<ratevalue><asstring>Unlimited</asstring>").size(),
                 "<ratevalue><asstring>Blocked</asstring>");
  ASSERT_NO_FATAL_FAILURE(SetField(fields, "dpimask", std::to_string(kRemoteControl)));
  // The record is full of angle brackets, which the shell would take as redirections without the
  // quoting.
  const auto added = lab.Core->Qsctl("XmlAddRule " + ShellQuote("item:xml=" + fields));
  ASSERT_EQ(added.ExitCode, 0) << added.Output;

  // The protocol selection runs every second: from then on ssh is recognised and dropped.
  ASSERT_TRUE(WaitUntil("the rule stops ssh", [&] { return !sshd.Login(lab, 22); }, 15s, 100ms)) << lab.Core->Log();
  const auto start = Clock::now();
  EXPECT_FALSE(sshd.Login(lab, 22));
  EXPECT_FALSE(sshd.Login(lab, 2222)) << "ssh is recognised by its traffic, not its port";
  const double blockedFor = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_TRUE(http()) << "plain HTTP is in no group";
  EXPECT_TRUE(ping()) << "ICMP has no ports and is never inspected";
  std::cout << Format("[e2e] Remote Control blocked: ssh to ports 22 and 2222 refused (%.1f s for both tries), "
                      "curl over HTTP and ping pass\n", blockedFor);
  EXPECT_EQ(lab.Core->Stop(), 0) << lab.Core->Log();
}

// The byte counters of a rule's first stream, from XmlGetStreams.
double StreamBytes(const TCore& Core, uint32_t RuleID) {
  // Any failure gives -1, which cannot be confused with a stream that has carried 0 bytes.
  TAnswer a;
  if (!Core.Ask(Doc("XmlGetStreams", "<id>" + std::to_string(RuleID) + "</id>"), a) || a.Value != 1) return -1;
  const pugi::xml_node item = a.Root().child("items").child("item");
  if (!item) return -1;
  return item.child("recvbytes").text().as_double() + item.child("sendbytes").text().as_double();
}

// The information entries of the event log that contain Text.
int LogEntries(const TCore& Core, const std::string& Text) {
  // Text becomes part of a LIKE pattern, so a % in it matches any run of characters, the percent
  // sign itself included.
  const auto r = test::RunCommand("sqlite3 -readonly " + ShellQuote(Core.DataDir + "/Quelstream.DB") +
                                 " \"SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TYPE = 2 AND MESSAGE_TEXT LIKE '%" + Text + "%';\"");
  return r.ExitCode == 0 ? std::atoi(r.Output.c_str()) : -1;
}

TEST(QscoreDPI, AWideThrottleOnP2PSlowsTheWholeStreamWhileBitTorrentIsSeenAndReleasesItTenSecondsLater) {
  QS_SKIP_UNLESS_ROOT();
  const std::string capture = SharedPcap("bittorrent.pcap");
  if (!std::filesystem::exists(capture)) GTEST_SKIP() << capture << " is missing";
  if (test::RunCommand("command -v tcpreplay").ExitCode != 0) GTEST_SKIP() << "tcpreplay is not installed";
  constexpr long kRate = 1000000;
  TBridgedCore lab;
  const std::string name = "wide throttle";
  ASSERT_NO_FATAL_FAILURE(lab.StartWithBridge(name, kRate, true, [](std::string& f) {
    // The whole element is replaced at once, so the dpimask inside it is set without searching for
    // that name, which a rule also has outside widethrottle.
    SetField(f, "widethrottle", "<dpimask>" + std::to_string(kP2P) + "</dpimask><reduction>20</reduction>"
                                "<duration>10</duration>");
  }));
  const uint32_t rule = RuleID(*lab.Core, name);
  ASSERT_NE(rule, 0u);
  std::this_thread::sleep_for(1500ms);  // the protocol selection takes up P2P within a second

  // iperf3 for 22 s; the capture replayed from 5 s on (at full speed: well under a second).
  struct TSample {
    double Seconds, Bytes;
  };
  std::vector<TSample> samples;
  std::atomic<bool> done{false};
  double replayedAt = -1;
  const auto start = Clock::now();
  // Iperf blocks for the whole transfer, so it gets its own thread. The samples stay with the main
  // thread, and done is the only variable the two share.
  std::thread iperf([&] {
    Iperf(lab, "-t 22 -w 128K");
    done = true;
  });
  while (!done) {
    // Dated halfway through the request, where the counters were read.
    const auto asked = Clock::now();
    const double bytes = StreamBytes(*lab.Core, rule);
    const double t = std::chrono::duration<double>(asked + (Clock::now() - asked) / 2 - start).count();
    samples.push_back({t, bytes});
    // The negative start value makes this run once. Sampling pauses while tcpreplay runs.
    if (replayedAt < 0 && t >= 5) {
      replayedAt = t;
      const auto r = test::RunCommand("ip netns exec " + lab.Client() + " tcpreplay -q --topspeed --intf1=eth0 " +
                                     ShellQuote(capture));
      EXPECT_EQ(r.ExitCode, 0) << r.Output;
      // The replay is dated at its middle: begun at 5.1 s and over at 5.5 s, it counts as 5.3 s.
      replayedAt = (replayedAt + std::chrono::duration<double>(Clock::now() - start).count()) / 2;
    }
    // Deadlines are counted from start, so a slow request does not shift later ones: after 20
    // samples the next is due at 5 s. A deadline already past returns at once.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(250 * static_cast<int>(samples.size())));
  }
  iperf.join();
  // Takes the first sample at or after From and the last at or before To, so the measured span
  // never reaches outside the window. With less than 0.5 s between them it returns -1, which fails
  // the checks below.
  const auto rate = [&](double From, double To) {
    const TSample *a = nullptr, *b = nullptr;
    for (const TSample& s : samples) {
      if (a == nullptr && s.Seconds >= From) a = &s;
      if (s.Seconds <= To) b = &s;
    }
    if (a == nullptr || b == nullptr || b->Seconds - a->Seconds < 0.5) return -1.0;
    return (b->Bytes - a->Bytes) / (b->Seconds - a->Seconds);
  };
  // Still negative if the transfer ended before a sample at 5 s, in which case nothing was
  // replayed.
  ASSERT_GT(replayedAt, 0);
  const double before = rate(1.5, 4.75);
  // The margins keep both windows clear of the throttle's start and end. For a replay at 5.3 s
  // they run from 6.8 to 14.3 s and from 16.8 to 21.5 s, the latter just before the 22 s transfer
  // ends.
  const double during = rate(replayedAt + 1.5, replayedAt + 9);
  const double after = rate(replayedAt + 11.5, 21.5);
  std::cout << Format("[e2e] wide throttle P2P 20 %% for 10 s at %ld B/s: %.0f B/s before the replay, %.0f B/s "
                      "from 1.5 to 9 s after it (%.2f of before), %.0f B/s from 11.5 s after it (%.2f)\n",
                      kRate, before, during, during / before, after, after / before);
  EXPECT_NEAR(before, kRate, kRate * 0.1);
  // The ratio is taken against the measured rate, not kRate, and may lie between 0.16 and 0.24.
  EXPECT_NEAR(during / before, 0.2, 0.04) << "about 20 %";
  EXPECT_NEAR(after / before, 1.0, 0.1) << "back to the full rate";
  EXPECT_EQ(LogEntries(*lab.Core, "P2P throttle to 20% for 10s"), 1) << "one entry for the one throttle period";
  EXPECT_EQ(lab.Core->Stop(), 0) << lab.Core->Log();
}

}  // namespace
}  // namespace qs::e2e
