// The policy records: quotas and their periods, boosts, schedules, groups, mappings,
// notifications, adapters, bridges, web files, log items and usage records.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/common/XmlTestUtil.h"
#include "common/Common.Adapters.h"
#include "common/Common.Bridges.h"
#include "common/Common.DateUtil.h"
#include "common/Common.Groups.h"
#include "common/Common.Logger.h"
#include "common/Common.Mappings.h"
#include "common/Common.Notifications.h"
#include "common/Common.QuotaBoosts.h"
#include "common/Common.Quotas.h"
#include "common/Common.Schedules.h"
#include "common/Common.Settings.h"
#include "common/Common.Streaming.h"
#include "common/Common.Usage.h"
#include "common/Common.WebFiles.h"

namespace qs {
namespace {

using test::LoadXML;
using test::SaveXML;


// Collects the published names in the order Props() gives them, so that a test can compare order
// as well as content.
std::vector<std::string> PropNames(const TRemotable& r) {
  std::vector<std::string> names;
  for (const TPropInfo& p : r.Props()) names.push_back(p.Name);
  return names;
}

// A quota as the console holds it: with its own copy of the settings.
class TTestQuota : public TCommonQuotaItem {
 public:
  // ToString takes its display units from here, which is why the SizeFormat set on Settings in a
  // later test changes the text.
  const TCommonSettings& GetSettings() const override { return Settings; }
  TCommonSettings Settings;
};

std::string DateStr(TDateTime d) { return DateToISO(d); }

// --- quotas ----------------------------------------------------------------------------

TEST(Quota, Defaults) {
  TTestQuota q;
  EXPECT_EQ(q.Period, TQuotaPeriod::qpPerHour);
  EXPECT_EQ(q.Hours, 1u);
  EXPECT_EQ(q.Minutes, 5u);
  EXPECT_EQ(q.WeekBeginsOn, 1);
  EXPECT_EQ(q.MonthBeginsOn, 1);
  EXPECT_EQ(q.CountMethod, TQuotaCountMethod::qcEither);
  EXPECT_TRUE(q.InitialRate.IsUnlimited());
  EXPECT_TRUE(q.ReducedRate.IsUnlimited());
  EXPECT_TRUE(q.Threshold.IsZero());
  EXPECT_FALSE(q.SmoothDrop);
}

// Hours counts only for qpPerHour and Minutes only for qpPerMin; the per-day row has 3 hours set
// and must not show them. A count of one gives the singular, as in "1 hour".
TEST(Quota, ToStringGivesVolumeAndPeriod) {
  const struct {
    TQuotaPeriod Period;
    uint32_t Hours, Minutes;
    const char* Expected;
  } cases[] = {
      {TQuotaPeriod::qpPerHour, 1, 5, "500 MB per 1 hour"},
      {TQuotaPeriod::qpPerHour, 3, 5, "500 MB per 3 hours"},
      {TQuotaPeriod::qpPerDay, 3, 5, "500 MB per day"},
      {TQuotaPeriod::qpPerWeek, 1, 5, "500 MB per week"},
      {TQuotaPeriod::qpPerMonth, 1, 5, "500 MB per month"},
      {TQuotaPeriod::qpIndefinite, 1, 5, "500 MB indefinitely"},
      {TQuotaPeriod::qpPerMin, 1, 5, "500 MB per 5 minutes"},
      {TQuotaPeriod::qpPerMin, 1, 1, "500 MB per 1 minute"},
  };
  for (const auto& c : cases) {
    TTestQuota q;
    q.Threshold = TVolumeThreshold(500, 500);
    q.Period = c.Period;
    q.Hours = c.Hours;
    q.Minutes = c.Minutes;
    EXPECT_EQ(q.ToString(), c.Expected) << "period " << static_cast<int>(c.Period);
  }
  TTestQuota q;
  q.Threshold = TVolumeThreshold(1000, 500);
  q.Period = TQuotaPeriod::qpPerDay;
  // Equal limits are written once, different ones as in : out. Each picks its own unit: 1000 MB /
  // 1024 is 0.98 GB, while 500 MB stays in MB.
  EXPECT_EQ(q.ToString(), "0.98 GB : 500 MB per day");
  q.Settings.SizeFormat = TValueFormat::vfKilo;
  q.Threshold = TVolumeThreshold(1, 1);
  // vfKilo fixes the unit, so 1 MB is written as 1024 kB instead of taking the larger unit.
  EXPECT_EQ(q.ToString(), "1024 kB per day");
}

TEST(Quota, ToStringWithBoost) {
  TTestQuota q;
  q.Threshold = TVolumeThreshold(500, 500);
  q.Period = TQuotaPeriod::qpPerDay;
  // A boost of zero both ways adds nothing to the text. Once one direction is set and the two
  // differ, both are written, the empty one as "0 bytes".
  EXPECT_EQ(q.ToStringWithBoost(TVolumeThreshold(0, 0)), "500 MB per day");
  EXPECT_EQ(q.ToStringWithBoost(TVolumeThreshold(100, 100)), "500 MB per day +100 MB");
  EXPECT_EQ(q.ToStringWithBoost(TVolumeThreshold(100, 0)), "500 MB per day +100 MB : 0 bytes");
}

// One row for the week and month tests: a day, the weekday or day of the month on which periods
// begin, and the first and last day expected. End is the last day inside the period, not the first
// day after it.
struct TBoundsCase {
  int Y, M, D;
  int BeginsOn;
  const char* Start;
  const char* End;
};

// The start is the latest beginning weekday on or before the given day. From Tuesday 5 March back
// to a Wednesday is six days, 28 February, and the end lies six days after the start.
TEST(Quota, WeekBounds) {
  // 2024-03-05 is a Tuesday, 2024-03-06 a Wednesday.
  const TBoundsCase cases[] = {
      {2024, 3, 5, 3, "2024-02-28", "2024-03-05"},  // Tuesday, week from Wednesday: the one before
      {2024, 3, 6, 3, "2024-03-06", "2024-03-12"},
      {2024, 3, 6, 7, "2024-03-03", "2024-03-09"},  // Wednesday, week from Sunday
      {2024, 3, 4, 1, "2024-03-04", "2024-03-10"},  // Monday
      {2024, 3, 10, 1, "2024-03-04", "2024-03-10"}, // Sunday
      {2024, 1, 1, 5, "2023-12-29", "2024-01-04"},  // across the year
  };
  for (const auto& c : cases) {
    TTestQuota q;
    q.WeekBeginsOn = static_cast<TDayOfWeek>(c.BeginsOn);
    TDateTime start, end;
    // The afternoon time must not leak into the bounds; the last check of the loop requires a
    // start at midnight.
    q.WeekBounds(EncodeDateTime(c.Y, c.M, c.D, 15, 30, 0), start, end);
    EXPECT_EQ(DateStr(start), c.Start) << c.Y << "-" << c.M << "-" << c.D << " begins " << c.BeginsOn;
    EXPECT_EQ(DateStr(end), c.End) << c.Y << "-" << c.M << "-" << c.D << " begins " << c.BeginsOn;
    EXPECT_EQ(start, DateOf(start));
  }
}

// A beginning day that the month lacks is moved to the month's last day, and the period ends the
// day before the next beginning. With 31, the period from 31 May ends on 29 June, because the next
// one begins on 30 June.
TEST(Quota, MonthBounds) {
  const TBoundsCase cases[] = {
      {2024, 3, 3, 15, "2024-02-15", "2024-03-14"},
      {2024, 3, 15, 15, "2024-03-15", "2024-04-14"},
      {2024, 3, 1, 1, "2024-03-01", "2024-03-31"},
      {2024, 3, 31, 1, "2024-03-01", "2024-03-31"},
      {2024, 1, 3, 15, "2023-12-15", "2024-01-14"},
      {2024, 12, 20, 15, "2024-12-15", "2025-01-14"},
      // A period beginning on the 31st starts on the 30th in a 30-day month ...
      {2024, 4, 15, 31, "2024-03-31", "2024-04-29"},
      // ... and that clamped first day belongs to the new period.
      {2024, 4, 30, 31, "2024-04-30", "2024-05-30"},
      {2024, 5, 1, 31, "2024-04-30", "2024-05-30"},
      {2024, 5, 31, 31, "2024-05-31", "2024-06-29"},
      {2023, 2, 28, 29, "2023-02-28", "2023-03-28"},
      {2023, 2, 27, 30, "2023-01-30", "2023-02-27"},
      {2024, 2, 29, 30, "2024-02-29", "2024-03-29"},
  };
  for (const auto& c : cases) {
    TTestQuota q;
    q.MonthBeginsOn = static_cast<TDayOfMonth>(c.BeginsOn);
    TDateTime start, end;
    // One second past midnight, so the first day of a period is tested with a time fraction as
    // well.
    q.MonthBounds(EncodeDateTime(c.Y, c.M, c.D, 0, 0, 1), start, end);
    EXPECT_EQ(DateStr(start), c.Start) << c.Y << "-" << c.M << "-" << c.D << " begins " << c.BeginsOn;
    EXPECT_EQ(DateStr(end), c.End) << c.Y << "-" << c.M << "-" << c.D << " begins " << c.BeginsOn;
  }
}

// Every day lies in its own period, and the periods follow each other without gap or overlap.
TEST(Quota, PeriodsTileTheCalendar) {
  // The span holds three Februaries, one of them in a leap year, and two year ends, where clamped
  // beginnings and month arithmetic matter most.
  const TDateTime first = EncodeDate(2023, 1, 1), last = EncodeDate(2025, 3, 31);
  for (int begins = 1; begins <= 31; ++begins) {
    TTestQuota q;
    q.MonthBeginsOn = static_cast<TDayOfMonth>(begins);
    // Runs the weekday through 1 to 7 again and again beside the 31 month days: 7 gives 7, 8 gives
    // 1, 31 gives 3.
    q.WeekBeginsOn = static_cast<TDayOfWeek>((begins - 1) % 7 + 1);
    for (TDateTime day = first; day <= last; day += 1) {
      TDateTime start, end, nextStart, nextEnd;
      q.MonthBounds(day, start, end);
      // Both bounds are whole days and so is day, which is why the last day of a period still
      // satisfies day <= end.
      ASSERT_TRUE(start <= day && day <= end) << DateStr(day) << " month begins " << begins;
      // The day after the end must open the next period; an earlier nextStart would mean an
      // overlap, a later one a gap.
      q.MonthBounds(end + 1, nextStart, nextEnd);
      ASSERT_EQ(nextStart, end + 1) << DateStr(day) << " month begins " << begins;

      q.WeekBounds(day, start, end);
      ASSERT_TRUE(start <= day && day <= end) << DateStr(day) << " week begins " << int(q.WeekBeginsOn);
      // Both ends belong to the week, so seven days differ by six.
      ASSERT_EQ(end - start, 6);
      ASSERT_EQ(DayOfTheWeek(start), q.WeekBeginsOn);
    }
  }
}

// The remaining time is the difference of the units shown, not a rounded duration: 14:05:30 to
// 14:59 is 59 - 5 = 54 minutes, and 14:59 gives 0. Days work alike, 6 to 15 March being 9. For
// qpPerMin the end is now plus the minutes, so 23:58 + 5 gives 00:03 tomorrow.
TEST(Quota, PeriodEndText) {
  const TDateTime now = EncodeDateTime(2024, 3, 6, 14, 5, 30);  // a Wednesday
  const struct {
    TQuotaPeriod Period;
    TDateTime Now;
    // A std::string because some rows build their text at run time with ShortDateText, so the test
    // does not depend on the format that function uses.
    std::string Expected;
  } cases[] = {
      {TQuotaPeriod::qpPerHour, now, "54 minutes \u2014 Today 14:59"},
      {TQuotaPeriod::qpPerHour, EncodeDateTime(2024, 3, 6, 14, 59, 0), "0 minutes \u2014 Today 14:59"},
      {TQuotaPeriod::qpPerDay, now, "9 hours \u2014 Today 23:59"},
      {TQuotaPeriod::qpPerDay, EncodeDateTime(2024, 3, 6, 22, 30, 0), "1 hour \u2014 Today 23:59"},
      {TQuotaPeriod::qpPerWeek, now, "5 days \u2014 " + ShortDateText(EncodeDate(2024, 3, 11))},
      {TQuotaPeriod::qpPerWeek, EncodeDateTime(2024, 3, 10, 9, 0, 0), "1 day \u2014 Tomorrow"},
      {TQuotaPeriod::qpPerMonth, now, "9 days \u2014 " + ShortDateText(EncodeDate(2024, 3, 15))},
      {TQuotaPeriod::qpPerMonth, EncodeDateTime(2024, 3, 15, 9, 0, 0), "0 days \u2014 Today"},
      {TQuotaPeriod::qpIndefinite, now, "Never"},
      {TQuotaPeriod::qpPerMin, now, "5 minutes \u2014 Today 14:10"},
      {TQuotaPeriod::qpPerMin, EncodeDateTime(2024, 3, 6, 23, 58, 0), "5 minutes \u2014 Tomorrow 00:03"},
  };
  for (const auto& c : cases) {
    TTestQuota q;
    q.Period = c.Period;
    q.WeekBeginsOn = 2;     // Tuesday: this week ends on Monday 11 March
    q.MonthBeginsOn = 16;   // this month's period ends on 15 March
    EXPECT_EQ(q.PeriodEndText(c.Now), c.Expected)
        << "period " << static_cast<int>(c.Period) << " at " << DateTimeToText(c.Now);
  }
}

TEST(QuotaStreamUsage, TotalsAndList) {
  TCommonQuotaStreamUsageItem u;
  u.RecvBytes = 3000000000ull;
  u.SendBytes = 2000000000ull;
  // The sum is above 4294967295, so adding in 32 bits would give a wrong total.
  EXPECT_EQ(u.TotalBytes(), 5000000000ull);

  TCommonQuotaStreamUsageList<> list;
  for (uint32_t id : {4u, 9u}) {
    auto item = std::make_unique<TCommonQuotaStreamUsageItem>();
    item->ID = id;
    // Gives each item a value that tells it apart: ID 9 holds 0.9, so finding the wrong item would
    // show.
    item->UsedValue = id / 10.0;
    list.Add(std::move(item));
  }
  EXPECT_DOUBLE_EQ(list.FindByID(9).UsedValue, 0.9);
  EXPECT_THROW(list.FindByID(5), ESoftException);
}

// --- boosts ----------------------------------------------------------------------------

std::unique_ptr<TQuotaBoostItem> Boost(int32_t in, int32_t out, bool active) {
  auto b = std::make_unique<TQuotaBoostItem>();
  b->Threshold = TVolumeThreshold(in, out);
  b->Active = active;
  return b;
}

// The sum is taken separately for each direction, and the inactive boost of 50 does not count: 100
// + 20 = 120 in and 100 + 5 = 105 out.
TEST(QuotaBoosts, ActiveThresholdSumsActiveBoostsOnly) {
  TQuotaBoostList list;
  EXPECT_TRUE(list.ActiveThreshold().IsZero());
  list.Add(Boost(100, 100, true));
  list.Add(Boost(50, 50, false));
  TVolumeThreshold t = list.ActiveThreshold();
  EXPECT_EQ(t.InValue, 100);
  EXPECT_EQ(t.OutValue, 100);
  list.Add(Boost(20, 5, true));
  t = list.ActiveThreshold();
  EXPECT_EQ(t.InValue, 120);
  EXPECT_EQ(t.OutValue, 105);
  list.Add(Boost(INT32_MAX, 1, true));
  // 120 + INT32_MAX does not fit in 32 bits; the sum stops at the maximum instead of wrapping to a
  // negative limit.
  EXPECT_EQ(list.ActiveThreshold().InValue, INT32_MAX);
}

// --- schedules -------------------------------------------------------------------------

TEST(Schedule, DayTexts) {
  const struct {
    const char* Written;
    const char* Read;
  } cases[] = {
      {"000000000000000000000000", "000000000000000000000000"},
      {"00000x000000000000000000", "000001000000000000000000"},
      {"111111111111111111111111", "111111111111111111111111"},
      {"1 0", "110000000000000000000000"},  // short: the missing hours are off
      {"0000000000000000000000011111", "000000000000000000000001"},
      {"", "000000000000000000000000"},
  };
  for (const auto& c : cases) {
    TCommonScheduleItem s;
    // Starts with all hours on, so that an hour the second call failed to write would remain as a
    // 1.
    s.SetDayText(3, "111111111111111111111111");
    s.SetDayText(3, c.Written);
    EXPECT_EQ(s.GetDayText(3), c.Read) << "written " << c.Written;
  }
}

TEST(Schedule, DaysAreMondayToSunday) {
  TCommonScheduleItem s;
  s.SetDayText(1, "100000000000000000000000");
  s.SetDayText(7, "000000000000000000000001");
  EXPECT_TRUE(s.HourActive(1, 0));
  EXPECT_FALSE(s.HourActive(1, 1));
  EXPECT_TRUE(s.HourActive(7, 23));
  // The properties Mon to Sun are another view of days 1 to 7, so a text set by number must be
  // found under the day's name.
  EXPECT_EQ(s.FindProp("Mon")->Get(s), TPropValue(std::string("100000000000000000000000")));
  EXPECT_EQ(s.FindProp("Sun")->Get(s), TPropValue(std::string("000000000000000000000001")));
  EXPECT_EQ(s.GetDayText(4), std::string(24, '0'));
  // Days run from 1 to 7 and hours from 0 to 23; values just outside throw instead of reaching a
  // neighbouring day.
  EXPECT_THROW(s.GetDayText(0), EArgumentOutOfRangeException);
  EXPECT_THROW(s.SetDayText(8, "1"), EArgumentOutOfRangeException);
  EXPECT_THROW(s.HourActive(1, 24), EArgumentOutOfRangeException);
}

// --- groups ----------------------------------------------------------------------------

std::unique_ptr<TGroupAddrItem> Entry(TRuleAddrType type, const std::string& text, const std::string& comment = "") {
  auto e = std::make_unique<TGroupAddrItem>();
  // The type is set before the text because the text has its meaning under a type: "5" with
  // atGroup is a reference to group 5.
  e->AddrType = type;
  e->SetAsString(text);
  e->Comment = comment;
  return e;
}

TEST(Group, IndexOfGroupRef) {
  TCommonGroupItem g;
  g.Items.Add(Entry(TRuleAddrType::atSingleIPv4, "10.0.0.5"));
  g.Items.Add(Entry(TRuleAddrType::atGroup, "5"));
  g.Items.Add(Entry(TRuleAddrType::atGroup, "7"));
  g.Items.Add(Entry(TRuleAddrType::atGroup, "5"));
  EXPECT_EQ(g.IndexOfGroupRef(5), 1);
  EXPECT_EQ(g.IndexOfGroupRef(7), 2);
  EXPECT_EQ(g.IndexOfGroupRef(9), -1);
  // An empty group has no references, so even ID 0 gives -1.
  EXPECT_EQ(TCommonGroupItem().IndexOfGroupRef(0), -1);
}

// Fixes the saved form itself, which a round trip alone would not do: lower-case element names,
// entries as item elements inside items, and enumerations and Booleans as numbers.
TEST(Group, XMLTree) {
  TCommonGroupItem g;
  g.ID = 7;
  g.Name = "Office";
  g.Items.Add(Entry(TRuleAddrType::atRangeIPv4, "10.0.0.1,10.0.0.99", "Printers"));
  std::string xml = SaveXML(g);
  TXMLReader r(xml);
  r.Start();
  EXPECT_EQ(r.ReadCardinal("id"), 7u);
  EXPECT_EQ(r.ReadText("name"), "Office");
  // Entering an element moves the reader, so the reads that follow look inside it. The fields of
  // the group itself have to be read before this.
  r.EnterElement("items");
  ASSERT_EQ(r.ChildCount(), 1);
  r.EnterElement("item");
  EXPECT_EQ(r.ReadText("inverted"), "0");
  EXPECT_EQ(r.ReadText("addrtype"), "4");
  EXPECT_EQ(r.ReadText("asstring"), "10.0.0.1,10.0.0.99");
  EXPECT_EQ(r.ReadText("comment"), "Printers");
  r.ResetToRoot();
}

// --- other records ---------------------------------------------------------------------

TEST(Adapter, HWStringIsTwelveHexDigits) {
  TCommonAdapterItem a;
  EXPECT_EQ(a.GetHWString(), "000000000000");
  // Separators and lower case are accepted on input; the text read back has neither separators nor
  // small letters.
  a.SetHWString("00-1a-2b-3c-4d-5e");
  EXPECT_EQ(a.GetHWString(), "001A2B3C4D5E");
  EXPECT_EQ(a.HWAddr[5], 0x5E);
  // Empty text clears the address to zero, whereas five bytes instead of six, as below, are an
  // error.
  a.SetHWString("");
  EXPECT_EQ(a.HWAddr, ZeroHWAddr);
  EXPECT_THROW(a.SetHWString("00-1A-2B-3C-4D"), EConvertError);
}

class TParsingMapping : public TCommonMappingItem {
 public:
  // Calls the base setter first so that the URL is still stored, then counts the call.
  void SetRedirectURL(const std::string& Value) override {
    TCommonMappingItem::SetRedirectURL(Value);
    ++SetCount;
  }
  int SetCount = 0;
};

// A derived class may do work of its own when the URL changes, so loading from XML must call the
// virtual setter and not write the field directly. The document comes from the base class and is
// loaded into the derived one; one load must make exactly one call.
TEST(Mapping, RedirectURLGoesThroughTheVirtualSetter) {
  TCommonMappingItem m;
  m.MappingType = TMappingType::mtRedirectURL;
  m.SetRedirectURL("http://10.0.0.1:8080/blocked.html");
  TParsingMapping p;
  LoadXML(p, SaveXML(m));
  EXPECT_EQ(p.SetCount, 1);
  EXPECT_EQ(p.GetRedirectURL(), "http://10.0.0.1:8080/blocked.html");
  EXPECT_EQ(p.MappingType, TMappingType::mtRedirectURL);
}

// The creation time is enclosed between two readings of the clock, so no tolerance is needed. The
// default constructor must set the stamp too, as the last check shows.
TEST(LogItem, StampedWithTheTimeOfCreation) {
  const TDateTime before = Now();
  TCommonLogItem item("Quelstream started", TLogItemSeverity::isInfo);
  const TDateTime after = Now();
  EXPECT_GE(item.TimeStamp, before);
  EXPECT_LE(item.TimeStamp, after);
  EXPECT_EQ(item.Severity, TLogItemSeverity::isInfo);
  EXPECT_GT(TCommonLogItem().TimeStamp, 0);
}

TEST(Usage, TotalBytes) {
  TCommonUsageUngroupedItem u;
  u.RecvBytes = 1ull << 40;
  u.SendBytes = 5;
  // The total needs more than 32 bits, and the 5 in the low digits would reveal a loss of
  // precision.
  EXPECT_EQ(u.TotalBytes(), (1ull << 40) + 5);
}

// --- published properties and XML round trips ------------------------------------------

TEST(PolicyRecords, PublishInDeclarationOrderAncestorsFirst) {
  using V = std::vector<std::string>;
  // ID and Name come from the ancestors and stand before the quota's own properties. The
  // comparison is exact, so adding, renaming or moving a published property requires a change
  // here.
  EXPECT_EQ(PropNames(TTestQuota()), (V{"ID", "Name", "InitialRate", "ReducedRate", "SmoothDrop",
                                        "Threshold", "Period", "Hours", "Minutes", "WeekBeginsOn",
                                        "MonthBeginsOn", "CountMethod"}));
  EXPECT_EQ(PropNames(TCommonQuotaStreamUsageItem()),
            (V{"ID", "RecvBytes", "SendBytes", "UsedValue", "RateValue"}));
  // A boost publishes neither ID nor Name, unlike the quota above.
  EXPECT_EQ(PropNames(TQuotaBoostItem()), (V{"Effective", "Threshold", "Comment", "Active"}));
  EXPECT_EQ(PropNames(TCommonScheduleItem()),
            (V{"ID", "Name", "Active", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"}));
  EXPECT_EQ(PropNames(TCommonGroupItem()), (V{"ID", "Name", "Items"}));
  EXPECT_EQ(PropNames(TGroupAddrItem()), (V{"Inverted", "AddrType", "AsString", "Comment"}));
  EXPECT_EQ(PropNames(TCommonMappingItem()), (V{"ID", "Name", "MappingType", "LocalPort", "RedirectURL"}));
  EXPECT_EQ(PropNames(TCommonNotificationItem()), (V{"ID", "Name", "NotificationType", "Subject", "BodyText"}));
  EXPECT_EQ(PropNames(TCommonAdapterItem()), (V{"ID", "Name", "MTU", "Medium", "Handle", "HWString"}));
  EXPECT_EQ(PropNames(TCommonBridgeItem()), (V{"ID", "Name", "SrcAdapterID", "DstAdapterID"}));
  EXPECT_EQ(PropNames(TCommonWebFileItem()), (V{"ID", "Name", "Bytes"}));
  EXPECT_EQ(PropNames(TCommonLogItem()), (V{"ID", "Msg", "TimeStamp", "Severity"}));
  EXPECT_EQ(PropNames(TCommonUsageGroupedItem()), (V{"RecvBytes", "SendBytes", "Day"}));
  EXPECT_EQ(PropNames(TCommonUsageUngroupedItem()), (V{"RecvBytes", "SendBytes", "StreamID", "Day"}));
}

// One record type in the table. Fresh makes an empty object and is called twice, for the original
// and for the copy; Fill sets the values through the base class, so that a single loop can serve
// every type.
struct TRoundTripCase {
  const char* Name;
  std::function<std::unique_ptr<TRemotable>()> Fresh;
  std::function<void(TRemotable&)> Fill;
};

// Wraps a typed fill function so that it takes the common base. The cast is to a reference, so a
// row whose Maker and Filler name different types throws std::bad_cast instead of writing to the
// wrong object.
template <typename T>
std::function<void(TRemotable&)> Filler(std::function<void(T&)> f) {
  return [f](TRemotable& r) { f(dynamic_cast<T&>(r)); };
}

// Returns a factory and not an object, because each row needs two separate instances.
template <typename T>
std::function<std::unique_ptr<TRemotable>()> Maker() {
  return [] { return std::make_unique<T>(); };
}

// Saves a filled record, loads it into a fresh one and saves that again; the two documents must be
// equal. A property lost or changed in loading therefore shows up without a field-by-field
// comparison for each type.
TEST(PolicyRecords, XMLRoundTripGivesTheSameDocument) {
  const TRoundTripCase cases[] = {
      {"quota", Maker<TTestQuota>(), Filler<TTestQuota>([](TTestQuota& q) {
         q.ID = 3;
         // The ampersand and angle brackets have a meaning in XML and must be escaped on the way
         // out and restored on the way in.
         q.Name = "Daily & <fair>";
         q.InitialRate.SetAsString("1000:500");
         q.ReducedRate.SetBlocked();
         q.SmoothDrop = true;
         q.Threshold = TVolumeThreshold(1000, 500);
         q.Period = TQuotaPeriod::qpPerMin;
         q.Hours = 24;
         q.Minutes = 60;
         q.WeekBeginsOn = 7;
         q.MonthBeginsOn = 31;
         q.CountMethod = TQuotaCountMethod::qcSum;
       })},
      {"quota stream usage", Maker<TCommonQuotaStreamUsageItem>(),
       Filler<TCommonQuotaStreamUsageItem>([](TCommonQuotaStreamUsageItem& u) {
         u.ID = 11;
         // The largest 64-bit unsigned value; a passage through a signed integer or a double would
         // change it.
         u.RecvBytes = 18446744073709551615ull;
         u.SendBytes = 42;
         u.UsedValue = 0.6;
         u.RateValue.SetSuspended();
       })},
      {"boost", Maker<TQuotaBoostItem>(), Filler<TQuotaBoostItem>([](TQuotaBoostItem& b) {
         b.Effective = EncodeDateTime(2024, 3, 7, 14, 5, 9);
         b.Threshold = TVolumeThreshold(100, 50);
         b.Comment = "exam week";
         b.Active = true;
       })},
      {"schedule", Maker<TCommonScheduleItem>(), Filler<TCommonScheduleItem>([](TCommonScheduleItem& s) {
         s.ID = 2;
         s.Name = "Office hours";
         s.Active = true;
         for (int d = 1; d <= 5; ++d) s.SetDayText(d, "000000001111111111000000");
         // A single character is enough: the other 23 hours are off, and Saturday, which is not
         // set at all, stays empty.
         s.SetDayText(7, "1");
       })},
      {"group", Maker<TCommonGroupItem>(), Filler<TCommonGroupItem>([](TCommonGroupItem& g) {
         g.ID = 7;
         g.Name = "Office";
         g.Items.Add(Entry(TRuleAddrType::atRangeIPv4, "10.0.0.1,10.0.0.99", "Printers"));
         g.Items.Add(Entry(TRuleAddrType::atSingleIPv6, "fe80::1"));
         g.Items.Add(Entry(TRuleAddrType::atSingleHW, "001A2B3C4D5E", "laptop"));
         g.Items.Add(Entry(TRuleAddrType::atGroup, "12"));
         g.Items.Add(Entry(TRuleAddrType::atDomainName, "example.org"));
         // Inverts the IPv6 entry, the second one added, so that both states of the flag occur in
         // one list.
         g.Items[1].Inverted = true;
       })},
      {"mapping", Maker<TCommonMappingItem>(), Filler<TCommonMappingItem>([](TCommonMappingItem& m) {
         m.ID = 4;
         m.Name = "Proxy";
         m.MappingType = TMappingType::mtLocalPort;
         // The highest number a 16-bit port can hold.
         m.LocalPort = 65535;
         m.SetRedirectURL("http://proxy/?a=1&b=2");
       })},
      {"notification", Maker<TCommonNotificationItem>(),
       Filler<TCommonNotificationItem>([](TCommonNotificationItem& n) {
         n.ID = 5;
         n.Name = "Quota";
         n.NotificationType = TNotificationType::ntBoostAdded;
         n.Subject = "Your quota";
         // An XML parser turns a plain CR LF into LF, so the carriage return survives only if it
         // is written in escaped form. The text also holds a character outside ASCII.
         n.BodyText = "Line 1\r\nBoost: {QUOTA_BOOST}\n\u00fcber";
       })},
      {"adapter", Maker<TCommonAdapterItem>(), Filler<TCommonAdapterItem>([](TCommonAdapterItem& a) {
         a.ID = 1;
         a.Name = "eth0";
         a.MTU = 1500;
         a.Medium = 0;
         // The top bit is set, so the handle does not fit a signed 64-bit number.
         a.Handle = 0xFFFF800012345678ull;
         a.SetHWString("001A2B3C4D5E");
       })},
      {"bridge", Maker<TCommonBridgeItem>(), Filler<TCommonBridgeItem>([](TCommonBridgeItem& b) {
         b.ID = 6;
         b.Name = "LAN-WAN";
         b.SrcAdapterID = 1;
         // The largest 32-bit unsigned value, which a signed conversion would turn into -1.
         b.DstAdapterID = 4294967295u;
       })},
      {"web file", Maker<TCommonWebFileItem>(), Filler<TCommonWebFileItem>([](TCommonWebFileItem& w) {
         w.ID = 8;
         w.Name = "/logo.png";
         // The cast keeps the low eight bits, so the values wrap: i = 37 gives 259 - 256 = 3. In
         // 300 steps each byte value occurs at least once.
         for (int i = 0; i < 300; ++i) w.Bytes.push_back(static_cast<uint8_t>(i * 7));
       })},
      {"log item", Maker<TCommonLogItem>(), Filler<TCommonLogItem>([](TCommonLogItem& l) {
         l.ID = 99;
         l.Msg = "Rate limit changed for A from 1 to 2";
         l.TimeStamp = EncodeDateTime(2024, 3, 7, 14, 5, 9);
         l.Severity = TLogItemSeverity::isCritical;
       })},
      {"usage grouped", Maker<TCommonUsageGroupedItem>(),
       Filler<TCommonUsageGroupedItem>([](TCommonUsageGroupedItem& u) {
         u.RecvBytes = 1;
         u.SendBytes = 2;
         u.Day = EncodeDate(2024, 2, 29);
       })},
      {"usage ungrouped", Maker<TCommonUsageUngroupedItem>(),
       Filler<TCommonUsageUngroupedItem>([](TCommonUsageUngroupedItem& u) {
         u.RecvBytes = 3;
         u.SendBytes = 4;
         u.StreamID = 77;
         u.Day = EncodeDate(2023, 12, 31);
       })},
  };
  for (const auto& c : cases) {
    auto original = c.Fresh();
    // Saved before the fill, as the document to differ from; without it, a fill that changed
    // nothing would pass the comparison below.
    const std::string empty = SaveXML(*original);
    c.Fill(*original);
    const std::string first = SaveXML(*original);
    ASSERT_NE(first, empty) << c.Name;  // the fill shows in the document
    auto copy = c.Fresh();
    LoadXML(*copy, first);
    EXPECT_EQ(SaveXML(*copy), first) << c.Name;
  }
}

// Compares the values themselves and not two documents, so a value that was already wrong in the
// first save is noticed here.
TEST(PolicyRecords, ByteArrayAndBoostValuesSurviveTheRoundTrip) {
  TCommonWebFileItem w;
  // Each byte value occurs once, including zero and others that could not stand in XML as plain
  // characters.
  for (int i = 0; i < 256; ++i) w.Bytes.push_back(static_cast<uint8_t>(i));
  TCommonWebFileItem w2;
  LoadXML(w2, SaveXML(w));
  EXPECT_EQ(w2.Bytes, w.Bytes);

  TQuotaBoostItem b;
  b.Effective = EncodeDateTime(2024, 3, 7, 14, 5, 9);
  b.Threshold = TVolumeThreshold(100, 50);
  TQuotaBoostItem b2;
  LoadXML(b2, SaveXML(b));
  // An exact comparison of the date and time: the stored form must lead back to the same number,
  // not just to the same day.
  EXPECT_EQ(b2.Effective, b.Effective);
  EXPECT_EQ(b2.Threshold.OutValue, 50);
}

}  // namespace
}  // namespace qs
