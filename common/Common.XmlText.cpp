#include "common/Common.XmlText.h"

#include <cstring>

namespace qs {

namespace {

bool AllowedChar(uint32_t c) {
  if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0D;
  if (c <= 0xD7FF) return true;
  if (c < 0xE000) return false;  // surrogates
  if (c <= 0xFFFD) return true;
  return c >= 0x10000 && c <= 0x10FFFF;
}

// Decodes one UTF-8 sequence at Text[i]; returns its length, or 0 when it is malformed
// (truncated, overlong, a surrogate or beyond U+10FFFF).
size_t DecodeUTF8(std::string_view Text, size_t i, uint32_t& CodePoint) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(Text[k]); };
  const uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    CodePoint = b0;
    return 1;
  }
  size_t length;
  uint32_t c;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    c = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    c = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + length > Text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    const uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  if ((length == 3 && c < 0x800) || (length == 4 && (c < 0x10000 || c > 0x10FFFF))) return 0;
  if (c >= 0xD800 && c <= 0xDFFF) return 0;
  CodePoint = c;
  return length;
}

// Scans UTF-8 text from i to End; stops at the first fault or at markup ('&' or '<') when
// StopAtMarkup. Returns the offset reached.
size_t ScanChars(std::string_view Text, size_t i, size_t End, bool StopAtMarkup,
                 TXmlTextCheck& Check) {
  while (i < End) {
    const uint8_t b = static_cast<uint8_t>(Text[i]);
    if (StopAtMarkup && (b == '&' || b == '<')) return i;
    if (b >= 0x20 && b < 0x80) {
      ++i;
      ++Check.Characters;
      continue;
    }
    uint32_t c = 0;
    const size_t n = DecodeUTF8(Text, i, c);
    if (n == 0 || i + n > End) {
      Check.Fault = TXmlTextFault::tfBadUTF8;
      Check.Offset = i;
      return i;
    }
    if (!AllowedChar(c)) {
      Check.Fault = TXmlTextFault::tfBadChar;
      Check.Offset = i;
      Check.CodePoint = c;
      return i;
    }
    i += n;
    ++Check.Characters;
  }
  return i;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// A character reference "&#...;" or "&#x...;" at Text[i]; returns its length and the
// character, or 0 when it is malformed. Values beyond U+10FFFF stop early as malformed.
size_t ParseCharRef(std::string_view Text, size_t i, uint32_t& CodePoint) {
  size_t k = i + 2;
  const bool hex = k < Text.size() && Text[k] == 'x';
  if (hex) ++k;
  const size_t first = k;
  uint32_t value = 0;
  while (k < Text.size() && (hex ? IsHex(Text[k]) : (Text[k] >= '0' && Text[k] <= '9'))) {
    value = value * (hex ? 16 : 10) + static_cast<uint32_t>(hex ? HexValue(Text[k]) : Text[k] - '0');
    if (value > 0x10FFFF) return 0;
    ++k;
  }
  if (k == first || k >= Text.size() || Text[k] != ';') return 0;
  CodePoint = value;
  return k + 1 - i;
}

bool StartsWith(std::string_view Text, size_t i, std::string_view Prefix) {
  return Text.size() - i >= Prefix.size() && Text.compare(i, Prefix.size(), Prefix) == 0;
}

void AppendUTF8(std::string& Out, uint32_t c) {
  if (c < 0x80) {
    Out += static_cast<char>(c);
  } else if (c < 0x800) {
    Out += static_cast<char>(0xC0 | (c >> 6));
    Out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    Out += static_cast<char>(0xE0 | (c >> 12));
    Out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | (c >> 18));
    Out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Offset just past the terminator found from i, or npos.
size_t SkipPast(std::string_view Text, size_t i, std::string_view Terminator) {
  const size_t at = Text.find(Terminator, i);
  return at == std::string_view::npos ? at : at + Terminator.size();
}

// Offset just past the '>' that ends a tag or declaration starting at i, with quoted values
// and (for a document type declaration) a bracketed internal subset skipped; npos if none.
size_t SkipTag(std::string_view Text, size_t i) {
  char quote = 0;
  int brackets = 0;
  for (; i < Text.size(); ++i) {
    const char c = Text[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++brackets;
    } else if (c == ']') {
      --brackets;
    } else if (c == '>' && brackets <= 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Decodes the predefined entities and character references of a short text; false when it
// holds anything else after an '&'.
bool DecodeText(std::string_view Text, std::string& Out) {
  struct TEntity {
    std::string_view Name;
    char Value;
  };
  static constexpr TEntity kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&apos;", '\''}, {"&quot;", '"'}};
  Out.clear();
  for (size_t i = 0; i < Text.size();) {
    if (Text[i] != '&') {
      Out += Text[i++];
      continue;
    }
    bool matched = false;
    for (const TEntity& e : kEntities)
      if (StartsWith(Text, i, e.Name)) {
        Out += e.Value;
        i += e.Name.size();
        matched = true;
        break;
      }
    if (matched) continue;
    uint32_t c = 0;
    const size_t n = StartsWith(Text, i, "&#") ? ParseCharRef(Text, i, c) : 0;
    if (n == 0 || !AllowedChar(c)) return false;
    AppendUTF8(Out, c);
    i += n;
  }
  return true;
}

}  // namespace

TXmlTextCheck CheckXmlText(std::string_view Text) {
  TXmlTextCheck check;
  ScanChars(Text, 0, Text.size(), false, check);
  return check;
}

TXmlTextCheck CheckXmlDocument(std::string_view Document) {
  TXmlTextCheck check;
  const size_t size = Document.size();
  size_t i = 0;
  while (check) {
    i = ScanChars(Document, i, size, true, check);
    if (!check || i >= size) break;
    if (Document[i] == '<') {
      // Inside comments and CDATA sections an '&' is plain text: check the characters only.
      std::string_view terminator;
      if (StartsWith(Document, i, "<!--")) terminator = "-->";
      else if (StartsWith(Document, i, "<![CDATA[")) terminator = "]]>";
      if (terminator.empty()) {
        ++i;
      } else {
        const size_t at = Document.find(terminator, i);
        const size_t end = at == std::string_view::npos ? size : at + terminator.size();
        ScanChars(Document, i, end, false, check);
        i = end;
        continue;
      }
    } else if (StartsWith(Document, i, "&#")) {
      uint32_t c = 0;
      const size_t n = ParseCharRef(Document, i, c);
      if (n == 0 || !AllowedChar(c)) {
        check.Fault = TXmlTextFault::tfBadCharRef;
        check.Offset = i;
        check.CodePoint = n == 0 ? 0 : c;
        break;
      }
      i += n;
    } else {
      ++i;
    }
    ++check.Characters;
  }
  return check;
}

std::string XmlSafeText(std::string_view Text) {
  std::string out;
  out.reserve(Text.size());
  size_t i = 0;
  while (i < Text.size()) {
    uint32_t c = 0;
    const size_t n = DecodeUTF8(Text, i, c);
    if (n == 0 || !AllowedChar(c)) {
      out += "\xEF\xBF\xBD";
      i += n == 0 ? 1 : n;
      continue;
    }
    out.append(Text.substr(i, n));
    i += n;
  }
  return out;
}

std::string PeekXmlCommandText(std::string_view Doc) {
  int depth = 0;
  size_t i = 0;
  while (true) {
    const size_t lt = Doc.find('<', i);
    if (lt == std::string_view::npos) return {};
    i = lt;
    size_t next;
    if (StartsWith(Doc, i, "<?")) {
      next = SkipPast(Doc, i + 2, "?>");
    } else if (StartsWith(Doc, i, "<!--")) {
      next = SkipPast(Doc, i + 4, "-->");
    } else if (StartsWith(Doc, i, "<![CDATA[")) {
      next = SkipPast(Doc, i + 9, "]]>");
    } else if (StartsWith(Doc, i, "<!")) {
      next = SkipTag(Doc, i + 2);
    } else if (StartsWith(Doc, i, "</")) {
      next = SkipTag(Doc, i + 2);
      if (--depth <= 0) return {};  // the document element ends
    } else {
      next = SkipTag(Doc, i + 1);
      if (next == std::string_view::npos) return {};
      const bool empty = Doc[next - 2] == '/';
      size_t nameEnd = i + 1;
      while (nameEnd < next - 1 && std::strchr(" \t\r\n/>", Doc[nameEnd]) == nullptr) ++nameEnd;
      const std::string_view name = Doc.substr(i + 1, nameEnd - i - 1);
      if (depth == 1 && name == "command") {
        if (empty) return {};
        const size_t end = Doc.find('<', next);
        if (end == std::string_view::npos) return {};
        std::string text;
        return DecodeText(Doc.substr(next, end - next), text) ? text : std::string();
      }
      if (!empty) ++depth;
    }
    if (next == std::string_view::npos) return {};
    i = next;
  }
}

}  // namespace qs
