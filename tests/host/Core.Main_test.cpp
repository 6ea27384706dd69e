#include "core/host/Core.Main.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>

#include "common/Common.Remoting.h"
#include "common/Common.Rule.h"
#include "core/store/Core.DB.h"
#include "core/store/Core.Logger.h"
#include "core/store/Core.RuleList.h"
#include "core/store/Core.Settings.h"
#include "core/store/Core.Store.h"
#include "driver/Driver.Host.h"
#include "driver/sim/Ndis.Sim.h"
#include "tests/store/MailTestKit.h"
#include "tests/support/Support.Files.h"

namespace qs {
namespace {

// The in-process driver on the sim backend with one adapter, loaded for the test's life.
class CoreMainTest : public ::testing::Test {
 protected:
  CoreMainTest()
      : Host(ostdrv::TDriverParameters{},
             std::make_unique<TSimBackend>(std::vector<TNdisBinding>{{"sim0", false}})) {}

  TCoreConfig Config() const {
    TCoreConfig c;
    c.DataDir = Dir.Path().string();
    c.CommandPort = 0;  // the system's choice
    c.CommandAddress = "127.0.0.1";
    c.Backend = "sim";
    return c;
  }

  // Sends one command with Payload and answers whether it succeeded.
  static bool Send(uint16_t Port, TXMLCommand Cmd, const std::function<void(TXMLWriter&)>& Payload,
                   std::string* Message = nullptr) {
    std::string doc;
    TCMDWriter w(doc);
    if (Payload) Payload(w);
    w.Command = Cmd;
    w.Finish();
    httplib::Client http("127.0.0.1", Port);
    http.set_basic_auth("admin", "");
    auto res = http.Post("/", doc, "text/xml");
    if (!res || res->status != 200) {
      if (Message) *Message = res ? "HTTP status " + std::to_string(res->status) : "no answer";
      return false;
    }
    TCMDReader r(static_cast<const std::string&>(res->body));
    r.Start();
    if (Message) *Message = r.Message;
    return r.Status;
  }

  static std::vector<std::string> EventTexts(TCoreMain& Core) {
    Core.Logger().Flush();
    std::vector<std::string> texts;
    TSQLiteLock db(Core.Database());
    TSQLiteQuery q(Core.Database(), "SELECT MESSAGE_TEXT FROM EVENT ORDER BY ID");
    while (q->Next()) texts.push_back(q->GetFieldAsString(0));
    return texts;
  }

  test::TTempDir Dir;
  TDriverHost Host;
};

bool Contains(const std::vector<std::string>& Texts, const std::string& Text) {
  return std::find(Texts.begin(), Texts.end(), Text) != Texts.end();
}

TEST_F(CoreMainTest, StartsServesAndKeepsRulesAcrossARestart) {
  const std::string started = "Quelstream version " + GetVersionText() + " started";
  const std::string stopped = "Quelstream version " + GetVersionText() + " stopped";
  TCoreConfig config = Config();
  config.Warnings.push_back("Custom command port value is invalid");
  {
    TCoreMain core(config);
    EXPECT_EQ(core.CaptureThreadCount(), 1u);
    for (const char* name : {"first", "second"}) {
      std::string message;
      EXPECT_TRUE(Send(core.CommandPort(), TXMLCommand::XmlAddRule, [name](TXMLWriter& w) {
        TCommonRuleItem r;
        r.Name = name;
        r.Enabled = true;
        r.RateValue.SetAsString("1000000:1000000");
        TXMLNodeScope scope(w);
        w.OpenElement("item");
        r.SaveToXML(w);
      }, &message)) << message;
    }
    const std::vector<std::string> events = EventTexts(core);
    EXPECT_TRUE(Contains(events, started));
    // Reported once the event log exists.
    EXPECT_TRUE(Contains(events, "Custom command port value is invalid"));
  }
  TCoreMain again(Config());
  {
    std::lock_guard lock(again.Rules());
    ASSERT_EQ(again.Rules().Count(), 2);
    EXPECT_EQ(again.Rules().Items(0).Name, "first");
    EXPECT_EQ(again.Rules().Items(1).Name, "second");
    EXPECT_EQ(again.Rules().Items(1).RateValue.GetAsString(), "1000000");
  }
  const std::vector<std::string> events = EventTexts(again);
  EXPECT_TRUE(Contains(events, stopped));
  EXPECT_EQ(std::count(events.begin(), events.end(), started), 2);
}

// The usage, quota-usage and boost commands reach the core's own accounting, quota and boost
// objects (a command server without them answers that they are not available).
TEST_F(CoreMainTest, UsageQuotaAndBoostCommandsAreServed) {
  TCoreMain core(Config());
  for (TXMLCommand cmd : {TXMLCommand::XmlGetUsageUngrouped, TXMLCommand::XmlGetUsageGrouped}) {
    std::string message;
    EXPECT_TRUE(Send(core.CommandPort(), cmd, nullptr, &message)) << XMLCommandToName(cmd) << ": " << message;
  }
  std::string message;
  EXPECT_TRUE(Send(core.CommandPort(), TXMLCommand::XmlGetQuotaBoosts,
                   [](TXMLWriter& w) { w.WriteText("id", "1,1"); }, &message))
      << message;
}

TEST_F(CoreMainTest, AdapterChangeRebuildsTheCaptureThreads) {
  TCoreMain core(Config());
  ASSERT_EQ(core.CaptureThreadCount(), 1u);
  core.AdaptersChanged();
  EXPECT_EQ(core.CaptureThreadCount(), 1u);
  EXPECT_TRUE(Contains(EventTexts(core), "Adapters changed: 1 capture thread(s) running"));
}

// A socket listening on a port of the system's choice on every address; closed on destruction.
struct TPortBlocker {
  TPortBlocker() {
    Fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    socklen_t len = sizeof a;
    if (::bind(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(Fd, 1) == 0 &&
        ::getsockname(Fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      Port = ntohs(a.sin6_port);
  }
  ~TPortBlocker() { ::close(Fd); }
  int Fd = -1;
  uint16_t Port = 0;
};

// Saves the web-info switch and port as the settings command does.
void SetWebInfo(TCoreMain& Core, bool Enable, uint16_t Port) {
  TCoreSettings& settings = Core.Store().Settings();
  TSQLiteLock db(Core.Database());
  std::lock_guard lock(settings);
  settings.EnableWebInfo = Enable;
  settings.WebInfoPortNo = Port;
  settings.SaveSettings();
}

int WebInfoStatus(uint16_t Port) {
  httplib::Client http("127.0.0.1", Port);
  auto res = http.Get("/");
  return res ? res->status : 0;
}

TEST_F(CoreMainTest, TheSettingsStartStopAndMoveTheWebInfoServer) {
  uint16_t port;
  {
    TCoreMain core(Config());
    EXPECT_EQ(core.WebInfoPort(), 0) << "off by default";
    // A port that another program holds: the error goes to the event log and the server stays off.
    {
      TPortBlocker taken;
      ASSERT_NE(taken.Port, 0);
      SetWebInfo(core, true, taken.Port);
      EXPECT_EQ(core.WebInfoPort(), 0);
      const std::vector<std::string> events = EventTexts(core);
      EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const std::string& e) {
        return e.rfind("Web-info error: Could not bind socket", 0) == 0 &&
               e.find("port " + std::to_string(taken.Port)) != std::string::npos;
      })) << events.back();
      port = taken.Port;
    }
    // Saving the same settings again tries again, now that the port is free.
    SetWebInfo(core, true, port);
    ASSERT_EQ(core.WebInfoPort(), port);
    EXPECT_EQ(WebInfoStatus(port), 401);
    // Another port moves it (0: one of the system's choice).
    SetWebInfo(core, true, 0);
    const uint16_t other = core.WebInfoPort();
    ASSERT_NE(other, 0);
    EXPECT_NE(other, port);
    EXPECT_EQ(WebInfoStatus(other), 401);
    SetWebInfo(core, false, 0);
    EXPECT_EQ(core.WebInfoPort(), 0);
    SetWebInfo(core, true, port);
  }
  // Stored on, it starts with the core.
  TCoreMain again(Config());
  EXPECT_EQ(again.WebInfoPort(), port);
  EXPECT_EQ(WebInfoStatus(port), 401);
}

// [Mail] CAFile reaches the core's mailer: a server whose certificate that CA signed is trusted
// for the test message; a CA file that cannot be read is reported at the start.
TEST_F(CoreMainTest, TheMailCAFileOfTheConfigurationIsTrusted) {
  mailtest::TTestCertificates certs;
  mailtest::TSmtpTestServer server({.Mode = "tls", .Cert = certs.ServerCert, .Key = certs.ServerKey});
  TEmailSettings mail;
  mail.ServName = server.ServName();
  mail.FromAddr = "core@example.org";
  mail.ConnType = TEmailSettings::TConnType::ctTLS;
  const auto emailTest = [&](uint16_t Port, std::string& Message) {
    return Send(
        Port, TXMLCommand::XmlEmailTest,
        [&](TXMLWriter& w) {
          TXMLNodeScope scope(w);
          w.OpenElement("item");
          mail.SaveToXML(w);
          w.WriteText("id", "admin@example.org");
        },
        &Message);
  };
  std::string message;
  {
    TCoreConfig c = Config();
    c.MailCAFile = certs.CAFile;
    TCoreMain core(c);
    EXPECT_TRUE(emailTest(core.CommandPort(), message)) << message;
    EXPECT_EQ(server.WaitForMail(1).size(), 1u);
  }
  TCoreConfig c = Config();
  c.MailCAFile = Dir.File("missing-ca.pem");
  TCoreMain core(c);
  EXPECT_FALSE(emailTest(core.CommandPort(), message));
  EXPECT_EQ(message.rfind("SMTP error: ", 0), 0u) << message;
  EXPECT_TRUE(Contains(EventTexts(core), "The mail CA file " + c.MailCAFile + " cannot be read: No such file or directory"));
}

TEST(CoreMain, WithoutTheDriverTheStartFailsWithItsMessage) {
  test::TTempDir dir;
  TCoreConfig c;
  c.DataDir = dir.Path().string();
  c.CommandPort = 0;
  try {
    TCoreMain core(c);
    ADD_FAILURE() << "started without a driver";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Error loading network driver");
  }
  // The failure is in the event log.
  TCoreDB db(dir.Path().string());
  TSQLiteQuery q(db, "SELECT MESSAGE_TEXT FROM EVENT WHERE MESSAGE_TEXT = 'Error loading network driver'");
  EXPECT_TRUE(q->Next());
}

}  // namespace
}  // namespace qs
