// The metrics endpoint over a real store and a real HTTP client: what it shows of rules and
// streams, the text format (checked by promtool when it is installed), its login and methods.

#include "core/remote/Core.Metrics.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>

#include "core/base/Core.Timer.h"
#include "core/engine/Core.Sender.h"
#include "core/engine/Core.ThreadInfo.h"
#include "tests/remote/CommandServerFixture.h"
#include "tests/support/Support.Clock.h"
#include "tests/support/Support.Files.h"

namespace qs {
namespace {

class MetricsTest : public ::testing::Test {
 protected:
  // Core can use Dir's path here because Dir is declared before it and is therefore built first
  // and destroyed later.
  MetricsTest() : Core(Dir.Path().string()) {
    Core.Reload();
    auto clock = std::make_unique<test::TManualTickClock>();
    // The pointer is taken before the move, as the unique_ptr is empty afterwards. The tests use
    // it to advance the time by hand.
    Clock = clock.get();
    Timer = std::make_unique<TCoreTimer>(std::move(clock));
  }
  ~MetricsTest() override { Timer.reset(); }

  // A rule with one stream of 10.0.0.2 whose figures are set by hand.
  TCoreRuleStreamItem& AddRuleWithStream(const std::string& Name, int32_t Rate) {
    // The database lock is taken before the rules lock, and both are held until the stream is in
    // place. The returned reference outlives them, so a caller that changes figures has to lock
    // Core.Rules again.
    TSQLiteLock db(Core.DB);
    std::lock_guard lock(Core.Rules);
    auto rule = std::make_unique<TCoreRuleItem>();
    rule->Name = Name;
    rule->Enabled = true;
    // The send rate is half the receive rate, so mixed-up directions show: a Rate of 2000 must
    // appear as 2000 for recv and 1000 for send.
    rule->RateValue = TRuleRateValue(Rate, Rate / 2);
    TCoreRuleItem& r = Core.Rules.AddItem(std::move(rule));
    auto stream = std::make_unique<TCoreRuleStreamItem>(r, TIPAddr("10.0.0.2"));
    // Gives the stream of rule 1 the ID 41. Keeping the two ranges apart shows at once when a
    // rule's ID ends up in a stream's label.
    stream->ID = 40 + r.ID;
    return r.Streams.Add(std::move(stream));
  }

  // The server gets the timer as a bare pointer, so it must not outlive the fixture. Options is a
  // copy, which lets the port be overridden with 0 for a free one.
  std::unique_ptr<TCoreMetricsServer> Server(TCoreMetricsOptions Options = {}) {
    Options.Port = 0;
    auto s = std::make_unique<TCoreMetricsServer>(
        TCoreMetricsSources{.Store = Core.Store, .Registry = Registry, .Sender = Sender, .Timer = Timer.get()}, Options);
    s->Activate();
    return s;
  }

  // The sample of the family whose labels contain every part of Labels, or -1.
  static double Sample(const std::string& Text, const std::string& Family, const std::string& Labels) {
    // Group 1 is the text between the braces, group 2 the value. Samples without labels, values
    // such as NaN, and label values that contain a closing brace do not match.
    const std::regex line("^" + Family + R"(\{([^}]*)\} ([0-9.e+-]+)$)");
    std::istringstream in(Text);
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      if (!std::regex_match(l, m, line)) continue;
      bool all = true;
      std::istringstream parts(Labels);
      // The parts are separated by semicolons and looked up one by one, so their order doesn't
      // matter. For stream_id="41";direction="send" both pieces must occur in the label text, and
      // the first line that has them wins.
      for (std::string p; std::getline(parts, p, ';');) all = all && m[1].str().find(p) != std::string::npos;
      if (all) return std::stod(m[2]);
    }
    // No figure in these tests is negative, so -1 tells a missing sample from one that is 0.
    return -1;
  }

  test::TTempDir Dir;
  testkit::TCommandServerCore Core;
  TCoreThreadInfoList Registry;
  TCoreFrameSender Sender;
  test::TManualTickClock* Clock = nullptr;  // owned by Timer
  std::unique_ptr<TCoreTimer> Timer;
};

TEST_F(MetricsTest, StreamsAndRulesWithTheirFigures) {
  TCoreRuleStreamItem& a = AddRuleWithStream("web \"office\"", 100000);
  TCoreRuleStreamItem& b = AddRuleWithStream("bulk", 2000);
  {
    std::lock_guard lock(Core.Rules);
    // Larger than 32 bits can hold, and written with all its digits: a value cut to 32 bits or
    // rounded to a few digits would fail the comparison.
    a.RecvBytes = 123456789012;
    a.SendBytes = 42;
    a.RecvSamples.Samples.fill(3000);   // a mean of 3000 B/s
    a.SendSamples.Samples.back() = 61;  // 61 / 30 = 2 (integer mean)
    a.RecvDrops.Overflow = 7;
    a.SendDrops.Blocked = 2;
    TCoreRuleQueueItem waiting{};
    a.RecvQueue.Push(waiting, 1);
    a.RecvQueue.Push(waiting, 2);
    b.SendBytes = 5;
    b.RecvSamples.Samples.fill(1000);
    // Three different keys make three connections, which the stream and its rule must both report.
    for (uint32_t key : {11u, 12u, 13u}) a.Connections.Touch(key, 60, 1);
    b.Connections.Touch(14, 60, 1);
  }
  // Collect() is called directly, without HTTP. The temporary server stops at the end of this
  // statement, while the text stays.
  const std::string text = Server()->Collect();
  struct Row {
    const char* Family;
    std::string Labels;
    double Value;
  };
  const std::string web = "rule=\"web \\\"office\\\"\"";  // the name's quotes escaped
  // The figures are chosen so that sums can be told from single values: the overall receive rate
  // is 3000 + 1000 = 4000, while the send rate stays 2 because the second stream has sent samples
  // of zero. A drop reason that never occurred is still exported, as 0.
  const Row rows[] = {
      {"qs_stream_bytes_total", "stream_id=\"41\";address=\"10.0.0.2\";direction=\"recv\"", 123456789012.0},
      {"qs_stream_bytes_total", "stream_id=\"41\";direction=\"send\"", 42},
      {"qs_stream_rate_bytes_per_second", "stream_id=\"41\";direction=\"recv\"", 3000},
      {"qs_stream_rate_bytes_per_second", "stream_id=\"41\";direction=\"send\"", 2},
      {"qs_stream_queued_frames", "stream_id=\"41\";direction=\"recv\"", 2},
      {"qs_stream_dropped_frames_total", "stream_id=\"41\";direction=\"recv\";reason=\"overflow\"", 7},
      {"qs_stream_dropped_frames_total", "stream_id=\"41\";direction=\"send\";reason=\"blocked\"", 2},
      {"qs_stream_dropped_frames_total", "stream_id=\"41\";direction=\"send\";reason=\"penalty\"", 0},
      {"qs_stream_connections", "stream_id=\"41\"", 3},
      {"qs_rule_connections", "rule_id=\"1\"", 3},
      {"qs_rule_connections", "rule_id=\"2\"", 1},
      {"qs_rule_bytes_total", "rule_id=\"1\";direction=\"recv\"", 123456789012.0},
      {"qs_rule_bytes_total", web + ";direction=\"send\"", 42},
      {"qs_rule_limit_bytes_per_second", "rule_id=\"2\";direction=\"recv\"", 2000},
      {"qs_rule_limit_bytes_per_second", "rule_id=\"2\";direction=\"send\"", 1000},
      {"qs_rule_streams", "rule_id=\"2\"", 1},
      {"qs_rate_bytes_per_second", "direction=\"recv\"", 4000},
      {"qs_rate_bytes_per_second", "direction=\"send\"", 2},
      {"qs_usage_flush_duration_seconds_bucket", "le=\"+Inf\"", 0},
  };
  for (const Row& r : rows) EXPECT_EQ(Sample(text, r.Family, r.Labels), r.Value) << r.Family << " " << r.Labels << "\n" << text;
  // Every family is announced once, before its samples.
  for (const char* family : {"qs_stream_bytes_total", "qs_rule_dropped_frames_total", "qs_usage_flush_duration_seconds"}) {
    // The space after the name keeps a longer family name with the same beginning from matching.
    const std::string type = std::string("# TYPE ") + family + " ";
    EXPECT_NE(text.find(type), std::string::npos) << family;
    // The first and the last occurrence are the same place, so there is exactly one.
    EXPECT_EQ(text.find(type), text.rfind(type)) << family;
  }
  // A flush shows in the histogram.
  Core.Usage.FlushUsage();
  // The +Inf bucket counts every observation, so one flush moves it from 0 to 1. It is read
  // through a new server, so the count must live outside the server object.
  EXPECT_EQ(Sample(Server()->Collect(), "qs_usage_flush_duration_seconds_bucket", "le=\"+Inf\""), 1);

  // GTEST_SKIP leaves the test at this point; the checks above have run by then, and their
  // failures still count.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool is not installed";
  test::WriteFile(Dir.Path() / "metrics.txt", text);
  const std::string cmd = "promtool check metrics < " + Dir.File("metrics.txt") + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  // Reads to the end before pclose(), so promtool can't block on a full pipe while the test waits
  // for it to exit.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << out;
  EXPECT_EQ(out, "") << "promtool found lint problems";
}

TEST_F(MetricsTest, HttpMethodsPathsAndLogin) {
  AddRuleWithStream("web", 1000);
  auto open = Server();
  httplib::Client c("127.0.0.1", open->GetBoundPorts().at(0));
  EXPECT_EQ(open->LastScrapeTick(), 0u);
  // Moves off tick 0, since a scrape at tick 0 could not be told from no scrape at all.
  Clock->AdvanceTo(*Timer, 2);
  auto r = c.Get("/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), TCoreMetricsServer::kContentType);
  EXPECT_NE(r->body.find("qs_rule_enabled{rule_id=\"1\",rule=\"web\"} 1"), std::string::npos) << r->body;
  EXPECT_EQ(open->LastScrapeTick(), 2u) << "a scrape counts as watching the live figures";
  EXPECT_EQ(c.Get("/")->status, 200);
  EXPECT_EQ(c.Get("/other")->status, 404);
  EXPECT_EQ(c.Post("/metrics", "", "text/plain")->status, 405);
  // gzip for a client that asks for it.
  httplib::Headers gzip = {{"Accept-Encoding", "gzip"}};
  // Otherwise httplib would unpack the answer on its own; the test is about what was sent.
  c.set_decompress(false);
  r = c.Get("/metrics", gzip);
  EXPECT_EQ(r->get_header_value("Content-Encoding"), "gzip");
  open.reset();

  auto locked = Server({.User = "prometheus", .Password = "scrape-pw"});
  httplib::Client l("127.0.0.1", locked->GetBoundPorts().at(0));
  struct Row {
    const char* User;
    const char* Pass;
    int Status;
  };
  // No login gives 401 and a wrong one 403. "scrape-p" is the right password without its last
  // letter, so a comparison that stops at the shorter length would let it in.
  for (const Row& row : {Row{nullptr, nullptr, 401}, Row{"prometheus", "wrong", 403}, Row{"admin", "scrape-pw", 403},
                         Row{"prometheus", "scrape-p", 403}, Row{"prometheus", "scrape-pw", 200}}) {
    httplib::Client client("127.0.0.1", locked->GetBoundPorts().at(0));
    if (row.User) client.set_basic_auth(row.User, row.Pass);
    const auto res = client.Get("/metrics");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, row.Status) << (row.User ? row.User : "(none)") << ":" << (row.Pass ? row.Pass : "");
    if (row.Status != 200) {
      // A refusal must not carry any metric in its body.
      EXPECT_EQ(res->body.find("qs_"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace qs

namespace qs {
namespace {

// The dashboard in docs/ asks only for families the endpoint exports, in valid PromQL.
TEST_F(MetricsTest, TheDashboardQueriesWhatTheEndpointExports) {
  AddRuleWithStream("web", 1000);
  const std::string text = Server()->Collect();
  const std::string dashboard = test::ReadFile(std::string(QS_SOURCE_DIR) + "/docs/grafana/quelstream-dashboard.json");
  ASSERT_FALSE(dashboard.empty());
  std::vector<std::string> exprs;
  // Matches a whole JSON string, taking a backslash together with the character after it, so an
  // escaped quote inside the query doesn't end the match.
  const std::regex expr(R"re("expr": "((?:[^"\\]|\\.)*)")re");
  for (auto it = std::sregex_iterator(dashboard.begin(), dashboard.end(), expr); it != std::sregex_iterator(); ++it) {
    std::string e = (*it)[1];
    // Turns the JSON form direction=\"recv\" back into direction="recv". Other JSON escapes are
    // left as they are.
    e = std::regex_replace(e, std::regex(R"(\\")"), "\"");
    exprs.push_back(e);
  }
  // Without this, a changed dashboard layout that the pattern no longer matches would leave the
  // loop below with nothing to check, and the test would pass.
  ASSERT_GT(exprs.size(), 10u);
  const std::regex name(R"(\bqs_[a-z_]+)");
  for (const std::string& e : exprs)
    for (auto it = std::sregex_iterator(e.begin(), e.end(), name); it != std::sregex_iterator(); ++it) {
      // A histogram is announced under its base name, while queries use its parts:
      // qs_usage_flush_duration_seconds_bucket has to be looked up as
      // qs_usage_flush_duration_seconds.
      const std::string family = std::regex_replace(it->str(), std::regex("_(bucket|sum|count)$"), "");
      EXPECT_NE(text.find("# TYPE " + family + " "), std::string::npos) << it->str() << " in " << e;
    }
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool is not installed";
  // promtool checks rule files, not single queries, so each query is wrapped as a recording rule
  // with a numbered name.
  std::string rules = "groups:\n- name: dashboard\n  rules:\n";
  for (size_t i = 0; i < exprs.size(); ++i) {
    // Inside a single-quoted YAML string a quote is written twice; backslashes and double quotes
    // need no change there.
    std::string quoted = std::regex_replace(exprs[i], std::regex("'"), "''");
    rules += "  - record: dashboard:expr" + std::to_string(i) + "\n    expr: '" + quoted + "'\n";
  }
  test::WriteFile(Dir.Path() / "rules.yml", rules);
  const std::string cmd = "promtool check rules " + Dir.File("rules.yml") + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // The generated rules are printed with promtool's output, so a numbered rule in its message can
  // be traced back to its query.
  EXPECT_EQ(::pclose(p), 0) << out << rules;
}

}  // namespace
}  // namespace qs
