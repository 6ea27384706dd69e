#include "console/GUI.Usage.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "common/Common.DateUtil.h"
#include "common/Common.Lists.h"
#include "common/Common.Settings.h"
#include "common/Common.Usage.h"
#include "console/GUI.Http.Client.h"

namespace qs {

TUsageRow TUsageSection::Totals() const {
  TUsageRow sum;
  for (const TUsageRow& r : Rows) {
    sum.RecvBytes += r.RecvBytes;
    sum.SendBytes += r.SendBytes;
  }
  return sum;
}

TDateTime PeriodStart(TDateTime Day, TUsageGrouping Grouping) {
  const TDateTime day = DateOf(Day);
  switch (Grouping) {
    case TUsageGrouping::ugDay: return day;
    case TUsageGrouping::ugWeek: return day - (DayOfTheWeek(day) - 1);
    case TUsageGrouping::ugMonth: {
      int y, m, d;
      DecodeDate(day, y, m, d);
      return EncodeDate(y, m, 1);
    }
  }
  return day;
}

std::vector<TUsageRow> GroupUsage(const std::vector<TUsageRow>& Days, TUsageGrouping Grouping) {
  std::map<TDateTime, TUsageRow> periods;
  for (const TUsageRow& d : Days) {
    const TDateTime start = PeriodStart(d.Start, Grouping);
    TUsageRow& p = periods[start];
    p.Start = start;
    p.RecvBytes += d.RecvBytes;
    p.SendBytes += d.SendBytes;
  }
  std::vector<TUsageRow> out;
  out.reserve(periods.size());
  for (auto& [start, row] : periods) out.push_back(row);
  return out;
}

const char* PeriodHeading(TUsageGrouping Grouping) {
  switch (Grouping) {
    case TUsageGrouping::ugWeek: return "Week";
    case TUsageGrouping::ugMonth: return "Month";
    case TUsageGrouping::ugDay: break;
  }
  return "Day";
}

std::string PeriodText(TDateTime Start, TUsageGrouping Grouping) {
  if (Grouping != TUsageGrouping::ugMonth) return ShortDateText(Start);
  static const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
  int y, m, d;
  DecodeDate(Start, y, m, d);
  return std::string(kMonths[m - 1]) + " " + std::to_string(y);
}

std::vector<TUsageRow> ReadUsageDays(TGUIHttpClient& Client, uint32_t RuleID, TDateTime From, TDateTime To) {
  const TDateTime from = DateOf(From), to = DateOf(To);
  const bool oneDay = from == to;
  TCMDReader& reader =
      oneDay ? Client.Execute(TXMLCommand::XmlGetUsageGrouped, {"id", "limit", "@day"},
                              {static_cast<int32_t>(RuleID), true, from})
             : Client.Execute(TXMLCommand::XmlGetUsageGrouped, {"id", "limit"}, {static_cast<int32_t>(RuleID), false});
  TRemotableList<TCommonUsageGroupedItem> items;
  items.LoadFromXML(reader, "items");
  std::vector<TUsageRow> days;
  for (const TCommonUsageGroupedItem& item : items) {
    const TDateTime day = DateOf(item.Day);
    if (day < from || day > to) continue;
    days.push_back({day, item.RecvBytes, item.SendBytes});
  }
  std::sort(days.begin(), days.end(), [](const TUsageRow& a, const TUsageRow& b) { return a.Start < b.Start; });
  return days;
}

bool TGUIUsageQuery::Run(TGUIHttpClient& Client, const TUsageRequest& Request, TUsageReport& Report,
                         const std::atomic<bool>& Cancel, const TProgress& Progress) {
  Report = {};
  Report.Grouping = Request.Grouping;
  Report.From = DateOf(Request.From);
  Report.To = DateOf(Request.To);
  const int total = static_cast<int>(Request.Rules.size());
  for (int i = 0; i < total; ++i) {
    if (Cancel.load()) return false;
    const TUsageRuleRef& rule = Request.Rules[static_cast<size_t>(i)];
    TUsageSection section{rule, GroupUsage(ReadUsageDays(Client, rule.RuleID, Request.From, Request.To), Request.Grouping)};
    Report.Sections.push_back(std::move(section));
    if (Progress) Progress(i + 1, total);
  }
  return true;
}

void WriteUsageReport(const TUsageReport& Report, IReportWriter& Writer) {
  const auto bytes = [](uint64_t n) { return static_cast<int64_t>(n); };
  Writer.WriteHeader();
  for (const TUsageSection& s : Report.Sections) {
    Writer.NewGroup(s.Rule.Name);
    Writer.AddHeadings({PeriodHeading(Report.Grouping), "Received", "Sent", "Total"});
    for (const TUsageRow& r : s.Rows) {
      Writer.NewRow();
      if (Report.Grouping == TUsageGrouping::ugMonth) Writer.AddValue(PeriodText(r.Start, Report.Grouping));
      else Writer.AddValue(TReportDate{r.Start});
      Writer.AddValue(bytes(r.RecvBytes));
      Writer.AddValue(bytes(r.SendBytes));
      Writer.AddValue(bytes(r.TotalBytes()));
      Writer.EndRow();
    }
    const TUsageRow sum = s.Totals();
    Writer.NewTotal();
    Writer.AddValue("Total");
    Writer.AddValue(bytes(sum.RecvBytes));
    Writer.AddValue(bytes(sum.SendBytes));
    Writer.AddValue(bytes(sum.TotalBytes()));
    Writer.EndTotal();
    Writer.EndGroup();
  }
  Writer.WriteFooter();
}

}  // namespace qs
