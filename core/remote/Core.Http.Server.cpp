#include "core/remote/Core.Http.Server.h"

#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <list>
#include <optional>

#include "common/Common.Exceptions.h"
#include "common/Common.Streaming.h"
#include "common/Common.Types.h"

namespace qs {

namespace {

constexpr const char* kMethodNotAllowed = "Method not allowed";
constexpr const char* kLoginRequired = "Login required";
constexpr const char* kForbidden = "Forbidden";
constexpr const char* kBodyTooLarge = "Request body too large";
constexpr const char* kBadBody = "Request body could not be read";

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The library inflates request bodies and compresses answers on its own when it sees these
// headers; it would do so before the login check, without a limit, and on top of our own
// encoding. The handlers take them out of the request before anything else happens (the
// library's request objects are never const: it hands them out as const references only), so
// that both encodings are done here, in order, with limits.
std::string TakeHeader(const httplib::Request& Req, const char* Name) {
  auto& headers = const_cast<httplib::Request&>(Req).headers;
  std::string value;
  auto range = headers.equal_range(Name);
  if (range.first != range.second) value = range.first->second;
  headers.erase(range.first, range.second);
  return value;
}

// Accept-Encoding read as a list of comma- or space-separated tokens.
bool AcceptsGzip(std::string_view AcceptEncoding) {
  size_t i = 0;
  while (i < AcceptEncoding.size()) {
    while (i < AcceptEncoding.size() && (AcceptEncoding[i] == ',' || AcceptEncoding[i] == ' '))
      ++i;
    size_t j = i;
    while (j < AcceptEncoding.size() && AcceptEncoding[j] != ',' && AcceptEncoding[j] != ' ') ++j;
    if (j > i && SameText(AcceptEncoding.substr(i, j - i), "gzip")) return true;
    i = j;
  }
  return false;
}

// "Basic " and Base64 of "user:password" (the password may hold colons). False when the header
// is not of that form.
bool ParseBasicAuth(const std::string& Header, std::string& User, std::string& Pass) {
  if (Header.size() < 6 || !SameText(std::string_view(Header).substr(0, 6), "Basic ")) return false;
  TBytes decoded;
  try {
    decoded = Base64Decode(std::string_view(Header).substr(6));
  } catch (const EConvertError&) {
    return false;
  }
  const std::string text(decoded.begin(), decoded.end());
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  User = text.substr(0, colon);
  Pass = text.substr(colon + 1);
  return true;
}

std::string NormaliseRemoteIP(const std::string& Address) {
  constexpr std::string_view kMapped = "::ffff:";
  if (Address.size() > kMapped.size() && SameText(std::string_view(Address).substr(0, 7), kMapped) &&
      Address.find('.') != std::string::npos)
    return Address.substr(kMapped.size());
  return Address;
}

std::optional<THttpMethod> MethodOf(const std::string& Name) {
  if (Name == "GET") return THttpMethod::hmGet;
  if (Name == "POST") return THttpMethod::hmPost;
  return std::nullopt;
}

// The framing of a request body, read from the headers the library leaves to us.
struct TBodyFraming {
  bool Present = false;
  bool Chunked = false;
  bool Valid = true;
  uint64_t Length = 0;
};

TBodyFraming BodyFramingOf(const httplib::Request& Req) {
  TBodyFraming f;
  const std::string te = Req.get_header_value("Transfer-Encoding");
  if (!te.empty()) {
    std::string lower(te);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    f.Chunked = lower.find("chunked") != std::string::npos;
    f.Present = true;
    f.Valid = f.Chunked;
    return f;
  }
  if (!Req.has_header("Content-Length")) return f;
  const std::string cl = Req.get_header_value("Content-Length");
  if (cl.empty() || cl.size() > 19 ||
      !std::all_of(cl.begin(), cl.end(), [](unsigned char c) { return std::isdigit(c); })) {
    f.Present = true;
    f.Valid = false;
    return f;
  }
  f.Length = std::stoull(cl);
  f.Present = f.Length > 0;
  return f;
}

// An answer that closes its connection once it is complete. The library keeps a connection
// open whatever the answer's headers say; a chunked answer whose provider reports failure
// after its final chunk makes it close the socket instead.
void SendAndClose(httplib::Response& Res, std::string ContentType, std::string Body) {
  Res.set_header("Connection", "close");
  auto body = std::make_shared<std::string>(std::move(Body));
  Res.set_chunked_content_provider(
      ContentType.empty() ? "text/plain" : ContentType,
      [body](size_t, httplib::DataSink& Sink) {
        if (!body->empty()) Sink.write(body->data(), body->size());
        Sink.done();
        return false;
      });
}

struct TStatusAnswer {
  int Code = 200;
  std::string Text;
};

// Runs each accepted connection on a thread of its own, made when the connection comes and
// ended with it, at most Limit at once (the acceptor waits while that many run). A pool of
// fixed size would leave a new connection unanswered for as long as all its threads serve busy
// keep-alive connections, which keep their thread until their last request.
class TConnectionThreads : public httplib::TaskQueue {
 public:
  explicit TConnectionThreads(size_t Limit) : FLimit(std::max<size_t>(1, Limit)) {}
  ~TConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> Fn) override {
    std::unique_lock<std::mutex> lock(FLock);
    FChanged.wait(lock, [this] { return FThreads.size() - FEnded.size() < FLimit; });
    JoinEnded();
    const auto it = FThreads.emplace(FThreads.end());
    // The new thread records its end under the lock, so only after `*it` is set.
    *it = std::thread([this, it, Fn = std::move(Fn)] {
      Fn();
      std::lock_guard<std::mutex> guard(FLock);
      FEnded.push_back(it);
      FChanged.notify_all();
    });
  }

  // Waits for the connections in progress; the library calls it once the accept loop has ended.
  void shutdown() override {
    std::unique_lock<std::mutex> lock(FLock);
    FChanged.wait(lock, [this] { return FEnded.size() == FThreads.size(); });
    JoinEnded();
  }

 private:
  // REQUIRES: FLock. An ended thread takes the lock no more, so joining it here cannot block.
  void JoinEnded() {
    for (const auto& it : FEnded) {
      it->join();
      FThreads.erase(it);
    }
    FEnded.clear();
  }

  const size_t FLimit;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::list<std::thread> FThreads;                       // guarded by FLock
  std::vector<std::list<std::thread>::iterator> FEnded;  // guarded by FLock: threads to join
};

}  // namespace

bool GzipUnpackBounded(std::string_view Source, size_t Limit, std::string& Target) {
  Target.clear();
  z_stream z{};
  if (inflateInit2(&z, 31) != Z_OK) throw EZLibError("zlib: cannot start inflating");
  struct TEnd {
    z_stream& z;
    ~TEnd() { inflateEnd(&z); }
  } end{z};
  // zlib counts its input in 32-bit units; longer sources are fed in slices.
  size_t offset = 0;
  const auto refill = [&] {
    const size_t n = std::min<size_t>(Source.size() - offset, 1u << 30);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Source.data() + offset));
    z.avail_in = static_cast<uInt>(n);
    offset += n;
  };
  refill();
  char buffer[64 * 1024];
  while (true) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof(buffer);
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      throw EZLibError(z.msg ? z.msg : "zlib: corrupt data");
    const size_t produced = sizeof(buffer) - z.avail_out;
    if (produced > Limit - Target.size()) {
      Target.append(buffer, Limit - Target.size());
      return false;
    }
    Target.append(buffer, produced);
    if (rc == Z_STREAM_END) return true;
    if (z.avail_in == 0) {
      if (offset < Source.size())
        refill();
      else if (z.avail_out != 0)
        throw EZLibError("zlib: truncated data");
    }
  }
}

std::string TCoreHttpRequest::Param(std::string_view Name) const {
  for (const auto& [name, value] : Params)
    if (name == Name) return value;
  return {};
}

struct TCoreHttpServer::TBinding {
  std::unique_ptr<httplib::Server> Server;
  std::thread Thread;
  uint16_t Port = 0;
};

TCoreHttpServer::TCoreHttpServer() = default;

TCoreHttpServer::~TCoreHttpServer() { Deactivate(); }

void TCoreHttpServer::RaiseStatus(int Code, const std::string& Text) {
  throw ECoreHttpException(Code, Text);
}

void TCoreHttpServer::HandlePost(TCoreHttpRequest&, TCoreHttpResponse&) {
  RaiseStatus(405, kMethodNotAllowed);
}

void TCoreHttpServer::HandleGet(TCoreHttpRequest&, TCoreHttpResponse&) {
  RaiseStatus(405, kMethodNotAllowed);
}

bool TCoreHttpServer::CheckPostLogin(const std::string&, const std::string&, int&) {
  return false;
}

bool TCoreHttpServer::CheckGetLogin(const std::string&, const std::string&, int&) {
  return false;
}

std::unique_ptr<httplib::Server> TCoreHttpServer::MakeServer(const TCoreHttpLimits& L,
                                                             std::shared_ptr<int> ListenSocket) {
  auto server = std::make_unique<httplib::Server>();
  const unsigned threads = std::max(1u, L.ThreadCount);
  // The library takes ownership of the queue it is handed.
  server->new_task_queue = [threads] { return std::make_unique<TConnectionThreads>(threads).release(); };
  const auto split = [](std::chrono::milliseconds t, time_t& sec, time_t& usec) {
    sec = static_cast<time_t>(t.count() / 1000);
    usec = static_cast<time_t>((t.count() % 1000) * 1000);
  };
  time_t sec, usec;
  split(L.ReadTimeout, sec, usec);
  server->set_read_timeout(sec, usec);
  split(L.WriteTimeout, sec, usec);
  server->set_write_timeout(sec, usec);
  server->set_keep_alive_timeout(std::max(1, L.KeepAliveTimeoutSec));
  server->set_keep_alive_max_count(KeepAlive ? static_cast<size_t>(std::max(1, L.KeepAliveMaxCount)) : 1);
  server->set_payload_max_length(L.MaxBodySize);
  // The library's default adds SO_REUSEPORT, which lets a second server (ours or another
  // program's) bind the same port and take part of its connections. Address reuse alone keeps
  // a restart from waiting for old connections to time out.
  server->set_socket_options([ListenSocket](int Socket) {
    int yes = 1;
    ::setsockopt(Socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    *ListenSocket = Socket;
  });

  const auto plain = [this](const httplib::Request& Req, httplib::Response& Res) {
    Serve(Req, Res, nullptr);
  };
  const auto withBody = [this](const httplib::Request& Req, httplib::Response& Res,
                               const httplib::ContentReader& Reader) { Serve(Req, Res, &Reader); };
  server->Get(".*", plain);
  server->Options(".*", plain);
  server->Post(".*", withBody);
  server->Put(".*", withBody);
  server->Patch(".*", withBody);
  server->Delete(".*", withBody);
  // Never echo an exception's text to the client.
  server->set_exception_handler([](const httplib::Request&, httplib::Response& Res, std::exception_ptr) {
    Res.status = 500;
    Res.headers.clear();
    Res.body.clear();
  });
  return server;
}

void TCoreHttpServer::Serve(const httplib::Request& Req, httplib::Response& Res,
                            const httplib::ContentReader* Reader) {
  const std::string contentEncoding = TakeHeader(Req, "Content-Encoding");
  const std::string acceptEncoding = TakeHeader(Req, "Accept-Encoding");
  const TBodyFraming framing = BodyFramingOf(Req);
  // True while a body the client sent is still unread on the connection.
  bool bodyPending = framing.Present;
  TCoreHttpLimits limits;
  {
    std::lock_guard<std::mutex> guard(Lock);
    limits = Limits;
  }

  TStatusAnswer status;
  TCoreHttpResponse response;
  bool gzipped = false;
  try {
    const auto method = MethodOf(Req.method);
    if (!method || !AllowedMethods.Contains(*method)) {
      std::string allow;
      if (AllowedMethods.Contains(THttpMethod::hmGet)) allow = "GET";
      if (AllowedMethods.Contains(THttpMethod::hmPost)) allow += allow.empty() ? "POST" : ", POST";
      Res.set_header("Allow", allow);
      RaiseStatus(405, kMethodNotAllowed);
    }

    TCoreHttpRequest request;
    request.URI = Req.target;
    request.Document = Req.path;
    request.RemoteIP = NormaliseRemoteIP(Req.remote_addr);
    request.Params.assign(Req.params.begin(), Req.params.end());

    std::string user = request.Param("user");
    std::string pass = request.Param("pass");
    if (!AuthMethods.Empty()) {
      const bool hasAuthorization = Req.has_header("Authorization");
      if (!hasAuthorization && user.empty()) RaiseStatus(401, kLoginRequired);
      if (hasAuthorization) {
        std::string headerUser, headerPass;
        if (ParseBasicAuth(Req.get_header_value("Authorization"), headerUser, headerPass)) {
          user = std::move(headerUser);
          pass = std::move(headerPass);
        }
      }
      int authID = 0;
      const bool accepted = *method == THttpMethod::hmGet ? CheckGetLogin(user, pass, authID)
                                                          : CheckPostLogin(user, pass, authID);
      if (!accepted) RaiseStatus(403, kForbidden);
      request.AuthID = authID;
      request.User = user;
      request.Pass = pass;
    }

    if (*method == THttpMethod::hmPost && framing.Present) {
      if (!framing.Valid || Reader == nullptr) RaiseStatus(400, kBadBody);
      if (framing.Length > limits.MaxBodySize) RaiseStatus(413, kBodyTooLarge);
      bool tooLarge = false;
      const bool complete = (*Reader)([&](const char* Data, size_t Size) {
        if (Size > limits.MaxBodySize - request.Body.size()) {
          tooLarge = true;
          return false;
        }
        request.Body.append(Data, Size);
        return true;
      });
      if (tooLarge) RaiseStatus(413, kBodyTooLarge);
      if (!complete) RaiseStatus(400, kBadBody);
      bodyPending = false;
      if (SameText(contentEncoding, "gzip")) {
        std::string inflated;
        try {
          if (!GzipUnpackBounded(request.Body, limits.MaxInflatedSize, inflated))
            RaiseStatus(413, kBodyTooLarge);
        } catch (const EZLibError&) {
          RaiseStatus(400, kBadBody);
        }
        request.Body = std::move(inflated);
      }
    }

    if (*method == THttpMethod::hmGet)
      HandleGet(request, response);
    else
      HandlePost(request, response);

    if (Compress && AcceptsGzip(acceptEncoding)) {
      std::string packed;
      GzipPack(response.Content, packed);
      response.Content = std::move(packed);
      gzipped = true;
    }
  } catch (const ECoreHttpException& e) {
    status.Code = e.StatusCode;
    status.Text = e.what();
  } catch (const std::exception&) {
    status.Code = 500;
  }

  Res.status = status.Code;
  std::string contentType;
  std::string body;
  if (status.Code == 200) {
    contentType = std::move(response.ContentType);
    body = std::move(response.Content);
    if (gzipped) Res.set_header("Content-Encoding", "gzip");
    if (Compress) Res.set_header("Vary", "Accept-Encoding");
  } else if (status.Code == 302) {
    Res.set_header("Location", status.Text);
  } else if (status.Code == 401) {
    std::string realm;
    for (char c : status.Text)
      if (c != '"' && c != '\\' && c != '\r' && c != '\n') realm += c;
    Res.set_header("WWW-Authenticate", "Basic realm=\"" + realm + "\"");
  } else if (status.Code == 403 || status.Code == 404) {
    contentType = "text/plain; charset=utf-8";
    body = status.Text;
  }

  if (bodyPending) {
    SendAndClose(Res, std::move(contentType), std::move(body));
    return;
  }
  Res.body = std::move(body);
  if (!contentType.empty()) Res.set_header("Content-Type", contentType);
}

void TCoreHttpServer::Activate() {
  std::lock_guard<std::mutex> guard(Lock);
  if (!Bindings.empty()) return;

  // Every address: the IPv6 wildcard takes IPv4 clients as well; a machine without IPv6 gets
  // the IPv4 wildcard.
  std::vector<std::string> candidates;
  if (BindAddress.empty())
    candidates = {"::", "0.0.0.0"};
  else
    candidates = {BindAddress};

  auto binding = std::make_unique<TBinding>();
  std::string failedOn;
  for (const std::string& address : candidates) {
    const auto listening = std::make_shared<int>(-1);
    auto server = MakeServer(Limits, listening);
    int port = -1;
    if (DefaultPort == 0)
      port = server->bind_to_any_port(address);
    else if (server->bind_to_port(address, DefaultPort))
      port = DefaultPort;
    if (port > 0) {
      // The library listens with a backlog of 5. When more clients connect at once than the
      // acceptor takes in, the kernel answers with SYN cookies and drops the handshakes' last
      // segments; a client's next segment then no longer proves its cookie and is answered
      // with a reset, before its first request was served.
      if (*listening >= 0) ::listen(*listening, SOMAXCONN);
      binding->Server = std::move(server);
      binding->Port = static_cast<uint16_t>(port);
      break;
    }
    failedOn = address;
  }
  if (!binding->Server)
    RaiseHardFmt("Could not bind socket. Address and port are already in use. (%s port %u)",
                 failedOn.c_str(), static_cast<unsigned>(DefaultPort));

  httplib::Server* server = binding->Server.get();
  binding->Thread = std::thread([server] { server->listen_after_bind(); });
  // stop() has no effect until the accept loop runs; wait for it so that a Deactivate right
  // after this cannot leave the loop running.
  while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Bindings.push_back(std::move(binding));
}

void TCoreHttpServer::Deactivate() {
  std::vector<std::unique_ptr<TBinding>> bindings;
  {
    std::lock_guard<std::mutex> guard(Lock);
    bindings.swap(Bindings);
  }
  for (auto& b : bindings) {
    b->Server->stop();
    if (b->Thread.joinable()) b->Thread.join();
  }
}

bool TCoreHttpServer::IsActive() const {
  std::lock_guard<std::mutex> guard(Lock);
  return !Bindings.empty();
}

void TCoreHttpServer::SetKeepAlive(bool Value) {
  std::lock_guard<std::mutex> guard(Lock);
  KeepAlive = Value;
}

void TCoreHttpServer::SetDefaultPort(uint16_t Port) {
  std::lock_guard<std::mutex> guard(Lock);
  DefaultPort = Port;
}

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

std::vector<uint16_t> TCoreHttpServer::GetBoundPorts() const {
  std::lock_guard<std::mutex> guard(Lock);
  std::vector<uint16_t> ports;
  for (const auto& b : Bindings) ports.push_back(b->Port);
  return ports;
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
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return "application/octet-stream";
  std::string ext = FileName.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

}  // namespace qs
