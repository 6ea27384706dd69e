// The command port against values a field does not take, broken references and malformed
// documents: every one is refused with a message that names the field and the value, and none
// changes anything stored, in the tables or in the lists (each is read back). Deleting a record
// lets go of every link to it, so that a record created later under the same ID inherits none.
// Each row is also printed ("[bad input] ...") for the record of what was tried.
#include <gtest/gtest.h>
#include <httplib.h>

#include <pugixml.hpp>

#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/Common.Groups.h"
#include "common/Common.Mappings.h"
#include "common/Common.Notifications.h"
#include "common/Common.Quotas.h"
#include "common/Common.Rule.h"
#include "common/Common.Schedules.h"
#include "common/Common.Streaming.h"
#include "tests/remote/CommandServerFixture.h"
#include "tests/remote/RemoteTestKit.h"

namespace qs {
namespace {

// The defaults stand for failure: without an HTTP answer Http stays 0, and an answer other than
// 200 or one that does not parse leaves Status false and Message empty. Tests can therefore
// compare the fields straight away.
struct TReply {
  int Http = 0;
  std::string Body;
  bool Status = false;
  std::string Message;
};

// Makes a new client for each request, so no connection or header carries over from one bad
// document to the next. Body is kept for every HTTP status, because a document that cannot be read
// is answered with plain text and not with a command answer.
TReply Post(uint16_t Port, const std::string& Doc, const httplib::Headers& Headers = {}) {
  httplib::Client c("127.0.0.1", Port);
  c.set_basic_auth("admin", "");
  c.set_read_timeout(30, 0);
  TReply r;
  auto res = c.Post("/", Headers, Doc, "text/xml");
  // The result is empty when the connection fails or the 30 seconds run out, so it must be tested
  // before it is dereferenced.
  if (!res) return r;
  r.Http = res->status;
  r.Body = res->body;
  pugi::xml_document answer;
  // Only a 200 answer is read as a command answer. A missing status element reads as 0 and so
  // counts as refused, never as accepted.
  if (r.Http == 200 && answer.load_string(r.Body.c_str())) {
    r.Status = answer.child("root").child("status").child("value").text().as_int() == 1;
    r.Message = answer.child("root").child("status").child_value("message");
  }
  return r;
}

// A command document whose "item" is Record with the element at Path ("timepenalty/reduction")
// set to Text; an empty Path leaves the record as it is.
std::string ItemDoc(TXMLCommand Command, const TRemotable& Record, const std::string& Path = "",
                    const std::string& Text = "") {
  std::string xml;
  {
    // The writer is finished and out of scope before its text is parsed below.
    TXMLWriter w(xml);
    Record.SaveToXML(w);
    w.Finish();
  }
  pugi::xml_document item;
  item.load_string(xml.c_str());
  pugi::xml_node root = item.child("root");
  if (!Path.empty()) {
    pugi::xml_node n = root;
    std::stringstream parts(Path);
    // Each step goes to the first child of that name or creates it, so a field the record did not
    // write can still be set. "timepenalty/reduction" goes from root to timepenalty to reduction,
    // and "items/item/addrtype" ends in the first entry of a group.
    for (std::string part; std::getline(parts, part, '/');) n = n.child(part.c_str()) ? n.child(part.c_str()) : n.append_child(part.c_str());
    // The bad value is put in as text after the record was saved, so it passes through no typed
    // field of the test and the server is the first to judge it.
    n.text().set(Text.c_str());
  }
  pugi::xml_document doc;
  pugi::xml_node out = doc.append_child("root");
  pugi::xml_node target = out.append_child("item");
  // A pugixml node belongs to its document, so the fields are copied into the new one rather than
  // moved.
  for (pugi::xml_node c : root.children()) target.append_copy(c);
  out.append_child("command").text().set(XMLCommandToName(Command));
  // A command carries a status too: without one the server cannot read the document, as the row
  // "no status" of the malformed documents shows.
  pugi::xml_node status = out.append_child("status");
  status.append_child("value").text().set("0");
  status.append_child("message");
  std::ostringstream s;
  doc.save(s, "", pugi::format_raw);
  return s.str();
}

// For commands that take one named value instead of a record, such as XmlDelRule with "id". The
// value is given as text, so a number that fits no 32-bit ID can be sent as well.
std::string ValueDoc(TXMLCommand Command, const std::string& Name, const std::string& Text) {
  std::string doc;
  TCMDWriter w(doc);
  w.WriteText(Name, Text);
  w.Command = Command;
  w.Finish();
  return doc;
}

// GoogleTest makes a new fixture object for each test, and with it a new directory and core. IDs
// and rows therefore start afresh, and the tests do not depend on their order.
class CommandServerFieldRangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Core = std::make_unique<testkit::TCommandServerCore>(Dir.Path().string());
    Core->Reload();
    Core->Start();
  }
  uint16_t Port() const { return Core->Port(); }

  // Every stored row of the administered tables and the lists in memory, as text.
  std::string Snapshot() {
    std::string out;
    {
      // The database lock is held over all the tables, so that they are read as one state, and is
      // released before the first list lock is taken.
      TSQLiteLock lock(Core->DB);
      // A change is noticed only in the tables named here, so a table that commands begin to write
      // to has to be added.
      for (const char* table : {"RULE", "RULE_NOTIFICATION", "QUOTA", "QUOTA_BOOST", "SCHEDULE", "MAPPING",
                                "NOTIFICATION", "ADDR_GROUP", "ADDR_GROUP_ENTRY", "BRIDGE", "WEBFILE", "CONFIG",
                                "STREAM"}) {
        // SQL promises no row order by itself. Sorting by the first two columns keeps the text the
        // same as long as the rows are the same.
        Core->DB.FetchTable(std::string("SELECT * FROM ") + table + " ORDER BY 1, 2");
        out += table;
        // Reads one row more than ResultRows, for the column names that stand ahead of the data as
        // in sqlite3_get_table. With 3 rows of 4 columns that makes 16 cells, 0 to 15.
        for (int i = 0; i < (Core->DB.ResultRows() + 1) * Core->DB.ResultCols(); ++i)
          out += "|" + Core->DB.GetResultSet(i);
        out += "\n";
      }
      // The result is let go while the database lock is still held, since the connection is shared
      // with the server.
      Core->DB.CloseTable();
    }
    // Generic because the lists are of different types. Each list is its own lock and is held only
    // while it is written out. Comparing the lists besides the tables catches a refusal that
    // leaves the database alone but has already altered the record in memory.
    const auto list = [&](auto& List) {
      std::string xml;
      TXMLWriter w(xml);
      std::lock_guard lock(List);
      List.SaveToXML(w, "items");
      w.Finish();
      out += xml;
    };
    list(Core->Rules);
    list(Core->Quotas);
    list(Core->Schedules);
    list(Core->Mappings);
    list(Core->Notifications);
    list(Core->Groups);
    list(Core->Bridges);
    return out;
  }

  // Declared before Core and so destroyed after it: the directory outlives the core that keeps its
  // files there.
  test::TTempDir Dir;
  std::unique_ptr<testkit::TCommandServerCore> Core;
};

// Doc is complete before the first request goes out, so no row depends on the answer to an earlier
// one.
struct TBadInput {
  std::string Name;
  std::string Doc;
  std::string Message;  // the answer's message (value 0, HTTP 200)
};

// First stores a good quota, notification and rule, then sends documents that are good except for
// one thing. The exact message shows that the refusal was for that one thing, and a snapshot after
// each request shows that nothing was kept of it.
TEST_F(CommandServerFieldRangesTest, EveryValueAFieldDoesNotTakeIsRefusedByNameAndChangesNothing) {
  // What the references name.
  TCoreQuotaItem quota(Core->Settings);
  // The amounts are set because a threshold of 0 is refused on its own account. With them in
  // place, a quota row below fails for the field it changes and for nothing else.
  quota.Name = "quota";
  quota.InitialRate.SetAsString("1000");
  quota.ReducedRate.SetAsString("500");
  quota.Threshold.SetAsString("100");
  ASSERT_TRUE(Post(Port(), ItemDoc(TXMLCommand::XmlAddQuota, quota)).Status);
  TCommonNotificationItem note;
  note.Name = "note";
  note.Subject = "subject";
  note.BodyText = "body";
  ASSERT_TRUE(Post(Port(), ItemDoc(TXMLCommand::XmlAddNotification, note)).Status);
  TCommonRuleItem rule;
  rule.Name = "base";
  rule.Enabled = true;
  rule.RateValue.SetAsString("65536:32768");
  ASSERT_TRUE(Post(Port(), ItemDoc(TXMLCommand::XmlAddRule, rule)).Status);
  // Also used for the row that deletes 2^32 + ID. With ID 1 it sends 4294967297, which cut down to
  // 32 bits would be 1 again and would delete the base rule.
  uint32_t ruleID = 0;
  {
    // The server gives out the ID, so it is read from the list. The base rule is the only one,
    // hence index 0.
    std::lock_guard lock(Core->Rules);
    ruleID = Core->Rules[0].ID;
  }
  // Carries the stored ID, so that an edit finds its rule and is refused for the bad field. With
  // an unknown ID the answer would be kObjectNotFound instead, as in the row "edit of rule 999".
  TCommonRuleItem edited = rule;
  edited.ID = ruleID;
  TCommonMappingItem mapping;
  mapping.Name = "mapping";
  TCommonBridgeItem bridge;
  bridge.Name = "bridge";
  std::string settingsItem;
  {
    // The settings are fetched from the server and sent back with one field altered, so the other
    // fields hold values the server itself supplied.
    const TReply r = Post(Port(), ValueDoc(TXMLCommand::XmlGetSettings, "id", "0"));
    pugi::xml_document answer;
    answer.load_string(r.Body.c_str());
    std::ostringstream s;
    answer.child("root").child("item").print(s, "", pugi::format_raw);
    settingsItem = s.str();
  }
  const auto settingsDoc = [&](const std::string& Path, const std::string& Text) {
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("root");
    pugi::xml_document item;
    // Parsed again on every call, so a value set for one row does not stay in the document of the
    // next.
    item.load_string(settingsItem.c_str());
    pugi::xml_node n = item.child("item");
    std::stringstream parts(Path);
    // Unlike ItemDoc, this creates no missing elements. A wrong path ends in a null node, where
    // setting the text does nothing; the settings would then go back unaltered and the row would
    // fail by being accepted.
    for (std::string part; std::getline(parts, part, '/');) n = n.child(part.c_str());
    n.text().set(Text.c_str());
    root.append_copy(item.child("item"));
    root.append_child("command").text().set("XmlSetSettings");
    root.append_child("status").append_child("value").text().set("0");
    std::ostringstream s;
    doc.save(s, "", pugi::format_raw);
    return s.str();
  };
  // ItemDoc alters only the XML it makes, so the same good rule serves for every row.
  const auto ruleDoc = [&](const std::string& Path, const std::string& Text) {
    return ItemDoc(TXMLCommand::XmlAddRule, rule, Path, Text);
  };
  // One character more than the 255 that the expected message allows.
  const std::string longName(256, 'n');
  // Builds a group with a single entry. The entry gets its type before its text, because 999 names
  // a group only under atGroup. An empty Path sends the group as built, for the row whose
  // reference is itself the bad value.
  const auto groupDoc = [](TRuleAddrType Type, const std::string& Text, const std::string& Path, const std::string& Value) {
    TCommonGroupItem g;
    g.Name = "group";
    auto e = std::make_unique<TGroupAddrItem>();
    e->AddrType = Type;
    e->SetAsString(Text);
    g.Items.Add(std::move(e));
    return ItemDoc(TXMLCommand::XmlAddGroup, g, Path, Value);
  };

  // The messages tell three cases apart. An ordinal the enumeration lacks "is not a valid value".
  // A number that does not fit the field's type is quoted as "not a valid integer value". One that
  // fits but lies outside the field's limits "is not in" a range. For the hours of a quota, -1
  // gives the second and 0 the third, with 1..24.
  const TBadInput rows[] = {
      // Enumerations and sets: ordinals the type does not have.
      {"rule direction 9", ruleDoc("direction", "9"), "Direction: 9 is not a valid value"},
      {"rule protocol 99", ruleDoc("protocol", "99"), "Protocol: 99 is not a valid value"},
      {"rule protocol -1", ruleDoc("protocol", "-1"), "Protocol: -1 is not a valid value"},
      {"rule rate type 2", ruleDoc("ratetype", "2"), "RateType: 2 is not a valid value"},
      {"rule tracking 5", ruleDoc("tracking", "5"), "Tracking: 5 is not a valid value"},
      {"rule validity type 4", ruleDoc("validitytype", "4"), "ValidityType: 4 is not a valid value"},
      {"rule source address type 9", ruleDoc("srcaddr/addrtype", "9"), "SrcAddr.AddrType: 9 is not a valid value"},
      {"rule port type 2", ruleDoc("dstport/porttype", "2"), "DstPort.PortType: 2 is not a valid value"},
      {"rule hardware match kind 2", ruleDoc("hwaddrmatch/kind", "2"), "HWAddrMatch.Kind: 2 is not a valid value"},
      {"rule IP header match kind 7", ruleDoc("ipheadmatch/kind", "7"), "IPHeadMatch.Kind: 7 is not a valid value"},
      // Numbers outside their type or their field.
      {"rule IP header byte 256", ruleDoc("ipheadmatch/value", "256"),
       "IPHeadMatch.Value: '256' is not a valid integer value"},
      {"rule adapter -7", ruleDoc("adapterid", "-7"), "AdapterID: '-7' is not a valid integer value"},
      {"rule adapter 2^32", ruleDoc("adapterid", "4294967296"), "AdapterID: '4294967296' is not a valid integer value"},
      {"rule penalty reduction 300 %", ruleDoc("timepenalty/reduction", "300"),
       "TimePenalty.Reduction: 300 is not in 0..200"},
      {"rule throttle reduction 201 %", ruleDoc("widethrottle/reduction", "201"),
       "WideThrottle.Reduction: 201 is not in 0..200"},
      {"rule penalty threshold -1", ruleDoc("connpenalty/threshold", "-1"),
       "ConnPenalty.Threshold: '-1' is not a valid integer value"},
      // Text forms.
      {"rule port 70000", ItemDoc(TXMLCommand::XmlAddRule, [&] {
         // The rule is first given a specific port with the good text 80, and 70000 replaces that
         // text only in the XML. It is above 65535, the highest port number.
         TCommonRuleItem r = rule;
         r.SrcPort.SetPortType(TRulePortType::ptSpecific);
         r.SrcPort.SetAsString("80");
         return r;
       }(), "srcport/asstring", "70000"),
       "SrcPort: 70000 is out of range"},
      {"rule port range 30-20", ItemDoc(TXMLCommand::XmlAddRule, [&] {
         // As above with the destination port. The range starts at 30 and ends at 20, so its start
         // is not less than its end.
         TCommonRuleItem r = rule;
         r.DstPort.SetPortType(TRulePortType::ptSpecific);
         r.DstPort.SetAsString("80");
         return r;
       }(), "dstport/asstring", "30-20"),
       "DstPort: in ranges from must be less than to"},
      {"rule rate 0", ruleDoc("ratevalue/asstring", "0"), "RateValue: Value(s) must be greater than zero"},
      {"rule rate 'fast'", ruleDoc("ratevalue/asstring", "fast"), "RateValue: 'fast' is not a valid integer value"},
      {"rule enabled 'yes'", ruleDoc("enabled", "yes"), "Enabled: \"yes\" is not a valid ISO boolean."},
      {"rule validity date 30 February", ruleDoc("validitydate", "2024-02-30T00:00:00"),
       "ValidityDate: \"2024-02-30T00:00:00\" is not a valid ISO datetime."},
      {"rule name of 256 characters", ruleDoc("name", longName),
       "Name: text of 256 characters is longer than the 255 allowed"},
      {"rule without a name", ruleDoc("name", ""), "Rule: Name must not be empty"},
      // Broken references.
      {"rule of quota 999", ItemDoc(TXMLCommand::XmlAddRule, [&] {
         // The rate type is switched together with the ID, so that the rule really draws on the
         // quota. A quota is stored at this point, so it is the number 999 that is refused and not
         // an empty table.
         TCommonRuleItem r = rule;
         r.RateType = TRuleRateType::rtQuota;
         r.QuotaID = 999;
         return r;
       }()),
       "QuotaID: 999 is not the ID of a quota"},
      {"rule on schedule 999", ItemDoc(TXMLCommand::XmlAddRule, [&] {
         TCommonRuleItem r = rule;
         // Scheduled is set along with the ID, so the schedule is in use and not merely
         // remembered.
         r.Scheduled = true;
         r.ScheduleID = 999;
         return r;
       }()),
       "ScheduleID: 999 is not the ID of a schedule"},
      {"rule mapped by 999", ItemDoc(TXMLCommand::XmlAddRule, [&] {
         TCommonRuleItem r = rule;
         // Mapped goes with its ID in the same way.
         r.Mapped = true;
         r.MappingID = 999;
         return r;
       }()),
       "MappingID: 999 is not the ID of a mapping"},
      {"rule notifying 999", ruleDoc("notifications/asstring", "999"),
       "Notifications: 999 is not the ID of a notification"},
      {"rule for group 999", ItemDoc(TXMLCommand::XmlAddRule, [&] {
         TCommonRuleItem r = rule;
         // Under atGroup the text of an address is the ID of a group, so 999 is a reference here.
         r.SrcAddr.AddrType = TRuleAddrType::atGroup;
         r.SrcAddr.SetAsString("999");
         return r;
       }()),
       "SrcAddr: 999 is not the ID of an address group"},
      {"edit to direction 9", ItemDoc(TXMLCommand::XmlEditRule, edited, "direction", "9"),
       "Direction: 9 is not a valid value"},
      {"edit to quota 999", ItemDoc(TXMLCommand::XmlEditRule, [&] {
         // Starts from the rule with the stored ID, so the edit gets as far as the quota
         // reference.
         TCommonRuleItem r = edited;
         r.RateType = TRuleRateType::rtQuota;
         r.QuotaID = 999;
         return r;
       }()),
       "QuotaID: 999 is not the ID of a quota"},
      {"edit of rule 999", ItemDoc(TXMLCommand::XmlEditRule, rule, "id", "999"), kObjectNotFound},
      {"move of rule 999", ValueDoc(TXMLCommand::XmlMoveRule, "sid", "999"), kObjectNotFound},
      {"delete of rule 2^32 + ID", ValueDoc(TXMLCommand::XmlDelRule, "id", std::to_string(4294967296ull + ruleID)),
       "'" + std::to_string(4294967296ull + ruleID) + "' is not a valid integer value"},
      {"reset of stream 2^32", ValueDoc(TXMLCommand::XmlResetStream, "id", "4294967296"),
       "'4294967296' is not a valid integer value"},
      {"delete of quota 999", ValueDoc(TXMLCommand::XmlDelQuota, "id", "999"), kObjectNotFound},
      {"boost of rule and quota 999",
       "<root><id>999,999</id><item><threshold><asstring>100</asstring></threshold></item>"
       "<command>XmlAddQuotaBoost</command><status><value>0</value></status></root>",
       kObjectNotFound},
      // Quotas.
      {"quota period 6", ItemDoc(TXMLCommand::XmlAddQuota, quota, "period", "6"), "Period: 6 is not a valid value"},
      {"quota of 0 hours", ItemDoc(TXMLCommand::XmlAddQuota, quota, "hours", "0"), "Hours: 0 is not in 1..24"},
      {"quota of -1 hours", ItemDoc(TXMLCommand::XmlAddQuota, quota, "hours", "-1"),
       "Hours: '-1' is not a valid integer value"},
      {"quota of 61 minutes", ItemDoc(TXMLCommand::XmlAddQuota, quota, "minutes", "61"), "Minutes: 61 is not in 1..60"},
      {"quota week begins on day 8", ItemDoc(TXMLCommand::XmlAddQuota, quota, "weekbeginson", "8"),
       "WeekBeginsOn: 8 is not in 1..7"},
      {"quota month begins on day 0", ItemDoc(TXMLCommand::XmlAddQuota, quota, "monthbeginson", "0"),
       "MonthBeginsOn: 0 is not in 1..31"},
      {"quota count method 2", ItemDoc(TXMLCommand::XmlAddQuota, quota, "countmethod", "2"),
       "CountMethod: 2 is not a valid value"},
      {"quota threshold 0", ItemDoc(TXMLCommand::XmlAddQuota, quota, "threshold/asstring", "0"),
       "Threshold: Value(s) must be greater than zero"},
      // Other records.
      {"mapping type 2", ItemDoc(TXMLCommand::XmlAddMapping, mapping, "mappingtype", "2"),
       "MappingType: 2 is not a valid value"},
      {"mapping port 70000", ItemDoc(TXMLCommand::XmlAddMapping, mapping, "localport", "70000"),
       "LocalPort: '70000' is not a valid integer value"},
      {"notification type 9", ItemDoc(TXMLCommand::XmlAddNotification, note, "notificationtype", "9"),
       "NotificationType: 9 is not a valid value"},
      {"bridge from adapter -1", ItemDoc(TXMLCommand::XmlAddBridge, bridge, "srcadapterid", "-1"),
       "SrcAdapterID: '-1' is not a valid integer value"},
      {"group entry type 9", groupDoc(TRuleAddrType::atAny, "", "items/item/addrtype", "9"),
       "Items.AddrType: 9 is not a valid value"},
      {"group entry naming group 999", groupDoc(TRuleAddrType::atGroup, "999", "", ""),
       "Items: 999 is not the ID of an address group"},
      // Settings.
      {"settings queue of -5 frames", settingsDoc("maxqueuesize", "-5"), "MaxQueueSize: -5 is not in 0..2147483647"},
      {"settings flood padding 2000", settingsDoc("floodpadding", "2000"), "FloodPadding: 2000 is not in 0..1500"},
      {"settings week begins on day 8", settingsDoc("weekbeginson", "8"), "WeekBeginsOn: 8 is not in 0..7"},
      {"settings retention 7", settingsDoc("dbkeeprecords", "7"), "DBKeepRecords: 7 is not a valid value"},
      {"settings rate display 2", settingsDoc("ratedisplay", "2"), "RateDisplay: 2 is not a valid value"},
      {"settings limited rights bit 16", settingsDoc("limitedenabledset", "65536"),
       "LimitedEnabledSet: 65536 is not a valid value"},
      {"settings mail authentication 3", settingsDoc("email/authtype", "3"), "Email.AuthType: 3 is not a valid value"},
      {"settings web port 70000", settingsDoc("webinfoportno", "70000"),
       "WebInfoPortNo: '70000' is not a valid integer value"},
  };
  // A lower bound, so rows can be added freely while the loss of a large part of the table still
  // fails the test.
  ASSERT_GE(std::size(rows), 40u);
  // Taken once, after the good records are in, and compared after each row. If a row does change
  // something, the rows after it fail as well, so the first failure is the one to look into.
  const std::string before = Snapshot();
  for (const TBadInput& row : rows) {
    const TReply r = Post(Port(), row.Doc);
    // A bad field is refused inside a normal answer: HTTP 200 with status 0. HTTP errors are for
    // documents that cannot be read, as in the next test. These are EXPECT checks, so one failing
    // row does not hide the rest.
    EXPECT_EQ(r.Http, 200) << row.Name << "\n" << r.Body;
    EXPECT_FALSE(r.Status) << row.Name;
    EXPECT_EQ(r.Message, row.Message) << row.Name;
    std::cout << "[bad input] " << row.Name << " | " << r.Http << " " << r.Message << "\n";
    EXPECT_EQ(Snapshot(), before) << row.Name << " changed what is stored";
  }
}

// These requests fail before any record is looked at, so the refusal is an HTTP status with plain
// text. The rule stored first gives the snapshot a record that could be lost or doubled.
TEST_F(CommandServerFieldRangesTest, MalformedDocumentsAndBodiesAreRefusedAndChangeNothing) {
  TCommonRuleItem rule;
  rule.Name = "kept";
  ASSERT_TRUE(Post(Port(), ItemDoc(TXMLCommand::XmlAddRule, rule)).Status);
  std::string gzipped;
  // The packed document is the one the server has just accepted, so cutting it in half leaves the
  // broken compression as the only reason to refuse it.
  GzipPack(ItemDoc(TXMLCommand::XmlAddRule, rule), gzipped);
  const std::string truncated = gzipped.substr(0, gzipped.size() / 2);
  // Http 0 means that the answer is left open and only the stored data is checked.
  struct TRow {
    std::string Name;
    std::string Body;
    httplib::Headers Headers;
    int Http;
    std::string Answer;  // the text of the answer's body (start)
  };
  // In the name, the byte E9 would begin a three-byte UTF-8 character, but "<" follows it. In the
  // last row, &b; stands for four times ten letters, 40 in all if it were expanded.
  const TRow rows[] = {
      {"not XML", "this is not xml", {}, 500, "The command document could not be read: "},
      {"unclosed element", "<root><item><name>x</name>", {}, 500, "The command document could not be read: "},
      {"other root", "<other><command>XmlGetRules</command></other>", {}, 500,
       "The command document could not be read: Invalid root node"},
      {"no status", "<root><command>XmlGetRules</command></root>", {}, 500,
       "The command document could not be read: Node \"status\" is not found"},
      {"invalid UTF-8 in a name", "<root><item><name>caf\xE9</name></item><command>XmlAddRule</command>"
                                  "<status><value>0</value></status></root>", {}, 500,
       "The command document could not be read: XML document is not valid UTF-8"},
      {"truncated gzip body", truncated, {{"Content-Encoding", "gzip"}}, 400, ""},
      {"entity expansion", "<!DOCTYPE root [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
                           "<root><item><name>&b;</name></item><command>XmlAddRule</command>"
                           "<status><value>0</value></status></root>", {}, 0, ""},
  };
  const std::string before = Snapshot();
  for (const TRow& row : rows) {
    const TReply r = Post(Port(), row.Body, row.Headers);
    if (row.Http != 0) {
      EXPECT_EQ(r.Http, row.Http) << row.Name << "\n" << r.Body;
      // rfind with position 0 tests for a beginning, so the details a parser adds after the fixed
      // text may vary.
      EXPECT_EQ(r.Body.rfind(row.Answer, 0), 0u) << row.Name << "\n" << r.Body;
    }
    std::cout << "[bad input] " << row.Name << " | " << r.Http << " " << (r.Http == 200 ? r.Message : r.Body) << "\n";
    EXPECT_EQ(Snapshot(), before) << row.Name << " changed what is stored";
  }
}

// Stores one quota, schedule and mapping and two rules that refer to them, deletes the three, and
// creates three others that take over their IDs. A link left behind in a rule would now silently
// point to the new record.
TEST_F(CommandServerFieldRangesTest, DeletedRecordsLeaveNoLinkForALaterRecordOfTheSameID) {
  TCoreQuotaItem quota(Core->Settings);
  quota.Name = "old quota";
  quota.InitialRate.SetAsString("1000");
  quota.ReducedRate.SetAsString("500");
  quota.Threshold.SetAsString("100");
  ASSERT_TRUE(Post(Port(), ItemDoc(TXMLCommand::XmlAddQuota, quota)).Status);
  TCommonScheduleItem schedule;
  schedule.Name = "old schedule";
  ASSERT_TRUE(Post(Port(), ItemDoc(TXMLCommand::XmlAddSchedule, schedule)).Status);
  TCommonMappingItem mapping;
  mapping.Name = "old mapping";
  ASSERT_TRUE(Post(Port(), ItemDoc(TXMLCommand::XmlAddMapping, mapping)).Status);
  uint32_t quotaID = 0, scheduleID = 0, mappingID = 0;
  {
    // The lock ends with its block. It must not be held over a Post, because the server's thread
    // works on the same list and could not answer.
    std::lock_guard q(Core->Quotas);
    quotaID = Core->Quotas[0].ID;
  }
  {
    std::lock_guard s(Core->Schedules);
    scheduleID = Core->Schedules[0].ID;
  }
  {
    std::lock_guard m(Core->Mappings);
    mappingID = Core->Mappings[0].ID;
  }
  // One rule uses the quota; one keeps its ID while it has its own rate, as a console sends it
  // after switching the rate type back; likewise for the schedule and the mapping.
  TCommonRuleItem using_;
  using_.Name = "uses them";
  using_.RateType = TRuleRateType::rtQuota;
  using_.QuotaID = quotaID;
  using_.Scheduled = true;
  using_.ScheduleID = scheduleID;
  using_.Mapped = true;
  using_.MappingID = mappingID;
  ASSERT_TRUE(Post(Port(), ItemDoc(TXMLCommand::XmlAddRule, using_)).Status);
  // RateType, Scheduled and Mapped keep their defaults here, so the IDs are stored without being
  // in use. A clean-up that looked only at rules using the quota would miss this one.
  TCommonRuleItem keeping;
  keeping.Name = "keeps them";
  keeping.QuotaID = quotaID;
  keeping.ScheduleID = scheduleID;
  keeping.MappingID = mappingID;
  ASSERT_TRUE(Post(Port(), ItemDoc(TXMLCommand::XmlAddRule, keeping)).Status);

  // Deleted while both rules still refer to them: a reference does not stand in the way of a
  // deletion.
  ASSERT_TRUE(Post(Port(), ValueDoc(TXMLCommand::XmlDelQuota, "id", std::to_string(quotaID))).Status);
  ASSERT_TRUE(Post(Port(), ValueDoc(TXMLCommand::XmlDelSchedule, "id", std::to_string(scheduleID))).Status);
  ASSERT_TRUE(Post(Port(), ValueDoc(TXMLCommand::XmlDelMapping, "id", std::to_string(mappingID))).Status);
  // The tables give the last row's ID to the next row: the new records take the old IDs.
  quota.Name = "new quota";
  ASSERT_TRUE(Post(Port(), ItemDoc(TXMLCommand::XmlAddQuota, quota)).Status);
  schedule.Name = "new schedule";
  ASSERT_TRUE(Post(Port(), ItemDoc(TXMLCommand::XmlAddSchedule, schedule)).Status);
  mapping.Name = "new mapping";
  ASSERT_TRUE(Post(Port(), ItemDoc(TXMLCommand::XmlAddMapping, mapping)).Status);
  {
    std::lock_guard q(Core->Quotas);
    // The condition the test rests on. With a different ID for the new quota, the checks below
    // would say nothing about reused IDs.
    ASSERT_EQ(Core->Quotas[0].ID, quotaID);
  }
  // No command follows, so this lock can be held to the end of the test.
  std::lock_guard rules(Core->Rules);
  ASSERT_EQ(Core->Rules.Count(), 2);
  // Both rules must end up alike. The one that used the quota falls back to its own rate, its
  // schedule and mapping are switched off, and 0 stands for no link in all three IDs.
  for (const TCoreRuleItem& r : Core->Rules) {
    SCOPED_TRACE(r.Name);
    EXPECT_EQ(r.RateType, TRuleRateType::rtValue);
    EXPECT_EQ(r.QuotaID, 0u);
    EXPECT_FALSE(r.Scheduled);
    EXPECT_EQ(r.ScheduleID, 0u);
    EXPECT_FALSE(r.Mapped);
    EXPECT_EQ(r.MappingID, 0u);
  }
}

}  // namespace
}  // namespace qs
