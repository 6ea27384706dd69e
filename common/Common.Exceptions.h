#pragma once
// The exceptions the whole system raises, and printf-style formatting of their messages.
//
// ESoftException: a request that cannot be carried out as asked; its message reaches the
// administrator as the message of a command answer.
// EHardException: a condition a worker thread cannot continue from.
// EConvertError, EListError, EArgumentOutOfRangeException: the standard conversion, list and
// argument errors, with their standard messages.

#include <cstdarg>
#include <stdexcept>
#include <string>

namespace qs {

// printf-style formatting (%s, %d, %u, %x ...), as the system's message texts use.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* fmt, va_list args);

class ESoftException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EHardException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A malformed number, date or other text form.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "Duplicates not allowed" and other list faults.
class EListError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "Argument out of range".
class EArgumentOutOfRangeException : public std::runtime_error {
 public:
  EArgumentOutOfRangeException() : std::runtime_error("Argument out of range") {}
};

inline constexpr const char* kDuplicatesNotAllowed = "Duplicates not allowed";
inline constexpr const char* kObjectNotFound = "Object for this action was not found";

[[noreturn]] void RaiseSoft(const std::string& message);
[[noreturn]] void RaiseSoftFmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void RaiseHard(const std::string& message);
[[noreturn]] void RaiseHardFmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The standard integer conversion: the whole text (surrounding blanks allowed) as a decimal
// number in range, else EConvertError "'%s' is not a valid integer value".
int32_t StrToInt(const std::string& text);
int64_t StrToInt64(const std::string& text);
uint64_t StrToUInt64(const std::string& text);
// Conversions that report failure instead of raising.
bool TryStrToInt(const std::string& text, int32_t& value);
bool TryStrToInt64(const std::string& text, int64_t& value);

}  // namespace qs
