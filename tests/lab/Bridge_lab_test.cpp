// The software bridge in the lab: a client host and a server host on either side of the core's
// host, whose two veth ports (no stack) are bound and bridged by the engine in this process.
// Throughput and shaping accuracy are measured beside the kernel's own bridge and tc tbf on the
// same ports in the same run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <regex>
#include <thread>

#include "common/Common.Bridges.h"
#include "core/engine/Core.FrameProcessor.h"
#include "core/base/Core.Log.h"
#include "driver/Driver.Host.h"
#include "driver/linux/Linux.Backend.h"
#include "tests/lab/Lab.Netns.h"

namespace qs {
namespace {

using namespace std::chrono_literals;
using lab::TLab;

constexpr const char* kClientAddr = "10.77.0.2";
constexpr const char* kServerAddr = "10.77.0.3";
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
    if (!lab::IsRoot()) GTEST_SKIP() << "the bridge lab needs root (network namespaces, AF_PACKET)";
    SetCoreLogHook([this](TLogItemSeverity, const std::string& t) {
      std::lock_guard g(LogLock);
      Logged += t + "\n";
    });
    ClientSide = std::make_unique<TLab>();  // core host + client
    ServerSide = std::make_unique<TLab>();  // its host gives up its port, then stays empty
    Core = ClientSide->Host();
    const std::string server = ServerSide->Peer();
    Must("ip -n " + ServerSide->Host() + " link set lan0 down");
    Must("ip -n " + ServerSide->Host() + " link set lan0 name lan1");
    Must("ip -n " + ServerSide->Host() + " link set lan1 netns " + Core);
    Must("ip -n " + Core + " link set lan1 up");
    Must("ip -n " + Core + " link set lan0 up");
    Must("ip -n " + server + " addr flush dev eth0");
    Must("ip -n " + server + " addr add " + kServerAddr + "/24 dev eth0");
    // Static neighbours: a blocked rule drops ARP too, yet the command port must stay reachable.
    const std::string clientMac = Trim(Must("ip netns exec " + Client() + " cat /sys/class/net/eth0/address"));
    const std::string serverMac = Trim(Must("ip netns exec " + server + " cat /sys/class/net/eth0/address"));
    Must("ip -n " + Client() + " neigh replace " + kServerAddr + " lladdr " + serverMac + " dev eth0 nud permanent");
    Must("ip -n " + server + " neigh replace " + kClientAddr + " lladdr " + clientMac + " dev eth0 nud permanent");
    Must("ip netns exec " + server + " iperf3 -s -D -B " + kServerAddr);
    Must("ip netns exec " + server + " iperf3 -s -D -p 8701 -B " + kServerAddr);
  }
  void TearDown() override {
    StopCore();
    SetCoreLogHook(nullptr);
    // The iperf3 servers run detached in the server's namespace; they would outlive it.
    if (ServerSide) lab::RunCommand("ip netns pids " + ServerSide->Peer() + " | xargs -r kill");
    ServerSide.reset();
    ClientSide.reset();
  }

  std::string Client() const { return ClientSide->Peer(); }
  static std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
  static std::string Must(const std::string& c) {
    const lab::TCommandResult r = lab::RunCommand(c);
    if (r.ExitCode != 0) throw std::runtime_error(c + ": " + r.Output);
    return r.Output;
  }

  void KernelBridge(bool On) {
    if (On) {
      Must("ip -n " + Core + " link add br0 type bridge");
      Must("ip -n " + Core + " link set lan0 master br0");
      Must("ip -n " + Core + " link set lan1 master br0");
      Must("ip -n " + Core + " link set br0 up");
    } else {
      Must("ip -n " + Core + " link del br0");
    }
  }

  // iperf3 TCP from the client to the server (Reverse: from the server to the client).
  TIperf Iperf(int Seconds, bool Reverse = false, int Port = 5201, int Omit = 1) {
    TIperf out;
    const std::string cmd = Format("ip netns exec %s iperf3 -J -t %d -O %d -p %d -c %s %s --connect-timeout 2000",
                                   Client().c_str(), Seconds, Omit, Port, kServerAddr, Reverse ? "-R" : "");
    const lab::TCommandResult r = lab::RunCommand(cmd);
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
      ASSERT_TRUE(WaitFor([&] {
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
    ASSERT_TRUE(WaitFor([&] { return (*Threads)[0].Bridged() && (*Threads)[1].Bridged(); })) << Log();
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
  template <class F>
  static bool WaitFor(F done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  std::string Log() {
    std::lock_guard g(LogLock);
    return Logged;
  }
  using TNetnsGuard = lab::TNetnsGuard;

  std::unique_ptr<TLab> ClientSide, ServerSide;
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

// A rule on the client's port: 1,000,000 B/s for frames arriving there (client to server) and
// 500,000 B/s for frames leaving there (server to client), one stream per destination address.
class BridgeLabShaped : public BridgeLab, public ::testing::WithParamInterface<bool> {};

TEST_P(BridgeLabShaped, RateWithinThreePercentBesideTcTbf) {
  const bool reverse = GetParam();
  const int32_t rate = reverse ? 500'000 : 1'000'000;
  const char* egress = reverse ? "lan0" : "lan1";  // where tbf shapes that direction

  KernelBridge(true);
  Must(Format("ip netns exec %s tc qdisc add dev %s root tbf rate %dbps burst 15140 latency 200ms", Core.c_str(),
              egress, rate));
  const TIperf tbf = Iperf(10, reverse, 5201, 2);
  Must(Format("ip netns exec %s tc qdisc del dev %s root", Core.c_str(), egress));
  KernelBridge(false);

  StartCore();
  auto rule = std::make_unique<TCoreRuleItem>();
  rule->AdapterID = IDClient;
  rule->RateValue.InValue = 1'000'000;
  rule->RateValue.OutValue = 500'000;
  rule->Tracking = TRuleTracking::rtDstIPAddr;
  SetRule(std::move(rule));
  const TIperf ours = Iperf(10, reverse, 5201, 2);
  ASSERT_GT(ours.PayloadBytesPerSec, 0) << Log();
  ASSERT_GT(tbf.PayloadBytesPerSec, 0);
  std::printf("[bridge] %s configured %d B/s: engine %.0f B/s on the wire (%.4f), tc tbf %.0f B/s (%.4f)\n",
              reverse ? "server->client (send)" : "client->server (receive)", rate, ours.WireBytesPerSec(),
              ours.WireBytesPerSec() / rate, tbf.WireBytesPerSec(), tbf.WireBytesPerSec() / rate);
  EXPECT_NEAR(ours.WireBytesPerSec() / rate, 1.0, 0.03);
  int streams = 0;
  {
    std::lock_guard db(DatabaseLock);
    std::lock_guard g(Rules);
    streams = Rules[0].Streams.Count();
  }
  EXPECT_EQ(streams, 2) << "one stream per destination address";
}

INSTANTIATE_TEST_SUITE_P(Directions, BridgeLabShaped, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Send" : "Receive"; });

TEST_F(BridgeLab, BlockedRuleLetsOnlyTheCommandPortThrough) {
  StartCore();
  auto rule = std::make_unique<TCoreRuleItem>();
  rule->RateValue.SetBlocked();
  SetRule(std::move(rule));
  const lab::TCommandResult ping =
      lab::RunCommand("ip netns exec " + Client() + " ping -n -q -c 3 -i 0.2 -W 1 " + kServerAddr);
  EXPECT_NE(ping.Output.find(" 0 received"), std::string::npos) << ping.Output;
  EXPECT_LT(Iperf(1, false, 5201, 0).PayloadBytesPerSec, 0) << "iperf3 on port 5201 must not connect";
  const TIperf command = Iperf(2, false, 8701, 0);
  EXPECT_GT(command.PayloadBytesPerSec, 1e6) << "traffic to the command port passes unshaped\n" << Log();
  std::printf("[bridge] blocked rule: command port %.1f Mbit/s\n", command.PayloadBytesPerSec * 8e-6);
}

}  // namespace
}  // namespace qs
