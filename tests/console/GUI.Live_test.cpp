// The live usage monitor against the real qscore process: over the sim driver without traffic
// it polls every second and shows no stream; in the bridged lab (root) its latest one-second
// sample of a rule follows an iperf3 transfer of 30 seconds through the core to within 10 %, and
// it counts the transfer's open connections.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QThread>
#include <QTreeWidget>
#include <algorithm>
#include <iostream>
#include <thread>

#include "console/ui/GUI.Live.h"
#include "tests/console/ConsoleUITestKit.h"
#include "tests/console/CtrlTestRecords.h"
#include "tests/e2e/E2E.BridgedLab.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

class LiveMonitor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { consoletest::Application("console_live_test"); }
  static void TearDownTestSuite() { consoletest::EndApplication(); }
};

// Runs the GUI thread's events until Done or the time is up.
bool Pump(const std::function<bool()>& Done, int Ms) {
  QElapsedTimer t;
  t.start();
  while (!Done()) {
    if (t.elapsed() > Ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

TEST_F(LiveMonitor, PollsEverySecondAndShowsNoStreamWithoutTraffic) {
  e2e::TCore core;
  ASSERT_TRUE(core.Start()) << core.Log();
  TCtrl ctrl;
  ctrl.Connect("127.0.0.1:" + std::to_string(core.Port), "");
  TGUIRuleItem rule;
  rule.Name = "quiet";
  rule.Enabled = true;
  ctrl.Execute(TXMLCommand::XmlAddRule, {"item"}, {consoletest::Item(rule)});
  // The clock starts before the window does, so it sees the whole of the window's timer periods.
  QElapsedTimer t;
  t.start();
  TfmLiveUsage live(ctrl, nullptr);
  live.show();
  ASSERT_TRUE(Pump([&] { return live.Samples() >= 3; }, 10000)) << live.lbTotals->text().toStdString();
  // Three answers take two timer periods at least; a coarse Qt timer may fire each period up to 5%
  // early, and a poll every half second would have answered three times within about 1 s.
  EXPECT_GE(t.elapsed(), 1800);
  EXPECT_EQ(live.lvStreams->topLevelItemCount(), 0);
  EXPECT_TRUE(live.Snapshot().Rules.empty());
  EXPECT_EQ(live.History().Points().size(), size_t(live.Samples()));
  EXPECT_TRUE(live.lbTotals->text().startsWith("Total: ")) << live.lbTotals->text().toStdString();
  // Paused, it asks nothing.
  live.cbPause->setChecked(true);
  const int paused = live.Samples();
  Pump([] { return false; }, 2500);
  EXPECT_EQ(live.Samples(), paused);
  EXPECT_EQ(core.Stop(), 0) << core.Log();
}

TEST_F(LiveMonitor, LatestSampleFollowsAnIperf3TransferThroughTheBridge) {
  QS_SKIP_UNLESS_ROOT();
  constexpr long kRate = 2000000;  // bytes per second, so the transfer runs at a steady rate
  constexpr int kSeconds = 30;
  e2e::TBridgedCore lab;
  ASSERT_NO_FATAL_FAILURE(lab.StartWithBridge("live lab", kRate, true));
  e2e::TCore& core = *lab.Core;
  // The core listens in its own namespace: the monitor's connections are made from there.
  test::TNetnsGuard inCore(core.Netns());
  TCtrl ctrl;
  ctrl.Connect("127.0.0.1:" + std::to_string(core.Port), "");
  TfmLiveUsage live(ctrl, nullptr);
  live.resize(900, 600);
  live.show();

  struct TSample {
    double At;  // seconds into the transfer
    uint64_t Recv, Send;
    uint32_t Connections;
  };
  std::vector<TSample> samples;
  QElapsedTimer clock;
  QObject::connect(&live, &TfmLiveUsage::Sampled, [&] {
    for (const TLiveRuleRow& r : live.Snapshot().Rules)
      if (r.Name == "live lab") samples.push_back({clock.elapsed() / 1000.0, r.Recv, r.Send, r.Connections});
  });
  e2e::TIperfReceived run;
  std::atomic<bool> finished{false};
  clock.start();
  std::thread iperf([&] {
    run = e2e::IperfReceived(lab, "-t " + std::to_string(kSeconds));
    finished = true;
  });
  bool shot = false;
  Pump([&] {
    if (!shot && clock.elapsed() > 25000) {
      shot = consoletest::Shot(live, "qsgui-live-usage.png");
      EXPECT_TRUE(shot);
    }
    return finished.load();
  }, (kSeconds + 40) * 1000);
  iperf.join();
  ASSERT_GT(run.Bytes, 0) << "iperf3 through the bridge failed\n" << core.Log();
  // The rate on the wire: full frames carry 1448 payload bytes in 1514.
  const double wire = run.Rate() * e2e::kWirePerPayload;
  std::cout << "[console] iperf3: " << run.Bytes << " payload bytes in " << run.Seconds << " s, " << run.Rate()
            << " B/s payload, " << wire << " B/s on the wire\n";
  // The samples of the steady part: from 5 s in (the first samples start from nothing) to 1 s
  // before the end.
  std::vector<double> steady;
  int within = 0;
  for (const TSample& s : samples) {
    if (s.At < 5 || s.At > run.Seconds - 1) continue;
    const double rate = double(std::max(s.Recv, s.Send));
    steady.push_back(rate);
    within += std::abs(rate - wire) <= 0.10 * wire;
    // iperf3's data connection at least (its control connection mostly too).
    EXPECT_GE(s.Connections, 1u) << s.At << " s";
    std::cout << "[console]   " << s.At << " s: latest sample " << s.Recv << " : " << s.Send << " B/s, "
              << s.Connections << " connections (" << (rate / wire - 1) * 100 << " %)\n";
  }
  ASSERT_GE(steady.size(), 15u) << "the monitor sampled " << samples.size() << " times";
  std::sort(steady.begin(), steady.end());
  const double median = steady[steady.size() / 2];
  std::cout << "[console] median latest sample " << median << " B/s: " << (median / wire - 1) * 100 << " % from iperf3; "
            << within << " of " << steady.size() << " samples within 10 %\n";
  EXPECT_NEAR(median, wire, 0.10 * wire);
  // Every sample but the odd one that straddles a late timer tick.
  EXPECT_GE(within, int(steady.size()) - 2);
  // The window's rows say the same as its figures.
  ASSERT_GE(live.lvStreams->topLevelItemCount(), 1);
  EXPECT_EQ(live.lvStreams->topLevelItem(0)->text(0), "live lab");
  EXPECT_EQ(live.lvStreams->topLevelItem(0)->text(4), QString::number(samples.back().Connections));
  EXPECT_EQ(core.Stop(), 0) << core.Log();
}

}  // namespace
}  // namespace qs
