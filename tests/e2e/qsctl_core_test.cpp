// qsctl's subcommands against a real qscore on the sim driver: what they change is read back
// with raw commands, what the core refuses comes out with its message and exit status 1.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <pugixml.hpp>

#include "tests/e2e/E2E.Core.h"

namespace qs::e2e {
namespace {

// qsctl against the core with the password from the environment; standard input from Input.
TCommandResult Ctl(const TCore& Core, const std::string& Arguments, const std::string& Password = "",
                        const std::string& Input = "") {
  // Standard input is a file made for this one call, so a command that reads it meets end of file
  // after Input instead of waiting on the terminal. The command finishes inside the return
  // expression, before tmp goes out of scope.
  TTempDir tmp;
  test::WriteFile(tmp.Path() / "in", Input);
  // The assignment in front of the path sets QS_PASSWORD for this command alone. Password and file
  // name are quoted here, but Arguments reaches the shell as it is, so a caller must quote
  // anything the shell would split or expand.
  return test::RunCommand("QS_PASSWORD=" + ShellQuote(Password) + " " + QS_QSCTL_PATH + " --host 127.0.0.1:" +
                         std::to_string(Core.Port) + " " + Arguments + " <" + ShellQuote(tmp.File("in")));
}

// The rules as the core stores them, from a raw XmlGetRules.
pugi::xml_document RawRules(const TCore& Core) {
  pugi::xml_document doc;
  const auto r = Ctl(Core, "XmlGetRules");
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void. After a failure the
  // document is still returned, and missing nodes read as empty text in the callers.
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  // XML needs a single top-level element, so the output is wrapped and callers start from
  // root/items.
  doc.load_string(("<root>" + r.Output + "</root>").c_str());
  return doc;
}

// Names come in stored order, so comparing the vector checks the order of the rules as well as
// which ones exist.
std::vector<std::string> RuleNames(const TCore& Core) {
  std::vector<std::string> names;
  // The document stays in a named variable because pugixml nodes are handles into it and die with
  // it.
  const auto doc = RawRules(Core);
  for (pugi::xml_node item : doc.child("root").child("items").children("item")) names.push_back(item.child_value("name"));
  return names;
}

class QsctlCoreTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body. gtest builds a new fixture for each test, so a test
  // starts with its own core and no rules from another.
  void SetUp() override { ASSERT_TRUE(Core.Start()) << Core.Log(); }
  TCore Core;
};

// Follows two rules through their life. web is added first and gets number 1, then bulk is put in
// front of it, so number and position differ at that point.
TEST_F(QsctlCoreTest, RulesAddEditMoveDisableDelete) {
  auto r = Ctl(Core, "rules add web rate=500k protocol=tcp dstport=80,443 tracking=src-ip src=10.1.0.0/16");
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_EQ(r.Output, "Rule 1 \"web\" added.\n");
  ASSERT_EQ(Ctl(Core, "rules add bulk rate=1M:256k --before web").ExitCode, 0);
  EXPECT_EQ(RuleNames(Core), (std::vector<std::string>{"bulk", "web"}));

  pugi::xml_document doc = RawRules(Core);
  // Stays a null node if no rule is called web; pugixml then returns empty text and the checks
  // below fail without a crash.
  pugi::xml_node web;
  for (pugi::xml_node item : doc.child("root").child("items").children("item"))
    if (std::string(item.child_value("name")) == "web") web = item;
  EXPECT_STREQ(web.child("ratevalue").child_value("asstring"), "500000");
  EXPECT_STREQ(web.child("protocol").child_value(), "2");
  EXPECT_STREQ(web.child("tracking").child_value(), "1");
  EXPECT_STREQ(web.child("dstport").child_value("asstring"), "80,443");
  EXPECT_STREQ(web.child("srcaddr").child_value("asstring"), "10.1.0.0,10.1.255.255");
  EXPECT_STREQ(web.child("enabled").child_value(), "1");

  // An edit changes the named fields and keeps the others.
  ASSERT_EQ(Ctl(Core, "rules edit web rate=2M direction=in").ExitCode, 0);
  // Replacing the document destroys the tree web points into, so web has to be looked up again
  // before it is read.
  doc = RawRules(Core);
  for (pugi::xml_node item : doc.child("root").child("items").children("item"))
    if (std::string(item.child_value("name")) == "web") web = item;
  EXPECT_STREQ(web.child("ratevalue").child_value("asstring"), "2000000");
  EXPECT_STREQ(web.child("direction").child_value(), "1");
  // The edit did not name dstport, so the value from the add must still be there.
  EXPECT_STREQ(web.child("dstport").child_value("asstring"), "80,443");

  ASSERT_EQ(Ctl(Core, "rules move web bulk").ExitCode, 0);
  EXPECT_EQ(RuleNames(Core), (std::vector<std::string>{"web", "bulk"}));
  ASSERT_EQ(Ctl(Core, "rules disable web").ExitCode, 0);
  r = Ctl(Core, "rules list");
  // The name column is as wide as its longest entry: web gets one blank of padding plus the two
  // between columns, bulk just the two.
  EXPECT_NE(r.Output.find("web   no "), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("bulk  yes"), std::string::npos) << r.Output;
  ASSERT_EQ(Ctl(Core, "rules enable --all").ExitCode, 0);
  r = Ctl(Core, "--json rules");
  EXPECT_NE(r.Output.find("\"name\":\"web\",\"enabled\":true"), std::string::npos) << r.Output;
  // rfind with position 0 can match only at the start, so this is a test for a prefix.
  EXPECT_EQ(r.Output.rfind("[{\"id\":", 0), 0u) << r.Output;
  ASSERT_EQ(Ctl(Core, "rules del 1").ExitCode, 0);
  EXPECT_EQ(RuleNames(Core), (std::vector<std::string>{"bulk"}));

  // Mistakes of the command line: exit status 2 and a message, nothing sent.
  struct Row {
    const char* Args;
    const char* Message;
  };
  // Messages are matched by a fragment. 2024-02-30 has the right shape but is no calendar date, so
  // checking the pattern alone would let it through.
  for (const Row& row : {Row{"rules edit nosuch rate=1k", "no rule named \"nosuch\""},
                         Row{"rules edit bulk rate=fast", "rate=fast: expected Unlimited"},
                         Row{"rules add", "usage: qsctl rules add"}, Row{"rules frobnicate", "takes list|streams|add"},
                         Row{"usage --day 2024-02-30", "a date as yyyy-mm-dd"},
                         Row{"rules add x quota=monthly", "no quota named \"monthly\""}}) {
    r = Ctl(Core, row.Args);
    EXPECT_EQ(r.ExitCode, 2) << row.Args << ": " << r.Output;
    EXPECT_NE(r.Output.find(row.Message), std::string::npos) << row.Args << ": " << r.Output;
  }
  // A rejected add must leave nothing behind: x is not in the list.
  EXPECT_EQ(RuleNames(Core), (std::vector<std::string>{"bulk"}));
}

TEST_F(QsctlCoreTest, LimitedSessionRefusalsAndHiddenPasswords) {
  ASSERT_EQ(Ctl(Core, "rules add web rate=500k").ExitCode, 0);
  // Passwords come from standard input, never from the command line.
  auto r = Ctl(Core, "settings set userpassword=- ", "", "admin-pw\n");
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  Core.AdminPassword = "admin-pw";
  // Each call feeds one password through standard input, so the two are set one after the other,
  // and this call already has to log in with the first.
  r = Ctl(Core, "settings set limitedpassword=- limitedenabledset=0", "admin-pw", "view-pw\n");
  ASSERT_EQ(r.ExitCode, 0) << r.Output;

  r = Ctl(Core, "settings get", "admin-pw");
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_EQ(r.Output.find("admin-pw"), std::string::npos) << r.Output;
  EXPECT_EQ(r.Output.find("view-pw"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("userpassword       ********"), std::string::npos) << r.Output;
  r = Ctl(Core, "settings get maxqueuesize", "admin-pw");
  EXPECT_EQ(r.Output, "500\n");

  // The limited session reads, but the core refuses its edits: exit status 1 with its message.
  r = Ctl(Core, "rules list", "view-pw");
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  r = Ctl(Core, "rules edit web rate=1M", "view-pw");
  EXPECT_EQ(r.ExitCode, 1) << r.Output;
  // The whole output is compared, so the message must name the raw command that was refused and
  // nothing else may be printed.
  EXPECT_EQ(r.Output, "qsctl: the core refused XmlEditRule: Forbidden command in limited session\n");
  r = Ctl(Core, "settings set maxqueuesize=10", "view-pw");
  EXPECT_EQ(r.ExitCode, 1) << r.Output;
  EXPECT_NE(r.Output.find("Forbidden command in limited session"), std::string::npos) << r.Output;
  // A wrong password is a login error.
  r = Ctl(Core, "rules list", "wrong");
  // Status 1 means the core refused a command in a session that was open; a failed login shares
  // status 2 with command line mistakes.
  EXPECT_EQ(r.ExitCode, 2) << r.Output;
  EXPECT_NE(r.Output.find("Login failed: incorrect password"), std::string::npos) << r.Output;
}

TEST_F(QsctlCoreTest, PasswordSources) {
  ASSERT_EQ(Ctl(Core, "settings set userpassword=-", "", "pw1\n").ExitCode, 0);
  TTempDir tmp;
  const std::string file = tmp.File("pw");
  test::WriteFile(file, "pw1\n");
  // base names no password source, so each row below supplies its own. The rows with env -u also
  // drop a QS_PASSWORD inherited from the environment of the test run.
  const std::string base = std::string(QS_QSCTL_PATH) + " --host 127.0.0.1:" + std::to_string(Core.Port);
  struct Row {
    std::string Command;
    // Set on the password file before the row runs. It matters to the rows that read the file:
    // 0600 is accepted, 0644 is refused.
    mode_t Mode;
    int Exit;
    const char* Message;
  };
  for (const Row& row : {Row{"env -u QS_PASSWORD " + base + " --password-file " + file + " rules", 0600, 0, ""},
                         Row{"env -u QS_PASSWORD QS_PASSWORD_FILE=" + file + " " + base + " rules", 0600, 0, ""},
                         Row{"env -u QS_PASSWORD " + base + " --password-file " + file + " rules", 0644, 2,
                             "mode 0644 lets other users read or change it"},
                         Row{"env -u QS_PASSWORD " + base + " --password pw1 rules", 0600, 0,
                             "warning: --password shows the password to every user"},
                         Row{"env QS_PASSWORD=pw1 " + base + " rules", 0600, 0, ""}}) {
    ::chmod(file.c_str(), row.Mode);
    const auto r = test::RunCommand(row.Command);
    EXPECT_EQ(r.ExitCode, row.Exit) << row.Command << ": " << r.Output;
    EXPECT_NE(r.Output.find(row.Message), std::string::npos) << row.Command << ": " << r.Output;
    // A row without a message passes the search above whatever was printed, so it must also be
    // free of warnings.
    if (!*row.Message) {
      EXPECT_EQ(r.Output.find("warning"), std::string::npos) << row.Command << ": " << r.Output;
    }
  }
}

TEST_F(QsctlCoreTest, BackupAndRestore) {
  ASSERT_EQ(Ctl(Core, "rules add kept").ExitCode, 0);
  TTempDir tmp;
  const std::string file = tmp.File("core.db.gz");
  auto r = Ctl(Core, "backup " + ShellQuote(file));
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the backup holds the passwords";
  // A finished backup leaves no file with the .part suffix beside it.
  EXPECT_FALSE(std::filesystem::exists(file + ".part"));
  // Added after the backup, so a restore that merged instead of replacing would leave it in the
  // list.
  ASSERT_EQ(Ctl(Core, "rules add dropped").ExitCode, 0);
  r = Ctl(Core, "restore " + ShellQuote(file));
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_EQ(RuleNames(Core), (std::vector<std::string>{"kept"}));
  test::WriteFile(tmp.Path() / "not-a-backup", "hello");
  r = Ctl(Core, "restore " + ShellQuote(tmp.File("not-a-backup")));
  EXPECT_EQ(r.ExitCode, 2) << r.Output;
  EXPECT_NE(r.Output.find("is not a backup made by qsctl backup"), std::string::npos) << r.Output;
}

TEST_F(QsctlCoreTest, ListsAndTheMailTest) {
  ASSERT_EQ(Ctl(Core, "XmlAddGroup 'item:xml=<id>0</id><name>office</name><items><item><inverted>0</inverted>"
                     "<addrtype>2</addrtype><asstring>10.0.0.7</asstring><comment>printer</comment></item></items>'")
                .ExitCode,
            0);
  auto r = Ctl(Core, "groups");
  // The raw command sent id 0 and the list shows 1, so the core assigned the number. The full
  // table is compared, column widths included.
  EXPECT_EQ(r.Output, "ID  NAME    ENTRIES  ADDRESSES\n 1  office        1  10.0.0.7\n");
  ASSERT_EQ(Ctl(Core, "rules add printers src=group:office").ExitCode, 0);
  r = Ctl(Core, "rules list");
  // The rule was given the group by name; the listing shows it by number.
  EXPECT_NE(r.Output.find("group:1 -> any"), std::string::npos) << r.Output;
  for (const char* list : {"quotas", "schedules", "log --last 3", "live", "usage printers", "usage --from 2024-01-01 --to today"}) {
    r = Ctl(Core, list);
    EXPECT_EQ(r.ExitCode, 0) << list << ": " << r.Output;
  }
  // The mail test reaches the core with the recipient; what the core answers comes back.
  r = Ctl(Core, "email-test admin@example.org servname=127.0.0.1:1");
  // Delivery may succeed or be refused here, and both are accepted. Status 2 is not, since it
  // would mean the command never got as far as the core's answer; the expected text below follows
  // the status.
  EXPECT_NE(r.ExitCode, 2) << r.Output;
  EXPECT_NE(r.Output.find(r.ExitCode == 0 ? "Test message sent to admin@example.org" : "qsctl: the core refused XmlEmailTest"),
            std::string::npos)
      << r.Output;
}

}  // namespace
}  // namespace qs::e2e
