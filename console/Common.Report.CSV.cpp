/*
 * Lays a report out as separated text on top of a TReportTextWriter, which does the buffering and
 * encoding. AddHeadings fixes the number of columns, and Cell compares its running count with it
 * to decide whether a separator follows, so headings must come before the rows they describe.
 * NewRow and NewTotal set that count back to zero.
 */
#include "console/Common.Report.CSV.h"

#include <clocale>

#include "common/Common.Settings.h"

namespace qs {

namespace {

// Inner quotes are doubled: a"b becomes "a""b".
std::string Enclosed(const std::string& Text) {
  std::string out = "\"";
  for (char c : Text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

}  // namespace

// Reads the C locale of the process, so the answer depends on an earlier setlocale call; the
// default "C" locale has a decimal point and gives ",".
char LocaleListSeparator() {
  const lconv* conv = std::localeconv();
  return conv && conv->decimal_point && conv->decimal_point[0] == ',' ? ';' : ',';
}

TCSVReportWriter::TCSVReportWriter(std::ostream& Stream, TReportEncoding Encoding, char Separator)
    : FSeparator(Separator ? Separator : LocaleListSeparator()),
      FTextWriter(std::make_unique<TReportTextWriter>(Stream, Encoding, true)) {}

std::string TCSVReportWriter::Quoted(const std::string& Value) const {
  const bool quote = Value.find_first_of(std::string(" \"\r\n") + FSeparator) != std::string::npos;
  return quote ? Enclosed(Value) : Value;
}

void TCSVReportWriter::NewGroup(const std::string& Caption) {
  // Nothing written yet and no caption: skipping the line keeps the file from starting with a
  // blank one. Later groups without a caption still get an empty line, which sets them apart from
  // the rows above.
  if (!FWritten && Caption.empty()) return;
  // A caption is a cell of its own line, quoted like any value so that a name holding the
  // separator or a line break stays one cell.
  FTextWriter->WriteLine(Quoted(Caption));
  FWritten = true;
}

void TCSVReportWriter::AddHeadings(const std::vector<std::string>& Headings) {
  FTitleCount = static_cast<int>(Headings.size());
  std::string line;
  for (size_t i = 0; i < Headings.size(); ++i) {
    if (i > 0) line += FSeparator;
    line += Enclosed(Headings[i]);
  }
  FTextWriter->WriteLine(line);
  FWritten = true;
}

void TCSVReportWriter::Cell(const std::string& Text) {
  FTextWriter->Write(Text);
  FWritten = true;
  ++FValueCount;
  // With three headings the separator follows cells 1 and 2 but not 3. A row with fewer values
  // than headings therefore ends in a separator.
  if (FValueCount < FTitleCount) FTextWriter->Write(std::string_view(&FSeparator, 1));
}

void TCSVReportWriter::AddValue(const std::string& Value) { Cell(Quoted(Value)); }
void TCSVReportWriter::AddValue(TReportDate Value) { Cell(Quoted(ShortDateText(Value.Value))); }
void TCSVReportWriter::AddValue(int32_t Value) { Cell(std::to_string(Value)); }
void TCSVReportWriter::AddValue(int64_t Value) { Cell(std::to_string(Value)); }

void TCSVReportWriter::EndRow() { FTextWriter->WriteLine(); }
void TCSVReportWriter::EndTotal() { FTextWriter->WriteLine(); }
void TCSVReportWriter::WriteFooter() { FTextWriter->Flush(); }

}  // namespace qs
