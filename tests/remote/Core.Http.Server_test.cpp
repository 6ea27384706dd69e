/*
 * Runs TCoreHttpServer on loopback ports and checks its answers with httplib, curl and raw
 * sockets. Most tests share a fixture whose server echoes the request body: the test picks
 * methods, login and limits, activates it, sends requests, then compares the answer with what the
 * handler recorded. Handler and login check run on the server's threads while the test thread
 * reads their counters and last request, so that state is atomic or under a mutex. The call
 * counters matter as much as the status codes, since they show whether a refused request got as
 * far as the handler. The rest covers bounded gzip unpacking and the MIME table, which need no
 * running server.
 */
#include "core/remote/Core.Http.Server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/Common.Exceptions.h"
#include "common/Common.Streaming.h"
#include "common/Common.Types.h"
#include "tests/remote/RemoteTestKit.h"
#include "tests/support/Support.Command.h"
#include "tests/support/Support.Files.h"

namespace qs {
namespace {

using testkit::RunCurl;
using testkit::TRawSocket;

constexpr const char* kUser = "admin";
constexpr const char* kPass = "s3cr:et";  // a colon inside, as basic auth allows

// Echoes what it received; a few documents answer with a status instead.
class TEchoServer : public TCoreHttpServer {
 public:
  TEchoServer() {
    SetBindAddress("127.0.0.1");
    // Port 0 lets the system pick a free port, so parallel runs don't collide. Port() tells which
    // one it was.
    SetDefaultPort(0);
  }
  // Stopping here rather than in the base destructor matters: once this destructor ends, the
  // overrides, the mutex and LastRequest are gone, and a request still being handled would reach
  // them.
  ~TEchoServer() override { Deactivate(); }

  // at(0) throws when no port is bound, so this works only between Activate() and Deactivate().
  uint16_t Port() const { return GetBoundPorts().at(0); }

  int Calls() const { return CallCount.load(); }
  int LoginCalls() const { return LoginCount.load(); }
  // Returns a copy made under the lock, so a test can look at it while another request overwrites
  // LastRequest.
  TCoreHttpRequest Last() const {
    std::lock_guard<std::mutex> g(M);
    return LastRequest;
  }

 protected:
  void HandlePost(TCoreHttpRequest& Request, TCoreHttpResponse& Response) override {
    Handle(Request, Response);
  }
  void HandleGet(TCoreHttpRequest& Request, TCoreHttpResponse& Response) override {
    Handle(Request, Response);
  }
  bool CheckPostLogin(const std::string& User, const std::string& Pass, int& AuthID) override {
    // The two checks hand out different IDs, 7 for POST and 8 for GET, so a test can tell from
    // AuthID which of them ran.
    return Check(User, Pass, AuthID, 7);
  }
  bool CheckGetLogin(const std::string& User, const std::string& Pass, int& AuthID) override {
    return Check(User, Pass, AuthID, 8);
  }

 private:
  // Counts failed attempts as well as good ones, and leaves AuthID as it was when the credentials
  // don't match.
  bool Check(const std::string& User, const std::string& Pass, int& AuthID, int ID) {
    ++LoginCount;
    if (User != kUser || Pass != kPass) return false;
    AuthID = ID;
    return true;
  }
  void Handle(TCoreHttpRequest& Request, TCoreHttpResponse& Response) {
    // Counting and recording come before the special documents, so a request that ends in a 404, a
    // redirect or an exception still shows in Calls() and Last().
    ++CallCount;
    {
      std::lock_guard<std::mutex> g(M);
      LastRequest = Request;
    }
    if (Request.Document == "/missing") RaiseStatus(404, "No such page");
    if (Request.Document == "/moved") RaiseStatus(302, "http://example.test/new");
    if (Request.Document == "/fail") throw ESoftException("secret internal detail");
    Response.ContentType = "text/xml";
    Response.Content = "echo:" + Request.Body;
  }

  // Mutable because the const Last() has to lock it.
  mutable std::mutex M;
  TCoreHttpRequest LastRequest;  // guarded by M
  std::atomic<int> CallCount{0};
  std::atomic<int> LoginCount{0};
};

std::string Gzip(const std::string& s) {
  std::string out;
  GzipPack(s, out);
  return out;
}

std::string BasicHeader(const std::string& User, const std::string& Pass) {
  // For the test account this gives "admin:s3cr:et". Basic auth splits at the first colon, so the
  // password keeps its own colon, while a user name could not hold one.
  const std::string raw = User + ":" + Pass;
  return "Basic " + Base64Encode(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
}

class HttpServerTest : public ::testing::Test {
 protected:
  // The methods, login and limits are in place before Activate() starts the server. An empty Auth
  // set means that no login is asked for.
  void Start(THttpMethods Allowed, THttpMethods Auth, TCoreHttpLimits Limits = {}) {
    Server.AllowedMethods = Allowed;
    Server.AuthMethods = Auth;
    Server.SetLimits(Limits);
    Server.Activate();
  }
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", Server.Port());
    // With decompression off, the tests see the Content-Encoding header and the body bytes as they
    // were sent, not what httplib would make of them.
    c.set_decompress(false);
    // A server that never answers turns into a failed Result after 20 seconds instead of hanging
    // the test run.
    c.set_read_timeout(20, 0);
    return c;
  }
  std::string Url(const std::string& Path) {
    return "http://127.0.0.1:" + std::to_string(Server.Port()) + Path;
  }

  // gtest builds a new fixture for each test, so the counters start at zero and the port is
  // released when the test ends.
  TEchoServer Server;
};

TEST_F(HttpServerTest, OnlyAllowedMethodsReachTheHandler) {
  Start({THttpMethod::hmPost}, {});
  auto c = Client();
  struct Row {
    const char* Method;
    int Status;
  };
  const Row rows[] = {{"GET", 405}, {"HEAD", 405}, {"PUT", 405}, {"DELETE", 405},
                      {"OPTIONS", 405}, {"POST", 200}};
  for (const Row& row : rows) {
    // Starts as an error without a response, so a row whose method matches none of the branches
    // below fails at ASSERT_TRUE instead of passing unnoticed.
    httplib::Result r(nullptr, httplib::Error::Unknown);
    const std::string m = row.Method;
    if (m == "GET") r = c.Get("/");
    if (m == "HEAD") r = c.Head("/");
    if (m == "PUT") r = c.Put("/", "x", "text/plain");
    if (m == "DELETE") r = c.Delete("/");
    if (m == "OPTIONS") r = c.Options("/");
    if (m == "POST") r = c.Post("/", "x", "text/plain");
    ASSERT_TRUE(r) << m;
    EXPECT_EQ(r->status, row.Status) << m;
    if (row.Status == 405) {
      // A 405 has to name the methods that are allowed, which here is POST alone.
      EXPECT_EQ(r->get_header_value("Allow"), "POST") << m;
    }
  }
  // Six requests went out and one reached the handler, so the five refusals were made before it.
  EXPECT_EQ(Server.Calls(), 1);
}

TEST(HttpServerBaseTest, DefaultHandlersAnswer405) {
  TCoreHttpServer bare;
  bare.SetBindAddress("127.0.0.1");
  // Both methods are allowed here, so the 405 answers come from the base class handlers and not
  // from the method filter.
  bare.AllowedMethods = {THttpMethod::hmGet, THttpMethod::hmPost};
  bare.Activate();
  httplib::Client c("127.0.0.1", bare.GetBoundPorts().at(0));
  EXPECT_EQ(c.Get("/")->status, 405);
  EXPECT_EQ(c.Post("/", "x", "text/plain")->status, 405);
}

TEST_F(HttpServerTest, AuthenticationTable) {
  Start({THttpMethod::hmPost}, {THttpMethod::hmPost});
  struct Row {
    const char* Name;
    std::string Authorization;  // empty: no header
    std::string Query;
    int Status;
    const char* User;  // what the handler sees
  };
  // The rows fix two rules. Missing credentials give 401, which invites a login, while credentials
  // that are present but wrong or unreadable give 403. An Authorization header decides alone: a
  // good one wins over bad parameters, and a bad one is not rescued by good parameters. In the
  // query, %3A is the encoded colon of the password.
  const Row rows[] = {
      {"no credentials", "", "", 401, nullptr},
      {"wrong password", BasicHeader(kUser, "nope"), "", 403, nullptr},
      {"wrong user", BasicHeader("root", kPass), "", 403, nullptr},
      {"right header", BasicHeader(kUser, kPass), "", 200, kUser},
      {"right parameters", "", "?user=admin&pass=s3cr%3Aet", 200, kUser},
      {"header over wrong parameters", BasicHeader(kUser, kPass), "?user=x&pass=y", 200, kUser},
      {"wrong header over right parameters", BasicHeader(kUser, "nope"),
       "?user=admin&pass=s3cr%3Aet", 403, nullptr},
      {"user parameter without password", "", "?user=admin", 403, nullptr},
      {"header that is not basic", "Bearer abc", "", 403, nullptr},
      {"basic header with bad Base64", "Basic %%%", "", 403, nullptr},
  };
  for (const Row& row : rows) {
    // The server lives through the whole table, so each row compares with the count taken just
    // before it.
    const int before = Server.Calls();
    // A new client for each row keeps one row's connection from affecting the next, as a refused
    // request may close it.
    auto c = Client();
    httplib::Headers h;
    if (!row.Authorization.empty()) h.emplace("Authorization", row.Authorization);
    auto r = c.Post(("/doc" + row.Query).c_str(), h, "body", "text/plain");
    ASSERT_TRUE(r) << row.Name;
    EXPECT_EQ(r->status, row.Status) << row.Name;
    if (row.Status == 401) {
      EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "Basic realm=\"Login required\"")
          << row.Name;
    }
    if (row.Status == 403) {
      EXPECT_EQ(r->body, "Forbidden") << row.Name;
    }
    if (row.User) {
      EXPECT_EQ(Server.Calls(), before + 1) << row.Name;
      const TCoreHttpRequest seen = Server.Last();
      EXPECT_EQ(seen.User, row.User) << row.Name;
      EXPECT_EQ(seen.Pass, kPass) << row.Name;
      // 7 is the ID given by the POST check.
      EXPECT_EQ(seen.AuthID, 7) << row.Name;
      EXPECT_EQ(seen.Body, "body") << row.Name;
    } else {
      EXPECT_EQ(Server.Calls(), before) << row.Name << ": handler must not run";
    }
  }
}

TEST_F(HttpServerTest, AuthenticationCoversEveryAllowedMethodWithItsOwnCheck) {
  // GET is authenticated too although only POST is named, and through the GET check.
  Start({THttpMethod::hmGet, THttpMethod::hmPost}, {THttpMethod::hmPost});
  auto c = Client();
  EXPECT_EQ(c.Get("/")->status, 401);
  c.set_basic_auth(kUser, kPass);
  auto r = c.Get("/page?x=1&y=two%20words");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  const TCoreHttpRequest seen = Server.Last();
  // 8 is the ID given by the GET check, although the login was switched on by naming POST.
  EXPECT_EQ(seen.AuthID, 8);
  EXPECT_EQ(seen.Document, "/page");
  // URI keeps the query exactly as sent, Document holds the path alone, and Param() decodes:
  // "two%20words" comes back as "two words".
  EXPECT_EQ(seen.URI, "/page?x=1&y=two%20words");
  EXPECT_EQ(seen.RemoteIP, "127.0.0.1");
  EXPECT_EQ(seen.Param("y"), "two words");
  // A parameter that was not sent reads as an empty string, not as an error.
  EXPECT_EQ(seen.Param("absent"), "");
}

TEST_F(HttpServerTest, WithoutAuthenticationNoLoginCheckRuns) {
  Start({THttpMethod::hmGet}, {});
  // The query carries a user and a wrong password. With login off they are plain parameters: they
  // neither get checked nor lead to a 403.
  auto r = Client().Get("/?user=admin&pass=whatever");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(Server.LoginCalls(), 0);
  EXPECT_EQ(Server.Last().AuthID, 0);
}

TEST_F(HttpServerTest, GzipRequestBodyIsInflatedForTheHandler) {
  Start({THttpMethod::hmPost}, {THttpMethod::hmPost});
  const std::string doc = "<root><command>XmlGetRules</command></root>";
  // The mixed-case spelling checks that the encoding name is compared without regard to case.
  for (const char* encoding : {"gzip", "GZip"}) {
    auto c = Client();
    c.set_basic_auth(kUser, kPass);
    httplib::Headers h{{"Content-Encoding", encoding}};
    auto r = c.Post("/", h, Gzip(doc), "text/xml");
    ASSERT_TRUE(r) << encoding;
    EXPECT_EQ(r->status, 200) << encoding;
    EXPECT_EQ(Server.Last().Body, doc) << encoding;
    EXPECT_EQ(r->body, "echo:" + doc) << encoding;
  }
  // The same with curl, the body from a file.
  test::TTempDir dir;
  test::WriteFile(dir.Path() / "doc.gz", Gzip(doc));
  // --data-binary sends the file byte for byte; curl's plain -d would strip line breaks from it
  // and damage the gzip data.
  auto r = RunCurl({"-u", std::string(kUser) + ":" + kPass, "-H", "Content-Encoding: gzip",
                    "--data-binary", "@" + dir.File("doc.gz"), Url("/")});
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "echo:" + doc);
}

TEST_F(HttpServerTest, CorruptGzipBodyIsABadRequest) {
  Start({THttpMethod::hmPost}, {THttpMethod::hmPost});
  auto c = Client();
  c.set_basic_auth(kUser, kPass);
  // The two bodies fail at different points: plain text has no gzip header, while the halved
  // stream starts out valid and then ends too early.
  std::string truncated = Gzip(std::string(10000, 'a'));
  truncated.resize(truncated.size() / 2);
  for (const std::string& body : {std::string("not gzip at all"), truncated}) {
    auto r = c.Post("/", {{"Content-Encoding", "gzip"}}, body, "text/xml");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
  }
  // Both requests had a good login, so it is the failed inflating that kept them from the handler.
  EXPECT_EQ(Server.Calls(), 0);
}

TEST_F(HttpServerTest, AnswersAreGzippedOnlyForClientsThatAskForGzip) {
  Server.Compress = true;
  Start({THttpMethod::hmPost}, {});
  const std::string doc(5000, 'x');
  test::TTempDir dir;
  test::WriteFile(dir.Path() / "doc", doc);
  const std::string data = "@" + dir.File("doc");
  struct Row {
    const char* AcceptEncoding;  // nullptr: no header
    bool Gzipped;
  };
  // gzip has to stand as a word of its own, in any case and after a comma or a space. "x-gzip"
  // contains the letters but is another token, so that answer stays plain.
  const Row rows[] = {{"gzip, deflate", true}, {nullptr, false}, {"deflate gzip", true},
                      {"GZIP", true},          {"br", false},    {"deflate, br", false},
                      {"x-gzip", false}};
  for (const Row& row : rows) {
    std::vector<std::string> args = {"--data-binary", data, Url("/")};
    // curl would send its own Accept-Encoding with --compressed; here the header is raw.
    if (row.AcceptEncoding) args.insert(args.begin(), {"-H", std::string("Accept-Encoding: ") + row.AcceptEncoding});
    auto r = RunCurl(args);
    const std::string name = row.AcceptEncoding ? row.AcceptEncoding : "(none)";
    ASSERT_EQ(r.Status, 200) << name;
    const bool gz = r.Headers.find("Content-Encoding: gzip") != std::string::npos;
    EXPECT_EQ(gz, row.Gzipped) << name;
    // httplib can compress with brotli by itself when built for it; the server must not let that
    // through, even for a client that offers br.
    EXPECT_EQ(r.Headers.find("Content-Encoding: br"), std::string::npos) << name;
    std::string body = r.Body;
    if (gz) {
      std::string plain;
      // Unpacking first lets one comparison cover packed and plain answers, and proves that the
      // packed body is a valid stream.
      GzipUnpack(body, plain);
      body = plain;
    }
    EXPECT_EQ(body, "echo:" + doc) << name;
    EXPECT_NE(r.Headers.find("Content-Type: text/xml"), std::string::npos) << name;
  }
}

TEST_F(HttpServerTest, LibraryDoesNotCompressWhenCompressIsOff) {
  Start({THttpMethod::hmPost}, {});
  auto c = Client();
  // The answer is 5005 bytes of text/xml and the client accepts three encodings, so httplib's own
  // compression would have every reason to step in.
  auto r = c.Post("/", {{"Accept-Encoding", "gzip, deflate, br"}}, std::string(5000, 'y'), "text/plain");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_header("Content-Encoding"));
  EXPECT_EQ(r->body, "echo:" + std::string(5000, 'y'));
}

// The text given with a raised status goes to different places: into the body for the 404, and
// into the Location header for the 302. The text of an exception goes nowhere, and the client gets
// a bare 500.
TEST_F(HttpServerTest, HandlerStatusesPlaceTheirText) {
  Start({THttpMethod::hmGet}, {});
  auto c = Client();
  auto missing = c.Get("/missing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "No such page");

  auto moved = c.Get("/moved");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->get_header_value("Location"), "http://example.test/new");

  auto failed = c.Get("/fail");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body.find("secret"), std::string::npos);
  // The headers are searched as well as the body, since the exception's text could leak through
  // either.
  for (const auto& [k, v] : failed->headers) EXPECT_EQ(v.find("secret"), std::string::npos) << k;

  // The server goes on serving after a failing handler.
  EXPECT_EQ(c.Get("/ok")->status, 200);
}

TEST_F(HttpServerTest, GzipBombIsRefusedAtTheLimit) {
  TCoreHttpLimits limits;
  // 1 << 20 is 1 MiB, so the 64 MiB body below is 64 times too large once inflated.
  limits.MaxInflatedSize = 1 << 20;
  Start({THttpMethod::hmPost}, {THttpMethod::hmPost}, limits);
  const std::string bomb = Gzip(std::string(64u << 20, '\0'));  // 64 MiB in about 64 KiB
  // Makes sure that the body is small on the wire, under 200 KiB, so its packed size hardly counts
  // against a body limit.
  ASSERT_LT(bomb.size(), 200u << 10);

  auto c = Client();
  // Not logged in: refused before the body is read at all.
  auto anon = c.Post("/", {{"Content-Encoding", "gzip"}}, bomb, "text/xml");
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->status, 401);
  // A wrong password with a body that cannot be inflated: the login check comes first.
  auto wrong = Client();
  // A separate client, because the first one sent no login and its connection may have been closed
  // by the refusal.
  wrong.set_basic_auth(kUser, "nope");
  auto w = wrong.Post("/", {{"Content-Encoding", "gzip"}}, "garbage", "text/xml");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->status, 403);
  // Logged in: inflating stops at the limit.
  auto admin = Client();
  admin.set_basic_auth(kUser, kPass);
  auto r = admin.Post("/", {{"Content-Encoding", "gzip"}}, bomb, "text/xml");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  // Neither the two failed logins nor the oversized body got as far as the handler.
  EXPECT_EQ(Server.Calls(), 0);
  // A body just at the limit passes.
  auto ok = admin.Post("/", {{"Content-Encoding", "gzip"}}, Gzip(std::string(1 << 20, 'z')), "text/xml");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // Exactly 1048576 bytes arrived, so the limit itself is still allowed and the first byte beyond
  // it is not.
  EXPECT_EQ(Server.Last().Body.size(), 1u << 20);
}

TEST(GzipUnpackBoundedTest, StopsAtTheLimitAndReportsCorruptData) {
  const std::string big(8u << 20, 'q');
  std::string packed;
  GzipPack(big, packed);
  std::string out;
  // Running into the limit is reported by false, not by an exception, and the output then holds
  // exactly the first 100000 bytes.
  EXPECT_FALSE(GzipUnpackBounded(packed, 100000, out));
  EXPECT_EQ(out.size(), 100000u);
  // A limit equal to the unpacked size is enough: the function must notice the end of the stream
  // without asking for room for one more byte.
  EXPECT_TRUE(GzipUnpackBounded(packed, big.size(), out));
  EXPECT_EQ(out, big);

  std::string empty;
  GzipPack(std::string(), empty);
  // Packing an empty string still yields a gzip header and trailer, so this is valid input that
  // fits a limit of 0. The empty input further down has no stream at all and throws.
  EXPECT_TRUE(GzipUnpackBounded(empty, 0, out));
  EXPECT_TRUE(out.empty());

  // A gzip stream ends in an 8-byte trailer, so cutting 10 bytes removes the trailer and the last
  // two bytes of the compressed data.
  std::string truncated = packed.substr(0, packed.size() - 10);
  EXPECT_THROW(GzipUnpackBounded(truncated, big.size(), out), EZLibError);
  EXPECT_THROW(GzipUnpackBounded("plain text", 1000, out), EZLibError);
  EXPECT_THROW(GzipUnpackBounded("", 1000, out), EZLibError);
}

TEST_F(HttpServerTest, OversizedBodiesAreRefused) {
  TCoreHttpLimits limits;
  // 64 << 10 is 65536 bytes; the file below holds 102400.
  limits.MaxBodySize = 64 << 10;
  Start({THttpMethod::hmPost}, {THttpMethod::hmPost}, limits);
  test::TTempDir dir;
  test::WriteFile(dir.Path() / "big", std::string(100 << 10, 'b'));
  const std::string data = "@" + dir.File("big");
  const std::string auth = std::string(kUser) + ":" + kPass;
  // With a length, and chunked (no length known up front).
  auto sized = RunCurl({"-u", auth, "--data-binary", data, Url("/")});
  EXPECT_EQ(sized.Status, 413);
  // With this header curl sends no Content-Length, so the server can find out only by counting
  // while it reads.
  auto chunked = RunCurl({"-u", auth, "-H", "Transfer-Encoding: chunked", "--data-binary", data, Url("/")});
  EXPECT_EQ(chunked.Status, 413);
  EXPECT_EQ(Server.Calls(), 0);
  // Just under the limit is served.
  test::WriteFile(dir.Path() / "fits", std::string(64 << 10, 'b'));
  // This file holds 64 << 10 = 65536 bytes, the same as MaxBodySize, so a body that fills the
  // limit exactly is accepted.
  auto fits = RunCurl({"-u", auth, "--data-binary", "@" + dir.File("fits"), Url("/")});
  EXPECT_EQ(fits.Status, 200);
}

TEST_F(HttpServerTest, RefusedBodyIsNeverReadAsTheNextRequest) {
  // GET is allowed too, so the inner request would be answered if the server took it for one. With
  // login on, that answer would be another 401 and the handler would stay idle, so the call count
  // alone could not reveal it.
  Start({THttpMethod::hmGet, THttpMethod::hmPost}, {THttpMethod::hmPost});
  // The body of an unauthenticated POST holds a request of its own.
  const std::string inner = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  // A raw socket shows every byte that comes back, including an answer nobody asked for, which an
  // HTTP client would not report.
  TRawSocket s(Server.Port());
  ASSERT_TRUE(s.Connected);
  ASSERT_TRUE(s.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                     std::to_string(inner.size()) + "\r\n\r\n" + inner));
  bool closed = false;
  const std::string answer = s.ReadUntilClosed(std::chrono::seconds(5), closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer;
  // The search starts at offset 5, past the beginning of the first status line, so any match is
  // the start of a second answer.
  EXPECT_EQ(answer.find("HTTP/1.1", 5), std::string::npos) << "a second answer: " << answer;
  EXPECT_EQ(Server.Calls(), 0);
}

TEST_F(HttpServerTest, IdleAndSlowClientsTimeOutWithoutBlockingOthers) {
  TCoreHttpLimits limits;
  limits.KeepAliveTimeoutSec = 1;
  limits.ReadTimeout = std::chrono::milliseconds(300);
  // One thread for the idle client, one for the stalled one, and one left over to serve the real
  // request.
  limits.ThreadCount = 3;
  Start({THttpMethod::hmPost}, {}, limits);

  TRawSocket idle(Server.Port());  // connects and says nothing
  TRawSocket slow(Server.Port());  // starts a request and stalls
  ASSERT_TRUE(idle.Connected && slow.Connected);
  ASSERT_TRUE(slow.Send("POST / HTTP/1.1\r\nHost: x\r\n"));
  // Gives the server time to hand both sockets to threads, yet stays below the 300 ms read timeout
  // so the stalled one is still holding its thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  auto r = Client().Post("/", "served", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "echo:served");
  EXPECT_FALSE(idle.PeerClosedNow()) << "the idle client should still be connected here";

  bool idleClosed = false, slowClosed = false;
  // The 10 seconds are an upper bound for slow machines; the server's own timeouts of 1 second and
  // 300 ms should end both connections far sooner.
  idle.ReadUntilClosed(std::chrono::seconds(10), idleClosed);
  slow.ReadUntilClosed(std::chrono::seconds(10), slowClosed);
  EXPECT_TRUE(idleClosed);
  EXPECT_TRUE(slowClosed);
}

// A keep-alive connection keeps its thread between requests. With forty idle keep-alive
// clients connected, a new client is still answered: a pool of sixteen threads left the
// seventeenth connection unanswered until some keep-alive connection had ended.
TEST_F(HttpServerTest, ManyIdleKeepAliveClientsLeaveNoNewClientWaiting) {
  TCoreHttpLimits limits;
  // Two minutes is longer than the test runs, so no idle connection times out and frees a thread
  // by accident.
  limits.KeepAliveTimeoutSec = 120;
  Start({THttpMethod::hmPost}, {}, limits);
  // Keeps the clients alive to the end of the test, since destroying one would close its
  // connection.
  std::vector<std::unique_ptr<httplib::Client>> idle;
  for (int i = 0; i < 40; ++i) {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", Server.Port());
    c->set_keep_alive(true);
    c->set_read_timeout(20, 0);
    const auto r = c->Post("/", "client " + std::to_string(i), "text/plain");
    ASSERT_TRUE(r) << "client " << i << ": " << httplib::to_string(r.error());
    EXPECT_EQ(r->body, "echo:client " + std::to_string(i));
    idle.push_back(std::move(c));
  }
  const auto r = Client().Post("/", "one more", "text/plain");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->body, "echo:one more");
}

// The listening socket takes a burst of connections in. A backlog of 5 (the old HTTP library's)
// overflowed when more clients connected at once than the acceptor took in; the kernel then
// answered with SYN cookies and dropped the handshakes' last segments, and reset a client whose
// next segment no longer proved its cookie, before its first request was served.
TEST_F(HttpServerTest, TheListenBacklogTakesABurstOfClients) {
  // ThreadCount and the other limits stay at their defaults, as the backlog is meant to hold
  // without tuning.
  Start({THttpMethod::hmPost}, {});
  // For a listening socket, ss shows the backlog in the Send-Q column.
  const test::TCommandResult ss = test::RunCommand("ss -Hltn sport = :" + std::to_string(Server.Port()));
  ASSERT_EQ(ss.ExitCode, 0) << ss.Output;
  // Without its header, the line from ss starts with the state, Recv-Q and Send-Q, so the third
  // field is the backlog.
  std::istringstream row(ss.Output);
  std::string state;
  long queued = -1, backlog = -1;
  ASSERT_TRUE(row >> state >> queued >> backlog) << ss.Output;
  // The kernel caps a backlog at net.core.somaxconn, so a machine with a value below 128 there
  // fails this check whatever the server asks for.
  EXPECT_GE(backlog, 128) << ss.Output;
}

TEST_F(HttpServerTest, KeepAliveReusesTheConnectionUnlessSwitchedOff) {
  for (bool keep : {true, false}) {
    // Uses servers of its own, because each value of the setting has to be in place before
    // Activate().
    TEchoServer s;
    s.AllowedMethods = {THttpMethod::hmGet};
    s.SetKeepAlive(keep);
    s.Activate();
    httplib::Client c("127.0.0.1", s.Port());
    c.set_keep_alive(true);
    for (int i = 0; i < 3; ++i) {
      auto r = c.Get("/");
      // Compares two truth values: "close" must be present when keep-alive is off and absent when
      // it is on, for each of the three requests.
      ASSERT_TRUE(r) << keep;
      // Without keep-alive every answer closes its connection.
      EXPECT_EQ(r->get_header_value("Connection") == "close", !keep) << keep << " request " << i;
    }
  }
}

TEST_F(HttpServerTest, DeactivateForgetsTheBindingAndActivateBindsAgain) {
  Start({THttpMethod::hmGet}, {});
  EXPECT_TRUE(Server.IsActive());
  const uint16_t first = Server.Port();
  EXPECT_EQ(Client().Get("/")->status, 200);

  Server.Activate();  // already active: nothing changes
  // A second Activate() that bound again would show a new or an additional port here, as the
  // configured port is still 0.
  EXPECT_EQ(Server.GetBoundPorts(), std::vector<uint16_t>{first});

  Server.Deactivate();
  EXPECT_FALSE(Server.IsActive());
  EXPECT_TRUE(Server.GetBoundPorts().empty());
  httplib::Client gone("127.0.0.1", first);
  gone.set_connection_timeout(2, 0);
  // The Result is empty because no connection could be made; an error status from the server would
  // still count as an answer.
  EXPECT_FALSE(gone.Get("/"));

  // Rebind to a given port: the one used before.
  Server.SetDefaultPort(first);
  Server.Activate();
  EXPECT_EQ(Server.GetBoundPorts(), std::vector<uint16_t>{first});
  EXPECT_EQ(Server.GetDefaultPort(), first);
  EXPECT_EQ(Client().Get("/")->status, 200);

  // A second server cannot take a port that is in use.
  TEchoServer other;
  other.SetDefaultPort(first);
  // The failed Activate() must throw and also leave the server inactive, so that its destructor
  // can run as usual.
  EXPECT_THROW(other.Activate(), EHardException);
  EXPECT_FALSE(other.IsActive());
}

TEST_F(HttpServerTest, DeactivateWhileClientsAreWorking) {
  Start({THttpMethod::hmPost}, {});
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  // Read before the threads start, since Port() throws once Deactivate() has cleared the bound
  // ports.
  const uint16_t port = Server.Port();
  for (int i = 0; i < 4; ++i)
    clients.emplace_back([&, port] {
      httplib::Client c("127.0.0.1", port);
      while (!stop) c.Post("/", "x", "text/plain");
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Runs while the clients are still posting, as stop is set only afterwards. Their requests begin
  // to fail here, and the loops ignore the results on purpose.
  Server.Deactivate();
  stop = true;
  // The threads hold a reference to stop, so they have to end before it goes out of scope.
  for (auto& t : clients) t.join();
  EXPECT_GT(Server.Calls(), 0);
  EXPECT_FALSE(Server.IsActive());
}

TEST(HttpServerMIMETest, TypesByExtension) {
  struct Row {
    const char* Name;
    const char* Type;
  };
  // Case is ignored, and the dot has to be in the last path component: the one in "dir.d/noext"
  // belongs to the directory, so the name counts as having no extension. Unknown and missing
  // extensions share one fallback.
  const Row rows[] = {{"style.css", "text/css"},        {"INDEX.HTML", "text/html"},
                      {"logo.png", "image/png"},        {"a/b.c/photo.JPG", "image/jpeg"},
                      {"data.json", "application/json"}, {"noext", "application/octet-stream"},
                      {"dir.d/noext", "application/octet-stream"},
                      {"archive.unknown", "application/octet-stream"}};
  for (const Row& row : rows) EXPECT_EQ(TCoreHttpServer::GetMIMEType(row.Name), row.Type) << row.Name;
}

}  // namespace
}  // namespace qs
