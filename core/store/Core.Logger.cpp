#include "core/store/Core.Logger.h"

#include <cstdlib>

#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <mutex>

#include "common/Common.DateUtil.h"
#include "common/Common.XmlText.h"
#include "core/base/Core.Log.h"
#include "core/base/Core.Timer.h"

namespace qs {

namespace {

constexpr const char* kInsertEvent =
    "INSERT INTO EVENT (MESSAGE_TEXT, MESSAGE_TIME, MESSAGE_TYPE) VALUES (?, ?, ?)";

int SyslogPriority(TLogItemSeverity Severity) {
  switch (Severity) {
    case TLogItemSeverity::isError: return LOG_ERR;
    case TLogItemSeverity::isWarning: return LOG_WARNING;
    case TLogItemSeverity::isInfo: return LOG_INFO;
    case TLogItemSeverity::isCritical: return LOG_CRIT;
  }
  return LOG_ERR;
}

void SendToSyslog(TLogItemSeverity Severity, const std::string& Text) {
  // openlog keeps the ident pointer; the literal lives for the whole program.
  static std::once_flag opened;
  // A core run by hand (not by systemd, whose journal takes standard error as well) shows its
  // entries on standard error too.
  std::call_once(opened, [] {
    const int echo = std::getenv("JOURNAL_STREAM") ? 0 : LOG_PERROR;
    openlog(kSyslogIdent, LOG_PID | LOG_NDELAY | echo, LOG_DAEMON);
  });
  syslog(SyslogPriority(Severity), "%s", Text.c_str());
}

// MESSAGE_TEXT is NOT NULL, but the core's database stores empty strings as NULL. An empty text
// would then fail its insert on every flush; it is stored as an empty string instead.
using TKeepEmptyStrings = TSQLiteKeepEmptyStrings;

void DefaultEndProcess() { _exit(EXIT_FAILURE); }

}  // namespace

const TPropTable& TCoreLogItem::ClassProps() {
  static const TPropTable t = TPropTableBuilder<TCoreLogItem>(TCommonLogItem::ClassProps()).Build();
  return t;
}

TCoreLogger::TCoreLogger(TSQLiteDB* DB)
    : FDB(DB),
      FFault("The event log", Format("its entries are kept in memory (up to %zu) and are in the system log",
                                     kMaxQueuedEntries)),
      FEndProcess(DefaultEndProcess) {
  FFault.OnReport = [this](TLogItemSeverity Severity, const std::string& Text) { Log(Severity, Text); };
}

TCoreLogger::~TCoreLogger() {
  RemoveHooks();
  try {
    Flush();
  } catch (const std::exception& e) {
    SendToSyslog(TLogItemSeverity::isError, Format("Event log not written: %s", e.what()));
  }
}

void TCoreLogger::Log(TLogItemSeverity Severity, const std::string& Text) {
  SendToSyslog(Severity, Text);
  auto item = std::make_unique<TCoreLogItem>(Text, Severity);
  std::lock_guard guard(FQueue);
  // A database that cannot be written for long must not cost unbounded memory.
  while (FQueue.Count() >= kMaxQueuedEntries) {
    FQueue.Dequeue();
    ++FDropped;
  }
  FQueue.Enqueue(std::move(item));
}

void TCoreLogger::LogErrorFmt(const char* Fmt, ...) {
  va_list args;
  va_start(args, Fmt);
  std::string text = FormatV(Fmt, args);
  va_end(args);
  LogError(text);
}

void TCoreLogger::LogWarningFmt(const char* Fmt, ...) {
  va_list args;
  va_start(args, Fmt);
  std::string text = FormatV(Fmt, args);
  va_end(args);
  LogWarning(text);
}

void TCoreLogger::LogInfoFmt(const char* Fmt, ...) {
  va_list args;
  va_start(args, Fmt);
  std::string text = FormatV(Fmt, args);
  va_end(args);
  LogInfo(text);
}

void TCoreLogger::Flush() {
  TSQLiteDB* db = FDB.load(std::memory_order_acquire);
  if (!db) return;
  bool critical = false;
  std::exception_ptr storageFault;
  {
    TSQLiteLock dbLock(*db);
    std::lock_guard queueLock(FQueue);
    if (FQueue.Count() == 0 && FDropped == 0) return;
    try {
      TKeepEmptyStrings keepEmpty(*db);
      TSQLiteQuery query(*db, kInsertEvent);
      auto insert = [&](const std::string& Text, TDateTime Time, int32_t Type) {
        query->SetParamAsString(1, Text);
        query->SetParamAsDateTime(2, Time);
        query->SetParamAsInt(3, Type);
        query->Exec();
      };
      if (FDropped > 0) {
        insert(Format("%llu event-log entries could not be kept while the database could not be written; "
                      "the system log has them",
                      static_cast<unsigned long long>(FDropped)),
               Now(), static_cast<int32_t>(TLogItemSeverity::isWarning));
        FDropped = 0;
      }
      // Each entry leaves the queue once its row is stored.
      while (const TCoreLogItem* item = FQueue.Peek()) {
        const bool isCritical = item->Severity == TLogItemSeverity::isCritical;
        // Critical entries are stored as errors; the console has no filter of their own.
        insert(item->Msg, item->TimeStamp, isCritical ? 0 : static_cast<int32_t>(item->Severity));
        if (isCritical) {
          critical = true;
          insert(kServiceRestartText, Now(), 0);
        }
        FQueue.Dequeue();
      }
    } catch (const ESQLiteException& e) {
      if (!e.IsStorageFault()) {
        // An entry the table refuses would hold every later one back: it goes (syslog has it).
        FQueue.Dequeue();
        throw;
      }
      storageFault = std::current_exception();
    }
  }
  // Reported outside the locks: the reports are entries of this log.
  if (storageFault) {
    try {
      std::rethrow_exception(storageFault);
    } catch (const std::exception& e) {
      FFault.Failed(e);
    }
    return;
  }
  FFault.Succeeded();
  if (critical) FEndProcess();
}

TSQLiteDB& TCoreLogger::Database() {
  TSQLiteDB* db = FDB.load(std::memory_order_acquire);
  if (!db) throw ESQLiteException("TCoreLogger: the event log has no database");
  return *db;
}

void TCoreLogger::ReadLog(TCoreLogList& List, uint32_t SeverityMask) {
  Flush();
  TSQLiteDB& db = Database();
  TSQLiteLock lock(db);

  std::string sql = "SELECT * FROM EVENT";
  if (SeverityMask != 0) {
    // Types above 7 do not exist; a mask without any of bits 0..7 selects nothing.
    std::string terms;
    for (int i = 0; i < 8; ++i) {
      if ((SeverityMask >> i) & 1u) {
        if (!terms.empty()) terms += "\r\nOR\r\n";
        terms += "MESSAGE_TYPE = " + std::to_string(i);
      }
    }
    sql += "\r\nWHERE\r\n" + (terms.empty() ? std::string("0") : terms);
  }
  sql += "\r\nORDER BY ID";

  TSQLiteQuery query(db, sql);
  const int id = query->FieldIndex("ID");
  const int text = query->FieldIndex("MESSAGE_TEXT");
  const int time = query->FieldIndex("MESSAGE_TIME");
  const int type = query->FieldIndex("MESSAGE_TYPE");
  while (query->Next()) {
    auto item = std::make_unique<TCoreLogItem>();
    item->ID = static_cast<uint32_t>(query->GetFieldAsInt64(id));
    item->Msg = query->GetFieldAsString(text);
    // Entries an older core stored may quote what a client sent, control characters and all; the
    // answer that lists them must still be a document.
    if (!CheckXmlText(item->Msg)) item->Msg = XmlSafeText(item->Msg);
    item->TimeStamp = query->GetFieldAsDateTime(time);
    item->Severity = static_cast<TLogItemSeverity>(query->GetFieldAsInt(type));
    List.Add(std::move(item));
  }
}

void TCoreLogger::ClearLog() {
  TSQLiteDB& db = Database();
  TSQLiteLock lock(db);
  db.ExecSQL("DELETE FROM EVENT");
}

size_t TCoreLogger::QueuedCount() {
  std::lock_guard guard(FQueue);
  return FQueue.Count();
}

void TCoreLogger::SetEndProcessHook(TEndProcessHook Hook) {
  FEndProcess = Hook ? std::move(Hook) : TEndProcessHook(DefaultEndProcess);
}

void TCoreLogger::InstallHooks() {
  SetCriticalLogHook([this](const std::string& Text) { LogCritical(Text); });
  SetCoreLogHook([this](TLogItemSeverity Severity, const std::string& Text) { Log(Severity, Text); });
  FHooksInstalled = true;
}

void TCoreLogger::RemoveHooks() {
  if (!FHooksInstalled) return;
  SetCoreLogHook(nullptr);
  SetCriticalLogHook(nullptr);
  FHooksInstalled = false;
}

std::function<void(const std::string&)> TCoreLogger::Callback(TLogItemSeverity Severity) {
  return [this, Severity](const std::string& Text) { Log(Severity, Text); };
}

void TCoreLogger::AttachTimer(TCoreTimer& Timer) { Timer.Register(1, &TCoreLogger::Flush, *this); }

void TCoreLogger::DetachTimer(TCoreTimer& Timer) { Timer.Unregister(&TCoreLogger::Flush, *this); }

}  // namespace qs
