#include "common/Common.Settings.h"

#include <arpa/inet.h>

#include <cmath>
#include <ctime>
#include <limits>

#include "common/Common.DateUtil.h"
#include "common/Common.Rule.h"

namespace qs {

namespace {

std::string TrimBlanks(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// The address of one side of a range. The TIPAddr text constructor reads an unparsable dotted
// text as 255.255.255.255 and keeps the groups of a broken IPv6 text; a range side must be a
// real address, so both are checked here.
TIPAddr ParseRangeSide(const std::string& side) {
  const std::string text = TrimBlanks(side);
  TIPAddr addr(text);  // raises for a text with neither ":" nor "."
  in_addr v4{};
  const bool ok = addr.Ver == atIPv6 ? IsValidIPv6Str(text) : inet_aton(text.c_str(), &v4) != 0;
  if (!ok) throw EConvertError(Format("Unrecoginised IP address format (%s)", text.c_str()));
  return addr;
}

struct TUnitStep {
  double Divisor;
  const char* Unit;
};

// vfKilo .. vfTera, in that order.
constexpr TUnitStep kByteUnits[] = {
    {1024.0, "kB"}, {1048576.0, "MB"}, {1073741824.0, "GB"}, {1099511627776.0, "TB"}};
constexpr TUnitStep kBitUnits[] = {
    {1e3, "kb"}, {1e6, "Mb"}, {1e9, "Gb"}, {1e12, "Tb"}};
// Upper bounds of each unit with vfAuto: below 1000 the plain count, below 1e6 kilo ...
constexpr double kAutoBounds[] = {1e3, 1e6, 1e9, 1e12};

template <typename V>
std::string FormatValue(V value, TValueFormat format, bool simple, const TUnitStep (&units)[4],
                        const char* word) {
  if (simple) return std::to_string(value);
  const double v = static_cast<double>(value);
  int step;
  if (format == TValueFormat::vfAuto) {
    if (v < kAutoBounds[0]) return CountText(word, static_cast<int64_t>(value));
    step = 3;
    for (int i = 1; i < 4; ++i)
      if (v < kAutoBounds[i]) {
        step = i - 1;
        break;
      }
  } else {
    step = static_cast<int>(format) - static_cast<int>(TValueFormat::vfKilo);
    if (step < 0 || step > 3) step = 0;
  }
  return FormatQuotient(v / units[step].Divisor, units[step].Unit);
}

}  // namespace

// --- formatters ----------------------------------------------------------------------------

std::string FormatQuotient(double x, const char* unit) {
  if (x == std::floor(x) || x >= 100) return Format("%.0f %s", x, unit);
  if (x < 10) return Format("%.2f %s", x, unit);
  return Format("%.1f %s", x, unit);
}

std::string FormatByteValue(int64_t value, TValueFormat format, bool simple) {
  return FormatValue(value, format, simple, kByteUnits, "byte");
}

std::string FormatByteValue(uint64_t value, TValueFormat format, bool simple) {
  return FormatValue(value, format, simple, kByteUnits, "byte");
}

std::string FormatBitValue(int64_t value, TValueFormat format, bool simple) {
  return FormatValue(value, format, simple, kBitUnits, "bit");
}

std::string ShortDateText(TDateTime date) {
  int y, m, d;
  DecodeDate(date, y, m, d);
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = m - 1;
  t.tm_mday = d;
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%x", &t);
  return std::string(buf, n);
}

std::string ShortTimeText(TDateTime time) {
  int h, n, s, ms;
  DecodeTime(time, h, n, s, ms);
  return Format("%02d:%02d", h, n);
}

// --- TEmailSettings ------------------------------------------------------------------------

const TPropTable& TEmailSettings::ClassProps() {
  static const TPropTable t = TPropTableBuilder<TEmailSettings>(TRemotable::ClassProps())
                                  .Field("Enabled", &TEmailSettings::Enabled)
                                  .Field("ServName", &TEmailSettings::ServName)
                                  .Field("FromAddr", &TEmailSettings::FromAddr)
                                  .Field("FromName", &TEmailSettings::FromName)
                                  .Field("AuthType", &TEmailSettings::AuthType)
                                  .Field("AuthUser", &TEmailSettings::AuthUser)
                                  .Field("AuthPass", &TEmailSettings::AuthPass)
                                  .Field("ConnType", &TEmailSettings::ConnType)
                                  .Build();
  return t;
}

std::string TEmailSettings::ServerHost() const { return ServName.substr(0, ServName.find(':')); }

uint16_t TEmailSettings::ServerPort() const {
  const auto colon = ServName.find(':');
  if (colon == std::string::npos) return 25;
  const int32_t port = StrToInt(ServName.substr(colon + 1));
  // A wider number would silently reach another port once cut to 16 bits.
  if (port < 0 || port > 65535) RaiseSoftFmt("%d is out of range", port);
  return static_cast<uint16_t>(port);
}

// --- TFilterItem, TFilterList --------------------------------------------------------------

const TPropTable& TFilterItem::ClassProps() {
  static const TPropTable t = TPropTableBuilder<TFilterItem>(TRemotable::ClassProps())
                                  .Access("AsString", &TFilterItem::GetAsString, &TFilterItem::SetAsString)
                                  .Build();
  return t;
}

std::string TFilterItem::GetAsString() const {
  return IPAddrToStr(FirstAddr) + "-" + IPAddrToStr(LastAddr);
}

void TFilterItem::SetAsString(const std::string& text) {
  const auto dash = text.find('-');
  if (dash == std::string::npos)
    throw EConvertError(Format("Invalid address range (%s)", text.c_str()));
  FirstAddr = ParseRangeSide(text.substr(0, dash));
  LastAddr = ParseRangeSide(text.substr(dash + 1));
}

void TFilterList::AddUnique(const std::string& text) {
  auto item = std::make_unique<TFilterItem>(text);
  const std::string key = item->GetAsString();
  for (int i = 0; i < Count(); ++i)
    if (Items(i).GetAsString() == key) return;
  Add(std::move(item));
}

// --- TCommonSettings -----------------------------------------------------------------------

const TPropTable& TCommonSettings::ClassProps() {
  using S = TCommonSettings;
  static const TPropTable t = TPropTableBuilder<S>(TRemotable::ClassProps())
                                  .Field("WeekBeginsOn", &S::WeekBeginsOn)
                                  .Range(0, 7)  // 0: not set yet (a new settings record)
                                  .Field("MonthBeginsOn", &S::MonthBeginsOn)
                                  .Range(0, 31)
                                  .Field("RateDisplay", &S::RateDisplay)
                                  .Field("RateFormat", &S::RateFormat)
                                  .Field("SizeFormat", &S::SizeFormat)
                                  .Field("SimpleData", &S::SimpleData)
                                  .Field("FilterUsed", &S::FilterUsed)
                                  .Field("FilterList", &S::FilterList)
                                  .Field("UserPassword", &S::UserPassword)
                                  .Field("MaxQueueSize", &S::MaxQueueSize)
                                  .Range(0, std::numeric_limits<int32_t>::max())
                                  .Field("DontQueueACK", &S::DontQueueACK)
                                  .Field("FloodThreshold", &S::FloodThreshold)
                                  .Range(0, 1500)
                                  .Field("FloodPadding", &S::FloodPadding)
                                  .Range(0, 1500)
                                  .Access("DPIOffString", &S::GetDPIOffString, &S::SetDPIOffString)
                                  .Field("EnableWebInfo", &S::EnableWebInfo)
                                  .Field("WebInfoPortNo", &S::WebInfoPortNo)
                                  .Field("WebPageHeader", &S::WebPageHeader)
                                  .Field("WebPageFooter", &S::WebPageFooter)
                                  .Field("WebPageUsage", &S::WebPageUsage)
                                  .Field("DBKeepRecords", &S::DBKeepRecords)
                                  .Field("Email", &S::Email)
                                  .Field("RecvLabel", &S::RecvLabel)
                                  .Field("SendLabel", &S::SendLabel)
                                  .Field("LimitedPassword", &S::LimitedPassword)
                                  .Field("LimitedEnabledSet", &S::LimitedEnabledSet)
                                  .Access("RunTimeDBPath", &S::GetRunTimeDBPath, &S::SetRunTimeDBPath)
                                  .Access("RunTimeDBSize", &S::GetRunTimeDBSize, &S::SetRunTimeDBSize)
                                  .Access("VersionString", &S::GetVersionString, &S::SetVersionString)
                                  .Build();
  return t;
}

std::string TCommonSettings::GetDPIOffString() const {
  std::vector<int32_t> ids;
  for (int i = 0; i < kDPIProtocolCount; ++i)
    if (DPIOffSet.test(static_cast<size_t>(i))) ids.push_back(i);
  return TDelimiter::JoinNumbers(ids);
}

void TCommonSettings::SetDPIOffString(const std::string& text) {
  DPIOffSet.reset();
  for (const std::string& part : TDelimiter::SplitText(text)) {
    const int32_t id = StrToInt(part);
    if (id >= 0 && id < kDPIProtocolCount) DPIOffSet.set(static_cast<size_t>(id));
  }
}

std::string TCommonSettings::GetVersionString() const { return VersionStringValue; }
std::string TCommonSettings::GetRunTimeDBPath() const { return RunTimeDBPathValue; }
uint64_t TCommonSettings::GetRunTimeDBSize() const { return RunTimeDBSizeValue; }
void TCommonSettings::SetVersionString(const std::string& value) { VersionStringValue = value; }
void TCommonSettings::SetRunTimeDBPath(const std::string& value) { RunTimeDBPathValue = value; }
void TCommonSettings::SetRunTimeDBSize(uint64_t value) { RunTimeDBSizeValue = value; }

std::string TCommonSettings::SizeText(uint64_t bytes) const {
  return FormatByteValue(bytes, SizeFormat, SimpleData);
}

std::string TCommonSettings::SizeTextAuto(uint64_t bytes) const {
  return FormatByteValue(bytes, TValueFormat::vfAuto, SimpleData);
}

std::string TCommonSettings::ThresholdText(const TVolumeThreshold& threshold) const {
  const std::string in = SizeText(static_cast<uint64_t>(ThresholdInBytes(threshold)));
  if (!threshold.IsAsymmetric()) return in;
  return in + " : " + SizeText(static_cast<uint64_t>(ThresholdOutBytes(threshold)));
}

namespace {

std::string OneRateText(const TCommonSettings& s, int64_t bytesPerSec) {
  if (s.RateDisplay == TRateDisplay::rdBitsPerSec)
    return FormatBitValue(bytesPerSec * 8, s.RateFormat, s.SimpleData);
  return FormatByteValue(bytesPerSec, s.RateFormat, s.SimpleData);
}

}  // namespace

std::string TCommonSettings::RateText(const TRuleRateValue& rate) const {
  if (!rate.IsNumeric()) return rate.GetAsString();
  std::string text = OneRateText(*this, rate.InValue);
  if (rate.IsAsymmetric()) text += " : " + OneRateText(*this, rate.OutValue);
  if (!SimpleData) text += "/s";
  return text;
}

std::string TCommonSettings::RateValueText(int64_t bytesPerSec) const {
  std::string text = OneRateText(*this, bytesPerSec);
  if (!SimpleData) text += "/s";
  return text;
}

namespace {

// "Today", "Yesterday", "Tomorrow" for a date one day around now's, else empty.
const char* RelativeDayWord(TDateTime date, TDateTime now) {
  const double diff = DateOf(date) - DateOf(now);
  if (diff == 0) return "Today";
  if (diff == -1) return "Yesterday";
  if (diff == 1) return "Tomorrow";
  return "";
}

}  // namespace

std::string TCommonSettings::DateTimeText(TDateTime moment) const { return DateTimeText(moment, Now()); }

std::string TCommonSettings::DateTimeText(TDateTime moment, TDateTime now) const {
  if (moment == 0) return "None";
  if (!SimpleData) {
    const std::string word = RelativeDayWord(moment, now);
    if (!word.empty()) return word + " " + ShortTimeText(moment);
  }
  return ShortDateText(moment) + " " + ShortTimeText(moment);
}

std::string TCommonSettings::DateText(TDateTime date) const { return DateText(date, Now()); }

std::string TCommonSettings::DateText(TDateTime date, TDateTime now) const {
  if (date == 0) return "None";
  if (!SimpleData) {
    const std::string word = RelativeDayWord(date, now);
    if (!word.empty()) return word;
  }
  return ShortDateText(date);
}

std::string TCommonSettings::AgoText(TDateTime date) const { return AgoText(date, Now()); }

std::string TCommonSettings::AgoText(TDateTime date, TDateTime now) const {
  if (date == 0) return "";
  const double diff = DateOf(now) - DateOf(date);
  if (diff == 0) return "Today";
  if (diff == 1) return "Yesterday";
  return Format("%.0f days ago", std::fabs(diff));
}

}  // namespace qs
