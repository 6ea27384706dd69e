#pragma once
// Entries of the event log.
//
// Thread safety: none; entries cross threads by being handed over whole.

#include <cstdint>
#include <string>

#include "common/Common.Types.h"

namespace qs {

enum class TLogItemSeverity : uint8_t { isError, isWarning, isInfo, isCritical };
template <>
inline constexpr int kEnumValueCount<TLogItemSeverity> = 4;

class TCommonLogItem : public TIdentifiedItem {
 public:
  QS_REMOTABLE(TCommonLogItem)
  // TimeStamp is the local time of creation.
  TCommonLogItem();
  TCommonLogItem(std::string Msg, TLogItemSeverity Severity);

  std::string Msg;
  TDateTime TimeStamp = 0;
  TLogItemSeverity Severity = TLogItemSeverity::isError;
};

}  // namespace qs
