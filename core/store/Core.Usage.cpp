/*
 * Turns the byte counters that streams gather in memory into rows per local hour, and rebuilds the
 * streams and their totals from the database. A flush gives unstored streams a row, adds the
 * pending bytes to the current hour, commits, and then lowers the counters in memory, so a failure
 * before the commit loses no counts. Loading runs the other way: the streams come first, then the
 * totals, which are looked up by stream ID. Flushing, loading and resetting share the rule list
 * and take the database lock before the list lock. The per-day queries at the end build one shared
 * filter text and fill result lists.
 */
#include "core/store/Core.Usage.h"

#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>

#include "common/Common.Exceptions.h"

namespace qs {

namespace {

int LocalHour(TDateTime Now) {
  int h, m, s, ms;
  DecodeTime(Now, h, m, s, ms);
  return h;
}

uint16_t LocalMinute(TDateTime Now) {
  int h, m, s, ms;
  DecodeTime(Now, h, m, s, ms);
  return static_cast<uint16_t>(m);
}

bool IsQuotaRule(const TCoreRuleItem& Rule) { return Rule.RateType == TRuleRateType::rtQuota; }

// Moves Recv and Send of the pending counters on: into the per-minute slots for streams of quota
// rules (which also shift when the minute changed), out of the counters for all streams.
void Advance(TCoreRuleStreamItem& Stream, uint16_t Minute, uint64_t Recv, uint64_t Send) {
  // Recv and Send must not exceed the pending counters, since the unsigned subtraction would wrap.
  // With 150 bytes pending and 100 to move, 50 are kept.
  const uint64_t keepRecv = Stream.PendingRecvBytes - Recv;
  const uint64_t keepSend = Stream.PendingSendBytes - Send;
  if (IsQuotaRule(Stream.Rule())) {
    // The counters hold exactly the amount to move while UpdateMinuteSlots runs. The remainder is
    // put back below.
    Stream.PendingRecvBytes = Recv;
    Stream.PendingSendBytes = Send;
    Stream.UpdateMinuteSlots(Minute);
  }
  Stream.PendingRecvBytes = keepRecv;
  Stream.PendingSendBytes = keepSend;
}

template <typename F>
void ForEachStream(TCoreRuleList& Rules, F&& Fn) {
  // The callback gets references into the live lists, so the caller must hold the rule list lock,
  // and the callback must not add or remove streams.
  for (TCoreRuleItem& rule : Rules)
    for (int i = 0; i < rule.Streams.Count(); ++i) Fn(rule, *rule.Streams.ValueAt(i));
}

}  // namespace

TCoreUsage::TCoreUsage(TSQLiteDB& DB, TCoreRuleList& Rules, TLocalClock Clock)
    : FDB(DB), FRules(Rules), FClock(Clock ? std::move(Clock) : TLocalClock(&qs::Now)) {}

void TCoreUsage::LogError(const std::string& Message) {
  if (OnLogError)
    OnLogError(Message);
  else
    std::cerr << Message << '\n';
}

void TCoreUsage::InsertStream(TCoreRuleItem& Rule, TCoreRuleStreamItem& Stream) {
  TSQLiteQuery q(FDB, "INSERT INTO STREAM (ID, RULE_ID, ADDR_TYPE, ADDR_VALUE)  VALUES (:ID, :RULE_ID, :ADDR_TYPE, :ADDR_VALUE)");
  // A NULL ID lets SQLite assign the key, which is read back through LastInsertRowId below.
  q->ParamByNameSetNull("ID");
  q->SetParamByNameAsInt64("RULE_ID", Rule.ID);
  q->SetParamByNameAsInt("ADDR_TYPE", static_cast<int32_t>(Stream.AddrType));
  q->SetParamByNameAsString("ADDR_VALUE", Stream.GetAddrData());
  q->Exec();
  // Set only after Exec succeeded, so a raised error leaves the stream's ID as it was. It must be
  // read before another insert runs on this connection.
  Stream.ID = static_cast<uint32_t>(q->LastInsertRowId());
}

void TCoreUsage::InsertStreamOrHold(TCoreRuleItem& Rule, TCoreRuleStreamItem& Stream) {
  try {
    InsertStream(Rule, Stream);
  } catch (const std::exception& e) {
    // Failed returns true when it has taken the error on as a storage fault; other errors go on to
    // the caller with their type intact.
    if (!FFault.Failed(e)) throw;
  }
}

size_t TCoreUsage::FlushUsage() {
  struct TFlushed {
    TCoreRuleStreamItem* Stream;
    uint64_t Recv, Send;
  };
  TSQLiteLock dbLock(FDB);
  std::lock_guard rulesLock(FRules);
  // Timed while the locks are held: that is what the capture threads wait for.
  struct TTimed {
    TCoreDurationHistogram& Histogram;
    const std::chrono::steady_clock::time_point Start = std::chrono::steady_clock::now();
    // timed is declared after both lock guards and so is destroyed before them: the time is
    // recorded while the locks are still held, also when the flush raises.
    ~TTimed() { Histogram.Record(std::chrono::steady_clock::now() - Start); }
  } timed{FFlushDurations};
  // The clock is read once, so that day, hour and minute belong to the same moment. Separate
  // readings around midnight could pair the old day with hour 0.
  const TDateTime now = FClock();
  const TDateTime today = DateOf(now);
  const int hour = LocalHour(now);
  const uint16_t minute = LocalMinute(now);

  // The amounts written are remembered with each stream, and Advance later takes off exactly
  // these.
  std::vector<TFlushed> flushed;
  std::vector<TCoreRuleStreamItem*> idle;     // nothing pending: only the minute slots move
  std::vector<TCoreRuleStreamItem*> missing;  // no hour row yet
  std::vector<TCoreRuleStreamItem*> created;  // rows inserted by this flush
  try {
    // If an exception leaves the try block before Commit, the destructor of tx rolls back first,
    // and only then does the handler below run.
    TSQLiteTransaction tx(FDB);
    // A stream whose row could not be stored has no ID to account under.
    ForEachStream(FRules, [&](TCoreRuleItem& rule, TCoreRuleStreamItem& s) {
      // A stream without an ID gets a row only once it has bytes to store.
      if (s.ID != 0 || (s.PendingRecvBytes == 0 && s.PendingSendBytes == 0)) return;
      try {
        InsertStream(rule, s);
        created.push_back(&s);
      } catch (const ESQLiteException& e) {
        // A full disk fails the flush as a whole; a row refused for its own sake is left out.
        if (e.IsStorageFault()) throw;
        // The stream keeps ID 0 and its pending bytes. The update pass skips it, and the next
        // flush tries again.
        LogError(e.what());
      }
    });
    {
      TSQLiteQuery q(FDB,
                     "UPDATE HOUR_USAGE SET RECV_BYTES = RECV_BYTES + :RECV_BYTES, SEND_BYTES = SEND_BYTES + "
                     ":SEND_BYTES WHERE STREAM_ID = :STREAM_ID AND DAY = :DAY AND HOUR = :HOUR");
      // Day and hour are bound once for all streams: the reset in Exec keeps the bindings, so only
      // the three values of the stream change per round.
      q->SetParamByNameAsDate("DAY", today);
      q->SetParamByNameAsInt("HOUR", hour);
      ForEachStream(FRules, [&](TCoreRuleItem&, TCoreRuleStreamItem& s) {
        if (s.PendingRecvBytes == 0 && s.PendingSendBytes == 0) return idle.push_back(&s);
        if (s.ID == 0) return;
        q->SetParamByNameAsInt64("STREAM_ID", s.ID);
        q->SetParamByNameAsInt64("RECV_BYTES", static_cast<int64_t>(s.PendingRecvBytes));
        q->SetParamByNameAsInt64("SEND_BYTES", static_cast<int64_t>(s.PendingSendBytes));
        q->Exec();
        // No matching row means this is the stream's first traffic in this hour. After a flush at
        // 14:59 a row for hour 14 exists; at 15:00 the update finds none for hour 15, and the
        // stream is queued for the insert below.
        if (q->RowsAffected() == 0)
          missing.push_back(&s);
        else
          flushed.push_back({&s, s.PendingRecvBytes, s.PendingSendBytes});
      });
    }
    if (!missing.empty()) {
      TSQLiteQuery q(FDB,
                     "INSERT INTO HOUR_USAGE (STREAM_ID, DAY, HOUR, RECV_BYTES, SEND_BYTES) VALUES (:STREAM_ID, "
                     ":DAY, :HOUR, :RECV_BYTES, :SEND_BYTES)");
      q->SetParamByNameAsDate("DAY", today);
      q->SetParamByNameAsInt("HOUR", hour);
      for (TCoreRuleStreamItem* s : missing) {
        q->SetParamByNameAsInt64("STREAM_ID", s->ID);
        q->SetParamByNameAsInt64("RECV_BYTES", static_cast<int64_t>(s->PendingRecvBytes));
        q->SetParamByNameAsInt64("SEND_BYTES", static_cast<int64_t>(s->PendingSendBytes));
        q->Exec();
        flushed.push_back({s, s->PendingRecvBytes, s->PendingSendBytes});
      }
    }
    // The memory counters are still untouched here. Lowering them earlier would lose the bytes if
    // COMMIT failed.
    tx.Commit();
  } catch (...) {
    // Rolled back: the rows this flush inserted are gone again, and so are their IDs.
    for (TCoreRuleStreamItem* s : created) s->ID = 0;
    FFlushFailures.fetch_add(1, std::memory_order_relaxed);
    throw;
  }
  // Runs after the commit but under the same rule list lock as the reading of the counters.
  for (const TFlushed& f : flushed) Advance(*f.Stream, minute, f.Recv, f.Send);
  // Quota streams without traffic need this call too, because their minute slots must shift when
  // the minute changes.
  for (TCoreRuleStreamItem* s : idle) Advance(*s, minute, 0, 0);
  // Zero means that no row was inserted or updated, which is what TryFlushUsage tests.
  return flushed.size() + created.size();
}

bool TCoreUsage::TryFlushUsage() {
  try {
    // A flush with nothing to write says nothing about the disk.
    if (FlushUsage() > 0) FFault.Succeeded();
    return true;
  } catch (const std::exception& e) {
    // Failed returns false for an error that is not a storage fault, and only such errors are
    // logged here.
    if (!FFault.Failed(e)) LogError(e.what());
    return false;
  }
}

void TCoreUsage::LoadStreams() {
  TSQLiteLock dbLock(FDB);
  std::lock_guard rulesLock(FRules);
  // Emptied first, so that loading again does not add each stream twice.
  for (TCoreRuleItem& rule : FRules) rule.Streams.Clear();
  TSQLiteQuery q(FDB, "SELECT * FROM STREAM");
  while (q->Next()) {
    // The try block is inside the loop, so a row that raises is logged and skipped while the
    // others still load.
    try {
      TCoreRuleItem& rule = FRules.FindByID(static_cast<uint32_t>(q->GetFieldByNameAsInt64("RULE_ID")));
      auto stream = std::make_unique<TCoreRuleStreamItem>(rule, TIPAddr());
      stream->ID = static_cast<uint32_t>(q->GetFieldByNameAsInt64("ID"));
      stream->AddrType = static_cast<TCommonRuleStreamAddrType>(q->GetFieldByNameAsInt("ADDR_TYPE"));
      stream->SetAddrData(q->GetFieldByNameAsString("ADDR_VALUE"));
      // No usage until LoadTotals finds some.
      stream->SinceDate = 0;
      rule.Streams.Add(std::move(stream));
    } catch (const std::exception& e) {
      LogError(e.what());
    }
  }
}

void TCoreUsage::LoadTotals() {
  TSQLiteLock dbLock(FDB);
  std::lock_guard rulesLock(FRules);
  TSQLiteQuery q(FDB,
                 "SELECT SUM(RECV_BYTES) AS RECV_BYTES, SUM(SEND_BYTES) AS SEND_BYTES, MIN(DAY) AS DAY_SINCE, "
                 "MAX(DAY) AS LAST_ACTIVE FROM DAY_USAGE WHERE STREAM_ID = :STREAM_ID");
  ForEachStream(FRules, [&](TCoreRuleItem&, TCoreRuleStreamItem& s) {
    q->SetParamByNameAsInt64("STREAM_ID", s.ID);
    // An aggregate without GROUP BY returns one row even when nothing matches, with NULL in its
    // columns. A NULL DAY_SINCE therefore means no stored usage, and the stream keeps the values
    // it had.
    if (q->Next() && !q->GetFieldByNameIsNull("DAY_SINCE")) {
      s.RecvBytes = static_cast<uint64_t>(q->GetFieldByNameAsInt64("RECV_BYTES"));
      s.SendBytes = static_cast<uint64_t>(q->GetFieldByNameAsInt64("SEND_BYTES"));
      s.SinceDate = q->GetFieldByNameAsDate("DAY_SINCE");
      s.LastActive = q->GetFieldByNameAsDate("LAST_ACTIVE");
    }
    // SQLite refuses to bind parameters on a statement that has been stepped and not reset, so the
    // next stream's ID could not be bound without this.
    q->Reset();
  });
}

void TCoreUsage::ResetRuleUsage(uint32_t RuleID) {
  // Held until the DELETE has finished, so that no flush can run between clearing the memory and
  // deleting the rows. The rule list lock is released before the SQL runs.
  TSQLiteLock dbLock(FDB);
  {
    std::lock_guard rulesLock(FRules);
    if (RuleID == 0) {
      for (TCoreRuleItem& rule : FRules) rule.Streams.Clear();
    } else {
      FRules.FindByID(RuleID).Streams.Clear();
    }
  }
  FDB.ExecSQL(RuleID == 0 ? std::string("DELETE FROM STREAM")
                          : "DELETE FROM STREAM WHERE RULE_ID = " + std::to_string(RuleID));
}

void TCoreUsage::ResetStreamUsage(uint32_t StreamID, bool UnknownIsError) {
  TSQLiteLock dbLock(FDB);
  {
    std::lock_guard rulesLock(FRules);
    if (StreamID == 0) {
      for (TCoreRuleItem& rule : FRules) rule.Streams.Clear();
    } else {
      bool found = false;
      for (TCoreRuleItem& rule : FRules) {
        TCoreRuleStreamList& streams = rule.Streams;
        // Testing found in the loop condition ends the scan right after RemoveAt, before the
        // shifted list is read again.
        for (int i = 0; i < streams.Count() && !found; ++i)
          if (streams.ValueAt(i)->ID == StreamID) {
            streams.RemoveAt(i);
            found = true;
          }
        if (found) break;
      }
      // Raised before the DELETE, so an unknown ID leaves the database untouched.
      if (!found && UnknownIsError) throw ESoftException(kObjectNotFound);
    }
  }
  FDB.ExecSQL(StreamID == 0 ? std::string("DELETE FROM STREAM")
                            : "DELETE FROM STREAM WHERE ID = " + std::to_string(StreamID));
}

namespace {

// Builds the text that follows the join condition. Rule 3, stream 7 and Limit give a WHERE on
// RULE_ID = 3, then an AND on the day and an AND on STREAM.ID = 7. The :DAY parameter appears
// exactly when Limit is set, and LoadUsage binds it under the same condition.
std::string UsageFilter(uint32_t RuleID, uint32_t StreamID, bool Limit) {
  std::string sql;
  if (RuleID != 0) {
    sql += "\nWHERE STREAM.RULE_ID = " + std::to_string(RuleID);
    if (Limit) sql += "\nAND DAY_USAGE.DAY = :DAY";
  } else if (Limit) {
    sql += "\nWHERE DAY_USAGE.DAY = :DAY";
  }
  // Without a WHERE clause this extends the join condition, which selects the same rows.
  if (StreamID != 0) sql += "\nAND STREAM.ID = " + std::to_string(StreamID);
  return sql;
}

template <typename L, typename F>
void LoadUsage(L& List, TSQLiteDB& DB, const std::string& SQL, bool Limit, TDateTime Day, F&& Fill) {
  List.Clear();
  TSQLiteQuery q(DB, SQL);
  if (Limit) q->SetParamByNameAsDate("DAY", Day);
  while (q->Next()) {
    auto item = std::make_unique<typename L::TItem>();
    item->Day = q->GetFieldByNameAsDate("DAY");
    item->RecvBytes = static_cast<uint64_t>(q->GetFieldByNameAsInt64("RECV_BYTES"));
    item->SendBytes = static_cast<uint64_t>(q->GetFieldByNameAsInt64("SEND_BYTES"));
    // Fill receives the open query on its current row and may read further columns, but must not
    // step it.
    Fill(*q.operator->(), *item);
    List.Add(std::move(item));
  }
}

}  // namespace

void TCoreUsageGroupedList::Load(TSQLiteDB& DB, uint32_t RuleID, uint32_t StreamID, bool Limit, TDateTime Day) {
  // Days without stored usage give no item. There is no ORDER BY, so callers must not rely on the
  // order of the days.
  const std::string sql = "SELECT DAY_USAGE.DAY,\nSUM(DAY_USAGE.RECV_BYTES) AS RECV_BYTES,\n"
                          "SUM(DAY_USAGE.SEND_BYTES) AS SEND_BYTES\nFROM DAY_USAGE INNER JOIN STREAM\n"
                          "ON DAY_USAGE.STREAM_ID = STREAM.ID" +
                          UsageFilter(RuleID, StreamID, Limit) + "\nGROUP BY DAY_USAGE.DAY";
  LoadUsage(*this, DB, sql, Limit, Day, [](TSQLiteDB&, TCoreUsageGroupedItem&) {});
}

void TCoreUsageUngroupedList::Load(TSQLiteDB& DB, uint32_t RuleID, uint32_t StreamID, bool Limit, TDateTime Day) {
  const std::string sql = "SELECT DAY_USAGE.STREAM_ID, DAY_USAGE.DAY,\nDAY_USAGE.RECV_BYTES, DAY_USAGE.SEND_BYTES\n"
                          "FROM DAY_USAGE INNER JOIN STREAM\nON DAY_USAGE.STREAM_ID = STREAM.ID" +
                          UsageFilter(RuleID, StreamID, Limit);
  LoadUsage(*this, DB, sql, Limit, Day, [](TSQLiteDB& q, TCoreUsageUngroupedItem& item) {
    item.StreamID = static_cast<uint32_t>(q.GetFieldByNameAsInt64("STREAM_ID"));
  });
}

}  // namespace qs
