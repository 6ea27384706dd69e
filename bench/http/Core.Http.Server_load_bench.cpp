// The command port under load and abuse, measured: keep-alive latency, pipelining, 200 busy
// clients beside 500 idle sockets, bodies above the limit, gzip bombs alone and sixteen at once,
// parse memory against the document's size, and password guessing. Each part runs in a process
// of its own (this program started again with --part NAME), so that its peak memory is its own.
// Prints a Markdown table of the figures.
//
//   http_load_bench [--seconds N]     N: how long the 200 clients run (default 10)
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Common.Streaming.h"
#include "common/Common.Types.h"
#include "core/base/Core.Log.h"
#include "tests/remote/CommandServerFixture.h"
#include "tests/support/Support.Files.h"

namespace qs {
namespace {

using TClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Ms(TClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// VmHWM / VmRSS of this process in kB.
long StatusKB(const char* Field) {
  // Scans for the first line that starts with Field, so Field has to include its colon. Skipping
  // one more character passes the separator, and atol passes any further blanks and stops at the
  // unit: "VmRSS:   5120 kB" gives 5120. A field that is not found gives -1, which callers would
  // use as a size.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(Field, 0) == 0) return std::atol(line.c_str() + std::strlen(Field) + 1);
  return -1;
}

// Resets the peak to the current size, so that a part measures its own peak.
void ResetPeak() {
  // Writing 5 here makes Linux set VmHWM back to the current resident size. The temporary stream
  // is flushed and closed at the end of the statement, so the reset is in force before the caller
  // goes on.
  std::ofstream("/proc/self/clear_refs") << "5";
}

std::string Command(TXMLCommand Cmd) {
  std::string doc;
  TCMDWriter w(doc);
  w.Command = Cmd;
  w.Finish();
  return doc;
}

// Extra goes in among the headers as it is, so it must be empty or whole header lines, each ending
// in CRLF. The length comes from Body.size(), so a binary body with zero bytes in it is announced
// correctly.
std::string Request(const std::string& Body, const std::string& Extra = "") {
  return "POST / HTTP/1.1\r\nHost: bench\r\nAuthorization: Basic YWRtaW46\r\n" + Extra +
         "Content-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
}

// A blocking client connection with whole-answer reads.
class TConn {
 public:
  // A failed connect does not throw. It leaves Ok false, and later calls report it through their
  // own results: Send returns false and ReadAnswer 0.
  explicit TConn(uint16_t Port) {
    Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(Port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Ok = ::connect(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // The object owns Fd. The parts keep connections as locals or in a unique_ptr, so each
  // descriptor is closed once; when a unique_ptr is given a new connection, the new one is opened
  // before the old one is closed.
  ~TConn() {
    if (Fd >= 0) ::close(Fd);
  }
  bool Send(const std::string& Data) {
    size_t sent = 0;
    while (sent < Data.size()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
      // closed by the server into an error return; without it SIGPIPE would end the whole process,
      // server included.
      const ssize_t n = ::send(Fd, Data.data() + sent, Data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // One answer; its status, or 0 when the connection ended or Timeout passed first.
  int ReadAnswer(std::chrono::milliseconds Timeout = 10000ms, std::string* Body = nullptr) {
    // The deadline is set once, so Timeout covers the whole answer, interim answers included, and
    // not each recv by itself.
    const auto end = TClock::now() + Timeout;
    while (true) {
      // The buffer is examined before the socket is read: with pipelining, one recv can bring
      // several answers, and those left over must be returned by later calls without waiting for
      // more data.
      const size_t head = Buffer.find("\r\n\r\n");
      if (head != std::string::npos) {
        // "HTTP/1.1 " is nine characters long, so the status code starts at offset 9.
        const int status = std::atoi(Buffer.c_str() + 9);
        size_t length = 0;
        // A match counts only in front of the blank line, so that the same words inside a body are
        // not taken for a header. Without the header the length stays 0.
        const size_t cl = Buffer.find("Content-Length: ");
        if (cl != std::string::npos && cl < head) length = std::strtoul(Buffer.c_str() + cl + 16, nullptr, 10);
        // The four bytes are the blank line's CRLFCRLF. With head at 100 and a length of 50, the
        // answer is complete at 154 bytes; until then the loop reads on.
        if (Buffer.size() >= head + 4 + length) {
          if (Body) *Body = Buffer.substr(head + 4, length);
          const size_t close = Buffer.find("Connection: close");
          Closing = close != std::string::npos && close < head;
          Buffer.erase(0, head + 4 + length);
          // An interim 100 is removed from the buffer and skipped, and the loop goes on to the
          // final answer.
          if (status != 100) return status;
          continue;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - TClock::now());
      if (left.count() <= 0) return 0;
      pollfd p{Fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return 0;
      char buf[65536];
      const ssize_t n = ::recv(Fd, buf, sizeof buf, 0);
      // 0 means that the server closed the connection, a negative value an error. Either way an
      // incomplete answer counts as none.
      if (n <= 0) return 0;
      Buffer.append(buf, static_cast<size_t>(n));
    }
  }
  int Fd = -1;
  bool Ok = false;
  bool Closing = false;  // the last answer ends the connection

 private:
  std::string Buffer;
};

// The core's command server over a store of its own, as qscore runs it.
struct TServer {
  // Declared before Core so that it is destroyed after it: the server is gone before its directory
  // is.
  test::TTempDir Dir;
  std::unique_ptr<testkit::TCommandServerCore> Core;
  TServer() {
    Core = std::make_unique<testkit::TCommandServerCore>(Dir.Path().string());
    Core->Reload();
    Core->Start("127.0.0.1");
  }
  uint16_t Port() const { return Core->Port(); }
};

void Row(const char* What, const std::string& Figure, const std::string& Target) {
  std::printf("| %s | %s | %s |\n", What, Figure.c_str(), Target.c_str());
  // The parts are separate processes writing to one output. Flushing every row keeps the rows in
  // order when the output is a pipe or a file, and keeps those already printed if the part dies
  // later.
  std::fflush(stdout);
}

// F must hold exactly one conversion for a double. The result is cut at 63 characters, so longer
// texts are put together from several calls.
std::string Fmt(const char* F, double V) {
  char b[64];
  std::snprintf(b, sizeof b, F, V);
  return b;
}

// ---- parts ---------------------------------------------------------------------------------------

void PartLatency() {
  TServer server;
  const std::string req = Request(Command(TXMLCommand::XmlGetSettings));
  auto c = std::make_unique<TConn>(server.Port());
  std::vector<double> times;
  for (int i = 0; i < 501; ++i) {
    // Each connection takes 100 requests; the first on a new one is not counted.
    const bool first = i == 0 || c->Closing;
    // The flag above has to be computed before this line, because the new connection starts with
    // Closing false. Connecting comes before the clock is started, so it is not part of any
    // figure.
    if (c->Closing) c = std::make_unique<TConn>(server.Port());
    const auto t0 = TClock::now();
    c->Send(req);
    if (const int status = c->ReadAnswer(); status != 200) {
      Row("keep-alive request after the first", "failed with " + std::to_string(status) + " at request " + std::to_string(i), "< 2 ms");
      return;
    }
    if (!first) times.push_back(Ms(TClock::now() - t0));
  }
  // Sorting lets an index serve as a percentile. At 100 requests per connection, 6 of the 501 are
  // first ones, which leaves 495 times: the median is at index 247 and p99 at 490.
  std::sort(times.begin(), times.end());
  Row(("keep-alive request after the first (XmlGetSettings, " + std::to_string(times.size()) + " requests)").c_str(),
      Fmt("median %.3f ms", times[times.size() / 2]) + Fmt(", p99 %.3f ms", times[times.size() * 99 / 100]) +
          Fmt(", max %.3f ms", times.back()),
      "< 2 ms");

  // The same through the HTTP client library as the console configures it (keep-alive, and the
  // library's own TCP_NODELAY default, off): the head and the body leave in separate writes.
  for (bool nodelay : {false, true}) {
    httplib::Client http("127.0.0.1", server.Port());
    http.set_keep_alive(true);
    http.set_tcp_nodelay(nodelay);
    http.set_basic_auth("admin", "");
    std::vector<double> lib;
    const std::string doc = Command(TXMLCommand::XmlGetSettings);
    // The first request also pays for connecting, so 50 of the 51 are counted. A failure ends the
    // round early, and a round without any counted time prints no row.
    for (int i = 0; i < 51; ++i) {
      const auto t0 = TClock::now();
      auto res = http.Post("/", doc, "text/xml");
      if (!res || res->status != 200) break;
      if (i > 0) lib.push_back(Ms(TClock::now() - t0));
    }
    std::sort(lib.begin(), lib.end());
    if (!lib.empty())
      Row(nodelay ? "the same through cpp-httplib's client with TCP_NODELAY on"
                  : "the same through cpp-httplib's client as the console sets it up (TCP_NODELAY off)",
          Fmt("median %.3f ms", lib[lib.size() / 2]) + Fmt(", max %.3f ms", lib.back()), "< 2 ms");
  }

  // Six pipelined requests in one write.
  std::string burst;
  for (int i = 0; i < 6; ++i) burst += req;
  TConn p(server.Port());
  const auto t0 = TClock::now();
  p.Send(burst);
  // Counts in the order of arrival and stops at the first answer that is not 200 or does not come
  // within 5 seconds, so a figure below 6 shows where the burst broke off.
  int answered = 0;
  while (answered < 6 && p.ReadAnswer(5000ms) == 200) ++answered;
  Row("six pipelined requests in one write", std::to_string(answered) + " answers" + Fmt(" in %.2f ms", Ms(TClock::now() - t0)),
      "6 answers");
}

void PartLoad(int Seconds) {
  TServer server;
  const uint16_t port = server.Port();
  const std::string req = Request(Command(TXMLCommand::XmlGetSettings));
  std::atomic<bool> stop{false};

  // 500 sockets that say nothing; one that the server closes is opened again at once.
  std::atomic<long> idleReopened{0};
  std::thread idle([&] {
    std::vector<std::unique_ptr<TConn>> sockets;
    for (int i = 0; i < 500; ++i) sockets.push_back(std::make_unique<TConn>(port));
    while (!stop) {
      // Built anew in every round because reopened sockets have other descriptors. The poll ends
      // after 100 ms at the latest, so that stop is noticed even when no socket stirs.
      std::vector<pollfd> p;
      for (auto& s : sockets) p.push_back({s->Fd, POLLIN, 0});
      ::poll(p.data(), p.size(), 100);
      for (size_t i = 0; i < p.size(); ++i)
        if (p[i].revents) {
          // These sockets never sent a request, so any event on one is taken as the server ending
          // it. Index i is the same in both vectors, so the replacement takes the place of the
          // closed one.
          sockets[i] = std::make_unique<TConn>(port);
          ++idleReopened;
        }
    }
  });
  // Gives the idle sockets time to connect before the busy clients start.
  std::this_thread::sleep_for(500ms);

  // 200 clients, each on one keep-alive connection, request after request.
  std::vector<long> served(200, 0);
  std::atomic<long> failures{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 200; ++i)
    clients.emplace_back([&, i] {
      auto c = std::make_unique<TConn>(port);
      while (!stop) {
        if (!c->Send(req) || c->ReadAnswer() != 200) {
          // A request that fails once stop is set belongs to the shutdown and is not counted as a
          // failure.
          if (stop) break;
          ++failures;
          c = std::make_unique<TConn>(port);
          continue;
        }
        // Each thread writes only its own element, and the sums are made after the threads are
        // joined, so plain longs need no lock.
        ++served[i];
        if (c->Closing) c = std::make_unique<TConn>(port);
      }
    });

  // Meanwhile a new client every 200 ms: connect, ask, time the answer.
  std::vector<double> probes;
  int probeFailures = 0;
  const auto end = TClock::now() + std::chrono::seconds(Seconds);
  while (TClock::now() < end) {
    std::this_thread::sleep_for(200ms);
    // The clock starts before the connect, so the time a new client waits to be accepted is part
    // of its figure.
    const auto t0 = TClock::now();
    TConn c(port);
    if (!c.Ok || !c.Send(req) || c.ReadAnswer(5000ms) != 200)
      ++probeFailures;
    else
      probes.push_back(Ms(TClock::now() - t0));
  }
  // The threads use this function's locals by reference, so all of them must be joined before the
  // counters are read and before the function returns. A client notices stop only between two
  // requests, so this can take as long as one answer.
  stop = true;
  for (auto& t : clients) t.join();
  idle.join();
  long total = 0;
  for (long n : served) total += n;
  // The smallest count shows whether anyone was starved: 0 would mean that one client never got an
  // answer, however large the total.
  const long least = *std::min_element(served.begin(), served.end());
  std::sort(probes.begin(), probes.end());
  Row("200 keep-alive clients beside 500 idle sockets",
      std::to_string(total) + " requests in " + std::to_string(Seconds) + " s; every client served (least " +
          std::to_string(least) + "); " + std::to_string(failures.load()) + " failures; " +
          std::to_string(idleReopened.load()) + " idle sockets closed by the server and reopened",
      "every client served");
  Row("a new client during that load",
      probes.empty() ? "no answer"
                     : Fmt("median %.1f ms", probes[probes.size() / 2]) + Fmt(", max %.1f ms", probes.back()) + ", " +
                           std::to_string(probes.size()) + " probes, " + std::to_string(probeFailures) + " failed",
      "< 1 s");
}

void PartLimits() {
  TServer server;
  const uint16_t port = server.Port();
  // A body of 1 GB announced and never sent.
  {
    TConn c(port);
    const auto t0 = TClock::now();
    c.Send("POST / HTTP/1.1\r\nHost: bench\r\nAuthorization: Basic YWRtaW46\r\nContent-Length: 1000000000\r\n\r\n");
    // No body byte was sent, so a status can only come from the headers. A server waiting for the
    // body would show as 0 after 5 seconds.
    const int status = c.ReadAnswer(5000ms);
    Row("body of 1 GB announced (limit 64 MiB), none of it sent",
        std::to_string(status) + Fmt(" after %.2f ms, from the header alone", Ms(TClock::now() - t0)), "refused unread");
  }
  // Gzip bombs: 1 GiB of zeros in about 1 MB.
  std::string bomb;
  GzipPack(std::string(1u << 30, '\0'), bomb);
  const std::string bombRequest = Request(bomb, "Content-Encoding: gzip\r\n");
  // Read after packing, so that the bomb and its request are part of the base. The reset is needed
  // too: the 1 GiB string that was packed has been freed, but it had raised the peak.
  const long base = StatusKB("VmRSS:");
  ResetPeak();
  {
    TConn c(port);
    const auto t0 = TClock::now();
    c.Send(bombRequest);
    const int status = c.ReadAnswer(30000ms);
    Row(("gzip bomb: " + std::to_string(bomb.size() / 1024) + " kB inflating to 1 GiB (limit 128 MiB)").c_str(),
        std::to_string(status) + Fmt(" after %.0f ms", Ms(TClock::now() - t0)) +
            Fmt(", peak +%.0f MB", (StatusKB("VmHWM:") - base) / 1024.0),
        "refused at the limit");
  }
  // Only the peak is reset. The base is still the one from before the first bomb, so memory kept
  // since then counts in this figure as well.
  ResetPeak();
  std::vector<int> statuses(16, 0);
  {
    std::vector<std::thread> t;
    for (int i = 0; i < 16; ++i)
      t.emplace_back([&, i] {
        TConn c(port);
        c.Send(bombRequest);
        statuses[i] = c.ReadAnswer(60000ms);
      });
    for (auto& th : t) th.join();
  }
  int refused413 = 0, refused503 = 0;
  // Each comparison adds 0 or 1. If the two sums do not make 16, the remaining requests got
  // another status, or 0 for no answer.
  for (int s : statuses) {
    refused413 += s == 413;
    refused503 += s == 503;
  }
  // An ordinary request on a fresh connection, sent after all 16 threads have ended: 200 means
  // that the server still works, 0 that it did not answer.
  TConn after(port);
  after.Send(Request(Command(TXMLCommand::XmlGetSettings)));
  const int alive = after.ReadAnswer();
  Row("16 gzip bombs at once",
      std::to_string(refused413) + " x 413, " + std::to_string(refused503) + " x 503 (bodies in flight over 512 MiB)" +
          Fmt("; peak +%.0f MB", (StatusKB("VmHWM:") - base) / 1024.0) + "; core answers after: " + std::to_string(alive),
      "core keeps running");
  // A 60 MB body of empty elements, the tree refused for its size.
  {
    std::string doc = "<root>";
    // Reserved at once so that appending does not reallocate and copy. The loop stops up to 100
    // bytes short of the 60 MiB, and the closing text of 80 bytes fits into that gap.
    doc.reserve(60u << 20);
    while (doc.size() < (60u << 20) - 100) doc += "<a/>";
    doc += "<command>XmlGetRules</command><status><value>0</value><message/></status></root>";
    const std::string req = Request(doc);
    // The request holds its own copy of the document. This one is freed before the base is read,
    // so that its memory does not blur the figure.
    doc.clear();
    doc.shrink_to_fit();
    const long before = StatusKB("VmRSS:");
    ResetPeak();
    TConn c(port);
    const auto t0 = TClock::now();
    c.Send(req);
    const int status = c.ReadAnswer(60000ms);
    const double n = 60;
    Row("60 MB of empty elements posted (N = 60 MB)",
        std::to_string(status) + Fmt(" after %.0f ms", Ms(TClock::now() - t0)) +
            Fmt(", server peak +%.0f MB", (StatusKB("VmHWM:") - before) / 1024.0),
        Fmt("4N + 10 MB = %.0f MB", 4 * n + 10));
  }
}

// A small gzip body that inflates, within the limit, to 100 MB of empty elements.
void PartInflatedDocument() {
  TServer server;
  std::string packed;
  {
    // The block ends the life of the 100 MB text before the base is read; only the packed body
    // stays in memory.
    std::string doc = "<root>";
    doc.reserve(100u << 20);
    while (doc.size() < (100u << 20) - 100) doc += "<a/>";
    doc += "<command>XmlGetRules</command><status><value>0</value><message/></status></root>";
    GzipPack(doc, packed);
  }
  const std::string req = Request(packed, "Content-Encoding: gzip\r\n");
  const long before = StatusKB("VmRSS:");
  ResetPeak();
  TConn c(server.Port());
  const auto t0 = TClock::now();
  c.Send(req);
  std::string body;
  // The answer's body is fetched as well and ends the row, so that the table shows what the server
  // said. The resident size in that row is read while the connection is still open.
  const int status = c.ReadAnswer(60000ms, &body);
  Row(("gzip body of " + std::to_string(packed.size() / 1024) + " kB inflating to 100 MB of empty elements (N = 100 MB)").c_str(),
      std::to_string(status) + Fmt(" after %.0f ms", Ms(TClock::now() - t0)) +
          Fmt(", server peak +%.0f MB", (StatusKB("VmHWM:") - before) / 1024.0) +
          Fmt(", +%.0f MB kept after the answer: ", (StatusKB("VmRSS:") - before) / 1024.0) + body,
      "4N + 10 MB = 410 MB, memory given back");
}

// Peak memory of parsing one document, in a process of its own.
void PartParse(const std::string& Shape, size_t Megabytes) {
  const size_t size = Megabytes << 20;
  // Read before the document is built, unlike in the parts that post one: the peak then contains
  // the text itself, and the ratio to N covers text and tree together.
  const long base = StatusKB("VmRSS:");
  std::string doc = "<root><items>";
  // The extra 4096 bytes leave room for the piece that crosses the size and for the closing tags,
  // so that a late reallocation does not add a second copy to the peak.
  doc.reserve(size + 4096);
  if (Shape == "empty") {
    while (doc.size() < size) doc += "<a/>";
  } else if (Shape == "text") {
    // One single element holding all the text. Every line carries a character reference, so the
    // parser has to decode and cannot just take the text over.
    doc += "<item>";
    while (doc.size() < size) doc += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0&#13;\n";
    doc += "</item>";
  } else {  // rules as XmlGetRules answers them
    TCommonRuleItem rule;
    rule.Name = "Office rule";
    rule.RateValue.SetAsString("65536:32768");
    std::string one;
    {
      TXMLWriter w(one);
      w.OpenElement("item");
      rule.SaveToXML(w);
      w.Finish();
    }
    // Cuts out the text from the first <item> to the end of the last </item>, 7 being the length
    // of that tag, and drops whatever the writer put around it. The piece can then be repeated
    // inside <items>.
    const size_t b = one.find("<item>"), e = one.rfind("</item>") + 7;
    const std::string item = one.substr(b, e - b);
    while (doc.size() < size) doc += "\n\t\t" + item;
  }
  doc += "</items><command>XmlGetRules</command><status><value>0</value><message/></status></root>";
  const size_t n = doc.size();
  ResetPeak();
  std::string result;
  const auto t0 = TClock::now();
  try {
    TCMDReader r(doc, kParseInPlace);
    r.Start();
    r.EnterElement("items");
    result = "parsed, " + std::to_string(r.ChildCount()) + " items";
  } catch (const std::exception& e) {
    // A refused document is a result too: its message goes into the row beside the time and the
    // peak, and the part still ends normally.
    result = e.what();
  }
  // The reader has been destroyed by now, so the time includes releasing the tree. The peak can
  // still be read here because VmHWM keeps the highest value reached.
  const double ms = Ms(TClock::now() - t0);
  const double peakMB = (StatusKB("VmHWM:") - base) / 1024.0;
  const double nMB = n / 1048576.0;
  Row(("parse " + Shape + ", N = " + Fmt("%.0f MB", nMB)).c_str(),
      Fmt("peak %.0f MB", peakMB) + Fmt(" = %.2f N", peakMB / nMB) + Fmt(", %.0f ms: ", ms) + result,
      Fmt("4N + 10 MB = %.0f MB", 4 * nMB + 10));
}

void PartLogin() {
  std::atomic<int> logged{0};
  // Set before the server starts, so that no entry is missed. The counter is atomic because the
  // hook may be called from the server's threads.
  SetCoreLogHook([&](TLogItemSeverity, const std::string& Text) {
    if (Text.find("Failed login") != std::string::npos) ++logged;
  });
  TServer server;
  server.Core->EditSettings([](TCoreSettings& s) { s.UserPassword = "right"; });
  const uint16_t port = server.Port();
  const std::string wrong = "POST / HTTP/1.1\r\nHost: bench\r\nAuthorization: Basic YWRtaW46d3Jvbmc=\r\n\r\n";
  std::atomic<int> tried{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> t;
  const auto t0 = TClock::now();
  for (int i = 0; i < 8; ++i)
    t.emplace_back([&] {
      TConn c(port);
      // The limit is tested without a lock, so all 8 threads can pass it at 2999 and the count can
      // end at up to 3007. Any answer but 403, or none within 15 seconds, ends the thread.
      while (!stop && tried < 3000) {
        if (!c.Send(wrong) || c.ReadAnswer(15000ms) != 403) break;
        ++tried;
      }
    });
  std::this_thread::sleep_for(10s);
  stop = true;
  for (auto& th : t) th.join();
  Row("wrong passwords, 8 connections at full speed for 10 s",
      std::to_string(tried.load()) + Fmt(" attempts in %.1f s", Ms(TClock::now() - t0) / 1000) + ", " +
          std::to_string(logged.load()) + " event-log entry",
      "slowed down, logged once per source and minute");
  // The hook refers to a local counter and must be removed before that goes out of scope. The
  // server is still alive here and could log while it shuts down.
  SetCoreLogHook(nullptr);
}

}  // namespace
}  // namespace qs

int main(int argc, char** argv) {
  using namespace qs;
  int seconds = 10;
  // Looks at every position that has a value after it, since a child gets this option behind its
  // part's own arguments.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--seconds") seconds = std::atoi(argv[i + 1]);
  if (argc >= 3 && std::string(argv[1]) == "--part") {
    const std::string part = argv[2];
    if (part == "latency") PartLatency();
    if (part == "load") PartLoad(seconds);
    if (part == "limits") PartLimits();
    if (part == "inflated") PartInflatedDocument();
    if (part == "login") PartLogin();
    // The shape and the size must follow the name directly; the loop that starts the parts passes
    // them in this order.
    if (part == "parse") PartParse(argv[3], std::strtoul(argv[4], nullptr, 10));
    return 0;
  }
  std::printf("| measured | figure | target |\n|---|---|---|\n");
  // The children write to the same output themselves, so the table's head has to be out before the
  // first one starts.
  std::fflush(stdout);
  std::vector<std::vector<std::string>> parts = {{"latency"}, {"load"}, {"limits"}, {"inflated"}, {"login"}};
  for (const char* shape : {"empty", "rules", "text"})
    for (const char* mb : {"1", "10", "60"}) parts.push_back({"parse", shape, mb});
  // One part at a time: the parent waits for each child, so that no part's load disturbs the
  // timing of another. The three shapes in three sizes make 9 parse runs, 14 processes in all.
  for (const auto& p : parts) {
    const pid_t pid = fork();
    if (pid == 0) {
      std::vector<std::string> args = {argv[0], "--part"};
      args.insert(args.end(), p.begin(), p.end());
      args.push_back("--seconds");
      args.push_back(std::to_string(seconds));
      // The pointers lead into the strings of args, so args must be complete before they are taken
      // and must live until execv. The list ends with a null pointer, as execv requires.
      std::vector<char*> raw;
      for (auto& a : args) raw.push_back(a.data());
      raw.push_back(nullptr);
      // Starts this same program whatever argv[0] says. execv returns only on failure; _exit then
      // leaves without flushing output buffers copied from the parent, and the parent sees exit
      // code 127.
      execv("/proc/self/exe", raw.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The number printed is the raw wait status: an exit code stands in its high byte, so 127
    // appears as 32512, while a part killed by signal 9 shows 9. The remaining parts still run.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("| %s | failed (%d) | |\n", p[0].c_str(), status);
  }
  return 0;
}
