// The software bridge in the lab: a client host and a server host on either side of the core's
// host, whose two veth ports (no stack) are bound and bridged by the engine in this process.
// Throughput and shaping accuracy are measured beside the kernel's own bridge and tc tbf on the
// same ports in the same run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "common/Common.Bridges.h"
#include "core/engine/Core.FrameProcessor.h"
#include "core/base/Core.Log.h"
#include "driver/Driver.Host.h"
#include "driver/linux/Linux.Backend.h"
#include "tests/support/Support.Lab.h"
#include "tests/support/Support.Wait.h"

namespace qs {
namespace {

using namespace std::chrono_literals;
using test::TBridgedLab;
using test::WaitUntil;

constexpr const char* kClientAddr = TBridgedLab::kClientAddress;
constexpr const char* kServerAddr = TBridgedLab::kServerAddress;
constexpr const char* kSecondClientAddr = "10.77.0.4";
// TCP payload per full frame with timestamps: 1514 - 14 - 20 - 32.
constexpr double kWirePerPayload = 1514.0 / 1448.0;

class TBridgeTable : public TManagedList<TCommonBridgeItem>, public TCoreLock {};

struct TIperf {
  double PayloadBytesPerSec = -1;
  double WireBytesPerSec() const { return PayloadBytesPerSec * kWirePerPayload; }
};

class BridgeLab : public ::testing::Test {
 protected:
  void SetUp() override {
    QS_SKIP_UNLESS_ROOT();
    SetCoreLogHook([this](TLogItemSeverity, const std::string& t) {
      std::lock_guard g(LogLock);
      Logged += t + "\n";
    });
    Lab = std::make_unique<TBridgedLab>();
    Core = Lab->Core().Netns();
    // Static neighbours: a blocked rule drops ARP too, yet the command port must stay reachable.
    Lab->AddStaticNeighbours();
    // The iperf3 servers run detached; the lab ends them with its namespaces.
    Lab->Server().Must(std::string("iperf3 -s -D -B ") + kServerAddr);
    Lab->Server().Must(std::string("iperf3 -s -D -p 8701 -B ") + kServerAddr);
  }
  void TearDown() override {
    StopCore();
    SetCoreLogHook(nullptr);
    Lab.reset();
  }

  std::string Client() const { return Lab->Client().Netns(); }

  void KernelBridge(bool On) {
    if (On)
      Lab->Core().Must("ip link add br0 type bridge && ip link set lan0 master br0 && ip link set lan1 master br0 && "
                       "ip link set br0 up");
    else
      Lab->Core().Must("ip link del br0");
  }

  // iperf3 TCP from the client to the server (Reverse: from the server to the client).
  TIperf Iperf(int Seconds, bool Reverse = false, int Port = 5201, int Omit = 1) {
    TIperf out;
    const std::string cmd = Format("ip netns exec %s iperf3 -J -t %d -O %d -p %d -c %s %s --connect-timeout 2000",
                                   Client().c_str(), Seconds, Omit, Port, kServerAddr, Reverse ? "-R" : "");
    const test::TCommandResult r = test::RunCommand(cmd);
    std::smatch m;
    if (r.ExitCode == 0 &&
        std::regex_search(r.Output, m, std::regex(R"("sum_received":\s*\{[^}]*"bits_per_second":\s*([0-9.eE+]+))")))
      out.PayloadBytesPerSec = std::stod(m[1]) / 8;
    return out;
  }

  void StartCore() {
    TNetnsGuard inCore(Core);
    ostdrv::TDriverParameters params;
    TLinuxBackendOptions options;
    options.Log = [this](const std::string& m) {
      std::lock_guard g(LogLock);
      Logged += m + "\n";
    };
    Host = std::make_unique<TDriverHost>(
        params, std::make_unique<TLinuxNdisBackend>(std::vector<TNdisBinding>{{"lan0", false}, {"lan1", false}}, options));
    Api = OpenFilterDriver("OSTDRV");
    ASSERT_NE(Api, nullptr);
    Sender = std::make_unique<TCoreFrameSender>(Api);
    {
      std::lock_guard g(Adapters);
      ASSERT_TRUE(WaitUntil("both ports are listed", [&] {
        Adapters.RefreshAdapters(Api);
        return Adapters.Count() == 2;
      })) << Log();
      for (const TCoreAdapterItem& a : Adapters) (a.Name == "lan0" ? IDClient : IDServer) = a.ID;
    }
    {
      std::lock_guard g(Bridges);
      auto b = std::make_unique<TCommonBridgeItem>();
      b->SrcAdapterID = IDClient;
      b->DstAdapterID = IDServer;
      Bridges.Add(std::move(b));
    }
    TCoreFrameProcessorContext c;
    c.RuleList = &Rules;
    c.Sender = Sender.get();
    c.Registry = &Registry;
    c.Bridges = &Lookup;
    c.GetSettings = [] {
      TCoreFrameSettings s;
      s.MaxQueueSize = 100;
      return s;
    };
    Processor = std::make_unique<TCoreFrameProcessor>(TOuterLockRef(DatabaseLock), std::move(c));
    Rules.StartRefillTimer(TokensAdded);
    Dequeue = std::make_unique<TDequeueThread>(TOuterLockRef(DatabaseLock), Rules, TokensAdded,
                                               Processor->DequeueOutput());
    TCoreThreadContext tc;
    tc.Driver = Api;
    tc.Sender = Sender.get();
    tc.Registry = &Registry;
    tc.Processor = Processor.get();
    tc.Bridges = &Lookup;
    Threads = std::make_unique<TCoreThreadList>(tc);
    Threads->StartAll(Adapters);
    ASSERT_EQ(Threads->Count(), 2u) << Log();
    ASSERT_TRUE(WaitUntil("both ports are bridged", [&] { return (*Threads)[0].Bridged() && (*Threads)[1].Bridged(); }))
        << Log();
  }
  void StopCore() {
    Threads.reset();
    Dequeue.reset();
    Rules.StopRefillTimer();
    Processor.reset();
    Sender.reset();
    if (Api != nullptr) CloseFilterDriver(Api);
    Api = nullptr;
    if (Host) {
      TNetnsGuard inCore(Core);
      Host.reset();
    }
  }
  // Replaces the rules (under the database lock, then the rule list lock).
  void SetRule(std::unique_ptr<TCoreRuleItem> Rule) {
    std::lock_guard db(DatabaseLock);
    std::lock_guard g(Rules);
    Rules.Clear();
    Rule->ID = 1;
    Rule->Name = "lab";
    Rule->Enabled = true;
    Rules.Add(std::move(Rule));
  }
  std::string Log() {
    std::lock_guard g(LogLock);
    return Logged;
  }
  using TNetnsGuard = test::TNetnsGuard;

  std::unique_ptr<TBridgedLab> Lab;
  std::string Core;
  std::mutex LogLock;
  std::string Logged;

  std::unique_ptr<TDriverHost> Host;
  OSTAPI_HANDLE Api = nullptr;
  std::unique_ptr<TCoreFrameSender> Sender;
  TCoreThreadInfoList Registry;
  TCoreAdapterList Adapters;
  TCoreRuleList Rules;
  TBridgeTable Bridges;
  TCoreBridgeLookup<TBridgeTable> Lookup{Bridges};
  std::recursive_mutex DatabaseLock;
  TEvent TokensAdded;
  std::unique_ptr<TCoreFrameProcessor> Processor;
  std::unique_ptr<TDequeueThread> Dequeue;
  std::unique_ptr<TCoreThreadList> Threads;
  uint32_t IDClient = 0, IDServer = 0;
};

TEST_F(BridgeLab, UnlimitedRuleBesideTheKernelBridge) {
  KernelBridge(true);
  const TIperf kernel = Iperf(3);
  KernelBridge(false);
  ASSERT_GT(kernel.PayloadBytesPerSec, 0) << "kernel bridge";

  StartCore();
  auto rule = std::make_unique<TCoreRuleItem>();
  SetRule(std::move(rule));
  const TIperf ours = Iperf(3);
  ASSERT_GT(ours.PayloadBytesPerSec, 0) << Log();
  std::printf("[bridge] kernel bridge %.1f Mbit/s, engine bridge (unlimited rule) %.1f Mbit/s, ratio %.3f\n",
              kernel.PayloadBytesPerSec * 8e-6, ours.PayloadBytesPerSec * 8e-6,
              ours.PayloadBytesPerSec / kernel.PayloadBytesPerSec);
  uint64_t counted = 0;
  {
    std::lock_guard db(DatabaseLock);
    std::lock_guard g(Rules);
    for (int i = 0; i < Rules[0].Streams.Count(); ++i) counted += Rules[0].Streams.ValueAt(i)->RecvBytes;
  }
  EXPECT_GT(counted, 1'000'000u) << "the unlimited rule counts what it lets through";
}

// A rule for IPv4 on the client's port: 1,000,000 B/s for frames arriving there (client to server)
// and 500,000 B/s for frames leaving there (server to client), tracking destinations: on that port a
// stream follows the station on the client's side, whichever way a frame goes.
class BridgeLabShaped : public BridgeLab, public ::testing::WithParamInterface<bool> {};

TEST_P(BridgeLabShaped, RateWithinThreePercentBesideTcTbf) {
  const bool reverse = GetParam();
  const int32_t rate = reverse ? 500'000 : 1'000'000;
  const char* egress = reverse ? "lan0" : "lan1";  // where tbf shapes that direction

  KernelBridge(true);
  Lab->Core().Must(Format("tc qdisc add dev %s root tbf rate %dbps burst 15140 latency 200ms", egress, rate));
  const TIperf tbf = Iperf(10, reverse, 5201, 2);
  Lab->Core().Must(Format("tc qdisc del dev %s root", egress));
  KernelBridge(false);

  StartCore();
  auto rule = std::make_unique<TCoreRuleItem>();
  rule->AdapterID = IDClient;
  rule->RateValue.InValue = 1'000'000;
  rule->RateValue.OutValue = 500'000;
  rule->Tracking = TRuleTracking::rtDstIPAddr;
  // Tracking needs an IP protocol. With any protocol, the IPv6 chatter of the ends (router and
  // neighbour solicitations, listener reports, sent when the kernel pleases) would add streams of
  // its own at random.
  rule->Protocol = TRuleProtocol::rpIPv4Based;
  SetRule(std::move(rule));
  const TIperf ours = Iperf(10, reverse, 5201, 2);
  ASSERT_GT(ours.PayloadBytesPerSec, 0) << Log();
  ASSERT_GT(tbf.PayloadBytesPerSec, 0);
  std::printf("[bridge] %s configured %d B/s: engine %.0f B/s on the wire (%.4f), tc tbf %.0f B/s (%.4f)\n",
              reverse ? "server->client (send)" : "client->server (receive)", rate, ours.WireBytesPerSec(),
              ours.WireBytesPerSec() / rate, tbf.WireBytesPerSec(), tbf.WireBytesPerSec() / rate);
  EXPECT_NEAR(ours.WireBytesPerSec() / rate, 1.0, 0.03);

  // A second station on the client's side gets a stream of its own.
  Lab->Client().AddAddress(TBridgedLab::kEndIf, std::string(kSecondClientAddr) + "/24");
  const test::TCommandResult ping =
      Lab->Client().Run(Format("ping -n -q -c 3 -i 0.2 -W 2 -I %s %s", kSecondClientAddr, kServerAddr));
  EXPECT_NE(ping.Output.find(" 3 received"), std::string::npos) << ping.Output;
  std::map<std::string, std::pair<uint64_t, uint64_t>> streams;  // address: received and sent bytes
  {
    std::lock_guard db(DatabaseLock);
    std::lock_guard g(Rules);
    for (int i = 0; i < Rules[0].Streams.Count(); ++i) {
      const TCoreRuleStreamItem& st = *Rules[0].Streams.ValueAt(i);
      streams[st.GetAddrData()] = {st.RecvBytes, st.SendBytes};
    }
  }
  ASSERT_EQ(streams.size(), 2u) << "one stream per station behind the client's port";
  ASSERT_EQ(streams.count(kClientAddr), 1u);
  ASSERT_EQ(streams.count(kSecondClientAddr), 1u);
  EXPECT_GT(streams[kClientAddr].first, 0u) << "frames from the client count on its stream";
  EXPECT_GT(streams[kClientAddr].second, 0u) << "and so do frames to it";
}

INSTANTIATE_TEST_SUITE_P(Directions, BridgeLabShaped, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Send" : "Receive"; });

TEST_F(BridgeLab, BlockedRuleLetsOnlyTheCommandPortThrough) {
  StartCore();
  auto rule = std::make_unique<TCoreRuleItem>();
  rule->RateValue.SetBlocked();
  SetRule(std::move(rule));
  const test::TCommandResult ping = Lab->Client().Run(std::string("ping -n -q -c 3 -i 0.2 -W 1 ") + kServerAddr);
  EXPECT_NE(ping.Output.find(" 0 received"), std::string::npos) << ping.Output;
  EXPECT_LT(Iperf(1, false, 5201, 0).PayloadBytesPerSec, 0) << "iperf3 on port 5201 must not connect";
  const TIperf command = Iperf(2, false, 8701, 0);
  EXPECT_GT(command.PayloadBytesPerSec, 1e6) << "traffic to the command port passes unshaped\n" << Log();
  std::printf("[bridge] blocked rule: command port %.1f Mbit/s\n", command.PayloadBytesPerSec * 8e-6);
}

}  // namespace
}  // namespace qs
