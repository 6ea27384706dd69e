// Connection penalties, flood control and the live connection count with real traffic through the
// bridged lab: each rule is added through the command protocol, iperf3 runs between the client and
// the server, and the rates are the frame bytes per second that the stream's byte counters
// (XmlGetStreams) show, sampled while the transfer runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Common.Exceptions.h"
#include "tests/e2e/E2E.BridgedLab.h"

namespace qs::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kRate = 1000000;  // bytes per second in both directions
constexpr double kTolerance = 0.05;

// Replaces the element <Name>...</Name> of a rule record (the first one, which for the penalties
// is the only one) with Value.
void SetField(std::string& Fields, const std::string& Name, const std::string& Value) {
  const std::string open = "<" + Name + ">", close = "</" + Name + ">";
  const size_t from = Fields.find(open);
  const size_t to = Fields.find(close, from);
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << Name;
  Fields.replace(from + open.size(), to - from - open.size(), Value);
}
std::string Penalty(uint32_t Threshold, uint32_t Reduction) {
  return "<enabled>1</enabled><threshold>" + std::to_string(Threshold) + "</threshold><reduction>" +
         std::to_string(Reduction) + "</reduction>";
}

// The byte counters of a rule's first stream, from XmlGetStreams.
struct TCounters {
  double Seconds = 0;  // since the transfer started
  double Recv = -1, Send = -1;
  double Total() const { return Recv + Send; }
};
TCounters StreamCounters(const TCore& Core, uint32_t RuleID) {
  TAnswer a;
  TCounters c;
  if (!Core.Ask(Doc("XmlGetStreams", "<id>" + std::to_string(RuleID) + "</id>"), a) || a.Value != 1) return c;
  const pugi::xml_node item = a.Root().child("items").child("item");
  if (!item) return c;
  c.Recv = item.child("recvbytes").text().as_double();
  c.Send = item.child("sendbytes").text().as_double();
  return c;
}

// A run of iperf3 from the client with the stream's counters sampled every 250 ms until it ends.
struct TRun {
  std::vector<TCounters> Samples;
  bool Ok = false;

  // The rate of the data direction (client to server, the direction in which the stream counted
  // more) between the samples nearest From and To.
  double DataRate(double From, double To) const {
    const TCounters* a = Nearest(From);
    const TCounters* b = Nearest(To);
    if (a == nullptr || b == nullptr || b->Seconds - a->Seconds < 0.5) return -1;
    return std::max(b->Recv - a->Recv, b->Send - a->Send) / (b->Seconds - a->Seconds);
  }
  // The samples on either side of the moment the stream had carried Bytes in both directions
  // together: the last one below it and the first one at or above it (null when never). On a busy
  // machine samples can be a second apart, so the moment itself is known only between the two.
  std::pair<const TCounters*, const TCounters*> AroundTotal(double Bytes) const {
    const TCounters* below = nullptr;
    for (const TCounters& s : Samples) {
      if (s.Total() - Samples.front().Total() >= Bytes) return {below, &s};
      below = &s;
    }
    return {below, nullptr};
  }
  const TCounters* Nearest(double Seconds) const {
    const TCounters* best = nullptr;
    for (const TCounters& s : Samples)
      if (best == nullptr || std::abs(s.Seconds - Seconds) < std::abs(best->Seconds - Seconds)) best = &s;
    return best;
  }
};
TRun Transfer(const TBridgedCore& Lab, uint32_t RuleID, const std::string& Arguments,
              const std::function<void(double Seconds)>& EverySample = {}) {
  TRun run;
  const TCounters base = StreamCounters(*Lab.Core, RuleID);
  const auto start = Clock::now();
  std::atomic<bool> done{false};
  double received = -1;
  std::thread iperf([&] {
    received = Iperf(Lab, Arguments);
    done = true;
  });
  while (!done) {
    // A sample is dated halfway through its request: on a busy machine an answer can take a
    // good part of the sampling period, and the counters are read somewhere inside it.
    const auto asked = Clock::now();
    TCounters c = StreamCounters(*Lab.Core, RuleID);
    c.Seconds = std::chrono::duration<double>(asked + (Clock::now() - asked) / 2 - start).count();
    if (c.Recv < 0) c = base;  // no stream yet
    run.Samples.push_back(c);
    if (EverySample) EverySample(c.Seconds);
    std::this_thread::sleep_until(start + std::chrono::milliseconds(250 * static_cast<int>(run.Samples.size())));
  }
  iperf.join();
  run.Ok = received > 0;
  return run;
}

// The bridged lab with one rule on the client's port, changed by Adjust; the rule's ID.
uint32_t StartWithRule(TBridgedCore& Lab, const std::string& Name, long Rate,
                       const std::function<void(std::string&)>& Adjust) {
  Lab.StartWithBridge(Name, Rate, true, Adjust);
  return RuleID(*Lab.Core, Name);
}

void ExpectNear(double Got, double Want, const char* What) {
  EXPECT_NEAR(Got, Want, Want * kTolerance) << What;
}

TEST(QscorePenalties, ASizePenaltyHalvesTheRateOfAConnectionOnceItHasCarriedItsThreshold) {
  QS_SKIP_UNLESS_ROOT();
  TBridgedCore lab;
  uint32_t rule = 0;
  ASSERT_NO_FATAL_FAILURE(rule = StartWithRule(lab, "size penalty", kRate, [](std::string& f) {
    SetField(f, "sizepenalty", Penalty(5, 50));
  }));
  ASSERT_NE(rule, 0u);
  const TRun run = Transfer(lab, rule, "-t 13 -w 128K");
  ASSERT_TRUE(run.Ok) << lab.Core->Log();
  const auto [below, reached] = run.AroundTotal(5.0 * 1048576);
  ASSERT_NE(reached, nullptr) << "5 MiB never carried";
  ASSERT_GT(reached->Seconds, 4) << "5 MiB carried too soon for the full rate";
  // Up to the last sample that had not carried 5 MiB, and from a second after the first that had.
  const double before = run.DataRate(2, below->Seconds);
  const double after = run.DataRate(reached->Seconds + 1, 12.75);
  std::cout << Format("[e2e] size penalty 5 MiB / 50 %% at %ld B/s: %.0f B/s until %.1f to %.1f s (5 MiB carried), "
                      "then %.0f B/s\n", kRate, before, below->Seconds, reached->Seconds, after);
  ExpectNear(before, kRate, "until 5 MiB");
  ExpectNear(after, kRate * 0.5, "after 5 MiB");
  EXPECT_EQ(lab.Core->Stop(), 0) << lab.Core->Log();
}

TEST(QscorePenalties, AConnectionPenaltyHalvesTheRateOfEightParallelConnections) {
  QS_SKIP_UNLESS_ROOT();
  TBridgedCore lab;
  uint32_t rule = 0;
  ASSERT_NO_FATAL_FAILURE(rule = StartWithRule(lab, "connection penalty", kRate, [](std::string& f) {
    SetField(f, "connpenalty", Penalty(4, 50));
  }));
  ASSERT_NE(rule, 0u);
  // One data connection and the control connection first: 2 entries, no penalty. (The other
  // order would leave the eight in the table for the single one.)
  const TRun one = Transfer(lab, rule, "-t 6 -w 128K");
  ASSERT_TRUE(one.Ok) << lab.Core->Log();
  const TRun eight = Transfer(lab, rule, "-t 6 -w 128K -P 8");
  ASSERT_TRUE(eight.Ok) << lab.Core->Log();
  const double r1 = one.DataRate(2, 5.75), r8 = eight.DataRate(2, 5.75);
  std::cout << Format("[e2e] connection penalty 4 / 50 %% at %ld B/s: -P 1 %.0f B/s, -P 8 %.0f B/s in all "
                      "(%.3f of -P 1)\n", kRate, r1, r8, r8 / r1);
  ExpectNear(r1, kRate, "-P 1");
  ExpectNear(r8 / r1, 0.5, "-P 8 against -P 1");
  EXPECT_EQ(lab.Core->Stop(), 0) << lab.Core->Log();
}

TEST(QscorePenalties, ATimePenaltyDropsALongTransferToAQuarterAfterItsThreshold) {
  QS_SKIP_UNLESS_ROOT();
  TBridgedCore lab;
  uint32_t rule = 0;
  ASSERT_NO_FATAL_FAILURE(rule = StartWithRule(lab, "time penalty", kRate, [](std::string& f) {
    SetField(f, "timepenalty", Penalty(5, 25));
  }));
  ASSERT_NE(rule, 0u);
  const TRun run = Transfer(lab, rule, "-t 13 -w 128K");
  ASSERT_TRUE(run.Ok) << lab.Core->Log();
  // Older than 5 timer ticks: from 5 to 6 s after the connection's first frame.
  const double young = run.DataRate(2, 5), old = run.DataRate(7.5, 12.75);
  std::cout << Format("[e2e] time penalty 5 s / 25 %% at %ld B/s: %.0f B/s from 2 to 5 s, %.0f B/s from 7.5 s\n",
                      kRate, young, old);
  ExpectNear(young, kRate, "before 5 s");
  ExpectNear(old, kRate * 0.25, "after 5 s");
  EXPECT_EQ(lab.Core->Stop(), 0) << lab.Core->Log();
}

// Reads the settings, changes the named fields and stores them with XmlSetSettings.
void SetSettings(const TCore& Core, const std::vector<std::pair<std::string, std::string>>& Fields) {
  TAnswer got;
  ASSERT_TRUE(Core.Ask(Doc("XmlGetSettings"), got));
  ASSERT_EQ(got.Value, 1) << got.Message;
  pugi::xml_node item = got.Root().child("item");
  for (const auto& [name, value] : Fields) {
    pugi::xml_node n = item.child(name.c_str());
    ASSERT_TRUE(n) << name;
    n.text().set(value.c_str());
  }
  std::ostringstream xml;
  item.print(xml, "", pugi::format_raw);
  TAnswer set;
  ASSERT_TRUE(Core.Ask(Doc("XmlSetSettings", xml.str()), set));
  ASSERT_EQ(set.Value, 1) << set.Message;
}

TEST(QscoreFlood, SmallDatagramsAreChargedTheirPaddingAndCountedAtTheirLength) {
  QS_SKIP_UNLESS_ROOT();
  TBridgedCore lab;
  uint32_t rule = 0;
  ASSERT_NO_FATAL_FAILURE(rule = StartWithRule(lab, "flood", kRate, [](std::string& f) {
    SetField(f, "floodpenalty", "1");
  }));
  ASSERT_NE(rule, 0u);
  ASSERT_NO_FATAL_FAILURE(SetSettings(*lab.Core, {{"floodthreshold", "200"}, {"floodpadding", "1000"}}));
  constexpr double kFrame = 106;  // 64 bytes of payload, UDP, IPv4 and Ethernet headers
  constexpr double kCharged = 1106;  // min(106 + 1000, 1514)
  // About 6000 datagrams a second offered, some 900 let through.
  uint64_t frames0 = 0, frames1 = 0;
  double t0 = 0, t1 = 0;
  // The bytes counted per delivered frame come from readings taken while the link is quiet
  // (before the transfer and once it has ended), so the time between reading the interface and
  // asking the core cannot count frames on one side only.
  const uint64_t quietFrames0 = lab.Counter("rx_packets", true);
  const double quietCounted0 = StreamCounters(*lab.Core, rule).Total();
  const TRun run = Transfer(lab, rule, "-u -l 64 -b 3M -t 8", [&](double Seconds) {
    if (t0 == 0 && Seconds >= 2) {
      frames0 = lab.Counter("rx_packets", true);
      t0 = Seconds;
    } else if (t1 == 0 && Seconds >= 7.5) {
      frames1 = lab.Counter("rx_packets", true);
      t1 = Seconds;
    }
  });
  ASSERT_TRUE(run.Ok) << lab.Core->Log();
  ASSERT_GT(t1, t0);
  // What the rule still held when iperf3 ended leaves within MaxQueueSize frames at ~900 a second.
  uint64_t quietFrames1 = lab.Counter("rx_packets", true);
  ASSERT_TRUE(WaitUntil("the server's receive counter holds still", [&] {
    const uint64_t now = lab.Counter("rx_packets", true);
    const bool settled = now == quietFrames1;
    quietFrames1 = now;
    return settled;
  }, test::kWaitLimit, 500ms));
  const double quietCounted1 = StreamCounters(*lab.Core, rule).Total();
  const double delivered = static_cast<double>(frames1 - frames0) / (t1 - t0);
  const double perFrame = (quietCounted1 - quietCounted0) / static_cast<double>(quietFrames1 - quietFrames0);
  std::cout << Format("[e2e] flood control (threshold 200, padding 1000) at %ld B/s: %.1f frames/s delivered "
                      "(%.1f expected), %.1f bytes counted per delivered frame\n",
                      kRate, delivered, kRate / kCharged, perFrame);
  ExpectNear(delivered, kRate / kCharged, "frames per second");
  EXPECT_NEAR(perFrame, kFrame, 1) << "the counters count the real length";
  EXPECT_EQ(lab.Core->Stop(), 0) << lab.Core->Log();
}

// The connection count of the live usage: the rule has no penalty, so the table is fed only while
// a console asks for the live usage.
TEST(QscoreLiveUsage, ConnectionCountShowsEightDataConnectionsAndTheControlOneThenFallsToZero) {
  QS_SKIP_UNLESS_ROOT();
  TBridgedCore lab;
  const std::string name = "live connections";
  uint32_t rule = 0;
  ASSERT_NO_FATAL_FAILURE(rule = StartWithRule(lab, name, 4000000, {}));
  ASSERT_NE(rule, 0u);
  // The stream's count, -1 while the live usage does not list it.
  const auto connections = [&] {
    TAnswer a;
    if (!lab.Core->Ask(Doc("XmlGetRealTimeUsage", "<items>10</items>"), a) || a.Value != 1) return -2;
    const pugi::xml_node item = a.Root().child("items").child("item");
    return item ? item.child("conncount").text().as_int(-1) : -1;
  };
  EXPECT_LE(connections(), 0) << "no connection yet";  // and the console watches from now on
  std::vector<int> seen;
  std::mutex lock;
  const TRun run = Transfer(lab, rule, "-t 6 -w 128K -P 8", [&](double Seconds) {
    if (Seconds < 2 || Seconds > 5.5) return;
    const int n = connections();
    std::lock_guard g(lock);
    seen.push_back(n);
  });
  ASSERT_TRUE(run.Ok) << lab.Core->Log();
  const auto ended = Clock::now();
  ASSERT_FALSE(seen.empty());
  for (int n : seen) EXPECT_EQ(n, 9) << "during iperf3 -P 8";
  int now = -1;
  ASSERT_TRUE(WaitUntil("the live connection count is 0 again", [&] { return (now = connections()) == 0; }, 15s, 250ms))
      << "still " << now;
  const double fell = std::chrono::duration<double>(Clock::now() - ended).count();
  std::cout << Format("[e2e] live connection count during iperf3 -P 8: %d samples, all %d; 0 again %.1f s after "
                      "the end\n", static_cast<int>(seen.size()), seen.front(), fell);
  EXPECT_LE(fell, 12) << "entries live at most 10 s after their last frame";
  EXPECT_EQ(lab.Core->Stop(), 0) << lab.Core->Log();
}

}  // namespace
}  // namespace qs::e2e
