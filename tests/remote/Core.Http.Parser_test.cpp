/*
 * Checks the parsing of HTTP requests on plain strings, with no socket involved. Request heads go
 * through Parse, which gathers all outputs of ParseRequestHead in one THeadResult, and chunked
 * bodies go through Decode, which feeds a THttpChunkedDecoder in pieces of a chosen size. Both end
 * as complete, incomplete or error, and an error carries the HTTP status that fits it. The tables
 * of refused input tie each kind of fault to its status, and the last test covers URL decoding and
 * the splitting of a query into pairs.
 */
#include "core/remote/Core.Http.Parser.h"

#include <gtest/gtest.h>

#include <string>

namespace qs {
namespace {

// Size counts the bytes the head took up, so on a complete parse it is also the offset at which
// the body starts.
struct THeadResult {
  THttpParse Parse;
  THttpRequestHead Head;
  size_t Size = 0;
  THttpError Error;
};

THeadResult Parse(const std::string& Text, THttpHeadLimits Limits = {}) {
  THeadResult r;
  r.Parse = ParseRequestHead(Text, Limits, r.Head, r.Size, r.Error);
  return r;
}

TEST(HttpRequestHead, WellFormedHeads) {
  // The empty line in front of the request line is skipped, yet its two bytes count towards Size,
  // which has to match an offset into the whole text.
  const std::string text =
      "\r\nPOST /cmd/a%20b?user=admin&pass=x%3Ay HTTP/1.1\r\nHost: core\r\n"
      "Content-Length: 12\r\nConnection: keep-alive\r\nX-Empty:\r\n\r\nbody follows";
  const THeadResult r = Parse(text);
  ASSERT_EQ(r.Parse, THttpParse::hpComplete);
  EXPECT_EQ(r.Size, text.find("body follows"));
  EXPECT_EQ(r.Head.Method, "POST");
  EXPECT_EQ(r.Head.Target, "/cmd/a%20b?user=admin&pass=x%3Ay");
  // The path comes out decoded, while the query keeps its escapes: it must be split at & and =
  // before decoding, or an escaped separator inside a value would cut that value in two.
  EXPECT_EQ(r.Head.Path, "/cmd/a b");
  EXPECT_EQ(r.Head.Query, "user=admin&pass=x%3Ay");
  EXPECT_EQ(r.Head.Framing, THttpBodyFraming::bfLength);
  EXPECT_EQ(r.Head.ContentLength, 12u);
  EXPECT_TRUE(r.Head.KeepAlive);
  EXPECT_EQ(r.Head.Header("host"), "core");
  // A field with an empty value is still present, which the value alone could not tell from a
  // missing field.
  EXPECT_TRUE(r.Head.HasHeader("x-empty"));

  // Bare LF line ends; HTTP/1.0 closes unless asked; absolute form is taken by its path.
  const THeadResult old = Parse("GET http://core:8701/page?x=1 HTTP/1.0\n\n");
  ASSERT_EQ(old.Parse, THttpParse::hpComplete);
  EXPECT_EQ(old.Head.Path, "/page");
  EXPECT_EQ(old.Head.Query, "x=1");
  EXPECT_FALSE(old.Head.KeepAlive);
  EXPECT_TRUE(Parse("GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n").Head.KeepAlive);
  // Connection is a list, so close has to be found among other tokens.
  EXPECT_FALSE(Parse("GET / HTTP/1.1\r\nHost: h\r\nConnection: te, close\r\n\r\n").Head.KeepAlive);

  const THeadResult chunked =
      Parse("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_EQ(chunked.Parse, THttpParse::hpComplete);
  // The coding name is matched without regard to case, as "Chunked" shows.
  EXPECT_EQ(chunked.Head.Framing, THttpBodyFraming::bfChunked);
  EXPECT_TRUE(chunked.Head.ExpectContinue);
  // The same length twice is one length.
  EXPECT_EQ(Parse("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n").Parse,
            THttpParse::hpComplete);
}

TEST(HttpRequestHead, IncompleteUntilTheEmptyLine) {
  const std::string full = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  // The prefixes run from the empty string to the one that lacks only the last LF. That one ends
  // in a CR, which must count as unfinished and not as a stray CR.
  for (size_t n = 0; n < full.size(); ++n)
    EXPECT_EQ(Parse(full.substr(0, n)).Parse, THttpParse::hpIncomplete) << n;
  EXPECT_EQ(Parse(full).Parse, THttpParse::hpComplete);
}

TEST(HttpRequestHead, RefusedHeads) {
  // The long target is used both with and without a line end. A line past its limit must be
  // refused before its end arrives, or a client could make the buffer grow without bound.
  const std::string longTarget(9000, 'a');
  // Host and the hundred X- fields make 101 fields, each of them short, so only their number can
  // be the reason for refusal.
  std::string manyFields = "GET / HTTP/1.1\r\nHost: h\r\n";
  for (int i = 0; i < 100; ++i) manyFields += "X-" + std::to_string(i) + ": v\r\n";
  manyFields += "\r\n";
  struct Row {
    const char* Name;
    // A std::string can hold the NUL of one row; that row passes an explicit length, because a
    // literal alone would end at the NUL.
    std::string Text;
    int Status;
  };
  // The status depends on the kind of fault: a signed length is bad syntax and gives 400, while
  // 99999999999999999999 is well formed but does not fit in 64 bits and gives 413.
  const Row rows[] = {
      {"two different lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 400},
      {"length list", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3, 3\r\n\r\n", 400},
      {"negative length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -5\r\n\r\n", 400},
      {"signed length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +5\r\n\r\n", 400},
      {"huge length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999\r\n\r\n", 413},
      {"length beside chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"gzip, chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
      {"identity", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\n\r\n", 501},
      {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"folded line", "GET / HTTP/1.1\r\nHost: h\r\nX-A: one\r\n two\r\n\r\n", 400},
      {"blank before colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", 400},
      {"no colon", "GET / HTTP/1.1\r\nHost h\r\n\r\n", 400},
      {"bare CR in a value", "GET / HTTP/1.1\r\nHost: h\rX: y\r\n\r\n", 400},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nHost: h\0\r\n\r\n", 27), 400},
      {"bare CR in the request line", "GET /\r HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"double blank", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"no version", "GET /\r\nHost: h\r\n\r\n", 400},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505},
      {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", 505},
      {"lower-case version", "GET / http/1.1\r\nHost: h\r\n\r\n", 400},
      {"method with a slash", "GE/T / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"target without slash", "GET page HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"target with a control byte", "GET /\x01 HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"star for GET", "GET * HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"other expectation", "POST / HTTP/1.1\r\nHost: h\r\nExpect: 200-ok\r\n\r\n", 417},
      {"long request line", "GET /" + longTarget + " HTTP/1.1\r\nHost: h\r\n\r\n", 414},
      {"long line without its end", "GET /" + longTarget, 414},
      {"long field", "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(17000, 'v') + "\r\n\r\n", 431},
      {"long field without its end", "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(17000, 'v'), 431},
      {"101 fields", manyFields, 431},
  };
  for (const Row& row : rows) {
    const THeadResult r = Parse(row.Text);
    EXPECT_EQ(r.Parse, THttpParse::hpError) << row.Name;
    EXPECT_EQ(r.Error.Status, row.Status) << row.Name;
    EXPECT_STRNE(r.Error.Text, "") << row.Name;
  }
}

// Feeds the body in pieces of Step bytes.
THttpParse Decode(const std::string& Body, size_t Step, std::string& Out, THttpError& Error,
                  size_t Max = 1 << 20, size_t* Rest = nullptr) {
  // The 64 and 256 are small on purpose: the overlong size line below has 101 characters and the
  // overlong trailer 303.
  THttpChunkedDecoder d(Max, 64, 256);
  Out.clear();
  size_t pos = 0;
  THttpParse r = THttpParse::hpIncomplete;
  // Feed appends to Out and reports in used how much of the piece it took, so pos moves on by that
  // amount and not by Step.
  while (pos < Body.size() && r == THttpParse::hpIncomplete) {
    const std::string piece = Body.substr(pos, Step);
    size_t used = 0;
    r = d.Feed(piece, used, Out, Error);
    pos += used;
    // An unfinished body must have used up its whole piece. Leaving the loop here makes a decoder
    // that stalls fail the test instead of hanging it.
    if (r == THttpParse::hpIncomplete && used < piece.size()) break;
  }
  // What remains after the end of the body belongs to the next request, so the decoder must not
  // have taken it.
  if (Rest) *Rest = Body.size() - pos;
  return r;
}

TEST(HttpChunkedBody, DecodesWhateverTheStepAndStopsAtItsEnd) {
  // Sizes are hexadecimal, so A announces ten bytes. The chunks hold 5, 1 and 10 bytes, which
  // gives the 16 characters expected; the extension and the trailer leave no trace in the output.
  const std::string body = "5\r\nhello\r\n1;ext=1\r\n \r\nA\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\nGET / next";
  // A step of 1 splits every size line and every CRLF, so the decoder has to keep its state
  // between calls; the last step hands over everything at once.
  for (size_t step : {size_t{1}, size_t{2}, size_t{7}, body.size()}) {
    std::string out;
    THttpError error;
    size_t rest = 0;
    EXPECT_EQ(Decode(body, step, out, error, 1 << 20, &rest), THttpParse::hpComplete) << step;
    EXPECT_EQ(out, "hello 0123456789") << step;
    EXPECT_EQ(rest, std::string("GET / next").size()) << step;
  }
}

TEST(HttpChunkedBody, RefusedBodies) {
  struct Row {
    const char* Name;
    std::string Body;
    int Status;
  };
  // The limit for these bodies is 1024 bytes and 401 in hexadecimal is 1025, so it is refused on
  // the size line, before any data. Eighteen f digits need 72 bits and must give 413 rather than
  // wrap to a small number. The line of a hundred zeros has the harmless value 1, so its length
  // alone gets it refused.
  const Row rows[] = {
      {"no size", "\r\nhello\r\n0\r\n\r\n", 400},
      {"size not hex", "g\r\nhello\r\n0\r\n\r\n", 400},
      {"data longer than its size", "2\r\nhello\r\n0\r\n\r\n", 400},
      {"size line too long", std::string(100, '0') + "1\r\nx\r\n0\r\n\r\n", 400},
      {"huge size", "ffffffffffffffffff\r\n", 413},
      {"over the body limit", "401\r\n", 413},
      {"trailer too long", "0\r\nX: " + std::string(300, 'v') + "\r\n\r\n", 431},
      {"trailer without a colon", "0\r\nnonsense\r\n\r\n", 400},
  };
  for (const Row& row : rows) {
    std::string out;
    THttpError error;
    EXPECT_EQ(Decode(row.Body, 3, out, error, 1024), THttpParse::hpError) << row.Name;
    EXPECT_EQ(error.Status, row.Status) << row.Name;
  }
}

TEST(HttpQuery, DecodingAndPairs) {
  // Broken escapes such as %zz and the cut-off %4 stay as they are. The second argument decides
  // whether a plus becomes a blank, which is a rule for form data and not for paths.
  EXPECT_EQ(HttpUrlDecode("a%20b%3a%zz%4", false), "a b:%zz%4");
  EXPECT_EQ(HttpUrlDecode("a+b", false), "a+b");
  EXPECT_EQ(HttpUrlDecode("a+b", true), "a b");
  // The empty piece between two & is dropped, but a name without = gets an empty value and =v
  // keeps its empty name. Pairs keep their order.
  const auto params = HttpParseQuery("user=admin&pass=s3cr%3Aet&&flag&y=two+words&=v");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"user", "admin"}, {"pass", "s3cr:et"}, {"flag", ""}, {"y", "two words"}, {"", "v"}};
  EXPECT_EQ(params, expected);
}

}  // namespace
}  // namespace qs
