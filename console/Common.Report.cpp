/*
 * Buffers UTF-8 text and hands it to a stream in the chosen encoding. Write and WriteLine collect
 * text in FBuffer; Flush puts out a pending byte-order mark, then converts the whole buffer
 * through Encode and writes it. UTF-16 is produced by hand from decoded code points, while the
 * locale's character set goes through iconv.
 */
#include "console/Common.Report.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <cstring>

namespace qs {

namespace {

// The code point of the UTF-8 sequence at Text[Pos], advancing Pos; U+FFFD for a malformed one.
char32_t NextCodePoint(std::string_view Text, size_t& Pos) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(Text[i]); };
  const uint8_t lead = byte(Pos);
  int extra = 0;
  char32_t cp = 0;
  if (lead < 0x80) {
    ++Pos;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    // The lead byte tells how many bytes follow and holds the top bits. For C3 A9, 0xC3 & 0x1F is
    // 3, and (3 << 6) | 0x29 gives U+00E9.
    extra = 1;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    cp = lead & 0x07;
  } else {
    ++Pos;
    return 0xFFFD;
  }
  if (Pos + extra >= Text.size()) {
    Pos = Text.size();
    return 0xFFFD;
  }
  for (int i = 1; i <= extra; ++i) {
    if ((byte(Pos + i) & 0xC0) != 0x80) {
      // Stops at the offending byte without consuming it, so it is read again as the start of the
      // next character.
      Pos += i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(Pos + i) & 0x3F);
  }
  Pos += extra + 1;
  return cp;
}

std::string ToUTF16LE(std::string_view Text) {
  std::string out;
  out.reserve(Text.size() * 2);
  const auto unit = [&](uint16_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  for (size_t pos = 0; pos < Text.size();) {
    const char32_t cp = NextCodePoint(Text, pos);
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      // Above U+FFFF a surrogate pair is needed. U+1F600 leaves v = 0xF600: v >> 10 is 0x3D,
      // giving D83D, and v & 0x3FF is 0x200, giving DE00.
      const char32_t v = cp - 0x10000;
      unit(static_cast<uint16_t>(0xD800 + (v >> 10)));
      unit(static_cast<uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      // A four-byte sequence can decode to as much as 0x1FFFFF, beyond the last code point, hence
      // the replacement character.
      unit(static_cast<uint16_t>(cp > 0x10FFFF ? 0xFFFD : cp));
    }
  }
  return out;
}

// Through iconv into the locale's character set; what it cannot show becomes "?".
std::string ToLocaleCharset(std::string_view Text) {
  const char* charset = nl_langinfo(CODESET);
  if (!charset || !*charset || std::strcmp(charset, "UTF-8") == 0) return std::string(Text);
  iconv_t cd = iconv_open(charset, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(Text);
  std::string out;
  std::string in(Text);
  char* src = in.data();
  size_t left = in.size();
  char chunk[1024];
  while (left > 0) {
    char* dst = chunk;
    size_t room = sizeof chunk;
    // iconv moves src and left past what it converted even when it fails. The output so far is
    // therefore kept first, and a full chunk (E2BIG) just means another round.
    const size_t r = iconv(cd, &src, &left, &dst, &room);
    out.append(chunk, static_cast<size_t>(dst - chunk));
    if (r != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // An unconvertible or malformed sequence: one "?" for the whole character.
    size_t pos = static_cast<size_t>(src - in.data());
    // Advances by at least one byte, so the loop ends on malformed input too.
    NextCodePoint(in, pos);
    out += '?';
    // Must come before src is moved, as the number of bytes skipped is measured from the old src.
    left -= pos - static_cast<size_t>(src - in.data());
    src = in.data() + pos;
  }
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  iconv_close(cd);
  return out;
}

}  // namespace

TReportTextWriter::TReportTextWriter(std::ostream& Stream, TReportEncoding Encoding, bool ByteOrderMark)
    : FStream(Stream), FEncoding(Encoding), FMarkPending(ByteOrderMark && Encoding != TReportEncoding::reANSI) {
  FBuffer.reserve(kBufferSize);
}

TReportTextWriter::~TReportTextWriter() {
  try {
    Flush();
  } catch (...) {
    // A destructor cannot report it; callers that care call Flush themselves.
  }
}

std::string TReportTextWriter::Encode(std::string_view Utf8, TReportEncoding Encoding) {
  switch (Encoding) {
    case TReportEncoding::reUTF8: return std::string(Utf8);
    case TReportEncoding::reUTF16LE: return ToUTF16LE(Utf8);
    case TReportEncoding::reANSI: break;
  }
  return ToLocaleCharset(Utf8);
}

void TReportTextWriter::Write(std::string_view Text) {
  FBuffer.append(Text);
  // Tested after the whole text is appended: the buffer can grow past kBufferSize, but a character
  // is not cut in two unless the caller splits it between calls.
  if (FBuffer.size() >= kBufferSize) Flush();
}

void TReportTextWriter::WriteLine(std::string_view Text) {
  Write(Text);
  Write("\r\n");
}

void TReportTextWriter::Flush() {
  // The mark goes out with the first flush, even when the buffer is empty, so a report without
  // text still has one.
  if (FMarkPending) {
    FMarkPending = false;
    if (FEncoding == TReportEncoding::reUTF8) FStream.write("\xEF\xBB\xBF", 3);
    else FStream.write("\xFF\xFE", 2);
  }
  if (!FBuffer.empty()) {
    const std::string bytes = Encode(FBuffer, FEncoding);
    // Cleared before the write, so after a failure a later Flush, such as the destructor's, does
    // not send the same text again.
    FBuffer.clear();
    FStream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  FStream.flush();
  if (!FStream) throw std::ios_base::failure("Cannot write the report");
}

}  // namespace qs
