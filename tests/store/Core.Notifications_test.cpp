// Notification bodies (placeholders and SQL blocks) and the notifier that queues them, on a store
// built as the core builds it, with the mailer ticked by the test and a scripted SMTP client.

#include "core/store/Core.Notifications.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Common.QuotaBoosts.h"
#include "core/engine/Core.Rule.h"
#include "core/store/Core.DB.h"
#include "core/store/Core.Logger.h"
#include "core/store/Core.Mailer.h"
#include "core/store/Core.Quotas.h"
#include "core/store/Core.RuleList.h"
#include "core/store/Core.Settings.h"
#include "core/store/Core.Store.h"
#include "core/store/Core.Usage.h"
#include "tests/store/MailTestKit.h"
#include "tests/store/StoreTestUtil.h"

namespace qs {
namespace {

using TType = TNotificationType;

// Dir, Now and Client are declared before Store because its construction uses them. Members are
// destroyed in reverse order, so the store is gone before the directory that holds its database.
class NotificationsTest : public ::testing::Test {
 protected:
  // The clock lambda reads Now at each call, so a test could move time by assigning the member.
  // With MailerThread off, mail leaves only when Sent calls ProcessQueue, which makes deliveries
  // predictable.
  NotificationsTest()
      : Store(TCoreStoreOptions{.DataDir = Dir.Path().string(),
                                .Timer = nullptr,
                                .Clock = [this] { return Now; },
                                .MailCAFile = "",
                                .MailClientFactory = mailtest::ScriptedFactory(Client),
                                .MailerThread = false}) {
    Store.Logger().SetEndProcessHook([] {});
    Store.LoadSettings();
    Store.LoadLists();
    Store.Notifier().ComputerName = [] { return std::string("GATEWAY"); };
    SetMail(true);
  }

  // The database lock comes before the settings lock, as elsewhere in these tests, and both are
  // held until SaveSettings has run. Server and sender are filled in even when mail is switched
  // off, so Enabled is the only difference between the two states.
  void SetMail(bool Enabled) {
    TSQLiteLock db(Store.DB());
    std::lock_guard lock(Store.Settings());
    Store.Settings().Email.Enabled = Enabled;
    Store.Settings().Email.ServName = "mail.test";
    Store.Settings().Email.FromAddr = "core@example.org";
    Store.Settings().SaveSettings();
  }
  // The subject doubles as the name, so tests can tell from the delivered subjects which
  // notifications were chosen.
  uint32_t AddNotification(TType Type, const std::string& Subject, const std::string& Body) {
    auto n = std::make_unique<TCoreNotificationItem>();
    n->Name = Subject;
    n->NotificationType = Type;
    n->Subject = Subject;
    n->BodyText = Body;
    return Store.Notifications().AddItem(std::move(n)).ID;
  }
  uint32_t AddRule(const std::string& Name, const std::vector<uint32_t>& Notifications = {}) {
    auto r = std::make_unique<TCoreRuleItem>();
    r->Name = Name;
    r->UserEmail = "user@example.org";
    for (uint32_t id : Notifications) r->Notifications.Add(id);
    return Store.AddRule(std::move(r), 0);
  }
  // What the mailer sends at its next tick.
  std::vector<TCoreEmailMessage> Sent() {
    // Remembers how many messages were delivered earlier, so each call returns only what this tick
    // added. The copy is made under the client's lock.
    const size_t before = Client->DeliveredCount();
    Store.Mailer().ProcessQueue();
    std::lock_guard lock(Client->Lock);
    return {Client->Delivered.begin() + static_cast<std::ptrdiff_t>(before), Client->Delivered.end()};
  }
  static std::vector<std::string> Subjects(const std::vector<TCoreEmailMessage>& Mail) {
    std::vector<std::string> s;
    for (const TCoreEmailMessage& m : Mail) s.push_back(m.Subject);
    return s;
  }
  // Passes a factory and not an open connection: the renderer gets its own read-only connection to
  // the store's file, separate from the one the store writes with.
  std::string Render(const std::string& Template, const TMailPlaceholders& Values) {
    const std::string file = Store.DB().FileName();
    return RenderNotificationBody(Template, Values, [file] { return std::make_unique<TCoreReadOnlyDB>(file); });
  }
  // Describes a quota 125% used, with an initial rate of 2000000 and a reduced rate of 200000. The
  // caller's NewRate decides whether the change counts as reaching the reduced rate, returning to
  // the initial one, or neither. The space and the @ in the password need escaping in a URL.
  TQuotaRateChange Change(const TRuleRateValue& NewRate, std::vector<uint32_t> Notifications) {
    TQuotaRateChange c;
    c.RuleName = "Lab";
    c.StreamText = "10.0.0.1";
    c.OldRate = TRuleRateValue(2000000, 2000000);
    c.NewRate = NewRate;
    c.InitialRate = TRuleRateValue(2000000, 2000000);
    c.ReducedRate = TRuleRateValue(200000, 200000);
    c.QuotaThreshold = TVolumeThreshold(10, 10);
    c.UsedValue = 1.25;
    c.UserEmail = "user@example.org";
    c.UserPassword = "p@ss word";
    c.Notifications = std::move(Notifications);
    return c;
  }

  test::TTempDir Dir;
  TDateTime Now = EncodeDateTime(2024, 5, 8, 14, 20, 0);
  std::shared_ptr<mailtest::TScriptedClientState> Client = std::make_shared<mailtest::TScriptedClientState>();
  TCoreStore Store;
};

TEST_F(NotificationsTest, EveryPlaceholderIsFilledInItsOrder) {
  TMailPlaceholders values;
  {
    // The settings are locked while the placeholders are built from them, and the scope frees the
    // lock before it is taken again below.
    std::lock_guard lock(Store.Settings());
    TQuotaRateChange c = Change(TRuleRateValue(200000, 200000), {});
    // The space and the ampersand must be escaped in the web path, as %20 and %26, yet appear
    // unchanged in {RULE_NAME}.
    c.RuleName = "Lab 1&x";
    values = RateChangePlaceholders(c, Store.Settings(), "GATEWAY");
  }
  std::vector<std::string> names, texts;
  for (const TMailPlaceholder& p : values) {
    names.push_back(p.Name);
    texts.push_back(p.Value);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"{OLD_RATE}", "{NEW_RATE}", "{QUOTA_TOTAL}", "{QUOTA_USED}", "{QUOTA_LEFT}",
                                             "{WEBINFO_HOST}", "{WEBINFO_PATH}", "{RULE_NAME}", "{STREAM_ADDR}"}));
  // Rates are scaled by 1024: 2000000 / 1048576 gives 1.91 MB/s and 200000 / 1024 gives 195 kB/s.
  // With 125% used, the remaining share stops at 0% and does not become -25%.
  EXPECT_EQ(texts, (std::vector<std::string>{"1.91 MB/s", "195 kB/s", "10 MB", "125%", "0%", "GATEWAY",
                                             "?user=Lab%201%26x&pass=p%40ss%20word", "Lab 1&x", "10.0.0.1"}));
  std::lock_guard lock(Store.Settings());
  TQuotaRateChange c = Change(TRuleRateValue(2000000, 2000000), {});
  c.UsedValue = 0.604;
  values = RateChangePlaceholders(c, Store.Settings(), "");
  // Indexes 3 and 4 are {QUOTA_USED} and {QUOTA_LEFT} in the order checked above; 0.604 gives 60%
  // used and 40% left.
  EXPECT_EQ(values[3].Value, "60%");
  EXPECT_EQ(values[4].Value, "40%");
}

// A name in other letter case, a placeholder without a value and a backtick without a partner all
// stay in the text as they are.
TEST_F(NotificationsTest, BodiesReplaceCaseSensitivelyAndLeaveTheRestAlone) {
  const TMailPlaceholders values = {{"{RULE_NAME}", "Lab"}, {"{NEW_RATE}", "512 bytes/s"}, {"{STREAM_ADDR}", "10.0.0.1"}};
  struct TCase {
    const char* Template;
    const char* Expected;
  } cases[] = {
      {"Rule {RULE_NAME} {NEW_RATE}", "Rule Lab 512 bytes/s"},
      {"{RULE_NAME}{RULE_NAME} and {rule_name}", "LabLab and {rule_name}"},
      {"{QUOTA_BOOST} is for boosts only", "{QUOTA_BOOST} is for boosts only"},
      {"an unclosed `SELECT 1", "an unclosed `SELECT 1"},
      {"", ""},
  };
  for (const TCase& c : cases) EXPECT_EQ(Render(c.Template, values), c.Expected) << c.Template;
}

TEST_F(NotificationsTest, SQLBlocksRunOnAReadOnlyConnectionAndValuesStayData) {
  // In this new store the three rules get IDs 1, 2 and 3, which the case selecting ID < 3 relies
  // on. The third name looks like an SQL block itself.
  AddRule("Lab");
  AddRule("O'Brien");
  AddRule("`SELECT 1`");
  struct TCase {
    const char* Template;
    std::string RuleName;
    // Each result row prints as one line per column, name then value, followed by an empty line. A
    // NULL prints as nothing after the column name.
    std::string Expected;
  } cases[] = {
      {"Rules:\n`SELECT COUNT(*) AS N FROM RULE`", "", "Rules:\nN 3\n\n"},
      {"`SELECT NAME, ID FROM RULE WHERE ID < 3 ORDER BY ID`", "", "NAME Lab\nID 1\n\nNAME O'Brien\nID 2\n\n"},
      {"`SELECT COUNT(*) AS N FROM RULE WHERE NAME = '{RULE_NAME}'`", "O'Brien", "N 1\n\n"},
      {"`SELECT COUNT(*) AS N FROM RULE WHERE NAME = '{RULE_NAME}'`", "x' OR '1'='1", "N 0\n\n"},
      {"`SELECT {RULE_NAME} AS V`", "O'Brien", "V O'Brien\n\n"},
      {"`SELECT COUNT(*) AS N FROM RULE WHERE NAME = \"{RULE_NAME}\"`", "x\" OR \"1\"=\"1", "N 0\n\n"},
      {"`SELECT 1 AS V -- {RULE_NAME}\n`", "x\nUNION SELECT 2", "V 1\n\n"},
      // A value never opens a block: the rule named `SELECT 1` is text outside, a literal inside.
      {"Name: {RULE_NAME}", "`SELECT 1`", "Name: `SELECT 1`"},
      {"`SELECT COUNT(*) AS N FROM RULE WHERE NAME = '{RULE_NAME}'`", "`SELECT 1`", "N 1\n\n"},
      {"`SELECT 2 AS V` and again `SELECT 2 AS V`", "", "V 2\n\n and again V 2\n\n"},
      {"`SELECT NULL AS V`", "", "V \n\n"},
  };
  // The values sit in single quotes, in double quotes, bare and in an SQL comment. Pasted in raw,
  // x' OR '1'='1 would match all three rules and not 0, and the line break in the comment case
  // would end the comment and add a second row.
  for (const TCase& c : cases) EXPECT_EQ(Render(c.Template, {{"{RULE_NAME}", c.RuleName}}), c.Expected) << c.Template;

  // Errors take the statement's place; nothing can be written or attached.
  EXPECT_NE(Render("`SELEC 1`", {}).find("syntax error"), std::string::npos) << Render("`SELEC 1`", {});
  const std::string deleted = Render("`DELETE FROM RULE`", {});
  EXPECT_NE(deleted.find("readonly"), std::string::npos) << deleted;
  const std::string attached = Render("`ATTACH DATABASE '" + Dir.File("other.db") + "' AS other`", {});
  EXPECT_NE(attached.find("too many attached databases"), std::string::npos) << attached;
  // All three rules are still there, so the DELETE above was refused and not merely reported as an
  // error.
  EXPECT_EQ(Render("`SELECT COUNT(*) AS N FROM RULE`", {}), "N 3\n\n");
  EXPECT_FALSE(std::filesystem::exists(Dir.File("other.db")));
}

// All four notifications are offered for each change. The rate-changed one goes out every time,
// the exceeded one only when both directions equal the reduced rate, the reset one only when both
// equal the initial rate, and the boost one never.
TEST_F(NotificationsTest, ARateChangeMailsTheNotificationsThatApply) {
  const uint32_t changed = AddNotification(TType::ntRateChanged, "changed", "Rate of {RULE_NAME} is {NEW_RATE}");
  const uint32_t exceeded = AddNotification(TType::ntQuotaExceeded, "exceeded", "Used {QUOTA_USED} of {QUOTA_TOTAL}");
  const uint32_t reset = AddNotification(TType::ntQuotaReset, "reset", "Back to {NEW_RATE}");
  const uint32_t boost = AddNotification(TType::ntBoostAdded, "boost", "{QUOTA_BOOST}");
  const std::vector<uint32_t> all = {changed, exceeded, reset, boost};
  struct TCase {
    TRuleRateValue NewRate;
    std::vector<std::string> Subjects;
  } cases[] = {
      {TRuleRateValue(200000, 200000), {"changed", "exceeded"}},
      {TRuleRateValue(2000000, 2000000), {"changed", "reset"}},
      {TRuleRateValue(200000, 2000000), {"changed"}},  // one direction reduced is not the reduced rate
      {TRuleRateValue(1100000, 1100000), {"changed"}},  // a smooth step
  };
  for (const TCase& c : cases) {
    Store.Notifier().ProcessRateChange(Change(c.NewRate, all));
    // Sent returns only the messages of this tick, so the cases do not see each other's mail.
    EXPECT_EQ(Subjects(Sent()), c.Subjects) << c.NewRate.GetAsString();
  }
  // The same change now lists a single notification: the rate-changed one would apply too, but
  // only listed IDs are considered.
  Store.Notifier().ProcessRateChange(Change(TRuleRateValue(200000, 200000), {exceeded}));
  const std::vector<TCoreEmailMessage> mail = Sent();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0].Recipients, "user@example.org");
  EXPECT_EQ(mail[0].BodyText(), "Used 125% of 10 MB");
}

TEST_F(NotificationsTest, NothingIsMailedWhileMailIsOffAndAMissingNotificationIsSkipped) {
  const uint32_t changed = AddNotification(TType::ntRateChanged, "changed", "{RULE_NAME}");
  SetMail(false);
  Store.Notifier().ProcessRateChange(Change(TRuleRateValue(200000, 200000), {changed}));
  // Checked on the queue and not on deliveries: with mail off, the notifier does not even queue a
  // message that would go out later.
  EXPECT_EQ(Store.Mailer().QueuedCount(), 0u);

  SetMail(true);
  // ID 99 does not exist and comes first on purpose: its failure is logged, and the notification
  // after it must still be mailed.
  Store.Notifier().ProcessRateChange(Change(TRuleRateValue(200000, 200000), {99, changed}));
  EXPECT_EQ(Subjects(Sent()), std::vector<std::string>{"changed"});
  TCoreLogList log;
  // The filter is a bit mask with one bit per severity; this one asks for errors only.
  Store.Logger().ReadLog(log, 1u << static_cast<int>(TLogItemSeverity::isError));
  ASSERT_EQ(log.Count(), 1);
  EXPECT_EQ(log[0].Msg, "Notification 99 of rule Lab: Object for this action was not found");
}

// Of the rule's two notifications only the boost one is mailed. {QUOTA_BOOST} is the only
// placeholder filled in its body, while the rule name and the SQL block stay as written.
TEST_F(NotificationsTest, ABoostMailsOnlyTheBoostNotificationsWithTheBoostFilledIn) {
  const uint32_t changed = AddNotification(TType::ntRateChanged, "changed", "{RULE_NAME}");
  const uint32_t boost = AddNotification(TType::ntBoostAdded, "Boost {QUOTA_BOOST}",
                                         "You got {QUOTA_BOOST} more, {RULE_NAME}. `SELECT 1`");
  const uint32_t ruleID = AddRule("Lab", {changed, boost});
  TQuotaBoostItem item;
  item.Threshold = TVolumeThreshold(50, 50);
  Store.Notifier().ProcessBoostAdded(ruleID, item);
  const std::vector<TCoreEmailMessage> mail = Sent();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0].Subject, "Boost {QUOTA_BOOST}");  // the subject is sent as written
  EXPECT_EQ(mail[0].BodyText(), "You got 50 MB more, {RULE_NAME}. `SELECT 1`");
  EXPECT_EQ(mail[0].Recipients, "user@example.org");

  // An unknown rule throws while mail is on; with mail off, the valid rule below simply queues
  // nothing.
  EXPECT_THROW(Store.Notifier().ProcessBoostAdded(ruleID + 100, item), ESoftException);
  SetMail(false);
  Store.Notifier().ProcessBoostAdded(ruleID, item);
  EXPECT_EQ(Store.Mailer().QueuedCount(), 0u);
}

// Takes the whole path from counted bytes to a delivered mail: usage is flushed, the quota
// evaluated, the rate change reported and the body rendered with a query.
TEST_F(NotificationsTest, TheQuotaEvaluationMailsOnceItHasCommitted) {
  auto q = std::make_unique<TCoreQuotaItem>(Store.Settings());
  q->Name = "daily";
  q->Period = TQuotaPeriod::qpPerDay;
  q->Threshold = TVolumeThreshold(1, 1);
  q->InitialRate = TRuleRateValue(2000000, 2000000);
  q->ReducedRate = TRuleRateValue(200000, 200000);
  const uint32_t quotaID = Store.Quotas().AddItem(std::move(q)).ID;
  const uint32_t exceeded =
      AddNotification(TType::ntQuotaExceeded, "exceeded", "{STREAM_ADDR}: `SELECT COUNT(*) AS N FROM HOUR_USAGE`");
  auto r = std::make_unique<TCoreRuleItem>();
  r->Name = "Lab";
  r->UserEmail = "user@example.org";
  r->Tracking = TRuleTracking::rtSrcIPAddr;
  r->RateType = TRuleRateType::rtQuota;
  r->QuotaID = quotaID;
  r->Notifications.Add(exceeded);
  const uint32_t ruleID = Store.AddRule(std::move(r), 0);
  {
    TSQLiteLock db(Store.DB());
    std::lock_guard lock(Store.Rules());
    TCoreRuleItem& rule = Store.Rules().FindByID(ruleID);
    // The stream is created by hand in place of real traffic and announced to the rule list before
    // any bytes are counted on it.
    TCoreRuleStreamItem& s = rule.Streams.Add(std::make_unique<TCoreRuleStreamItem>(rule, TIPAddr("10.0.0.7")));
    Store.Rules().OnStreamCreated(rule, s);
    // Receives 2 MB against a threshold of 1 MB, which puts the stream over its quota and brings
    // on the reduced rate.
    s.CountBytes(kDirReceive, 2 * 1048576);
  }
  // The flush has to come first: it writes the counted bytes to the usage table, where the mail's
  // query later finds its one row.
  Store.Usage().FlushUsage();
  Store.QuotaEvaluator().EvaluateJob();
  // The SQL block saw the committed usage row on its own connection.
  const std::vector<TCoreEmailMessage> mail = Sent();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0].BodyText(), "10.0.0.7: N 1\n");
}

}  // namespace
}  // namespace qs
