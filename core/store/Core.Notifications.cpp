#include "core/store/Core.Notifications.h"

#include <cmath>
#include <map>
#include <mutex>

#include "common/Common.QuotaBoosts.h"
#include "common/IPUtil.h"
#include "core/store/Core.DB.h"
#include "core/store/Core.Logger.h"
#include "core/store/Core.Mailer.h"
#include "core/store/Core.Quotas.h"
#include "core/store/Core.RuleList.h"
#include "core/store/Core.Settings.h"

namespace qs {

TCoreNotificationList::TCoreNotificationList(TSQLiteDB* DB) : TCoreManagedObjectList(DB) {
  AddPropColumns(FColumns, {{"NOTIFICATION_TYPE", "NotificationType"}});
  // Both texts are NOT NULL; a notification may well have an empty one.
  FColumns.push_back(KeepEmpty(PropColumn<TCoreNotificationItem>("SUBJECT", "Subject")));
  FColumns.push_back(KeepEmpty(PropColumn<TCoreNotificationItem>("BODY_TEXT", "BodyText")));
}

// ---- bodies -----------------------------------------------------------------------------------------

std::string URLEncode(const std::string& Text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : Text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

TMailPlaceholders RateChangePlaceholders(const TQuotaRateChange& Change, const TCommonSettings& Settings,
                                         const std::string& ComputerName) {
  const auto percent = [](double Value) { return std::to_string(std::lround(Value)) + "%"; };
  return {
      {"{OLD_RATE}", Settings.RateText(Change.OldRate)},
      {"{NEW_RATE}", Settings.RateText(Change.NewRate)},
      {"{QUOTA_TOTAL}", Settings.ThresholdText(Change.QuotaThreshold)},
      {"{QUOTA_USED}", percent(Change.UsedValue * 100)},
      {"{QUOTA_LEFT}", Change.UsedValue > 1 ? "0%" : percent((1 - Change.UsedValue) * 100)},
      {"{WEBINFO_HOST}", ComputerName},
      {"{WEBINFO_PATH}", "?user=" + URLEncode(Change.RuleName) + "&pass=" + URLEncode(Change.UserPassword)},
      {"{RULE_NAME}", Change.RuleName},
      {"{STREAM_ADDR}", Change.StreamText},
  };
}

namespace {

struct TBodySegment {
  bool SQL = false;  // the text between two backquotes
  std::string Text;
};

// A backquote opens a block and the next one closes it; an unclosed last block is plain text.
std::vector<TBodySegment> SplitSQLBlocks(const std::string& Template) {
  std::vector<TBodySegment> segments;
  size_t i = 0;
  for (;;) {
    const size_t open = Template.find('`', i);
    const size_t close = open == std::string::npos ? open : Template.find('`', open + 1);
    if (close == std::string::npos) {
      segments.push_back({false, Template.substr(i)});
      return segments;
    }
    segments.push_back({false, Template.substr(i, open - i)});
    segments.push_back({true, Template.substr(open + 1, close - open - 1)});
    i = close + 1;
  }
}

void ReplaceAll(std::string& Text, const std::string& From, const std::string& To) {
  for (size_t pos = Text.find(From); pos != std::string::npos; pos = Text.find(From, pos + To.size()))
    Text.replace(pos, From.size(), To);
}

// Where a position of an SQL text lies.
enum class TSQLContext { scCode, scString, scIdentifier, scBracket, scLineComment, scBlockComment };

TSQLContext ContextAt(const std::string& SQL, size_t Pos) {
  TSQLContext state = TSQLContext::scCode;
  for (size_t i = 0; i < Pos; ++i) {
    const char c = SQL[i];
    const char next = i + 1 < SQL.size() ? SQL[i + 1] : '\0';
    switch (state) {
      case TSQLContext::scCode:
        if (c == '\'') state = TSQLContext::scString;
        else if (c == '"') state = TSQLContext::scIdentifier;
        else if (c == '[') state = TSQLContext::scBracket;
        else if (c == '-' && next == '-') state = TSQLContext::scLineComment, ++i;
        else if (c == '/' && next == '*') state = TSQLContext::scBlockComment, ++i;
        break;
      case TSQLContext::scString:  // a doubled quote leaves and re-enters
        if (c == '\'') state = TSQLContext::scCode;
        break;
      case TSQLContext::scIdentifier:
        if (c == '"') state = TSQLContext::scCode;
        break;
      case TSQLContext::scBracket:
        if (c == ']') state = TSQLContext::scCode;
        break;
      case TSQLContext::scLineComment:
        if (c == '\n') state = TSQLContext::scCode;
        break;
      case TSQLContext::scBlockComment:
        if (c == '*' && next == '/') state = TSQLContext::scCode, ++i;
        break;
    }
  }
  return state;
}

std::string Doubled(const std::string& Value, char Quote) {
  std::string out;
  for (const char c : Value) {
    out += c;
    if (c == Quote) out += c;
  }
  return out;
}

// Value as it may stand at Context of an SQL text without changing what the statement does.
std::string SQLInsertion(const std::string& Value, TSQLContext Context) {
  std::string v;
  switch (Context) {
    case TSQLContext::scString:
      return Doubled(Value, '\'');
    case TSQLContext::scCode:
      return "'" + Doubled(Value, '\'') + "'";
    case TSQLContext::scIdentifier:
      return Doubled(Value, '"');
    case TSQLContext::scBracket:
      for (const char c : Value)
        if (c != ']') v += c;
      return v;
    case TSQLContext::scLineComment:
      for (const char c : Value) v += c == '\n' || c == '\r' ? ' ' : c;
      return v;
    case TSQLContext::scBlockComment:
      v = Value;
      ReplaceAll(v, "*/", "* /");
      return v;
  }
  return v;
}

void ReplaceInSQL(std::string& SQL, const std::string& From, const std::string& Value) {
  for (size_t pos = SQL.find(From); pos != std::string::npos;) {
    const std::string insertion = SQLInsertion(Value, ContextAt(SQL, pos));
    SQL.replace(pos, From.size(), insertion);
    pos = SQL.find(From, pos + insertion.size());
  }
}

// One line "<column> <value>" per column of every row, and an empty line after each row; the
// statement's error message when it fails.
std::string RunSQLBlock(TSQLiteDB& DB, const std::string& SQL) {
  try {
    TSQLiteQuery query(DB, SQL);
    std::string out;
    while (query->Next()) {
      const std::vector<std::string>& columns = query->Columns();
      for (size_t c = 0; c < columns.size(); ++c)
        out += columns[c] + " " + query->GetFieldAsString(static_cast<int>(c)) + "\n";
      out += "\n";
    }
    return out;
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

std::string RenderNotificationBody(const std::string& Template, const TMailPlaceholders& Values,
                                   const TSQLBlockConnection& Connection) {
  std::vector<TBodySegment> segments = SplitSQLBlocks(Template);
  for (TBodySegment& s : segments)
    for (const TMailPlaceholder& p : Values) {
      if (s.SQL) ReplaceInSQL(s.Text, p.Name, p.Value);
      else ReplaceAll(s.Text, p.Name, p.Value);
    }

  std::unique_ptr<TSQLiteDB> db;
  std::string openError;
  bool opened = false;
  std::map<std::string, std::string> results;  // the same statement runs once
  std::string body;
  for (const TBodySegment& s : segments) {
    if (!s.SQL) {
      body += s.Text;
      continue;
    }
    if (!opened) {
      opened = true;
      try {
        db = Connection();
      } catch (const std::exception& e) {
        openError = e.what();
      }
    }
    auto found = results.find(s.Text);
    if (found == results.end())
      found = results.emplace(s.Text, db ? RunSQLBlock(*db, s.Text) : openError).first;
    body += found->second;
  }
  return body;
}

// ---- the notifier -------------------------------------------------------------------------------------

TCoreNotifier::TCoreNotifier(TCoreSettings& Settings, TCorePersistentRuleList& Rules,
                             TCoreNotificationList& Notifications, TCoreMailer& Mailer, TCoreLogger& Logger,
                             std::string DBFileName)
    : ComputerName(&GetLocalComputerName), FSettings(Settings), FRules(Rules), FNotifications(Notifications),
      FMailer(Mailer), FLogger(Logger), FDBFileName(std::move(DBFileName)) {}

namespace {

struct TPendingMail {
  std::string Subject;
  std::string Body;
};

bool Applies(TNotificationType Type, const TQuotaRateChange& Change) {
  switch (Type) {
    case TNotificationType::ntRateChanged:
      return true;
    case TNotificationType::ntQuotaExceeded:
      return Change.NewRate.InValue == Change.ReducedRate.InValue &&
             Change.NewRate.OutValue == Change.ReducedRate.OutValue;
    case TNotificationType::ntQuotaReset:
      return Change.NewRate.InValue == Change.InitialRate.InValue &&
             Change.NewRate.OutValue == Change.InitialRate.OutValue;
    case TNotificationType::ntBoostAdded:
      return false;
  }
  return false;
}

}  // namespace

void TCoreNotifier::ProcessRateChange(const TQuotaRateChange& Change) {
  try {
    std::vector<TPendingMail> pending;
    TMailPlaceholders values;
    {
      std::lock_guard settings(FSettings);
      if (!FSettings.Email.Enabled) return;
      values = RateChangePlaceholders(Change, FSettings, ComputerName ? ComputerName() : std::string());
      std::lock_guard notifications(FNotifications);
      for (uint32_t id : Change.Notifications) {
        const TCoreNotificationItem* n = nullptr;
        try {
          n = &FNotifications.FindByID(id);
        } catch (const ESoftException& e) {
          FLogger.LogErrorFmt("Notification %u of rule %s: %s", id, Change.RuleName.c_str(), e.what());
          continue;
        }
        if (Applies(n->NotificationType, Change)) pending.push_back({n->Subject, n->BodyText});
      }
    }
    const std::string file = FDBFileName;
    const TSQLBlockConnection connection = [file] { return std::make_unique<TCoreReadOnlyDB>(file); };
    for (const TPendingMail& m : pending)
      FMailer.QueueMessage(Change.UserEmail, m.Subject, RenderNotificationBody(m.Body, values, connection));
  } catch (const std::exception& e) {
    FLogger.LogError(e.what());
  }
}

void TCoreNotifier::ProcessBoostAdded(uint32_t RuleID, const TQuotaBoostItem& Boost) {
  std::vector<TPendingMail> pending;
  std::string recipients;
  {
    std::lock_guard settings(FSettings);
    std::lock_guard rules(FRules);
    std::lock_guard notifications(FNotifications);
    if (!FSettings.Email.Enabled) return;
    const TCoreRuleItem& rule = FRules.FindByID(RuleID);
    recipients = rule.UserEmail;
    const std::string boost = FSettings.ThresholdText(Boost.Threshold);
    for (uint32_t id : rule.Notifications) {
      const TCoreNotificationItem& n = FNotifications.FindByID(id);
      if (n.NotificationType != TNotificationType::ntBoostAdded) continue;
      std::string body = n.BodyText;
      ReplaceAll(body, "{QUOTA_BOOST}", boost);
      pending.push_back({n.Subject, std::move(body)});
    }
  }
  for (const TPendingMail& m : pending) FMailer.QueueMessage(recipients, m.Subject, m.Body);
}

}  // namespace qs
