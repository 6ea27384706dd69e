// qscore as a process on the sim driver, driven through its command port by curl and qsctl:
// the HTTP answers, sessions and passwords, the rule commands across restarts and a SIGKILL,
// gzip bodies, and a backup restored on a second core.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <set>
#include <thread>

#include "tests/e2e/E2E.Core.h"

namespace qs::e2e {
namespace {

// Drives a running core from outside: each test starts its own core on a fresh data folder, sends
// it documents over HTTP and checks the status, the answer's value and message, and the rule list
// read back. Tests of durability compare that list before and after a stop or kill, with the same
// core object started again on the same data. The helpers here turn a parsed item back into text,
// so that settings can be read, changed and sent back whole, and reduce a rule list to its names
// in order.
std::string ItemXml(pugi::xml_node Item) {
  std::ostringstream s;
  Item.print(s, "", pugi::format_raw);
  return s.str();
}

// Reads the settings, changes the named fields of the item and stores them with XmlSetSettings.
void SetSettings(TCore& Core, const std::vector<std::pair<std::string, std::string>>& Fields) {
  // The parsed answer owns the nodes changed below, so it must stay alive until the item has been
  // printed into the second request.
  TAnswer got;
  ASSERT_TRUE(Core.Ask(Doc("XmlGetSettings"), got));
  ASSERT_EQ(got.Value, 1) << got.Message;
  pugi::xml_node item = got.Root().child("item");
  for (const auto& [path, value] : Fields) {
    // A slash in the path descends a level: email/authpass is authpass inside email. Setting text
    // on a null node does nothing in pugixml, so the check below turns a misspelled field into a
    // failure.
    pugi::xml_node n = item.first_element_by_path(path.c_str());
    ASSERT_TRUE(n) << path;
    n.text().set(value.c_str());
  }
  TAnswer set;
  // This request still logs in with the old AdminPassword. A caller that changes userpassword has
  // to update AdminPassword itself afterwards, or its next Ask is refused.
  ASSERT_TRUE(Core.Ask(Doc("XmlSetSettings", ItemXml(item)), set));
  ASSERT_EQ(set.Value, 1) << set.Message;
}

std::vector<std::string> Names(const std::vector<TRule>& Rules) {
  std::vector<std::string> out;
  for (const auto& r : Rules) out.push_back(r.Name);
  return out;
}

TEST(QscoreCommands, HttpStatusesSessionsAndUnknownCommands) {
  TCore core;
  ASSERT_TRUE(core.Start()) << core.Log();
  SetSettings(core, {{"userpassword", "Adm1n-pw"}, {"limitedpassword", "l1m1ted"}, {"email/authpass", "smtp-secret"}});
  core.AdminPassword = "Adm1n-pw";

  const std::string rules = Doc("XmlGetRules");
  TTempDir tmp;
  test::WriteFile(tmp.Path() / "doc", rules);
  const std::string body = "@" + tmp.File("doc");
  // Method cases carry the right password, so a 405 can come only from the method. A request
  // without credentials gets 401, while wrong ones get 403, whether the user or the password is at
  // fault.
  struct {
    const char* Name;
    std::vector<std::string> Args;
    int Status;
    const char* Header;  // expected in the headers, or null
  } cases[] = {
      {"GET", {"-u", "admin:Adm1n-pw"}, 405, "Allow: POST"},
      {"PUT", {"-u", "admin:Adm1n-pw", "-X", "PUT", "--data-binary", body}, 405, nullptr},
      {"no credentials", {"--data-binary", body}, 401, "Login required"},
      {"wrong password", {"-u", "admin:guess", "--data-binary", body}, 403, nullptr},
      {"empty password once one is set", {"-u", "admin:", "--data-binary", body}, 403, nullptr},
      {"unknown user", {"-u", "root:Adm1n-pw", "--data-binary", body}, 403, nullptr},
      {"right password", {"-u", "admin:Adm1n-pw", "--data-binary", body}, 200, "text/xml"},
  };
  for (const auto& c : cases) {
    const TCurl r = core.Curl(c.Args);
    EXPECT_EQ(r.Status, c.Status) << c.Name << "\n" << r.Headers << r.Body;
    if (c.Header) {
      EXPECT_NE(r.Headers.find(c.Header), std::string::npos) << c.Name << "\n" << r.Headers;
    }
  }

  // The limited session lists rules, may not change settings and reads masked passwords.
  TAnswer added;
  ASSERT_TRUE(core.Ask(Doc("XmlAddRule", RuleItem("listed", 50000)), added));
  ASSERT_EQ(added.Value, 1) << added.Message;
  TAnswer list;
  ASSERT_TRUE(core.Ask(rules, list, "l1m1ted"));
  EXPECT_EQ(list.Value, 1) << list.Message;
  ASSERT_EQ(RulesOf(list).size(), 1u);
  EXPECT_EQ(RulesOf(list)[0].Name, "listed");
  TAnswer settings;
  ASSERT_TRUE(core.Ask(Doc("XmlGetSettings"), settings, "l1m1ted"));
  ASSERT_EQ(settings.Value, 1) << settings.Message;
  const pugi::xml_node item = settings.Root().child("item");
  // Each secret must come back as this fixed text, in the nested email element as well as at the
  // top level.
  for (const char* path : {"userpassword", "limitedpassword", "email/authpass"}) {
    const std::string shown = item.first_element_by_path(path).text().get();
    EXPECT_EQ(shown, "Object for this action was not found") << path;
  }
  TAnswer forbidden;
  // The item sent back holds the masked texts. Had the core accepted it, they would have replaced
  // the real passwords, which is what the administrator's read below rules out. The refusal is an
  // ordinary 200 answer with value 0, so Ask itself succeeds.
  ASSERT_TRUE(core.Ask(Doc("XmlSetSettings", ItemXml(item)), forbidden, "l1m1ted"));
  EXPECT_EQ(forbidden.Value, 0);
  EXPECT_EQ(forbidden.Message, "Forbidden command in limited session");
  // The administrator still reads the real values: the limited session changed nothing.
  TAnswer full;
  ASSERT_TRUE(core.Ask(Doc("XmlGetSettings"), full));
  EXPECT_STREQ(full.Root().child("item").child_value("userpassword"), "Adm1n-pw");
  EXPECT_STREQ(full.Root().child("item").child("email").child_value("authpass"), "smtp-secret");

  // An unknown command: the answer names XmlInvalidCommand.
  for (const char* name : {"XmlFrobnicate", "XmlInvalidCommand", ""}) {
    // The empty name yields an empty command element, and XmlInvalidCommand sent as a command is
    // treated like an unknown one.
    TAnswer unknown;
    ASSERT_TRUE(core.Ask(Doc(name), unknown)) << name;
    EXPECT_EQ(unknown.Command, "XmlInvalidCommand") << name;
    EXPECT_EQ(unknown.Value, 0) << name;
    EXPECT_EQ(unknown.Message, "Unimplemented command") << name;
  }
  // Hostile bodies get an answer and the core lives on.
  for (const std::string& bad : {std::string("<root><command>XmlGetRules</comm"), std::string("\x1f\x8b garbage"),
                                std::string(4096, '<')}) {
    const TCurl r = core.Post(bad);
    // Curl reports status 0 when no HTTP answer arrived, for instance because the connection
    // broke, so this tells a refusal from a crash.
    EXPECT_NE(r.Status, 0) << "no answer for a malformed body";
    EXPECT_NE(r.Status, 200);
  }
  EXPECT_TRUE(core.Running()) << core.Log();
  // qsctl: 0 on success with the payload, 1 with the core's message, 2 for a login error.
  const auto ok = core.Qsctl("XmlGetRules");
  EXPECT_EQ(ok.ExitCode, 0) << ok.Output;
  EXPECT_NE(ok.Output.find("<name>listed</name>"), std::string::npos) << ok.Output;
  const auto refused = core.Qsctl("XmlDelRule id=4711");
  EXPECT_EQ(refused.ExitCode, 1) << refused.Output;
  // Run directly, because Core.Qsctl passes AdminPassword and could not produce a login error.
  const auto login = test::RunCommand(std::string(QS_QSCTL_PATH) + " --host 127.0.0.1:" + std::to_string(core.Port) +
                                     " --password wrong XmlGetRules");
  EXPECT_EQ(login.ExitCode, 2) << login.Output;
  // Stop gives the exit code, or 128 plus the signal number if a signal ended the process, so 0
  // means the core handled SIGTERM and exited by itself.
  EXPECT_EQ(core.Stop(), 0) << core.Log();
}

// Packs an add request with the gzip tool and unpacks the answer with it, so both directions are
// checked against an independent implementation.
TEST(QscoreCommands, GzipRequestAndAnswerBodies) {
  TCore core;
  ASSERT_TRUE(core.Start()) << core.Log();
  TTempDir tmp;
  test::WriteFile(tmp.Path() / "doc", Doc("XmlAddRule", RuleItem("zipped", 123456)));
  ASSERT_EQ(test::RunCommand("gzip -c " + ShellQuote(tmp.File("doc")) + " > " +
                            ShellQuote(tmp.File("doc.gz")))
                .ExitCode,
            0);
  // The header is given by hand rather than through curl's own option for compression, so curl
  // leaves the answer packed in the body file.
  const TCurl added = core.Curl({"-u", "admin:", "-H", "Content-Encoding: gzip", "-H", "Accept-Encoding: gzip",
                                 "--data-binary", "@" + tmp.File("doc.gz")});
  ASSERT_EQ(added.Status, 200) << added.Headers;
  EXPECT_NE(added.Headers.find("Content-Encoding: gzip"), std::string::npos) << added.Headers;
  ASSERT_GE(added.Body.size(), 2u);
  EXPECT_EQ(added.Body.substr(0, 2), "\x1f\x8b");  // the answer is packed as it came
  test::WriteFile(tmp.Path() / "answer.gz", added.Body);
  const auto unpacked = test::RunCommand("gzip -dc " + ShellQuote(tmp.File("answer.gz")));
  ASSERT_EQ(unpacked.ExitCode, 0) << unpacked.Output;
  TAnswer a;
  ASSERT_TRUE(ParseAnswer(unpacked.Output, a)) << unpacked.Output;
  EXPECT_EQ(a.Command, "XmlAddRule");
  EXPECT_EQ(a.Value, 1) << a.Message;
  // Without Accept-Encoding the answer is plain; the packed rule arrived whole.
  const TCurl plain = core.Post(Doc("XmlGetRules"));
  EXPECT_EQ(plain.Headers.find("Content-Encoding: gzip"), std::string::npos) << plain.Headers;
  TAnswer list;
  ASSERT_TRUE(ParseAnswer(plain.Body, list));
  ASSERT_EQ(RulesOf(list).size(), 1u);
  EXPECT_EQ(RulesOf(list)[0].Name, "zipped");
  // RuleFields sent the rate as 123456:123456; two equal halves are listed as one number.
  EXPECT_EQ(RulesOf(list)[0].Rate, "123456");
  // A body claiming gzip that is none: refused with an answer, the core lives on.
  const TCurl bad = core.Curl({"-u", "admin:", "-H", "Content-Encoding: gzip", "--data-binary",
                               "@" + tmp.File("doc")});
  // The document itself is valid and only its header is wrong, so the refusal must come from
  // unpacking, not from parsing the command.
  EXPECT_NE(bad.Status, 200);
  EXPECT_NE(bad.Status, 0);
  EXPECT_TRUE(core.Running());
}

TEST(QscoreCommands, AddEditMoveDeleteSurviveARestart) {
  TCore core;
  ASSERT_TRUE(core.Start()) << core.Log();
  for (const char* name : {"alpha", "beta", "gamma", "delta"}) {
    TAnswer a;
    ASSERT_TRUE(core.Ask(Doc("XmlAddRule", RuleItem(name, 100000)), a));
    ASSERT_EQ(a.Value, 1) << name << ": " << a.Message;
  }
  auto rules = core.Rules();
  ASSERT_EQ(Names(rules), (std::vector<std::string>{"alpha", "beta", "gamma", "delta"}));
  // Later steps address rules by these IDs. Editing beta must keep its ID, because epsilon is
  // placed before it afterwards.
  const uint32_t alpha = rules[0].ID, beta = rules[1].ID, gamma = rules[2].ID, delta = rules[3].ID;

  // The order after each step: alpha, beta edited, gamma, delta; then delta, alpha, beta edited,
  // gamma; then delta, alpha, beta edited; then delta, alpha, epsilon, beta edited. In an edit the
  // record's ID selects the rule, in an add it gives the place.
  struct {
    const char* Step;
    std::string Document;
  } steps[] = {
      {"edit beta", Doc("XmlEditRule", RuleItem("beta edited", 250000, beta))},
      {"move delta before alpha",
       Doc("XmlMoveRule", "<sid>" + std::to_string(delta) + "</sid><tid>" + std::to_string(alpha) + "</tid>")},
      {"delete gamma", Doc("XmlDelRule", "<id>" + std::to_string(gamma) + "</id>")},
      // A new rule placed before beta through the ID in its record.
      {"add epsilon before beta", Doc("XmlAddRule", RuleItem("epsilon", 0, beta))},
  };
  for (const auto& s : steps) {
    TAnswer a;
    ASSERT_TRUE(core.Ask(s.Document, a)) << s.Step;
    ASSERT_EQ(a.Value, 1) << s.Step << ": " << a.Message;
  }
  // Refused changes leave the list alone.
  for (const std::string& refused : {Doc("XmlDelRule", "<id>4711</id>"), Doc("XmlEditRule", RuleItem("x", 1, 4711)),
                                     Doc("XmlMoveRule", "<sid>4711</sid><tid>" + std::to_string(alpha) + "</tid>")}) {
    TAnswer a;
    ASSERT_TRUE(core.Ask(refused, a));
    EXPECT_EQ(a.Value, 0) << refused;
    EXPECT_FALSE(a.Message.empty());
  }
  // Read after the refused requests, so the expected order below also proves that they changed
  // nothing.
  const auto before = core.Rules();
  ASSERT_EQ(Names(before), (std::vector<std::string>{"delta", "alpha", "epsilon", "beta edited"}));
  EXPECT_EQ(before[3].Rate, "250000");
  // Epsilon was added with rate 0, which RuleFields writes as Unlimited.
  EXPECT_EQ(before[2].Rate, "Unlimited");

  ASSERT_EQ(core.Stop(), 0) << core.Log();
  ASSERT_TRUE(core.Start()) << core.Log();
  // Compares ID, name and rate of every rule, and their order, so renumbering during the restart
  // would fail too.
  EXPECT_EQ(core.Rules(), before);
  // The same through SIGKILL: every answered change was already stored.
  TAnswer a;
  ASSERT_TRUE(core.Ask(Doc("XmlDelRule", "<id>" + std::to_string(alpha) + "</id>"), a));
  ASSERT_EQ(a.Value, 1) << a.Message;
  const auto afterDelete = core.Rules();
  // Kill waits for the process to end, so the next start does not compete with it for the port or
  // the data folder.
  core.Kill();
  ASSERT_TRUE(core.Start()) << core.Log();
  EXPECT_EQ(core.Rules(), afterDelete);
  EXPECT_EQ(Names(afterDelete), (std::vector<std::string>{"delta", "epsilon", "beta edited"}));
}

TEST(QscoreCommands, BackupRestoredOnAnotherCoreReproducesRulesAndPassword) {
  TCore source;
  ASSERT_TRUE(source.Start()) << source.Log();
  for (int i = 0; i < 5; ++i) {
    TAnswer a;
    // The rates run from 10000 to 50000, so rules swapped or mixed up by the restore would show.
    ASSERT_TRUE(source.Ask(Doc("XmlAddRule", RuleItem("backed up " + std::to_string(i), 10000 * (i + 1))), a));
    ASSERT_EQ(a.Value, 1) << a.Message;
  }
  SetSettings(source, {{"userpassword", "from-the-backup"}});
  source.AdminPassword = "from-the-backup";
  const auto rules = source.Rules();
  // Rules returns an empty list on failure. Without this check, two failed reads would compare
  // equal further down.
  ASSERT_EQ(rules.size(), 5u);
  TAnswer backup;
  ASSERT_TRUE(source.Ask(Doc("XmlDBBackup"), backup));
  ASSERT_EQ(backup.Value, 1) << backup.Message;
  const std::string copy = backup.Root().child_value("item");
  ASSERT_GT(copy.size(), 100u);

  TCore target;
  ASSERT_TRUE(target.Start()) << target.Log();
  TAnswer own;
  // A rule the backup does not hold: the full comparison after the restore fails if it is merged
  // in rather than replaced.
  ASSERT_TRUE(target.Ask(Doc("XmlAddRule", RuleItem("replaced by the restore", 1)), own));
  ASSERT_EQ(own.Value, 1);
  TAnswer restored;
  ASSERT_TRUE(target.Ask(Doc("XmlDBRestore", "<item>" + copy + "</item>"), restored));
  ASSERT_EQ(restored.Value, 1) << restored.Message << target.Log();
  EXPECT_STREQ(restored.Root().child_value("pass"), "from-the-backup");
  // The restored password is the one that now admits the administrator.
  EXPECT_EQ(target.Post(Doc("XmlGetRules")).Status, 403);
  target.AdminPassword = "from-the-backup";
  EXPECT_EQ(target.Rules(), rules);
  // And it stays so after a restart of the target.
  ASSERT_EQ(target.Stop(), 0) << target.Log();
  ASSERT_TRUE(target.Start()) << target.Log();
  EXPECT_EQ(target.Rules(), rules);
  // A damaged copy is refused and leaves the target as it was.
  TAnswer damaged;
  // Half of the copy, so the document is well formed but its content is cut short.
  ASSERT_TRUE(target.Ask(Doc("XmlDBRestore", "<item>" + copy.substr(0, copy.size() / 2) + "</item>"), damaged));
  EXPECT_EQ(damaged.Value, 0);
  EXPECT_EQ(target.Rules(), rules);
}

// Eight clients add rules at once while the core is killed. A rule whose add was answered with
// success must be there after the restart.
TEST(QscoreCommands, SigkillDuringABurstOfAddsLosesNoAnsweredRule) {
  TCore core;
  ASSERT_TRUE(core.Start()) << core.Log();
  constexpr int kClients = 8;
  constexpr int kPerClient = 400;  // far more than fit before the kill
  // Guards the set of answered names, shared by the clients and the waiting test; the sent counter
  // is atomic and needs no lock.
  std::mutex lock;
  std::set<std::string> answered;
  std::atomic<int> sent{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < kPerClient; ++i) {
        const std::string name = "burst " + std::to_string(c) + "-" + std::to_string(i);
        ++sent;
        TAnswer a;
        // Each client waits for its answer before the next add, so at most eight requests are open
        // at the kill. The failed one ends its thread, which lets the joins below return.
        if (!core.Ask(Doc("XmlAddRule", RuleItem(name, 1000 + i)), a)) return;  // the core is gone
        if (a.Value == 1) {
          std::lock_guard g(lock);
          answered.insert(name);
        }
      }
    });
  ASSERT_TRUE(WaitUntil("100 adds have been answered", [&] {
    std::lock_guard g(lock);
    // 100 of 3200 possible adds: enough to have work behind it, early enough that the kill lands
    // in the middle of the burst.
    return answered.size() >= 100;
  }, 60s)) << core.Log();
  core.Kill();
  for (auto& t : clients) t.join();
  ASSERT_TRUE(core.Start()) << core.Log();
  std::set<std::string> stored;
  for (const auto& r : core.Rules()) stored.insert(r.Name);
  std::vector<std::string> lost;
  // Checked in one direction only: a rule may be stored although the kill cut off its answer, so
  // stored can exceed answered.
  for (const auto& n : answered)
    if (!stored.count(n)) lost.push_back(n);
  // The message is built only when the check fails, so front is not called on an empty list.
  EXPECT_TRUE(lost.empty()) << lost.size() << " answered adds lost, first: " << lost.front();
  std::cout << "[e2e] SIGKILL after " << answered.size() << " answered adds (" << sent.load()
            << " sent): " << stored.size() << " rules stored after the restart, " << lost.size() << " lost\n";
}

}  // namespace
}  // namespace qs::e2e
