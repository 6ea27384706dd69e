#include "common/Common.DNS.h"

#include <algorithm>

namespace qs {

namespace {

constexpr char kDelimiter = '.';
constexpr char kQuote = '"';

bool IsBlank(char c) { return c != '\0' && static_cast<unsigned char>(c) <= ' '; }

// A double-quoted part starting at text[pos]; "" inside stands for one quote. An unclosed quote
// takes the rest of the text. Leaves pos after the closing quote.
std::string ExtractQuoted(std::string_view text, size_t& pos) {
  std::string out;
  ++pos;
  while (pos < text.size()) {
    if (text[pos] == kQuote) {
      if (pos + 1 < text.size() && text[pos + 1] == kQuote) {
        out += kQuote;
        pos += 2;
        continue;
      }
      ++pos;
      return out;
    }
    out += text[pos++];
  }
  return out;
}

// A label that holds a delimiter, a quote or a blank is written quoted (inner quotes doubled),
// so that SetText reads back the same labels.
void AppendLabel(std::string& out, const std::string& label) {
  const bool quote = std::any_of(label.begin(), label.end(),
                                 [](char c) { return c == kDelimiter || c == kQuote || IsBlank(c); });
  if (!quote) {
    out += label;
    return;
  }
  out += kQuote;
  for (char c : label) {
    if (c == kQuote) out += kQuote;
    out += c;
  }
  out += kQuote;
}

}  // namespace

std::string TDomainName::Text() const {
  std::string out;
  for (auto it = Labels.rbegin(); it != Labels.rend(); ++it) {
    if (it != Labels.rbegin()) out += kDelimiter;
    AppendLabel(out, *it);
  }
  return out;
}

void TDomainName::SetText(std::string_view text) {
  Labels.clear();
  // Text ends at the first NUL, as the delimited-text rules read it.
  text = text.substr(0, text.find('\0'));
  size_t pos = 0;
  auto skipBlanks = [&] {
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
  };
  skipBlanks();
  while (pos < text.size()) {
    if (text[pos] == kQuote) {
      Labels.push_back(ExtractQuoted(text, pos));
    } else {
      const size_t start = pos;
      while (pos < text.size() && !IsBlank(text[pos]) && text[pos] != kDelimiter) ++pos;
      Labels.emplace_back(text.substr(start, pos - start));
    }
    skipBlanks();
    if (pos < text.size() && text[pos] == kDelimiter) {
      // A delimiter at the very end stands for one more, empty, label.
      if (pos + 1 == text.size()) Labels.emplace_back();
      ++pos;
      skipBlanks();
    }
  }
  std::reverse(Labels.begin(), Labels.end());
}

void TDomainName::FoldCase() {
  for (std::string& label : Labels)
    for (char& c : label)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

bool TDomainName::IsWithin(const TDomainName& Pattern) const {
  if (Pattern.Labels.empty() || Labels.size() < Pattern.Labels.size()) return false;
  return std::equal(Pattern.Labels.begin(), Pattern.Labels.end(), Labels.begin());
}

}  // namespace qs
