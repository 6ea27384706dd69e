// Mail through the command protocol, delivered to a real SMTP server (aiosmtpd) over STARTTLS with
// a login, on a certificate the test makes and trusts through the mail CA file: the quota-exceeded
// and boost notifications of a rule, the test message, and the refusals a console sees.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/Common.DateUtil.h"
#include "common/Common.Streaming.h"
#include "common/IPUtil.h"
#include "core/store/Core.Mailer.h"
#include "core/store/Core.Usage.h"
#include "tests/remote/CommandServerFixture.h"
#include "tests/support/Support.Files.h"
#include "tests/store/MailTestKit.h"

namespace qs {
namespace {

// Binary megabyte: the 12 * kMB counted in the tests are 12582912 bytes, the figure the mail's
// query reports.
constexpr uint32_t kMB = 1048576;

// Commands go in through Http and mail comes out at Server, with the core between them. The tests
// call the evaluation and the mailer's queue themselves and the clock stands at Now, so they need
// not wait for a timer.
class MailCommandsTest : public ::testing::Test {
 protected:
  // The clock lambda reads Now at each call, so a test could move the time by assigning to it. The
  // CA file handed to the store options is what lets the mailer accept the certificate of Server.
  MailCommandsTest()
      : Server({.Mode = "starttls", .Cert = Certs.ServerCert, .Key = Certs.ServerKey, .User = "mailer",
                .Password = "s3cret", .RejectRcpt = ""}),
        Core(Dir.Path().string(), [this] { return Now; },
             [this](TCoreStoreOptions& Options) { Options.MailCAFile = Certs.CAFile; }) {
    // Replaced by a hook that does nothing before Reload and Start, so that it is in place for
    // anything they log.
    Core.Logger.SetEndProcessHook([] {});
    Core.Reload();
    Core.Start();
    Http = std::make_unique<httplib::Client>("127.0.0.1", Core.Port());
    Http->set_basic_auth("admin", "");
    // Long enough for XmlEmailTest, which answers only after its exchange with the mail server.
    Http->set_read_timeout(60, 0);
  }
  // Stopped in the destructor's body, while the members are still there. Otherwise Http and
  // Answer, declared after Core, would be gone before the core stopped.
  ~MailCommandsTest() override { Core.Stop(); }

  // Sends the command; the answer's root. Ok: the status the test expects.
  pugi::xml_node Run(TXMLCommand Cmd, const std::function<void(TXMLWriter&)>& Payload, bool Ok = true) {
    std::string doc;
    {
      TCMDWriter w(doc);
      // Commands such as XmlGetSettings pass no payload, and calling an empty std::function would
      // throw.
      if (Payload) Payload(w);
      w.Command = Cmd;
      w.Finish();
    }
    return Post(doc, Cmd, Ok);
  }
  // The returned node lies in Answer and is valid only until the next command, which resets it.
  // Copy what is needed before sending again.
  pugi::xml_node Post(const std::string& Doc, TXMLCommand Cmd, bool Ok) {
    auto res = Http->Post("/", Doc, "text/xml");
    EXPECT_TRUE(res && res->status == 200) << XMLCommandToName(Cmd);
    Answer.reset();
    // Without a reply an empty text is parsed. The nodes are then null and their values empty, so
    // the checks fail without a crash.
    Answer.load_string(res ? res->body.c_str() : "");
    pugi::xml_node root = Answer.child("root");
    EXPECT_EQ(std::string(root.child("status").child_value("value")), Ok ? "1" : "0")
        << XMLCommandToName(Cmd) << ": " << root.child("status").child_value("message");
    return root;
  }
  // The message of the last command sent.
  std::string Message() { return Answer.child("root").child("status").child_value("message"); }
  // The element is closed by the scope object when the function returns, so there is no closing
  // call.
  static void Item(TXMLWriter& W, const TRemotable& Record) {
    TXMLNodeScope scope(W);
    W.OpenElement("item");
    Record.SaveToXML(W);
  }

  // The login is the one Server is started with. A test that wants a refusal changes a single
  // thing: the server, the connection type or the password.
  TEmailSettings Mail(const std::string& ServName, TEmailSettings::TConnType Conn = TEmailSettings::TConnType::ctStartTLS) {
    TEmailSettings e;
    e.Enabled = true;
    e.ServName = ServName;
    e.FromAddr = "quelstream@example.org";
    e.FromName = "Quelstream";
    e.AuthType = TEmailSettings::TAuthType::atSASL;
    e.AuthUser = "mailer";
    e.AuthPass = "s3cret";
    e.ConnType = Conn;
    return e;
  }
  // The stored settings with Email replaced, through XmlGetSettings and XmlSetSettings.
  void StoreMailSettings(const TEmailSettings& Email) {
    pugi::xml_node item = Run(TXMLCommand::XmlGetSettings, {}).child("item");
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("root");
    // Copied out of Answer, because the Post at the end resets that document.
    pugi::xml_node copy = root.append_copy(item);
    // The old element has to go first, or the settings would hold two named "email".
    copy.remove_child("email");
    std::string email;
    {
      TXMLWriter w(email);
      // Item writes the record under the name "item"; the copy is renamed to "email" below.
      Item(w, Email);
      w.Finish();
    }
    pugi::xml_document parsed;
    parsed.load_string(email.c_str());
    pugi::xml_node e = copy.append_copy(parsed.child("root").child("item"));
    e.set_name("email");
    root.append_child("command").text().set("XmlSetSettings");
    pugi::xml_node status = root.append_child("status");
    status.append_child("value").text().set("0");
    status.append_child("message");
    std::ostringstream text;
    doc.save(text, "", pugi::format_raw);
    Post(text.str(), TXMLCommand::XmlSetSettings, true);
  }
  uint32_t AddNotification(TNotificationType Type, const std::string& Subject, const std::string& Body) {
    TCommonNotificationItem n;
    n.Name = Subject;
    n.NotificationType = Type;
    n.Subject = Subject;
    n.BodyText = Body;
    // The new record stands last in the list, which is where its ID is read. The subject serves as
    // its name as well.
    Run(TXMLCommand::XmlAddNotification, [&](TXMLWriter& w) { Item(w, n); });
    std::lock_guard lock(Core.Notifications);
    return Core.Notifications[Core.Notifications.Count() - 1].ID;
  }

  // Through commands: mail settings, a daily quota of 10 MB from 2 MB/s down to 200 kB/s, the
  // four notifications, and the rule "Lab 1" that sends them to two addresses. Then a stream of
  // the rule, at the quota's initial rate as after the core's start.
  void SetUpQuotaRule() {
    StoreMailSettings(Mail(Server.ServName()));
    TCoreQuotaItem q(Core.Settings);
    q.Name = "daily";
    q.Period = TQuotaPeriod::qpPerDay;
    q.Threshold = TVolumeThreshold(10, 10);
    // Rates count bytes and are shown in binary units: 2000000 / 1048576 gives the 1.91 MB/s of
    // the mails, and 200000 / 1024 gives 195 kB/s.
    q.InitialRate = TRuleRateValue(2000000, 2000000);
    q.ReducedRate = TRuleRateValue(200000, 200000);
    Run(TXMLCommand::XmlAddQuota, [&](TXMLWriter& w) { Item(w, q); });
    {
      std::lock_guard lock(Core.Quotas);
      QuotaID = Core.Quotas[0].ID;
    }
    // A braced list is evaluated from left to right, so the notifications are stored in this
    // order. The text between backquotes in the second one is a query, and its result takes its
    // place in the mail.
    const std::vector<uint32_t> notifications = {
        AddNotification(TNotificationType::ntRateChanged, "Rate changed for {RULE_NAME}", "Now {NEW_RATE}."),
        AddNotification(TNotificationType::ntQuotaExceeded, "Quota exceeded for {RULE_NAME}",
                        "Dear {RULE_NAME},\n"
                        "your rate fell from {OLD_RATE} to {NEW_RATE} at {STREAM_ADDR}.\n"
                        "You used {QUOTA_USED} of {QUOTA_TOTAL}; {QUOTA_LEFT} is left.\n"
                        "Your usage: http://{WEBINFO_HOST}/{WEBINFO_PATH}\n"
                        "`SELECT SUM(D.RECV_BYTES) AS RECEIVED, COUNT(*) AS DAYS FROM DAY_USAGE D "
                        "JOIN STREAM S ON S.ID = D.STREAM_ID JOIN RULE R ON R.ID = S.RULE_ID "
                        "WHERE R.NAME = '{RULE_NAME}'`"
                        "Regards"),
        AddNotification(TNotificationType::ntQuotaReset, "Quota back for {RULE_NAME}", "Back at {NEW_RATE}."),
        AddNotification(TNotificationType::ntBoostAdded, "Boost for you", "Your quota grew by {QUOTA_BOOST}."),
    };
    TCommonRuleItem r;
    r.Name = "Lab 1";
    r.Enabled = true;
    r.Tracking = TRuleTracking::rtSrcIPAddr;
    r.RateType = TRuleRateType::rtQuota;
    r.QuotaID = QuotaID;
    // Differs from both rates of the quota, so a mail that quoted the rule's own rate would be
    // noticed.
    r.RateValue = TRuleRateValue(1000, 1000);
    r.UserEmail = "user@example.org, boss@example.org";
    // Contains an @ and a space, to show that the usage link encodes them as %40 and %20.
    r.UserPassword = "p@ss word";
    for (uint32_t id : notifications) r.Notifications.Add(id);
    Run(TXMLCommand::XmlAddRule, [&](TXMLWriter& w) { Item(w, r); });

    {
      // The database is locked first and the list second, and both stay locked while the stream is
      // added and announced. Code that needs both should keep this order.
      TSQLiteLock db(Core.DB);
      std::lock_guard lock(Core.Rules);
      TCoreRuleItem& rule = Core.Rules[0];
      RuleID = rule.ID;
      // The rule's list owns the stream; Stream only points to it and is good as long as the
      // stream stays there.
      Stream = &rule.Streams.Add(std::make_unique<TCoreRuleStreamItem>(rule, TIPAddr("10.0.0.5")));
      Core.Rules.OnStreamCreated(rule, *Stream);
    }
    // Runs after both locks are released and with nothing used yet, so the stream gets the quota's
    // initial rate. That is the old rate a later mail reports.
    Core.Eval.EvaluateQuotas(false);
  }
  // What a tick of the mailer delivers.
  std::vector<mailtest::TReceivedMail> Tick(size_t Expected) {
    // Server counts all mail since it started, so only what is new is returned. With 2 already
    // received and 3 expected, it waits for 5 and returns the last 3.
    const size_t before = Server.MailCount();
    Core.Mailer.ProcessQueue();
    std::vector<mailtest::TReceivedMail> all = Server.WaitForMail(before + Expected);
    // If less arrives the result is shorter and the caller's check of the size fails; min keeps
    // the start within the vector.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end()};
  }
  std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    // The loop walks through nodes of Answer, so no other command may be sent inside it.
    for (pugi::xml_node item : Run(TXMLCommand::XmlGetLog, [](TXMLWriter& w) { w.WriteCardinal("items", 0); })
                                   .child("items")
                                   .children("item"))
      lines.push_back(item.child_value("msg"));
    return lines;
  }
  static const mailtest::TReceivedMail* BySubject(const std::vector<mailtest::TReceivedMail>& Mail,
                                                  const std::string& Subject) {
    for (const mailtest::TReceivedMail& m : Mail)
      if (m.Subject == Subject) return &m;
    // Records the failure but goes on, so the caller must check for null. The pointer leads into
    // the vector that was passed in and lives no longer than that.
    ADD_FAILURE() << "no mail \"" << Subject << "\"";
    return nullptr;
  }
  void EmailTest(const TEmailSettings& Settings, const std::string& Recipient, bool Ok) {
    Run(
        TXMLCommand::XmlEmailTest,
        [&](TXMLWriter& w) {
          TXMLNodeScope scope(w);
          w.OpenElement("item");
          // The settings and the recipient travel in the command itself, inside the same item, so
          // the test message does not depend on what is stored.
          Settings.SaveToXML(w);
          w.WriteText("id", Recipient);
        },
        Ok);
  }

  // Members are initialised in the order of declaration, whatever the constructor's list says.
  // Certs must precede Server and Core, which take its files, and Dir and Now must precede Core.
  mailtest::TTestCertificates Certs;
  mailtest::TSmtpTestServer Server;
  test::TTempDir Dir;
  // The time stands still, so the usage falls on a single day and a daily quota does not start
  // over in the middle of a test.
  TDateTime Now = EncodeDateTime(2024, 5, 8, 14, 20, 0);
  testkit::TCommandServerCore Core;
  std::unique_ptr<httplib::Client> Http;
  pugi::xml_document Answer;
  uint32_t QuotaID = 0, RuleID = 0;
  TCoreRuleStreamItem* Stream = nullptr;
};

TEST_F(MailCommandsTest, AQuotaThatRunsOutMailsTheUserWithEveryPlaceholderFilled) {
  SetUpQuotaRule();
  {
    std::lock_guard lock(Core.Rules);
    // 12 MB against a quota of 10 MB is 120 % used.
    Stream->CountBytes(kDirReceive, 12 * kMB);
  }
  // Written out before the evaluation, because the query in the mail reads the usage from the
  // tables and not from the stream.
  Core.Usage.FlushUsage();
  Core.Eval.EvaluateJob();  // the timer's evaluation

  // Two of the four notifications apply: the changed rate and the exceeded quota. Nothing was
  // reset or boosted.
  const std::vector<mailtest::TReceivedMail> mail = Tick(2);
  ASSERT_EQ(mail.size(), 2u);
  // Placeholders are filled in the body only; the subject arrives as it was written.
  const mailtest::TReceivedMail* exceeded = BySubject(mail, "Quota exceeded for {RULE_NAME}");
  ASSERT_TRUE(exceeded);
  // The name depends on the machine, so the expected link is put together from it.
  const std::string host = GetLocalComputerName();
  ASSERT_FALSE(host.empty());
  EXPECT_LE(host.size(), 15u);
  // Usage beyond the quota leaves 0%, not a negative share. The link carries the rule's name and
  // password in encoded form.
  EXPECT_EQ(exceeded->Body,
            "Dear Lab 1,\n"
            "your rate fell from 1.91 MB/s to 195 kB/s at 10.0.0.5.\n"
            "You used 120% of 10 MB; 0% is left.\n"
            "Your usage: http://" + host + "/?user=Lab%201&pass=p%40ss%20word\n"
            "RECEIVED 12582912\n"
            "DAYS 1\n"
            "\n"
            "Regards\n");
  EXPECT_EQ(exceeded->From, "quelstream@example.org");
  // One mail with two recipients, not two mails: To lists them singly, while the header below has
  // both on one line.
  EXPECT_EQ(exceeded->To, (std::vector<std::string>{"user@example.org", "boss@example.org"}));
  EXPECT_EQ(exceeded->Info.at("from"), "Quelstream <quelstream@example.org>");
  EXPECT_EQ(exceeded->Info.at("to"), "user@example.org, boss@example.org");
  const mailtest::TReceivedMail* changed = BySubject(mail, "Rate changed for {RULE_NAME}");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->Body, "Now 195 kB/s.\n");
  EXPECT_EQ(Core.Mailer.QueuedCount(), 0u);
}

TEST_F(MailCommandsTest, ABoostMailsTheBoostAndTheRateThatComesBack) {
  SetUpQuotaRule();
  {
    std::lock_guard lock(Core.Rules);
    Stream->CountBytes(kDirReceive, 12 * kMB);
  }
  Core.Usage.FlushUsage();
  Core.Eval.EvaluateJob();
  // Takes the mails of the overrun out of the way, so that the next Tick returns only what the
  // boost causes.
  ASSERT_EQ(Tick(2).size(), 2u);

  TQuotaBoostItem boost;
  // 10 MB more make 20 MB against the 12 MB used. The quota is no longer exceeded and the initial
  // rate comes back.
  boost.Threshold = TVolumeThreshold(10, 10);
  boost.Comment = "exam week";
  Run(TXMLCommand::XmlAddQuotaBoost, [&](TXMLWriter& w) {
    // The command names its target by two IDs with a comma between them, the rule first and then
    // the quota.
    w.WriteText("id", std::to_string(RuleID) + "," + std::to_string(QuotaID));
    Item(w, boost);
  });
  const std::vector<mailtest::TReceivedMail> mail = Tick(3);
  ASSERT_EQ(mail.size(), 3u);
  // In order: the rate-change mails of the evaluation the boost ran, then the boost's own.
  EXPECT_EQ(mail[0].Subject, "Rate changed for {RULE_NAME}");
  EXPECT_EQ(mail[1].Subject, "Quota back for {RULE_NAME}");
  EXPECT_EQ(mail[1].Body, "Back at 1.91 MB/s.\n");
  EXPECT_EQ(mail[2].Subject, "Boost for you");
  EXPECT_EQ(mail[2].Body, "Your quota grew by 10 MB.\n");
  EXPECT_EQ(mail[2].To, (std::vector<std::string>{"user@example.org", "boss@example.org"}));
}

TEST_F(MailCommandsTest, TheTestMessageArrivesAndAWrongPasswordShowsTheServersReply) {
  // Sent while the command runs, so the mail arrives without a tick of the queue.
  EmailTest(Mail(Server.ServName()), "admin@example.org", true);
  const std::vector<mailtest::TReceivedMail> mail = Server.WaitForMail(1);
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0].To, std::vector<std::string>{"admin@example.org"});
  EXPECT_EQ(mail[0].Subject, "Test message from Ostravel Quelstream");
  EXPECT_EQ(mail[0].Body, "This is a test message from Ostravel Quelstream\n");

  TEmailSettings wrong = Mail(Server.ServName());
  wrong.AuthPass = "guess";
  EmailTest(wrong, "admin@example.org", false);
  EXPECT_EQ(Message().rfind("SMTP error: ", 0), 0u) << Message();
  // The mail server's own reply must reach the console, since it tells the administrator what is
  // wrong with the login.
  EXPECT_NE(Message().find("535 5.7.8 Authentication credentials invalid"), std::string::npos) << Message();
  // The test used the settings it was given; the stored ones stay as they were.
  std::lock_guard lock(Core.Settings);
  EXPECT_FALSE(Core.Settings.Email.Enabled);
}

// One server has a certificate for another name and uses TLS from the start, the other has one
// from an unknown issuer and uses STARTTLS. Both would accept the login, so the certificate is the
// only reason to refuse.
TEST_F(MailCommandsTest, ServerCertificatesAreCheckedForTheTestMessageAndForNotifications) {
  mailtest::TSmtpTestServer wrongName({.Mode = "tls", .Cert = Certs.WrongNameCert, .Key = Certs.WrongNameKey,
                                       .User = "mailer", .Password = "s3cret", .RejectRcpt = ""});
  mailtest::TSmtpTestServer untrusted({.Mode = "starttls", .Cert = Certs.UntrustedCert, .Key = Certs.UntrustedKey,
                                       .User = "mailer", .Password = "s3cret", .RejectRcpt = ""});
  const std::string nameError = "SSL: no alternative certificate subject name matches target host name '127.0.0.1'";
  const std::string issuerError = "SSL certificate problem: unable to get local issuer certificate";

  EmailTest(Mail(wrongName.ServName(), TEmailSettings::TConnType::ctTLS), "admin@example.org", false);
  EXPECT_EQ(Message(), "SMTP error: " + nameError);
  EmailTest(Mail(untrusted.ServName()), "admin@example.org", false);
  EXPECT_EQ(Message(), "SMTP error: " + issuerError);

  // A boost notification queued for the first server, which refuses it three times; after the
  // pause the mailer tries the second with it. Both refusals are in the event log.
  SetUpQuotaRule();
  // SetUpQuotaRule has just stored the settings for Server, so these must replace them before the
  // boost queues its mail.
  StoreMailSettings(Mail(wrongName.ServName(), TEmailSettings::TConnType::ctTLS));
  TQuotaBoostItem boost;
  // Nothing has been used, so the boost changes no rate and queues a single mail, its own.
  boost.Threshold = TVolumeThreshold(1, 1);
  Run(TXMLCommand::XmlAddQuotaBoost, [&](TXMLWriter& w) {
    w.WriteText("id", std::to_string(RuleID) + "," + std::to_string(QuotaID));
    Item(w, boost);
  });
  // One tick more than kPauseTicks: the first tries the mail and the others use up the pause.
  for (int tick = 0; tick <= TCoreMailer::kPauseTicks; ++tick) Core.Mailer.ProcessQueue();
  StoreMailSettings(Mail(untrusted.ServName()));
  // A single tick makes three attempts, which is why the log has the issuer error three times.
  Core.Mailer.ProcessQueue();
  // After six refusals the mail is still queued and not dropped.
  EXPECT_EQ(Core.Mailer.QueuedCount(), 1u);
  const std::vector<std::string> log = LogLines();
  // Exactly three, which also shows that the ticks within the pause attempted nothing.
  EXPECT_EQ(std::count(log.begin(), log.end(), "SMTP error: " + nameError), 3);
  EXPECT_EQ(std::count(log.begin(), log.end(), "SMTP error: " + issuerError), 3);
  EXPECT_EQ(wrongName.MailCount() + untrusted.MailCount(), 0u);
  // No login was begun on either server: the mailer gives up at the certificate, before it sends
  // the user name and password.
  for (mailtest::TSmtpTestServer* s : {&wrongName, &untrusted})
    for (const std::string& e : s->Events()) EXPECT_EQ(e.rfind("AUTH", 0), std::string::npos) << e;
}

}  // namespace
}  // namespace qs
