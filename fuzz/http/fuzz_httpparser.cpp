// Feeds arbitrary bytes to the HTTP request parser as a connection would: the head, then a
// chunked body if the head announces one. Checked on the way: a complete head never claims more
// bytes than it was given and parses the same from exactly its own bytes; every prefix of it is
// incomplete or the same refusal; the chunked decoder gives the same body, consumption and
// verdict whether it is fed at once or one byte at a time; a body never exceeds its limit.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/remote/Core.Http.Parser.h"

namespace {

void Check(bool Condition) {
  if (!Condition) std::abort();
}

struct TDecoded {
  qs::THttpParse Result = qs::THttpParse::hpIncomplete;
  std::string Body;
  size_t Used = 0;
  int Status = 0;
};

TDecoded Decode(std::string_view In, size_t Step, size_t Max) {
  qs::THttpChunkedDecoder decoder(Max, 64, 512);
  TDecoded d;
  while (d.Used < In.size()) {
    const std::string_view piece = In.substr(d.Used, Step);
    size_t used = 0;
    qs::THttpError error;
    d.Result = decoder.Feed(piece, used, d.Body, error);
    Check(used <= piece.size());
    d.Used += used;
    if (d.Result == qs::THttpParse::hpError) d.Status = error.Status;
    if (d.Result != qs::THttpParse::hpIncomplete) break;
    Check(used == piece.size());  // an incomplete body takes all it is given
  }
  Check(d.Body.size() <= Max);
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string input(reinterpret_cast<const char*>(Data), Size);
  // Small limits, so that the limits themselves are reached.
  const qs::THttpHeadLimits limits{256, 512, 8};
  qs::THttpRequestHead head;
  size_t headSize = 0;
  qs::THttpError error;
  const qs::THttpParse r = qs::ParseRequestHead(input, limits, head, headSize, error);
  if (r == qs::THttpParse::hpError) {
    Check(error.Status >= 400 && error.Status < 600);
    return 0;
  }
  if (r == qs::THttpParse::hpIncomplete) return 0;
  Check(headSize > 0 && headSize <= input.size());
  Check(!head.Method.empty() && !head.Target.empty());

  qs::THttpRequestHead again;
  size_t againSize = 0;
  Check(qs::ParseRequestHead(std::string_view(input).substr(0, headSize), limits, again, againSize, error) ==
        qs::THttpParse::hpComplete);
  Check(againSize == headSize && again.Method == head.Method && again.Path == head.Path &&
        again.Framing == head.Framing && again.ContentLength == head.ContentLength);
  for (size_t n = 0; n < headSize; n += 1 + headSize / 16) {
    qs::THttpRequestHead part;
    size_t partSize = 0;
    Check(qs::ParseRequestHead(std::string_view(input).substr(0, n), limits, part, partSize, error) !=
          qs::THttpParse::hpComplete);
  }
  const auto params = qs::HttpParseQuery(head.Query);
  for (const auto& [name, value] : params) Check(name.size() + value.size() <= head.Query.size());

  if (head.Framing == qs::THttpBodyFraming::bfChunked) {
    const std::string_view body = std::string_view(input).substr(headSize);
    const TDecoded whole = Decode(body, body.size() + 1, 1024);
    const TDecoded bytes = Decode(body, 1, 1024);
    Check(whole.Result == bytes.Result && whole.Body == bytes.Body && whole.Status == bytes.Status);
    if (whole.Result == qs::THttpParse::hpComplete) Check(whole.Used == bytes.Used);
  }
  return 0;
}
