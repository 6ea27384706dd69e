#pragma once
// TCSVReportWriter: a report as comma-separated text, one line per heading row, data row, total
// row and group caption, each ended by CR LF.
//
// Headings are always quoted; a value is quoted when it holds a blank, a double quote, the
// separator, CR or LF (inner quotes doubled), so any text reads back as one cell. The last cell
// of a row has no separator after it. Dates take the locale's short date form, integers decimal.

#include <memory>

#include "console/Common.Report.h"

namespace qs {

// The list separator of the locale: ";" where the decimal mark is a comma, else ",".
char LocaleListSeparator();

class TCSVReportWriter : public IReportWriter {
 public:
  // Separator 0: the locale's list separator. UTF-8 and UTF-16 files start with a byte-order
  // mark, so spreadsheet programs recognise the encoding.
  explicit TCSVReportWriter(std::ostream& Stream, TReportEncoding Encoding = TReportEncoding::reUTF8,
                            char Separator = 0);

  void WriteHeader() override {}
  void NewGroup(const std::string& Caption) override;
  void AddHeadings(const std::vector<std::string>& Headings) override;
  void NewRow() override { FValueCount = 0; }
  void EndRow() override;
  void NewTotal() override { FValueCount = 0; }
  void EndTotal() override;
  using IReportWriter::AddValue;
  void AddValue(const std::string& Value) override;
  void AddValue(TReportDate Value) override;
  void AddValue(int32_t Value) override;
  void AddValue(int64_t Value) override;
  void EndGroup() override {}
  void WriteFooter() override;

  char Separator() const { return FSeparator; }
  // The cell as written: quoted when it holds a blank, a quote, the separator, CR or LF.
  std::string Quoted(const std::string& Value) const;

 private:
  void Cell(const std::string& Text);

  char FSeparator;
  int FTitleCount = 0;
  int FValueCount = 0;
  bool FWritten = false;  // anything written yet
  std::unique_ptr<TReportTextWriter> FTextWriter;
};

}  // namespace qs
