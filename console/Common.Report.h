#pragma once
// The writer interface of the console's report files, and the buffered text writer that both
// report formats write through.
//
// A report is a sequence of groups; each group has an optional caption, one line of column
// headings, data rows and total rows. The report code calls a writer cell by cell, in this
// order: WriteHeader, then per group NewGroup, AddHeadings, rows (NewRow, AddValue..., EndRow)
// and totals (NewTotal, AddValue..., EndTotal), EndGroup; finally WriteFooter. The writers do
// not check the order of the calls.
//
// Texts are UTF-8 throughout; dates are written in the short date form of the locale
// (LC_TIME), integers in decimal.
//
// Thread safety: a writer is used by one thread at a time.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/Common.Remoting.h"

namespace qs {

// A date cell (days since 30 December 1899; the time of day is ignored).
struct TReportDate {
  TDateTime Value = 0;
};

class IReportWriter {
 public:
  virtual ~IReportWriter() = default;

  virtual void WriteHeader() = 0;
  // Starts a group (a table); an empty caption writes none.
  virtual void NewGroup(const std::string& Caption) = 0;
  virtual void AddHeadings(const std::vector<std::string>& Headings) = 0;
  virtual void NewRow() = 0;
  virtual void EndRow() = 0;
  virtual void NewTotal() = 0;
  virtual void EndTotal() = 0;
  virtual void AddValue(const std::string& Value) = 0;
  virtual void AddValue(TReportDate Value) = 0;
  virtual void AddValue(int32_t Value) = 0;
  virtual void AddValue(int64_t Value) = 0;
  virtual void EndGroup() = 0;
  virtual void WriteFooter() = 0;

  void AddValue(const char* Value) { AddValue(std::string(Value)); }
};

enum class TReportEncoding : uint8_t {
  reANSI,     // the character set of the locale (LC_CTYPE); characters it lacks become "?"
  reUTF8,
  reUTF16LE,
};

// Collects UTF-8 text in a buffer of 4096 characters and writes it to the stream in the chosen
// encoding whenever the buffer fills, on Flush and on destruction. The stream belongs to the
// caller and must outlive the writer. With ByteOrderMark set, UTF-8 and UTF-16 output starts
// with the encoding's byte-order mark (ANSI output never has one).
class TReportTextWriter {
 public:
  static constexpr size_t kBufferSize = 4096;

  TReportTextWriter(std::ostream& Stream, TReportEncoding Encoding, bool ByteOrderMark);
  ~TReportTextWriter();
  TReportTextWriter(const TReportTextWriter&) = delete;
  TReportTextWriter& operator=(const TReportTextWriter&) = delete;

  void Write(std::string_view Text);
  // Text followed by CR LF.
  void WriteLine(std::string_view Text = {});
  // Writes out the buffer; raises std::ios_base::failure when the stream refuses it.
  void Flush();

  // The text in the encoding, without byte-order mark.
  static std::string Encode(std::string_view Utf8, TReportEncoding Encoding);

 private:
  std::ostream& FStream;
  TReportEncoding FEncoding;
  bool FMarkPending;
  std::string FBuffer;
};

}  // namespace qs
