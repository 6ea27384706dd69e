// The HTTP server base under clients that misbehave: malformed and oversized requests,
// pipelining, idle and slow connections, password guessing. Raw sockets, so that every byte
// of what is sent and answered is seen.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Common.Streaming.h"
#include "common/Common.Types.h"
#include "core/base/Core.Log.h"
#include "core/remote/Core.Http.Server.h"
#include "tests/remote/RemoteTestKit.h"

namespace qs {
namespace {

using namespace std::chrono_literals;
using testkit::TRawSocket;

constexpr const char* kAuth = "Authorization: Basic YWRtaW46cGFzcw==\r\n";  // admin:pass

// Echoes what it is sent, so an answer shows which request it belongs to. All settings are made
// before Activate, because requests can arrive from then on. With Auth set only POST asks for a
// login, so GET stays open.
class TEcho : public TCoreHttpServer {
 public:
  explicit TEcho(TCoreHttpLimits Limits = {}, bool Auth = false) {
    SetBindAddress("127.0.0.1");
    AllowedMethods = {THttpMethod::hmGet, THttpMethod::hmPost};
    if (Auth) AuthMethods = {THttpMethod::hmPost};
    SetLimits(Limits);
    Activate();
  }
  // The server is stopped here and not left to the base destructor: by then the handlers and
  // counters of this class would be gone while a request might still be using them.
  ~TEcho() override { Deactivate(); }
  uint16_t Port() const { return GetBoundPorts().at(0); }
  // Atomic because the handlers run on the server's threads while the test reads the count on its
  // own.
  std::atomic<int> Calls{0};
  std::atomic<int> Checks{0};

 protected:
  void HandlePost(TCoreHttpRequest& Request, TCoreHttpResponse& Response) override {
    ++Calls;
    Response.ContentType = "text/plain";
    Response.Content = "echo:" + Request.Body;
  }
  void HandleGet(TCoreHttpRequest& Request, TCoreHttpResponse& Response) override {
    ++Calls;
    Response.Content = "get:" + Request.Document;
  }
  bool CheckPostLogin(const std::string& User, const std::string& Pass, int& AuthID) override {
    ++Checks;
    AuthID = 1;
    return User == "admin" && Pass == "pass";
  }
};

// The fields are kept in a multimap so that one sent twice stays visible; the tests count
// Connection to be sure there is just one.
struct TAnswerSeen {
  int Status = 0;
  std::multimap<std::string, std::string> Fields;  // names in lower case
  std::string Body;
  size_t Count(const std::string& Name) const { return Fields.count(Name); }
  // A missing field and an empty one both give an empty string here; Count tells them apart.
  std::string Field(const std::string& Name) const {
    auto it = Fields.find(Name);
    return it == Fields.end() ? "" : it->second;
  }
};

// Splits a byte stream of answers (each with a Content-Length) into answers.
std::vector<TAnswerSeen> SplitAnswers(const std::string& Text) {
  std::vector<TAnswerSeen> out;
  size_t pos = 0;
  while (pos < Text.size()) {
    const size_t end = Text.find("\r\n\r\n", pos);
    if (end == std::string::npos) break;
    TAnswerSeen a;
    const std::string head = Text.substr(pos, end - pos);
    // The status follows "HTTP/1.1 ", which is nine characters long.
    a.Status = std::stoi(head.substr(9, 3));
    // line always points at the CRLF in front of a field. The first one found ends the status
    // line, which is thereby skipped.
    size_t line = head.find("\r\n");
    while (line != std::string::npos) {
      const size_t next = head.find("\r\n", line + 2);
      // Both the start and the length leave out the two bytes of that CRLF. With line at 15 and
      // next at 30 the field starts at 17 and is 13 characters long. The last field has no CRLF
      // after it within head and runs to the end.
      const std::string field = head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
      const size_t colon = field.find(':');
      std::string name = field.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Two characters are skipped, the colon and the single blank that the server writes after
      // it.
      a.Fields.emplace(name, field.substr(colon + 2));
      line = next;
    }
    const size_t length = a.Count("content-length") ? std::stoul(a.Field("content-length")) : 0;
    // An answer to HEAD announces a length but brings no body. Standing last in the text, it gets
    // an empty body here, and pos then lies past the end, which stops the loop.
    a.Body = Text.substr(end + 4, length);
    pos = end + 4 + length;
    // 100 Continue is an interim answer without a body, so it is passed over and the final answer
    // after it is the one that counts.
    if (a.Status == 100) continue;
    out.push_back(std::move(a));
  }
  return out;
}

// Reads until Count answers are complete, the server closes, or Deadline passes.
std::vector<TAnswerSeen> ReadAnswers(TRawSocket& S, size_t Count,
                                     std::chrono::milliseconds Deadline = 10000ms) {
  std::string text;
  const auto end = std::chrono::steady_clock::now() + Deadline;
  // The whole text is split again after each read, because an answer may arrive spread over
  // several reads.
  while (SplitAnswers(text).size() < Count && std::chrono::steady_clock::now() < end) {
    bool closed = false;
    text += S.ReadUntilClosed(100ms, closed);
    if (closed) break;
  }
  return SplitAnswers(text);
}

// Sends Raw on a new connection and reads until the server closes or Quiet passes.
std::string Exchange(uint16_t Port, const std::string& Raw, bool& Closed,
                     std::chrono::milliseconds Quiet = 3000ms) {
  TRawSocket s(Port);
  EXPECT_TRUE(s.Connected);
  s.Send(Raw);
  return s.ReadUntilClosed(Quiet, Closed);
}

TEST(HttpServerHardening, PipelinedRequestsAreAllAnsweredInOrder) {
  TEcho server;
  std::string burst;
  for (int i = 0; i < 6; ++i) {
    const std::string body = "request " + std::to_string(i);
    burst += "POST /r HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body;
  }
  TRawSocket s(server.Port());
  // All six requests go out before any answer is read, so the server has to keep the bytes that
  // follow the first request and work through them in order.
  ASSERT_TRUE(s.Send(burst));
  const auto answers = ReadAnswers(s, 6);
  ASSERT_EQ(answers.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(answers[i].Status, 200);
    EXPECT_EQ(answers[i].Body, "echo:request " + std::to_string(i));
    EXPECT_EQ(answers[i].Field("connection"), "keep-alive");
  }
  EXPECT_FALSE(s.PeerClosedNow());
  EXPECT_EQ(server.Calls, 6);
}

TEST(HttpServerHardening, MalformedAndOversizedRequestsGetAShortTextAndOneClose) {
  TCoreHttpLimits limits;
  // The limit is 1048576 bytes; the chunk size 200000 in the table is hexadecimal for 2097152 and
  // so lies above it.
  limits.MaxBodySize = 1 << 20;
  TEcho server(limits);
  const std::string host = "Host: h\r\n";
  struct Row {
    const char* Name;
    std::string Raw;
    int Status;
  };
  // The binary row contains zero bytes, so its length is given explicitly.
  const Row rows[] = {
      {"two different Content-Lengths",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 4\r\nContent-Length: 5\r\n\r\nabcde", 400},
      {"Content-Length and chunked",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"gzip, chunked", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"body above the limit, never sent",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 1000000000\r\n\r\n", 413},
      {"chunked body above the limit",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n200000\r\n", 413},
      {"broken chunk", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"request line of 10 kB", "GET /" + std::string(10000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414},
      {"header of 20 kB", "GET / HTTP/1.1\r\n" + host + "X: " + std::string(20000, 'v') + "\r\n\r\n", 431},
      {"folded header", "GET / HTTP/1.1\r\n" + host + "X: a\r\n b\r\n\r\n", 400},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n" + host + "\r\n", 505},
      {"binary garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400},
      {"other expectation", "POST / HTTP/1.1\r\n" + host + "Expect: 200-ok\r\nContent-Length: 1\r\n\r\nx", 417},
  };
  for (const Row& row : rows) {
    bool closed = false;
    const auto start = std::chrono::steady_clock::now();
    const std::string text = Exchange(server.Port(), row.Raw, closed);
    const auto answers = SplitAnswers(text);
    // Exactly one answer: the bytes left behind a refused head must not be taken for a second
    // request.
    ASSERT_EQ(answers.size(), 1u) << row.Name << ": " << text;
    const TAnswerSeen& a = answers[0];
    EXPECT_EQ(a.Status, row.Status) << row.Name;
    EXPECT_FALSE(a.Body.empty()) << row.Name;
    EXPECT_EQ(a.Field("content-type"), "text/plain; charset=utf-8") << row.Name;
    EXPECT_EQ(a.Count("connection"), 1u) << row.Name;
    EXPECT_EQ(a.Field("connection"), "close") << row.Name;
    EXPECT_EQ(a.Count("keep-alive"), 0u) << row.Name;
    EXPECT_TRUE(closed) << row.Name;
    // Answered at once, not after a read timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << row.Name;
  }
  EXPECT_EQ(server.Calls, 0);
}

TEST(HttpServerHardening, RefusalsBeforeTheBodyCloseAndOthersKeepTheConnection) {
  TEcho server({}, true);
  struct Row {
    const char* Name;
    std::string Raw;
    int Status;
    bool Keep;
  };
  // A refusal that leaves an announced body unread has to close the connection, since those bytes
  // would otherwise be read as the next request. Without a body the stream is still in step and
  // can be kept. PUT is a known method that is not allowed here and gives 405, while BREW is
  // unknown and gives 501.
  const Row rows[] = {
      {"401 with a body announced", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", 401, false},
      {"403 with a body announced",
       "POST / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic YWRtaW46bm8=\r\nContent-Length: 3\r\n\r\nabc", 403, false},
      {"401 without a body", "POST / HTTP/1.1\r\nHost: h\r\n\r\n", 401, true},
      {"405 for PUT without a body", "PUT / HTTP/1.1\r\nHost: h\r\n\r\n", 405, true},
      {"501 for an unknown method", "BREW / HTTP/1.1\r\nHost: h\r\n\r\n", 501, true},
      {"served", "POST / HTTP/1.1\r\nHost: h\r\n" + std::string(kAuth) + "Content-Length: 3\r\n\r\nabc", 200, true},
      {"HTTP/1.0 without keep-alive", "POST / HTTP/1.0\r\n" + std::string(kAuth) + "Content-Length: 1\r\n\r\nx", 200, false},
  };
  for (const Row& row : rows) {
    bool closed = false;
    // Where the connection is kept, the full wait passes before Exchange returns, so it is cut to
    // 700 ms.
    const auto answers = SplitAnswers(Exchange(server.Port(), row.Raw, closed, 700ms));
    ASSERT_EQ(answers.size(), 1u) << row.Name;
    const TAnswerSeen& a = answers[0];
    EXPECT_EQ(a.Status, row.Status) << row.Name;
    EXPECT_EQ(a.Count("connection"), 1u) << row.Name;
    EXPECT_EQ(a.Field("connection"), row.Keep ? "keep-alive" : "close") << row.Name;
    EXPECT_EQ(a.Count("keep-alive"), row.Keep ? 1u : 0u) << row.Name;
    EXPECT_EQ(closed, !row.Keep) << row.Name;
    if (a.Status == 401) {
      EXPECT_EQ(a.Field("www-authenticate"), "Basic realm=\"Login required\"");
    }
    if (a.Status == 405) {
      // The field lists the methods that TEcho allows.
      EXPECT_EQ(a.Field("allow"), "GET, POST");
    }
  }
}

TEST(HttpServerHardening, ExpectContinueOnlyForALoggedInClient) {
  TEcho server({}, true);
  {
    TRawSocket s(server.Port());
    ASSERT_TRUE(s.Send("POST / HTTP/1.1\r\nHost: h\r\n" + std::string(kAuth) +
                       "Expect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
    bool closed = false;
    // The body is still held back, so nothing but the interim answer may arrive yet.
    EXPECT_EQ(s.ReadUntilClosed(500ms, closed), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(s.Send("body"));
    const auto answers = ReadAnswers(s, 1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].Body, "echo:body");
  }
  bool closed = false;
  // Without a login the refusal comes in place of the 100, which spares the client from sending a
  // million bytes for nothing. The rfind at position 0 checks that the text starts with the status
  // line.
  const std::string text = Exchange(server.Port(),
                                    "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 1000000\r\n\r\n", closed);
  EXPECT_EQ(text.rfind("HTTP/1.1 401", 0), 0u) << text;
  EXPECT_TRUE(closed);
}

TEST(HttpServerHardening, ChunkedBodiesAndAClientThatHalfCloses) {
  TEcho server;
  bool closed = false;
  TRawSocket s(server.Port());
  ASSERT_TRUE(s.Send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nTrailer: t\r\n\r\n"));
  ::shutdown(s.Fd, SHUT_WR);  // nothing more comes, yet the answer is owed
  // The two chunks of 3 and 2 bytes join to abcde. The end of the client's input must not cancel
  // the answer; the server closes only after sending it.
  const auto answers = SplitAnswers(s.ReadUntilClosed(2000ms, closed));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Body, "echo:abcde");
  EXPECT_TRUE(closed);
}

TEST(HttpServerHardening, HeadAndSlowHeadsAreAnswered) {
  TCoreHttpLimits limits;
  // The gaps of 100 ms stay under the read timeout of 300 ms, so only the limit on the whole head
  // can stop the slow client. Its 27 bytes would take about 2.7 seconds against the 400 ms
  // allowed.
  limits.HeadTimeout = 400ms;
  limits.ReadTimeout = 300ms;
  TEcho server(limits);
  bool closed = false;
  const auto head = SplitAnswers(Exchange(server.Port(), "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", closed, 500ms));
  ASSERT_EQ(head.size(), 1u);
  // HEAD is not among the allowed methods of TEcho, so even this refusal has to follow the rule
  // that HEAD gets no body.
  EXPECT_EQ(head[0].Status, 405);
  EXPECT_TRUE(head[0].Body.empty());  // a HEAD answer has no body, only its length

  // One byte every 100 ms never completes a head within its time.
  TRawSocket slow(server.Port());
  const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  std::string seen;
  for (char c : request) {
    slow.Send(std::string(1, c));
    std::this_thread::sleep_for(100ms);
    if (slow.PeerClosedNow()) break;
    // A very short read looks for an answer between two bytes without changing the pace of
    // sending.
    seen = slow.ReadUntilClosed(1ms, closed);
    if (!seen.empty()) break;
  }
  // If the loop ended without having read anything, the answer is collected now.
  if (seen.empty()) seen = slow.ReadUntilClosed(2000ms, closed);
  EXPECT_EQ(seen.rfind("HTTP/1.1 408", 0), 0u) << seen;
}

TEST(HttpServerHardening, IdleConnectionsCannotKeepANewClientOut) {
  TCoreHttpLimits limits;
  // Fifty connections are opened against a limit of 20. The keep-alive time of 60 seconds outlasts
  // the test, so idle connections do not simply expire, and with two threads a silent connection
  // must not occupy one.
  limits.MaxConnections = 20;
  limits.ThreadCount = 2;
  limits.KeepAliveTimeoutSec = 60;
  TEcho server(limits);
  // Forty silent sockets and ten kept alive after a request: more than the server holds.
  std::vector<std::unique_ptr<TRawSocket>> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<TRawSocket>(server.Port()));
  for (int i = 0; i < 10; ++i) {
    auto s = std::make_unique<TRawSocket>(server.Port());
    s->Send("GET /kept HTTP/1.1\r\nHost: h\r\n\r\n");
    bool closed = false;
    // The read gives the server time to answer, so that these connections are idle after a
    // request. Nothing is asserted on them, since the server may drop any of them to make room.
    s->ReadUntilClosed(300ms, closed);
    idle.push_back(std::move(s));
  }
  bool closed = false;
  // The new client must be served within a second although the server has been filled up
  // beforehand.
  const auto answers = SplitAnswers(Exchange(server.Port(), "GET /new HTTP/1.1\r\nHost: h\r\n\r\n", closed, 1000ms));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Body, "get:/new");
}

TEST(HttpServerHardening, BodiesInFlightShareOneBudget) {
  TCoreHttpLimits limits;
  // The budget is 1048576 bytes. The limit on inflated size is 8 MB, above the 4 MB that the
  // packed body grows to, so the 503 can only come from the budget.
  limits.MaxPendingBytes = 1 << 20;
  limits.MaxInflatedSize = 8 << 20;
  TEcho server(limits);
  bool closed = false;
  // Two MB announced while the budget holds one: refused before it is read.
  auto big = SplitAnswers(Exchange(server.Port(), "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2000000\r\n\r\n", closed));
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0].Status, 503);
  // A small gzip body that inflates past the budget.
  std::string packed;
  GzipPack(std::string(4 << 20, 'z'), packed);
  // The packed size fits the budget, so this request passes the check on its announced length and
  // is refused only as it unpacks.
  auto bomb = SplitAnswers(Exchange(server.Port(),
                                    "POST / HTTP/1.1\r\nHost: h\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                        std::to_string(packed.size()) + "\r\n\r\n" + packed,
                                    closed));
  ASSERT_EQ(bomb.size(), 1u);
  EXPECT_EQ(bomb[0].Status, 503);
  // What fits is served, so the budget was given back.
  auto fits = SplitAnswers(Exchange(server.Port(), "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nsmall", closed, 500ms));
  ASSERT_EQ(fits.size(), 1u);
  EXPECT_EQ(fits[0].Body, "echo:small");
  // Only the small request reached the handler; the two refused ones were stopped before it.
  EXPECT_EQ(server.Calls, 1);
}

// Collects log lines for as long as it lives. The hook is called on server threads, hence the
// mutex around Lines.
class TLogCapture {
 public:
  TLogCapture() {
    SetCoreLogHook([this](TLogItemSeverity, const std::string& Text) {
      std::lock_guard g(M);
      Lines.push_back(Text);
    });
  }
  // The hook holds a pointer to this object, so it has to be removed before the object goes.
  ~TLogCapture() { SetCoreLogHook(nullptr); }
  std::vector<std::string> Take() {
    std::lock_guard g(M);
    return Lines;
  }

 private:
  std::mutex M;
  std::vector<std::string> Lines;
};

TEST(HttpServerHardening, PasswordGuessingIsSlowedDownAndLoggedOnce) {
  // Declared before the server, so it is destroyed after it and still there for anything logged
  // while the server stops.
  TLogCapture log;
  TCoreHttpLimits limits;
  limits.LoginFreeFailures = 3;
  limits.LoginDelay = 200ms;
  TEcho server(limits, true);
  const std::string wrong = "POST / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic YWRtaW46bm9wZQ==\r\n\r\n";
  // Eight guesses sent at once on one connection, pipelined: the last five wait their turn.
  std::string burst;
  for (int i = 0; i < 8; ++i) burst += wrong;
  const auto start = std::chrono::steady_clock::now();
  TRawSocket s(server.Port());
  ASSERT_TRUE(s.Send(burst));
  const auto answers = ReadAnswers(s, 8);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(answers.size(), 8u);
  for (const auto& a : answers) EXPECT_EQ(a.Status, 403);
  // Three guesses are free and the fourth may run at once; the fifth to the eighth each wait
  // another 200 ms, which makes at least 800 ms.
  EXPECT_GE(elapsed, 4 * 200ms);  // the first delayed check may run at once
  // The right password from the same source waits its turn too, then passes.
  bool closed = false;
  // This comes over a new connection, so the delay must hang on the address and not on the
  // connection. The ninth check is due about a second after the fourth, within the 1500 ms waited
  // here.
  const auto right = SplitAnswers(Exchange(server.Port(), "POST / HTTP/1.1\r\nHost: h\r\n" + std::string(kAuth) + "\r\n", closed, 1500ms));
  ASSERT_EQ(right.size(), 1u);
  EXPECT_EQ(right[0].Status, 200);
  const auto lines = log.Take();
  // Eight failures within a minute give a single line, and the successful login adds none.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Failed login from 127.0.0.1");
}

}  // namespace
}  // namespace qs
