// The files the Debian package installs beside the programs.
#include <gtest/gtest.h>

#include "core/host/Core.Config.h"
#include "tests/remote/RemoteTestKit.h"

namespace qs {
namespace {

// The shipped configuration names only keys the core knows and gives each its default, so a
// fresh installation starts exactly as a core without a file would.
TEST(PackagedConfigurationTest, ParsesWithoutWarningsToTheDefaults) {
  const TCoreConfig c = TCoreConfig::Load(QS_SOURCE_DIR "/packaging/qscore.conf");
  EXPECT_TRUE(c.Warnings.empty()) << c.Warnings.front();
  const TCoreConfig d;
  EXPECT_EQ(c.CommandPort, d.CommandPort);
  EXPECT_EQ(c.CommandAddress, d.CommandAddress);
  EXPECT_EQ(c.DataDir, d.DataDir);
  EXPECT_EQ(c.Backend, d.Backend);
  EXPECT_TRUE(c.Bind.empty());
  EXPECT_EQ(c.MTUDecrement, d.MTUDecrement);
  EXPECT_EQ(c.StartupMode, d.StartupMode);
  EXPECT_EQ(c.MetricsEnabled, d.MetricsEnabled);
  EXPECT_EQ(c.MetricsPort, d.MetricsPort);
  EXPECT_EQ(c.MetricsAddress, d.MetricsAddress);
  EXPECT_EQ(c.MetricsUser, d.MetricsUser);
  EXPECT_EQ(c.MetricsPasswordFile, d.MetricsPasswordFile);
}

}  // namespace
}  // namespace qs
