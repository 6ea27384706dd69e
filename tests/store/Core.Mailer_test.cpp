// The mailer's queue, its ticks and its error pause: with a scripted client where the failure
// matters, and with a real SMTP server that is stopped and started again.

#include "core/store/Core.Mailer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/store/Core.DB.h"
#include "core/store/Core.Logger.h"
#include "tests/store/MailTestKit.h"
#include "tests/store/StoreTestUtil.h"

namespace qs {
namespace {

using mailtest::TScriptedClientState;

class MailerTest : public ::testing::Test {
 protected:
  MailerTest() : DB(Dir.Path().string()), Logger(&DB) {
    Logger.SetEndProcessHook([] {});
    Settings.Enabled = true;
    Settings.ServName = "mail.test";
    Settings.FromAddr = "core@example.org";
  }

  std::unique_ptr<TCoreMailer> MakeMailer(TCoreMailerOptions Options = {}) {
    Options.RunThread = false;
    if (!Options.ClientFactory) Options.ClientFactory = mailtest::ScriptedFactory(State);
    auto mailer = std::make_unique<TCoreMailer>(Logger, std::move(Options));
    mailer->SetEmailSettings(Settings);
    return mailer;
  }
  // "<severity> <text>" of every log entry so far, severity W, I or E.
  std::vector<std::string> Log() {
    TCoreLogList list;
    Logger.ReadLog(list, 0);
    std::vector<std::string> lines;
    for (const TCoreLogItem& e : list) {
      const char kind = e.Severity == TLogItemSeverity::isWarning ? 'W' : e.Severity == TLogItemSeverity::isInfo ? 'I' : 'E';
      lines.push_back(std::string(1, kind) + " " + e.Msg);
    }
    return lines;
  }
  size_t LogCount(const std::string& Line) {
    const std::vector<std::string> log = Log();
    return static_cast<size_t>(std::count(log.begin(), log.end(), Line));
  }
  static void Ticks(TCoreMailer& Mailer, int Count) {
    for (int i = 0; i < Count; ++i) Mailer.ProcessQueue();
  }

  test::TTempDir Dir;
  TCoreDB DB;
  TCoreLogger Logger;
  TEmailSettings Settings;
  std::shared_ptr<TScriptedClientState> State = std::make_shared<TScriptedClientState>();
};

TEST_F(MailerTest, ThreeErrorsPauseTheMailerFor120TicksAndTheMessagesWait) {
  auto mailer = MakeMailer();
  State->FailWith(3, "Couldn't connect to server");
  ASSERT_TRUE(mailer->QueueMessage("ann@example.org", "first", "one"));
  ASSERT_TRUE(mailer->QueueMessage("bob@example.org", "second", "two"));

  // One tick tries the head until the third error.
  mailer->ProcessQueue();
  EXPECT_EQ(State->AttemptCount(), 3);
  EXPECT_EQ(LogCount("W SMTP error: Couldn't connect to server"), 3u);
  EXPECT_EQ(mailer->ErrorCount(), 3);
  EXPECT_EQ(mailer->QueuedCount(), 2u);

  // 119 ticks of the pause: nothing is tried, "Giving up" is logged once.
  Ticks(*mailer, 119);
  EXPECT_EQ(State->AttemptCount(), 3);
  EXPECT_EQ(LogCount("W Giving up after 3 SMTP errors"), 1u);
  EXPECT_EQ(LogCount("I Recovering after 3 SMTP errors"), 0u);
  EXPECT_EQ(mailer->QueuedCount(), 2u);

  // The 120th ends the pause without sending; the next tick delivers both, in order.
  mailer->ProcessQueue();
  EXPECT_EQ(LogCount("I Recovering after 3 SMTP errors"), 1u);
  EXPECT_EQ(State->AttemptCount(), 3);
  EXPECT_EQ(mailer->ErrorCount(), 0);
  mailer->ProcessQueue();
  ASSERT_EQ(State->DeliveredCount(), 2u);
  EXPECT_EQ(State->Delivered[0].Subject, "first");
  EXPECT_EQ(State->Delivered[1].Subject, "second");
  EXPECT_EQ(mailer->QueuedCount(), 0u);
  EXPECT_EQ(LogCount("W Giving up after 3 SMTP errors"), 1u);
}

TEST_F(MailerTest, NothingIsSentWhileMailIsSwitchedOff) {
  auto mailer = MakeMailer();
  Settings.Enabled = false;
  mailer->SetEmailSettings(Settings);
  ASSERT_TRUE(mailer->QueueMessage("ann@example.org", "kept", "body"));
  Ticks(*mailer, 200);
  EXPECT_EQ(State->AttemptCount(), 0);
  EXPECT_EQ(mailer->QueuedCount(), 1u);

  Settings.Enabled = true;
  mailer->SetEmailSettings(Settings);
  mailer->ProcessQueue();
  EXPECT_EQ(State->DeliveredCount(), 1u);
  // Each change of the settings configured the client once, at the next tick.
  ASSERT_EQ(State->Configured.size(), 2u);
  EXPECT_FALSE(State->Configured[0].Enabled);
  EXPECT_TRUE(State->Configured[1].Enabled);
}

TEST_F(MailerTest, APermanentRejectionDropsThatMessageOnly) {
  auto mailer = MakeMailer();
  State->FailWith(1, "RCPT failed: 550 (server reply: 550 5.1.1 No such user here)", 550, true);
  ASSERT_TRUE(mailer->QueueMessage("gone@example.org", "refused", "one"));
  ASSERT_TRUE(mailer->QueueMessage("bob@example.org", "next", "two"));
  mailer->ProcessQueue();
  ASSERT_EQ(State->DeliveredCount(), 1u);
  EXPECT_EQ(State->Delivered[0].Subject, "next");
  EXPECT_EQ(mailer->QueuedCount(), 0u);
  EXPECT_EQ(LogCount("W SMTP error: RCPT failed: 550 (server reply: 550 5.1.1 No such user here)"), 1u);
  EXPECT_EQ(LogCount("W Mail \"refused\" to gone@example.org dropped: the server refused it"), 1u);
}

TEST_F(MailerTest, AMessageTheServerKeepsRefusingIsDroppedAfterItsAttempts) {
  auto mailer = MakeMailer({.MaxAttempts = 2});
  State->FailWith(2, "Failure when receiving data from the peer (server reply: 451 4.3.0 Try later)", 451, true);
  ASSERT_TRUE(mailer->QueueMessage("ann@example.org", "stuck", "one"));
  ASSERT_TRUE(mailer->QueueMessage("bob@example.org", "after", "two"));
  mailer->ProcessQueue();
  ASSERT_EQ(State->DeliveredCount(), 1u);
  EXPECT_EQ(State->Delivered[0].Subject, "after");
  EXPECT_EQ(LogCount("W Mail \"stuck\" to ann@example.org dropped: after 2 failed attempts"), 1u);
}

TEST_F(MailerTest, FailuresOfTheConnectionNeverDropAMessage) {
  auto mailer = MakeMailer({.MaxAttempts = 2});
  State->FailWith(9, "SSL certificate problem: unable to get local issuer certificate");
  ASSERT_TRUE(mailer->QueueMessage("ann@example.org", "waits", "one"));
  // Three rounds of three errors and a pause.
  Ticks(*mailer, 3 * (1 + TCoreMailer::kPauseTicks));
  EXPECT_EQ(State->AttemptCount(), 9);
  EXPECT_EQ(mailer->QueuedCount(), 1u);
  EXPECT_EQ(LogCount("W Giving up after 3 SMTP errors"), 3u);
  mailer->ProcessQueue();
  EXPECT_EQ(State->DeliveredCount(), 1u);
}

TEST_F(MailerTest, TheQueueIsBoundedAndKeepsNoMessageWithoutRecipients) {
  auto mailer = MakeMailer({.MaxQueued = 2});
  Settings.Enabled = false;
  mailer->SetEmailSettings(Settings);
  EXPECT_FALSE(mailer->QueueMessage("", "nobody", "body"));
  EXPECT_FALSE(mailer->QueueMessage(" , ", "blank", "body"));
  EXPECT_TRUE(mailer->QueueMessage("ann@example.org, not an address, bob@example.org", "two of three", "body"));
  EXPECT_TRUE(mailer->QueueMessage("carl@example.org", "second", "body"));
  EXPECT_FALSE(mailer->QueueMessage("dora@example.org", "no room", "body"));
  EXPECT_FALSE(mailer->QueueMessage("emil@example.org", "no room either", "body"));
  EXPECT_EQ(mailer->QueuedCount(), 2u);
  mailer->ProcessQueue();

  const std::vector<std::string> log = Log();
  EXPECT_EQ(LogCount("W Mail \"nobody\" not queued: no valid recipient in \"\""), 1u);
  EXPECT_EQ(LogCount("W Mail \"blank\" not queued: no valid recipient in \" , \""), 1u);
  EXPECT_EQ(LogCount("W Mail \"two of three\": recipient \"not an address\" is not a valid address and is left out"), 1u);
  EXPECT_EQ(LogCount("W Mail queue full (2 messages): 2 messages dropped"), 1u);

  Settings.Enabled = true;
  mailer->SetEmailSettings(Settings);
  mailer->ProcessQueue();
  ASSERT_EQ(State->DeliveredCount(), 2u);
  EXPECT_EQ(State->Delivered[0].Recipients, "ann@example.org,bob@example.org");
}

TEST_F(MailerTest, StoppingDiscardsWhatIsStillQueued) {
  auto mailer = MakeMailer();
  Settings.Enabled = false;
  mailer->SetEmailSettings(Settings);
  mailer->QueueMessage("ann@example.org", "a", "1");
  mailer->QueueMessage("bob@example.org", "b", "2");
  mailer.reset();
  EXPECT_EQ(LogCount("W 2 queued messages discarded due to shutdown"), 1u);
  EXPECT_EQ(State->AttemptCount(), 0);
}

TEST_F(MailerTest, TheBodyIsSplitIntoLines) {
  auto mailer = MakeMailer();
  mailer->QueueMessage("ann@example.org", "lines", "one\r\ntwo\nthree\rfour\n\nsix\n");
  mailer->ProcessQueue();
  ASSERT_EQ(State->DeliveredCount(), 1u);
  EXPECT_EQ(State->Delivered[0].Body, (std::vector<std::string>{"one", "two", "three", "four", "", "six"}));
}

TEST_F(MailerTest, TheTestMessageUsesTheGivenSettingsOnAClientOfItsOwn) {
  auto mailer = MakeMailer();
  TEmailSettings other;
  other.ServName = "other.test:587";
  other.FromAddr = "test@example.org";
  mailer->SendTestMessage("admin@example.org", other);
  ASSERT_EQ(State->DeliveredCount(), 1u);
  EXPECT_EQ(State->Delivered[0].Recipients, "admin@example.org");
  EXPECT_EQ(State->Delivered[0].Subject, "Test message from Ostravel Quelstream");
  EXPECT_EQ(State->Delivered[0].Body, (std::vector<std::string>{"This is a test message from Ostravel Quelstream"}));
  EXPECT_EQ(State->Configured.back().ServName, "other.test:587");

  State->FailWith(1, "Login denied (server reply: 535 5.7.8 Authentication credentials invalid)");
  try {
    mailer->SendTestMessage("admin@example.org", other);
    FAIL() << "no error";
  } catch (const ESoftException& e) {
    EXPECT_STREQ(e.what(), "SMTP error: Login denied (server reply: 535 5.7.8 Authentication credentials invalid)");
  }
  // The queue's error count is not the test's.
  EXPECT_EQ(mailer->ErrorCount(), 0);
}

TEST_F(MailerTest, TheThreadSendsWithinItsTick) {
  TCoreMailerOptions options;
  options.ClientFactory = mailtest::ScriptedFactory(State);
  TCoreMailer mailer(Logger, std::move(options));
  mailer.SetEmailSettings(Settings);
  ASSERT_TRUE(mailer.QueueMessage("ann@example.org", "threaded", "body"));
  std::unique_lock lock(State->Lock);
  EXPECT_TRUE(State->Sent.wait_for(lock, std::chrono::seconds(30), [&] { return !State->Delivered.empty(); }));
}

// The mailer against a real server that goes away and comes back, with the ticks driven here.
TEST_F(MailerTest, AStoppedServerCostsThePauseAndTheMessagesArriveOnceItIsBack) {
  mailtest::TSmtpTestServer server;
  Settings.ServName = server.ServName();
  auto mailer = MakeMailer({.ClientFactory = &TCoreMailerClient::Create});
  ASSERT_TRUE(mailer->QueueMessage("ann@example.org", "first", "one"));
  ASSERT_TRUE(mailer->QueueMessage("bob@example.org", "second", "two"));

  server.Stop();
  mailer->ProcessQueue();
  const std::vector<std::string> log = Log();
  size_t errors = 0;
  for (const std::string& line : log)
    if (line.rfind("W SMTP error: ", 0) == 0) {
      ++errors;
      EXPECT_NE(line.find("Couldn't connect to server"), std::string::npos) << line;
    }
  EXPECT_EQ(errors, 3u);
  Ticks(*mailer, TCoreMailer::kPauseTicks - 1);
  EXPECT_EQ(LogCount("W Giving up after 3 SMTP errors"), 1u);
  EXPECT_EQ(mailer->QueuedCount(), 2u);

  server.Resume();
  mailer->ProcessQueue();
  EXPECT_EQ(LogCount("I Recovering after 3 SMTP errors"), 1u);
  EXPECT_EQ(server.MailCount(), 0u);
  mailer->ProcessQueue();
  const std::vector<mailtest::TReceivedMail> mail = server.WaitForMail(2);
  ASSERT_EQ(mail.size(), 2u);
  EXPECT_EQ(mail[0].Subject, "first");
  EXPECT_EQ(mail[1].To, std::vector<std::string>{"bob@example.org"});
  EXPECT_EQ(mailer->QueuedCount(), 0u);
}

}  // namespace
}  // namespace qs
