#pragma once
// The global options of the core (TCommonSettings) with their nested records, and the display
// texts of volumes, rates and dates that both the core and the console build from them.
//
// Units: volumes and byte rates are bytes (rates per second); bit rates are bits per second;
// thresholds are megabytes. Dates are TDateTime values (0 = no date).
//
// Display texts use the process locale for the decimal separator and the short date; the short
// time is hh:mm. Operations that name today or now have a form that takes the moment, so that
// callers and tests can fix the clock.
//
// Thread safety: none; the core guards its settings object with the settings lock.

#include <bitset>
#include <cstdint>
#include <memory>
#include <string>

#include "common/Common.Lists.h"
#include "common/Common.Remoting.h"
#include "common/Common.Types.h"
#include "common/IPUtil.h"

namespace qs {

class TRuleRateValue;

// 1 = Monday ... 7 = Sunday.
using TDayOfWeek = uint8_t;
// 1 ... 31.
using TDayOfMonth = uint8_t;

enum class TRateDisplay : uint8_t { rdBytesPerSec, rdBitsPerSec };
template <>
inline constexpr int kEnumValueCount<TRateDisplay> = 2;

enum class TValueFormat : uint8_t { vfAuto, vfKilo, vfMega, vfGiga, vfTera };
template <>
inline constexpr int kEnumValueCount<TValueFormat> = 5;

enum class TLimitedEnabled : uint8_t {
  leRuleAdd,
  leRuleEdit,
  leRuleRemove,
  leRuleReset,
  leRuleMove,
  leQuotaAdd,
  leQuotaEdit,
  leQuotaRemove,
  leQuotaBoost,
  leViewQuotaManager,
  leViewReportGlobal,
  leViewReportLive,
  leViewEventLog,
};
template <>
inline constexpr int kEnumValueCount<TLimitedEnabled> = 13;
using TLimitedEnabledSet = TSmallSet<TLimitedEnabled>;

// krOneDay was added last and keeps the last ordinal.
enum class TDBKeepRecords : uint8_t {
  krOneWeek,
  krOneMonth,
  krThreeMonths,
  krSixMonths,
  krOneYear,
  krIndefinitely,
  krOneDay,
};
template <>
inline constexpr int kEnumValueCount<TDBKeepRecords> = 7;

// Outgoing mail.
class TEmailSettings : public TRemotable {
 public:
  QS_REMOTABLE(TEmailSettings)
  enum class TAuthType : uint8_t { atNone, atAuth, atSASL };
  enum class TConnType : uint8_t { ctRegular, ctStartTLS, ctTLS };

  bool Enabled = false;
  std::string ServName;  // host, optionally followed by ":" and a port number
  std::string FromAddr;
  std::string FromName;
  TAuthType AuthType = TAuthType::atNone;
  std::string AuthUser;
  std::string AuthPass;
  TConnType ConnType = TConnType::ctRegular;

  // ServName before its first ":" (all of it without one).
  std::string ServerHost() const;
  // The decimal after the first ":" of ServName, 25 without one. EConvertError for a part that
  // is not a number, ESoftException "%d is out of range" outside 0..65535.
  uint16_t ServerPort() const;
};
template <>
inline constexpr int kEnumValueCount<TEmailSettings::TAuthType> = 3;
template <>
inline constexpr int kEnumValueCount<TEmailSettings::TConnType> = 3;

// An address range, published as "first-last" (10.0.0.0-10.255.255.255).
class TFilterItem : public TRemotable {
 public:
  QS_REMOTABLE(TFilterItem)
  TFilterItem() = default;
  explicit TFilterItem(const std::string& text) { SetAsString(text); }

  TIPAddr FirstAddr;
  TIPAddr LastAddr;

  std::string GetAsString() const;
  // Splits at the first "-" and parses both trimmed sides. A text without "-" or a side that is
  // not an address raises EConvertError; the addresses already parsed stay.
  void SetAsString(const std::string& text);
};

class TFilterList : public TRemotableList<TFilterItem> {
 public:
  // Appends the range of the text unless an item with the same AsString is there already.
  // Raises as TFilterItem::SetAsString.
  void AddUnique(const std::string& text);
};

class TCommonSettings : public TRemotable {
 public:
  QS_REMOTABLE(TCommonSettings)
  static constexpr int kDPIProtocolCount = 232;  // DPI protocol identifiers 0..231

  TCommonSettings() = default;
  // Lists and text lists have no value copies; Assign copies the published values.
  TCommonSettings(const TCommonSettings&) = delete;
  TCommonSettings& operator=(const TCommonSettings&) = delete;

  TDayOfWeek WeekBeginsOn = 0;
  TDayOfMonth MonthBeginsOn = 0;
  TRateDisplay RateDisplay = TRateDisplay::rdBytesPerSec;
  TValueFormat RateFormat = TValueFormat::vfAuto;
  TValueFormat SizeFormat = TValueFormat::vfAuto;
  bool SimpleData = false;    // plain numbers: no units, no "/s", no relative day words
  bool FilterUsed = false;    // ignore traffic inside the ranges of FilterList
  TFilterList FilterList;
  std::string UserPassword;   // administrator password of the command interface
  int32_t MaxQueueSize = 0;   // frames per stream queue
  bool DontQueueACK = false;
  int32_t FloodThreshold = 0;
  int32_t FloodPadding = 0;
  bool EnableWebInfo = false;
  uint16_t WebInfoPortNo = 0;
  TStringList WebPageHeader;
  TStringList WebPageFooter;
  TStringList WebPageUsage;
  TDBKeepRecords DBKeepRecords = TDBKeepRecords::krOneWeek;
  TEmailSettings Email;
  std::string RecvLabel;
  std::string SendLabel;
  std::string LimitedPassword;  // empty: limited sessions are off
  TLimitedEnabledSet LimitedEnabledSet;

  // The DPI protocol identifiers switched off (not published; travels as DPIOffString).
  std::bitset<kDPIProtocolCount> DPIOffSet;

  // The identifiers of DPIOffSet ascending as a comma text (3,17,200).
  std::string GetDPIOffString() const;
  // Empties the set, then adds every part of the comma text that lies in 0..231; other numbers
  // are ignored; a part that is not a number raises EConvertError (the parts before it stay).
  void SetDPIOffString(const std::string& text);

  // The core replaces the getters with live values; the console keeps what it received.
  virtual std::string GetVersionString() const;
  virtual std::string GetRunTimeDBPath() const;
  virtual uint64_t GetRunTimeDBSize() const;
  virtual void SetVersionString(const std::string& value);
  virtual void SetRunTimeDBPath(const std::string& value);
  virtual void SetRunTimeDBSize(uint64_t value);

  // --- display texts --------------------------------------------------------------------
  // A byte count by SizeFormat (1 byte, 999 bytes, 0.98 kB, 1 MB); SizeTextAuto with vfAuto.
  std::string SizeText(uint64_t bytes) const;
  std::string SizeTextAuto(uint64_t bytes) const;
  // A threshold in megabytes as volume text; "rx : tx" when the two differ.
  std::string ThresholdText(const TVolumeThreshold& threshold) const;
  // A rate by RateDisplay and RateFormat ("512 bytes : 128 bytes/s"); the reserved rates as
  // "Unlimited", "Blocked" or "Suspended".
  std::string RateText(const TRuleRateValue& rate) const;
  // A single rate in bytes per second, as RateText.
  std::string RateValueText(int64_t bytesPerSec) const;
  // "None" for 0; "Today 14:05", "Yesterday ...", "Tomorrow ..." unless SimpleData; else the
  // short date and time.
  std::string DateTimeText(TDateTime moment) const;
  std::string DateTimeText(TDateTime moment, TDateTime now) const;
  // "None" for 0; "Today", "Yesterday", "Tomorrow" unless SimpleData; else the short date.
  std::string DateText(TDateTime date) const;
  std::string DateText(TDateTime date, TDateTime now) const;
  // "" for 0; "Today"; "Yesterday"; else "N days ago".
  std::string AgoText(TDateTime date) const;
  std::string AgoText(TDateTime date, TDateTime now) const;

 private:
  std::string VersionStringValue;
  std::string RunTimeDBPathValue;
  uint64_t RunTimeDBSizeValue = 0;
};

// The formatters behind the settings' texts, usable without a settings object.
// Bytes: vfAuto switches units at decimal thresholds (1000, 1000000 ...) but divides by binary
// ones (1024, 1048576 ...), so 1000 bytes read 0.98 kB.
std::string FormatByteValue(int64_t value, TValueFormat format, bool simple);
std::string FormatByteValue(uint64_t value, TValueFormat format, bool simple);
// Bits: decimal thresholds and divisors with kb, Mb, Gb, Tb.
std::string FormatBitValue(int64_t value, TValueFormat format, bool simple);
// The number pattern of a quotient: "%.0f %s" for a whole number or 100 and more, "%.2f %s"
// below 10, "%.1f %s" otherwise.
std::string FormatQuotient(double x, const char* unit);
// The short date of the locale, and hh:mm.
std::string ShortDateText(TDateTime date);
std::string ShortTimeText(TDateTime time);

}  // namespace qs
