// The [Metrics] section of qscore.conf.
#include <gtest/gtest.h>

#include "core/host/Core.Config.h"

namespace qs {
namespace {

TEST(CoreConfigMetrics, OffByDefaultOnLoopback) {
  const TCoreConfig c = TCoreConfig::Parse("");
  EXPECT_FALSE(c.MetricsEnabled);
  EXPECT_EQ(c.MetricsPort, 9701);
  EXPECT_EQ(c.MetricsAddress, "127.0.0.1");
  EXPECT_EQ(c.MetricsUser, "");
}

TEST(CoreConfigMetrics, KeysAndBadValues) {
  const TCoreConfig c = TCoreConfig::Parse(
      "[Metrics]\nEnabled=yes\nPort=9100 ; beside the node exporter\nAddress=\nUser=prometheus\n"
      "PasswordFile=/etc/quelstream/metrics.password\n");
  // front() is evaluated only when the expectation fails, so it is not called on an empty list.
  EXPECT_TRUE(c.Warnings.empty()) << c.Warnings.front();
  EXPECT_TRUE(c.MetricsEnabled);
  EXPECT_EQ(c.MetricsPort, 9100);
  EXPECT_EQ(c.MetricsAddress, "") << "empty: every address";
  EXPECT_EQ(c.MetricsUser, "prometheus");
  EXPECT_EQ(c.MetricsPasswordFile, "/etc/quelstream/metrics.password");

  // Each text holds one fault: a word that is no yes or no, a port above 65535, and a port that is
  // no number.
  for (const char* bad : {"[Metrics]\nEnabled=perhaps\n", "[Metrics]\nPort=70000\n", "[Metrics]\nPort=x\n"}) {
    const TCoreConfig b = TCoreConfig::Parse(bad);
    ASSERT_EQ(b.Warnings.size(), 1u) << bad;
    EXPECT_NE(b.Warnings[0].find("cannot be read; the default is kept"), std::string::npos) << b.Warnings[0];
    EXPECT_FALSE(b.MetricsEnabled);
    EXPECT_EQ(b.MetricsPort, 9701);
  }
  // An unknown key gets its own wording, apart from that of an unreadable value.
  const TCoreConfig u = TCoreConfig::Parse("[Metrics]\nPassword=secret\n");
  ASSERT_EQ(u.Warnings.size(), 1u);
  EXPECT_NE(u.Warnings[0].find("Unknown configuration key Password in [Metrics]"), std::string::npos);
}

}  // namespace
}  // namespace qs
