// qscore with its metrics endpoint on the sim driver: enabled by the configuration, with or
// without a login, and kept off (with an error in the log) when its password file is unsafe.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "tests/e2e/E2E.Core.h"

namespace qs::e2e {
namespace {

// The port the log names, or 0.
uint16_t MetricsPortOf(const TCore& Core) {
  // Yields 0 both when the endpoint is off and when its line is not logged yet, so a caller
  // expecting a port has to poll. The log is copied into a local because the matches point into
  // it.
  std::smatch m;
  const std::string log = Core.Log();
  if (!std::regex_search(log, m, std::regex("Metrics endpoint listening on [^ ]+ port ([0-9]+)"))) return 0;
  return static_cast<uint16_t>(std::stoi(m[1]));
}

TCommandResult Scrape(const TCore& Core, uint16_t Port, const std::string& Auth = "") {
  // The -w option appends a newline and the status code to the body, so callers test the end of
  // Output for the status. Without -f, curl still delivers that output for a 401 or 403.
  return test::RunCommand(Core.Prefix() + "curl -s -m 10 -w '\\n%{http_code}' " + (Auth.empty() ? "" : "-u " + ShellQuote(Auth) + " ") +
                         "http://127.0.0.1:" + std::to_string(Port) + "/metrics");
}

TEST(QscoreMetrics, OffUnlessEnabled) {
  TCore core;
  ASSERT_TRUE(core.Start()) << core.Log();
  EXPECT_EQ(MetricsPortOf(core), 0) << core.Log();
  EXPECT_EQ(core.Stop(), 0);
}

TEST(QscoreMetrics, WithBasicAuthenticationFromAPasswordFile) {
  TTempDir tmp;
  const std::string file = tmp.File("metrics.pw");
  // The file ends in a newline that the accepted login below does not contain, so the test also
  // shows that the line ending is not part of the password.
  test::WriteFile(file, "scrape-secret\n");
  ::chmod(file.c_str(), 0600);
  TCore core("[Driver]\nBackend=sim\n[Metrics]\nEnabled=1\nPort=0\nUser=prometheus\nPasswordFile=" + file + "\n");
  ASSERT_TRUE(core.Start()) << core.Log();
  // Start() returning true does not guarantee that the port is logged, so the port is polled
  // before it is used.
  ASSERT_TRUE(WaitUntil("the core logs its metrics port", [&] { return MetricsPortOf(core) != 0; })) << core.Log();
  const uint16_t port = MetricsPortOf(core);
  EXPECT_NE(core.Log().find("with basic authentication"), std::string::npos);
  // The three requests separate the outcomes: no login gives 401, a wrong password 403, the right
  // one 200.
  auto r = Scrape(core, port);
  EXPECT_TRUE(r.Output.ends_with("401")) << r.Output;
  r = Scrape(core, port, "prometheus:wrong");
  EXPECT_TRUE(r.Output.ends_with("403")) << r.Output;
  r = Scrape(core, port, "prometheus:scrape-secret");
  EXPECT_TRUE(r.Output.ends_with("200")) << r.Output;
  EXPECT_NE(r.Output.find("qs_build_info{version=\""), std::string::npos) << r.Output;
  // Checked after both the refused and the accepted logins, so it covers what each of them logged.
  EXPECT_EQ(core.Log().find("scrape-secret"), std::string::npos) << "the password is in the log";
  EXPECT_EQ(core.Stop(), 0);
}

TEST(QscoreMetrics, UnsafePasswordFileKeepsItOff) {
  TTempDir tmp;
  const std::string file = tmp.File("metrics.pw");
  test::WriteFile(file, "scrape-secret\n");
  ::chmod(file.c_str(), 0644);
  // The configuration equals that of the previous test; the file mode, 0644 instead of 0600, is
  // what makes the difference.
  TCore core("[Driver]\nBackend=sim\n[Metrics]\nEnabled=1\nPort=0\nUser=prometheus\nPasswordFile=" + file + "\n");
  ASSERT_TRUE(core.Start()) << core.Log();
  // Waiting for this message first gives the port check below its meaning: a 0 then means off, not
  // merely not logged yet.
  ASSERT_TRUE(WaitUntil("the core logs that the endpoint stays off",
                        [&] { return core.Log().find("The metrics endpoint stays off") != std::string::npos; }))
      << core.Log();
  EXPECT_NE(core.Log().find("mode 0644 lets other users read or change it"), std::string::npos) << core.Log();
  EXPECT_EQ(MetricsPortOf(core), 0);
  EXPECT_EQ(core.Stop(), 0) << "the core itself runs on";
}

}  // namespace
}  // namespace qs::e2e
