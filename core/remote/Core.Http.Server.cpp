/*
 * Serves HTTP with one loop thread on epoll and a pool of worker threads. The loop owns the
 * connections and moves each through its states: it parses the head, has the login checked, reads
 * the body and writes the answer. Workers run the login checks and handlers, so slow ones do not
 * hold up the sockets. Jobs reach them through Post and return through Complete as a TCompletion
 * with the connection's Id, which wakes the loop. Bodies being read or inflated draw on one shared
 * byte budget. TCoreHttpServer keeps the settings and starts and stops the engine.
 */
#include "core/remote/Core.Http.Server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_map>

#include "common/Common.Exceptions.h"
#include "common/Common.Streaming.h"
#include "common/Common.Types.h"
#include "core/base/Core.Log.h"
#include "core/remote/Core.Http.LoginGuard.h"
#include "core/remote/Core.Http.Parser.h"

namespace qs {

namespace {

using TClock = std::chrono::steady_clock;
using TTime = TClock::time_point;

// Bodies of error answers: Serialise uses TAnswer::Text as the body when the status is 400 or more
// and no body was set.
constexpr const char* kMethodNotAllowed = "Method not allowed";
constexpr const char* kMethodNotImplemented = "Method not implemented";
constexpr const char* kLoginRequired = "Login required";
constexpr const char* kForbidden = "Forbidden";
constexpr const char* kBodyTooLarge = "Request body too large";
constexpr const char* kBadBody = "Request body could not be read";
constexpr const char* kTimeout = "Request timeout";
constexpr const char* kBusy = "Server busy";
constexpr const char* kInternal = "Internal server error";

// How often the loop looks at deadlines; timeouts are this much coarse.
constexpr std::chrono::milliseconds kSweepPeriod{50};
// After an answer that ends its connection, what the client still sends is read and dropped
// for this long (at most kLingerBytes), so that closing does not reset the connection before
// the client has read the answer.
constexpr std::chrono::milliseconds kLingerTime{2000};
constexpr size_t kLingerBytes = 1u << 20;
// The most read from a socket at once.
constexpr size_t kReadChunk = 64u << 10;
// Requests that held this much memory give it back to the system when they end.
constexpr size_t kTrimAfterBytes = 8u << 20;

// Sizes are compared first because std::equal with three iterators would read past the end of a
// shorter b. The casts keep bytes of 0x80 and above from reaching tolower as negative values.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Accept-Encoding read as a list of comma- or space-separated tokens.
bool AcceptsGzip(std::string_view AcceptEncoding) {
  size_t i = 0;
  while (i < AcceptEncoding.size()) {
    while (i < AcceptEncoding.size() && (AcceptEncoding[i] == ',' || AcceptEncoding[i] == ' '))
      ++i;
    size_t j = i;
    while (j < AcceptEncoding.size() && AcceptEncoding[j] != ',' && AcceptEncoding[j] != ' ') ++j;
    // The whole token has to match: "deflate, gzip" is accepted, while "gzip;q=0.5" is not,
    // because the parameter belongs to the token.
    if (j > i && SameText(AcceptEncoding.substr(i, j - i), "gzip")) return true;
    i = j;
  }
  return false;
}

// "Basic " and Base64 of "user:password" (the password may hold colons). False when the header
// is not of that form.
bool ParseBasicAuth(const std::string& Header, std::string& User, std::string& Pass) {
  // User and Pass are written on success alone, so OnHead can go on with the values from the query
  // when this returns false.
  if (Header.size() < 6 || !SameText(std::string_view(Header).substr(0, 6), "Basic ")) return false;
  TBytes decoded;
  try {
    decoded = Base64Decode(std::string_view(Header).substr(6));
  } catch (const EConvertError&) {
    return false;
  }
  const std::string text(decoded.begin(), decoded.end());
  // The first colon separates: "a:b:c" gives the user "a" and the password "b:c".
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  User = text.substr(0, colon);
  Pass = text.substr(colon + 1);
  return true;
}

std::string AddressText(const sockaddr_storage& Address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (Address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(Address).sin_addr, text, sizeof text);
    return text;
  }
  const in6_addr& a6 = reinterpret_cast<const sockaddr_in6&>(Address).sin6_addr;
  // A socket that takes both families reports IPv4 clients as mapped IPv6 addresses, with the IPv4
  // address in the last 4 of the 16 bytes. Printing just those gives a client the same text, and
  // the same login source, on either kind of socket.
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    inet_ntop(AF_INET, a6.s6_addr + 12, text, sizeof text);
    return text;
  }
  inet_ntop(AF_INET6, &a6, text, sizeof text);
  return text;
}

// HEAD has no value here, so OnHead answers it as a method that is not allowed.
std::optional<THttpMethod> MethodOf(const std::string& Name) {
  if (Name == "GET") return THttpMethod::hmGet;
  if (Name == "POST") return THttpMethod::hmPost;
  return std::nullopt;
}

// Decides between the two refusals in OnHead: 405 for a name in this list, 501 for one that is
// not.
bool IsKnownMethod(const std::string& Name) {
  static const char* const kMethods[] = {"GET",     "HEAD",  "POST",    "PUT",  "DELETE",
                                         "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  return std::any_of(std::begin(kMethods), std::end(kMethods),
                     [&](const char* m) { return Name == m; });
}

// IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate() {
  const time_t now = ::time(nullptr);
  tm t{};
  // The reentrant form is needed: the loop and the workers both build answers and may be here at
  // the same time.
  gmtime_r(&now, &t);
  char text[64];
  strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &t);
  return text;
}

// Bytes of request bodies being read or inflated, shared by the loop and the workers.
class TByteBudget {
 public:
  explicit TByteBudget(size_t Limit) : Limit(Limit) {}
  // Takes N bytes or nothing. When another thread changes Used in between, compare_exchange_weak
  // reloads used and the room is judged again. With a limit of 100 and 90 in use, 10 is granted
  // and 11 is refused. Relaxed order is enough because the counter protects no other data.
  bool Take(size_t N) {
    size_t used = Used.load(std::memory_order_relaxed);
    do {
      if (N > Limit - std::min(used, Limit)) return false;
    } while (!Used.compare_exchange_weak(used, used + N, std::memory_order_relaxed));
    return true;
  }
  // N must have been taken before; giving back more would wrap the unsigned counter. TReservation
  // keeps that count.
  void Give(size_t N) { Used.fetch_sub(N, std::memory_order_relaxed); }

 private:
  std::atomic<size_t> Used{0};
  const size_t Limit;
};

// A share of the budget, given back on destruction.
class TReservation {
 public:
  TReservation() = default;
  explicit TReservation(TByteBudget& Budget) : Budget(&Budget) {}
  // The source's share drops to 0, so the same bytes are not given back twice.
  TReservation(TReservation&& o) noexcept : Budget(o.Budget), Held(o.Held) { o.Held = 0; }
  TReservation& operator=(TReservation&& o) noexcept {
    if (this != &o) {
      Release();
      Budget = o.Budget;
      Held = o.Held;
      o.Held = 0;
    }
    return *this;
  }
  ~TReservation() { Release(); }
  // Grows the share to Total bytes; false when the budget has no room.
  bool GrowTo(size_t Total) {
    // A share never shrinks here, and a refused request leaves it as it was. A default-constructed
    // reservation has no budget, so it must not be asked for more than 0 bytes.
    if (Total <= Held) return true;
    if (!Budget->Take(Total - Held)) return false;
    Held = Total;
    return true;
  }
  size_t Bytes() const { return Held; }

 private:
  void Release() {
    if (Budget && Held) Budget->Give(Held);
    Held = 0;
  }
  TByteBudget* Budget = nullptr;
  size_t Held = 0;
};

// Sole owner of a file descriptor, closed on destruction; -1 means none. Early exits such as
// continue in Accept and Listen rely on this to close their socket.
class TFd {
 public:
  TFd() = default;
  explicit TFd(int Fd) : Fd(Fd) {}
  TFd(TFd&& o) noexcept : Fd(o.Fd) { o.Fd = -1; }
  TFd& operator=(TFd&& o) noexcept {
    if (this != &o) {
      Close();
      Fd = o.Fd;
      o.Fd = -1;
    }
    return *this;
  }
  ~TFd() { Close(); }
  int Get() const { return Fd; }
  void Close() {
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
  }

 private:
  int Fd = -1;
};

// A whole answer: status line, fields, body.
struct TAnswer {
  // ReadBody also takes the initial 200 to mean that no refusal was set.
  int Status = 200;
  std::string Text;  // error answers: the body; 302: the location; 401: the realm and body
  std::string ContentType;
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Fields;
};

// Completes A in place before writing it: a redirect gets its Location, a 401 its challenge, and
// an error without a body gets its text as one. A is therefore not meant to be serialised twice,
// as the added fields would repeat.
std::string Serialise(TAnswer& A, bool KeepAlive, int KeepAliveTimeout, int RequestsLeft,
                      bool OmitBody) {
  if (A.Status == 302) {
    A.Fields.emplace_back("Location", A.Text);
  } else if (A.Status == 401) {
    std::string realm;
    // The realm stands inside quotes, so characters that would end or escape the quoted string are
    // left out, as are line breaks.
    for (char c : A.Text)
      if (c != '"' && c != '\\' && c != '\r' && c != '\n') realm += c;
    A.Fields.emplace_back("WWW-Authenticate", "Basic realm=\"" + realm + "\"");
  }
  if (A.Status >= 400 && A.Body.empty()) {
    A.Body = A.Text.empty() ? HttpReasonPhrase(A.Status) : A.Text;
    A.ContentType = "text/plain; charset=utf-8";
  }
  std::string out;
  out.reserve(256 + (OmitBody ? 0 : A.Body.size()));
  out += "HTTP/1.1 ";
  out += std::to_string(A.Status);
  out += ' ';
  out += HttpReasonPhrase(A.Status);
  out += "\r\nDate: ";
  out += HttpDate();
  out += "\r\n";
  for (const auto& [name, value] : A.Fields) {
    out += name;
    out += ": ";
    // A field value never carries a line break, whatever a handler put there.
    for (char c : value)
      if (c != '\r' && c != '\n') out += c;
    out += "\r\n";
  }
  if (!A.ContentType.empty()) out += "Content-Type: " + A.ContentType + "\r\n";
  // States the body's size even when OmitBody leaves the body out, as HTTP allows in the answer to
  // a HEAD request.
  out += "Content-Length: " + std::to_string(A.Body.size()) + "\r\n";
  if (KeepAlive)
    out += "Connection: keep-alive\r\nKeep-Alive: timeout=" + std::to_string(KeepAliveTimeout) +
           ", max=" + std::to_string(RequestsLeft) + "\r\n";
  else
    out += "Connection: close\r\n";
  out += "\r\n";
  if (!OmitBody) out += A.Body;
  return out;
}

// The inflated size a gzip member's trailer states (ISIZE, modulo 2^32); 0 when too short.
size_t GzipInflatedSizeOf(std::string_view Packed) {
  // A gzip member has a header of 10 bytes and a trailer of 8, so fewer than 18 bytes hold no
  // whole one. The last four bytes are little-endian: 00 04 00 00 reads as 1024. The figure comes
  // from the client, so Handle uses it as a hint for the first allocation.
  if (Packed.size() < 18) return 0;
  const auto* t = reinterpret_cast<const uint8_t*>(Packed.data() + Packed.size() - 4);
  return size_t{t[0]} | size_t{t[1]} << 8 | size_t{t[2]} << 16 | size_t{t[3]} << 24;
}

std::string AllowField(const THttpMethods& Allowed) {
  std::string allow;
  if (Allowed.Contains(THttpMethod::hmGet)) allow = "GET";
  if (Allowed.Contains(THttpMethod::hmPost)) allow += allow.empty() ? "POST" : ", POST";
  return allow;
}

}  // namespace

// The first parameter of that name wins. Unlike header fields, names are compared with case, and a
// missing one looks the same as an empty one.
std::string TCoreHttpRequest::Param(std::string_view Name) const {
  for (const auto& [name, value] : Params)
    if (name == Name) return value;
  return {};
}

// ---- the engine: one event loop over every socket, a pool of workers for the handlers --------

class TCoreHttpServer::TEngine {
 public:
  TEngine(TCoreHttpServer& Owner, const TCoreHttpLimits& Limits, bool KeepAlive,
          std::vector<TFd> Listeners);
  ~TEngine();
  TEngine(const TEngine&) = delete;
  TEngine& operator=(const TEngine&) = delete;

 private:
  // A request usually goes csIdle, csHead, csChecking, csBody, csHandling, csWriting and back to
  // csIdle, or to csLinger when the connection is to end. Without a login or a body those steps
  // are skipped. State is changed on the loop thread alone, so it needs no lock.
  enum class TState : uint8_t {
    csIdle,       // no byte of a request yet
    csHead,       // part of a request head
    csLoginWait,  // its login check waits for the source's next slot
    csChecking,   // a worker runs the login check
    csBody,       // reading the body
    csHandling,   // a worker runs the handler
    csWriting,    // the answer is leaving
    csLinger,     // answered and shut for writing; the rest of the input is dropped
  };

  // Belongs to the loop thread. Workers get copies or moved parts and the Id, not a reference,
  // because the connection may be closed while they run.
  struct TConnection {
    uint64_t Id = 0;
    TFd Socket;
    std::string RemoteIP;
    std::string Source;  // for the login guard
    TState State = TState::csIdle;
    uint32_t Events = 0;  // the epoll interest registered
    // Set by Close; the object itself lives until the end of the loop pass, so callers that still
    // hold a reference can test this.
    bool Closed = false;
    bool PeerClosed = false;  // the client sent its FIN
    TTime LastProgress{};
    TTime HeadStart{};
    TTime Deadline{};  // csLoginWait: the slot; csLinger: the end
    int Requests = 0;
    std::string In;  // received, not yet taken from In[InPos]
    size_t InPos = 0;
    std::string Out;  // the answer leaving from Out[OutPos]
    size_t OutPos = 0;
    bool CloseAfterWrite = false;
    size_t Lingered = 0;
    // The request in progress.
    THttpRequestHead Head;
    THttpMethod Method = THttpMethod::hmGet;
    TCoreHttpRequest Request;
    bool KeepAlive = false;
    bool OmitBody = false;     // HEAD
    // Forces the connection to end after an early answer, since unread body bytes would be parsed
    // as the next request. Also set after a bad or timed-out head.
    bool BodyPending = false;  // a body was announced and is not read in full
    uint64_t BodyLeft = 0;
    std::optional<THttpChunkedDecoder> Chunked;
    TReservation Reserved;
  };

  // Everything a worker needs to run the handler and build the answer without touching the
  // connection.
  struct THandleJob {
    uint64_t Id = 0;
    THttpMethod Method = THttpMethod::hmGet;
    TCoreHttpRequest Request;
    std::string ContentEncoding;
    std::string AcceptEncoding;
    bool KeepAlive = false;
    int RequestsLeft = 0;
    bool OmitBody = false;
    TReservation Reserved;
  };

  // IsCheck says which members count: the login results, or the finished bytes and whether to
  // close after them.
  struct TCompletion {
    uint64_t Id = 0;
    bool IsCheck = false;
    bool Accepted = false;    // check
    bool CheckFailed = false;  // check raised
    int AuthID = 0;
    std::string Bytes;  // handle: the whole answer
    bool Close = false;
  };

  static constexpr uint64_t kWakeId = 0;
  // The id in an epoll event tells its source: 0 is the wake-up, listener i has i + 1, and
  // connections count up from 2^32. Connection ids are not reused, so a late event or completion
  // cannot hit a newer connection.
  static constexpr uint64_t kFirstConnectionId = uint64_t{1} << 32;

  void Run();
  void Wake();
  void BeginStop();
  void Accept(size_t Listener);
  bool EvictOne();
  void PauseAccepting();
  void ResumeAccepting();
  void OnEvent(TConnection& C, uint32_t Events);
  void Read(TConnection& C);
  void Advance(TConnection& C);
  void OnHead(TConnection& C);
  void StartBody(TConnection& C);
  bool ReadBody(TConnection& C);
  void DispatchCheck(TConnection& C);
  void DispatchHandle(TConnection& C);
  void OnCompletion(TCompletion& D);
  void Answer(TConnection& C, TAnswer A);
  void StartWrite(TConnection& C, std::string Bytes, bool Close);
  void Write(TConnection& C);
  void StartLinger(TConnection& C);
  void Linger(TConnection& C);
  void Close(TConnection& C);
  void Interest(TConnection& C, uint32_t Events);
  void Sweep();
  void ReportFailedLogins(const std::string& Source, unsigned Count);

  // Worker side.
  void Post(std::function<void()> Task);
  void WorkerLoop();
  TCompletion Handle(THandleJob& Job);
  void Complete(TCompletion D);

  TCoreHttpServer& Owner;
  // Copies taken at start; changing the server's settings later does not reach a running engine.
  const TCoreHttpLimits Limits;
  const THttpHeadLimits HeadLimits;
  const bool KeepAliveOn;
  const THttpMethods Allowed;
  const THttpMethods Auth;
  const bool Compress;
  size_t MaxConnections;
  TByteBudget Budget;

  // Loop thread only.
  std::vector<char> ReadBuffer = std::vector<char>(kReadChunk);
  std::vector<TFd> Listeners;
  bool AcceptPaused = false;
  TTime AcceptPausedUntil{};
  TFd Epoll;
  TFd WakeFd;
  std::unordered_map<uint64_t, std::unique_ptr<TConnection>> Connections;
  // Ids closed during this pass. Erasing waits until its end because Close is called while
  // Connections is being iterated.
  std::vector<uint64_t> Dead;
  uint64_t NextId = kFirstConnectionId;
  THttpLoginGuard Guard;
  TTime Now{};
  TTime NextSweep{};
  TTime NextReports{};
  // The loop's note that BeginStop has run, while Stopping is the request for it from the
  // destructor's thread.
  bool StopSeen = false;

  std::atomic<bool> Stopping{false};

  std::mutex DoneLock;
  std::vector<TCompletion> Done;  // guarded by DoneLock

  std::mutex TaskLock;
  std::condition_variable TaskReady;
  std::deque<std::function<void()>> Tasks;  // guarded by TaskLock
  bool WorkersStop = false;                 // guarded by TaskLock
  std::vector<std::thread> Workers;

  std::thread LoopThread;
};

TCoreHttpServer::TEngine::TEngine(TCoreHttpServer& Owner, const TCoreHttpLimits& L, bool KeepAlive,
                                  std::vector<TFd> ListenSockets)
    : Owner(Owner),
      Limits(L),
      HeadLimits{L.MaxRequestLine, L.MaxHeaderBytes, L.MaxHeaderCount},
      KeepAliveOn(KeepAlive),
      Allowed(Owner.AllowedMethods),
      Auth(Owner.AuthMethods),
      Compress(Owner.Compress),
      MaxConnections(std::max<size_t>(1, L.MaxConnections)),
      Budget(L.MaxPendingBytes),
      Listeners(std::move(ListenSockets)),
      Guard(L.LoginFreeFailures, L.LoginDelay) {
  rlimit files{};
  // Leaves 64 descriptors of the process limit for everything that is not a connection. With a
  // limit of 1024, at most 960 connections are held, even if the settings ask for more.
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
      files.rlim_cur > 128)
    MaxConnections = std::min<size_t>(MaxConnections, files.rlim_cur - 64);

  Epoll = TFd(epoll_create1(EPOLL_CLOEXEC));
  // Must be non-blocking: Run reads it until it fails, and a blocking read would stop the loop
  // there.
  WakeFd = TFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (Epoll.Get() < 0 || WakeFd.Get() < 0) RaiseHardFmt("HTTP server: %s", std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  epoll_ctl(Epoll.Get(), EPOLL_CTL_ADD, WakeFd.Get(), &ev);
  // Registers the listeners for the first time, before a second thread exists.
  ResumeAccepting();

  const unsigned threads = std::max(1u, L.ThreadCount);
  for (unsigned i = 0; i < threads; ++i) Workers.emplace_back([this] { WorkerLoop(); });
  // Started last, when the members that Run uses are set up.
  LoopThread = std::thread([this] { Run(); });
}

// The order matters. The loop leaves once no connection remains, and for requests in hand it needs
// the workers' completions, so the workers are stopped after it. Stopping them first could leave
// the loop waiting for good.
TCoreHttpServer::TEngine::~TEngine() {
  Stopping = true;
  Wake();
  if (LoopThread.joinable()) LoopThread.join();
  {
    std::lock_guard guard(TaskLock);
    WorkersStop = true;
  }
  TaskReady.notify_all();
  for (std::thread& t : Workers) t.join();
}

void TCoreHttpServer::TEngine::Wake() {
  const uint64_t one = 1;
  // Adds 1 to the eventfd counter. Several wake-ups before the loop gets there merge into one,
  // which is enough because it takes the whole Done list.
  [[maybe_unused]] const ssize_t n = ::write(WakeFd.Get(), &one, sizeof one);
}

void TCoreHttpServer::TEngine::Run() {
  epoll_event events[256];
  Now = TClock::now();
  NextSweep = Now + kSweepPeriod;
  NextReports = Now + std::chrono::seconds(1);
  while (true) {
    // Deadlines belong to connections, so with none the loop may sleep for a second and still
    // wakes for the login reports.
    const int timeout = Connections.empty() ? 1000 : static_cast<int>(kSweepPeriod.count());
    const int n = epoll_wait(Epoll.Get(), events, 256, timeout);
    Now = TClock::now();
    for (int i = 0; i < n; ++i) {
      // An earlier event of the same pass may have closed a connection, for example through
      // EvictOne, so Closed is tested as well as the lookup. When epoll_wait fails n is -1 and
      // this loop is skipped.
      const uint64_t id = events[i].data.u64;
      if (id == kWakeId) {
        uint64_t count;
        while (::read(WakeFd.Get(), &count, sizeof count) > 0) {
        }
      } else if (id < kFirstConnectionId) {
        Accept(static_cast<size_t>(id - 1));
      } else if (auto it = Connections.find(id); it != Connections.end() && !it->second->Closed) {
        OnEvent(*it->second, events[i].events);
      }
    }
    std::vector<TCompletion> done;
    {
      // Swapped out so that workers are not blocked while the answers are written. The wake-up was
      // drained before this point: a completion added after the swap makes the eventfd readable
      // again and the next epoll_wait returns at once.
      std::lock_guard guard(DoneLock);
      done.swap(Done);
    }
    for (TCompletion& d : done) OnCompletion(d);
    if (Stopping && !StopSeen) BeginStop();
    if (Now >= NextSweep) {
      Sweep();
      NextSweep = Now + kSweepPeriod;
    }
    // No reference to a connection is held at this point, so the closed ones can go.
    for (uint64_t id : Dead) Connections.erase(id);
    Dead.clear();
    if (StopSeen && Connections.empty()) return;
  }
}

// Runs once on the loop thread. Closing while iterating works because Close just marks the entry
// and notes its id.
void TCoreHttpServer::TEngine::BeginStop() {
  StopSeen = true;
  for (TFd& l : Listeners) {
    epoll_ctl(Epoll.Get(), EPOLL_CTL_DEL, l.Get(), nullptr);
    l.Close();
  }
  // Connections with nothing in hand end now; the others once their answer has left.
  for (auto& [id, c] : Connections) {
    switch (c->State) {
      case TState::csChecking:
      case TState::csHandling:
      case TState::csWriting: break;
      default: Close(*c);
    }
  }
}

// With no descriptor left, a pending client keeps the listener readable and the loop would spin on
// it. The listeners leave epoll for 100 ms, after which Sweep puts them back.
void TCoreHttpServer::TEngine::PauseAccepting() {
  for (TFd& l : Listeners) epoll_ctl(Epoll.Get(), EPOLL_CTL_DEL, l.Get(), nullptr);
  AcceptPaused = true;
  AcceptPausedUntil = Now + std::chrono::milliseconds(100);
}

void TCoreHttpServer::TEngine::ResumeAccepting() {
  for (size_t i = 0; i < Listeners.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i + 1;
    epoll_ctl(Epoll.Get(), EPOLL_CTL_ADD, Listeners[i].Get(), &ev);
  }
  AcceptPaused = false;
}

void TCoreHttpServer::TEngine::Accept(size_t L) {
  if (L >= Listeners.size() || Listeners[L].Get() < 0) return;
  // At most 64 clients in one go, so that a rush of them does not starve the open connections.
  // Epoll is level-triggered here and reports the rest on the next pass.
  for (int k = 0; k < 64; ++k) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int fd = accept4(Listeners[L].Get(), reinterpret_cast<sockaddr*>(&address), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Close releases the descriptor at once, so after an eviction the next accept4 can succeed.
      if ((errno == EMFILE || errno == ENFILE) && EvictOne()) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        PauseAccepting();
      return;
    }
    TFd socket(fd);
    // Entries closed in this pass are still in the map until its end, so they are subtracted.
    if (Connections.size() - Dead.size() >= MaxConnections && !EvictOne()) {
      // Everyone is being served: say so rather than leave the client hanging.
      TAnswer busy;
      busy.Status = 503;
      busy.Text = kBusy;
      const std::string bytes = Serialise(busy, false, 0, 0, false);
      // A single attempt that does not block; whatever was sent, the TFd closes the socket on
      // continue.
      [[maybe_unused]] const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      continue;
    }
    const int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto c = std::make_unique<TConnection>();
    c->Id = NextId++;
    c->Socket = std::move(socket);
    c->RemoteIP = AddressText(address);
    c->Source = THttpLoginGuard::SourceOf(c->RemoteIP);
    c->LastProgress = Now;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = c->Id;
    // On failure the unique_ptr destroys the connection and its TFd closes the socket.
    if (epoll_ctl(Epoll.Get(), EPOLL_CTL_ADD, fd, &ev) != 0) continue;
    c->Events = EPOLLIN;
    Connections.emplace(c->Id, std::move(c));
  }
}

// The connection that has waited longest without a request being served makes room.
bool TCoreHttpServer::TEngine::EvictOne() {
  TConnection* oldest = nullptr;
  for (auto& [id, c] : Connections) {
    if (c->Closed) continue;
    // A connection in one of these states has no body upload, worker or unsent answer that closing
    // would cut off.
    const bool waiting = c->State == TState::csIdle || c->State == TState::csHead ||
                         c->State == TState::csLoginWait || c->State == TState::csLinger;
    if (waiting && (!oldest || c->LastProgress < oldest->LastProgress)) oldest = c.get();
  }
  if (!oldest) return false;
  Close(*oldest);
  return true;
}

void TCoreHttpServer::TEngine::Interest(TConnection& C, uint32_t Events) {
  // Saves the system call when nothing changes. With an interest of 0 epoll still reports errors
  // and hang-ups, which OnEvent handles.
  if (C.Closed || C.Events == Events) return;
  epoll_event ev{};
  ev.events = Events;
  ev.data.u64 = C.Id;
  epoll_ctl(Epoll.Get(), EPOLL_CTL_MOD, C.Socket.Get(), &ev);
  C.Events = Events;
}

// May be called more than once. The descriptor and the budget share go back now, the object later.
// A job still with a worker keeps its own reservation, and its completion is dropped in
// OnCompletion.
void TCoreHttpServer::TEngine::Close(TConnection& C) {
  if (C.Closed) return;
  epoll_ctl(Epoll.Get(), EPOLL_CTL_DEL, C.Socket.Get(), nullptr);
  C.Socket.Close();
  C.Closed = true;
  C.Reserved = TReservation();
  Dead.push_back(C.Id);
}

void TCoreHttpServer::TEngine::OnEvent(TConnection& C, uint32_t Events) {
  if (Events & EPOLLERR) return Close(C);
  if ((Events & EPOLLOUT) && C.State == TState::csWriting) {
    Write(C);
    // Input that arrived behind the answered request is already in C.In, so epoll gives no event
    // for it; it has to be parsed from here.
    if (!C.Closed && C.State == TState::csIdle) Advance(C);
    return;
  }
  if (Events & (EPOLLIN | EPOLLHUP)) {
    switch (C.State) {
      case TState::csIdle:
      case TState::csHead:
      case TState::csBody: return Read(C);
      case TState::csLinger: return Linger(C);
      default:
        // In the other states nothing is read, so a hang-up on both sides is the sign that no one
        // is left to take the answer.
        if (Events & EPOLLHUP) Close(C);
    }
  }
}

void TCoreHttpServer::TEngine::Read(TConnection& C) {
  // Enough input is held to finish any head or to make progress on a body; the rest waits in
  // the kernel, which slows a fast sender down instead of growing our buffer.
  const size_t cap = std::max(HeadLimits.MaxRequestLine + HeadLimits.MaxHeaderBytes + 4, size_t{1} << 20);
  bool eof = false;
  while (C.In.size() - C.InPos < cap) {
    // The taken part is cut off once it makes up at least half of the buffer, so the bytes moved
    // stay in proportion to the bytes received.
    if (C.InPos > 0 && C.InPos * 2 >= C.In.size()) {
      C.In.erase(0, C.InPos);
      C.InPos = 0;
    }
    // Into the loop's own buffer first, so that a connection holds only what it was sent.
    const ssize_t n = ::recv(C.Socket.Get(), ReadBuffer.data(), ReadBuffer.size(), 0);
    if (n > 0) {
      C.In.append(ReadBuffer.data(), static_cast<size_t>(n));
      C.LastProgress = Now;
      // A short read suggests that the socket is empty. If it is not, the next epoll_wait reports
      // it again.
      if (static_cast<size_t>(n) < ReadBuffer.size()) break;
      continue;
    }
    if (n == 0) {
      eof = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return Close(C);
  }
  // Acknowledge at once instead of after the delayed-ACK time: a client that writes its head
  // and body in two pieces with Nagle's algorithm on (many libraries do) holds the body back
  // until the head is acknowledged, which otherwise costs it 40 ms a request. The kernel drops
  // back to delayed acknowledgements on its own, so this is renewed with every read.
  if (!C.Closed) {
    const int yes = 1;
    setsockopt(C.Socket.Get(), IPPROTO_TCP, TCP_QUICKACK, &yes, sizeof yes);
  }
  // Comes before the end of input is acted on: a client may send a whole request, shut its sending
  // side and still wait for the answer.
  Advance(C);
  if (eof && !C.Closed) {
    // StartLinger closes at once when this is set. At the end of input the socket stays readable,
    // so keeping EPOLLIN would wake the loop again and again.
    C.PeerClosed = true;
    // Nothing complete to answer: a client that hung up mid-request gets nothing.
    if (C.State == TState::csIdle || C.State == TState::csHead || C.State == TState::csBody)
      Close(C);
    else
      Interest(C, C.State == TState::csWriting ? uint32_t{EPOLLOUT} : 0u);
  }
}

// Moves the connection as far as the bytes in C.In allow, over several requests if the client sent
// them back to back. It returns when more input is needed or when a worker, a timer or the socket
// has to act next.
void TCoreHttpServer::TEngine::Advance(TConnection& C) {
  while (!C.Closed) {
    switch (C.State) {
      case TState::csIdle:
      case TState::csHead: {
        if (C.InPos == C.In.size()) {
          C.In.clear();
          C.InPos = 0;
          Interest(C, EPOLLIN);
          return;
        }
        if (C.State == TState::csIdle) {
          C.State = TState::csHead;
          // Counted from the first byte and not renewed by later ones, so a head that trickles in
          // still meets HeadTimeout.
          C.HeadStart = Now;
        }
        size_t headSize = 0;
        THttpError error;
        // A view into C.In, to be left alone after OnHead or Answer, since writing the answer may
        // clear or free that buffer. Parsing starts from the beginning of the head on each call.
        const std::string_view input(C.In.data() + C.InPos, C.In.size() - C.InPos);
        switch (ParseRequestHead(input, HeadLimits, C.Head, headSize, error)) {
          case THttpParse::hpIncomplete:
            Interest(C, EPOLLIN);
            return;
          case THttpParse::hpError: {
            // Where this request would have ended is unknown: the connection ends with it.
            C.BodyPending = true;
            TAnswer a;
            a.Status = error.Status;
            a.Text = error.Text;
            Answer(C, std::move(a));
            break;
          }
          case THttpParse::hpComplete:
            // Moved past the head first, because StartBody and ReadBody take what lies at InPos as
            // the body.
            C.InPos += headSize;
            OnHead(C);
            break;
        }
        break;
      }
      case TState::csBody:
        if (!ReadBody(C)) return;
        break;
      default:
        return;
    }
  }
}

// Settles what the head alone can decide, in the order method, announced size, login, so that a
// refused request costs no body transfer or budget.
void TCoreHttpServer::TEngine::OnHead(TConnection& C) {
  ++C.Requests;
  const THttpRequestHead& h = C.Head;
  C.BodyPending = h.Framing != THttpBodyFraming::bfNone;
  // With KeepAliveMaxCount 100, request 99 may leave the connection open and request 100 ends it.
  C.KeepAlive = KeepAliveOn && h.KeepAlive && C.Requests < Limits.KeepAliveMaxCount && !Stopping;
  C.OmitBody = h.Method == "HEAD";
  C.Chunked.reset();
  C.BodyLeft = 0;

  const auto method = MethodOf(h.Method);
  if (!method || !Allowed.Contains(*method)) {
    TAnswer a;
    if (IsKnownMethod(h.Method)) {
      a.Status = 405;
      a.Text = kMethodNotAllowed;
      a.Fields.emplace_back("Allow", AllowField(Allowed));
    } else {
      a.Status = 501;
      a.Text = kMethodNotImplemented;
    }
    return Answer(C, std::move(a));
  }
  C.Method = *method;
  // A chunked body has no size yet; its decoder gets the same limit in StartBody.
  if (h.Framing == THttpBodyFraming::bfLength && h.ContentLength > Limits.MaxBodySize) {
    TAnswer a;
    a.Status = 413;
    a.Text = kBodyTooLarge;
    return Answer(C, std::move(a));
  }

  C.Request = TCoreHttpRequest();
  C.Request.URI = h.Target;
  C.Request.Document = h.Path;
  C.Request.RemoteIP = C.RemoteIP;
  C.Request.Params = HttpParseQuery(h.Query);
  // With no method set to need a login, the request goes straight to its body.
  if (Auth.Empty()) return StartBody(C);

  std::string user = C.Request.Param("user");
  std::string pass = C.Request.Param("pass");
  const bool hasAuthorization = h.HasHeader("Authorization");
  // A request without credentials is told to log in and does not count as a failed login, since
  // the guard is not asked.
  if (!hasAuthorization && user.empty()) {
    TAnswer a;
    a.Status = 401;
    a.Text = kLoginRequired;
    return Answer(C, std::move(a));
  }
  if (hasAuthorization) {
    std::string headerUser, headerPass;
    // Credentials from the field replace those from the query. If the field cannot be read, the
    // query's values, perhaps empty, go to the check.
    if (ParseBasicAuth(h.Header("Authorization"), headerUser, headerPass)) {
      user = std::move(headerUser);
      pass = std::move(headerPass);
    }
  }
  C.Request.User = std::move(user);
  C.Request.Pass = std::move(pass);
  const TTime slot = Guard.NextCheck(C.Source, Now);
  // The guard put the check off. Nothing is read meanwhile, and Sweep sends the check to a worker
  // once the slot has come.
  if (slot > Now) {
    C.State = TState::csLoginWait;
    C.Deadline = slot;
    Interest(C, 0);
    return;
  }
  DispatchCheck(C);
}

// Entered when no login is needed or after it was accepted, so memory for a body is committed at
// this point and not earlier.
void TCoreHttpServer::TEngine::StartBody(TConnection& C) {
  const THttpRequestHead& h = C.Head;
  if (h.Framing == THttpBodyFraming::bfNone) return DispatchHandle(C);
  C.Reserved = TReservation(Budget);
  if (h.Framing == THttpBodyFraming::bfLength) {
    // The whole announced length is reserved before the first byte is read, so a body that was
    // admitted cannot run out of budget halfway. A chunked body is charged in ReadBody as it
    // grows.
    if (!C.Reserved.GrowTo(h.ContentLength)) {
      TAnswer a;
      a.Status = 503;
      a.Text = kBusy;
      return Answer(C, std::move(a));
    }
    C.BodyLeft = h.ContentLength;
    C.Request.Body.reserve(h.ContentLength);
  } else {
    C.Chunked.emplace(Limits.MaxBodySize, 4096, Limits.MaxHeaderBytes);
  }
  // If body bytes are already here the client did not wait, and the interim answer would serve
  // nothing.
  if (h.ExpectContinue && C.InPos == C.In.size()) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    const ssize_t n = ::send(C.Socket.Get(), kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // A cut-off interim answer would garble the real one that follows, so the connection ends.
    if (n != static_cast<ssize_t>(kContinue.size())) return Close(C);
  }
  C.State = TState::csBody;
  // Time spent on the login does not count against ReadTimeout. Both callers lead into Advance
  // next, which reads the body bytes that came along with the head.
  C.LastProgress = Now;
  Interest(C, EPOLLIN);
}

// True when the body is complete (or refused) and the connection has moved on.
bool TCoreHttpServer::TEngine::ReadBody(TConnection& C) {
  const std::string_view input(C.In.data() + C.InPos, C.In.size() - C.InPos);
  if (!C.Chunked) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(C.BodyLeft, input.size()));
    C.Request.Body.append(input.substr(0, n));
    C.InPos += n;
    C.BodyLeft -= n;
    if (C.BodyLeft > 0) {
      Interest(C, EPOLLIN);
      return false;
    }
  } else {
    size_t used = 0;
    THttpError error;
    // Decoded data goes straight to the end of the body, and the budget is then raised to the new
    // size. The budget test comes before the one for hpIncomplete, so each piece is charged as it
    // arrives.
    const THttpParse r = C.Chunked->Feed(input, used, C.Request.Body, error);
    C.InPos += used;
    TAnswer a;
    if (r == THttpParse::hpError) {
      a.Status = error.Status;
      a.Text = error.Text;
    } else if (!C.Reserved.GrowTo(C.Request.Body.size())) {
      a.Status = 503;
      a.Text = kBusy;
    } else if (r == THttpParse::hpIncomplete) {
      Interest(C, EPOLLIN);
      return false;
    }
    if (a.Status != 200) {
      Answer(C, std::move(a));
      return true;
    }
  }
  if (C.InPos == C.In.size()) {
    C.In.clear();
    C.InPos = 0;
  }
  C.BodyPending = false;
  DispatchHandle(C);
  return true;
}

void TCoreHttpServer::TEngine::DispatchCheck(TConnection& C) {
  C.State = TState::csChecking;
  Interest(C, 0);
  // User and password are copied because the connection may be gone when the worker gets to them.
  // The destructor joins the workers, so this outlives the task.
  Post([this, id = C.Id, method = C.Method, user = C.Request.User, pass = C.Request.Pass] {
    TCompletion d;
    d.Id = id;
    d.IsCheck = true;
    try {
      int authID = 0;
      d.Accepted = method == THttpMethod::hmGet ? Owner.CheckGetLogin(user, pass, authID)
                                                : Owner.CheckPostLogin(user, pass, authID);
      d.AuthID = authID;
    } catch (...) {
      // A completion is sent in any case: Sweep sets no time limit for csChecking, so a lost one
      // would leave the connection hanging.
      d.CheckFailed = true;
    }
    Complete(std::move(d));
  });
}

void TCoreHttpServer::TEngine::DispatchHandle(TConnection& C) {
  C.State = TState::csHandling;
  Interest(C, 0);
  // Shared because std::function needs a copyable callable, and the job's reservation can only be
  // moved.
  auto job = std::make_shared<THandleJob>();
  job->Id = C.Id;
  job->Method = C.Method;
  job->Request = std::move(C.Request);
  job->ContentEncoding = C.Head.Header("Content-Encoding");
  job->AcceptEncoding = C.Head.Header("Accept-Encoding");
  job->KeepAlive = C.KeepAlive;
  job->RequestsLeft = Limits.KeepAliveMaxCount - C.Requests;
  job->OmitBody = C.OmitBody;
  // The share goes with the body, which stays charged until the worker is done even if the client
  // leaves.
  job->Reserved = std::move(C.Reserved);
  C.Request = TCoreHttpRequest();
  Post([this, job] { Complete(Handle(*job)); });
}

void TCoreHttpServer::TEngine::OnCompletion(TCompletion& D) {
  const auto it = Connections.find(D.Id);
  // The client left while the worker was busy; its result is dropped.
  if (it == Connections.end() || it->second->Closed) return;
  TConnection& c = *it->second;
  if (!D.IsCheck) {
    StartWrite(c, std::move(D.Bytes), D.Close);
    if (!c.Closed && c.State == TState::csIdle) Advance(c);
    return;
  }
  // An accepted login would start new work, so the connection ends here during a stop. Handler
  // answers, dealt with above, are still sent.
  if (Stopping) return Close(c);
  TAnswer a;
  // A check that threw gets 500 and is not counted as a failed login.
  if (D.CheckFailed) {
    a.Status = 500;
    a.Text = kInternal;
    return Answer(c, std::move(a));
  }
  if (!D.Accepted) {
    // The guard counts each failure but returns a count only when one is to be logged now; the
    // others follow from Sweep through DueReports.
    if (const auto count = Guard.Failed(c.Source, Now)) ReportFailedLogins(c.Source, *count);
    a.Status = 403;
    a.Text = kForbidden;
    Answer(c, std::move(a));
  } else {
    c.Request.AuthID = D.AuthID;
    StartBody(c);
  }
  // Body bytes may already be in C.In, and after a refusal that left the connection open so may
  // the next request.
  if (!c.Closed) Advance(c);
}

void TCoreHttpServer::TEngine::ReportFailedLogins(const std::string& Source, unsigned Count) {
  if (Count == 1)
    CoreLog(TLogItemSeverity::isWarning, Format("Failed login from %s", Source.c_str()));
  else
    CoreLog(TLogItemSeverity::isWarning,
            Format("Failed logins from %s: %u since the last report", Source.c_str(), Count));
}

// Sends an answer made on the loop itself, without a worker. The connection stays open only if the
// request allowed it, no body is left unread and no stop is under way.
void TCoreHttpServer::TEngine::Answer(TConnection& C, TAnswer A) {
  const bool keep = C.KeepAlive && !C.BodyPending && !Stopping;
  if (A.Status == 405 && std::none_of(A.Fields.begin(), A.Fields.end(),
                                      [](const auto& f) { return f.first == "Allow"; }))
    A.Fields.emplace_back("Allow", AllowField(Allowed));
  std::string bytes = Serialise(A, keep, Limits.KeepAliveTimeoutSec,
                                Limits.KeepAliveMaxCount - C.Requests, C.OmitBody);
  C.Reserved = TReservation();
  StartWrite(C, std::move(bytes), !keep);
}

void TCoreHttpServer::TEngine::StartWrite(TConnection& C, std::string Bytes, bool CloseAfter) {
  C.State = TState::csWriting;
  C.Out = std::move(Bytes);
  C.OutPos = 0;
  C.CloseAfterWrite = CloseAfter;
  C.LastProgress = Now;
  // Tried at once: a small answer usually fits the socket buffer and needs no further event. The
  // state may therefore be csIdle or csLinger, or the connection closed, on return.
  Write(C);
}

void TCoreHttpServer::TEngine::Write(TConnection& C) {
  while (C.OutPos < C.Out.size()) {
    const ssize_t n =
        ::send(C.Socket.Get(), C.Out.data() + C.OutPos, C.Out.size() - C.OutPos, MSG_NOSIGNAL);
    if (n > 0) {
      C.OutPos += static_cast<size_t>(n);
      // Renewed with each piece that leaves, so WriteTimeout measures a stall and not the length
      // of the whole transfer.
      C.LastProgress = Now;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Interest(C, EPOLLOUT);
    return Close(C);
  }
  // The swap frees the memory, where clear would keep the capacity for as long as the connection
  // stays open.
  std::string().swap(C.Out);
  C.OutPos = 0;
  if (C.CloseAfterWrite || C.PeerClosed || Stopping) return StartLinger(C);
  C.Head = THttpRequestHead();
  // Does not call Advance itself; the callers do, which keeps a row of waiting requests from
  // nesting calls ever deeper.
  C.State = TState::csIdle;
  C.LastProgress = Now;
  // An idle connection keeps no buffer a large request left behind.
  if (C.InPos == C.In.size() && C.In.capacity() > kReadChunk) {
    std::string().swap(C.In);
    C.InPos = 0;
  }
  Interest(C, EPOLLIN);
}

// Shutting the sending side tells the client that the answer is complete, while the socket stays
// open to drain its input. A client that has already finished sending leaves nothing to drain.
void TCoreHttpServer::TEngine::StartLinger(TConnection& C) {
  if (C.PeerClosed) return Close(C);
  ::shutdown(C.Socket.Get(), SHUT_WR);
  C.State = TState::csLinger;
  C.Deadline = Now + kLingerTime;
  C.In.clear();
  C.InPos = 0;
  Interest(C, EPOLLIN);
}

void TCoreHttpServer::TEngine::Linger(TConnection& C) {
  char buffer[16384];
  while (true) {
    const ssize_t n = ::recv(C.Socket.Get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      C.Lingered += static_cast<size_t>(n);
      // The count runs over the whole linger phase, so a client that keeps sending is cut off
      // after 1 MiB even before the deadline.
      if (C.Lingered > kLingerBytes) return Close(C);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    return Close(C);
  }
}

// Applies the deadlines of the connections by state. The calls made in this loop neither add to
// Connections nor erase from it, so the iteration stays valid.
void TCoreHttpServer::TEngine::Sweep() {
  const auto idle = std::chrono::seconds(std::max(1, Limits.KeepAliveTimeoutSec));
  for (auto& [id, p] : Connections) {
    TConnection& c = *p;
    if (c.Closed) continue;
    switch (c.State) {
      case TState::csIdle:
        if (StopSeen || Now - c.LastProgress >= idle) Close(c);
        break;
      case TState::csHead:
      case TState::csBody:
        if (StopSeen) {
          Close(c);
        } else if (Now - c.LastProgress >= Limits.ReadTimeout ||
                   (c.State == TState::csHead && Now - c.HeadStart >= Limits.HeadTimeout)) {
          // The rest of the request may still arrive, so the connection must not be reused.
          c.BodyPending = true;
          TAnswer a;
          a.Status = 408;
          a.Text = kTimeout;
          Answer(c, std::move(a));
        }
        break;
      case TState::csLoginWait:
        if (StopSeen)
          Close(c);
        else if (Now >= c.Deadline)
          DispatchCheck(c);
        break;
      case TState::csWriting:
        if (Now - c.LastProgress >= Limits.WriteTimeout) Close(c);
        break;
      case TState::csLinger:
        if (Now >= c.Deadline) Close(c);
        break;
      // No limit here: a handler may take as long as it needs, and its completion moves the
      // connection on.
      case TState::csChecking:
      case TState::csHandling:
        break;
    }
  }
  if (AcceptPaused && !StopSeen && Now >= AcceptPausedUntil) ResumeAccepting();
  if (Now >= NextReports) {
    // Failures held back since the last log line are reported from here, looked for about once a
    // second.
    for (const auto& [source, count] : Guard.DueReports(Now)) ReportFailedLogins(source, count);
    NextReports = Now + std::chrono::seconds(1);
  }
}

// ---- workers ---------------------------------------------------------------------------------

void TCoreHttpServer::TEngine::Post(std::function<void()> Task) {
  {
    std::lock_guard guard(TaskLock);
    Tasks.push_back(std::move(Task));
  }
  TaskReady.notify_one();
}

void TCoreHttpServer::TEngine::WorkerLoop() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock guard(TaskLock);
      // Checked under the lock, so a task posted or a stop requested just before the wait is not
      // missed.
      TaskReady.wait(guard, [this] { return WorkersStop || !Tasks.empty(); });
      // Reached with an empty queue only on a stop, so tasks still queued are run before the
      // worker leaves.
      if (Tasks.empty()) return;
      task = std::move(Tasks.front());
      Tasks.pop_front();
    }
    // Run without the lock, or one handler would hold up the whole pool.
    task();
  }
}

void TCoreHttpServer::TEngine::Complete(TCompletion D) {
  {
    std::lock_guard guard(DoneLock);
    Done.push_back(std::move(D));
  }
  // Wakes after the push, so the loop finds the entry when it looks.
  Wake();
}

// Runs on a worker: inflates a gzip POST body, calls the handler and builds the whole answer.
// Exceptions from these steps become answers, because the connection waits for a completion.
TCoreHttpServer::TEngine::TCompletion TCoreHttpServer::TEngine::Handle(THandleJob& Job) {
  TCoreHttpRequest& request = Job.Request;
  TCoreHttpResponse response;
  TAnswer a;
  try {
    try {
      if (Job.Method == THttpMethod::hmPost && SameText(Job.ContentEncoding, "gzip")) {
        // The gzip trailer tells the inflated size (modulo 2^32): one allocation of that size,
        // up to the limit, instead of doubling and copying. A trailer that lies only costs
        // the growth. The budget counts what is allocated.
        std::string inflated;
        // Separate from Job.Reserved, because the packed and the inflated body exist side by side
        // until the end of the unpacking.
        TReservation more(Budget);
        bool busy = false;
        const auto allocate = [&](size_t Capacity) {
          // The budget is asked before memory is allocated, so a refusal costs nothing.
          if (!more.GrowTo(Capacity)) return false;
          inflated.reserve(Capacity);
          return true;
        };
        const size_t announced = GzipInflatedSizeOf(request.Body);
        // An announced size of 300 bytes gives 64 KiB, and one beyond MaxInflatedSize is cut to
        // that limit.
        if (!allocate(std::min(std::max<size_t>(announced, 64u << 10), Limits.MaxInflatedSize)))
          RaiseStatus(503, kBusy);
        const bool complete = GzipUnpackBounded(
            request.Body, Limits.MaxInflatedSize, [&](const char* Data, size_t Size) {
              // Grows to twice the capacity or to what the piece needs, whichever is more. With 64
              // KiB allocated, 60 KiB used and 16 KiB to add, the new capacity is 128 KiB.
              if (inflated.size() + Size > inflated.capacity() &&
                  !allocate(std::min(std::max(inflated.capacity() * 2, inflated.size() + Size),
                                     Limits.MaxInflatedSize))) {
                busy = true;
                return false;
              }
              inflated.append(Data, Size);
              return true;
            });
        // Tested first, since a refused allocation also stops the unpacking and would otherwise be
        // reported as a body that is too large.
        if (busy) RaiseStatus(503, kBusy);
        if (!complete) RaiseStatus(413, kBodyTooLarge);
        request.Body = std::move(inflated);
        // The move assignment gives back the packed body's share and keeps the inflated one's.
        Job.Reserved = std::move(more);
      }
    } catch (const EZLibError&) {
      // Thrown out of the inner try, so the outer handler below turns it into the 400 answer.
      RaiseStatus(400, kBadBody);
    }
    if (Job.Method == THttpMethod::hmGet)
      Owner.HandleGet(request, response);
    else
      Owner.HandlePost(request, response);
    a.ContentType = std::move(response.ContentType);
    if (Compress && AcceptsGzip(Job.AcceptEncoding)) {
      GzipPack(response.Content, a.Body);
      a.Fields.emplace_back("Content-Encoding", "gzip");
    } else {
      a.Body = std::move(response.Content);
    }
    // Sent with unpacked answers too, so that a cache keeps the two forms apart.
    if (Compress) a.Fields.emplace_back("Vary", "Accept-Encoding");
  } catch (const ECoreHttpException& e) {
    // Starts afresh: fields or a body set before the exception must not show up in the error
    // answer.
    a = TAnswer();
    a.Status = e.StatusCode;
    a.Text = e.what();
    if (a.Status == 405) a.Fields.emplace_back("Allow", AllowField(Allowed));
  } catch (...) {
    // Never an exception's text: it may name paths or data.
    a = TAnswer();
    a.Status = 500;
    a.Text = kInternal;
  }
  // Measured before the buffers are freed. The body's memory goes first and its budget share
  // after, so the budget does not promise memory still in use.
  const size_t held = request.Body.capacity() + a.Body.size();
  std::string().swap(request.Body);
  Job.Reserved = TReservation();
  TCompletion d;
  d.Id = Job.Id;
  d.Close = !Job.KeepAlive;
  d.Bytes = Serialise(a, Job.KeepAlive, Limits.KeepAliveTimeoutSec, Job.RequestsLeft, Job.OmitBody);
  std::string().swap(a.Body);
  // A large request leaves large free blocks behind; give them back instead of keeping the
  // peak for good.
  if (held > kTrimAfterBytes) malloc_trim(0);
  return d;
}

// ---- TCoreHttpServer -------------------------------------------------------------------------

namespace {

// A listening socket on Address (a numeric address or a host name; "::" takes IPv4 clients
// too) and Port (0: the system chooses). Invalid on failure.
TFd Listen(const std::string& Address, uint16_t Port, uint16_t& BoundPort) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(Port);
  if (getaddrinfo(Address.c_str(), service.c_str(), &hints, &found) != 0) return TFd();
  TFd result;
  for (addrinfo* a = found; a && result.Get() < 0; a = a->ai_next) {
    // Non-blocking because Accept calls accept4 until the queue is empty.
    TFd s(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (s.Get() < 0) continue;
    const int yes = 1, no = 0;
    // Address reuse lets a restart bind at once; no SO_REUSEPORT, which would let a second
    // server share the port and take part of its connections.
    setsockopt(s.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Set explicitly because the default depends on the system.
    if (a->ai_family == AF_INET6) setsockopt(s.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    if (::bind(s.Get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(s.Get(), 1024) != 0) continue;
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    // Asks for the port in use, which matters when Port is 0.
    getsockname(s.Get(), reinterpret_cast<sockaddr*>(&bound), &length);
    BoundPort = ntohs(bound.ss_family == AF_INET
                          ? reinterpret_cast<const sockaddr_in&>(bound).sin_port
                          : reinterpret_cast<const sockaddr_in6&>(bound).sin6_port);
    result = std::move(s);
  }
  freeaddrinfo(found);
  return result;
}

}  // namespace

// Defined here, where TEngine is a complete type, as the unique_ptr to it requires.
TCoreHttpServer::TCoreHttpServer() = default;

// Workers call virtual methods of this object. A derived class with handlers needs to call
// Deactivate in its own destructor, because its part is already gone when this one runs.
TCoreHttpServer::~TCoreHttpServer() { Deactivate(); }

// For use in handlers: Handle catches the exception and answers with Code. Text reaches the
// client, as the body of an error, the location of a 302 or the realm of a 401.
void TCoreHttpServer::RaiseStatus(int Code, const std::string& Text) {
  throw ECoreHttpException(Code, Text);
}

// The defaults refuse, so a derived class overrides the methods it serves. Handle adds the Allow
// field to this 405.
void TCoreHttpServer::HandlePost(TCoreHttpRequest&, TCoreHttpResponse&) {
  RaiseStatus(405, kMethodNotAllowed);
}

void TCoreHttpServer::HandleGet(TCoreHttpRequest&, TCoreHttpResponse&) {
  RaiseStatus(405, kMethodNotAllowed);
}

// Refuses each login unless overridden; the client then gets 403.
bool TCoreHttpServer::CheckPostLogin(const std::string&, const std::string&, int&) {
  return false;
}

bool TCoreHttpServer::CheckGetLogin(const std::string&, const std::string&, int&) {
  return false;
}

// Does nothing when already active. If binding or the engine's start throws, Engine and BoundPorts
// stay as they were and the sockets are closed by their TFd.
void TCoreHttpServer::Activate() {
  std::lock_guard<std::mutex> guard(Lock);
  if (Engine) return;

  // Every address: the IPv6 wildcard takes IPv4 clients as well; a machine without IPv6 gets
  // the IPv4 wildcard.
  std::vector<std::string> candidates;
  if (BindAddress.empty())
    candidates = {"::", "0.0.0.0"};
  else
    candidates = {BindAddress};
  std::vector<TFd> listeners;
  std::vector<uint16_t> ports;
  std::string failedOn;
  for (const std::string& address : candidates) {
    uint16_t port = 0;
    TFd s = Listen(address, DefaultPort, port);
    if (s.Get() >= 0) {
      listeners.push_back(std::move(s));
      ports.push_back(port);
      // One listener is enough: the IPv4 wildcard is tried only when the IPv6 one failed.
      break;
    }
    // Holds the last address tried, which is the one the message names.
    failedOn = address;
  }
  if (listeners.empty())
    RaiseHardFmt("Could not bind socket. Address and port are already in use. (%s port %u)",
                 failedOn.c_str(), static_cast<unsigned>(DefaultPort));
  Engine = std::make_unique<TEngine>(*this, Limits, KeepAlive, std::move(listeners));
  BoundPorts = std::move(ports);
}

// The engine is taken out under the lock but destroyed without it: its destructor waits for
// running handlers, and one that calls IsActive or a getter would deadlock otherwise. Not to be
// called from a handler, whose thread would end up waiting for itself.
void TCoreHttpServer::Deactivate() {
  std::unique_ptr<TEngine> engine;
  {
    std::lock_guard<std::mutex> guard(Lock);
    engine.swap(Engine);
    BoundPorts.clear();
  }
  engine.reset();  // stops listening, finishes the requests in hand, joins its threads
}

bool TCoreHttpServer::IsActive() const {
  std::lock_guard<std::mutex> guard(Lock);
  return Engine != nullptr;
}

// Like the other setters, takes effect at the next Activate, since a running engine works with its
// own copies.
void TCoreHttpServer::SetKeepAlive(bool Value) {
  std::lock_guard<std::mutex> guard(Lock);
  KeepAlive = Value;
}

void TCoreHttpServer::SetDefaultPort(uint16_t Port) {
  std::lock_guard<std::mutex> guard(Lock);
  DefaultPort = Port;
}

// The configured port, which may be 0; GetBoundPorts tells the one in use.
uint16_t TCoreHttpServer::GetDefaultPort() const {
  std::lock_guard<std::mutex> guard(Lock);
  return DefaultPort;
}

void TCoreHttpServer::SetBindAddress(const std::string& Address) {
  std::lock_guard<std::mutex> guard(Lock);
  BindAddress = Address;
}

std::string TCoreHttpServer::GetBindAddress() const {
  std::lock_guard<std::mutex> guard(Lock);
  return BindAddress;
}

void TCoreHttpServer::SetLimits(const TCoreHttpLimits& Value) {
  std::lock_guard<std::mutex> guard(Lock);
  Limits = Value;
}

TCoreHttpLimits TCoreHttpServer::GetLimits() const {
  std::lock_guard<std::mutex> guard(Lock);
  return Limits;
}

// Empty while the server is not active.
std::vector<uint16_t> TCoreHttpServer::GetBoundPorts() const {
  std::lock_guard<std::mutex> guard(Lock);
  return BoundPorts;
}

std::string TCoreHttpServer::GetMIMEType(const std::string& FileName) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"bmp", "image/bmp"},
      {"css", "text/css"},
      {"csv", "text/csv"},
      {"gif", "image/gif"},
      {"gz", "application/gzip"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"ico", "image/x-icon"},
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"js", "application/javascript"},
      {"json", "application/json"},
      {"mjs", "application/javascript"},
      {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},
      {"otf", "font/otf"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"tar", "application/x-tar"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain"},
      {"wasm", "application/wasm"},
      {"wav", "audio/wave"},
      {"webm", "video/webm"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"xhtml", "application/xhtml+xml"},
      {"xml", "application/xml"},
      {"zip", "application/zip"},
  };
  const size_t slash = FileName.find_last_of("/\\");
  const size_t dot = FileName.rfind('.');
  // A dot before the last separator belongs to a directory: "a.b/readme" has no extension, while
  // "x.tar.gz" is looked up as "gz".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return "application/octet-stream";
  // Lower-cased to match the table's keys, so "A.PNG" is found. A name ending in a dot gives an
  // empty extension and the default type.
  std::string ext = FileName.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

}  // namespace qs
