#include "common/Common.Exceptions.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

namespace qs {

std::string FormatV(const char* fmt, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = FormatV(fmt, args);
  va_end(args);
  return out;
}

void RaiseSoft(const std::string& message) { throw ESoftException(message); }

void RaiseSoftFmt(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string message = FormatV(fmt, args);
  va_end(args);
  throw ESoftException(message);
}

void RaiseHard(const std::string& message) { throw EHardException(message); }

void RaiseHardFmt(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string message = FormatV(fmt, args);
  va_end(args);
  throw EHardException(message);
}

namespace {

// Accepts optional blanks, an optional sign and decimal digits (or $hex / 0x hex, as the
// standard conversion does), nothing else.
bool ParseInt64(const std::string& text, int64_t& value) {
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  if (b == e) return false;
  bool negative = false;
  if (text[b] == '+' || text[b] == '-') {
    negative = text[b] == '-';
    ++b;
  }
  int base = 10;
  if (b < e && text[b] == '$') {
    base = 16;
    ++b;
  } else if (e - b > 2 && text[b] == '0' && (text[b + 1] == 'x' || text[b + 1] == 'X')) {
    base = 16;
    b += 2;
  }
  if (b == e) return false;
  unsigned __int128 acc = 0;
  for (size_t i = b; i < e; ++i) {
    const char c = text[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    acc = acc * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (acc > (static_cast<unsigned __int128>(1) << 64)) return false;
  }
  if (negative) {
    if (acc > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1) return false;
    value = static_cast<int64_t>(-static_cast<__int128>(acc));
  } else {
    if (acc > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) return false;
    value = static_cast<int64_t>(acc);
  }
  return true;
}

[[noreturn]] void BadInteger(const std::string& text) {
  throw EConvertError(Format("'%s' is not a valid integer value", text.c_str()));
}

}  // namespace

bool TryStrToInt64(const std::string& text, int64_t& value) { return ParseInt64(text, value); }

bool TryStrToInt(const std::string& text, int32_t& value) {
  int64_t v;
  if (!ParseInt64(text, v) || v < std::numeric_limits<int32_t>::min() ||
      v > std::numeric_limits<int32_t>::max())
    return false;
  value = static_cast<int32_t>(v);
  return true;
}

int32_t StrToInt(const std::string& text) {
  int32_t v;
  if (!TryStrToInt(text, v)) BadInteger(text);
  return v;
}

int64_t StrToInt64(const std::string& text) {
  int64_t v;
  if (!TryStrToInt64(text, v)) BadInteger(text);
  return v;
}

uint64_t StrToUInt64(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  if (b < e && text[b] == '+') ++b;
  if (b == e) BadInteger(text);
  unsigned __int128 acc = 0;
  for (size_t i = b; i < e; ++i) {
    if (text[i] < '0' || text[i] > '9') BadInteger(text);
    acc = acc * 10 + static_cast<unsigned>(text[i] - '0');
    if (acc > std::numeric_limits<uint64_t>::max()) BadInteger(text);
  }
  return static_cast<uint64_t>(acc);
}

}  // namespace qs
