#pragma once
// The core's notifications, their persistent list (table NOTIFICATION), and the notifier that
// turns rate changes and boosts into queued mail.
//
// A rate change (reported by the quota evaluation once it has committed) mails, for every
// notification of the rule in list order: ntRateChanged always, ntQuotaExceeded when the new rate
// is the quota's reduced rate, ntQuotaReset when it is the quota's initial rate. The body's
// placeholders are replaced, case-sensitively, in this order:
//   {OLD_RATE}, {NEW_RATE}   the stream's rate before and after, as rate text
//   {QUOTA_TOTAL}            the quota's threshold as volume text
//   {QUOTA_USED}             round(UsedValue * 100) and "%"
//   {QUOTA_LEFT}             round((1 - UsedValue) * 100) and "%", "0%" once UsedValue > 1
//   {WEBINFO_HOST}           the computer name (the host name's first label, upper case, at
//                            most 15 characters)
//   {WEBINFO_PATH}           "?user=" + the rule's name + "&pass=" + its web password, both
//                            URL-encoded
//   {RULE_NAME}              the rule's name
//   {STREAM_ADDR}            the stream's text form
// then every block between backquotes is run as SQL and replaced by its rows: for each row, one
// line "<column> <value>" per column and an empty line after the row (or, when the statement
// fails, its error message). The blocks are found in the template, so no value can open or close
// one; inside a block a value is SQL string content: within a quoted literal its single quotes
// are doubled, and where the template has it outside quotes it becomes a quoted literal of its
// own. The blocks run on a read-only connection of their own. The subject is sent as written.
//
// A boost mails the rule's ntBoostAdded notifications with "{QUOTA_BOOST}" replaced by the
// boost's threshold as volume text; nothing else is replaced.
//
// Nothing is mailed while the settings' Email.Enabled is off.
//
// Thread safety: the list as TCoreManagedObjectList; the notification list lock guards the items.
// The notifier takes the settings lock, then (for boosts) the rule list lock, then the
// notification list lock, copies what it needs and releases them before it runs SQL or queues.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Common.Notifications.h"
#include "core/store/Core.ManagedList.h"

namespace qs {

class TCoreNotificationItem : public TCommonNotificationItem {};

class TCoreNotificationList : public TCoreManagedObjectList<TCoreNotificationItem> {
 public:
  explicit TCoreNotificationList(TSQLiteDB* DB);
  std::string GetTableName() const override { return "NOTIFICATION"; }

 protected:
  const std::vector<TListColumn<TCoreNotificationItem>>& Columns() const override { return FColumns; }

 private:
  std::vector<TListColumn<TCoreNotificationItem>> FColumns;
};

// ---- bodies -----------------------------------------------------------------------------------------

struct TMailPlaceholder {
  std::string Name;  // "{RULE_NAME}"
  std::string Value;
};
using TMailPlaceholders = std::vector<TMailPlaceholder>;

class TCommonSettings;
class TQuotaBoostItem;
struct TQuotaRateChange;

// Percent-encoding of everything but letters, digits and "-._~" (UTF-8 bytes as they are).
std::string URLEncode(const std::string& Text);

// The placeholders of a rate change, in replacement order. ComputerName is "{WEBINFO_HOST}".
// REQUIRES: the settings lock (their formats).
TMailPlaceholders RateChangePlaceholders(const TQuotaRateChange& Change, const TCommonSettings& Settings,
                                         const std::string& ComputerName);

// Opens the connection the SQL blocks run on (called at most once, and only for a body that
// has a block); an exception becomes the text of every block.
using TSQLBlockConnection = std::function<std::unique_ptr<TSQLiteDB>()>;

// Template with the placeholders replaced and the SQL blocks expanded (see above).
std::string RenderNotificationBody(const std::string& Template, const TMailPlaceholders& Values,
                                   const TSQLBlockConnection& Connection);

// ---- the notifier -------------------------------------------------------------------------------------

class TCoreSettings;
class TCorePersistentRuleList;
class TCoreMailer;
class TCoreLogger;

class TCoreNotifier {
 public:
  // Every object outlives the notifier. DBFileName: the database the SQL blocks read.
  TCoreNotifier(TCoreSettings& Settings, TCorePersistentRuleList& Rules, TCoreNotificationList& Notifications,
                TCoreMailer& Mailer, TCoreLogger& Logger, std::string DBFileName);

  // The rate-change mail of one stream. A notification ID that names none is logged and
  // skipped (the rates stay as the evaluation set them). Never raises.
  void ProcessRateChange(const TQuotaRateChange& Change);
  // The boost-added mail of rule RuleID. Raises "Object for this action was not found" for an
  // unknown rule or notification ID (nothing is queued then).
  void ProcessBoostAdded(uint32_t RuleID, const TQuotaBoostItem& Boost);

  // "{WEBINFO_HOST}"; the default reads the host name. Tests set their own.
  std::function<std::string()> ComputerName;

 private:
  TCoreSettings& FSettings;
  TCorePersistentRuleList& FRules;
  TCoreNotificationList& FNotifications;
  TCoreMailer& FMailer;
  TCoreLogger& FLogger;
  std::string FDBFileName;
};

}  // namespace qs
