#include "core/store/Core.MailerClient.h"

#include <curl/curl.h>

#include <array>
#include <cstring>
#include <mutex>
#include <random>
#include <string_view>

#include "common/Common.Streaming.h"
#include "common/Common.Types.h"
#include "common/IPUtil.h"

namespace qs {

// ---- the message --------------------------------------------------------------------------------

void TCoreEmailMessage::SetBodyText(const std::string& Text) {
  Body.clear();
  std::string line;
  for (size_t i = 0; i < Text.size(); ++i) {
    const char c = Text[i];
    if (c != '\r' && c != '\n') {
      line += c;
      continue;
    }
    if (c == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') ++i;
    Body.push_back(std::move(line));
    line.clear();
  }
  if (!line.empty()) Body.push_back(std::move(line));
}

std::string TCoreEmailMessage::BodyText() const {
  std::string text;
  for (size_t i = 0; i < Body.size(); ++i) {
    if (i > 0) text += '\n';
    text += Body[i];
  }
  return text;
}

namespace {

bool IsValidAddress(std::string_view Address) {
  if (Address.empty()) return false;
  for (const char ch : Address) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c == 0x7F || c == '<' || c == '>') return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> MailRecipients(const std::string& Text, std::vector<std::string>* Rejected) {
  std::vector<std::string> valid;
  for (std::string& part : TDelimiter::SplitText(Text)) {
    if (part.empty()) continue;
    if (IsValidAddress(part)) valid.push_back(std::move(part));
    else if (Rejected) Rejected->push_back(std::move(part));
  }
  return valid;
}

// ---- composing ------------------------------------------------------------------------------------

namespace {

bool IsPlainHeaderText(std::string_view Text) {
  for (const char ch : Text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E) return false;
  }
  // A text that looks like an encoded word would be decoded by the reader.
  return Text.find("=?") == std::string_view::npos && Text.size() <= 900;
}

// RFC 2047 encoded words of at most 75 characters, cut between UTF-8 characters and folded onto
// continuation lines. Control characters travel encoded, so no text can start a header of its own.
std::string EncodedWords(std::string_view Text) {
  constexpr size_t kChunk = 39;  // bytes: 52 Base64 characters, 64 with the frame, so a header line stays within 78
  std::string out;
  size_t i = 0;
  while (i < Text.size()) {
    size_t n = std::min(kChunk, Text.size() - i);
    while (n > 1 && i + n < Text.size() && (static_cast<unsigned char>(Text[i + n]) & 0xC0) == 0x80) --n;
    if (!out.empty()) out += "\r\n ";
    out += "=?utf-8?B?" + Base64Encode(reinterpret_cast<const uint8_t*>(Text.data() + i), n) + "?=";
    i += n;
  }
  return out;
}

std::string HeaderText(std::string_view Text) { return IsPlainHeaderText(Text) ? std::string(Text) : EncodedWords(Text); }

// "Name" <address>, the name quoted or encoded; the address alone without a name.
std::string Mailbox(const std::string& Name, const std::string& Address) {
  if (Name.empty()) return Address;
  std::string name;
  if (IsPlainHeaderText(Name)) {
    name = "\"";
    for (const char c : Name) {
      if (c == '"' || c == '\\') name += '\\';
      name += c;
    }
    name += "\"";
  } else {
    name = EncodedWords(Name);
  }
  return name + " <" + Address + ">";
}

std::string MailDate(time_t Date) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm t{};
  localtime_r(&Date, &t);
  const long offset = t.tm_gmtoff / 60;
  const long absOffset = offset < 0 ? -offset : offset;
  return Format("%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[static_cast<size_t>(t.tm_wday)], t.tm_mday,
                kMonths[static_cast<size_t>(t.tm_mon)], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec,
                offset < 0 ? '-' : '+', absOffset / 60, absOffset % 60);
}

std::string MessageIDDomain(const std::string& FromAddr) {
  const size_t at = FromAddr.rfind('@');
  if (at != std::string::npos && at + 1 < FromAddr.size()) {
    const std::string domain = FromAddr.substr(at + 1);
    bool plain = true;
    for (const char c : domain) plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-');
    if (plain) return domain;
  }
  const std::string host = GetLocalComputerName();
  return host.empty() ? "localhost" : host;
}

// One line of text in quoted-printable: at most 76 characters a line, soft breaks "=",
// blanks at a line's end and a dot at its start encoded.
void AppendQuotedPrintable(std::string& Out, std::string_view Line) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t column = 0;
  auto emit = [&](std::string_view Piece) {
    if (column + Piece.size() > 75) {
      Out += "=\r\n";
      column = 0;
    }
    Out += Piece;
    column += Piece.size();
  };
  for (size_t i = 0; i < Line.size(); ++i) {
    const auto c = static_cast<unsigned char>(Line[i]);
    const bool last = i + 1 == Line.size();
    bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last);
    if (c == '.' && column == 0) literal = false;
    if (literal) {
      const char ch = static_cast<char>(c);
      emit(std::string_view(&ch, 1));
    } else {
      const char code[3] = {'=', kHex[c >> 4], kHex[c & 15]};
      emit(std::string_view(code, 3));
    }
  }
  Out += "\r\n";
}

}  // namespace

std::string ComposeMailMessage(const TCoreEmailMessage& Message, const TEmailSettings& Settings, time_t Date,
                               uint64_t MessageIDSeed) {
  if (MessageIDSeed == 0) {
    std::random_device random;
    MessageIDSeed = (static_cast<uint64_t>(random()) << 32) ^ random();
  }
  std::string to;
  for (const std::string& r : MailRecipients(Message.Recipients)) to += (to.empty() ? "" : ", ") + r;

  std::string out;
  out += "Date: " + MailDate(Date) + "\r\n";
  out += "From: " + Mailbox(Settings.FromName, Settings.FromAddr) + "\r\n";
  out += "To: " + to + "\r\n";
  out += "Subject: " + HeaderText(Message.Subject) + "\r\n";
  out += Format("Message-ID: <%016llx.%llx@%s>\r\n", static_cast<unsigned long long>(MessageIDSeed),
                static_cast<unsigned long long>(Date), MessageIDDomain(Settings.FromAddr).c_str());
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Transfer-Encoding: quoted-printable\r\n";
  out += "\r\n";
  for (const std::string& line : Message.Body) AppendQuotedPrintable(out, line);
  return out;
}

// ---- the libcurl client -------------------------------------------------------------------------

namespace {

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Printable(std::string_view Text) {
  std::string out;
  for (const char ch : Text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\r' || c == '\n') continue;
    out += c < 0x20 || c == 0x7F ? '?' : ch;
  }
  return out;
}

}  // namespace

struct TCoreMailerClient::TSession {
  explicit TSession(const TCoreMailerClientOptions& Options) : Abort(Options.Abort) {
    InitCurl();
    Curl = curl_easy_init();
    if (!Curl) throw ESMTPError("Cannot create an SMTP session", 0, false);
    ErrorBuffer[0] = '\0';
  }
  ~TSession() {
    if (Curl) curl_easy_cleanup(Curl);  // ends the session with QUIT
    if (Recipients) curl_slist_free_all(Recipients);
  }
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;

  // A reply line of the server: "250-..." continues a reply, "250 ..." ends it.
  void OnReply(std::string_view Line) {
    if (Quitting) return;  // the farewell says nothing about what failed
    while (!Line.empty() && (Line.back() == '\n' || Line.back() == '\r')) Line.remove_suffix(1);
    if (Line.size() < 3 || !std::isdigit(static_cast<unsigned char>(Line[0])) ||
        !std::isdigit(static_cast<unsigned char>(Line[1])) || !std::isdigit(static_cast<unsigned char>(Line[2])))
      return;
    const int code = (Line[0] - '0') * 100 + (Line[1] - '0') * 10 + (Line[2] - '0');
    const std::string text = Printable(Line.size() > 4 ? Line.substr(4) : std::string_view());
    if (!ReplyOpen) PendingText.clear();
    if (!text.empty()) PendingText += (PendingText.empty() ? "" : " ") + text;
    ReplyOpen = Line.size() > 3 && Line[3] == '-';
    if (!ReplyOpen) {
      ReplyCode = code;
      ReplyText = PendingText;
    }
  }
  // A command of the client: only its verb is kept (AUTH lines and their answers carry secrets).
  void OnCommand(std::string_view Line) {
    const size_t end = Line.find_first_of(" \r\n");
    std::string verb(Line.substr(0, end));
    for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static constexpr std::array<const char*, 10> kVerbs = {"EHLO", "HELO", "STARTTLS", "AUTH", "MAIL",
                                                           "RCPT", "DATA", "QUIT", "RSET", "NOOP"};
    if (verb == "QUIT") Quitting = true;
    for (const char* v : kVerbs)
      if (verb == v && !Quitting) {
        LastCommand = verb;
        return;
      }
  }
  bool MessageStage() const { return LastCommand == "MAIL" || LastCommand == "RCPT" || LastCommand == "DATA"; }

  static int Debug(CURL*, curl_infotype Type, char* Data, size_t Size, void* User) {
    auto* s = static_cast<TSession*>(User);
    if (Type == CURLINFO_HEADER_IN) s->OnReply(std::string_view(Data, Size));
    else if (Type == CURLINFO_HEADER_OUT) s->OnCommand(std::string_view(Data, Size));
    return 0;
  }
  static size_t Read(char* Buffer, size_t Size, size_t Count, void* User) {
    auto* s = static_cast<TSession*>(User);
    const size_t n = std::min(Size * Count, s->Payload.size() - s->Offset);
    std::memcpy(Buffer, s->Payload.data() + s->Offset, n);
    s->Offset += n;
    return n;
  }
  static int Progress(void* User, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* s = static_cast<TSession*>(User);
    return s->Abort && s->Abort() ? 1 : 0;
  }

  CURL* Curl = nullptr;
  curl_slist* Recipients = nullptr;
  std::function<bool()> Abort;
  char ErrorBuffer[CURL_ERROR_SIZE];
  std::string Payload;
  size_t Offset = 0;
  // The dialogue of the current send.
  int ReplyCode = 0;
  std::string ReplyText;
  std::string PendingText;
  bool ReplyOpen = false;
  std::string LastCommand;
  bool Quitting = false;
};

TCoreMailerClient::TCoreMailerClient(TCoreMailerClientOptions Options) : FOptions(std::move(Options)) {}

TCoreMailerClient::~TCoreMailerClient() { Disconnect(); }

std::unique_ptr<ICoreMailerClient> TCoreMailerClient::Create(const TCoreMailerClientOptions& Options) {
  return std::make_unique<TCoreMailerClient>(Options);
}

void TCoreMailerClient::Configure(const TEmailSettings& Settings) {
  Disconnect();
  FSettings = Settings;
}

void TCoreMailerClient::Disconnect() noexcept { FSession.reset(); }

void TCoreMailerClient::Send(const TCoreEmailMessage& Message) {
  const std::vector<std::string> recipients = MailRecipients(Message.Recipients);
  if (recipients.empty()) throw ESMTPError("The message has no valid recipient", 0, true);
  if (!IsValidAddress(FSettings.FromAddr)) throw ESMTPError("The sender address is not set or not valid", 0, false);
  const std::string host = FSettings.ServerHost();
  if (host.empty()) throw ESMTPError("The mail server is not set", 0, false);
  uint16_t port;
  try {
    port = FSettings.ServerPort();
  } catch (const std::exception& e) {
    throw ESMTPError(std::string("The mail server's port cannot be read: ") + e.what(), 0, false);
  }

  if (!FSession) {
    FSession = std::make_unique<TSession>(FOptions);
    CURL* c = FSession->Curl;
    const bool implicitTLS = FSettings.ConnType == TEmailSettings::TConnType::ctTLS;
    const std::string url = std::string(implicitTLS ? "smtps://" : "smtp://") + host + ":" + std::to_string(port);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, FSession->ErrorBuffer);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);  // the dialogue goes to Debug only
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, &TSession::Debug);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, FSession.get());
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &TSession::Progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, FSession.get());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, FOptions.ConnectTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, FOptions.ResponseTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_USE_SSL,
                     FSettings.ConnType == TEmailSettings::TConnType::ctRegular ? CURLUSESSL_NONE : CURLUSESSL_ALL);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!FOptions.CAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, FOptions.CAFile.c_str());
    if (FSettings.AuthType != TEmailSettings::TAuthType::atNone) {
      curl_easy_setopt(c, CURLOPT_USERNAME, FSettings.AuthUser.c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, FSettings.AuthPass.c_str());
      curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, FSettings.AuthType == TEmailSettings::TAuthType::atAuth
                                                     ? "AUTH=LOGIN"
                                                     : "AUTH=DIGEST-MD5;AUTH=CRAM-MD5;AUTH=PLAIN;AUTH=LOGIN");
    }
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &TSession::Read);
    curl_easy_setopt(c, CURLOPT_READDATA, FSession.get());
  }

  TSession& s = *FSession;
  const std::string from = "<" + FSettings.FromAddr + ">";
  curl_easy_setopt(s.Curl, CURLOPT_MAIL_FROM, from.c_str());
  if (s.Recipients) curl_slist_free_all(s.Recipients);
  s.Recipients = nullptr;
  for (const std::string& r : recipients) {
    curl_slist* next = curl_slist_append(s.Recipients, ("<" + r + ">").c_str());
    if (!next) throw ESMTPError("Out of memory", 0, false);
    s.Recipients = next;
  }
  curl_easy_setopt(s.Curl, CURLOPT_MAIL_RCPT, s.Recipients);
  s.Payload = ComposeMailMessage(Message, FSettings, time(nullptr));
  s.Offset = 0;
  curl_easy_setopt(s.Curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(s.Payload.size()));
  s.ErrorBuffer[0] = '\0';
  s.ReplyCode = 0;
  s.ReplyText.clear();
  s.ReplyOpen = false;
  s.LastCommand.clear();
  s.Quitting = false;

  const CURLcode rc = curl_easy_perform(s.Curl);
  if (rc == CURLE_OK) return;
  std::string text = s.ErrorBuffer[0] ? std::string(s.ErrorBuffer) : std::string(curl_easy_strerror(rc));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (s.ReplyCode >= 400) text += Format(" (server reply: %d %s)", s.ReplyCode, s.ReplyText.c_str());
  ESMTPError error(text, s.ReplyCode >= 400 ? s.ReplyCode : 0, s.MessageStage());
  Disconnect();
  throw error;
}

}  // namespace qs
