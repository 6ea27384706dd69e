// The SMTP client against a real server (aiosmtpd) in plain, STARTTLS and implicit TLS modes, with
// certificates the test makes; and the message it composes.

#include "core/store/Core.MailerClient.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/store/MailTestKit.h"

namespace qs {
namespace {

using TAuth = TEmailSettings::TAuthType;
using TConn = TEmailSettings::TConnType;

TCoreEmailMessage Message(const std::string& To, const std::string& Subject, const std::string& Body) {
  TCoreEmailMessage m;
  m.Recipients = To;
  m.Subject = Subject;
  m.SetBodyText(Body);
  return m;
}

// ---- composing ------------------------------------------------------------------------------------

std::string HeaderBlock(const std::string& Raw) { return Raw.substr(0, Raw.find("\r\n\r\n") + 2); }

TEST(MailComposeTest, HeadersAreMimeAndNoTextStartsAHeaderOfItsOwn) {
  TEmailSettings s;
  s.FromAddr = "core@example.org";
  s.FromName = "Quelstream \"Core\"";
  struct TCase {
    std::string Subject;
    std::string Expected;  // the Subject header as written
  } cases[] = {
      {"Quota exceeded", "Subject: Quota exceeded\r\n"},
      {"Kvóta překročena", "Subject: =?utf-8?B?S3bDs3RhIHDFmWVrcm/EjWVuYQ==?=\r\n"},
      {"Hi\r\nBcc: evil@example.org", "Subject: =?utf-8?B?SGkNCkJjYzogZXZpbEBleGFtcGxlLm9yZw==?=\r\n"},
      {"=?utf-8?B?QQ==?=", "Subject: =?utf-8?B?PT91dGYtOD9CP1FRPT0/PQ==?=\r\n"},
  };
  for (const TCase& c : cases) {
    const std::string raw = ComposeMailMessage(Message("ann@example.org, bob@example.org", c.Subject, "x"), s, 0, 7);
    const std::string headers = HeaderBlock(raw);
    EXPECT_NE(headers.find(c.Expected), std::string::npos) << c.Subject << "\n" << headers;
    EXPECT_EQ(headers.find("\r\nBcc:"), std::string::npos) << c.Subject;
    EXPECT_NE(headers.find("From: \"Quelstream \\\"Core\\\"\" <core@example.org>\r\n"), std::string::npos) << headers;
    EXPECT_NE(headers.find("To: ann@example.org, bob@example.org\r\n"), std::string::npos);
    EXPECT_NE(headers.find("Message-ID: <0000000000000007.0@example.org>\r\n"), std::string::npos) << headers;
    EXPECT_NE(headers.find("MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                           "Content-Transfer-Encoding: quoted-printable\r\n"),
              std::string::npos);
    EXPECT_EQ(headers.rfind("Date: ", 0), 0u);
  }
  // A long UTF-8 subject becomes several encoded words, none cut inside a character.
  std::string subject;
  for (int i = 0; i < 40; ++i) subject += "Žluťoučký ";
  const std::string headers = HeaderBlock(ComposeMailMessage(Message("a@b", subject, ""), s, 0, 1));
  std::istringstream lines(headers);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 78u) << line;
}

TEST(MailComposeTest, TheBodyIsQuotedPrintableInShortLines) {
  TEmailSettings s;
  s.FromAddr = "core@example.org";
  const std::string body = "a=b, ünïcode\n.leading dot\ntrailing blank \n" + std::string(200, 'x');
  const std::string raw = ComposeMailMessage(Message("a@b", "s", body), s, 0, 1);
  const std::string text = raw.substr(raw.find("\r\n\r\n") + 4);
  EXPECT_EQ(text.substr(0, text.find("\r\n")), "a=3Db, =C3=BCn=C3=AFcode");
  EXPECT_NE(text.find("\r\n=2Eleading dot\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\ntrailing blank=20\r\n"), std::string::npos) << text;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 77u) << line;  // 76 and the CR
}

TEST(MailComposeTest, RecipientsAreCommaTextAndUnsafeAddressesAreRejected) {
  std::vector<std::string> rejected;
  EXPECT_EQ(MailRecipients(" ann@example.org ,bob@example.org,, \"carl@example.org\"", &rejected),
            (std::vector<std::string>{"ann@example.org", "bob@example.org", "carl@example.org"}));
  EXPECT_TRUE(rejected.empty());
  EXPECT_TRUE(MailRecipients("evil@example.org>\r\nRCPT TO:<x@y", &rejected).empty());
  EXPECT_TRUE(MailRecipients("two words@example.org", &rejected).empty());
  EXPECT_EQ(rejected.size(), 2u);
}

// ---- a real server --------------------------------------------------------------------------------

class MailerClientTest : public ::testing::Test {
 protected:
  TEmailSettings Settings(const mailtest::TSmtpTestServer& Server, TConn Conn, TAuth Auth = TAuth::atNone) {
    TEmailSettings s;
    s.Enabled = true;
    s.ServName = Server.ServName();
    s.FromAddr = "core@example.org";
    s.FromName = "Quelstream";
    s.ConnType = Conn;
    s.AuthType = Auth;
    s.AuthUser = "mailer";
    s.AuthPass = "s3cret";
    return s;
  }
  // The error text of one send (empty when it succeeded).
  std::string SendError(const TEmailSettings& S, const TCoreEmailMessage& M, ESMTPError* Error = nullptr) {
    TCoreMailerClient client({.CAFile = Certs.CAFile});
    client.Configure(S);
    try {
      client.Send(M);
      client.Disconnect();
      return "";
    } catch (const ESMTPError& e) {
      if (Error) *Error = e;
      return e.what();
    }
  }

  mailtest::TTestCertificates Certs;
};

TEST_F(MailerClientTest, EveryConnectionKindAndLoginDelivers) {
  struct TCase {
    const char* Mode;
    TConn Conn;
    TAuth Auth;
    const char* Mechanism;  // what the server saw, "" for no login
  } cases[] = {
      {"plain", TConn::ctRegular, TAuth::atNone, ""},
      {"plain", TConn::ctRegular, TAuth::atAuth, "LOGIN"},
      {"starttls", TConn::ctStartTLS, TAuth::atSASL, "PLAIN"},
      {"starttls", TConn::ctStartTLS, TAuth::atAuth, "LOGIN"},
      {"tls", TConn::ctTLS, TAuth::atSASL, "PLAIN"},
      {"tls", TConn::ctTLS, TAuth::atNone, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Mode) + " " + c.Mechanism);
    const bool login = c.Auth != TAuth::atNone;
    mailtest::TSmtpTestServer server({.Mode = c.Mode,
                                      .Cert = Certs.ServerCert,
                                      .Key = Certs.ServerKey,
                                      .User = login ? "mailer" : "",
                                      .Password = login ? "s3cret" : "",
                                      .RejectRcpt = ""});
    ASSERT_EQ(SendError(Settings(server, c.Conn, c.Auth),
                        Message("ann@example.org,bob@example.org", "Kvóta překročena", "Line one\nŘádek dva")),
              "");
    const std::vector<mailtest::TReceivedMail> mail = server.WaitForMail(1);
    ASSERT_EQ(mail.size(), 1u);
    const mailtest::TReceivedMail& m = mail[0];
    EXPECT_EQ(m.From, "core@example.org");
    EXPECT_EQ(m.To, (std::vector<std::string>{"ann@example.org", "bob@example.org"}));
    EXPECT_EQ(m.Subject, "Kvóta překročena");
    EXPECT_EQ(m.Body, "Line one\nŘádek dva\n");
    EXPECT_EQ(m.Info.at("defects"), "0");
    EXPECT_EQ(m.Info.at("content-type"), "text/plain");
    EXPECT_EQ(m.Info.at("charset"), "utf-8");
    EXPECT_EQ(m.Info.at("date-parsed"), "1");
    EXPECT_EQ(m.Info.at("from"), "Quelstream <core@example.org>");
    EXPECT_NE(m.Info.at("message-id"), "");
    const std::vector<std::string> events = server.Events();
    const bool sawLogin = std::find(events.begin(), events.end(), std::string("AUTH ") + c.Mechanism + " ok") != events.end();
    EXPECT_EQ(sawLogin, login);
  }
}

TEST_F(MailerClientTest, RefusalsCarryTheServersReply) {
  mailtest::TSmtpTestServer server({.Mode = "starttls",
                                    .Cert = Certs.ServerCert,
                                    .Key = Certs.ServerKey,
                                    .User = "mailer",
                                    .Password = "s3cret",
                                    .RejectRcpt = "gone@example.org"});
  TEmailSettings s = Settings(server, TConn::ctStartTLS, TAuth::atSASL);
  ESMTPError error("", 0, false);

  s.AuthPass = "wrong";
  std::string text = SendError(s, Message("ann@example.org", "s", "b"), &error);
  EXPECT_NE(text.find("535 5.7.8 Authentication credentials invalid"), std::string::npos) << text;
  EXPECT_EQ(error.ReplyCode(), 535);
  EXPECT_FALSE(error.MessageStage());  // the login, not the message: never dropped for it
  // The password itself appears nowhere.
  EXPECT_EQ(text.find("wrong"), std::string::npos);

  s.AuthPass = "s3cret";
  text = SendError(s, Message("gone@example.org", "s", "b"), &error);
  EXPECT_NE(text.find("550 5.1.1 No such user here"), std::string::npos) << text;
  EXPECT_TRUE(error.Permanent());
}

TEST_F(MailerClientTest, NoLoginInTheClearWhenStartTLSIsMissing) {
  // A plain server that takes logins without TLS: asked for STARTTLS, the client stops first.
  mailtest::TSmtpTestServer server(
      {.Mode = "plain", .Cert = "", .Key = "", .User = "mailer", .Password = "s3cret", .RejectRcpt = ""});
  ESMTPError error("", 0, false);
  const std::string text = SendError(Settings(server, TConn::ctStartTLS, TAuth::atSASL), Message("a@b", "s", "b"), &error);
  EXPECT_NE(text.find("STARTTLS not supported"), std::string::npos) << text;
  EXPECT_FALSE(error.MessageStage());
  for (const std::string& e : server.Events()) EXPECT_EQ(e.rfind("AUTH", 0), std::string::npos) << e;
  EXPECT_EQ(server.MailCount(), 0u);
}

TEST_F(MailerClientTest, CertificatesThatDoNotNameTheServerOrComeFromNoTrustedCAAreRefused) {
  struct TCase {
    const char* Mode;
    TConn Conn;
    std::string Cert, Key;
    const char* Error;
  } cases[] = {
      {"tls", TConn::ctTLS, Certs.WrongNameCert, Certs.WrongNameKey,
       "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"starttls", TConn::ctStartTLS, Certs.WrongNameCert, Certs.WrongNameKey,
       "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"tls", TConn::ctTLS, Certs.UntrustedCert, Certs.UntrustedKey,
       "SSL certificate problem: unable to get local issuer certificate"},
      {"starttls", TConn::ctStartTLS, Certs.UntrustedCert, Certs.UntrustedKey,
       "SSL certificate problem: unable to get local issuer certificate"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Mode) + " " + c.Error);
    mailtest::TSmtpTestServer server(
        {.Mode = c.Mode, .Cert = c.Cert, .Key = c.Key, .User = "mailer", .Password = "s3cret", .RejectRcpt = ""});
    ESMTPError error("", 0, false);
    EXPECT_EQ(SendError(Settings(server, c.Conn, TAuth::atSASL), Message("a@b", "s", "b"), &error), c.Error);
    EXPECT_FALSE(error.MessageStage());
    EXPECT_EQ(server.MailCount(), 0u);
    for (const std::string& e : server.Events()) EXPECT_EQ(e.rfind("AUTH", 0), std::string::npos) << e;
  }
  // Without the test's CA file the system's trust store applies, which does not know the test CA.
  mailtest::TSmtpTestServer server(
      {.Mode = "tls", .Cert = Certs.ServerCert, .Key = Certs.ServerKey, .User = "", .Password = "", .RejectRcpt = ""});
  TCoreMailerClient client({});
  client.Configure(Settings(server, TConn::ctTLS));
  EXPECT_THROW(client.Send(Message("a@b", "s", "b")), ESMTPError);
}

TEST_F(MailerClientTest, OneSessionCarriesSeveralMessages) {
  mailtest::TSmtpTestServer server(
      {.Mode = "plain", .Cert = "", .Key = "", .User = "", .Password = "", .RejectRcpt = ""});
  TCoreMailerClient client({});
  client.Configure(Settings(server, TConn::ctRegular));
  for (int i = 0; i < 3; ++i) client.Send(Message("ann@example.org", "n" + std::to_string(i), "b"));
  client.Disconnect();
  const std::vector<mailtest::TReceivedMail> mail = server.WaitForMail(3);
  ASSERT_EQ(mail.size(), 3u);
  EXPECT_EQ(mail[2].Subject, "n2");
}

TEST_F(MailerClientTest, SettingsThatCannotWorkFailBeforeConnecting) {
  struct TCase {
    std::string ServName, From;
    const char* Error;
  } cases[] = {
      {"", "core@example.org", "The mail server is not set"},
      {"mail.test:http", "core@example.org", "The mail server's port cannot be read: 'http' is not a valid integer value"},
      {"mail.test", "", "The sender address is not set or not valid"},
      {"mail.test", "core@example.org>\r\nRSET", "The sender address is not set or not valid"},
  };
  for (const TCase& c : cases) {
    TEmailSettings s;
    s.ServName = c.ServName;
    s.FromAddr = c.From;
    TCoreMailerClient client({});
    client.Configure(s);
    try {
      client.Send(Message("ann@example.org", "s", "b"));
      ADD_FAILURE() << c.ServName;
    } catch (const ESMTPError& e) {
      EXPECT_STREQ(e.what(), c.Error);
      EXPECT_FALSE(e.MessageStage());
    }
  }
}

}  // namespace
}  // namespace qs
