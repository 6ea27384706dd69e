#pragma once
// Usage reports of the console: which rules, which days and how the days are grouped, the
// queries that fetch the figures and the report they make.
//
// The core answers usage per day, for one rule or for all rules together, for all days or for
// one (XmlGetUsageGrouped). Everything else is assembled here: several rules are one query
// each, a range of days is either the one-day query or all days filtered, and weeks (Monday to
// Sunday) and months are sums of days. Byte counts are exact; nothing is rounded.
//
// Thread safety: TGUIUsageQuery::Run works on the client it is given and nothing else, so a
// worker thread can run it with a client of its own while the console's main thread goes on.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/Common.Remoting.h"
#include "console/Common.Report.h"

namespace qs {

class TGUIHttpClient;

enum class TUsageGrouping : uint8_t { ugDay, ugWeek, ugMonth };

// One rule of a report; RuleID 0 stands for all rules together.
struct TUsageRuleRef {
  uint32_t RuleID = 0;
  std::string Name;
};

struct TUsageRequest {
  std::vector<TUsageRuleRef> Rules;
  TDateTime From = 0;  // first day, inclusive
  TDateTime To = 0;    // last day, inclusive
  TUsageGrouping Grouping = TUsageGrouping::ugDay;
};

// The bytes of one period (a day, or the first day of a week or month).
struct TUsageRow {
  TDateTime Start = 0;
  uint64_t RecvBytes = 0;
  uint64_t SendBytes = 0;
  uint64_t TotalBytes() const { return RecvBytes + SendBytes; }
};

struct TUsageSection {
  TUsageRuleRef Rule;
  std::vector<TUsageRow> Rows;  // periods with usage, oldest first
  TUsageRow Totals() const;
};

struct TUsageReport {
  TUsageGrouping Grouping = TUsageGrouping::ugDay;
  TDateTime From = 0;
  TDateTime To = 0;
  std::vector<TUsageSection> Sections;  // in the order of the request
};

// The first day of the period that holds Day: the day itself, its week's Monday, or the first
// of its month.
TDateTime PeriodStart(TDateTime Day, TUsageGrouping Grouping);
// Sums day rows (in any order) into rows per period, oldest first.
std::vector<TUsageRow> GroupUsage(const std::vector<TUsageRow>& Days, TUsageGrouping Grouping);
// "Day", "Week" or "Month", the heading of the period column.
const char* PeriodHeading(TUsageGrouping Grouping);
// "December 2026" for a month; the short date of the locale for a day or a week's Monday.
std::string PeriodText(TDateTime Start, TUsageGrouping Grouping);

// One rule's usage per day from From to To (inclusive), oldest first: for a single day the
// core's one-day query, otherwise all its days, of which those in the range are kept.
std::vector<TUsageRow> ReadUsageDays(TGUIHttpClient& Client, uint32_t RuleID, TDateTime From, TDateTime To);

class TGUIUsageQuery {
 public:
  // Rules done so far and the number of rules.
  using TProgress = std::function<void(int Done, int Total)>;

  // One query per rule of the request, in order. Before each one Cancel is looked at: once it
  // is set, Run stops and returns false (Report then holds the rules done so far). Command
  // errors pass on.
  static bool Run(TGUIHttpClient& Client, const TUsageRequest& Request, TUsageReport& Report,
                  const std::atomic<bool>& Cancel, const TProgress& Progress = {});
};

// The report through a writer: per rule a group with the rule's name as caption, the headings
// period, "Received", "Sent" and "Total" (bytes), one row per period and a total row.
void WriteUsageReport(const TUsageReport& Report, IReportWriter& Writer);

}  // namespace qs
