#pragma once
// The event log of the core.
//
// Any thread queues an entry (text, severity, local time of the call) without touching the
// database; Flush writes the queue into the EVENT table, oldest first, one row per entry. The core
// timer runs Flush every second (AttachTimer); it may also be called directly. Every entry is also
// sent to syslog (ident "QSService") when it is queued, so nothing is lost when the database
// cannot be written.
//
// A critical entry is stored as an error row (type 0) followed by the row "Internal error occured
// and service will be restarted"; once the flush that stored it has released its locks, the
// end-process hook runs (by default the process exits at once with status 1, and systemd restarts
// the service).
//
// The database may be given later than the logger is created (SetDatabase): entries queued before
// then stay queued and are stored by the first flush that has a database, so start-up can report
// faults found before the database is open.
//
// While the database cannot be written (a full disk, a read-only file), entries stay queued and
// every flush tries them again; the fault and the recovery are logged once each (StorageFault).
// The queue keeps at most kMaxQueuedEntries; beyond that the oldest go (syslog has them), and
// the next successful flush stores how many went.
//
// Thread safety: the Log* operations take the queue lock only and may be called with any other
// lock held. Flush, ReadLog and ClearLog take the database lock, then the queue lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/Common.Lists.h"
#include "common/Common.Logger.h"
#include "core/base/Core.Types.h"
#include "core/store/Core.StorageFault.h"
#include "core/store/SQLiteDB.h"

namespace qs {

class TCoreTimer;

inline constexpr const char* kSyslogIdent = "QSService";
inline constexpr const char* kServiceRestartText = "Internal error occured and service will be restarted";

class TCoreLogItem : public TCommonLogItem {
 public:
  QS_REMOTABLE(TCoreLogItem)
  using TCommonLogItem::TCommonLogItem;
};

// Streamed to the console as "items".
class TCoreLogList : public TRemotableList<TCoreLogItem> {};

class TCoreLogger {
 public:
  // First-in first-out queue of the entries not yet stored; its own lock.
  using TLoggerItemList = TLockableGenericObjectQueue<TCoreLogItem>;
  using TEndProcessHook = std::function<void()>;

  // DB may be null; then entries wait in the queue until SetDatabase.
  explicit TCoreLogger(TSQLiteDB* DB = nullptr);
  // Removes the hooks it installed, then flushes (errors are swallowed: there is no one left to
  // report them to but syslog, which has every entry already).
  ~TCoreLogger();
  TCoreLogger(const TCoreLogger&) = delete;
  TCoreLogger& operator=(const TCoreLogger&) = delete;

  // The database to write to (null detaches). The caller keeps it alive while it is set.
  void SetDatabase(TSQLiteDB* DB) noexcept { FDB.store(DB, std::memory_order_release); }

  void Log(TLogItemSeverity Severity, const std::string& Text);
  void LogError(const std::string& Text) { Log(TLogItemSeverity::isError, Text); }
  void LogWarning(const std::string& Text) { Log(TLogItemSeverity::isWarning, Text); }
  void LogInfo(const std::string& Text) { Log(TLogItemSeverity::isInfo, Text); }
  void LogCritical(const std::string& Text) { Log(TLogItemSeverity::isCritical, Text); }
  void LogErrorFmt(const char* Fmt, ...) __attribute__((format(printf, 2, 3)));
  void LogWarningFmt(const char* Fmt, ...) __attribute__((format(printf, 2, 3)));
  void LogInfoFmt(const char* Fmt, ...) __attribute__((format(printf, 2, 3)));

  // Writes the queue to EVENT, oldest first; an entry leaves the queue once its row is stored.
  // Without a database it does nothing. When the database cannot be written, the entries stay
  // queued and nothing is raised. Any other failing insert raises; that entry is dropped (it is
  // in syslog), so that one entry the table refuses does not hold the others back. Ends the
  // process after a critical entry was stored (see the end-process hook).
  void Flush();
  static constexpr size_t kMaxQueuedEntries = 10000;
  const TCoreStorageFault& StorageFault() const { return FFault; }
  // Flushes, then appends the rows whose MESSAGE_TYPE has its bit set in SeverityMask (bits 0
  // to 7; 0 selects every row), ordered by ID. Raises ESQLiteException without a database.
  void ReadLog(TCoreLogList& List, uint32_t SeverityMask);
  // Deletes every stored row. Raises ESQLiteException without a database.
  void ClearLog();

  // Entries waiting to be stored.
  size_t QueuedCount();

  // Replaces what ending the process does (tests observe it instead); an empty hook restores
  // the default. Set it before the logger is shared between threads.
  void SetEndProcessHook(TEndProcessHook Hook);

  // Routes the critical reports of the worker threads (SetCriticalLogHook) and the packet
  // engine's log (SetCoreLogHook) into this logger. Undone by RemoveHooks and the destructor.
  void InstallHooks();
  void RemoveHooks();
  // A plain text callback for code that logs at one severity (the driver's Linux backend).
  std::function<void(const std::string&)> Callback(TLogItemSeverity Severity);

  // Registers Flush as a one-second job of Timer; DetachTimer removes it. The logger must
  // outlive the registration.
  void AttachTimer(TCoreTimer& Timer);
  void DetachTimer(TCoreTimer& Timer);

 private:
  TSQLiteDB& Database(); // raises without one

  std::atomic<TSQLiteDB*> FDB;
  TLoggerItemList FQueue;  // its own lock
  uint64_t FDropped = 0;   // entries dropped from the full queue since the last store; queue lock
  TCoreStorageFault FFault;
  TEndProcessHook FEndProcess;
  bool FHooksInstalled = false;
};

}  // namespace qs
