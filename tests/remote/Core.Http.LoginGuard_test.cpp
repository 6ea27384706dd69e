#include "core/remote/Core.Http.LoginGuard.h"

#include <gtest/gtest.h>

namespace qs {
namespace {

using namespace std::chrono_literals;
using TTime = THttpLoginGuard::TTime;

TEST(HttpLoginGuard, FreeFailuresThenOneCheckPerDelay) {
  THttpLoginGuard guard(3, 1000ms);
  const TTime t0{};
  const std::string src = "10.0.0.5";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(guard.NextCheck(src, t0), t0) << i;
    guard.Failed(src, t0);
  }
  // Three checks asked for at once are spread one second apart.
  EXPECT_EQ(guard.NextCheck(src, t0), t0);
  EXPECT_EQ(guard.NextCheck(src, t0), t0 + 1s);
  EXPECT_EQ(guard.NextCheck(src, t0), t0 + 2s);
  // Another source is not held back.
  EXPECT_EQ(guard.NextCheck("10.0.0.6", t0), t0);
  // Once the failures are a minute old, checks are free again.
  EXPECT_EQ(guard.NextCheck(src, t0 + 61s), t0 + 61s);
  EXPECT_EQ(guard.RecentFailures(src, t0 + 61s), 0u);
}

TEST(HttpLoginGuard, ReportsOncePerSourceAndMinuteWithTheCount) {
  THttpLoginGuard guard(5, 1000ms);
  const TTime t0{};
  EXPECT_EQ(guard.Failed("a", t0), 1u);
  EXPECT_EQ(guard.Failed("b", t0), 1u);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(guard.Failed("a", t0 + 10s));
  EXPECT_TRUE(guard.DueReports(t0 + 30s).empty());
  // The tail of the burst is reported once its minute is over, even without a new failure.
  const auto due = guard.DueReports(t0 + 60s);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0], (std::pair<std::string, unsigned>("a", 10)));
  EXPECT_FALSE(guard.Failed("a", t0 + 61s));
  EXPECT_EQ(guard.Failed("a", t0 + 121s), 2u);
}

TEST(HttpLoginGuard, SourcesAreAddressesOrIPv6Prefixes) {
  EXPECT_EQ(THttpLoginGuard::SourceOf("192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(THttpLoginGuard::SourceOf("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(THttpLoginGuard::SourceOf("2001:db8:1:2:bbbb::9"), "2001:db8:1:2::/64");
}

TEST(HttpLoginGuard, TableOfSourcesIsBounded) {
  THttpLoginGuard guard(1, 1000ms, 100);
  const TTime t0{};
  guard.Failed("attacker", t0 + 500s);
  for (int i = 0; i < 1000; ++i)
    guard.Failed("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                 t0 + std::chrono::seconds(i % 400));
  // Quiet sources made room; the recent one is still known and still held back.
  EXPECT_EQ(guard.NextCheck("attacker", t0 + 501s), t0 + 501s);
  EXPECT_EQ(guard.NextCheck("attacker", t0 + 501s), t0 + 502s);
}

}  // namespace
}  // namespace qs
