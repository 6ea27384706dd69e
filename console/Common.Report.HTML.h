#pragma once
// The HTML report: THTMLWriter writes indented HTML with a stack of open tags, and
// THTMLReportWriter lays a report out as tables on it (UTF-8, no byte-order mark).
//
// Every line is indented by one blank per open tag; a text element puts its escaped text on a
// line of its own, one level deeper than its tags; an empty text is written as "&nbsp;".
// A group opened inside another one becomes a table nested in one cell that spans the
// enclosing table's heading columns.

#include <memory>

#include "console/Common.Report.h"

namespace qs {

class THTMLWriter {
 public:
  // Writes the line "<!DOCTYPE html>".
  explicit THTMLWriter(std::ostream& Stream);
  // Closes every tag still open, innermost first, and flushes.
  ~THTMLWriter();
  THTMLWriter(const THTMLWriter&) = delete;
  THTMLWriter& operator=(const THTMLWriter&) = delete;

  // "<name attributes>" on a line of its own; the tag stays open until CloseTag.
  void OpenTag(const std::string& Name, const std::string& Attributes = {});
  // A tag without end tag ("meta").
  void ClosedTag(const std::string& Name, const std::string& Attributes = {});
  // "</name>" of the innermost open tag, one level less indented.
  void CloseTag();
  // The tag, its escaped text on one line, and the end tag.
  void TextElement(const std::string& Name, const std::string& Text, const std::string& Attributes = {});
  // The same with one line per text.
  void TextElement(const std::string& Name, const std::vector<std::string>& Lines, const std::string& Attributes = {});
  // "head" with the UTF-8 "meta", the "title" and the "style" sheet.
  void Head(const std::string& Title, const std::vector<std::string>& Style);

  size_t Depth() const { return FTags.size(); }
  void Flush() { FText.Flush(); }

  // Replaces the double quote, "&", "<" and ">" by their entities; "&nbsp;" for an empty text.
  static std::string Escape(const std::string& Text);

 private:
  void Line(const std::string& Text, size_t Indent);

  TReportTextWriter FText;
  std::vector<std::string> FTags;
};

class THTMLReportWriter : public IReportWriter {
 public:
  THTMLReportWriter(std::ostream& Stream, std::string Title);

  void WriteHeader() override;
  void NewGroup(const std::string& Caption) override;
  void AddHeadings(const std::vector<std::string>& Headings) override;
  void NewRow() override;
  void EndRow() override { FHTMLWriter->CloseTag(); }
  void NewTotal() override;
  void EndTotal() override { FHTMLWriter->CloseTag(); }
  using IReportWriter::AddValue;
  void AddValue(const std::string& Value) override;
  void AddValue(TReportDate Value) override;
  void AddValue(int32_t Value) override;
  void AddValue(int64_t Value) override;
  void EndGroup() override;
  // Writes nothing but flushes; the closing body and html tags follow when the writer is freed.
  void WriteFooter() override { FHTMLWriter->Flush(); }

  static const std::vector<std::string>& StyleSheet();

  int RowCount() const { return FRowCount; }

 private:
  std::string FTitle;
  int FRowCount = 0;
  int FColCount = 0;    // heading cells of the innermost open group
  int FGroupCount = 0;  // open groups
  std::vector<int> FOuterColCounts;  // FColCount of each enclosing group
  std::unique_ptr<THTMLWriter> FHTMLWriter;
};

}  // namespace qs
