#include "tests/common/XmlTestUtil.h"
#include "common/Common.Settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/Common.DateUtil.h"
#include "common/Common.Exceptions.h"
#include "common/Common.Rule.h"
#include "common/Common.Streaming.h"

namespace qs {
namespace {

using VF = TValueFormat;

using test::LoadXML;
using test::SaveXML;


template <typename E, typename F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no exception>";
}

// --- value formatting ------------------------------------------------------------------

struct TFormatCase {
  int64_t Value;
  VF Format;
  bool Simple;
  const char* Expected;
};

std::string Row(const TFormatCase& c) {
  return Format("value %lld format %d simple %d", static_cast<long long>(c.Value),
                static_cast<int>(c.Format), c.Simple);
}

TEST(ValueFormatting, ByteValuesSwitchUnitsAtDecimalThresholdsWithBinaryDivisors) {
  const TFormatCase cases[] = {
      {0, VF::vfAuto, false, "0 bytes"},
      {1, VF::vfAuto, false, "1 byte"},
      {999, VF::vfAuto, false, "999 bytes"},
      {1000, VF::vfAuto, false, "0.98 kB"},
      {1536, VF::vfAuto, false, "1.50 kB"},
      {102400, VF::vfAuto, false, "100 kB"},
      {999999, VF::vfAuto, false, "977 kB"},
      {1000000, VF::vfAuto, false, "0.95 MB"},
      {1048576, VF::vfAuto, false, "1 MB"},
      {13107200, VF::vfAuto, false, "12.5 MB"},
      {536870912, VF::vfAuto, false, "512 MB"},
      {1048576000, VF::vfAuto, false, "0.98 GB"},
      {1000000000000, VF::vfAuto, false, "0.91 TB"},
      {5497558138880, VF::vfAuto, false, "5 TB"},
      {500, VF::vfKilo, false, "0.49 kB"},
      {1048576, VF::vfKilo, false, "1024 kB"},
      {1536, VF::vfMega, false, "0.00 MB"},
      {3221225472, VF::vfGiga, false, "3 GB"},
      {1099511627776, VF::vfTera, false, "1 TB"},
      {123456789, VF::vfAuto, true, "123456789"},
      {123456789, VF::vfGiga, true, "123456789"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatByteValue(c.Value, c.Format, c.Simple), c.Expected) << Row(c);
    EXPECT_EQ(FormatByteValue(static_cast<uint64_t>(c.Value), c.Format, c.Simple), c.Expected) << Row(c);
  }
  // Counts beyond the signed range still format.
  EXPECT_EQ(FormatByteValue(UINT64_MAX, VF::vfAuto, false), "16777216 TB");
}

TEST(ValueFormatting, BitValuesUseDecimalUnits) {
  const TFormatCase cases[] = {
      {1, VF::vfAuto, false, "1 bit"},
      {999, VF::vfAuto, false, "999 bits"},
      {1000, VF::vfAuto, false, "1 kb"},
      {4096, VF::vfAuto, false, "4.10 kb"},
      {1024, VF::vfAuto, false, "1.02 kb"},
      {12500000, VF::vfAuto, false, "12.5 Mb"},
      {2500000000, VF::vfAuto, false, "2.50 Gb"},
      {3000000000000, VF::vfAuto, false, "3 Tb"},
      {1500000, VF::vfKilo, false, "1500 kb"},
      {1500000, VF::vfMega, false, "1.50 Mb"},
      {800, VF::vfGiga, false, "0.00 Gb"},
      {8000000000000, VF::vfTera, false, "8 Tb"},
      {4096, VF::vfAuto, true, "4096"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBitValue(c.Value, c.Format, c.Simple), c.Expected) << Row(c);
}

TEST(ValueFormatting, QuotientPattern) {
  const struct {
    double X;
    const char* Expected;
  } cases[] = {{0.98, "0.98 u"}, {1.5, "1.50 u"}, {9.994, "9.99 u"}, {10.25, "10.2 u"},
               {12.5, "12.5 u"}, {99.5, "99.5 u"}, {100.4, "100 u"}, {512, "512 u"},
               {7, "7 u"},       {0, "0 u"}};
  for (const auto& c : cases) EXPECT_EQ(FormatQuotient(c.X, "u"), c.Expected) << "x " << c.X;
}

// --- settings texts --------------------------------------------------------------------

struct TRateCase {
  int32_t In, Out;
  TRateDisplay Display;
  VF Format;
  bool Simple;
  const char* Expected;
};

TEST(SettingsTexts, RateText) {
  using RD = TRateDisplay;
  const TRateCase cases[] = {
      {512, 128, RD::rdBytesPerSec, VF::vfAuto, false, "512 bytes : 128 bytes/s"},
      {512, 128, RD::rdBitsPerSec, VF::vfAuto, false, "4.10 kb : 1.02 kb/s"},
      {1000, 1000, RD::rdBytesPerSec, VF::vfAuto, false, "0.98 kB/s"},
      {1572864, 204800, RD::rdBytesPerSec, VF::vfAuto, false, "1.50 MB : 200 kB/s"},
      {1048576, 1048576, RD::rdBytesPerSec, VF::vfKilo, false, "1024 kB/s"},
      // The bit value is a 64-bit product: 2^31-1 bytes/s is 17179869176 bits/s.
      {INT32_MAX, INT32_MAX, RD::rdBitsPerSec, VF::vfAuto, false, "17.2 Gb/s"},
      {512, 128, RD::rdBytesPerSec, VF::vfAuto, true, "512 : 128"},
      {100, 100, RD::rdBitsPerSec, VF::vfAuto, true, "800"},
      {0, 0, RD::rdBytesPerSec, VF::vfAuto, false, "Unlimited"},
      {0, 0, RD::rdBitsPerSec, VF::vfAuto, true, "Unlimited"},
      {-1, -1, RD::rdBytesPerSec, VF::vfAuto, false, "Blocked"},
      {-2, -2, RD::rdBitsPerSec, VF::vfMega, false, "Suspended"},
  };
  for (const auto& c : cases) {
    TCommonSettings s;
    s.RateDisplay = c.Display;
    s.RateFormat = c.Format;
    s.SizeFormat = VF::vfTera;  // must not matter for rates
    s.SimpleData = c.Simple;
    EXPECT_EQ(s.RateText(TRuleRateValue(c.In, c.Out)), c.Expected)
        << c.In << ":" << c.Out << " display " << static_cast<int>(c.Display) << " format "
        << static_cast<int>(c.Format) << " simple " << c.Simple;
  }
}

TEST(SettingsTexts, RateValueTextAndSizeTexts) {
  TCommonSettings s;
  s.RateDisplay = TRateDisplay::rdBitsPerSec;
  EXPECT_EQ(s.RateValueText(512), "4.10 kb/s");
  s.RateDisplay = TRateDisplay::rdBytesPerSec;
  EXPECT_EQ(s.RateValueText(512), "512 bytes/s");
  s.SimpleData = true;
  EXPECT_EQ(s.RateValueText(512), "512");

  TCommonSettings z;
  z.SizeFormat = VF::vfMega;
  EXPECT_EQ(z.SizeText(1048576), "1 MB");
  EXPECT_EQ(z.SizeTextAuto(1536), "1.50 kB");
  EXPECT_EQ(z.SizeText(1536), "0.00 MB");
}

TEST(SettingsTexts, ThresholdText) {
  TCommonSettings s;
  EXPECT_EQ(s.ThresholdText(TVolumeThreshold(500, 500)), "500 MB");
  EXPECT_EQ(s.ThresholdText(TVolumeThreshold(1000, 500)), "0.98 GB : 500 MB");
  // Megabytes far beyond 32 bits of bytes.
  EXPECT_EQ(s.ThresholdText(TVolumeThreshold(2097152, 2097152)), "2 TB");
  s.SizeFormat = VF::vfGiga;
  EXPECT_EQ(s.ThresholdText(TVolumeThreshold(512, 512)), "0.50 GB");
  s.SimpleData = true;
  EXPECT_EQ(s.ThresholdText(TVolumeThreshold(1, 2)), "1048576 : 2097152");
}

class SettingsDates : public ::testing::Test {
 protected:
  const TDateTime Now_ = EncodeDateTime(2024, 3, 7, 14, 5, 9);
  TCommonSettings S;
};

TEST_F(SettingsDates, DateTimeTextUsesRelativeWordsUnlessSimple) {
  const TDateTime yesterday = EncodeDateTime(2024, 3, 6, 23, 59, 0);
  const TDateTime tomorrow = EncodeDateTime(2024, 3, 8, 0, 1, 0);
  const TDateTime other = EncodeDateTime(2024, 2, 1, 8, 30, 0);
  EXPECT_EQ(S.DateTimeText(0, Now_), "None");
  EXPECT_EQ(S.DateTimeText(Now_, Now_), "Today 14:05");
  EXPECT_EQ(S.DateTimeText(yesterday, Now_), "Yesterday 23:59");
  EXPECT_EQ(S.DateTimeText(tomorrow, Now_), "Tomorrow 00:01");
  EXPECT_EQ(S.DateTimeText(other, Now_), ShortDateText(other) + " 08:30");
  S.SimpleData = true;
  EXPECT_EQ(S.DateTimeText(Now_, Now_), ShortDateText(Now_) + " 14:05");
  EXPECT_EQ(S.DateTimeText(0, Now_), "None");
}

TEST_F(SettingsDates, DateTextAndAgoText) {
  const TDateTime today = DateOf(Now_);
  EXPECT_EQ(S.DateText(0, Now_), "None");
  EXPECT_EQ(S.DateText(today, Now_), "Today");
  EXPECT_EQ(S.DateText(today - 1, Now_), "Yesterday");
  EXPECT_EQ(S.DateText(today + 1, Now_), "Tomorrow");
  EXPECT_EQ(S.DateText(today + 2, Now_), ShortDateText(today + 2));

  EXPECT_EQ(S.AgoText(0, Now_), "");
  EXPECT_EQ(S.AgoText(today + 0.75, Now_), "Today");
  EXPECT_EQ(S.AgoText(today - 1, Now_), "Yesterday");
  EXPECT_EQ(S.AgoText(today - 12 + 0.3, Now_), "12 days ago");

  S.SimpleData = true;
  EXPECT_EQ(S.DateText(today, Now_), ShortDateText(today));
}

TEST(SettingsTexts, ShortDateAndTime) {
  // The tests run in the C locale, whose short date is mm/dd/yy.
  EXPECT_EQ(ShortDateText(EncodeDate(2024, 3, 7)), "03/07/24");
  EXPECT_EQ(ShortTimeText(EncodeTime(9, 4, 59, 999)), "09:04");
}

// --- DPI-off set -----------------------------------------------------------------------

TEST(SettingsDPIOff, TextFormKeepsIdentifiersInRangeAscending) {
  const struct {
    const char* Written;
    const char* Read;
  } cases[] = {{"5,300,7", "5,7"},      {" 200 , 3,17 ", "3,17,200"}, {"", ""},
               {"0,231,232,-1", "0,231"}, {"9,9", "9"}};
  for (const auto& c : cases) {
    TCommonSettings s;
    s.SetDPIOffString("1,2");
    s.SetDPIOffString(c.Written);
    EXPECT_EQ(s.GetDPIOffString(), c.Read) << "written " << c.Written;
  }
  TCommonSettings s;
  EXPECT_THROW(s.SetDPIOffString("4,x,6"), EConvertError);
  EXPECT_TRUE(s.DPIOffSet.test(4));
  EXPECT_FALSE(s.DPIOffSet.test(6));
}

// --- mail settings ---------------------------------------------------------------------

TEST(EmailSettings, ServerHostAndPort) {
  TEmailSettings e;
  e.ServName = "mail.host:587";
  EXPECT_EQ(e.ServerHost(), "mail.host");
  EXPECT_EQ(e.ServerPort(), 587);
  e.ServName = "mail.host";
  EXPECT_EQ(e.ServerHost(), "mail.host");
  EXPECT_EQ(e.ServerPort(), 25);
  e.ServName = "mail.host:smtp";
  EXPECT_THROW(e.ServerPort(), EConvertError);
  e.ServName = "mail.host:70000";
  EXPECT_EQ(MessageOf<ESoftException>([&] { e.ServerPort(); }), "70000 is out of range");
}

// --- filter ranges ---------------------------------------------------------------------

TEST(FilterItem, AsStringReadsAndWritesRanges) {
  const struct {
    const char* Written;
    const char* Read;
  } cases[] = {
      {"10.0.0.0-10.255.255.255", "10.0.0.0-10.255.255.255"},
      {" 192.168.1.1 -  192.168.1.254 ", "192.168.1.1-192.168.1.254"},
      {"0.0.0.0-255.255.255.255", "0.0.0.0-255.255.255.255"},
      {"fe80::1-fe80::ffff", "fe80::1-fe80::ffff"},
  };
  for (const auto& c : cases) {
    TFilterItem f;
    f.SetAsString(c.Written);
    EXPECT_EQ(f.GetAsString(), c.Read) << c.Written;
  }
  TFilterItem f("10.0.0.1-10.0.0.9");
  EXPECT_TRUE(TIPAddr("10.0.0.5").InRange(f.FirstAddr, f.LastAddr));
}

TEST(FilterItem, MalformedRangesRaiseConversionErrors) {
  for (const char* bad : {"10.0.0.1", "x.y-10.0.0.1", "10.0.0.1-abc", "10.0.0.1-", "fe80::g-fe80::1",
                          "10.0.0.1-10.0.0.300"}) {
    TFilterItem f;
    EXPECT_THROW(f.SetAsString(bad), EConvertError) << bad;
  }
}

TEST(FilterList, AddUniqueComparesTheNormalisedText) {
  TFilterList list;
  list.AddUnique("10.0.0.0-10.255.255.255");
  list.AddUnique(" 10.0.0.0 - 10.255.255.255");
  list.AddUnique("192.168.0.0-192.168.255.255");
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list[1].GetAsString(), "192.168.0.0-192.168.255.255");
  EXPECT_THROW(list.AddUnique("nonsense"), EConvertError);
  EXPECT_EQ(list.Count(), 2);
}

// --- the record ------------------------------------------------------------------------

TEST(CommonSettings, StartsEmptyAndPublishesItsPropertiesInOrder) {
  TCommonSettings s;
  EXPECT_EQ(s.WeekBeginsOn, 0);
  EXPECT_EQ(s.MonthBeginsOn, 0);
  EXPECT_EQ(s.MaxQueueSize, 0);
  EXPECT_EQ(s.WebInfoPortNo, 0);
  EXPECT_FALSE(s.SimpleData);
  EXPECT_EQ(s.FilterList.Count(), 0);
  EXPECT_TRUE(s.WebPageHeader.empty());
  EXPECT_TRUE(s.LimitedEnabledSet.Empty());
  EXPECT_EQ(s.GetDPIOffString(), "");
  EXPECT_EQ(s.GetRunTimeDBSize(), 0u);
  EXPECT_EQ(s.Email.ServerPort(), 25);

  std::vector<std::string> names;
  for (const TPropInfo& p : s.Props()) names.push_back(p.Name);
  const std::vector<std::string> expected = {
      "WeekBeginsOn",   "MonthBeginsOn", "RateDisplay",     "RateFormat",        "SizeFormat",
      "SimpleData",     "FilterUsed",    "FilterList",      "UserPassword",      "MaxQueueSize",
      "DontQueueACK",   "FloodThreshold", "FloodPadding",   "DPIOffString",      "EnableWebInfo",
      "WebInfoPortNo",  "WebPageHeader", "WebPageFooter",   "WebPageUsage",      "DBKeepRecords",
      "Email",          "RecvLabel",     "SendLabel",       "LimitedPassword",   "LimitedEnabledSet",
      "RunTimeDBPath",  "RunTimeDBSize", "VersionString"};
  EXPECT_EQ(names, expected);
}

void Fill(TCommonSettings& s) {
  s.WeekBeginsOn = 7;
  s.MonthBeginsOn = 31;
  s.RateDisplay = TRateDisplay::rdBitsPerSec;
  s.RateFormat = VF::vfMega;
  s.SizeFormat = VF::vfGiga;
  s.FilterUsed = true;
  s.FilterList.AddUnique("10.0.0.0-10.255.255.255");
  s.FilterList.AddUnique("fd00::-fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  s.UserPassword = "s3cret & <more>";
  s.MaxQueueSize = 1200;
  s.DontQueueACK = true;
  s.FloodThreshold = 64;
  s.FloodPadding = 1500;
  s.SetDPIOffString("3,17,200");
  s.EnableWebInfo = true;
  s.WebInfoPortNo = 8080;
  s.WebPageHeader = {"<html>", "<body>"};
  s.WebPageUsage = {"{{#rule}}", "  {{name}} \u00e9", ""};
  s.DBKeepRecords = TDBKeepRecords::krOneDay;
  s.Email.Enabled = true;
  s.Email.ServName = "mail.example.org:465";
  s.Email.FromAddr = "qs@example.org";
  s.Email.FromName = "Quelstream";
  s.Email.AuthType = TEmailSettings::TAuthType::atSASL;
  s.Email.AuthUser = "qs";
  s.Email.AuthPass = "pw";
  s.Email.ConnType = TEmailSettings::TConnType::ctTLS;
  s.RecvLabel = "Down";
  s.SendLabel = "Up";
  s.LimitedPassword = "limited";
  s.LimitedEnabledSet = {TLimitedEnabled::leRuleAdd, TLimitedEnabled::leViewEventLog};
  s.SetRunTimeDBPath("/var/lib/Ostravel/Quelstream/Quelstream.DB");
  s.SetRunTimeDBSize(5000000000ull);
  s.SetVersionString("1.0.0 build 1");
}

TEST(CommonSettings, XMLRoundTripReproducesEveryProperty) {
  TCommonSettings s;
  Fill(s);
  const std::string first = SaveXML(s);
  TCommonSettings t;
  LoadXML(t, first);
  EXPECT_EQ(SaveXML(t), first);

  EXPECT_EQ(t.FilterList.Count(), 2);
  EXPECT_EQ(t.WebPageUsage, s.WebPageUsage);
  EXPECT_EQ(t.GetDPIOffString(), "3,17,200");
  EXPECT_EQ(t.LimitedEnabledSet.Mask(), (1u << 0) | (1u << 12));
  EXPECT_EQ(t.Email.ServerPort(), 465);
  EXPECT_EQ(t.GetRunTimeDBSize(), 5000000000ull);
  EXPECT_EQ(t.DBKeepRecords, TDBKeepRecords::krOneDay);
  // The list element keeps its name; its items drop the last letter.
  EXPECT_NE(first.find("<filterlis>"), std::string::npos);
  EXPECT_NE(first.find("<limitedenabledset>4097</limitedenabledset>"), std::string::npos);
  EXPECT_NE(first.find("<dbkeeprecords>6</dbkeeprecords>"), std::string::npos);
}

// The core reports live values through the getters.
class TLiveSettings : public TCommonSettings {
 public:
  std::string GetVersionString() const override { return "9.8.7"; }
  uint64_t GetRunTimeDBSize() const override { return 4096; }
};

TEST(CommonSettings, StreamingUsesTheVirtualGetters) {
  TLiveSettings live;
  const std::string xml = SaveXML(live);
  EXPECT_NE(xml.find("<versionstring>9.8.7</versionstring>"), std::string::npos);
  EXPECT_NE(xml.find("<runtimedbsize>4096</runtimedbsize>"), std::string::npos);
  TCommonSettings copy;
  copy.Assign(live);
  EXPECT_EQ(copy.GetVersionString(), "9.8.7");
}

}  // namespace
}  // namespace qs
