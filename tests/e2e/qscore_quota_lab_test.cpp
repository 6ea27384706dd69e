// Quotas and stored usage with real traffic through the bridged lab: a daily quota lowers the
// rate at the evaluation after its volume has passed and a boost raises it again, and a restart
// of the core loses none of the bytes counted since the last flush.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include "common/Common.Exceptions.h"
#include "common/Common.Logger.h"
#include "tests/e2e/E2E.BridgedLab.h"

namespace qs::e2e {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point T) { return std::chrono::duration<double>(Clock::now() - T).count(); }

// The usage of the first stream of a rule in its quota's current period (XmlGetQuotaUsage).
struct TQuotaUsage {
  bool Valid = false;
  double Recv = 0, Send = 0, Used = 0;
  double Max() const { return std::max(Recv, Send); }
};
TQuotaUsage QuotaUsage(const TCore& Core, uint32_t RuleID) {
  TAnswer a;
  TQuotaUsage u;
  if (!Core.Ask(Doc("XmlGetQuotaUsage", "<id>" + std::to_string(RuleID) + "</id>"), a) || a.Value != 1) return u;
  const pugi::xml_node item = a.Root().child("items").child("item");
  if (!item) return u;
  u.Valid = true;
  u.Recv = item.child("recvbytes").text().as_double();
  u.Send = item.child("sendbytes").text().as_double();
  u.Used = item.child("usedvalue").text().as_double();
  return u;
}

// The rate now in force for the first stream of a rule (XmlGetStreams), "" when unknown.
std::string StreamRate(const TCore& Core, uint32_t RuleID) {
  TAnswer a;
  if (!Core.Ask(Doc("XmlGetStreams", "<id>" + std::to_string(RuleID) + "</id>"), a) || a.Value != 1) return "";
  return a.Root().child("items").child("item").child("ratevalue").child_value("asstring");
}

// The client's send counter once the data still queued after iperf3 has ended is out.
uint64_t SettledTx(const TBridgedCore& Lab) {
  uint64_t last = Lab.Counter("tx_bytes");
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(250ms);
    const uint64_t now = Lab.Counter("tx_bytes");
    if (now - last < 2000) return now;  // ACK-sized traffic only
    last = now;
  }
  return last;
}

// iperf3 from the client until Done() holds (at most `Seconds`), with a window of 128 KB (the
// sender's bursts into the rule's queue stay small, so TCP keeps its pace); the rate on the wire at which
// the server receives (what the rule lets through) from `From` seconds after the start until
// `To` seconds or Done(), -1 when iperf3 failed.
double WireRate(const TBridgedCore& Lab, double Seconds, double From, double To,
                const std::function<bool()>& Done = [] { return false; }) {
  TIperfReceived run;
  const auto start = Clock::now();
  const std::string pidFile = Lab.Core->Dir.File("iperf3-client.pid");
  std::error_code ec;
  std::filesystem::remove(pidFile, ec);
  std::thread iperf([&] { run = IperfReceived(Lab, Format("-t %.1f -w 128K -I %s", Seconds, ShellQuote(pidFile).c_str())); });
  std::this_thread::sleep_until(start + std::chrono::duration<double>(From));
  const uint64_t b0 = Lab.Counter("rx_bytes", true);
  const auto t0 = Clock::now();
  while (Clock::now() < start + std::chrono::duration<double>(To) && !Done()) std::this_thread::sleep_for(20ms);
  const uint64_t b1 = Lab.Counter("rx_bytes", true);
  const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
  // An interrupted run still reports what it received.
  if (const long pid = std::atol(ReadFile(pidFile).c_str()); pid > 0 && Done()) ::kill(static_cast<pid_t>(pid), SIGINT);
  iperf.join();
  SettledTx(Lab);
  return run.Bytes > 0 ? static_cast<double>(b1 - b0) / dt : -1;
}

TEST(QscoreQuota, DailyQuotaLowersTheRateAfterItsVolumeAndABoostRestoresIt) {
  QS_SKIP_UNLESS_ROOT();
  constexpr long kInitial = 2000000, kReduced = 200000;
  constexpr int kThresholdMB = 10;  // the quota's and the boost's volume, MB of 1,048,576 bytes
  constexpr double kThreshold = kThresholdMB * 1048576.0;
  TBridgedCore lab;
  const std::string rule = "daily quota";
  // The evaluation runs at timer ticks 30, 60 ... of the core; a tick lasts at least a second,
  // so none runs in the first 30 s after the start.
  const auto started = Clock::now();
  ASSERT_NO_FATAL_FAILURE(lab.StartWithBridge(rule, kInitial, true, [&](std::string& Fields) {
    const auto quota = lab.Core->Qsctl(
        "XmlAddQuota " + ShellQuote("item:xml=<id>0</id><name>10 MB per day</name>"
                                    "<initialrate><asstring>" + std::to_string(kInitial) + "</asstring></initialrate>"
                                    "<reducedrate><asstring>" + std::to_string(kReduced) + "</asstring></reducedrate>"
                                    "<smoothdrop>0</smoothdrop><threshold><asstring>" + std::to_string(kThresholdMB) +
                                    "</asstring></threshold><period>1</period><hours>1</hours><minutes>5</minutes>"
                                    "<weekbeginson>1</weekbeginson><monthbeginson>1</monthbeginson><countmethod>0</countmethod>"));
    ASSERT_EQ(quota.ExitCode, 0) << quota.Output;
    const auto quotas = lab.Core->Qsctl("XmlGetQuotas");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(quotas.Output, m, std::regex("<id>([0-9]+)</id>"))) << quotas.Output;
    Fields = std::regex_replace(Fields, std::regex("<ratetype>0</ratetype>"), "<ratetype>1</ratetype>");
    Fields = std::regex_replace(Fields, std::regex("<quotaid>0</quotaid>"), "<quotaid>" + m[1].str() + "</quotaid>");
  }));
  const uint32_t ruleID = RuleID(*lab.Core, rule);
  ASSERT_NE(ruleID, 0u);
  const std::string quotaID = std::regex_replace(lab.Core->Qsctl("XmlGetQuotas").Output,
                                                 std::regex("[\\s\\S]*?<id>([0-9]+)</id>[\\s\\S]*"), "$1");
  ASSERT_EQ(StreamRate(*lab.Core, ruleID), std::to_string(kInitial));

  // The percent must follow the volume: the stream's bytes against the client's interface, and
  // the share against the threshold (plus the boost once granted).
  const TQuotaUsage base = QuotaUsage(*lab.Core, ruleID);
  ASSERT_TRUE(base.Valid);
  const uint64_t tx0 = lab.Counter("tx_bytes");
  const auto checkUsage = [&](const char* When, double Allowance) {
    const TQuotaUsage u = QuotaUsage(*lab.Core, ruleID);
    ASSERT_TRUE(u.Valid) << When;
    const double wire = static_cast<double>(SettledTx(lab) - tx0);
    std::cout << Format("[e2e] quota usage %s: %.0f bytes counted since the start (client sent %.0f), %.1f%%\n", When,
                        u.Max() - base.Max(), wire, 100 * u.Used);
    EXPECT_NEAR(u.Max() - base.Max(), wire, wire * 0.01) << When;
    EXPECT_NEAR(u.Used, u.Max() / Allowance, 1e-6) << When;
  };

  // The volume and a little more at the initial rate, before the first evaluation.
  ASSERT_LT(SecondsSince(started), 18) << "the set-up took too long for the first evaluation";
  const double rInitial = WireRate(lab, 9, 1, 9, [&] { return lab.Counter("tx_bytes") - tx0 >= 1.02 * kThreshold; });
  ASSERT_GT(rInitial, 0);
  const double before = SecondsSince(started);
  ASSERT_LT(before, 29.5) << "the initial transfer ran into the first evaluation";
  ASSERT_NO_FATAL_FAILURE(checkUsage("after the volume", kThreshold));
  const double usedBefore = QuotaUsage(*lab.Core, ruleID).Used;
  ASSERT_GT(usedBefore, 1.0);
  // Used up, but the rate changes with the evaluation only.
  EXPECT_EQ(StreamRate(*lab.Core, ruleID), std::to_string(kInitial));
  std::string rate;
  ASSERT_TRUE(WaitUntil("the stream's rate is the reduced one",
                        [&] { return (rate = StreamRate(*lab.Core, ruleID)) == std::to_string(kReduced); }, 40s, 200ms))
      << "rate " << rate << "\n" << lab.Core->Log();
  const double dropped = SecondsSince(started);
  EXPECT_GE(dropped, 29.5) << "lowered before the periodic evaluation";
  EXPECT_LT(dropped, 45) << "not lowered by the first evaluation after the volume (tick 30)";
  // The evaluation that lowered the rate says so in the event log, as an information entry
  // (written to the database within a second).
  std::string change;
  ASSERT_TRUE(WaitUntil("the event log holds the rate change", [&] {
    TAnswer log;
    if (!lab.Core->Ask(Doc("XmlGetLog", "<items>0</items>"), log) || log.Value != 1) return false;
    for (pugi::xml_node item : log.Root().child("items").children("item")) {
      const std::string text = item.child_value("msg");
      if (text.rfind("Rate limit changed for " + rule, 0) == 0 &&
          std::string(item.child_value("severity")) == std::to_string(static_cast<int>(TLogItemSeverity::isInfo)))
        change = text;
    }
    return !change.empty();
  }, test::kWaitLimit, 200ms)) << lab.Core->Log();
  std::cout << "[e2e] event log: " << change << "\n";
  EXPECT_NE(change.find(" to "), std::string::npos) << change;

  const double rReduced = WireRate(lab, 8, 2, 7.6);
  ASSERT_GT(rReduced, 0);
  ASSERT_NO_FATAL_FAILURE(checkUsage("at the reduced rate", kThreshold));

  // A boost of the same size: the evaluation right after it restores the initial rate. The core
  // stamps the boost with the time it is added, whatever the record says.
  const auto boost = lab.Core->Qsctl("XmlAddQuotaBoost 'id=" + std::to_string(ruleID) + "," + quotaID +
                                     "' 'item:xml=<effective>2000-01-01T00:00:00</effective><threshold><asstring>" +
                                     std::to_string(kThresholdMB) + "</asstring></threshold><comment>lab</comment><active>0</active>'");
  ASSERT_EQ(boost.ExitCode, 0) << boost.Output;
  EXPECT_EQ(StreamRate(*lab.Core, ruleID), std::to_string(kInitial));
  ASSERT_NO_FATAL_FAILURE(checkUsage("after the boost", 2 * kThreshold));
  const double rRestored = WireRate(lab, 4, 0.8, 4, [&] { return lab.Counter("tx_bytes") - tx0 >= 1.9 * kThreshold; });
  ASSERT_GT(rRestored, 0);
  ASSERT_NO_FATAL_FAILURE(checkUsage("after the boosted transfer", 2 * kThreshold));
  EXPECT_EQ(StreamRate(*lab.Core, ruleID), std::to_string(kInitial));

  std::cout << Format("[e2e] quota %d MB per day, %ld then %ld B/s: passing at %.0f B/s until %.1f%% used "
                      "(%.1f s after the start); lowered at %.1f s; then %.0f B/s; after a %d MB boost %.0f B/s\n",
                      kThresholdMB, kInitial, kReduced, rInitial, 100 * usedBefore, before, dropped, rReduced,
                      kThresholdMB, rRestored);
  EXPECT_NEAR(rInitial, kInitial, kInitial * 0.05);
  EXPECT_NEAR(rReduced, kReduced, kReduced * 0.05);
  EXPECT_NEAR(rRestored, kInitial, kInitial * 0.05);
  EXPECT_EQ(lab.Core->Stop(), 0) << lab.Core->Log();
}

TEST(QscoreUsage, StoppingTenSecondsAfterAFlushAndStartingAgainLosesNoBytes) {
  QS_SKIP_UNLESS_ROOT();
  TBridgedCore lab;
  const std::string rule = "usage kept";
  ASSERT_NO_FATAL_FAILURE(lab.StartWithBridge(rule, 0, true));
  const TStored base = StoredUsage(*lab.Core, rule);
  ASSERT_GE(base.Hour, 0) << "cannot read the database";
  // What the core passed on, in both directions: what the server and the client received. What
  // the client sent also holds frames the receive ring dropped before any rule saw them (its
  // queue management, or a full ring on a busy machine) and that TCP sent again.
  const auto wire = [&, toServer0 = lab.Counter("rx_bytes", true), toClient0 = lab.Counter("rx_bytes")] {
    return static_cast<int64_t>(lab.Counter("rx_bytes", true) - toServer0 + lab.Counter("rx_bytes") - toClient0);
  };

  // Traffic before a periodic flush, which is seen when the database has it.
  ASSERT_GT(Iperf(lab, "-n 5000000"), 0);
  const int64_t beforeFlush = wire();
  TStored flushed;
  ASSERT_TRUE(WaitUntil("a periodic flush stores the transfer", [&] {
    flushed = StoredUsage(*lab.Core, rule);
    return flushed.Hour - base.Hour >= beforeFlush * 0.99;
  }, 35s, 100ms)) << lab.Core->Log();
  const auto flushTime = Clock::now();
  const int64_t atFlush = wire();

  // Traffic after it, then the stop 10 s after the flush.
  ASSERT_GT(Iperf(lab, "-n 20000000"), 0);
  ASSERT_LT(SecondsSince(flushTime), 9) << "the transfer took too long";
  std::this_thread::sleep_for(std::chrono::duration<double>(10 - SecondsSince(flushTime)));
  const double stopAt = SecondsSince(flushTime);
  ASSERT_EQ(lab.Core->Stop(), 0) << lab.Core->Log();
  const int64_t atStop = wire();
  const TStored stopped = StoredUsage(*lab.Core, rule);

  // Started again on the same data: the stored usage holds, and new traffic adds to it (the
  // flush before XmlGetRules stores it).
  ASSERT_TRUE(lab.Core->Start()) << lab.Core->Log();
  const TStored restarted = StoredUsage(*lab.Core, rule);
  ASSERT_TRUE(WaitUntil("the client reaches the server through the restarted core", [&] {
    return lab.Net.Client().Run(std::string("ping -c 1 -W 1 ") + kServerAddr).ExitCode == 0;
  })) << lab.Core->Log();
  ASSERT_GT(Iperf(lab, "-n 5000000"), 0);
  const int64_t atEnd = wire();
  ASSERT_FALSE(lab.Core->Rules().empty());
  const TStored end = StoredUsage(*lab.Core, rule);

  const int64_t between = stopped.Hour - flushed.Hour, wireBetween = atStop - atFlush;
  std::cout << Format("[e2e] restart: %lld bytes on the wire before the flush, %lld stored by it; %lld on the wire "
                      "in the %.1f s from the flush to the stop, %lld stored at the stop (%.3f%%); after the restart "
                      "%lld stored, after more traffic %lld stored of %lld on the wire (%.3f%%)\n",
                      static_cast<long long>(beforeFlush), static_cast<long long>(flushed.Hour - base.Hour),
                      static_cast<long long>(wireBetween), stopAt, static_cast<long long>(between),
                      100.0 * between / wireBetween, static_cast<long long>(restarted.Hour - base.Hour),
                      static_cast<long long>(end.Hour - base.Hour), static_cast<long long>(atEnd),
                      100.0 * (end.Hour - base.Hour) / atEnd);
  EXPECT_NEAR(static_cast<double>(between), static_cast<double>(wireBetween), wireBetween * 0.01);
  EXPECT_EQ(restarted.Hour, stopped.Hour);
  EXPECT_EQ(stopped.Day, stopped.Hour);
  EXPECT_NEAR(static_cast<double>(end.Hour - base.Hour), static_cast<double>(atEnd), atEnd * 0.01);
  EXPECT_EQ(end.Day, end.Hour);
  EXPECT_EQ(lab.Core->Stop(), 0) << lab.Core->Log();
}

}  // namespace
}  // namespace qs::e2e
