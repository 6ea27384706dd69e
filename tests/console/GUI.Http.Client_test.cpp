/*
 * Checks the console's HTTP client and its file downloader over real loopback connections. Some
 * tests talk to a peer with canned answers that records the last request, so they can assert
 * headers and document text; others talk to a test core that really checks passwords and commands.
 * In both, a command's outcome is read in two places: the exception type and message, and whether
 * the client still counts as connected afterwards. The download test runs its own small HTTP
 * server on a thread.
 */
#include "console/GUI.Http.Client.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/Common.DateUtil.h"
#include "common/Common.Exceptions.h"
#include "common/Common.Rule.h"
#include "tests/console/ConsoleTestKit.h"
#include "tests/console/CoreFixture.h"

namespace qs {
namespace {

using consoletest::TFixedCore;
using consoletest::TTestCore;

// A name with several colons and no brackets is taken as a bare IPv6 address. A trailing number
// counts as a port only if it fits one: 9000 is kept, while 65536 is too large, so the text passes
// for a host and still gets 8701 appended.
TEST(GUIHttpClientTest, HostAddressBracketsIPv6AndAddsTheDefaultPort) {
  struct {
    const char* Host;
    const char* Address;
  } const cases[] = {
      {"fe80::1", "[fe80::1]:8701"},
      {"::1", "[::1]:8701"},
      {"[::1]:9000", "[::1]:9000"},
      {"server", "server:8701"},
      {"server:9000", "server:9000"},
      {"server:65536", "server:65536:8701"},
      {"10.0.0.1", "10.0.0.1:8701"},
      {"10.0.0.1:8702", "10.0.0.1:8702"},
  };
  for (const auto& c : cases) EXPECT_EQ(TGUIHttpClient::HostAddress(c.Host), c.Address) << "host " << c.Host;
}

class GUIHttpClientWireTest : public ::testing::Test {
 protected:
  TFixedCore Peer;  // outlives the client's keep-alive connection
  TGUIHttpClient Client;
  std::vector<bool> BusyCalls;

  void SetUp() override {
    Client.Password = "secret";
    // Each busy change is recorded in order, so a test can assert both that the cursor was
    // restored and that it was switched only once.
    Client.OnBusy = [this](bool busy) { BusyCalls.push_back(busy); };
    Peer.SetAnswer(TXMLCommand::XmlGetStreams, "<items/>");
  }
};

TEST_F(GUIHttpClientWireTest, RemoteHostsPackBothWaysAndShowTheBusyCursor) {
  Client.Host = "127.0.0.1:" + std::to_string(Peer.Port);
  Client.Execute(TXMLCommand::XmlGetStreams, {"id"}, {int32_t{5}});
  const auto seen = Peer.Last();
  EXPECT_EQ(seen.ContentEncoding, "gzip");
  EXPECT_EQ(seen.AcceptEncoding, "gzip");
  EXPECT_TRUE(seen.AnswerPacked);
  EXPECT_NE(seen.Document.find("<id>5</id>"), std::string::npos) << seen.Document;
  // Basic authentication as admin:secret.
  EXPECT_EQ(seen.Authorization, "Basic YWRtaW46c2VjcmV0");
  EXPECT_EQ(BusyCalls, (std::vector<bool>{true, false}));
  EXPECT_TRUE(Client.Connected());
}

TEST_F(GUIHttpClientWireTest, LocalhostInAnyCaseSendsPlainAndStaysIdle) {
  for (const char* name : {"localhost", "LocalHost"}) {
    // Cleared for each name, so a busy call made for the first cannot be blamed on the second.
    BusyCalls.clear();
    Client.Host = std::string(name) + ":" + std::to_string(Peer.Port);
    Client.Execute(TXMLCommand::XmlGetStreams);
    const auto seen = Peer.Last();
    EXPECT_EQ(seen.ContentEncoding, "") << name;
    EXPECT_EQ(seen.AcceptEncoding, "") << name;
    EXPECT_FALSE(seen.AnswerPacked) << name;
    EXPECT_TRUE(BusyCalls.empty()) << name;
  }
}

TEST_F(GUIHttpClientWireTest, TypedValuesAndAtDates) {
  Client.Host = "127.0.0.1:" + std::to_string(Peer.Port);
  // The one date is sent under two names. "@day" writes it as a date, plain "day" as its day
  // number, 45358; the @ is dropped, so both arrive as a day element.
  const TDateTime day = EncodeDate(2024, 3, 7);
  TRulePort port;
  port.SetPortType(TRulePortType::ptSpecific);
  port.SetAsString("80,443");
  // Names and values pair up by position, and each value's C++ type picks its text form: true
  // becomes 1, 1 << 40 becomes 1099511627776, and "a<b" is escaped. The rule port goes by
  // reference and writes its own child elements.
  Client.Execute(TXMLCommand::XmlGetStreams, {"@day", "day", "n", "b", "big", "t", "port"},
                 {day, day, int32_t{-3}, true, int64_t{1} << 40, std::string("a<b"), std::cref<TRemotable>(port)});
  const std::string doc = Peer.Last().Document;
  for (const char* part : {"<day>2024-03-07</day>", "<day>45358</day>", "<n>-3</n>", "<b>1</b>",
                           "<big>1099511627776</big>", "<t>a&lt;b</t>", "<asstring>80,443</asstring>",
                           "<command>XmlGetStreams</command>", "<value>0</value>"})
    EXPECT_NE(doc.find(part), std::string::npos) << part << " in " << doc;
  // Two names with one value cannot be paired, which is a caller's mistake and hence not one of
  // the client's own exception types.
  EXPECT_THROW(Client.Execute(TXMLCommand::XmlGetStreams, {"a", "b"}, {int32_t{1}}), std::invalid_argument);
}

TEST_F(GUIHttpClientWireTest, AnswerWithValueZeroRaisesItsMessage) {
  Client.Host = "127.0.0.1:" + std::to_string(Peer.Port);
  try {
    // SetUp gave the peer an answer for XmlGetStreams only, so this command is refused.
    Client.Execute(TXMLCommand::XmlInvalidCommand);
    FAIL() << "no exception";
  } catch (const ESoftException& e) {
    EXPECT_STREQ(e.what(), "Unimplemented command");
  }
  // A refused command is an answer: the connection stays.
  EXPECT_TRUE(Client.Connected());
}

TEST_F(GUIHttpClientWireTest, RefusedConnectionDisconnectsAndRestoresTheCursor) {
  // Nothing is expected to listen on port 1, so the connection itself fails. That is
  // ECommandHttpError, unlike the ESoftException of a command that was answered with a refusal.
  Client.Host = "127.0.0.1:1";
  Client.ConnectTimeout = 2;
  EXPECT_THROW(Client.Execute(TXMLCommand::XmlGetStreams), ECommandHttpError);
  EXPECT_FALSE(Client.Connected());
  // The false must come although Execute threw; otherwise the console would keep its busy cursor
  // after a failed connection.
  EXPECT_EQ(BusyCalls, (std::vector<bool>{true, false}));
}

TEST(GUIHttpClientCoreTest, WrongPasswordIsALoginFailureAndDisconnects) {
  TTestCore core;
  core.SetPasswords("right", "");
  TGUIHttpClient client;
  client.Host = "127.0.0.1:" + std::to_string(core.Port());
  client.Password = "right";
  client.Execute(TXMLCommand::XmlGetRules);
  EXPECT_TRUE(client.Connected());
  // The password is changed on a client that is already connected: it must go out with the next
  // command, not only with the first one.
  client.Password = "wrong";
  try {
    client.Execute(TXMLCommand::XmlGetRules);
    FAIL() << "no exception";
  } catch (const ECommandHttpError& e) {
    EXPECT_STREQ(e.what(), "Login failed: incorrect password");
    EXPECT_EQ(e.StatusCode, 403);
  }
  EXPECT_FALSE(client.Connected());
}

TEST(GUIHttpClientCoreTest, TheCoreRefusesAnUnknownCommand) {
  TTestCore core;
  TGUIHttpClient client;
  client.Host = "127.0.0.1:" + std::to_string(core.Port());
  // The inner catch checks the message and rethrows, so that EXPECT_THROW still sees the exception
  // and fails if none came.
  EXPECT_THROW(
      {
        try {
          client.Execute(TXMLCommand::XmlInvalidCommand);
        } catch (const ESoftException& e) {
          EXPECT_STREQ(e.what(), "Unimplemented command");
          throw;
        }
      },
      ESoftException);
}

TEST(GUIHttpGetterTest, DownloadReportsProgressAndFailures) {
  httplib::Server server;
  const std::string content(100000, 'x');
  server.Get("/list.txt", [&](const httplib::Request&, httplib::Response& res) { res.set_content(content, "text/plain"); });
  // Binding comes before the thread starts, so the port is known when the URLs are built.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });

  TGUIHttpGetter getter;
  std::vector<int> progress;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  getter.Download(base + "/list.txt", [&](int p) { progress.push_back(p); });
  EXPECT_EQ(getter.Content, content);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  // Percentages may repeat but never fall, and the last one is 100.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

  EXPECT_THROW(getter.Download(base + "/missing.txt"), ECommandHttpError);
  // A failed download empties Content, so the 100000 bytes of the earlier one cannot be mistaken
  // for its result.
  EXPECT_TRUE(getter.Content.empty());
  EXPECT_THROW(getter.Download("ftp://127.0.0.1/x"), ECommandHttpError);
  // listen_after_bind returns only once the server is stopped, so stop has to come before join.
  server.stop();
  thread.join();
}

}  // namespace
}  // namespace qs
