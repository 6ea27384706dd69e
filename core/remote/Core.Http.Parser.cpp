/*
 * Turns raw request bytes into a parsed head and a decoded chunked body, with the URL and status
 * helpers that go with them. ParseRequestHead cuts lines with NextLine, gives the first to
 * ParseRequestLine, collects the others as fields and lets InterpretFields derive framing and
 * keep-alive once they are all present. It keeps nothing between calls, so after an incomplete
 * result the caller passes the same bytes again with more behind them. THttpChunkedDecoder works
 * the other way: it remembers its state and a partial line, and bytes it reported as consumed must
 * not be fed again.
 */
#include "core/remote/Core.Http.Parser.h"

#include <algorithm>
#include <cctype>

namespace qs {

namespace {

constexpr THttpError kBadRequest{400, "Bad request"};
constexpr THttpError kLineTooLong{414, "Request line too long"};
constexpr THttpError kHeadersTooLarge{431, "Request header fields too large"};

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// RFC 9110 tchar.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// The test for empty is needed because all_of is true for an empty range; it makes a line such as
// ": x" fail as a field name.
bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One line from Buffer at Pos: its text without CR LF or LF, and the offset after it. False
// when no line end is in the buffer yet.
bool NextLine(std::string_view Buffer, size_t Pos, std::string_view& Line, size_t& Next) {
  const size_t lf = Buffer.find('\n', Pos);
  if (lf == std::string_view::npos) return false;
  size_t end = lf;
  // One CR at most is stripped, so "a\r\r\n" leaves a CR in the line for the callers to refuse.
  // The test end > Pos keeps an LF at Pos from looking at the byte before the line.
  if (end > Pos && Buffer[end - 1] == '\r') --end;
  Line = Buffer.substr(Pos, end - Pos);
  Next = lf + 1;
  return true;
}

// Field values: visible characters, blanks and tabs, and bytes of 0x80 and above.
bool IsFieldValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

// Comma-separated tokens of a field value, trimmed and lower-cased; empty elements skipped.
std::vector<std::string> TokenList(std::string_view v) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= v.size()) {
    const size_t comma = std::min(v.find(',', i), v.size());
    const std::string_view part = Trim(v.substr(i, comma - i));
    if (!part.empty()) {
      std::string lower(part);
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      out.push_back(std::move(lower));
    }
    i = comma + 1;
  }
  return out;
}

bool ParseRequestLine(std::string_view Line, THttpRequestHead& Head, THttpError& Error) {
  // Set up front so that each plain return false below reports 400; the version check replaces it
  // with 505. After success it still holds 400, so callers go by the result and not by Error.
  Error = kBadRequest;
  const size_t sp1 = Line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  const size_t sp2 = Line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || Line.find(' ', sp2 + 1) != std::string_view::npos)
    return false;
  const std::string_view method = Line.substr(0, sp1);
  const std::string_view target = Line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = Line.substr(sp2 + 1);
  if (!IsToken(method) || target.empty()) return false;
  if (std::any_of(target.begin(), target.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u >= 0x7F;
      }))
    return false;
  // The form is checked before the number: "HTTP/2.0" is well formed and gets 505, "HTTP/11" is
  // not and gets 400.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
      !std::isdigit(static_cast<unsigned char>(version[5])) ||
      !std::isdigit(static_cast<unsigned char>(version[7])))
    return false;
  if (version[5] != '1' || (version[7] != '0' && version[7] != '1')) {
    Error = {505, "HTTP version not supported"};
    return false;
  }
  Head.VersionMinor = version[7] - '0';
  Head.Method.assign(method);
  Head.Target.assign(target);

  // Origin form "/path?query"; the absolute form "http://host/path?query" is taken by its path;
  // "*" only for OPTIONS.
  std::string_view path = target;
  if (target == "*") {
    if (method != "OPTIONS") return false;
  } else if (target.front() != '/') {
    const size_t scheme = target.find("://");
    if (scheme == std::string_view::npos ||
        !(SameText(target.substr(0, scheme), "http") || SameText(target.substr(0, scheme), "https")))
      return false;
    const size_t slash = target.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  // The fragment is cut first, then the query, and decoding comes last: in "/a%3Fb?c" the escaped
  // question mark does not split, so Path is "/a?b" and Query is "c".
  const size_t hash = path.find('#');
  if (hash != std::string_view::npos) path = path.substr(0, hash);
  const size_t question = path.find('?');
  if (question != std::string_view::npos) {
    Head.Query.assign(path.substr(question + 1));
    path = path.substr(0, question);
  }
  Head.Path = HttpUrlDecode(path, false);
  return true;
}

// What the fields say about framing, connection and expectations.
bool InterpretFields(THttpRequestHead& Head, THttpError& Error) {
  Error = kBadRequest;
  bool haveLength = false;
  bool haveTransferEncoding = false;
  std::vector<std::string> codings;
  int hosts = 0;
  bool close = false, keepAlive = false;
  for (const auto& [name, value] : Head.Headers) {
    if (SameText(name, "Content-Length")) {
      // stoull alone would take "+5", "-1" or "5x", so the value must be digits throughout.
      if (value.empty() || !std::all_of(value.begin(), value.end(), [](unsigned char c) {
            return std::isdigit(c);
          }))
        return false;
      // Eighteen digits stay below 10^18 and fit in 64 bits, so stoull cannot throw out_of_range.
      // Leading zeros count as digits here.
      if (value.size() > 18) {
        Error = {413, "Request body too large"};
        return false;
      }
      const uint64_t length = std::stoull(value);
      // Repeated fields pass when they agree as numbers, so "5" and "05" go together.
      if (haveLength && length != Head.ContentLength) return false;
      haveLength = true;
      Head.ContentLength = length;
    } else if (SameText(name, "Transfer-Encoding")) {
      haveTransferEncoding = true;
      // Codings from repeated fields go into one list, so "chunked" sent twice counts as two
      // codings and is refused below.
      for (std::string& c : TokenList(value)) codings.push_back(std::move(c));
    } else if (SameText(name, "Host")) {
      ++hosts;
    } else if (SameText(name, "Connection")) {
      for (const std::string& t : TokenList(value)) {
        close = close || t == "close";
        keepAlive = keepAlive || t == "keep-alive";
      }
    } else if (SameText(name, "Expect")) {
      if (!SameText(value, "100-continue")) {
        Error = {417, "Expectation failed"};
        return false;
      }
      Head.ExpectContinue = true;
    }
  }
  // HTTP/1.1 needs exactly one Host field; HTTP/1.0 may leave it out.
  if (hosts > 1 || (hosts == 0 && Head.VersionMinor == 1)) return false;
  if (haveTransferEncoding) {
    if (haveLength || Head.VersionMinor == 0) return false;
    if (codings.size() != 1 || codings[0] != "chunked") {
      Error = {501, "Transfer coding not supported"};
      return false;
    }
    Head.Framing = THttpBodyFraming::bfChunked;
  } else if (haveLength) {
    Head.Framing = Head.ContentLength > 0 ? THttpBodyFraming::bfLength : THttpBodyFraming::bfNone;
  }
  // HTTP/1.1 stays open unless told "close"; HTTP/1.0 closes unless told "keep-alive". With both
  // words, close wins.
  Head.KeepAlive = Head.VersionMinor == 1 ? !close : keepAlive && !close;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// An empty result also stands for a field sent without a value; HasHeader tells the two apart.
std::string THttpRequestHead::Header(std::string_view Name) const {
  for (const auto& [name, value] : Headers)
    if (SameText(name, Name)) return value;
  return {};
}

bool THttpRequestHead::HasHeader(std::string_view Name) const {
  return std::any_of(Headers.begin(), Headers.end(),
                     [&](const auto& h) { return SameText(h.first, Name); });
}

// Head is rebuilt from nothing on each call, and HeadSize is written on hpComplete alone. Names
// and values are copied into strings, so Head stays valid after the buffer changes.
THttpParse ParseRequestHead(std::string_view Buffer, const THttpHeadLimits& Limits,
                            THttpRequestHead& Head, size_t& HeadSize, THttpError& Error) {
  Head = THttpRequestHead();
  size_t pos = 0;
  // Empty lines before a request (left over from a previous body's CR LF, say).
  while (pos < Buffer.size() && (Buffer[pos] == '\r' || Buffer[pos] == '\n')) {
    // Skipped bytes are counted too; a stream of blank lines would otherwise never meet a limit.
    if (pos >= Limits.MaxRequestLine) {
      Error = kLineTooLong;
      return THttpParse::hpError;
    }
    ++pos;
  }
  const size_t lineStart = pos;
  std::string_view line;
  size_t next = 0;
  if (!NextLine(Buffer, pos, line, next)) {
    if (Buffer.size() - lineStart > Limits.MaxRequestLine) {
      Error = kLineTooLong;
      return THttpParse::hpError;
    }
    return THttpParse::hpIncomplete;
  }
  if (next - lineStart > Limits.MaxRequestLine) {
    Error = kLineTooLong;
    return THttpParse::hpError;
  }
  if (line.find('\r') != std::string_view::npos || !ParseRequestLine(line, Head, Error)) {
    if (Error.Status == 0) Error = kBadRequest;
    return THttpParse::hpError;
  }

  pos = next;
  const size_t fieldsStart = pos;
  while (true) {
    if (!NextLine(Buffer, pos, line, next)) {
      if (Buffer.size() - fieldsStart > Limits.MaxHeaderBytes) {
        Error = kHeadersTooLarge;
        return THttpParse::hpError;
      }
      return THttpParse::hpIncomplete;
    }
    // next lies behind the line just read, so its line end is counted. The extra 2 are for the CR
    // LF of the closing empty line: with a limit of 100, fields of 100 bytes pass although that
    // line ends at 102.
    if (next - fieldsStart > Limits.MaxHeaderBytes + 2) {
      Error = kHeadersTooLarge;
      return THttpParse::hpError;
    }
    pos = next;
    if (line.empty()) break;
    if (Head.Headers.size() >= Limits.MaxHeaderCount) {
      Error = kHeadersTooLarge;
      return THttpParse::hpError;
    }
    // A folded continuation line, a name with blanks before its colon, a bare CR or a control
    // character: refused, never guessed at.
    const size_t colon = line.find(':');
    if (line.front() == ' ' || line.front() == '\t' || colon == std::string_view::npos ||
        !IsToken(line.substr(0, colon))) {
      Error = kBadRequest;
      return THttpParse::hpError;
    }
    const std::string_view value = Trim(line.substr(colon + 1));
    if (!IsFieldValue(value)) {
      Error = kBadRequest;
      return THttpParse::hpError;
    }
    Head.Headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // Runs after the last field because its checks span several of them, such as Content-Length
  // against Transfer-Encoding in either order.
  if (!InterpretFields(Head, Error)) return THttpParse::hpError;
  HeadSize = pos;
  return THttpParse::hpComplete;
}

// A state machine: csSize, csData and csDataEnd repeat for each chunk until a size of 0 leads to
// csTrailer and csDone. One call passes through as many states as In has bytes for. On
// hpIncomplete it has taken the whole of In; on hpComplete the bytes after Consumed belong to
// whatever follows the body.
THttpParse THttpChunkedDecoder::Feed(std::string_view In, size_t& Consumed, std::string& Out,
                                     THttpError& Error) {
  Consumed = 0;
  // Takes one line, joined to what an earlier feed left; false when its end has not come yet.
  const auto takeLine = [&](std::string& LineOut) -> bool {
    const size_t lf = In.find('\n', Consumed);
    const size_t end = lf == std::string_view::npos ? In.size() : lf;
    // Joining comes first, so "1" from one feed and "A\r\n" from the next form "1A". The CR is
    // stripped from the joined line, since CR and LF may arrive in different feeds.
    Line.append(In.substr(Consumed, end - Consumed));
    Consumed = lf == std::string_view::npos ? In.size() : lf + 1;
    if (lf == std::string_view::npos) return false;
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    LineOut.swap(Line);
    Line.clear();
    return true;
  };
  while (true) {
    switch (State) {
      case TState::csSize: {
        std::string line;
        if (!takeLine(line)) {
          // The partial line may already hold the CR of its end.
          if (Line.size() > MaxLine + 1) {
            Error = kBadRequest;
            return THttpParse::hpError;
          }
          return THttpParse::hpIncomplete;
        }
        if (line.size() > MaxLine || line.find('\r') != std::string::npos) {
          Error = kBadRequest;
          return THttpParse::hpError;
        }
        // chunk-size [ chunk-ext ]: hex digits, then optionally ';' and extensions (ignored).
        size_t i = 0;
        uint64_t size = 0;
        while (i < line.size() && HexDigit(line[i]) >= 0) {
          // Checked before the multiplication: from at most 2^56 the next step reaches at most
          // 2^60 + 15, so the 64-bit value cannot wrap.
          if (size > (uint64_t{1} << 56)) {
            Error = {413, "Request body too large"};
            return THttpParse::hpError;
          }
          size = size * 16 + static_cast<uint64_t>(HexDigit(line[i]));
          ++i;
        }
        // For "1A;x=1" the loop stops at i = 2 with size 26, and rest is ";x=1". For "1A g" rest
        // is "g", which is refused.
        const std::string_view rest = Trim(std::string_view(line).substr(i));
        if (i == 0 || (!rest.empty() && rest.front() != ';')) {
          Error = kBadRequest;
          return THttpParse::hpError;
        }
        // Judged on the announced size, before any of the chunk's data is taken. The inner min
        // keeps the subtraction from wrapping. With MaxBody 100 and Total 90, a chunk of 10 passes
        // and one of 11 gets 413.
        if (size > MaxBody - std::min<uint64_t>(Total, MaxBody)) {
          Error = {413, "Request body too large"};
          return THttpParse::hpError;
        }
        Remaining = size;
        State = size == 0 ? TState::csTrailer : TState::csData;
        break;
      }
      case TState::csData: {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(Remaining, In.size() - Consumed));
        Out.append(In.substr(Consumed, n));
        Consumed += n;
        Remaining -= n;
        Total += n;
        if (Remaining > 0) return THttpParse::hpIncomplete;
        State = TState::csDataEnd;
        break;
      }
      case TState::csDataEnd: {
        std::string line;
        if (!takeLine(line)) {
          // A lone CR is the one valid start of a line end here, so two pending characters are
          // refused without waiting for the LF.
          if (Line.size() > 1) {
            Error = kBadRequest;
            return THttpParse::hpError;
          }
          return THttpParse::hpIncomplete;
        }
        if (!line.empty()) {
          Error = kBadRequest;
          return THttpParse::hpError;
        }
        State = TState::csSize;
        break;
      }
      case TState::csTrailer: {
        std::string line;
        const bool complete = takeLine(line);
        // A finished line counts with two bytes for its end, even when that was LF alone. The
        // unfinished one is not in TrailerBytes yet, so Line.size() is tested beside it.
        TrailerBytes += complete ? line.size() + 2 : 0;
        if (TrailerBytes > MaxTrailer || Line.size() > MaxTrailer) {
          Error = kHeadersTooLarge;
          return THttpParse::hpError;
        }
        if (!complete) return THttpParse::hpIncomplete;
        if (line.empty()) {
          State = TState::csDone;
          return THttpParse::hpComplete;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos || !IsToken(std::string_view(line).substr(0, colon))) {
          Error = kBadRequest;
          return THttpParse::hpError;
        }
        break;
      }
      case TState::csDone:
        return THttpParse::hpComplete;
    }
  }
}

std::string HttpUrlDecode(std::string_view Text, bool PlusIsSpace) {
  std::string out;
  out.reserve(Text.size());
  for (size_t i = 0; i < Text.size(); ++i) {
    const char c = Text[i];
    // Both digits have to lie inside Text: in "100%" or "%4" the percent sign is copied as it
    // stands. A decoded byte can have any value, so "%00" gives a NUL inside the string.
    if (c == '%' && i + 2 < Text.size() && HexDigit(Text[i + 1]) >= 0 && HexDigit(Text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(Text[i + 1]) * 16 + HexDigit(Text[i + 2]));
      i += 2;
    } else if (c == '+' && PlusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> HttpParseQuery(std::string_view Query) {
  std::vector<std::pair<std::string, std::string>> params;
  size_t i = 0;
  while (i < Query.size()) {
    const size_t amp = std::min(Query.find('&', i), Query.size());
    // Pairs are split before decoding, so "a=1%262" is one parameter with the value "1&2". The
    // first "=" separates name and value: "a=b=c" gives "b=c". Empty pieces, as in "a&&b", are
    // skipped.
    const std::string_view pair = Query.substr(i, amp - i);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos)
        params.emplace_back(HttpUrlDecode(pair, true), std::string());
      else
        params.emplace_back(HttpUrlDecode(pair.substr(0, eq), true),
                            HttpUrlDecode(pair.substr(eq + 1), true));
    }
    i = amp + 1;
  }
  return params;
}

// Returns string literals, so the pointer needs no owner and stays valid.
const char* HttpReasonPhrase(int Status) {
  switch (Status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

}  // namespace qs
