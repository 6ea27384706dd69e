/*
 * Checks how configuration text becomes a TCoreConfig: the defaults, the values read, and a
 * warning for what cannot be used. Most tests hand text straight to Parse; two go through Load,
 * which also fills Path. Parsing does not stop at a bad line: the field keeps its default and
 * Warnings gains an entry, so the tests check both together.
 */
#include "core/host/Core.Config.h"

#include <gtest/gtest.h>

#include "tests/support/Support.Files.h"

namespace qs {
namespace {

TEST(CoreConfig, DefaultsWhenFileIsMissing) {
  TCoreConfig c = TCoreConfig::Load("/nonexistent/qscore.conf");
  EXPECT_EQ(c.CommandPort, 8701);
  EXPECT_EQ(c.DataDir, "/var/lib/Ostravel/Quelstream");
  EXPECT_EQ(c.Backend, "linux");
  EXPECT_TRUE(c.Bind.empty());
  EXPECT_TRUE(c.Warnings.empty());
  // Path stays empty when no file was read; LoadRecordsThePath covers the other case.
  EXPECT_TRUE(c.Path.empty());
}

TEST(CoreConfig, ReadsEveryKeyWithCommentsAndBlanks) {
  // The blank inside "/tmp/qs data" is kept, while the run of blanks before ";" is trimmed, so
  // Backend is exactly "sim". In Bind, "+stack" is cut off the interface name and sets WithStack
  // for that entry only.
  TCoreConfig c = TCoreConfig::Parse(
      "# core\n[Parameters]\nCommandPort = 9000\nDataDir=/tmp/qs data\n\n"
      "[Driver]\nBackend=sim          ; or linux\nBind=eth1, eth2+stack ; two\nMTUDecrement=40\nStartupMode=1\n");
  EXPECT_EQ(c.CommandPort, 9000);
  EXPECT_EQ(c.DataDir, "/tmp/qs data");
  EXPECT_EQ(c.Backend, "sim");
  ASSERT_EQ(c.Bind.size(), 2u);
  EXPECT_EQ(c.Bind[0].InterfaceName, "eth1");
  EXPECT_FALSE(c.Bind[0].WithStack);
  EXPECT_EQ(c.Bind[1].InterfaceName, "eth2");
  EXPECT_TRUE(c.Bind[1].WithStack);
  EXPECT_EQ(c.MTUDecrement, 40);
  EXPECT_EQ(c.StartupMode, 1);
  EXPECT_TRUE(c.Warnings.empty());
}

TEST(CoreConfig, QueueManagementIsOnByDefaultAndCanBeTunedOrTurnedOff) {
  const TCoreConfig d = TCoreConfig::Parse("");
  EXPECT_TRUE(d.QueueManagement);
  EXPECT_TRUE(d.QueueECN);
  EXPECT_EQ(d.QueueTargetUs, 300u);
  EXPECT_EQ(d.QueueIntervalUs, 5000u);
  const TCoreConfig c =
      TCoreConfig::Parse("[Driver]\nQueueManagement=0\nQueueECN=no\nQueueTargetUs=500\nQueueIntervalUs=10000\n");
  EXPECT_FALSE(c.QueueManagement);
  EXPECT_FALSE(c.QueueECN);
  EXPECT_EQ(c.QueueTargetUs, 500u);
  EXPECT_EQ(c.QueueIntervalUs, 10000u);
  EXPECT_TRUE(c.Warnings.empty());
  // A target of 0 is refused although it is a number, so two bad values give two warnings and both
  // defaults stay.
  const TCoreConfig bad = TCoreConfig::Parse("[Driver]\nQueueManagement=sometimes\nQueueTargetUs=0\n");
  EXPECT_TRUE(bad.QueueManagement);
  EXPECT_EQ(bad.QueueTargetUs, 300u);
  EXPECT_EQ(bad.Warnings.size(), 2u);
}

TEST(CoreConfig, TheMailCAFileIsOptional) {
  EXPECT_EQ(TCoreConfig::Parse("").MailCAFile, "");
  const TCoreConfig c = TCoreConfig::Parse("[Mail]\nCAFile = /etc/quelstream/mail-ca.pem ; the private CA\n");
  EXPECT_EQ(c.MailCAFile, "/etc/quelstream/mail-ca.pem");
  EXPECT_TRUE(c.Warnings.empty());
  // at(0) throws when there is no warning, which fails the test instead of reading past the end.
  EXPECT_EQ(TCoreConfig::Parse("[Mail]\nCAPath=/etc/ssl\n").Warnings.at(0),
            "Unknown configuration key CAPath in [Mail] is ignored");
}

TEST(CoreConfig, BadValuesKeepDefaultsAndWarn) {
  struct Row { const char* text; const char* warning; };
  // Every row has exactly one fault, so one warning is expected and the fields checked below keep
  // their defaults. The last row shows that an unknown suffix leaves Bind empty rather than
  // binding plain eth0.
  const Row rows[] = {
      {"[Parameters]\nCommandPort=abc\n", "Custom command port value is invalid"},
      {"[Parameters]\nCommandPort=70000\n", "Custom command port value is invalid"},
      {"[Driver]\nBackend=bpf\n", "Configuration value Backend=bpf in [Driver] cannot be read; the default is kept"},
      {"[Driver]\nMTUDecrement=-3\n", "Configuration value MTUDecrement=-3 in [Driver] cannot be read; the default is kept"},
      {"[Driver]\nColour=blue\n", "Unknown configuration key Colour in [Driver] is ignored"},
      {"[Driver]\nBind=eth0+tap\n", "Configuration value Bind=eth0+tap cannot be read (unknown binding suffix \"+tap\" in \"eth0+tap\"); no interface is bound"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    TCoreConfig c = TCoreConfig::Parse(r.text);
    ASSERT_EQ(c.Warnings.size(), 1u);
    EXPECT_EQ(c.Warnings[0], r.warning);
    EXPECT_EQ(c.CommandPort, 8701);
    EXPECT_EQ(c.Backend, "linux");
    EXPECT_EQ(c.MTUDecrement, 0);
    EXPECT_TRUE(c.Bind.empty());
  }
}

TEST(CoreConfig, LoadRecordsThePath) {
  const test::TTempDir dir;
  const std::string path = dir.File("qscore.conf");
  test::WriteFile(path, "[Parameters]\nCommandPort=8800\n");
  TCoreConfig c = TCoreConfig::Load(path);
  EXPECT_EQ(c.CommandPort, 8800);
  EXPECT_EQ(c.Path, path);
}

}  // namespace
}  // namespace qs
