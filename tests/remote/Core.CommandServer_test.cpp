/*
 * Drives a command server over HTTP the way a console would: a test builds an XML command, posts
 * it with an HTTP client or curl, and checks the parsed answer, the core's lists or the database.
 * TCore puts the store and the server on a temporary folder, Command and WriteItem build the
 * documents, and TClient turns a reply into a TAnswer. The password a client sends selects a full
 * or a limited session, so a test sets the passwords before it makes its clients. Where a test
 * locks one of the core's lists to look inside, it drops that lock before the next command.
 */
#include "core/remote/Core.CommandServer.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "common/Common.Exceptions.h"
#include "common/Common.Streaming.h"
#include "common/Common.Types.h"
#include "core/engine/Core.ConnTrack.h"
#include "tests/remote/CommandServerFixture.h"
#include "tests/remote/RemoteTestKit.h"
#include "tests/support/Support.Files.h"

namespace qs {
namespace {

using testkit::RunCurl;

// One core's worth of objects on a database in Folder, and a command server over them on
// 127.0.0.1 (a port of the system's choice).
class TCore : public testkit::TCommandServerCore {
 public:
  // Reload runs before Start so that the server works on loaded data from its first command on.
  explicit TCore(const std::string& Folder, const std::string& BindAddress = "127.0.0.1")
      : TCommandServerCore(Folder) {
    Reload();
    Start(BindAddress);
  }
  // With the store's local time from Clock.
  TCore(const std::string& Folder, std::function<TDateTime()> Clock) : TCommandServerCore(Folder, std::move(Clock)) {
    Reload();
    Start("127.0.0.1");
  }

  // Works on a running server, and the new values are stored: a core opened later on the same
  // folder has them without another call. The mail password is set as well so that its masking can
  // be tested.
  void SetPasswords(const std::string& User, const std::string& Limited, TLimitedEnabledSet Enabled = {}) {
    EditSettings([&](TCoreSettings& s) {
      s.UserPassword = User;
      s.LimitedPassword = Limited;
      s.LimitedEnabledSet = Enabled;
      s.Email.AuthPass = "smtp-secret";
    });
  }
};

// A command document: Payload fills the root before the envelope.
std::string Command(TXMLCommand Cmd, const std::function<void(TXMLWriter&)>& Payload = {}) {
  std::string doc;
  TCMDWriter w(doc);
  if (Payload) Payload(w);
  // Command must be set before Finish, which writes it into the envelope.
  w.Command = Cmd;
  w.Finish();
  return doc;
}

// The scope closes the item when the function returns, so what is written next, such as the
// envelope, is again a child of the root.
void WriteItem(TXMLWriter& W, const TRemotable& Item) {
  TXMLNodeScope scope(W);
  W.OpenElement("item");
  Item.SaveToXML(W);
}

// The ID has a meaning in an add as well: 0 appends the rule, another value names the rule it is
// put in front of. An edit uses it to find the rule to change.
TCommonRuleItem Rule(const std::string& Name, uint32_t ID = 0) {
  TCommonRuleItem r;
  r.ID = ID;
  r.Name = Name;
  r.Enabled = true;
  r.RateValue.SetAsString("65536:32768");
  return r;
}

// The answer of one command, parsed.
struct TAnswer {
  // Stays 0 when no reply came at all.
  int HttpStatus = 0;
  std::string Body;
  TXMLCommand Command = TXMLCommand::XmlInvalidCommand;
  bool Status = false;
  std::string Message;
  pugi::xml_document Doc;

  // The node belongs to Doc, so keep the answer alive while using it.
  pugi::xml_node Root() const { return Doc.child("root"); }
};

class TClient {
 public:
  TClient(uint16_t Port, std::string Password) : Http("127.0.0.1", Port), Password(std::move(Password)) {
    // The parameter of the same name has been moved from by now, so the member is read.
    Http.set_basic_auth("admin", this->Password);
    Http.set_read_timeout(20, 0);
    Http.set_decompress(false);  // the tests look at the encoded answer themselves
  }

  // Posts Doc and returns what came back without judging it. No reply leaves HttpStatus at 0, and
  // a status other than 200 leaves the command fields at their defaults, so both read as Status
  // false. With Gzip the request is packed, and the reply has to come back packed too.
  std::unique_ptr<TAnswer> Send(const std::string& Doc, bool Gzip = false) {
    auto a = std::make_unique<TAnswer>();
    httplib::Headers headers;
    std::string body = Doc;
    if (Gzip) {
      GzipPack(Doc, body);
      headers.emplace("Content-Encoding", "gzip");
      headers.emplace("Accept-Encoding", "gzip");
    }
    auto res = Http.Post("/", headers, body, "text/xml");
    if (!res) return a;
    a->HttpStatus = res->status;
    a->Body = res->body;
    if (Gzip) {
      EXPECT_EQ(res->get_header_value("Content-Encoding"), "gzip");
      GzipUnpack(res->body, a->Body);
    }
    if (a->HttpStatus != 200) return a;
    // The reader gives the envelope, and Doc is a second parse of the same text for the items that
    // the tests search. Start must run before the fields are read.
    TCMDReader r(static_cast<const std::string&>(a->Body));
    r.Start();
    a->Command = r.Command;
    a->Status = r.Status;
    a->Message = r.Message;
    a->Doc.load_string(a->Body.c_str());
    return a;
  }
  // Checks nothing, so it suits commands that are meant to fail.
  std::unique_ptr<TAnswer> Run(TXMLCommand Cmd, const std::function<void(TXMLWriter&)>& Payload = {}) {
    return Send(Command(Cmd, Payload));
  }
  // Runs the command and expects success.
  std::unique_ptr<TAnswer> Ok(TXMLCommand Cmd, const std::function<void(TXMLWriter&)>& Payload = {}) {
    auto a = Run(Cmd, Payload);
    EXPECT_EQ(a->HttpStatus, 200) << XMLCommandToName(Cmd);
    EXPECT_TRUE(a->Status) << XMLCommandToName(Cmd) << ": " << a->Message;
    return a;
  }

  httplib::Client Http;
  std::string Password;
};

// Keeps the order of the answer, which is how the tests check where a rule was put.
std::vector<std::string> RuleNames(const TAnswer& A) {
  std::vector<std::string> names;
  for (pugi::xml_node item : A.Root().child("items").children("item")) names.push_back(item.child_value("name"));
  return names;
}

// Takes the first rule of that name. A missing one marks the test as failed but does not end it,
// and the caller goes on with 0.
uint32_t RuleID(const TAnswer& A, const std::string& Name) {
  for (pugi::xml_node item : A.Root().child("items").children("item"))
    if (item.child_value("name") == Name) return static_cast<uint32_t>(std::stoul(item.child_value("id")));
  ADD_FAILURE() << "no rule " << Name;
  return 0;
}

class CommandServerTest : public ::testing::Test {
 protected:
  // A member of the fixture, so it outlives the cores that the test bodies create in it.
  test::TTempDir Dir;
};

// ---- transport and sessions ----------------------------------------------------------------------

TEST_F(CommandServerTest, TransportAnswersByCurl) {
  TCore core(Dir.Path().string());
  core.SetPasswords("secret", "");
  const std::string url = "http://127.0.0.1:" + std::to_string(core.Port()) + "/";
  const std::string doc = Command(TXMLCommand::XmlGetRules);
  // The GET carries the right password, so its 405 is due to the method alone. curl posts when
  // --data-binary is given and sends the document unchanged. Absent credentials give 401, rejected
  // ones 403.
  struct {
    const char* What;
    std::vector<std::string> Args;
    int Status;
  } cases[] = {
      {"GET", {"-u", "admin:secret", url}, 405},
      {"no credentials", {"--data-binary", doc, url}, 401},
      {"wrong password", {"-u", "admin:wrong", "--data-binary", doc, url}, 403},
      {"other user", {"-u", "root:secret", "--data-binary", doc, url}, 403},
      {"right password", {"-u", "admin:secret", "--data-binary", doc, url}, 200},
  };
  for (const auto& c : cases) {
    const auto r = RunCurl(c.Args);
    EXPECT_EQ(r.Status, c.Status) << c.What;
  }
}

TEST_F(CommandServerTest, EmptyPasswordAdmitsLoopbackOnly) {
  // A machine address that is not loopback: the client then connects from it.
  std::string local;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i && local.empty(); i = i->ifa_next)
      if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if ((ntohl(a->sin_addr.s_addr) >> 24) != 127) {
          char text[INET_ADDRSTRLEN];
          inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
          local = text;
        }
      }
    freeifaddrs(list);
  }
  TCore core(Dir.Path().string(), "");  // every address
  const std::string doc = Command(TXMLCommand::XmlGetRules);
  const auto loop = RunCurl({"-u", "admin:", "--data-binary", doc,
                             "http://127.0.0.1:" + std::to_string(core.Port()) + "/"});
  EXPECT_EQ(loop.Status, 200);
  // The loopback half is already checked. The rest needs another address, so without one the test
  // ends here as skipped.
  if (local.empty()) GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
  const auto remote = RunCurl({"-u", "admin:", "--data-binary", doc,
                               "http://" + local + ":" + std::to_string(core.Port()) + "/"});
  EXPECT_EQ(remote.Status, 403) << "from " << local;
  // Once a password is set it works from anywhere, and the empty one nowhere.
  core.SetPasswords("secret", "");
  EXPECT_EQ(RunCurl({"-u", "admin:secret", "--data-binary", doc,
                     "http://" + local + ":" + std::to_string(core.Port()) + "/"}).Status, 200);
  EXPECT_EQ(RunCurl({"-u", "admin:", "--data-binary", doc,
                     "http://127.0.0.1:" + std::to_string(core.Port()) + "/"}).Status, 403);
}

TEST_F(CommandServerTest, LimitedSessionSeesNoPasswordAndRunsOnlyWhatIsEnabled) {
  TCore core(Dir.Path().string());
  core.SetPasswords("secret", "lim", {TLimitedEnabled::leRuleAdd});
  TClient admin(core.Port(), "secret");
  TCommonRuleItem web = Rule("web");
  web.UserPassword = "webpass";
  admin.Ok(TXMLCommand::XmlAddRule, [&](TXMLWriter& w) { WriteItem(w, web); });

  // The user name is the same as for admin; the password alone selects the limited session.
  TClient limited(core.Port(), "lim");
  auto rules = limited.Ok(TXMLCommand::XmlGetRules);
  EXPECT_EQ(RuleNames(*rules), std::vector<std::string>{"web"});
  EXPECT_STREQ(rules->Root().child("items").child("item").child_value("userpassword"), kMaskedPassword);
  EXPECT_TRUE(rules->Root().child("items").child("item").child("streams"));

  auto settings = limited.Ok(TXMLCommand::XmlGetSettings);
  const pugi::xml_node item = settings->Root().child("item");
  EXPECT_STREQ(item.child_value("userpassword"), kMaskedPassword);
  EXPECT_STREQ(item.child_value("limitedpassword"), kMaskedPassword);
  EXPECT_STREQ(item.child("email").child_value("authpass"), kMaskedPassword);
  // The full session still reads the plain text, so the masking depends on the session.
  EXPECT_EQ(admin.Ok(TXMLCommand::XmlGetSettings)->Root().child("item").child_value("userpassword"),
            std::string("secret"));

  struct {
    TXMLCommand Cmd;
    bool Allowed;
  } table[] = {{TXMLCommand::XmlSetSettings, false}, {TXMLCommand::XmlDBRestore, false},
               {TXMLCommand::XmlDelAllRules, false}, {TXMLCommand::XmlMoveRule, false},
               {TXMLCommand::XmlAddRule, true}};
  for (const auto& row : table) {
    // The refused commands go out without a payload. They still have to answer with the refusal
    // and not with a missing node, so the permission must be checked before the payload is read.
    auto a = limited.Run(row.Cmd, [&](TXMLWriter& w) {
      if (row.Cmd == TXMLCommand::XmlAddRule) WriteItem(w, Rule("by limited"));
    });
    EXPECT_EQ(a->Status, row.Allowed) << XMLCommandToName(row.Cmd) << ": " << a->Message;
    if (!row.Allowed) {
      EXPECT_EQ(a->Message, "Forbidden command in limited session") << XMLCommandToName(row.Cmd);
    }
  }
  EXPECT_EQ(core.Rules.Count(), 2);  // nothing was deleted, the limited add went through

  // A limited session's backup copy holds no password.
  auto backup = limited.Ok(TXMLCommand::XmlDBBackup);
  TBytes db;
  // The item is a gzipped SQLite file in Base64, so the Base64 comes off first.
  GzipUnpack(Base64Decode(backup->Root().child_value("item")), db);
  const auto file = Dir.Path() / "limited-copy.db";
  test::WriteFile(file, std::string(db.begin(), db.end()));
  TCoreDB copy(Dir.File("copydir"));
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  auto count = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw, sql, -1, &st, nullptr), SQLITE_OK) << sql;
    // Stays -1 when a query fails or gives no row, so a broken query cannot pass as the 0 expected
    // below.
    int n = -1;
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return n;
  };
  // Shows that the copy does hold the rules. Without this the zero counts would also fit an empty
  // table.
  EXPECT_EQ(count("SELECT COUNT(*) FROM RULE"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM RULE WHERE USER_PASSWORD IS NOT NULL"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM CONFIG WHERE PARAM_NAME IN ('user.password', 'limited.password', "
                  "'email.auth.password') AND PARAM_VALUE IS NOT NULL"), 0);
  sqlite3_close(raw);
  // The live database still has them.
  EXPECT_EQ(core.Settings.UserPassword, "secret");
}

TEST_F(CommandServerTest, LimitedEditKeepsTheMaskedWebPassword) {
  TCore core(Dir.Path().string());
  core.SetPasswords("secret", "lim", {TLimitedEnabled::leRuleEdit});
  TClient admin(core.Port(), "secret");
  TCommonRuleItem web = Rule("web");
  web.UserPassword = "webpass";
  admin.Ok(TXMLCommand::XmlAddRule, [&](TXMLWriter& w) { WriteItem(w, web); });
  TClient limited(core.Port(), "lim");
  auto rules = limited.Ok(TXMLCommand::XmlGetRules);
  // The console sends back what it read, renamed.
  pugi::xml_node item = rules->Root().child("items").child("item");
  // Only the name changes, and userpassword goes back as the mask. The server has to take the mask
  // as "unchanged" and keep "webpass", or the mask itself would become the password.
  item.child("name").text().set("web2");
  std::ostringstream edited;
  edited << "<root>";
  item.print(edited, "", pugi::format_raw);
  edited << "<command>XmlEditRule</command><status><value>0</value><message/></status></root>";
  auto a = limited.Send(edited.str());
  ASSERT_TRUE(a->Status) << a->Message;
  std::lock_guard lock(core.Rules);
  EXPECT_EQ(core.Rules[0].Name, "web2");
  EXPECT_EQ(core.Rules[0].UserPassword, "webpass");
}

TEST_F(CommandServerTest, EveryCommandHasARowOfTheCommandTable) {
  TCore core(Dir.Path().string());
  TClient admin(core.Port(), "");
  // XmlInvalidCommand itself answers "Unimplemented command", so it must stay outside this range.
  for (size_t i = 1; i < kXMLCommandCount; ++i) {
    const auto cmd = static_cast<TXMLCommand>(i);
    // Sent without a payload, so a command may well fail for lack of one. That is accepted here;
    // only the message for a command without a row is not.
    auto a = admin.Run(cmd);
    EXPECT_NE(a->Message, "Unimplemented command") << XMLCommandToName(cmd);
  }
}

// ---- documents -------------------------------------------------------------------------------------

TEST_F(CommandServerTest, HandWrittenDocuments) {
  TCore core(Dir.Path().string());
  core.SetPasswords("secret", "");
  const std::string url = "http://127.0.0.1:" + std::to_string(core.Port()) + "/";
  const std::string status = "<status><value>0</value><message/></status>";
  // A document with a complete envelope is answered with 200 and reports its failure in the
  // message, while one that cannot be read as a command gets 500. Rows with a null Command are of
  // the second kind and have no envelope to check.
  struct {
    const char* What;
    std::string Doc;
    int Http;
    const char* Command;
    const char* Message;
  } cases[] = {
      {"unknown command", "<root><command>XmlFrobnicate</command>" + status + "</root>", 200, "XmlInvalidCommand",
       "Unimplemented command"},
      {"invalid command", "<root><command>XmlInvalidCommand</command>" + status + "</root>", 200,
       "XmlInvalidCommand", "Unimplemented command"},
      {"missing item", "<root><command>XmlAddRule</command>" + status + "</root>", 200, "XmlAddRule",
       "Node \"item\" is not found"},
      {"edit of an unknown rule", "<root><item><id>4711</id><name>x</name></item><command>XmlEditRule</command>" +
       status + "</root>", 200, "XmlEditRule", "Object for this action was not found"},
      {"quota usage of an unknown rule", "<root><id>4711</id><command>XmlGetQuotaUsage</command>" + status +
       "</root>", 200, "XmlGetQuotaUsage", "Object for this action was not found"},
      {"neighbour lookup of an unknown address", "<root><item>192.0.2.77</item><command>XmlHWLookup</command>" +
       status + "</root>", 200, "XmlHWLookup", ""},
      {"bad address", "<root><item>nonsense</item><command>XmlHWLookup</command>" + status + "</root>", 200,
       "XmlHWLookup", "Unrecoginised IP address format (nonsense)"},
      {"no status", "<root><command>XmlGetRules</command></root>", 500, nullptr, nullptr},
      {"truncated XML", "<root><command>XmlGetRules</comm", 500, nullptr, nullptr},
      {"wrong root", "<html/>", 500, nullptr, nullptr},
      {"empty body", "", 500, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto r = RunCurl({"-u", "admin:secret", "--data-binary", c.Doc, url});
    ASSERT_EQ(r.Status, c.Http) << c.What << "\n" << r.Body;
    if (!c.Command) continue;
    TCMDReader reader(static_cast<const std::string&>(r.Body));
    reader.Start();
    EXPECT_STREQ(XMLCommandToName(reader.Command), c.Command) << c.What;
    EXPECT_EQ(reader.Message, c.Message) << c.What;
    // In these rows success and an empty message go together.
    EXPECT_EQ(reader.Status, std::string(c.Message).empty()) << c.What;
    // An address with no known neighbour is not an error: the command succeeds and gives twelve
    // zeros as the hardware address.
    if (std::string(c.What).starts_with("neighbour")) {
      pugi::xml_document d;
      d.load_string(r.Body.c_str());
      EXPECT_STREQ(d.child("root").child_value("item"), "000000000000");
    }
  }
  // The server is still there.
  EXPECT_EQ(RunCurl({"-u", "admin:secret", "--data-binary", Command(TXMLCommand::XmlGetRules), url}).Status, 200);
}

TEST_F(CommandServerTest, GzipRequestAndAnswer) {
  TCore core(Dir.Path().string());
  core.SetPasswords("secret", "");
  TClient admin(core.Port(), "secret");
  auto added = admin.Send(Command(TXMLCommand::XmlAddRule, [](TXMLWriter& w) { WriteItem(w, Rule("zipped")); }), true);
  ASSERT_TRUE(added->Status) << added->Message;
  auto rules = admin.Send(Command(TXMLCommand::XmlGetRules), true);
  ASSERT_TRUE(rules->Status) << rules->Message;
  EXPECT_EQ(RuleNames(*rules), std::vector<std::string>{"zipped"});
}

// ---- rules and their persistence -------------------------------------------------------------------

TEST_F(CommandServerTest, RuleChangesSurviveARestart) {
  {
    // The block destroys this core before the next one opens the same folder, so what the second
    // one sees can only come from the database.
    TCore core(Dir.Path().string());
    core.SetPasswords("secret", "");
    TClient c(core.Port(), "secret");
    for (const char* name : {"a", "b", "c"})
      c.Ok(TXMLCommand::XmlAddRule, [&](TXMLWriter& w) { WriteItem(w, Rule(name)); });
    auto rules = c.Ok(TXMLCommand::XmlGetRules);
    const uint32_t a = RuleID(*rules, "a"), b = RuleID(*rules, "b"), cc = RuleID(*rules, "c");
    // An add with an ID goes before that rule and gets an ID of its own.
    c.Ok(TXMLCommand::XmlAddRule, [&](TXMLWriter& w) { WriteItem(w, Rule("before b", b)); });
    rules = c.Ok(TXMLCommand::XmlGetRules);
    EXPECT_EQ(RuleNames(*rules), (std::vector<std::string>{"a", "before b", "b", "c"}));
    const uint32_t inserted = RuleID(*rules, "before b");
    EXPECT_NE(inserted, b);
    // IDs follow the time of adding and not the place in the list: this rule stands second, yet
    // its ID is higher than that of c.
    EXPECT_GT(inserted, cc);
    // An add before a rule that does not exist leaves nothing behind.
    auto bad = c.Run(TXMLCommand::XmlAddRule, [&](TXMLWriter& w) { WriteItem(w, Rule("orphan", 4711)); });
    EXPECT_FALSE(bad->Status);
    EXPECT_EQ(bad->Message, "Object for this action was not found");

    // sid is the rule to move and tid the one it goes in front of, so a, before b, b, c becomes c,
    // a, before b, b. The edit and the delete below then leave c, A, before b.
    c.Ok(TXMLCommand::XmlMoveRule, [&](TXMLWriter& w) {
      w.WriteCardinal("sid", cc);
      w.WriteCardinal("tid", a);
    });
    TCommonRuleItem edited = Rule("A");
    edited.ID = a;
    edited.RateValue.SetAsString("1000:2000");
    c.Ok(TXMLCommand::XmlEditRule, [&](TXMLWriter& w) { WriteItem(w, edited); });
    c.Ok(TXMLCommand::XmlDelRule, [&](TXMLWriter& w) { w.WriteCardinal("id", b); });
    auto gone = c.Run(TXMLCommand::XmlDelRule, [&](TXMLWriter& w) { w.WriteCardinal("id", b); });
    EXPECT_EQ(gone->Message, "Object for this action was not found");
  }
  // There is no SetPasswords here: "secret" has to come back from the database.
  TCore again(Dir.Path().string());
  TClient c(again.Port(), "secret");
  auto rules = c.Ok(TXMLCommand::XmlGetRules);
  EXPECT_EQ(RuleNames(*rules), (std::vector<std::string>{"c", "A", "before b"}));
  std::lock_guard lock(again.Rules);
  EXPECT_EQ(again.Rules[1].RateValue.GetAsString(), "1000:2000");
}

TEST_F(CommandServerTest, MalformedEditChangesNothing) {
  TCore core(Dir.Path().string());
  core.SetPasswords("secret", "");
  TClient c(core.Port(), "secret");
  c.Ok(TXMLCommand::XmlAddRule, [&](TXMLWriter& w) { WriteItem(w, Rule("keep")); });
  const uint32_t id = RuleID(*c.Ok(TXMLCommand::XmlGetRules), "keep");
  // The bad direction stands after a valid name and enabled value. An edit applied field by field
  // would already have changed those two when it failed, and the checks below would notice.
  const std::string doc = "<root><item><id>" + std::to_string(id) +
                          "</id><name>changed</name><enabled>0</enabled><direction>zz</direction></item>"
                          "<command>XmlEditRule</command><status><value>0</value><message/></status></root>";
  auto a = c.Send(doc);
  EXPECT_FALSE(a->Status);
  std::lock_guard lock(core.Rules);
  EXPECT_EQ(core.Rules[0].Name, "keep");
  EXPECT_TRUE(core.Rules[0].Enabled);
}

TEST_F(CommandServerTest, DeletedScheduleIsClearedFromItsRules) {
  TCore core(Dir.Path().string());
  core.SetPasswords("secret", "");
  TClient c(core.Port(), "secret");
  TCoreScheduleItem schedule;
  schedule.Name = "nights";
  c.Ok(TXMLCommand::XmlAddSchedule, [&](TXMLWriter& w) { WriteItem(w, schedule); });
  uint32_t sid;
  {
    std::lock_guard lock(core.Schedules);
    sid = core.Schedules[0].ID;
  }
  for (const char* name : {"one", "two"}) {
    TCommonRuleItem r = Rule(name);
    r.Scheduled = true;
    r.ScheduleID = sid;
    c.Ok(TXMLCommand::XmlAddRule, [&](TXMLWriter& w) { WriteItem(w, r); });
  }
  c.Ok(TXMLCommand::XmlDelSchedule, [&](TXMLWriter& w) { w.WriteCardinal("id", sid); });
  // Reading the database again shows that the stored rules were cleared too, not just the ones in
  // memory.
  core.Reload();
  std::lock_guard lock(core.Rules);
  ASSERT_EQ(core.Rules.Count(), 2);
  for (const TCoreRuleItem& r : core.Rules) EXPECT_FALSE(r.Scheduled) << r.Name;
  EXPECT_EQ(core.Schedules.Count(), 0);
}

// The text of the child Field of the item named Name in a list answer ("" when there is none).
std::string ItemField(const TAnswer& A, const std::string& Name, const char* Field) {
  for (pugi::xml_node item : A.Root().child("items").children("item"))
    if (item.child_value("name") == Name) return item.child_value(Field);
  return "";
}

TEST_F(CommandServerTest, ScheduleAndRuleEditsSwitchRulesAtOnce) {
  // The core reads the time through a reference to this variable, so assigning to it moves the
  // core's clock. It is declared first because it has to outlive the core.
  TDateTime now = EncodeDateTime(2024, 5, 6, 10, 0, 0);  // a Monday
  TCore core(Dir.Path().string(), [&] { return now; });
  core.SetPasswords("secret", "");
  TClient c(core.Port(), "secret");
  TCoreScheduleItem schedule;
  schedule.Name = "mornings";
  schedule.SetDayText(1, "000000000011000000000000");  // Mondays 10:00 to 11:59
  c.Ok(TXMLCommand::XmlAddSchedule, [&](TXMLWriter& w) { WriteItem(w, schedule); });
  auto schedules = c.Ok(TXMLCommand::XmlGetSchedules);
  // The store gave the schedule its ID, and the later edit needs it to find the schedule.
  schedule.ID = static_cast<uint32_t>(std::stoul(ItemField(*schedules, "mornings", "id")));
  EXPECT_EQ(ItemField(*schedules, "mornings", "active"), "1");

  TCommonRuleItem rule = Rule("scheduled");
  rule.Enabled = false;  // the schedule decides
  rule.Scheduled = true;
  rule.ScheduleID = schedule.ID;
  c.Ok(TXMLCommand::XmlAddRule, [&](TXMLWriter& w) { WriteItem(w, rule); });
  // Asks the server anew at each call, so it shows the state after the latest command.
  const auto enabled = [&] { return ItemField(*c.Ok(TXMLCommand::XmlGetRules), "scheduled", "enabled"); };
  EXPECT_EQ(enabled(), "1");

  schedule.SetDayText(1, "000000000001000000000000");  // from 11:00 only
  c.Ok(TXMLCommand::XmlEditSchedule, [&](TXMLWriter& w) { WriteItem(w, schedule); });
  EXPECT_EQ(enabled(), "0") << "the edit of the schedule applies at once";
  EXPECT_EQ(ItemField(*c.Ok(TXMLCommand::XmlGetSchedules), "mornings", "active"), "0");

  rule.ID = RuleID(*c.Ok(TXMLCommand::XmlGetRules), "scheduled");
  // Sent as enabled at 10:00, outside the schedule's new hours. The schedule overrides the flag,
  // as it did in the other direction above.
  rule.Enabled = true;
  c.Ok(TXMLCommand::XmlEditRule, [&](TXMLWriter& w) { WriteItem(w, rule); });
  EXPECT_EQ(enabled(), "0") << "so does the edit of the rule";

  now = EncodeDateTime(2024, 5, 6, 11, 0, 0);
  // Run by hand so that the test need not wait for the timer. At 11:00 the character at index 11
  // counts, which is 1, so the rule goes on.
  core.Store.ScheduleEvaluator().EvaluateJob();  // the timer's run
  EXPECT_EQ(enabled(), "1");
}

TEST_F(CommandServerTest, AGroupThatWouldContainItselfIsRefused) {
  TCore core(Dir.Path().string());
  core.SetPasswords("secret", "");
  TClient c(core.Port(), "secret");
  // Serves adds and edits: ID 0 with the default command makes a new group, and an existing ID
  // with XmlEditGroup edits that group.
  const auto add = [&](const std::string& Name, std::initializer_list<std::pair<TRuleAddrType, std::string>> Entries,
                       uint32_t ID = 0, TXMLCommand Cmd = TXMLCommand::XmlAddGroup) {
    TCoreGroupItem g;
    g.ID = ID;
    g.Name = Name;
    for (const auto& [type, text] : Entries) {
      auto e = std::make_unique<TGroupAddrItem>();
      e->AddrType = type;
      e->SetAsString(text);
      g.Items.Add(std::move(e));
    }
    return c.Run(Cmd, [&](TXMLWriter& w) { WriteItem(w, g); });
  };
  ASSERT_TRUE(add("a", {{TRuleAddrType::atSingleIPv4, "10.0.0.1"}})->Status);
  const uint32_t a = static_cast<uint32_t>(std::stoul(ItemField(*c.Ok(TXMLCommand::XmlGetGroups), "a", "id")));
  // A group entry holds the ID of the other group as text.
  ASSERT_TRUE(add("b", {{TRuleAddrType::atGroup, std::to_string(a)}})->Status);
  const uint32_t b = static_cast<uint32_t>(std::stoul(ItemField(*c.Ok(TXMLCommand::XmlGetGroups), "b", "id")));
  // b already contains a, so putting b into a would close the loop. The valid address sent beside
  // it must not be taken over either: a keeps its single entry.
  auto refused = add("a", {{TRuleAddrType::atSingleIPv4, "10.0.0.1"}, {TRuleAddrType::atGroup, std::to_string(b)}}, a,
                     TXMLCommand::XmlEditGroup);
  EXPECT_FALSE(refused->Status);
  EXPECT_EQ(refused->Message, "The group \"a\" cannot contain itself (a > b > a)");
  std::lock_guard lock(core.Groups);
  EXPECT_EQ(core.Groups.FindByID(a).Items.Count(), 1);
}

// ---- backup and restore ----------------------------------------------------------------------------

TEST_F(CommandServerTest, BackupRestoresIntoAnotherCore) {
  TCore source(Dir.File("source"));
  source.SetPasswords("origin-pass", "");
  TClient s(source.Port(), "origin-pass");
  for (const char* name : {"x", "y"}) s.Ok(TXMLCommand::XmlAddRule, [&](TXMLWriter& w) { WriteItem(w, Rule(name)); });
  auto backup = s.Ok(TXMLCommand::XmlDBBackup);
  const std::string text = backup->Root().child_value("item");
  EXPECT_NE(text.find('\n'), std::string::npos);  // Base64 in lines

  TCore target(Dir.File("target"));
  target.SetPasswords("target-pass", "");
  TClient t(target.Port(), "target-pass");
  t.Ok(TXMLCommand::XmlAddRule, [&](TXMLWriter& w) { WriteItem(w, Rule("replaced")); });
  auto restored = t.Ok(TXMLCommand::XmlDBRestore, [&](TXMLWriter& w) { w.WriteText("item", text); });
  // The restore replaces the settings too, password included. The answer hands over the password
  // now in force, and the next client has to log in with it.
  EXPECT_STREQ(restored->Root().child_value("pass"), "origin-pass");

  TClient after(target.Port(), "origin-pass");
  EXPECT_EQ(RuleNames(*after.Ok(TXMLCommand::XmlGetRules)), (std::vector<std::string>{"x", "y"}));

  // A text that is not a backup changes nothing.
  auto junk = after.Run(TXMLCommand::XmlDBRestore, [](TXMLWriter& w) { w.WriteText("item", "bm90IGEgZGI="); });
  EXPECT_FALSE(junk->Status);
  // That this is answered at all shows that the password survived the failed restore as well.
  EXPECT_EQ(RuleNames(*after.Ok(TXMLCommand::XmlGetRules)), (std::vector<std::string>{"x", "y"}));
}

// ---- concurrency -----------------------------------------------------------------------------------


// ---- live streams --------------------------------------------------------------------------------

// Gives the rule a stream for Addr with its row in STREAM and receive/send samples of constant
// Recv/Send bytes per second.
TCoreRuleStreamItem& AddStream(TCore& Core, uint32_t RuleID, uint32_t StreamID, const std::string& Addr,
                               uint64_t Recv, uint64_t Send) {
  // Both locks are held to the end, so the stream in memory and its row appear together to other
  // threads that take them.
  TSQLiteLock db(Core.DB);
  std::lock_guard lock(Core.Rules);
  TCoreRuleItem& rule = Core.Rules.FindByID(RuleID);
  TCoreRuleStreamItem& s = rule.Streams.Add(std::make_unique<TCoreRuleStreamItem>(rule, TIPAddr(Addr)));
  s.ID = StreamID;
  // With all samples equal, an average over them is the same constant, so the tests can expect
  // exact loads.
  s.RecvSamples.Samples.fill(Recv);
  s.SendSamples.Samples.fill(Send);
  // Stream 11 with 100 bytes per second gets 3000, the value looked for in the streams answer.
  s.RecvBytes = Recv * 30;
  // The resets are also checked against the table, so the row must exist under the same ID as the
  // stream in memory.
  Core.DB.ExecSQL(Format("INSERT INTO STREAM (ID, RULE_ID, ADDR_TYPE, ADDR_VALUE) VALUES (%u, %u, 0, '%s')",
                         StreamID, RuleID, Addr.c_str()));
  // The reference is good until the stream is reset. Take the Rules lock again to use it.
  return s;
}

int64_t StreamRows(TCore& Core) {
  TSQLiteLock db(Core.DB);
  TSQLiteQuery q(Core.DB, "SELECT COUNT(*) FROM STREAM");
  // COUNT(*) gives one row even for an empty table, so the result of Next needs no check.
  q->Next();
  return q->GetFieldAsInt64(0);
}

// Looks at direct children only. An item without the child adds "", so the result has one value
// per item.
std::vector<std::string> ChildValues(pugi::xml_node List, const char* Child, const char* Item = "item") {
  std::vector<std::string> values;
  for (pugi::xml_node item : List.children(Item)) values.push_back(item.child_value(Child));
  return values;
}

TEST_F(CommandServerTest, LiveStreamsInQueriesAndResets) {
  TCore core(Dir.Path().string());
  core.SetPasswords("secret", "");
  TClient c(core.Port(), "secret");
  c.Ok(TXMLCommand::XmlAddRule, [](TXMLWriter& w) { WriteItem(w, Rule("one")); });
  c.Ok(TXMLCommand::XmlAddRule, [](TXMLWriter& w) { WriteItem(w, Rule("two")); });
  const auto rules = c.Ok(TXMLCommand::XmlGetRules);
  const uint32_t one = RuleID(*rules, "one"), two = RuleID(*rules, "two");
  AddStream(core, one, 11, "10.0.0.1", 100, 10);   // load 110
  AddStream(core, one, 12, "10.0.0.2", 0, 0);      // idle: never live
  TCoreRuleStreamItem& busiest = AddStream(core, two, 21, "10.0.0.3", 500, 500);  // load 1000
  AddStream(core, two, 22, "10.0.0.4", 5, 300);    // load 305
  {
    std::lock_guard lock(core.Rules);
    // Key 2 comes twice, so four touches make three connections, the "3" that conncount is checked
    // for.
    for (uint32_t key : {1u, 2u, 3u, 2u}) TouchConnection(busiest, key, 100, 1);
  }

  // Streams of one rule, as stream records in key order.
  const auto streams = c.Ok(TXMLCommand::XmlGetStreams, [&](TXMLWriter& w) { w.WriteCardinal("id", one); });
  pugi::xml_node items = streams->Root().child("items");
  std::vector<std::string> ids = ChildValues(items, "id");
  // Sorted so that the comparison does not rest on the order of the answer.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"11", "12"}));
  for (pugi::xml_node item : items.children("item"))
    if (std::string(item.child_value("id")) == "11") {
      EXPECT_STREQ(item.child_value("addrdata"), "10.0.0.1");
      EXPECT_STREQ(item.child_value("recvbytes"), "3000");
      EXPECT_STREQ(item.child("ratevalue").child_value("asstring"), "65536:32768");
    }
  EXPECT_EQ(c.Run(TXMLCommand::XmlGetStreams, [](TXMLWriter& w) { w.WriteCardinal("id", 4711); })->Message,
            "Object for this action was not found");

  // The rules carry their streams.
  const auto withStreams = c.Ok(TXMLCommand::XmlGetRules);
  for (pugi::xml_node rule : withStreams->Root().child("items").children("item")) {
    const size_t n = ChildValues(rule.child("streams"), "id", "stream").size();
    EXPECT_EQ(n, 2u) << rule.child_value("name");
  }

  // Live usage: the busiest N of the active streams; the totals count every active stream.
  struct {
    int Limit;
    std::vector<std::string> Ids;
  } cases[] = {{2, {"21", "22"}}, {10, {"21", "22", "11"}}, {0, {}}};
  // By load the order is 21 (1000), 22 (305), 11 (110); stream 12 has no traffic and is left out
  // even when the limit has room. The limit cuts the list but not the totals: in is 100 + 500 + 5
  // = 605 and out is 10 + 500 + 300 = 810, for limit 0 too.
  for (const auto& k : cases) {
    const auto live = c.Ok(TXMLCommand::XmlGetRealTimeUsage, [&](TXMLWriter& w) { w.WriteInteger("items", k.Limit); });
    EXPECT_EQ(ChildValues(live->Root().child("items"), "id"), k.Ids) << "limit " << k.Limit;
    // front needs a list that is not empty, and limit 0 gives an empty one.
    if (!k.Ids.empty()) {
      EXPECT_EQ(ChildValues(live->Root().child("items"), "conncount").front(), "3") << "the busiest stream's connections";
    }
    EXPECT_STREQ(live->Root().child_value("in"), "605");
    EXPECT_STREQ(live->Root().child_value("out"), "810");
  }

  // Reset one stream: gone from its rule and from the table; the rest stay.
  c.Ok(TXMLCommand::XmlResetStream, [](TXMLWriter& w) { w.WriteCardinal("id", 21); });
  {
    // busiest referred to stream 21 and must not be used any more.
    std::lock_guard lock(core.Rules);
    EXPECT_EQ(core.Rules.FindByID(two).Streams.Count(), 1);
    EXPECT_EQ(core.Rules.FindByID(one).Streams.Count(), 2);
  }
  EXPECT_EQ(StreamRows(core), 3);
  // Reset a rule: its streams and their rows.
  c.Ok(TXMLCommand::XmlResetRule, [&](TXMLWriter& w) { w.WriteCardinal("id", one); });
  {
    std::lock_guard lock(core.Rules);
    EXPECT_EQ(core.Rules.FindByID(one).Streams.Count(), 0);
    EXPECT_EQ(core.Rules.FindByID(two).Streams.Count(), 1);
  }
  // Streams 11 and 12 went with rule one, which leaves the row of 22.
  EXPECT_EQ(StreamRows(core), 1);
  // Id 0 resets everything.
  AddStream(core, one, 13, "10.0.0.5", 1, 1);
  // Rule two still has 22 and rule one has just got 13, so both have something to lose. The
  // command is sent without an id, which counts as 0.
  c.Ok(TXMLCommand::XmlResetStream);
  {
    std::lock_guard lock(core.Rules);
    for (const TCoreRuleItem& r : core.Rules) EXPECT_EQ(r.Streams.Count(), 0) << r.Name;
  }
  EXPECT_EQ(StreamRows(core), 0);
  AddStream(core, two, 23, "10.0.0.6", 1, 1);
  c.Ok(TXMLCommand::XmlResetRule);
  {
    std::lock_guard lock(core.Rules);
    EXPECT_EQ(core.Rules.FindByID(two).Streams.Count(), 0);
  }
  EXPECT_EQ(StreamRows(core), 0);
}

TEST_F(CommandServerTest, ConcurrentClients) {
  TCore core(Dir.Path().string());
  core.SetPasswords("secret", "lim", {TLimitedEnabled::leRuleAdd});
  constexpr int kClients = 6, kRounds = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // t is captured by value because the loop goes on changing it while the threads run. Odd numbers
  // get the limited session and even ones the full session, three clients each.
  for (int t = 0; t < kClients; ++t)
    threads.emplace_back([&, t] {
      TClient c(core.Port(), t % 2 ? "lim" : "secret");
      for (int i = 0; i < kRounds; ++i) {
        const std::string name = "r" + std::to_string(t) + "-" + std::to_string(i);
        // The add is the single write among the four commands, and the limited clients may send it
        // because leRuleAdd is enabled.
        for (auto cmd : {TXMLCommand::XmlAddRule, TXMLCommand::XmlGetRules, TXMLCommand::XmlGetSettings,
                         TXMLCommand::XmlGetRealTimeUsage}) {
          auto a = c.Run(cmd, [&](TXMLWriter& w) {
            if (cmd == TXMLCommand::XmlAddRule) WriteItem(w, Rule(name));
          });
          if (a->HttpStatus != 200 || !a->Status) ++failures;
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Loads the rules again so that the count is of what reached the database: 6 clients with 10
  // rounds make 60 rules.
  core.Reload();
  std::lock_guard lock(core.Rules);
  EXPECT_EQ(core.Rules.Count(), kClients * kRounds);
}

}  // namespace
}  // namespace qs
