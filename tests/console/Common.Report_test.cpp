// The report writers (CSV and HTML) and the usage report model: byte-exact output of small
// reports, quoting, encodings, nesting, and periods summed from days.
#include <gtest/gtest.h>

#include <clocale>
#include <sstream>

#include "common/Common.DateUtil.h"
#include "console/Common.Report.CSV.h"
#include "console/Common.Report.HTML.h"
#include "console/GUI.Usage.h"

namespace qs {
namespace {

// Dates and the list separator follow the C locale here: 03/01/24 and ",".
class ReportTest : public ::testing::Test {
 protected:
  // setlocale changes the whole process, so it is set before each test and not once per suite: the
  // encodings test switches it midway.
  void SetUp() override { std::setlocale(LC_ALL, "C.UTF-8"); }
};

// Drives a writer through a one-table report. The braced types matter: the date, the 32-bit and
// the 64-bit value are passed as different types.
void DayReport(IReportWriter& W) {
  W.WriteHeader();
  W.NewGroup("");
  W.AddHeadings({"Day", "Received", "Sent"});
  W.NewRow();
  W.AddValue(TReportDate{EncodeDate(2024, 3, 1)});
  W.AddValue(int32_t{100});
  W.AddValue(int64_t{200});
  W.EndRow();
  W.EndGroup();
  W.WriteFooter();
}

TEST_F(ReportTest, CSVHeadingsQuotedValuesSeparatedAndNoTrailingSeparator) {
  std::ostringstream out;
  {
    // Short output waits in the writer's buffer, so an inner block ends the writer before out is
    // read. Other tests here do the same.
    TCSVReportWriter w(out, TReportEncoding::reUTF8, ';');
    DayReport(w);
  }
  // The byte order mark comes first, then the quoted headings. The empty caption adds no line, and
  // the values need no quotes because none holds a blank or the separator.
  EXPECT_EQ(out.str(), "\xEF\xBB\xBF\"Day\";\"Received\";\"Sent\"\r\n03/01/24;100;200\r\n");
}

TEST_F(ReportTest, CSVQuotesBlanksQuotesSeparatorAndLineBreaks) {
  std::ostringstream out;
  // Only the result of Quoted is checked in this test; out is there because the constructor needs
  // a stream.
  TCSVReportWriter w(out, TReportEncoding::reUTF8, ',');
  struct {
    const char* Value;
    const char* Written;
  } const cases[] = {
      {"plain", "plain"},
      {"two words", "\"two words\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"a,b", "\"a,b\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"semi;colon", "semi;colon"},  // not the separator here
      {"", ""},
  };
  // A quote inside the text is doubled and the whole is then wrapped, so say "hi" gains four
  // characters. Line breaks stay as they are within the quotes, and an empty text gets none.
  for (const auto& c : cases) EXPECT_EQ(w.Quoted(c.Value), c.Written) << c.Value;
  // The same text needs quotes once its semicolon is the separator, so quoting depends on the
  // writer and not on a fixed set of characters.
  TCSVReportWriter semi(out, TReportEncoding::reUTF8, ';');
  EXPECT_EQ(semi.Quoted("semi;colon"), "\"semi;colon\"");
}

TEST_F(ReportTest, CSVGroupsCaptionsTotalsAndExtraValues) {
  std::ostringstream out;
  {
    TCSVReportWriter w(out, TReportEncoding::reUTF8, ',');
    w.WriteHeader();
    w.NewGroup("");  // nothing written yet, no caption: no line
    w.AddHeadings({"A", "B"});
    w.NewRow();
    w.AddValue("x");
    w.AddValue("y");
    w.AddValue("z");  // beyond the headings: no separator before the next one either
    w.EndRow();
    w.EndGroup();
    w.NewGroup("");  // an empty line between groups
    w.AddHeadings({"A"});
    w.NewTotal();
    w.AddValue(int32_t{-5});
    w.EndTotal();
    w.NewGroup("Rule, \"quoted\"\nsecond line");
    w.WriteFooter();
  }
  // With two headings only the first value is followed by a separator, so x, y, z come out as
  // x,yz. The second group's empty caption gives the blank line; the third has a caption and gets
  // no blank line before it. The line feed inside that caption stays bare, while the lines
  // themselves end in CR LF.
  EXPECT_EQ(out.str(),
            "\xEF\xBB\xBF\"A\",\"B\"\r\nx,yz\r\n\r\n\"A\"\r\n-5\r\n\"Rule, \"\"quoted\"\"\nsecond line\"\r\n");
}

TEST_F(ReportTest, CSVSeparatorOfTheLocale) {
  EXPECT_EQ(LocaleListSeparator(), ',');
  std::ostringstream out;
  // Without an explicit separator the writer must take the one of the locale.
  TCSVReportWriter w(out);
  EXPECT_EQ(w.Separator(), ',');
}

TEST_F(ReportTest, EncodingsOfTheTextWriter) {
  // The literal is split before the "e" because a hex escape takes in every hex digit that
  // follows, and "e" is one.
  const std::string text = "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80";  // "Grüße 😀"
  EXPECT_EQ(TReportTextWriter::Encode(text, TReportEncoding::reUTF8), text);
  const std::string utf16 = TReportTextWriter::Encode(text, TReportEncoding::reUTF16LE);
  // The length is given because the text holds zero bytes. Six characters take one unit each and
  // the emoji, U+1F600, takes the pair D83D DE00: 8 units, 16 bytes, low byte first.
  EXPECT_EQ(utf16, std::string("G\0r\0\xFC\0\xDF\0e\0 \0\x3D\xD8\x00\xDE", 16));
  // The C locale's character set is ASCII: what it lacks becomes one "?" per character.
  std::setlocale(LC_ALL, "C");
  // The count goes by character, not by byte: the two-byte letters and the four-byte emoji each
  // leave a single "?".
  EXPECT_EQ(TReportTextWriter::Encode(text, TReportEncoding::reANSI), "Gr??e ?");
  std::setlocale(LC_ALL, "C.UTF-8");
  // In a UTF-8 locale the ANSI encoding is UTF-8 itself, so nothing is lost.
  EXPECT_EQ(TReportTextWriter::Encode(text, TReportEncoding::reANSI), text);

  std::ostringstream out;
  {
    TCSVReportWriter w(out, TReportEncoding::reUTF16LE, ',');
    w.AddHeadings({"\xC3\xBC"});
  }
  // The mark FF FE, the quoted letter (3 units) and CR LF (2 units) make 12 bytes. Neither a
  // footer nor a flush was asked for, so the writer's end must pass the text on.
  EXPECT_EQ(out.str(), std::string("\xFF\xFE\"\0\xFC\0\"\0\r\0\n\0", 12));
}

TEST_F(ReportTest, TextWriterPassesTheBufferOnWhenItFills) {
  std::ostringstream out;
  TReportTextWriter w(out, TReportEncoding::reUTF8, false);
  const std::string line(1000, 'x');
  // Each line counts 1000 characters plus CR LF, so four make 4008, still below 4096.
  for (int i = 0; i < 4; ++i) w.WriteLine(line);
  EXPECT_EQ(out.str(), "") << "below 4096 characters everything waits";
  w.WriteLine(line);  // the line's text fills the buffer; its CR LF waits
  // 4008 + 1000 = 5008 characters reach the limit and go out together; the last CR LF is added
  // after that, so two bytes are missing until Flush.
  EXPECT_EQ(out.str().size(), 4u * 1002u + 1000u);
  w.Flush();
  EXPECT_EQ(out.str().size(), 5u * 1002u);
}

TEST_F(ReportTest, HTMLDocumentIndentedEscapedAndClosedOnDestruction) {
  std::ostringstream out;
  {
    THTMLReportWriter w(out, "Usage & more");
    w.WriteHeader();
    w.NewGroup("Web <main>");
    w.AddHeadings({"Day", "Note"});
    w.NewRow();
    w.AddValue(TReportDate{EncodeDate(2024, 3, 1)});
    w.AddValue("a<b \"c\"");
    w.EndRow();
    w.NewTotal();
    w.AddValue("");
    // 2 to the power of 40 does not fit in 32 bits, so a writer that narrowed the value would show
    // here.
    w.AddValue(int64_t{1} << 40);
    w.EndTotal();
    w.EndGroup();
    w.WriteFooter();
  }
  // Each level indents by one space, and text stands on a line of its own, one level deeper than
  // its tag. The empty value becomes a non-breaking space, and the total row differs from a plain
  // one only by its class.
  EXPECT_EQ(out.str(),
            "<!DOCTYPE html>\r\n"
            "<html>\r\n"
            " <head>\r\n"
            "  <meta charset=\"UTF-8\">\r\n"
            "  <title>\r\n   Usage &amp; more\r\n  </title>\r\n"
            "  <style type=\"text/css\">\r\n"
            "   th { background-color: gold; }\r\n"
            "   td { background-color: lightyellow; padding: 10px; }\r\n"
            "   .sum {font-weight: bold; }\r\n"
            "   table { border-spacing: 2px; }\r\n"
            "  </style>\r\n"
            " </head>\r\n"
            " <body>\r\n"
            "  <table>\r\n"
            "   <caption>\r\n    Web &lt;main&gt;\r\n   </caption>\r\n"
            "   <tr>\r\n"
            "    <th>\r\n     Day\r\n    </th>\r\n"
            "    <th>\r\n     Note\r\n    </th>\r\n"
            "   </tr>\r\n"
            "   <tr>\r\n"
            "    <td>\r\n     03/01/24\r\n    </td>\r\n"
            "    <td>\r\n     a&lt;b &quot;c&quot;\r\n    </td>\r\n"
            "   </tr>\r\n"
            "   <tr class=\"sum\">\r\n"
            "    <td>\r\n     &nbsp;\r\n    </td>\r\n"
            "    <td>\r\n     1099511627776\r\n    </td>\r\n"
            "   </tr>\r\n"
            "  </table>\r\n"
            " </body>\r\n"
            "</html>\r\n");
}

// The text between the first "<td colspan=" and the following ">".
std::vector<std::string> Colspans(const std::string& Html) {
  std::vector<std::string> out;
  for (size_t pos = 0; (pos = Html.find("<td colspan=", pos)) != std::string::npos;) {
    // Skips the 12 characters of the search text, so that pos is at the number and the next search
    // finds a later cell. Each match adds an entry; no match gives an empty list.
    pos += 12;
    out.push_back(Html.substr(pos, Html.find('>', pos) - pos));
  }
  return out;
}

TEST_F(ReportTest, HTMLNestedGroupsSpanTheEnclosingHeadings) {
  std::ostringstream out;
  {
    THTMLReportWriter w(out, "t");
    w.WriteHeader();
    w.NewGroup("outer");
    w.AddHeadings({"A", "B", "C"});
    w.NewGroup("inner 1");
    w.AddHeadings({"X"});
    w.EndGroup();
    w.NewGroup("inner 2");  // spans the outer table's three columns again
    w.AddHeadings({"Y", "Z"});
    w.EndGroup();
    w.EndGroup();
  }
  const std::string html = out.str();
  // Both inner tables span 3, the outer headings. The second would differ if the single heading of
  // "inner 1" had replaced the outer count.
  EXPECT_EQ(Colspans(html), (std::vector<std::string>{"3", "3"}));
  EXPECT_NE(html.find("  <table>\r\n   <caption>\r\n    outer\r\n"), std::string::npos) << html;
  EXPECT_NE(html.find("   <tr>\r\n    <td colspan=3>\r\n     <table>\r\n      <caption>\r\n       inner 1\r\n"),
            std::string::npos) << html;
  EXPECT_NE(html.find("     </table>\r\n    </td>\r\n   </tr>\r\n"), std::string::npos) << html;
  // WriteFooter was not called, so the closing body and html tags come from the writer's
  // destruction.
  EXPECT_TRUE(html.ends_with("  </table>\r\n </body>\r\n</html>\r\n")) << html;
}

// ---- the usage report model --------------------------------------------------------------------

TEST_F(ReportTest, DaysSumIntoWeeksFromMondayAndMonths) {
  // 2026-12-27 is a Sunday, 2026-12-28 a Monday.
  const std::vector<TUsageRow> days = {{EncodeDate(2027, 1, 2), 5, 50},  {EncodeDate(2026, 12, 27), 1, 10},
                                       {EncodeDate(2026, 12, 28), 2, 20}, {EncodeDate(2026, 12, 31), 3, 30}};
  // The days are deliberately out of order. The Sunday belongs to the week of Monday the 21st; the
  // other three share the week of the 28th, which runs across the new year: 2 + 3 + 5 = 10
  // received, 20 + 30 + 50 = 100 sent.
  const auto weeks = GroupUsage(days, TUsageGrouping::ugWeek);
  ASSERT_EQ(weeks.size(), 2u);
  EXPECT_EQ(weeks[0].Start, EncodeDate(2026, 12, 21));
  EXPECT_EQ(weeks[0].RecvBytes, 1u);
  EXPECT_EQ(weeks[1].Start, EncodeDate(2026, 12, 28));
  EXPECT_EQ(weeks[1].RecvBytes, 10u);
  EXPECT_EQ(weeks[1].SendBytes, 100u);
  const auto months = GroupUsage(days, TUsageGrouping::ugMonth);
  ASSERT_EQ(months.size(), 2u);
  EXPECT_EQ(months[0].Start, EncodeDate(2026, 12, 1));
  // December holds three of the days: 6 received and 60 sent.
  EXPECT_EQ(months[0].TotalBytes(), 66u);
  EXPECT_EQ(months[1].Start, EncodeDate(2027, 1, 1));
  EXPECT_EQ(PeriodText(months[1].Start, TUsageGrouping::ugMonth), "January 2027");
  const auto same = GroupUsage(days, TUsageGrouping::ugDay);
  ASSERT_EQ(same.size(), 4u);
  EXPECT_EQ(same[0].Start, EncodeDate(2026, 12, 27)) << "oldest first";
}

TEST_F(ReportTest, UsageReportThroughTheCSVWriter) {
  TUsageReport report;
  report.Grouping = TUsageGrouping::ugMonth;
  // Named sections: GCC 12 at -O3 takes the braced temporaries for uninitialized strings.
  TUsageSection web, all;
  web.Rule.RuleID = 7;
  web.Rule.Name = "Web, mail";
  web.Rows = {{EncodeDate(2026, 11, 1), 1, 2}, {EncodeDate(2026, 12, 1), 3, 4}};
  // This section has no rows, yet must still get its caption, its headings and a total of zeros.
  all.Rule.Name = "All rules";
  report.Sections.push_back(std::move(web));
  report.Sections.push_back(std::move(all));
  std::ostringstream out;
  {
    TCSVReportWriter w(out, TReportEncoding::reUTF8, ',');
    WriteUsageReport(report, w);
  }
  // The month names are quoted for their blank and the caption for its comma and blank, while
  // Total stays bare. The total row sums the columns: 1 + 3 = 4, 2 + 4 = 6, together 10.
  EXPECT_EQ(out.str(),
            "\xEF\xBB\xBF\"Web, mail\"\r\n\"Month\",\"Received\",\"Sent\",\"Total\"\r\n"
            "\"November 2026\",1,2,3\r\n\"December 2026\",3,4,7\r\nTotal,4,6,10\r\n"
            "\"All rules\"\r\n\"Month\",\"Received\",\"Sent\",\"Total\"\r\nTotal,0,0,0\r\n");
}

}  // namespace
}  // namespace qs
