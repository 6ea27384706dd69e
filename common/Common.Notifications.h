#pragma once
// Mail notifications attached to rules: what event they report and the mail they send.
//
// Thread safety: none; the core guards its notifications with the notification list lock.

#include <cstdint>
#include <string>

#include "common/Common.Types.h"

namespace qs {

enum class TNotificationType : uint8_t { ntRateChanged, ntQuotaExceeded, ntQuotaReset, ntBoostAdded };
template <>
inline constexpr int kEnumValueCount<TNotificationType> = 4;

class TCommonNotificationItem : public TManagedItem {
 public:
  QS_REMOTABLE(TCommonNotificationItem)

  TNotificationType NotificationType = TNotificationType::ntRateChanged;
  std::string Subject;
  std::string BodyText;  // may hold the mail placeholders and "{QUOTA_BOOST}"
};

}  // namespace qs
