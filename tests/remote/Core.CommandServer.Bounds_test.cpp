// The command port under bad input: every answer is XML that strict parsers read, numbers
// outside their field's range and texts that are too long or not UTF-8 are refused and change
// nothing, and a limited session's forbidden command costs no parse.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Common.Groups.h"
#include "common/Common.Mappings.h"
#include "common/Common.Notifications.h"
#include "common/Common.Quotas.h"
#include "common/Common.Rule.h"
#include "common/Common.Schedules.h"
#include "common/Common.Streaming.h"
#include "common/Common.Types.h"
#include "common/Common.WebFiles.h"
#include "tests/remote/CommandServerFixture.h"
#include "tests/support/Support.Command.h"
#include "tests/support/Support.Files.h"

namespace qs {
namespace {

using TPayload = std::function<void(TXMLWriter&)>;

// Runs the payload first and then names the command; the text is complete only after Finish, which
// is why the string is returned last.
std::string Command(TXMLCommand Cmd, const TPayload& Payload = {}) {
  std::string doc;
  TCMDWriter w(doc);
  if (Payload) Payload(w);
  w.Command = Cmd;
  w.Finish();
  return doc;
}

// The closure shares ownership of the record, so it stays alive until the document is written.
// Fields are read at that moment, not when Item is called.
TPayload Item(std::shared_ptr<TRemotable> Record) {
  return [Record](TXMLWriter& W) {
    TXMLNodeScope scope(W);
    W.OpenElement("item");
    Record->SaveToXML(W);
  };
}

// Captures copies of both strings, so temporaries may be passed.
TPayload Value(const std::string& Name, const std::string& Text) {
  return [=](TXMLWriter& W) { W.WriteText(Name, Text); };
}

// Http stays 0 when no answer arrived. Status and Message are filled only for a 200; with another
// code they keep their defaults and Body holds the plain text.
struct TReply {
  int Http = 0;
  std::string Body;
  bool Status = false;
  std::string Message;
};

// Ready to use once constructed: the lists are loaded before the server starts answering from
// them.
class TCore : public testkit::TCommandServerCore {
 public:
  explicit TCore(const std::string& Folder) : TCommandServerCore(Folder) {
    Reload();
    Start();
  }
};

// Sends one document over a fresh connection. The user name is fixed, so the password alone
// decides whether the session is full or limited.
TReply Post(uint16_t Port, const std::string& Doc, const std::string& Password = "") {
  httplib::Client c("127.0.0.1", Port);
  c.set_basic_auth("admin", Password);
  c.set_read_timeout(30, 0);
  TReply r;
  auto res = c.Post("/", Doc, "text/xml");
  if (!res) return r;
  r.Http = res->status;
  r.Body = res->body;
  // A command that fails still answers 200 with its status in the XML; a 500 carries plain text
  // that the reader could not parse.
  if (r.Http == 200) {
    TCMDReader reader(static_cast<const std::string&>(r.Body));
    reader.Start();
    r.Status = reader.Status;
    r.Message = reader.Message;
  }
  return r;
}

// Text that strict parsers must carry: markup characters, CR LF, non-ASCII.
const std::string kTricky = "A & B <c> \"d\" 'e' caf\xC3\xA9 \xF0\x9F\x98\x80\r\nline two\r";

// Takes the list's lock because server threads use the same list. Call it without holding that
// lock.
int RuleCount(testkit::TCommandServerCore& Core) {
  std::lock_guard g(Core.Rules);
  return Core.Rules.Count();
}

// The folder is a fixture member while each core is a local of the test body, so the core and its
// database are gone before the folder is removed.
class CommandServerBoundsTest : public ::testing::Test {
 protected:
  test::TTempDir Dir;
};

// Fills the store with awkward text, posts a document for each command, saves every answer to a
// file and lets two independent parsers judge them.
TEST_F(CommandServerBoundsTest, EveryCommandAnswerParsesWithStrictParsers) {
  TCore core(Dir.Path().string());
  const uint16_t port = core.Port();
  auto rule = std::make_shared<TCommonRuleItem>();
  // The text is 39 bytes long, so the cut at 40 keeps all of it and splits no UTF-8 sequence.
  rule->Name = kTricky.substr(0, 40);
  rule->Enabled = true;
  rule->RateValue.SetAsString("65536:32768");
  rule->UserEmail = "user@example.test";
  ASSERT_TRUE(Post(port, Command(TXMLCommand::XmlAddRule, Item(rule))).Status);
  auto note = std::make_shared<TCommonNotificationItem>();
  note->Name = "notice";
  note->Subject = kTricky;
  note->BodyText = kTricky + "\r\nmore\r\n";
  ASSERT_TRUE(Post(port, Command(TXMLCommand::XmlAddNotification, Item(note))).Status);
  auto group = std::make_shared<TCommonGroupItem>();
  group->Name = "group \xC3\xA9";
  ASSERT_TRUE(Post(port, Command(TXMLCommand::XmlAddGroup, Item(group))).Status);
  Post(port, Command(TXMLCommand::XmlAddQuota, [](TXMLWriter& W) {
         W.OpenElement("item");
         W.WriteText("name", "quota <1>");
       }));
  auto schedule = std::make_shared<TCommonScheduleItem>();
  schedule->Name = "schedule & more";
  Post(port, Command(TXMLCommand::XmlAddSchedule, Item(schedule)));
  auto mapping = std::make_shared<TCommonMappingItem>();
  mapping->Name = "mapping";
  Post(port, Command(TXMLCommand::XmlAddMapping, Item(mapping)));
  auto file = std::make_shared<TCommonWebFileItem>();
  file->Name = "style.css";
  Post(port, Command(TXMLCommand::XmlAddWebFile, Item(file)));

  // Every command, with a payload where it takes one, and a few that fail with messages
  // quoting what was sent. Destructive ones come last.
  std::vector<std::pair<std::string, std::string>> documents;
  // Documents are posted in the order they are added and act on one store, so each sees what the
  // earlier ones left.
  const auto add = [&](const std::string& Name, const std::string& Doc) { documents.emplace_back(Name, Doc); };
  for (size_t i = 0; i < kXMLCommandCount; ++i) {
    const auto cmd = static_cast<TXMLCommand>(i);
    // Run in enum order, these would empty or replace data before later commands had answered;
    // they are added by hand at the end. Deletions of a single record still run in the loop, with
    // ID 1.
    if (cmd == TXMLCommand::XmlDelAllRules || cmd == TXMLCommand::XmlEraseLog || cmd == TXMLCommand::XmlDBRestore)
      continue;
    add(XMLCommandToName(cmd), Command(cmd, Value("id", "1")));
  }
  add("XmlGetRealTimeUsage 5", Command(TXMLCommand::XmlGetRealTimeUsage, Value("items", "5")));
  add("XmlEditRule with a bad number",
      Command(TXMLCommand::XmlEditRule, [](TXMLWriter& W) {
        W.OpenElement("item");
        W.WriteText("id", "1");
        W.WriteText("ratevalue", "x & <y>");
      }));
  // This is 2^32 + 1, which would become ID 1 if cut to 32 bits.
  add("XmlDelRule out of range", Command(TXMLCommand::XmlDelRule, Value("id", "4294967297")));
  add("XmlHWLookup of text", Command(TXMLCommand::XmlHWLookup, Value("item", kTricky)));
  // Written by hand because no TXMLCommand value stands for it. Its name holds an ampersand, so an
  // answer that quotes it must escape it again.
  add("unknown command", "<root><command>Xml&amp;Nothing</command><status><value>0</value><message/></status></root>");
  add("XmlDBRestore of junk", Command(TXMLCommand::XmlDBRestore, Value("item", "bm90IGd6aXA=")));
  add("XmlEraseLog", Command(TXMLCommand::XmlEraseLog));
  add("XmlDelAllRules", Command(TXMLCommand::XmlDelAllRules));

  test::TTempDir answers;
  std::vector<std::string> files;
  std::string names;
  for (size_t i = 0; i < documents.size(); ++i) {
    const TReply r = Post(port, documents[i].second);
    // Failing commands must answer 200 as well, since only an XML answer is of use to the parsers
    // below.
    ASSERT_EQ(r.Http, 200) << documents[i].first << "\n" << r.Body;
    const auto path = answers.Path() / ("answer" + std::to_string(i) + ".xml");
    test::WriteFile(path, r.Body);
    files.push_back(path.string());
  }
  std::string list;
  for (const std::string& f : files) list += " " + test::ShellQuote(f);

  // Python's parser: every file, and the CR of the notification body survives.
  const std::string script =
      "import sys, xml.etree.ElementTree as ET\n"
      "bad = 0\n"
      "for f in sys.argv[1:]:\n"
      "    try:\n"
      "        root = ET.parse(f).getroot()\n"
      "    except ET.ParseError as e:\n"
      "        print(f, e); bad += 1; continue\n"
      "    for n in root.iter('bodytext'):\n"
      "        if n.text and '\\r\\n' not in n.text: print(f, 'CR lost'); bad += 1\n"
      "sys.exit(1 if bad else 0)\n";
  // XML parsers turn a literal CR LF into LF, so the script finds the pair only if the server
  // wrote the CR as a character reference. It checks every file before it exits with 1 for any
  // failure.
  test::WriteFile(answers.Path() / "check.py", script);
  // The result is 0 only when the tool ran and was satisfied, so a machine without python3 or
  // xmllint fails here too.
  EXPECT_EQ(std::system(("python3 " + (answers.Path() / "check.py").string() + list).c_str()), 0);
  EXPECT_EQ(std::system(("xmllint --noout" + list).c_str()), 0);
  // The notification list, with its CR LF text, was among them.
  bool sawBody = false;
  // Without this the CR check could pass on nothing, as the script's inner loop does no work when
  // no answer has a bodytext.
  for (const std::string& f : files) sawBody = sawBody || test::ReadFile(f).find("<bodytext>") != std::string::npos;
  EXPECT_TRUE(sawBody);
}

// Each row is a number that a careless conversion would turn into a valid one, and the two rules
// added first show whether that happened.
TEST_F(CommandServerBoundsTest, NumbersOutsideTheirRangeAreRefusedAndChangeNothing) {
  TCore core(Dir.Path().string());
  const uint16_t port = core.Port();
  for (const char* name : {"one", "two"}) {
    auto r = std::make_shared<TCommonRuleItem>();
    r->Name = name;
    ASSERT_TRUE(Post(port, Command(TXMLCommand::XmlAddRule, Item(r))).Status);
  }
  uint32_t first = 0;
  {
    std::lock_guard g(core.Rules);
    first = core.Rules[0].ID;
  }
  // Adding 2^32 leaves the low 32 bits equal to the first rule's ID, so a truncating parser would
  // delete or edit that real rule instead of refusing.
  const std::string wrapped = std::to_string(uint64_t{first} + 4294967296ull);
  struct Row {
    const char* Name;
    std::string Doc;
    std::string Message;
  };
  const Row rows[] = {
      {"delete by a wrapped ID", Command(TXMLCommand::XmlDelRule, Value("id", wrapped)),
       "'" + wrapped + "' is not a valid integer value"},
      {"reset of stream 2^32 (would be 0: all)", Command(TXMLCommand::XmlResetStream, Value("id", "4294967296")),
       "'4294967296' is not a valid integer value"},
      {"reset of rule -1", Command(TXMLCommand::XmlResetRule, Value("id", "-1")), "'-1' is not a valid integer value"},
      {"edit by a wrapped ID", Command(TXMLCommand::XmlEditRule, [&](TXMLWriter& W) {
         // The new name would show up in the final check if the edit reached the first rule.
         W.OpenElement("item");
         W.WriteText("id", wrapped);
         W.WriteText("name", "overwritten");
       }),
       "'" + wrapped + "' is not a valid integer value"},
      {"negative adapter", Command(TXMLCommand::XmlAddRule, [](TXMLWriter& W) {
         // The name is valid, so the adapter number is the only ground for refusal; the count
         // staying at 2 shows that no half-read rule was added. Here the message starts with the
         // field's name, unlike those for a bare ID.
         W.OpenElement("item");
         W.WriteText("name", "three");
         W.WriteText("adapterid", "-7");
       }),
       "AdapterID: '-7' is not a valid integer value"},
  };
  for (const Row& row : rows) {
    const TReply r = Post(port, row.Doc);
    EXPECT_EQ(r.Http, 200) << row.Name;
    EXPECT_FALSE(r.Status) << row.Name;
    EXPECT_EQ(r.Message, row.Message) << row.Name;
  }
  // Taken after the last request, so no handler waits on it. It is declared after core and
  // therefore released before core's destructor stops the server.
  std::lock_guard g(core.Rules);
  ASSERT_EQ(core.Rules.Count(), 2);
  EXPECT_EQ(core.Rules[0].Name, "one");
  EXPECT_EQ(core.Rules[1].Name, "two");
}

// Two layers refuse: a text over its field's limit is a command error, answered with 200 and a
// message, while a document that is not valid XML never becomes a command and gets a 500 with
// plain text.
TEST_F(CommandServerBoundsTest, TextsThatAreTooLongOrNotUTF8AreRefusedAndChangeNothing) {
  TCore core(Dir.Path().string());
  const uint16_t port = core.Port();
  // Puts the name in unescaped, so a row can send raw bytes or character references exactly as
  // written.
  const auto addRule = [&](const std::string& RawName) {
    return Post(port, "<root><item><name>" + RawName +
                          "</name></item><command>XmlAddRule</command><status><value>0</value><message/></status></root>");
  };
  // One character over the limit of 255, to pin the boundary from above; the two-byte name at the
  // end pins it from below.
  const TReply tooLong = addRule(std::string(256, 'n'));
  EXPECT_EQ(tooLong.Http, 200);
  EXPECT_EQ(tooLong.Message, "Name: text of 256 characters is longer than the 255 allowed");
  // 10 << 20 is 10,485,760 characters.
  const TReply huge = addRule(std::string(10u << 20, 'n'));
  EXPECT_EQ(huge.Http, 200);
  EXPECT_FALSE(huge.Status);
  EXPECT_LT(huge.Body.size(), 4096u) << "the refusal does not echo the name";
  struct Row {
    const char* Name;
    std::string RawName;
    std::string Text;  // of the 500 answer
  };
  // The offsets count bytes from the document's start. The tags before the name take 18, so in the
  // first row three letters fill 18 to 20 and the bad byte is at 21; in the others one letter puts
  // it at 19.
  const Row rows[] = {
      {"Latin-1", "caf\xE9", "The command document could not be read: XML document is not valid UTF-8 at offset 21"},
      {"NUL reference", "a&#0;b", "The command document could not be read: XML document holds a character reference at offset 19 that XML does not allow"},
      {"raw control", "a\x1b[31m", "The command document could not be read: XML document holds the character U+001B at offset 19, which XML does not allow"},
  };
  for (const Row& row : rows) {
    const TReply r = addRule(row.RawName);
    EXPECT_EQ(r.Http, 500) << row.Name;
    EXPECT_EQ(r.Body, row.Text) << row.Name;
  }
  EXPECT_EQ(RuleCount(core), 0);
  // 255 characters of two bytes each are a name.
  auto rule = std::make_shared<TCommonRuleItem>();
  // Makes 510 bytes but 255 characters, so a limit counted in bytes would refuse it.
  for (int i = 0; i < 255; ++i) rule->Name += "\xC3\xA9";
  const TReply fits = Post(port, Command(TXMLCommand::XmlAddRule, Item(rule)));
  EXPECT_TRUE(fits.Status) << fits.Message;
  EXPECT_EQ(RuleCount(core), 1);
}

// Sends one oversized document under both passwords. Only the full session gets the parser's
// complaint, which shows that the limited one was turned away before parsing.
TEST_F(CommandServerBoundsTest, ForbiddenCommandOfALimitedSessionCostsNoParse) {
  TCore core(Dir.Path().string());
  // The server is already running at this point, so the new passwords must take effect without a
  // restart.
  core.EditSettings([](TCoreSettings& s) {
    s.UserPassword = "full";
    s.LimitedPassword = "limited";
  });
  // A document that the parser would refuse for its size, naming a command the session may
  // not run: refused by the command alone.
  std::string doc = "<root><item>";
  // 2 << 20 is 2,097,152 elements of 4 bytes, about 8 MiB. The command comes after them, so it has
  // to be found behind all that content.
  for (int i = 0; i < (2 << 20); ++i) doc += "<a/>";
  doc += "</item><command>XmlSetSettings</command><status><value>0</value><message/></status></root>";
  const TReply limited = Post(core.Port(), doc, "limited");
  EXPECT_EQ(limited.Http, 200);
  EXPECT_FALSE(limited.Status);
  EXPECT_EQ(limited.Message, "Forbidden command in limited session");
  // The full session parses it, and the parser refuses it.
  const TReply full = Post(core.Port(), doc, "full");
  EXPECT_EQ(full.Http, 500);
  EXPECT_EQ(full.Body, "The command document could not be read: XML document has too many elements for its size");
  // A peeked command that differs from the parsed one cannot slip through: the parsed one is
  // checked again (the first "command" inside a CDATA-looking comment is no command).
  const TReply sneaky = Post(core.Port(),
                             "<root><!-- <command>XmlGetRules</command> --><command>XmlSetSettings</command>"
                             "<item/><status><value>0</value><message/></status></root>",
                             "limited");
  EXPECT_EQ(sneaky.Message, "Forbidden command in limited session");
}

// The rows break the input at different stages: Base64 decoding, unpacking, and use of the
// unpacked bytes as a database. Each must leave the rule and the folder as they were.
TEST_F(CommandServerBoundsTest, EveryMalformedRestoreIsRefusedAndChangesNothing) {
  TCore core(Dir.Path().string());
  const uint16_t port = core.Port();
  auto rule = std::make_shared<TCommonRuleItem>();
  rule->Name = "kept";
  ASSERT_TRUE(Post(port, Command(TXMLCommand::XmlAddRule, Item(rule))).Status);
  std::string backupDoc;
  {
    // A real backup is fetched so that the truncated row starts out as genuine data; the block
    // drops the reply and reader once the text is copied.
    const TReply backup = Post(port, Command(TXMLCommand::XmlDBBackup));
    ASSERT_TRUE(backup.Status);
    TXMLReader r(static_cast<const std::string&>(backup.Body));
    r.Start();
    backupDoc = r.ReadText("item");
  }
  const TBytes packed = Base64Decode(backupDoc);
  // Half of the stream keeps a valid gzip beginning, so the error appears only when the data runs
  // out.
  const TBytes truncated(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2));
  std::string junk;
  // This is complete, valid gzip, so unpacking succeeds and the refusal has to come from the
  // content.
  GzipPack(std::string(100000, 'j'), junk);
  struct Row {
    const char* Name;
    std::string Item;
  };
  const Row rows[] = {
      {"not gzip", "bm90IGEgZGI="},
      {"truncated gzip", Base64Encode(truncated)},
      {"gzip of something else", Base64Encode(reinterpret_cast<const uint8_t*>(junk.data()), junk.size())},
      {"not Base64", "!!!"},
      {"empty", ""},
  };
  for (const Row& row : rows) {
    const TReply r = Post(port, Command(TXMLCommand::XmlDBRestore, Value("item", row.Item)));
    EXPECT_EQ(r.Http, 200) << row.Name;
    EXPECT_FALSE(r.Status) << row.Name;
    // The wording differs with the stage that fails, so only the presence of a message is
    // required.
    EXPECT_FALSE(r.Message.empty()) << row.Name;
  }
  ASSERT_EQ(RuleCount(core), 1);
  {
    std::lock_guard g(core.Rules);
    EXPECT_EQ(core.Rules[0].Name, "kept");
  }
  // rfind with position 0 tests for a prefix: a refused restore must leave no file starting with
  // qs-backup- in the store's folder.
  for (const auto& entry : std::filesystem::directory_iterator(Dir.Path()))
    EXPECT_EQ(entry.path().filename().string().rfind("qs-backup-", 0), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace qs
