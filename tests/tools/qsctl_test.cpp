// qsctl against a real server on 127.0.0.1 that echoes the command envelope.

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/Common.Exceptions.h"
#include "common/Common.Streaming.h"
#include "common/Common.Types.h"
#include "core/remote/Core.Http.Server.h"
#include "tests/support/Support.Command.h"
#include "tests/support/Support.Files.h"
#include "tests/support/Support.Wait.h"

namespace qs {
namespace {

using test::ShellQuote;

constexpr const char* kPassword = "pw";

// Answers every command with the request's payload; XmlInvalidCommand fails as the command
// server's dispatcher does.
class TEnvelopeEchoServer : public TCoreHttpServer {
 public:
  explicit TEnvelopeEchoServer(const std::string& Address = "127.0.0.1") {
    SetBindAddress(Address);
    // Port 0 lets the system pick a free port, so tests can run side by side. Port() tells which
    // one it was, and has to be asked while the server is bound.
    SetDefaultPort(0);
    AllowedMethods = {THttpMethod::hmPost};
    AuthMethods = {THttpMethod::hmPost};
    Compress = true;
  }
  // Stops serving while the object is still whole. Once this destructor has ended, a request still
  // in work could no longer reach the overrides of this class.
  ~TEnvelopeEchoServer() override { Deactivate(); }
  uint16_t Port() const { return GetBoundPorts().at(0); }

 protected:
  bool CheckPostLogin(const std::string& User, const std::string& Pass, int& AuthID) override {
    AuthID = 0;
    return User == "admin" && Pass == kPassword;
  }
  // Copies the children of the request's root into the answer, except command and status: the
  // writer supplies its own, and an echoed pair would appear beside them.
  void HandlePost(TCoreHttpRequest& Request, TCoreHttpResponse& Response) override {
    TCMDReader reader(Request.Body);
    reader.Start();
    TCMDWriter writer(Response.Content);
    for (pugi::xml_node child : reader.RootNode.children()) {
      const std::string name = child.name();
      if (name != "command" && name != "status") writer.CurrentNode.append_copy(child);
    }
    writer.Command = reader.Command;
    // The payload is echoed for a refused command too, so the row "refused command" expects
    // <id>1</id> on standard output together with exit code 1 and the message on standard error.
    writer.Status = reader.Command != TXMLCommand::XmlInvalidCommand;
    writer.Message = writer.Status ? "" : "Unimplemented command";
    writer.Finish();
    Response.ContentType = "text/xml";
  }
};

struct TRun {
  int Exit = -1;
  std::string Out;
  std::string Err;
};

// Runs qsctl with the arguments; Env is prepended to the command line ("NAME=value").
TRun Qsctl(const std::vector<std::string>& Args, const std::string& Env = "QS_PASSWORD=") {
  // QS_BINARY_DIR chooses the build under test at run time; without it the path compiled into the
  // test is used.
  const char* bin = std::getenv("QS_BINARY_DIR");
  const std::string program = bin ? std::string(bin) + "/tools/qsctl" : std::string(QS_QSCTL_PATH);
  test::TTempDir dir;
  const auto err = dir.Path() / "err";
  // env sets the variable for qsctl alone. Env is not quoted, so it has to be a single word
  // without characters that the shell acts on. The default empties QS_PASSWORD, so that a password
  // in the tester's own environment does not count.
  std::string cmd = "env " + Env + " " + ShellQuote(program);
  for (const auto& a : Args) cmd += " " + ShellQuote(a);
  // popen passes back standard output only, so standard error goes through a file. With /dev/null
  // as input, a read from standard input ends at once instead of hanging the test.
  cmd += " 2>" + ShellQuote(err.string()) + " </dev/null";
  TRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.Out.append(buf, n);
  const int rc = ::pclose(p);
  // pclose returns a wait status and not an exit code. It also waits for the end of the command,
  // so the error file is complete when it is read next, and dir still exists at that point.
  r.Exit = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.Err = test::ReadFile(err);
  return r;
}

class QsctlTest : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so each one gets its own server and port.
  void SetUp() override { Server.Activate(); }
  std::string Host(const char* Name = "127.0.0.1") { return std::string(Name) + ":" + std::to_string(Server.Port()); }

  TEnvelopeEchoServer Server;
};

TEST_F(QsctlTest, ExitCodesAndPrintedPayload) {
  test::TTempDir dir;
  test::WriteFile(dir.Path() / "rule.xml", "<name>from file</name><enabled>1</enabled>");
  const std::string pw = std::string("--password=") + kPassword;
  struct Row {
    const char* Name;
    std::vector<std::string> Args;
    std::string Env;
    int Exit;
    std::vector<std::string> OutHas;
    std::string ErrHas;
  };
  // The exit codes follow one scheme: 0 for success, 1 when the server refuses the command, and 2
  // for wrong usage, a failed login or a server that cannot be reached. The password is given both
  // as --password=VALUE and as two words, so both forms are covered.
  const std::vector<Row> rows = {
      {"success, gzip both ways", {"--host", Host(), pw, "XmlGetStreams", "id=5"}, "", 0,
       {"<id>5</id>"}, ""},
      {"success, localhost uncompressed", {"--host", Host("localhost"), pw, "XmlGetStreams", "id=5"}, "",
       0, {"<id>5</id>"}, ""},
      {"no payload prints nothing", {"--host", Host(), pw, "XmlGetRules"}, "", 0, {}, ""},
      {"dates, text and records",
       {"--host", Host(), pw, "XmlGetUsageGrouped", "@day=2024-03-07", "limit=1", "name=a<b",
        "item:xml=<name>r1</name><ratevalue><asstring>100:50</asstring></ratevalue>",
        "file:xml=@" + dir.File("rule.xml")},
       "",
       0,
       {"<day>2024-03-07</day>", "<limit>1</limit>", "<name>a&lt;b</name>",
        "<asstring>100:50</asstring>", "<name>from file</name>"},
       ""},
      {"refused command", {"--host", Host(), pw, "XmlInvalidCommand", "id=1"}, "", 1,
       {"<id>1</id>"}, "Unimplemented command"},
      {"wrong password", {"--host", Host(), "--password", "nope", "XmlGetRules"}, "", 2, {},
       "Login failed: incorrect password"},
      {"password from the environment", {"--host", Host(), "XmlGetRules"},
       std::string("QS_PASSWORD=") + kPassword, 0, {}, ""},
      {"option before the environment", {"--host", Host(), "--password", "nope", "XmlGetRules"},
       std::string("QS_PASSWORD=") + kPassword, 2, {}, "Login failed"},
      {"unknown command", {"--host", Host(), pw, "XmlNoSuchThing"}, "", 2, {}, "unknown command"},
      {"value without =", {"--host", Host(), pw, "XmlGetRules", "id"}, "", 2, {}, "name=value"},
      {"bad date", {"--host", Host(), pw, "XmlGetRules", "@day=2024-13-01"}, "", 2, {}, "yyyy-mm-dd"},
      {"bad fragment", {"--host", Host(), pw, "XmlAddRule", "item:xml=<a>"}, "", 2, {}, "Invalid XML"},
      {"no command", {"--host", Host()}, "", 2, {}, "no command"},
  };
  for (const Row& row : rows) {
    const TRun r = Qsctl(row.Args, row.Env.empty() ? "QS_PASSWORD=" : row.Env);
    EXPECT_EQ(r.Exit, row.Exit) << row.Name << "\nstdout: " << r.Out << "\nstderr: " << r.Err;
    for (const auto& s : row.OutHas) EXPECT_NE(r.Out.find(s), std::string::npos) << row.Name << ": " << r.Out;
    // A row that expects no text demands that standard output is empty, which also shows that
    // error messages go to standard error.
    if (row.OutHas.empty()) {
      EXPECT_EQ(r.Out, "") << row.Name;
    }
    if (!row.ErrHas.empty()) {
      EXPECT_NE(r.Err.find(row.ErrHas), std::string::npos) << row.Name << ": " << r.Err;
    }
    // The password never appears in what qsctl prints.
    EXPECT_EQ(r.Out.find(kPassword + std::string("<")), std::string::npos) << row.Name;
  }
}

TEST_F(QsctlTest, TransportErrorsExitWith2) {
  // The port is noted while the server is bound and then given up, so that nothing should listen
  // there when qsctl connects.
  const uint16_t port = Server.Port();
  Server.Deactivate();
  const TRun r = Qsctl({"--host", "127.0.0.1:" + std::to_string(port), "XmlGetRules"});
  EXPECT_EQ(r.Exit, 2) << r.Err;
  EXPECT_NE(r.Err.find("Cannot reach 127.0.0.1:" + std::to_string(port)), std::string::npos) << r.Err;
}

TEST(QsctlIPv6Test, BracketedAddressWithPort) {
  TEnvelopeEchoServer server("::1");
  try {
    server.Activate();
  } catch (const EHardException&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  // The brackets part the address from the port; without them the last colon could belong to
  // either.
  const std::string host = "[::1]:" + std::to_string(server.Port());
  const TRun r = Qsctl({"--host", host, "--password", kPassword, "XmlGetStreams", "id=9"});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_NE(r.Out.find("<id>9</id>"), std::string::npos) << r.Out;
}

// What goes over the wire, seen by a bare HTTP server.
TEST(QsctlWireTest, GzipBothWaysExceptToLocalhost) {
  httplib::Server raw;
  std::mutex m;
  httplib::Headers seen;
  std::string seenBody;
  raw.Post("/", [&](const httplib::Request& req, httplib::Response& res) {
    // The library has inflated a gzip body already.
    std::lock_guard<std::mutex> g(m);
    // The handler runs on a thread of the server and the checks below on the test's own, so both
    // take m before they touch seen and seenBody.
    seen = req.headers;
    seenBody = req.body;
    std::string answer;
    {
      TCMDWriter w(answer);
      w.WriteText("pass", "restored");
      w.Command = TXMLCommand::XmlDBRestore;
      w.Status = true;
      w.Finish();
    }
    // The answer is packed only for a client that asks for it, so the localhost row also shows
    // that qsctl reads a plain answer.
    if (req.get_header_value("Accept-Encoding") == "gzip") {
      std::string packed;
      GzipPack(answer, packed);
      res.set_header("Content-Encoding", "gzip");
      answer = packed;
    }
    res.body = answer;
    res.set_header("Content-Type", "application/octet-stream");
  });
  // Binding comes before the thread starts, so the port is already known and held when listening
  // begins.
  const int port = raw.bind_to_any_port("127.0.0.1");
  std::thread t([&] { raw.listen_after_bind(); });
  const ::testing::AssertionResult running = test::WaitUntil("the server runs", [&] { return raw.is_running(); });
  // ASSERT_TRUE returns from the test on failure, and destroying a joinable thread would end the
  // process. The server is therefore stopped and its thread joined first.
  if (!running) {
    raw.stop();
    t.join();
  }
  ASSERT_TRUE(running);

  struct Row {
    const char* Host;
    bool Gzip;
  };
  // Both rows reach the same server, so the difference comes from the host as it was typed and not
  // from the address behind it.
  for (const Row row : {Row{"localhost", false}, Row{"127.0.0.1", true}}) {
    const TRun r = Qsctl({"--host", std::string(row.Host) + ":" + std::to_string(port), "XmlDBRestore",
                          "item=abc"},
                         "QS_PASSWORD=pw");
    EXPECT_EQ(r.Exit, 0) << row.Host << ": " << r.Err;
    EXPECT_NE(r.Out.find("<pass>restored</pass>"), std::string::npos) << row.Host << ": " << r.Out;
    std::lock_guard<std::mutex> g(m);
    // httplib compares header names without regard to case, so the spelling on the wire does not
    // matter here.
    const auto header = [&](const char* name) {
      auto it = seen.find(name);
      return it == seen.end() ? std::string("(none)") : it->second;
    };
    EXPECT_EQ(header("Content-Encoding"), row.Gzip ? "gzip" : "(none)") << row.Host;
    EXPECT_EQ(header("Accept-Encoding"), row.Gzip ? "gzip" : "(none)") << row.Host;
    EXPECT_EQ(header("Authorization"), "Basic YWRtaW46cHc=") << row.Host;  // admin:pw
    EXPECT_NE(seenBody.find("<item>abc</item>"), std::string::npos) << row.Host << ": " << seenBody;
  }
  raw.stop();
  t.join();
}

}  // namespace
}  // namespace qs
