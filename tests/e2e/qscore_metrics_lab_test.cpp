// The metrics endpoint with real traffic through the bridged lab: during an iperf3 transfer its
// byte counters lie between two readings of XmlGetStreams taken around the scrape, its rates
// equal what XmlGetRealTimeUsage answers around it, and promtool accepts the text.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <numeric>
#include <regex>
#include <thread>

#include "tests/e2e/E2E.BridgedLab.h"

namespace qs::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Holds either byte totals or rates in bytes per second, depending on which function filled it.
struct TFigures {
  uint64_t Recv = 0, Send = 0;
};

// recvbytes and sendbytes of the stream from XmlGetStreams.
bool StreamBytes(const TCore& Core, uint32_t RuleID, uint32_t& StreamID, TFigures& F) {
  TAnswer a;
  // Returns false both when the command fails and when the rule has no stream yet, leaving
  // StreamID and F unchanged. The first item is the one used, so the rule under test should have a
  // single stream.
  if (!Core.Ask(Doc("XmlGetStreams", "<id>" + std::to_string(RuleID) + "</id>"), a) || a.Value != 1) return false;
  const pugi::xml_node item = a.Root().child("items").child("item");
  if (!item) return false;
  StreamID = item.child("id").text().as_uint();
  F = {item.child("recvbytes").text().as_ullong(), item.child("sendbytes").text().as_ullong()};
  return true;
}

// The mean of a comma text of 30 samples (the leading zeros are left out of the text).
uint64_t MeanOf(const std::string& Samples) {
  uint64_t sum = 0;
  std::stringstream in(Samples);
  for (std::string v; std::getline(in, v, ',');) sum += std::stoull(v);
  // Dividing by 30 rather than by the number of values counts the omitted zeros: "300,600" gives
  // 900 / 30 = 30, not 450. The division drops the fraction, and an empty text gives 0.
  return sum / 30;
}

// The stream's live rates and the totals from XmlGetRealTimeUsage.
bool LiveRates(const TCore& Core, uint32_t StreamID, TFigures& Stream, TFigures& Total) {
  TAnswer a;
  if (!Core.Ask(Doc("XmlGetRealTimeUsage", "<items>100</items>"), a) || a.Value != 1) return false;
  // Cleared first, so a stream the answer does not list reads as 0/0 although the function still
  // returns true.
  Stream = {};
  for (pugi::xml_node item : a.Root().child("items").children("item"))
    if (item.child("id").text().as_uint() == StreamID)
      Stream = {MeanOf(item.child("recvsamples").child_value("asstring")),
                MeanOf(item.child("sendsamples").child_value("asstring"))};
  // The totals arrive as finished figures and need no averaging, unlike the per-stream sample
  // texts.
  Total = {a.Root().child("in").text().as_ullong(), a.Root().child("out").text().as_ullong()};
  return true;
}

// The value of one sample of the exposition text, or -1.
double Sample(const std::string& Text, const std::string& Family, const std::string& Stream, const std::string& Direction) {
  // regex_match below must cover the whole line, so comment lines and families whose names merely
  // begin with Family are skipped. The value pattern admits no minus sign, which keeps -1 free to
  // mean "not found".
  const std::regex line("^" + Family + R"(\{([^}]*)\} ([0-9.e+]+)$)");
  std::istringstream in(Text);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) continue;
    const std::string labels = m[1];
    // The closing quote is part of the search text, so stream 1 does not match stream_id="12". An
    // empty Stream drops this condition, and the first line with the right direction is taken.
    if ((Stream.empty() || labels.find("stream_id=\"" + Stream + "\"") != std::string::npos) &&
        labels.find("direction=\"" + Direction + "\"") != std::string::npos)
      return std::stod(m[2]);
  }
  return -1;
}

TEST(QscoreMetricsLab, CountersAndRatesMatchTheCommandsDuringATransfer) {
  QS_SKIP_UNLESS_ROOT();
  TBridgedCore lab;
  // Appended before StartWithBridge, because the log read right after that call must already name
  // the port. With Port=0 the number is not known beforehand, hence the search in the log.
  std::ofstream(lab.Core->Config, std::ios::app) << "[Metrics]\nEnabled=1\nPort=0\n";
  ASSERT_NO_FATAL_FAILURE(lab.StartWithBridge("metrics lab", 2000000, true));
  std::smatch m;
  // A named copy is needed: the matches in m point into this string and are read again when the
  // URL is built.
  const std::string log = lab.Core->Log();
  ASSERT_TRUE(std::regex_search(log, m, std::regex("Metrics endpoint listening on 127.0.0.1 port ([0-9]+)"))) << log;
  const std::string url = "http://127.0.0.1:" + m[1].str() + "/metrics";
  // With -f curl exits with an error on an HTTP error status, so an error page is not handed on as
  // metrics text.
  const auto scrape = [&] { return test::MustRun(lab.Core->Prefix() + "curl -sf -m 10 " + url); };
  const uint32_t ruleID = lab.Core->Rules().at(0).ID;

  // Written by the iperf thread and read after join(), so it needs no atomic. The 14 s transfer
  // outlasts the 5 s wait plus three accepted rounds of at most about 1.6 s each, roughly 9.8 s.
  double received = -1;
  std::thread iperf([&] { received = Iperf(lab, "-t 14"); });
  // The samples fill for a few seconds first.
  std::this_thread::sleep_for(5s);
  int compared = 0;
  // Rounds that took too long are not counted, so up to 20 attempts are made to get three
  // comparisons.
  for (int attempt = 0; attempt < 20 && compared < 3; ++attempt) {
    std::this_thread::sleep_for(700ms);
    uint32_t streamID = 0;
    TFigures before, after, live1, live2, total1, total2;
    const auto t0 = Clock::now();
    // The order of the five readings matters: byte counters on the outside, rates inside them, the
    // scrape in the middle. Counters only grow, so the scraped value must lie between the outer
    // two.
    ASSERT_TRUE(StreamBytes(*lab.Core, ruleID, streamID, before));
    ASSERT_TRUE(LiveRates(*lab.Core, streamID, live1, total1));
    const std::string text = scrape();
    ASSERT_TRUE(LiveRates(*lab.Core, streamID, live2, total2));
    ASSERT_TRUE(StreamBytes(*lab.Core, ruleID, streamID, after));
    // A rate changes once a second: within less than a second the scrape saw one of the two.
    if (Clock::now() - t0 > 900ms) continue;
    const std::string id = std::to_string(streamID);
    const double recv = Sample(text, "qs_stream_bytes_total", id, "recv");
    const double send = Sample(text, "qs_stream_bytes_total", id, "send");
    // The bounds are inclusive because no frame need arrive between two readings. A sample missing
    // from the text is -1 and fails this lower bound.
    EXPECT_GE(recv, before.Recv) << text;
    EXPECT_LE(recv, after.Recv) << text;
    EXPECT_GE(send, before.Send) << text;
    EXPECT_LE(send, after.Send) << text;
    // Without this check, a stream that carried nothing would pass the comparisons above as 0 <= 0
    // <= 0.
    EXPECT_GT(after.Recv + after.Send, 1000000u) << "the transfer passes the rule";
    for (const auto& [dir, a, b] : {std::tuple{"recv", live1.Recv, live2.Recv}, std::tuple{"send", live1.Send, live2.Send}}) {
      const double rate = Sample(text, "qs_stream_rate_bytes_per_second", id, dir);
      // The match is exact, not a range: with live rates of 1500000 and 1600000, a metric of
      // 1600000 passes and 1550000 fails.
      EXPECT_TRUE(rate == static_cast<double>(a) || rate == static_cast<double>(b))
          << dir << ": metrics " << rate << ", XmlGetRealTimeUsage " << a << " and " << b;
    }
    const double in = Sample(text, "qs_rate_bytes_per_second", "", "recv");
    EXPECT_TRUE(in == static_cast<double>(total1.Recv) || in == static_cast<double>(total2.Recv))
        << "total in: metrics " << in << ", XmlGetRealTimeUsage " << total1.Recv << " and " << total2.Recv;
    EXPECT_GT(live2.Recv + live2.Send, 100000u) << "the live rate shows the transfer";

    std::cout << "stream " << id << " bytes: XmlGetStreams recv " << before.Recv << " <= metrics " << std::fixed
              << std::setprecision(0) << recv << " <= " << after.Recv << ", send " << before.Send << " <= " << send
              << " <= " << after.Send << "; rate recv: XmlGetRealTimeUsage " << live1.Recv << "/" << live2.Recv
              << ", metrics " << Sample(text, "qs_stream_rate_bytes_per_second", id, "recv") << " B/s; rate send: "
              << live1.Send << "/" << live2.Send << ", metrics " << Sample(text, "qs_stream_rate_bytes_per_second", id, "send")
              << " B/s; total in "
              << total1.Recv << "/" << total2.Recv << ", metrics " << in << "\n";
    // Runs after the time check, so the time promtool takes cannot cause this round to be
    // discarded.
    if (compared == 0) {
      test::WriteFile(lab.Core->Dir.Path() / "metrics.txt", text);
      const auto check = test::RunCommand("promtool check metrics < " + ShellQuote(lab.Core->Dir.File("metrics.txt")));
      EXPECT_EQ(check.ExitCode, 0) << check.Output;
      EXPECT_EQ(check.Output, "") << "promtool found lint problems";
    }
    ++compared;
  }
  // Must come before received is read; the join also makes the thread's write visible here.
  iperf.join();
  EXPECT_EQ(compared, 3) << "no scrape fitted in one second between the commands";
  EXPECT_GT(received, 0) << "iperf3 failed";
}

}  // namespace
}  // namespace qs::e2e
