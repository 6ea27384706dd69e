/*
 * Writes a report as nested HTML tables. THTMLReportWriter turns the report calls into tags, and
 * THTMLWriter keeps the open ones on a stack whose depth gives both the indentation and the next
 * end tag. CloseTag takes no name, so opening and closing calls must pair up exactly. The html and
 * body tags stay on the stack until the writer is destroyed.
 */
#include "console/Common.Report.HTML.h"

#include "common/Common.Settings.h"

namespace qs {

// ---- THTMLWriter ------------------------------------------------------------------------------

THTMLWriter::THTMLWriter(std::ostream& Stream) : FText(Stream, TReportEncoding::reUTF8, false) {
  FText.WriteLine("<!DOCTYPE html>");
}

// This body runs before the members are destroyed, so the end tags still reach the buffer of
// FText, whose own destructor then flushes them.
THTMLWriter::~THTMLWriter() {
  while (!FTags.empty()) CloseTag();
}

std::string THTMLWriter::Escape(const std::string& Text) {
  if (Text.empty()) return "&nbsp;";
  std::string out;
  out.reserve(Text.size());
  // Working byte by byte is enough for UTF-8: the bytes of a multi-byte character are all 0x80 or
  // above and cannot match one of these cases.
  for (char c : Text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

void THTMLWriter::Line(const std::string& Text, size_t Indent) {
  FText.Write(std::string(Indent, ' '));
  FText.WriteLine(Text);
}

void THTMLWriter::OpenTag(const std::string& Name, const std::string& Attributes) {
  // The line is written before the push, so the start tag is indented by the tags around it and
  // not by itself. CloseTag pops before it writes, which puts the end tag in the same column.
  ClosedTag(Name, Attributes);
  FTags.push_back(Name);
}

void THTMLWriter::ClosedTag(const std::string& Name, const std::string& Attributes) {
  Line("<" + Name + (Attributes.empty() ? "" : " " + Attributes) + ">", FTags.size());
}

void THTMLWriter::CloseTag() {
  if (FTags.empty()) return;
  const std::string name = std::move(FTags.back());
  FTags.pop_back();
  Line("</" + name + ">", FTags.size());
}

void THTMLWriter::TextElement(const std::string& Name, const std::string& Text, const std::string& Attributes) {
  TextElement(Name, std::vector<std::string>{Text}, Attributes);
}

void THTMLWriter::TextElement(const std::string& Name, const std::vector<std::string>& Lines,
                              const std::string& Attributes) {
  OpenTag(Name, Attributes);
  for (const std::string& l : Lines) Line(Escape(l), FTags.size());
  CloseTag();
}

void THTMLWriter::Head(const std::string& Title, const std::vector<std::string>& Style) {
  OpenTag("head");
  ClosedTag("meta", "charset=\"UTF-8\"");
  TextElement("title", Title);
  // Style lines pass through Escape like any text. The rules in StyleSheet hold none of the
  // replaced characters and come out unchanged.
  TextElement("style", Style, "type=\"text/css\"");
  CloseTag();
}

// ---- THTMLReportWriter ------------------------------------------------------------------------

THTMLReportWriter::THTMLReportWriter(std::ostream& Stream, std::string Title)
    : FTitle(std::move(Title)), FHTMLWriter(std::make_unique<THTMLWriter>(Stream)) {}

const std::vector<std::string>& THTMLReportWriter::StyleSheet() {
  static const std::vector<std::string> style = {
      "th { background-color: gold; }",
      "td { background-color: lightyellow; padding: 10px; }",
      ".sum {font-weight: bold; }",
      "table { border-spacing: 2px; }",
  };
  return style;
}

void THTMLReportWriter::WriteHeader() {
  FHTMLWriter->OpenTag("html");
  FHTMLWriter->Head(FTitle, StyleSheet());
  FHTMLWriter->OpenTag("body");
}

void THTMLReportWriter::NewGroup(const std::string& Caption) {
  // Inside an open group the new table needs a row and a cell to sit in. If the enclosing table
  // has 3 headings, the cell gets colspan=3, the 3 is pushed and counting restarts at 0 for the
  // inner table; EndGroup brings the 3 back.
  if (FGroupCount > 0) {
    FHTMLWriter->OpenTag("tr");
    FHTMLWriter->OpenTag("td", "colspan=" + std::to_string(FColCount));
    FOuterColCounts.push_back(FColCount);
    FColCount = 0;
  }
  FHTMLWriter->OpenTag("table");
  if (!Caption.empty()) FHTMLWriter->TextElement("caption", Caption);
  ++FGroupCount;
}

void THTMLReportWriter::AddHeadings(const std::vector<std::string>& Headings) {
  FHTMLWriter->OpenTag("tr");
  for (const std::string& h : Headings) {
    FHTMLWriter->TextElement("th", h);
    ++FColCount;
  }
  FHTMLWriter->CloseTag();
}

void THTMLReportWriter::NewRow() {
  FHTMLWriter->OpenTag("tr");
  // Counts data rows; NewTotal leaves the count alone.
  ++FRowCount;
}

void THTMLReportWriter::NewTotal() { FHTMLWriter->OpenTag("tr", "class=\"sum\""); }

void THTMLReportWriter::AddValue(const std::string& Value) { FHTMLWriter->TextElement("td", Value); }
void THTMLReportWriter::AddValue(TReportDate Value) { FHTMLWriter->TextElement("td", ShortDateText(Value.Value)); }
void THTMLReportWriter::AddValue(int32_t Value) { FHTMLWriter->TextElement("td", std::to_string(Value)); }
void THTMLReportWriter::AddValue(int64_t Value) { FHTMLWriter->TextElement("td", std::to_string(Value)); }

void THTMLReportWriter::EndGroup() {
  // Without this check a surplus call would close the body tag, or whatever else is innermost.
  if (FGroupCount == 0) return;
  FHTMLWriter->CloseTag();  // table
  --FGroupCount;
  // Still inside another group: the cell and row that NewGroup opened around this table must be
  // closed too, in reverse order.
  if (FGroupCount > 0) {
    FHTMLWriter->CloseTag();  // td
    FHTMLWriter->CloseTag();  // tr
    if (!FOuterColCounts.empty()) {
      FColCount = FOuterColCounts.back();
      FOuterColCounts.pop_back();
    }
  }
}

}  // namespace qs
