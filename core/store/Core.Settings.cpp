/*
 * Loads and saves the core's settings as key/value rows, applies them through the hooks and runs
 * the upkeep that depends on them. TConfigReader and TConfigWriter each drive one prepared
 * statement for all keys; LoadSettings and SaveSettings must use the same key names, and both end
 * in ApplySettings. The settings lock guards the fields and the records of what the web-info
 * server and the inspection engine were last given, which spare them needless updates. Maintenance
 * deletes old rows in one transaction and has the in-memory state reloaded before it commits.
 */
#include "core/store/Core.Settings.h"

#include <mutex>

#include "common/Common.DateUtil.h"
#include "common/Common.Rule.h"
#include "common/Common.Streaming.h"
#include "common/Common.Types.h"
#include "core/base/Core.Timer.h"

namespace qs {

namespace {

constexpr const char* kLineBreak = "\r\n";

const char* const kDefaultFilterRanges[] = {
    "10.0.0.0-10.255.255.255",
    "172.16.0.0-172.31.255.255",
    "192.168.0.0-192.168.255.255",
    "169.254.0.0-169.254.255.255",
    "fe80:-febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
    "fc00:-fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
};

// Text lists are stored as their lines, each followed by a line break, so that a list reads
// back with exactly the lines it had (a trailing empty line included).
std::string LinesToText(const TStringList& Lines) {
  // The lines "a" and "" give "a\r\n\r\n", from which TextToLines makes "a" and "" again. A list
  // without lines gives an empty text, which reads back as no lines.
  std::string text;
  for (const std::string& line : Lines) {
    text += line;
    text += kLineBreak;
  }
  return text;
}

// Splits at CR LF, CR or LF; a break at the very end does not start another line.
TStringList TextToLines(const std::string& Text) {
  TStringList lines;
  size_t start = 0;
  while (start < Text.size()) {
    size_t end = Text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = Text.size();
    lines.push_back(Text.substr(start, end - start));
    // CR LF counts as one break, so the LF is stepped over; otherwise "a\r\nb" would give an empty
    // line between a and b. The bounds test comes first because end may equal the text's size
    // here.
    if (end + 1 < Text.size() && Text[end] == '\r' && Text[end + 1] == '\n') ++end;
    start = end + 1;
  }
  return lines;
}

// Counts in whole months since year 0, so that year borders need no special case. 31 March 2024
// with -1 gives 2024 * 12 + 2 - 1 = 24289, which is year 2024 and month 2; the day is then cut
// from 31 to 29. January 2024 with -1 gives 24287, which is December 2023. Any time of day in Date
// is dropped.
TDateTime IncMonth(TDateTime Date, int Months) {
  int y, m, d;
  DecodeDate(Date, y, m, d);
  int total = y * 12 + (m - 1) + Months;
  y = total / 12;
  m = total % 12 + 1;
  d = std::min(d, DaysInMonth(y, m));
  return EncodeDate(y, m, d);
}

// Stored text values keep their empty strings: the core's database otherwise stores "" as NULL,
// which reads back as the key's default (an emptied label would return as "Received").
using TKeepEmptyStrings = TSQLiteKeepEmptyStrings;

// One prepared "SELECT PARAM_VALUE ..." reused for every key of a load.
class TConfigReader {
 public:
  explicit TConfigReader(TSQLiteDB& DB) : FQuery(DB, "SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = ?") {}

  int32_t Int(const std::string& Key, int32_t Default) {
    return Read(Key, Default, [this] { return FQuery->GetFieldAsInt(0); });
  }
  bool Bool(const std::string& Key, bool Default) {
    return Read(Key, Default, [this] { return FQuery->GetFieldAsBool(0); });
  }
  std::string Text(const std::string& Key, const std::string& Default) {
    return Read(Key, Default, [this] { return FQuery->GetFieldAsString(0); });
  }
  template <typename E>
  E Enum(const std::string& Key, E Default) {
    // The stored number is cast without a range check; LoadSettings runs RepairRecord over the
    // finished settings for values that do not fit.
    return static_cast<E>(Int(Key, static_cast<int32_t>(Default)));
  }

 private:
  template <typename T, typename F>
  T Read(const std::string& Key, T Default, F Get) {
    // Get must run while the statement stands on its row, so the value is fetched before Reset.
    // Reset then frees the statement for the next key. A missing row and a NULL value both leave
    // Default in place.
    FQuery->SetParamAsString(1, Key);
    T value = Default;
    if (FQuery->Next() && !FQuery->GetFieldIsNull(0)) value = Get();
    FQuery->Reset();
    return value;
  }

  TSQLiteQuery FQuery;
};

// Replacing a key's earlier row, rather than adding a second one, rests on PARAM_NAME being unique
// in CONFIG.
class TConfigWriter {
 public:
  explicit TConfigWriter(TSQLiteDB& DB)
      : FKeep(DB), FQuery(DB, "INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES (?, ?)") {}

  void Int(const std::string& Key, int32_t Value) {
    FQuery->SetParamAsString(1, Key);
    FQuery->SetParamAsInt(2, Value);
    FQuery->Exec();
  }
  void Bool(const std::string& Key, bool Value) { Int(Key, Value ? 1 : 0); }
  void Text(const std::string& Key, const std::string& Value) {
    FQuery->SetParamAsString(1, Key);
    FQuery->SetParamAsString(2, Value);
    FQuery->Exec();
  }
  template <typename E>
  void Enum(const std::string& Key, E Value) {
    Int(Key, static_cast<int32_t>(Value));
  }

 private:
  // Declared before FQuery, so it is constructed first and destroyed last and covers the
  // statement's whole life.
  TKeepEmptyStrings FKeep;
  TSQLiteQuery FQuery;
};

}  // namespace

// Leaves the body element open; the default footer in LoadSettings closes it. The line break at
// the end lets text appended by LoadSettings start on a line of its own.
std::string DefaultPageHeader() {
  return std::string(
             "<!DOCTYPE html>\r\n"
             "<html>\r\n"
             "<head>\r\n"
             "<meta charset=\"utf-8\">\r\n"
             // Phones lay the page out at their own width instead of a desktop's.
             "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\r\n"
             "<title>Quelstream</title>\r\n"
             "<style>\r\n"
             "th { background-color: gold; }\r\n"
             "td { background-color: lightyellow; padding: 10px; }\r\n"
             "table { border-spacing: 2px; }\r\n"
             ".sum { font-weight: bold; }\r\n"
             "</style>\r\n"
             "</head>\r\n"
             "<body>\r\n"
             "<!-- Insert your custom header here -->") +
         kLineBreak;
}

// The quota section stands in both the heading row and the value row, with four cells each time; a
// change to one needs the same change in the other, or the columns shift. Neighbouring literals
// without a comma between them join into one line. The list is built on the first call and shared
// afterwards.
const TStringList& DefaultUsageTemplate() {
  static const TStringList lines = {
      "{{#rule}}",
      "<table>",
      "<caption>Usage summary for {{name}}</caption>",
      "<tr><th>Current rate</th>{{#quota}}<th>Quota name</th><th>Quota type</th><th>Quota expires</th>"
      "<th>Quota used</th>{{/quota}}<th>Received</th><th>Sent</th><th>Total</th></tr>",
      "<tr><td>{{rate}}</td>{{#quota}}<td>{{name}}</td><td>{{type}}</td><td>{{expire}}</td>"
      "<td>{{used}}</td>{{/quota}}<td>{{recv}}</td><td>{{send}}</td><td class=\"sum\">{{total}}</td></tr>",
      "</table>",
      "<br>",
      "<table>",
      "<caption>Usage per day for {{name}}</caption>",
      "<tr><th>Date</th><th>Received</th><th>Sent</th><th>Total</th></tr>",
      "{{#perday}}",
      "<tr><td>{{date}}</td><td>{{recv}}</td><td>{{send}}</td><td class=\"sum\">{{total}}</td></tr>",
      "{{/perday}}",
      "</table>",
      "<br>",
      "{{/rule}}",
  };
  return lines;
}

std::optional<TDateTime> RetentionCutOff(TDBKeepRecords Keep, TDateTime Today) {
  // The time of day is removed so that the result is a whole day. DailyMaintenance deletes rows
  // strictly before it: with krOneWeek on 15 March the result is 8 March, and the rows of 8 March
  // stay.
  const TDateTime today = DateOf(Today);
  switch (Keep) {
    case TDBKeepRecords::krOneWeek: return today - 7;
    case TDBKeepRecords::krOneMonth: return IncMonth(today, -1);
    case TDBKeepRecords::krThreeMonths: return IncMonth(today, -3);
    case TDBKeepRecords::krSixMonths: return IncMonth(today, -6);
    case TDBKeepRecords::krOneYear: return IncMonth(today, -12);
    case TDBKeepRecords::krOneDay: return today - 1;
    case TDBKeepRecords::krIndefinitely: break;
  }
  return std::nullopt;
}

TCoreSettings::TCoreSettings(TCoreDB& DB, TCoreLogger& Logger) : FDB(DB), FLogger(Logger) {}

void TCoreSettings::LoadSettings() {
  TSQLiteLock dbLock(FDB);
  std::lock_guard settingsLock(FLock);
  {
    // The reader lives in this block alone, so its statement is gone before the hooks run in
    // ApplySettings.
    TConfigReader r(FDB);
    RateFormat = r.Enum("rate.format", TValueFormat::vfAuto);
    SizeFormat = r.Enum("size.format", TValueFormat::vfAuto);
    RateDisplay = r.Enum("rate.display", TRateDisplay::rdBytesPerSec);
    UserPassword = r.Text("user.password", "");
    WeekBeginsOn = static_cast<TDayOfWeek>(r.Int("dates.week.begins", 1));
    MonthBeginsOn = static_cast<TDayOfMonth>(r.Int("dates.month.begins", 1));
    MaxQueueSize = r.Int("queue.maxsize", 500);
    DontQueueACK = r.Bool("queue.dontqueueack", true);
    FloodThreshold = r.Int("flood.threshold", 0);
    FloodPadding = r.Int("flood.padding", 0);
    SetDPIOffString(r.Text("dpi.inactive", ""));
    EnableWebInfo = r.Bool("webinfo.enabled", false);
    WebInfoPortNo = static_cast<uint16_t>(r.Int("webinfo.port", 80));
    // The older "webinfo.header" and "webinfo.footer" texts count just as parts of the defaults.
    // Once SaveSettings has written "webpage.header" and "webpage.footer", they have no more
    // effect.
    const std::string header = DefaultPageHeader() + r.Text("webinfo.header", "");
    const std::string footer = r.Text("webinfo.footer", "") + kLineBreak +
                               "<!-- Insert your custom footer here -->\r\n</body>\r\n</html>";
    WebPageHeader = TextToLines(r.Text("webpage.header", header));
    WebPageFooter = TextToLines(r.Text("webpage.footer", footer));
    WebPageUsage = TextToLines(r.Text("webpage.usage", LinesToText(DefaultUsageTemplate())));
    DBKeepRecords = r.Enum("db.keeprecords", TDBKeepRecords::krSixMonths);
    Email.Enabled = r.Bool("email.enabled", false);
    Email.ServName = r.Text("email.server.name", "");
    Email.FromAddr = r.Text("email.from.address", "");
    Email.FromName = r.Text("email.from.name", "");
    Email.AuthType = r.Enum("email.auth.type", TEmailSettings::TAuthType::atNone);
    Email.AuthUser = r.Text("email.auth.username", "");
    Email.AuthPass = r.Text("email.auth.password", "");
    Email.ConnType = r.Enum("email.conn.type", TEmailSettings::TConnType::ctRegular);
    LimitedPassword = r.Text("limited.password", "");
    // Only the low sixteen bits form the set; SaveSettings applies the same mask when it writes
    // them.
    LimitedEnabledSet = TLimitedEnabledSet::FromMask(static_cast<uint32_t>(r.Int("limited.enabled", 0)) & 0xFFFFu);
    RecvLabel = r.Text("label.recv", "Received");
    SendLabel = r.Text("label.send", "Sent");
    FilterUsed = r.Bool("filter.enabled", false);

    FilterList.Clear();
    const int32_t count = r.Int("filter.count", 0);
    // A stored count of 0 reads the same as a missing one, so a list saved empty comes back as the
    // built-in ranges.
    if (count == 0) {
      for (const char* range : kDefaultFilterRanges) FilterList.Add(std::make_unique<TFilterItem>(range));
    } else {
      for (int32_t i = 0; i < count; ++i) {
        const std::string text = r.Text("filter.item." + std::to_string(i), "");
        try {
          FilterList.Add(std::make_unique<TFilterItem>(text));
        } catch (const EConvertError& e) {
          // One unreadable row must not keep the core from starting; the range is left out.
          FLogger.LogWarningFmt("LAN filter range %d ignored: %s", i, e.what());
        }
      }
    }
  }
  // A value an older core or a hand stored that a document cannot carry, or that a reader
  // would refuse (the console reads every setting back), is made good and reported once.
  const TRecordRepair repair = RepairRecord(*this, TCommonSettings());
  // The repaired values are not written back here; the CONFIG rows keep the old ones until
  // SaveSettings runs.
  if (!repair.Empty()) {
    std::string notes;
    for (const std::string& n : repair.Notes) notes += (notes.empty() ? "" : "; ") + n;
    FLogger.LogWarning("The settings as stored could not be sent as they were: " + notes);
  }
  ApplySettings();
}

void TCoreSettings::SaveSettings() {
  TSQLiteLock dbLock(FDB);
  std::lock_guard settingsLock(FLock);
  {
    // SQLite does not nest transactions, so one is opened only if the caller has none. Within a
    // caller's transaction the rows are kept or dropped together with the caller's other changes,
    // and the commit below is left to the caller.
    std::optional<TSQLiteTransaction> transaction;
    if (!FDB.InTransaction()) transaction.emplace(FDB);
    {
      // The inner block ends the writer, and with it its statement, before the commit.
      TConfigWriter w(FDB);
      w.Enum("rate.format", RateFormat);
      w.Enum("size.format", SizeFormat);
      w.Enum("rate.display", RateDisplay);
      w.Text("user.password", UserPassword);
      w.Int("dates.week.begins", WeekBeginsOn);
      w.Int("dates.month.begins", MonthBeginsOn);
      w.Int("queue.maxsize", MaxQueueSize);
      w.Bool("queue.dontqueueack", DontQueueACK);
      w.Int("flood.threshold", FloodThreshold);
      w.Int("flood.padding", FloodPadding);
      w.Text("dpi.inactive", GetDPIOffString());
      w.Bool("webinfo.enabled", EnableWebInfo);
      w.Int("webinfo.port", WebInfoPortNo);
      w.Text("webpage.header", LinesToText(WebPageHeader));
      w.Text("webpage.footer", LinesToText(WebPageFooter));
      w.Text("webpage.usage", LinesToText(WebPageUsage));
      w.Enum("db.keeprecords", DBKeepRecords);
      w.Bool("email.enabled", Email.Enabled);
      w.Text("email.server.name", Email.ServName);
      w.Text("email.from.address", Email.FromAddr);
      w.Text("email.from.name", Email.FromName);
      w.Enum("email.auth.type", Email.AuthType);
      w.Text("email.auth.username", Email.AuthUser);
      w.Text("email.auth.password", Email.AuthPass);
      w.Enum("email.conn.type", Email.ConnType);
      w.Text("limited.password", LimitedPassword);
      w.Int("limited.enabled", static_cast<int32_t>(LimitedEnabledSet.Mask() & 0xFFFFu));
      w.Text("label.recv", RecvLabel);
      w.Text("label.send", SendLabel);
      w.Bool("filter.enabled", FilterUsed);
      w.Int("filter.count", FilterList.Count());
      for (int i = 0; i < FilterList.Count(); ++i)
        w.Text("filter.item." + std::to_string(i), FilterList[i].GetAsString());
    }
    if (transaction) transaction->Commit();
  }
  // Applied after the rows are written, so that a hook that fails does not undo the save.
  ApplySettings();
}

void TCoreSettings::ApplySettings() {
  // LoadSettings and SaveSettings hold this lock already and simply enter it again; taking it here
  // serves callers that want the apply step alone.
  std::lock_guard settingsLock(FLock);
  ApplyLanFilter();
  ApplyWebInfo();
  if (Hooks.MailSettings) Hooks.MailSettings(Email);
}

// A failure ends as a warning, so a driver that refuses the filter stops neither loading nor
// saving, and the steps after this one still run.
void TCoreSettings::ApplyLanFilter() {
  if (!Hooks.ApplyLanFilter) return;
  try {
    Hooks.ApplyLanFilter(FilterUsed, FilterList);
  } catch (const std::exception&) {
    FLogger.LogWarning(FilterUsed ? "Unable to setup LAN filter" : "Unable to remove LAN filter");
  }
}

void TCoreSettings::ApplyWebInfo() {
  if (!Hooks.RestartWebInfo) return;
  const std::pair<bool, uint16_t> wanted{EnableWebInfo, WebInfoPortNo};
  // An empty FWebInfoApplied differs from every pair, so the first apply calls the hook even when
  // the server is switched off.
  if (FWebInfoApplied == wanted) return;
  try {
    // Forgotten before the call, so that an exception leaves it empty and the next apply tries
    // again. Say a change from port 80 to 8080 fails: if {true, 80} were still recorded, setting
    // the port back to 80 would look like no change and skip the restart.
    FWebInfoApplied.reset();
    Hooks.RestartWebInfo(EnableWebInfo, WebInfoPortNo);
    FWebInfoApplied = wanted;
  } catch (const std::exception& e) {
    FLogger.LogErrorFmt("Web-info error: %s", e.what());
  }
}

std::string TCoreSettings::GetVersionString() const { return GetVersionText(); }

std::string TCoreSettings::GetRunTimeDBPath() const { return FDB.FileName(); }

uint64_t TCoreSettings::GetRunTimeDBSize() const {
  // Held across both queries so that the two numbers belong together. For example, 4096 bytes
  // times 2560 pages gives 10485760.
  TSQLiteLock lock(FDB);
  auto pragma = [this](const char* SQL) -> int64_t {
    TSQLiteQuery query(FDB, SQL);
    return query->Next() ? query->GetFieldAsInt64(0) : 0;
  };
  const int64_t pageSize = pragma("PRAGMA page_size");
  const int64_t pageCount = pragma("PRAGMA page_count");
  return static_cast<uint64_t>(pageSize) * static_cast<uint64_t>(pageCount);
}

void TCoreSettings::DailyMaintenance() {
  try {
    DailyMaintenance(Today());
  } catch (const ESQLiteException& e) {
    if (!e.IsStorageFault()) throw;
    FLogger.LogErrorFmt("Database maintenance postponed to its next run: %s", e.what());
  }
}

void TCoreSettings::DailyMaintenance(TDateTime Today) {
  int count = 0;
  {
    TSQLiteLock dbLock(FDB);
    std::lock_guard settingsLock(FLock);
    const std::optional<TDateTime> cutOff = RetentionCutOff(DBKeepRecords, Today);
    if (!cutOff) {
      // With nothing to delete, the write-ahead log still has to be folded in, as no automatic
      // checkpoint does it.
      FDB.Checkpoint();
      return;
    }

    // Reloading the streams below replaces their in-memory counters; what they counted since the
    // last usage flush is written first, or up to 30 seconds of traffic would be lost.
    if (Hooks.FlushUsage) Hooks.FlushUsage();

    // Begun after the flush, so rolling back the deletions does not take the freshly written
    // counters with it.
    TSQLiteTransaction transaction(FDB);
    // Runs one deletion and adds its rows to count. The tests of count below therefore see the sum
    // of the deletions up to that point, and moving a call changes what they decide.
    auto run = [&](const char* SQL, const char* Param) {
      TSQLiteQuery query(FDB, SQL);
      if (Param) query->SetParamByNameAsDate(Param, *cutOff);
      query->Exec();
      count += FDB.RowsAffected();
    };
    run("DELETE FROM HOUR_USAGE WHERE DAY < :DAY", "DAY");
    run("DELETE FROM DAY_USAGE WHERE DAY < :DAY", "DAY");
    // A stream goes when no day row names it any longer, so this must follow the deletion from
    // DAY_USAGE. If neither usage table lost a row, the search is skipped.
    if (count > 0)
      run("DELETE FROM STREAM WHERE NOT EXISTS (SELECT * FROM DAY_USAGE WHERE STREAM_ID = STREAM.ID)", nullptr);
    run("DELETE FROM QUOTA_BOOST WHERE EFFECTIVE < :EFFECTIVE", "EFFECTIVE");
    // At this point count covers usage, streams and boosts. Events are deleted afterwards on
    // purpose of order: nothing reloaded here depends on them, so a run that removes events alone
    // reloads nothing.
    if (count > 0) {
      if (Hooks.ReloadStreams) Hooks.ReloadStreams();
      if (Hooks.ReloadQuotaBoosts) Hooks.ReloadQuotaBoosts();
    }
    run("DELETE FROM EVENT WHERE MESSAGE_TIME < :MESSAGE_TIME", "MESSAGE_TIME");
    transaction.Commit();
    // Automatic checkpoints are off, so without this the write-ahead log would grow with every
    // commit for as long as the core runs (some hundred MB a day of usage flushes).
    FDB.Checkpoint();
  }
  // Here count includes the events too. With three old events and nothing else, no reload took
  // place, yet the quotas are evaluated and three records are reported.
  if (count > 0) {
    if (Hooks.EvaluateQuotas) Hooks.EvaluateQuotas();
    FLogger.LogInfoFmt("Database maintenance complete (%d records deleted)", count);
  }
}

void TCoreSettings::UpdateDPIProtocols() {
  TDPIProtocolSet protocols;
  // The rules' mask is collected before the settings lock is taken: the frame path takes the
  // settings lock while it holds the rule list lock (bridged copies), so holding the settings
  // while waiting for the rule list would deadlock with it.
  const uint32_t mask = Hooks.CollectDPIMask ? Hooks.CollectDPIMask() : 0;
  {
    std::lock_guard settingsLock(FLock);
    for (const TDPIGroup& group : DPIGroups()) {
      // One shared bit is enough: mask 5 takes in a group with mask 4 and passes over one with
      // mask 2.
      if ((mask & group.Mask) == 0) continue;
      // The bound is checked because std::bitset::set throws for a position outside the set.
      for (uint8_t id : group.Protocols)
        if (id < protocols.size()) protocols.set(id);
    }
    // The protocols switched off in the settings are removed before the comparison, so changing
    // DPIOffSet alone also leads to a new hand-over. FDPIProtocols starts empty and equals no set,
    // so the first run hands over even a set without protocols.
    protocols &= ~DPIOffSet;
    if (FDPIProtocols == protocols) return;
    FDPIProtocols = protocols;
  }
  if (Hooks.SetDPIProtocols) Hooks.SetDPIProtocols(protocols);
}

void TCoreSettings::AttachTimer(TCoreTimer& Timer) {
  // The first argument is the interval in ticks of one second.
  Timer.Register(1, &TCoreSettings::UpdateDPIProtocols, *this);
  // DailyMaintenance is overloaded, so the cast is needed to choose the form without a day, which
  // lets a database that cannot be written pass with a log entry.
  Timer.Register(86400, static_cast<void (TCoreSettings::*)()>(&TCoreSettings::DailyMaintenance), *this);
}

// Names the same methods and object as AttachTimer, including the cast; a job added there needs
// its counterpart here.
void TCoreSettings::DetachTimer(TCoreTimer& Timer) {
  Timer.Unregister(&TCoreSettings::UpdateDPIProtocols, *this);
  Timer.Unregister(static_cast<void (TCoreSettings::*)()>(&TCoreSettings::DailyMaintenance), *this);
}

}  // namespace qs
