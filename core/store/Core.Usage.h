#pragma once
// Usage accounting: the stream rows of STREAM, the flush of the streams' pending byte counters
// into HOUR_USAGE (the triggers keep DAY_USAGE), the streams and lifetime totals re-created at
// start, resetting usage, and the per-day usage queries.
//
// Keys of stored usage: DAY is the local date ("yyyy-mm-dd") and HOUR the local hour (0..23) at
// the moment of the flush, so traffic lands in the hour in which it is flushed.
//
// Units: bytes. Time: local TDateTime from the injected clock (qs::Now by default).
//
// Thread safety: every operation takes the database lock, then the rule list lock, itself (lock
// order database, settings, rule list, other lists); InsertStream is called by the rule list
// with both already held.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/Common.DateUtil.h"
#include "common/Common.Lists.h"
#include "common/Common.Usage.h"
#include "core/base/Core.Histogram.h"
#include "core/engine/Core.Rule.h"
#include "core/store/Core.StorageFault.h"
#include "core/store/SQLiteDB.h"

namespace qs {

// The local time now; tests give a simulated one.
using TLocalClock = std::function<TDateTime()>;

class TCoreUsage {
 public:
  // DB and Rules outlive this object.
  TCoreUsage(TSQLiteDB& DB, TCoreRuleList& Rules, TLocalClock Clock = {});

  // Stores a new stream's row and sets its ID (the rule list's OnStreamCreated). Raises on a
  // failed insert; the stream keeps ID 0 and its row is tried again by the next flush.
  void InsertStream(TCoreRuleItem& Rule, TCoreRuleStreamItem& Stream);
  // As InsertStream for the packet path: while the database cannot be written the stream is
  // counted in memory only (the fault is reported once, see StorageFault) and nothing is raised.
  void InsertStreamOrHold(TCoreRuleItem& Rule, TCoreRuleStreamItem& Stream);

  // Writes every stream's pending counters into the current local hour, in one transaction, and
  // moves them into the per-minute slots of quota streams. The counters are lowered only after
  // COMMIT, so a failed flush loses nothing and the next one retries it all. A stream whose row is
  // missing (ID 0) gets its row first; if that fails again it is left out of this flush (a full
  // disk fails the whole flush). Returns the number of streams whose counts were written.
  size_t FlushUsage();
  // As FlushUsage without raising: a database that cannot be written is reported once for the
  // spell (StorageFault) and the counts stay in memory for the next flush; any other failure
  // goes to OnLogError. False when nothing could be written. The timer job, and the commands that
  // flush before they read (their answers then come from memory and what is stored).
  bool TryFlushUsage();
  void FlushJob() { TryFlushUsage(); }
  // Whether usage can be written, with its reports (through OnLogStorage).
  TCoreStorageFault& StorageFault() { return FFault; }

  // Re-creates every rule's streams from STREAM, then their totals, SinceDate and LastActive from
  // DAY_USAGE (after the rule list was loaded).
  void LoadStreams();
  void LoadTotals();

  // Removes the streams of one rule (0: of every rule) from memory and their rows (with their
  // usage, by cascade) from the database.
  void ResetRuleUsage(uint32_t RuleID);
  // The same for one stream (0: every stream of every rule). An unknown stream ID raises
  // ESoftException "Object for this action was not found" with UnknownIsError, and otherwise
  // still deletes any row of that ID.
  void ResetStreamUsage(uint32_t StreamID, bool UnknownIsError = true);

  TDateTime CurrentTime() const { return FClock(); }

  // How long each flush held the database and rule list locks, and how many failed; read by the
  // metrics endpoint from any thread.
  const TCoreDurationHistogram& FlushDurations() const noexcept { return FFlushDurations; }
  uint64_t FlushFailures() const noexcept { return FFlushFailures.load(std::memory_order_relaxed); }

  // Error reports for the event log; without a hook they go to standard error.
  std::function<void(const std::string& Message)> OnLogError;

 private:
  TCoreStorageFault FFault{"Usage", "the counts are kept in memory and written once it can be written again"};
  void LogError(const std::string& Message);

  TSQLiteDB& FDB;
  TCoreRuleList& FRules;
  TLocalClock FClock;
  TCoreDurationHistogram FFlushDurations;
  std::atomic<uint64_t> FFlushFailures{0};
};

class TCoreUsageGroupedItem : public TCommonUsageGroupedItem {};
class TCoreUsageUngroupedItem : public TCommonUsageUngroupedItem {};

// Usage per day summed over the selected streams. RuleID 0: all rules; StreamID 0: all streams;
// Limit: only the day Day. The caller flushes first when pending traffic should count.
class TCoreUsageGroupedList : public TRemotableList<TCoreUsageGroupedItem> {
 public:
  void Load(TSQLiteDB& DB, uint32_t RuleID, uint32_t StreamID, bool Limit, TDateTime Day);
};

// Usage per stream and day, with the same selection.
class TCoreUsageUngroupedList : public TRemotableList<TCoreUsageUngroupedItem> {
 public:
  void Load(TSQLiteDB& DB, uint32_t RuleID, uint32_t StreamID, bool Limit, TDateTime Day);
};

}  // namespace qs
