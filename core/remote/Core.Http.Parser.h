#pragma once
// HTTP/1.1 request parsing for the core's servers: the request head (request line and header
// fields) and chunked bodies, each fed from a byte buffer as it fills, with every size bounded.
//
// The parser is strict where leniency lets two readers disagree about where a request ends
// (request smuggling): a field name followed by blanks, a folded line, a bare CR, a
// Content-Length that is not a plain number, two different Content-Lengths, a Content-Length
// beside a Transfer-Encoding, or a transfer coding other than "chunked" alone is refused.
// Lines may end in CR LF or LF alone.
//
// Thread safety: plain functions and value objects.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qs {

struct THttpHeadLimits {
  size_t MaxRequestLine = 8 << 10;  // bytes, the line end included; beyond: 414
  size_t MaxHeaderBytes = 16 << 10;  // all header lines together; beyond: 431
  size_t MaxHeaderCount = 100;       // beyond: 431
};

// A refusal: the status to answer with and its short text.
struct THttpError {
  int Status = 0;
  const char* Text = "";
};

enum class THttpBodyFraming : uint8_t { bfNone, bfLength, bfChunked };

struct THttpRequestHead {
  std::string Method;  // as sent (methods are case-sensitive)
  std::string Target;  // the request target as sent: "/path?query"
  std::string Path;    // the path part, percent-decoded
  std::string Query;   // after '?', not decoded; empty when none
  int VersionMinor = 1;  // HTTP/1.0 or HTTP/1.1
  std::vector<std::pair<std::string, std::string>> Headers;  // names as sent, values trimmed

  THttpBodyFraming Framing = THttpBodyFraming::bfNone;
  uint64_t ContentLength = 0;  // bfLength
  bool KeepAlive = true;       // by version and the Connection field
  bool ExpectContinue = false;

  // The first field of that name (case-insensitive), or "".
  std::string Header(std::string_view Name) const;
  bool HasHeader(std::string_view Name) const;
};

enum class THttpParse : uint8_t { hpIncomplete, hpComplete, hpError };

// Parses the request head at the start of Buffer. Complete: HeadSize is the number of bytes
// of the head, its empty line included. Incomplete: more bytes are needed (Error says what
// to answer if the buffer already exceeds a limit: then the result is hpError). Empty lines
// before the request line are skipped, as RFC 9112 allows.
THttpParse ParseRequestHead(std::string_view Buffer, const THttpHeadLimits& Limits,
                            THttpRequestHead& Head, size_t& HeadSize, THttpError& Error);

// Decodes a chunked body as its bytes arrive. Feed consumes what it can of In and appends
// the data to Out; trailer fields are read and dropped.
class THttpChunkedDecoder {
 public:
  // MaxBody: the most data bytes the body may carry (beyond: 413); MaxLine: the longest
  // chunk-size or trailer line; MaxTrailer: all trailer lines together.
  THttpChunkedDecoder(size_t MaxBody, size_t MaxLine = 4096, size_t MaxTrailer = 16 << 10)
      : MaxBody(MaxBody), MaxLine(MaxLine), MaxTrailer(MaxTrailer) {}

  // Consumed: bytes of In taken. Complete once the last chunk and the trailer are read.
  THttpParse Feed(std::string_view In, size_t& Consumed, std::string& Out, THttpError& Error);
  uint64_t BodySize() const { return Total; }

 private:
  enum class TState : uint8_t { csSize, csData, csDataEnd, csTrailer, csDone };
  TState State = TState::csSize;
  uint64_t Remaining = 0;  // of the current chunk
  uint64_t Total = 0;
  size_t TrailerBytes = 0;
  std::string Line;  // a partial line carried between feeds
  size_t MaxBody, MaxLine, MaxTrailer;
};

// Percent-decoding; with PlusIsSpace ('+' in a query) '+' becomes a blank. A malformed escape
// is kept as it stands.
std::string HttpUrlDecode(std::string_view Text, bool PlusIsSpace);
// "a=1&b=two%20words&c" -> {a,1},{b,two words},{c,""}, in order.
std::vector<std::pair<std::string, std::string>> HttpParseQuery(std::string_view Query);

// The reason phrase of a status code ("OK", "Not Found"; "Unknown" for others).
const char* HttpReasonPhrase(int Status);

}  // namespace qs
