// qscore in the network lab: the core's host binds its link with `+stack`, so every frame
// between the host and its peer passes the core's capture thread and sender. Ping and TCP
// work through it, and its throughput is measured beside the same link without the core.
#include <gtest/gtest.h>

#include <iostream>
#include <regex>
#include <string>

#include "common/Common.Exceptions.h"
#include "tests/e2e/E2E.Core.h"
#include "tests/support/Support.Lab.h"

namespace qs::e2e {
namespace {

using test::TStackLab;

struct TPing {
  int Sent = 0, Received = 0;
  bool Duplicates = false;
};

TPing Ping(const TStackLab& lab, const char* to, int count = 20) {
  const auto r = lab.Peer().Run(Format("ping -n -q -c %d -i 0.05 -W 1 %s", count, to));
  TPing p;
  std::smatch m;
  if (std::regex_search(r.Output, m, std::regex(R"((\d+) packets transmitted, (\d+) received)")))
    p.Sent = std::stoi(m[1]), p.Received = std::stoi(m[2]);
  p.Duplicates = r.Output.find("DUP!") != std::string::npos || r.Output.find("duplicates") != std::string::npos;
  return p;
}

// TCP throughput between the host and the peer in Mbit/s (`reverse`: peer to host); -1 on failure.
double Tcp(const TStackLab& lab, bool reverse) {
  if (lab.Peer().Run(std::string("iperf3 -s -1 -D -B ") + TStackLab::kPeerAddress).ExitCode != 0) return -1;
  for (int attempt = 0; attempt < 20; ++attempt) {
    const auto r = lab.Host().Run(std::string("iperf3 -J -t 3 ") + (reverse ? "-R " : "") + "-c " + TStackLab::kPeerAddress);
    std::smatch m;
    if (r.ExitCode == 0 &&
        std::regex_search(r.Output, m, std::regex(R"("sum_received":\s*\{[^}]*"bits_per_second":\s*([0-9.eE+]+))")))
      return std::stod(m[1]) / 1e6;
    std::this_thread::sleep_for(100ms);
  }
  return -1;
}

TEST(QscoreLab, PingAndTcpWorkThroughTheCoreOnAStackBinding) {
  QS_SKIP_UNLESS_ROOT();
  TStackLab lab;
  const std::string host = TStackLab::kHostAddress;

  // The same link without the core: the host's address on the veth itself.
  lab.Host().DisableOffloads(TStackLab::kHostIf);
  lab.Host().AddAddress(TStackLab::kHostIf, host + "/24");
  const TPing plainPing = Ping(lab, host.c_str());
  ASSERT_EQ(plainPing.Received, plainPing.Sent);
  const double plainUp = Tcp(lab, false);
  const double plainDown = Tcp(lab, true);
  ASSERT_GT(plainUp, 0) << "iperf3 without the core";
  lab.Host().Must("ip addr del " + host + "/24 dev " + TStackLab::kHostIf);

  // Its own database and command port, in the host's namespace.
  TCore core(std::string("[Driver]\nBackend=linux\nBind=") + TStackLab::kHostIf + "+stack\n", lab.Host().Netns());
  ASSERT_TRUE(core.Start()) << core.Log();
  ASSERT_TRUE(WaitUntil("the core has started", [&] { return core.Log().find(" started") != std::string::npos; }))
      << core.Log();
  const std::string tap = TStackLab::kTap;
  ASSERT_TRUE(WaitUntil("the TAP exists", [&] { return lab.Host().Run("ip link show " + tap).ExitCode == 0; }))
      << core.Log();
  lab.Host().AddAddress(tap, host + "/24");
  lab.Host().SetUp(tap);

  TPing corePing;
  ASSERT_TRUE(WaitUntil("pings pass the core", [&] {
    corePing = Ping(lab, host.c_str(), 3);
    return corePing.Received == corePing.Sent && corePing.Sent > 0;
  })) << core.Log();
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
  lab.Host().Must(std::string("ip link set ") + TStackLab::kHostIf + " down");
  lab.Host().SetUp(TStackLab::kHostIf);
  ASSERT_TRUE(WaitUntil("the core has re-created its capture thread",
                        [&] { return core.Log().find("Adapters changed: 1 capture thread") != std::string::npos; }))
      << core.Log();
  TPing afterChange;
  EXPECT_TRUE(WaitUntil("pings pass the core again", [&] {
    afterChange = Ping(lab, host.c_str(), 3);
    return afterChange.Received == afterChange.Sent && afterChange.Sent > 0;
  })) << core.Log();
  EXPECT_EQ(core.Log().find("Error while setting up filtering"), std::string::npos) << core.Log();

  EXPECT_EQ(core.Stop(), 0) << core.Log();
  const std::string log = core.Log();
  EXPECT_NE(log.find(" stopped"), std::string::npos) << log;
  // Every echo and reply passed the capture thread: the frames it counted.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex(std::string(TStackLab::kHostIf) + R"(: (\d+) frames captured)"))) << log;
  EXPECT_GE(std::stoull(m[1]), static_cast<unsigned long long>(2 * afterChange.Sent)) << log;
  EXPECT_EQ(log.find("Critical"), std::string::npos) << log;

  std::cout << Format("[lab] TCP host->peer %.0f Mbit/s through the core, %.0f Mbit/s plain link (ratio %.2f); "
                      "peer->host %.0f / %.0f Mbit/s (ratio %.2f)\n",
                      coreUp, plainUp, coreUp / plainUp, coreDown, plainDown, coreDown / plainDown);
  RecordProperty("tcp_up_ratio", std::to_string(coreUp / plainUp));
  RecordProperty("tcp_down_ratio", std::to_string(coreDown / plainDown));
}

}  // namespace
}  // namespace qs::e2e
