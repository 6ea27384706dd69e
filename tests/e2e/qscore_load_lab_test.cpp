// qscore under load and with real traffic: 50 concurrent command clients while iperf3 crosses a
// bridge of the core in the lab (on the sim driver without root), and the usage that an iperf3
// transfer of a known size leaves in HOUR_USAGE and DAY_USAGE.
//
// The lab: a client host and a server host around the core's host, whose two veth ports (no
// stack) the core binds and bridges; the bridge and the rules are added through qsctl.
#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <thread>

#include "common/Common.Exceptions.h"
#include "tests/e2e/E2E.Core.h"

namespace qs::e2e {
namespace {

using lab::TLab;

constexpr const char* kClientAddr = "10.77.0.2";
constexpr const char* kServerAddr = "10.77.0.3";
// Frame bytes per TCP payload byte for full frames with timestamps: 1514 = 14 + 20 + 32 + 1448.
constexpr double kWirePerPayload = 1514.0 / 1448.0;

std::string Must(const std::string& Command) {
  const lab::TCommandResult r = lab::RunCommand(Command);
  if (r.ExitCode != 0) throw std::runtime_error(Command + ": " + r.Output);
  return r.Output;
}

// The bridged lab with the core running in its middle host.
class TBridgedCore {
 public:
  TBridgedCore() {
    FClientSide = std::make_unique<TLab>();  // the core's host and the client
    FServerSide = std::make_unique<TLab>();  // its host hands its port over, then stays empty
    const std::string core = FClientSide->Host(), server = FServerSide->Peer();
    Must("ip -n " + FServerSide->Host() + " link set lan0 down");
    Must("ip -n " + FServerSide->Host() + " link set lan0 name lan1");
    Must("ip -n " + FServerSide->Host() + " link set lan1 netns " + core);
    for (const char* port : {"lan0", "lan1"}) {
      Must("ip -n " + core + " link set " + port + " up");
      Must("ip netns exec " + core + " ethtool -K " + port + " tso off gso off gro off tx off rx off");
    }
    Must("ip -n " + server + " addr flush dev eth0");
    Must("ip -n " + server + " addr add " + kServerAddr + "/24 dev eth0");
    Core = std::make_unique<TCore>("[Driver]\nBackend=linux\nBind=lan0,lan1\n", core, true);
  }
  ~TBridgedCore() {
    // The iperf3 server outlives its namespace unless it is ended here.
    if (!FIperfPidFile.empty()) {
      const std::string pid = ReadFile(FIperfPidFile);
      if (const long n = std::atol(pid.c_str()); n > 0) ::kill(static_cast<pid_t>(n), SIGTERM);
    }
    Core.reset();  // the core first, then its ports
    FServerSide.reset();
    FClientSide.reset();
  }
  std::string Client() const { return FClientSide->Peer(); }
  std::string Server() const { return FServerSide->Peer(); }

  // Starts the core, bridges its two ports and adds a rule for all traffic.
  // `ClientPortOnly`: the rule matches on the client's port alone, so a bridged frame counts once.
  void StartWithBridge(const std::string& RuleName, long Rate, bool ClientPortOnly = false) {
    ASSERT_TRUE(Core->Start()) << Core->Log();
    lab::TCommandResult adapters;
    ASSERT_TRUE(Eventually([&] {
      adapters = Core->Qsctl("XmlGetAdapters");
      return std::count(adapters.Output.begin(), adapters.Output.end(), '\n') > 0 &&
             std::regex_search(adapters.Output, std::regex("lan1"));
    }, 20s)) << adapters.Output << Core->Log();
    std::vector<std::string> ids;
    const std::regex id("<id>([0-9]+)</id>");
    for (auto it = std::sregex_iterator(adapters.Output.begin(), adapters.Output.end(), id);
         it != std::sregex_iterator(); ++it)
      ids.push_back((*it)[1]);
    ASSERT_GE(ids.size(), 2u) << adapters.Output;
    const auto bridge = Core->Qsctl("XmlAddBridge 'item:xml=<id>0</id><name>lab bridge</name><srcadapterid>" +
                                    ids[0] + "</srcadapterid><dstadapterid>" + ids[1] + "</dstadapterid>'");
    ASSERT_EQ(bridge.ExitCode, 0) << bridge.Output;
    std::string fields = RuleFields(RuleName, Rate);
    if (ClientPortOnly) fields = std::regex_replace(fields, std::regex("<adapterid>0</adapterid>"),
                                                    "<adapterid>" + ids[0] + "</adapterid>");
    const auto rule = Core->Qsctl("XmlAddRule " + ShellQuote("item:xml=" + fields));
    ASSERT_EQ(rule.ExitCode, 0) << rule.Output;
    ASSERT_TRUE(Eventually([&] {
      return lab::RunCommand("ip netns exec " + Client() + " ping -c 1 -W 1 " + kServerAddr).ExitCode == 0;
    }, 20s)) << "the client does not reach the server through the core\n" << Core->Log();
    FIperfPidFile = (Core->Dir.Path / "iperf3.pid").string();
    Must("ip netns exec " + Server() + " iperf3 -s -D -B " + kServerAddr + " -I " + ShellQuote(FIperfPidFile));
  }
  uint64_t Counter(const std::string& Name) const {
    return std::stoull(Must("ip netns exec " + Client() + " cat /sys/class/net/eth0/statistics/" + Name));
  }

  std::unique_ptr<TCore> Core;

 private:
  std::unique_ptr<TLab> FClientSide, FServerSide;
  std::string FIperfPidFile;
};

// iperf3 from the client; the bytes the server received (-1 on failure).
double Iperf(const TBridgedCore& Lab, const std::string& Arguments) {
  const auto r = lab::RunCommand("ip netns exec " + Lab.Client() + " timeout 120 iperf3 -J --connect-timeout 5000 -c " + kServerAddr + " " + Arguments);
  std::smatch m;
  // An interrupted run (SIGINT) still reports what it received.
  double bytes = -1;
  for (const char* sum : {"sum_received", "sum_sent"})
    if (std::regex_search(r.Output, m, std::regex(std::string("\"") + sum + R"(":\s*\{[^}]*"bytes":\s*([0-9]+))")))
      bytes = std::max(bytes, std::stod(m[1]));
  if (bytes > 0) return bytes;
  std::cerr << r.Output << "\n";
  return -1;
}

struct TLoadResult {
  int Answers = 0, Failures = 0;
  std::string FirstFailure;
};

// `Clients` threads, each with its own keep-alive connection, send `Commands` mixed commands:
// add a rule of its own, list the rules (to learn its ID), edit it, read its streams, read the
// settings, delete it.
TLoadResult RunLoad(const TCore& Core, int Clients, int Commands, int Round) {
  std::atomic<int> answers{0}, failures{0};
  std::mutex lock;
  std::string firstFailure;
  std::vector<std::thread> threads;
  for (int c = 0; c < Clients; ++c)
    threads.emplace_back([&, c] {
      std::unique_ptr<lab::TNetnsGuard> guard;
      if (!Core.Netns().empty()) guard = std::make_unique<lab::TNetnsGuard>(Core.Netns());
      httplib::Client client("127.0.0.1", Core.Port);
      client.set_keep_alive(true);
      client.set_connection_timeout(10, 0);
      client.set_read_timeout(60, 0);
      client.set_basic_auth("admin", Core.AdminPassword);
      const std::string mine = "load " + std::to_string(Round) + "-" + std::to_string(c);
      uint32_t id = 0;
      const auto fail = [&](const std::string& what) {
        ++failures;
        std::lock_guard g(lock);
        if (firstFailure.empty()) firstFailure = what;
      };
      for (int i = 0; i < Commands; ++i) {
        std::string doc;
        switch (i % 6) {
          case 0: doc = Doc("XmlAddRule", RuleItem(mine, 10000 + i)); break;
          case 1: doc = Doc("XmlGetRules"); break;
          case 2: doc = Doc("XmlEditRule", RuleItem(mine, 20000 + i, id)); break;
          case 3: doc = Doc("XmlGetStreams", "<id>" + std::to_string(id) + "</id>"); break;
          case 4: doc = Doc("XmlGetSettings"); break;
          case 5: doc = Doc("XmlDelRule", "<id>" + std::to_string(id) + "</id>"); break;
        }
        const httplib::Result r = client.Post("/", doc, "text/xml");
        if (!r) {
          fail(mine + " #" + std::to_string(i) + ": " + httplib::to_string(r.error()));
          continue;
        }
        ++answers;
        TAnswer a;
        if (r->status != 200 || !ParseAnswer(r->body, a) || a.Value != 1) {
          fail(mine + " #" + std::to_string(i) + ": status " + std::to_string(r->status) + " " + a.Message);
          continue;
        }
        if (i % 6 == 1) {
          id = 0;
          for (const auto& rule : RulesOf(a))
            if (rule.Name == mine) id = rule.ID;
          if (id == 0) fail(mine + ": its rule is not listed");
        }
      }
      // The last cycle may end before the delete: the rule goes now, so rounds compare.
      if (Commands % 6 != 0 && id != 0) client.Post("/", Doc("XmlDelRule", "<id>" + std::to_string(id) + "</id>"), "text/xml");
    });
  for (auto& t : threads) t.join();
  return {answers.load(), failures.load(), firstFailure};
}

void LoadAndMeasure(TCore& Core, const char* Where) {
  constexpr int kClients = 50, kCommands = 200;
  const TLoadResult warm = RunLoad(Core, kClients, 24, 0);
  EXPECT_EQ(warm.Failures, 0) << warm.FirstFailure;
  const long rssBefore = Core.RssKb();
  const auto start = std::chrono::steady_clock::now();
  const TLoadResult load = RunLoad(Core, kClients, kCommands, 1);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long rssAfter = Core.RssKb();
  EXPECT_EQ(load.Answers, kClients * kCommands) << load.FirstFailure;
  EXPECT_EQ(load.Failures, 0) << load.FirstFailure;
  EXPECT_TRUE(Core.Running()) << Core.Log();
  ASSERT_GT(rssBefore, 0);
  // Flat: growth within 25% of the warmed-up size plus 16 MB for allocator and sanitizer slack.
  EXPECT_LE(rssAfter, rssBefore + rssBefore / 4 + 16 * 1024) << "before " << rssBefore << " kB, after " << rssAfter;
  const auto left = Core.Rules();
  EXPECT_LE(left.size(), 1u) << "the clients' rules were not all deleted";
  std::cout << Format("[e2e] load (%s): %d clients x %d commands in %.1f s: %d answers, %d failures; "
                      "qscore RSS %ld kB after warm-up, %ld kB after the load\n",
                      Where, kClients, kCommands, seconds, load.Answers, load.Failures, rssBefore, rssAfter);
}

TEST(QscoreLoad, FiftyClientsWithMixedCommandsAllAnswerAndMemoryStaysFlat) {
  if (!lab::IsRoot()) {
    std::cout << "[e2e] not root: the load runs on the sim driver without traffic\n";
    TCore core("[Driver]\nBackend=sim\n", "", true);
    ASSERT_TRUE(core.Start()) << core.Log();
    LoadAndMeasure(core, "sim driver, no traffic");
    EXPECT_EQ(core.Stop(), 0) << core.Log();
    return;
  }
  TBridgedCore lab;
  ASSERT_NO_FATAL_FAILURE(lab.StartWithBridge("lab 2 MB/s", 2000000));
  // iperf3 through the bridge for the whole load (bounded: it ends by itself).
  std::atomic<double> transferred{-2};
  const std::string pidFile = (lab.Core->Dir.Path / "iperf3-client.pid").string();
  std::thread traffic([&] { transferred = Iperf(lab, "-t 150 -I " + ShellQuote(pidFile)); });
  std::this_thread::sleep_for(2s);
  LoadAndMeasure(*lab.Core, "lab bridge with iperf3");
  // The load is over: the transfer ends too.
  if (const long pid = std::atol(ReadFile(pidFile).c_str()); pid > 0) ::kill(static_cast<pid_t>(pid), SIGINT);
  traffic.join();
  EXPECT_GT(transferred.load(), 1e6) << "iperf3 through the bridge failed";
  std::cout << Format("[e2e] iperf3 during the load: %.0f bytes transferred\n", transferred.load());
  EXPECT_EQ(lab.Core->Stop(), 0) << lab.Core->Log();
}

// The day's and the hour's usage of every stream of a rule, from the database file.
struct TStored {
  int64_t Hour = -1, Day = -1;
};
TStored StoredUsage(const TCore& Core, const std::string& RuleName) {
  const std::string where = "STREAM_ID IN (SELECT S.ID FROM STREAM S JOIN RULE R ON R.ID = S.RULE_ID WHERE R.NAME = '" +
                            RuleName + "')";
  const auto r = lab::RunCommand("sqlite3 -readonly " + ShellQuote(Core.DataDir + "/Quelstream.DB") +
                                 " \"SELECT COALESCE(SUM(RECV_BYTES + SEND_BYTES), 0) FROM HOUR_USAGE WHERE " + where +
                                 "; SELECT COALESCE(SUM(RECV_BYTES + SEND_BYTES), 0) FROM DAY_USAGE WHERE " + where + ";\"");
  TStored s;
  std::istringstream in(r.Output);
  if (r.ExitCode != 0 || !(in >> s.Hour >> s.Day)) return {};
  return s;
}

TEST(QscoreUsage, AnIperfTransferOfAKnownSizeIsStoredWithinThirtyFiveSeconds) {
  if (!lab::IsRoot()) GTEST_SKIP() << "the usage lab needs root (network namespaces, AF_PACKET)";
  TBridgedCore lab;
  const std::string rule = "usage counted";
  ASSERT_NO_FATAL_FAILURE(lab.StartWithBridge(rule, 0, true));
  // The set-up traffic (ARP, a ping: a few hundred bytes) may be stored with the transfer.
  const TStored base = StoredUsage(*lab.Core, rule);
  ASSERT_GE(base.Hour, 0) << "cannot read the database";
  const uint64_t tx0 = lab.Counter("tx_bytes"), rx0 = lab.Counter("rx_bytes");
  constexpr double kPayload = 20e6;
  const double received = Iperf(lab, "-n 20000000");
  ASSERT_GT(received, 0);
  const auto ended = std::chrono::steady_clock::now();
  const uint64_t wire = lab.Counter("tx_bytes") - tx0 + lab.Counter("rx_bytes") - rx0;
  TStored now;
  const bool stored = Eventually([&] {
    now = StoredUsage(*lab.Core, rule);
    return now.Hour - base.Hour >= static_cast<int64_t>(wire * 0.99) && now.Day - base.Day >= static_cast<int64_t>(wire * 0.99);
  }, 35s, 500ms);
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count();
  const int64_t hour = now.Hour - base.Hour, day = now.Day - base.Day;
  std::cout << Format("[e2e] usage: iperf3 payload %.0f bytes (received %.0f), client interface %llu bytes, "
                      "payload x 1514/1448 = %.0f; stored after %.1f s: HOUR_USAGE %lld, DAY_USAGE %lld bytes "
                      "(%.3f%% of the interface count)\n",
                      kPayload, received, static_cast<unsigned long long>(wire), kPayload * kWirePerPayload, waited,
                      static_cast<long long>(hour), static_cast<long long>(day), 100.0 * hour / wire);
  ASSERT_TRUE(stored) << "not stored within 35 s\n" << lab.Core->Log();
  // The core counts frames as the interface does (Ethernet header, no FCS), both directions.
  EXPECT_NEAR(static_cast<double>(hour), static_cast<double>(wire), wire * 0.01);
  EXPECT_EQ(hour, day);
  EXPECT_EQ(lab.Core->Stop(), 0) << lab.Core->Log();
}

}  // namespace
}  // namespace qs::e2e
