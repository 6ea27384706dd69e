#include "console/GUI.Http.Client.h"

#include <httplib.h>

#include <regex>

#include "common/Common.Exceptions.h"

namespace qs {

namespace {

// Calls the hook with true now and with false when the scope ends, also by an exception.
class TBusyScope {
 public:
  TBusyScope(const TGUIHttpClient::TBusyHook& Hook, bool Active) : Hook(Active ? &Hook : nullptr) {
    if (this->Hook && *this->Hook) (*this->Hook)(true);
  }
  ~TBusyScope() {
    if (Hook && *Hook) (*Hook)(false);
  }
  TBusyScope(const TBusyScope&) = delete;
  TBusyScope& operator=(const TBusyScope&) = delete;

 private:
  const TGUIHttpClient::TBusyHook* Hook;
};

}  // namespace

TGUIHttpClient::TGUIHttpClient()
    : Writer(std::make_unique<TCMDWriter>(RequestStream)), Reader(std::make_unique<TCMDReader>(ResponseStream)) {}

TGUIHttpClient::~TGUIHttpClient() {
  // A caller may have left the answer's reader inside an element; that is no fault here.
  while (Reader->StackDepth() > 0) Reader->Pop();
  while (Writer->StackDepth() > 0) Writer->Pop();
}

std::string TGUIHttpClient::HostAddress(const std::string& Host) { return ParseCommandHost(Host).Address; }

bool TGUIHttpClient::Connected() const { return FConnected && Http != nullptr; }

void TGUIHttpClient::SetConnected(bool Value) {
  if (!Value) {
    if (Http) Http->stop();
    Http.reset();
    HttpAddress.clear();
    FConnected = false;
    return;
  }
  const TCommandHost target = ParseCommandHost(Host);
  if (Http && HttpAddress == target.Address) return;
  Http = std::make_unique<httplib::Client>(target.Name, target.Port);
  Http->set_keep_alive(true);
  // Bodies are packed and unpacked here, as the command protocol fixes it.
  Http->set_compress(false);
  Http->set_decompress(false);
  Http->set_connection_timeout(ConnectTimeout, 0);
  Http->set_read_timeout(ReadTimeout, 0);
  Http->set_write_timeout(ReadTimeout, 0);
  HttpAddress = target.Address;
}

TCMDReader& TGUIHttpClient::Execute(TXMLCommand Command, const std::vector<std::string>& Names,
                                    const std::vector<TCommandValue>& Values) {
  WriteCommandRequest(*Writer, Command, Names, Values);
  ResponseStream.clear();
  const TCommandHost target = ParseCommandHost(Host);
  {
    TBusyScope busy(OnBusy, !target.Local);
    Send(target);
  }
  ReadCommandAnswer(*Reader);
  return *Reader;
}

void TGUIHttpClient::Send(const TCommandHost& Target) {
  SetConnected(true);
  // The password may have changed since the last request (a restored database brings its own).
  Http->set_basic_auth(kCommandUser, Password);
  httplib::Headers headers{{"Connection", "keep-alive"}};
  if (!Target.Local) {
    headers.emplace("Content-Encoding", "gzip");
    headers.emplace("Accept-Encoding", "gzip");
  }
  const httplib::Result result =
      Http->Post("/", headers, EncodeCommandBody(RequestStream, Target.Local), "text/xml");
  if (!result) {
    SetConnected(false);
    throw ECommandHttpError(Format("Cannot reach %s: %s", Target.Address.c_str(),
                                   httplib::to_string(result.error()).c_str()));
  }
  try {
    CheckCommandStatus(result->status);
    ResponseStream = DecodeCommandAnswer(result->body, result->get_header_value("Content-Encoding"));
  } catch (...) {
    SetConnected(false);
    throw;
  }
  FConnected = true;
}

void TGUIHttpGetter::Download(const std::string& URL, const TProgress& Progress) {
  Content.clear();
  static const std::regex form(R"(^(https?://[^/?#]+)([/?#].*)?$)", std::regex::icase);
  std::smatch m;
  if (!std::regex_match(URL, m, form)) throw ECommandHttpError("Not a valid URL: " + URL);
  const std::string path = m[2].matched && m[2].str()[0] == '/' ? m[2].str() : "/" + m[2].str();
  httplib::Client http(m[1].str());
  if (!http.is_valid()) throw ECommandHttpError("Not a valid URL: " + URL);
  http.set_follow_location(true);
  http.set_connection_timeout(10, 0);
  http.set_read_timeout(60, 0);
  std::string body;
  const httplib::Result result = http.Get(
      path, httplib::Headers{},
      [&](const char* data, size_t size) {
        body.append(data, size);
        return true;
      },
      [&](uint64_t received, uint64_t total) {
        if (Progress) Progress(total ? static_cast<int>(received * 100 / total) : 0);
        return true;
      });
  if (!result)
    throw ECommandHttpError(Format("Cannot download %s: %s", URL.c_str(), httplib::to_string(result.error()).c_str()));
  if (result->status != 200)
    throw ECommandHttpError(Format("Cannot download %s: HTTP status %d", URL.c_str(), result->status), result->status);
  Content = std::move(body);
}

}  // namespace qs
