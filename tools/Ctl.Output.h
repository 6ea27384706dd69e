#pragma once
// What qsctl prints: tables for people and JSON for scripts.
//
// A table lines its columns up under their headings; numbers are aligned right. JSON is written
// by one writer that tracks its own commas, so a handler emits values in order and never builds
// a document tree. Records of the object model are written by their published properties:
// element names as keys, numbers as numbers, Booleans as true or false, dates as yyyy-mm-dd,
// times as yyyy-mm-ddThh:nn:ss.

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/Common.Remoting.h"

namespace qs::ctl {

class TTable {
 public:
  enum class TAlign { alLeft, alRight };
  struct TColumn {
    std::string Heading;
    TAlign Align = TAlign::alLeft;
  };

  explicit TTable(std::vector<TColumn> Columns);
  // REQUIRES: as many cells as columns.
  void AddRow(std::vector<std::string> Cells);
  size_t RowCount() const { return FRows.size(); }
  // Headings, then the rows; the last column is not padded.
  void Print(std::ostream& Out) const;

 private:
  std::vector<TColumn> FColumns;
  std::vector<std::vector<std::string>> FRows;
};

class TJsonWriter {
 public:
  explicit TJsonWriter(std::ostream& Out) : FOut(Out) {}
  // Ends the document with a line break.
  ~TJsonWriter();
  TJsonWriter(const TJsonWriter&) = delete;
  TJsonWriter& operator=(const TJsonWriter&) = delete;

  TJsonWriter& BeginObject();
  TJsonWriter& EndObject();
  TJsonWriter& BeginArray();
  TJsonWriter& EndArray();
  // The key of the next value inside an object.
  TJsonWriter& Key(std::string_view Name);
  TJsonWriter& String(std::string_view Text);
  TJsonWriter& Int(int64_t Value);
  TJsonWriter& UInt(uint64_t Value);
  TJsonWriter& Double(double Value);
  TJsonWriter& Bool(bool Value);
  TJsonWriter& Null();

  // Key and value in one call.
  template <typename F>
  TJsonWriter& Field(std::string_view Name, F&& Write) {
    Key(Name);
    Write(*this);
    return *this;
  }

 private:
  void BeforeValue();
  std::ostream& FOut;
  // One entry per open object or array: whether it has a member yet.
  std::vector<bool> FHasMember;
  bool FAfterKey = false;
  bool FWritten = false;
};

// The text of a JSON string literal, quotes included.
std::string JsonQuote(std::string_view Text);

// Writes the record as an object of its published properties. Properties whose element name
// is in Skip are left out (a caller that writes them itself, or a secret). Lists are written as
// arrays of objects whose values are the elements' texts. Extra adds members at the end.
void WriteRecord(TJsonWriter& Json, const TRemotable& Record, const std::vector<std::string>& Skip = {},
                 const std::function<void(TJsonWriter&)>& Extra = {});

// "1.21 MB" style sizes and "1.0 MB/s" style rates with the default formats of the settings.
std::string SizeText(uint64_t Bytes);
std::string RateText(uint64_t BytesPerSecond);

}  // namespace qs::ctl
