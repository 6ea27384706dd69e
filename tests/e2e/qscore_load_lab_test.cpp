// qscore under load and with real traffic: 50 concurrent command clients while iperf3 crosses a
// bridge of the core in the lab (on the sim driver without root), and the usage that an iperf3
// transfer of a known size leaves in HOUR_USAGE and DAY_USAGE.
// The lab is the bridged lab of E2E.BridgedLab.h.
#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <thread>

#include "common/Common.Exceptions.h"
#include "tests/e2e/E2E.BridgedLab.h"

namespace qs::e2e {
namespace {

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
      std::unique_ptr<test::TNetnsGuard> guard;
      if (!Core.Netns().empty()) guard = std::make_unique<test::TNetnsGuard>(Core.Netns());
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
  if (!test::IsRoot()) {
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
  const std::string pidFile = lab.Core->Dir.File("iperf3-client.pid");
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

TEST(QscoreUsage, AnIperfTransferOfAKnownSizeIsStoredWithinThirtyFiveSeconds) {
  QS_SKIP_UNLESS_ROOT();
  TBridgedCore lab;
  const std::string rule = "usage counted";
  ASSERT_NO_FATAL_FAILURE(lab.StartWithBridge(rule, 0, true));
  // The set-up traffic (ARP, a ping: a few hundred bytes) may be stored with the transfer.
  const TStored base = StoredUsage(*lab.Core, rule);
  ASSERT_GE(base.Hour, 0) << "cannot read the database";
  // What the core passed on, in both directions: what the server and the client received from it.
  // (What the client sent also holds frames the receive ring dropped before any rule saw them:
  // its queue management, or a full ring on a busy machine, drops and TCP sends again.)
  const uint64_t toServer0 = lab.Counter("rx_bytes", true), toClient0 = lab.Counter("rx_bytes");
  constexpr double kPayload = 20e6;
  const double received = Iperf(lab, "-n 20000000");
  ASSERT_GT(received, 0);
  const auto ended = std::chrono::steady_clock::now();
  const uint64_t wire = lab.Counter("rx_bytes", true) - toServer0 + lab.Counter("rx_bytes") - toClient0;
  TStored now;
  const ::testing::AssertionResult stored = WaitUntil("the transfer is stored in HOUR_USAGE and DAY_USAGE", [&] {
    now = StoredUsage(*lab.Core, rule);
    return now.Hour - base.Hour >= static_cast<int64_t>(wire * 0.99) && now.Day - base.Day >= static_cast<int64_t>(wire * 0.99);
  }, 35s, 500ms);
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count();
  const int64_t hour = now.Hour - base.Hour, day = now.Day - base.Day;
  std::cout << Format("[e2e] usage: iperf3 payload %.0f bytes (received %.0f), passed on by the core %llu bytes, "
                      "payload x 1514/1448 = %.0f; stored after %.1f s: HOUR_USAGE %lld, DAY_USAGE %lld bytes "
                      "(%.3f%% of the bytes passed on)\n",
                      kPayload, received, static_cast<unsigned long long>(wire), kPayload * kWirePerPayload, waited,
                      static_cast<long long>(hour), static_cast<long long>(day), 100.0 * hour / wire);
  ASSERT_TRUE(stored) << lab.Core->Log();
  // The core counts frames as the interfaces do (Ethernet header, no FCS), both directions.
  EXPECT_NEAR(static_cast<double>(hour), static_cast<double>(wire), wire * 0.01);
  EXPECT_EQ(hour, day);
  EXPECT_EQ(lab.Core->Stop(), 0) << lab.Core->Log();
}

}  // namespace
}  // namespace qs::e2e
