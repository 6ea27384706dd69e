// qscore in the network lab: the core's host binds its link with `+stack`, so every frame
// between the host and its peer passes the core's capture thread and sender. Ping and TCP
// work through it, and its throughput is measured beside the same link without the core.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "common/Common.Exceptions.h"
#include "tests/lab/Lab.Netns.h"

extern char** environ;

namespace qs {
namespace {

using namespace std::chrono_literals;
using lab::TLab;

template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct TPing {
  int Sent = 0, Received = 0;
  bool Duplicates = false;
};

TPing Ping(const TLab& lab, const char* to, int count = 20) {
  const auto r = lab.InPeer(Format("ping -n -q -c %d -i 0.05 -W 1 %s", count, to));
  TPing p;
  std::smatch m;
  if (std::regex_search(r.Output, m, std::regex(R"((\d+) packets transmitted, (\d+) received)")))
    p.Sent = std::stoi(m[1]), p.Received = std::stoi(m[2]);
  p.Duplicates = r.Output.find("DUP!") != std::string::npos || r.Output.find("duplicates") != std::string::npos;
  return p;
}

// TCP throughput between the host and the peer in Mbit/s (`reverse`: peer to host); -1 on failure.
double Tcp(const TLab& lab, bool reverse) {
  if (lab.InPeer(std::string("iperf3 -s -1 -D -B ") + TLab::kPeerAddress).ExitCode != 0) return -1;
  for (int attempt = 0; attempt < 20; ++attempt) {
    const auto r = lab.InHost(std::string("iperf3 -J -t 3 ") + (reverse ? "-R " : "") + "-c " + TLab::kPeerAddress);
    std::smatch m;
    if (r.ExitCode == 0 &&
        std::regex_search(r.Output, m, std::regex(R"("sum_received":\s*\{[^}]*"bits_per_second":\s*([0-9.eE+]+))")))
      return std::stod(m[1]) / 1e6;
    std::this_thread::sleep_for(100ms);
  }
  return -1;
}

// qscore in the host's namespace, its output in a file.
class TQscore {
 public:
  TQscore(const TLab& lab, const std::string& config, const std::string& logPath) : FLog(logPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const std::string host = lab.Host();
    const char* argv[] = {"ip", "netns", "exec", host.c_str(), QS_QSCORE_PATH, "--config", config.c_str(), nullptr};
    // `ip netns exec` replaces itself with qscore, so the pid is qscore's.
    if (posix_spawnp(&FPid, "ip", &actions, nullptr, const_cast<char**>(argv), environ) != 0) FPid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~TQscore() {
    if (FPid > 0) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
  }
  // SIGTERM and the exit code; -1 when it did not end within 10 s.
  int Stop() {
    ::kill(FPid, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (::waitpid(FPid, &status, WNOHANG) == FPid) {
        FPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  bool Running() const { return FPid > 0 && ::kill(FPid, 0) == 0; }
  std::string Log() const { return ReadFile(FLog); }

 private:
  std::string FLog;
  pid_t FPid = -1;
};

TEST(QscoreLab, PingAndTcpWorkThroughTheCoreOnAStackBinding) {
  if (!lab::IsRoot()) GTEST_SKIP() << "the network lab needs root (network namespaces, AF_PACKET, TAP)";
  TLab lab;
  const std::string host = TLab::kHostAddress;

  // The same link without the core: the host's address on the veth itself.
  lab.MustInHost("ethtool -K " + std::string(TLab::kHostIf) + " tso off gso off gro off tx off rx off");
  lab.MustInHost("ip addr add " + host + "/24 dev " + TLab::kHostIf);
  const TPing plainPing = Ping(lab, host.c_str());
  ASSERT_EQ(plainPing.Received, plainPing.Sent);
  const double plainUp = Tcp(lab, false);
  const double plainDown = Tcp(lab, true);
  ASSERT_GT(plainUp, 0) << "iperf3 without the core";
  lab.MustInHost("ip addr del " + host + "/24 dev " + TLab::kHostIf);

  const std::string dir = ::testing::TempDir();
  const std::string config = dir + "qscore_lab_" + std::to_string(::getpid()) + ".conf";
  const std::string dataDir = dir + "qscore_lab_" + std::to_string(::getpid()) + ".data";
  std::filesystem::create_directories(dataDir);
  // Its own database and a command port of its own, so that nothing else on the machine is touched.
  std::ofstream(config) << "[Parameters]\nCommandPort=" << 20000 + ::getpid() % 20000
                        << "\nCommandAddress=127.0.0.1\nDataDir=" << dataDir << "\n[Driver]\nBackend=linux\nBind="
                        << TLab::kHostIf << "+stack\n";
  const std::string logPath = dir + "qscore_lab_" + std::to_string(::getpid()) + ".log";
  TQscore core(lab, config, logPath);
  ASSERT_TRUE(Eventually([&] { return core.Log().find(" started") != std::string::npos; })) << core.Log();
  const std::string tap = std::string("qs") + TLab::kHostIf;
  ASSERT_TRUE(Eventually([&] { return lab.InHost("ip link show " + tap).ExitCode == 0; })) << core.Log();
  lab.MustInHost("ip addr add " + host + "/24 dev " + tap);
  lab.MustInHost("ip link set " + tap + " up");

  TPing corePing;
  ASSERT_TRUE(Eventually([&] {
    corePing = Ping(lab, host.c_str(), 3);
    return corePing.Received == corePing.Sent && corePing.Sent > 0;
  }, 20s)) << core.Log();
  corePing = Ping(lab, host.c_str());
  EXPECT_GT(corePing.Sent, 0);
  EXPECT_EQ(corePing.Received, corePing.Sent) << core.Log();
  EXPECT_FALSE(corePing.Duplicates);
  const double coreUp = Tcp(lab, false);
  const double coreDown = Tcp(lab, true);
  EXPECT_GT(coreUp, 1.0) << core.Log();
  EXPECT_GT(coreDown, 1.0) << core.Log();
  ASSERT_TRUE(core.Running()) << core.Log();

  // The link goes down and up: the driver reports the change and the core re-creates its
  // capture thread, silently, and traffic flows through it again.
  lab.MustInHost(std::string("ip link set ") + TLab::kHostIf + " down");
  lab.MustInHost(std::string("ip link set ") + TLab::kHostIf + " up");
  ASSERT_TRUE(Eventually([&] { return core.Log().find("Adapters changed: 1 capture thread") != std::string::npos; },
                         20s))
      << core.Log();
  TPing afterChange;
  EXPECT_TRUE(Eventually([&] {
    afterChange = Ping(lab, host.c_str(), 3);
    return afterChange.Received == afterChange.Sent && afterChange.Sent > 0;
  }, 20s)) << core.Log();
  EXPECT_EQ(core.Log().find("Error while setting up filtering"), std::string::npos) << core.Log();

  EXPECT_EQ(core.Stop(), 0) << core.Log();
  const std::string log = core.Log();
  EXPECT_NE(log.find(" stopped"), std::string::npos) << log;
  // Every echo and reply passed the capture thread: the frames it counted.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex(std::string(TLab::kHostIf) + R"(: (\d+) frames captured)"))) << log;
  EXPECT_GE(std::stoull(m[1]), static_cast<unsigned long long>(2 * afterChange.Sent)) << log;
  EXPECT_EQ(log.find("Critical"), std::string::npos) << log;

  std::cout << Format("[lab] TCP host->peer %.0f Mbit/s through the core, %.0f Mbit/s plain link (ratio %.2f); "
                      "peer->host %.0f / %.0f Mbit/s (ratio %.2f)\n",
                      coreUp, plainUp, coreUp / plainUp, coreDown, plainDown, coreDown / plainDown);
  RecordProperty("tcp_up_ratio", std::to_string(coreUp / plainUp));
  RecordProperty("tcp_down_ratio", std::to_string(coreDown / plainDown));
  std::remove(config.c_str());
  if (!HasFailure()) std::remove(logPath.c_str());
}

}  // namespace
}  // namespace qs
