/*
 * Maps rules to the columns of their table and keeps two things that a plain column cannot hold:
 * the order of the rules and their links to notifications. The constructor builds the column list,
 * whose order matters because some columns can only be interpreted once an earlier one has been
 * read. A rule's position is its place in the list, so MoveRule reorders the list first and then
 * renumbers the table. The links have a table of their own, read back after the rules are loaded
 * and rewritten after each insert or update.
 */
#include "core/store/Core.RuleList.h"

#include <cmath>
#include <mutex>

namespace qs {

namespace {

using R = TCoreRuleItem;

// Packs the five Inverted switches into the one integer of the FLAGS column. SetFlags is its
// mirror, so a new switch has to be added to both.
int32_t FlagsOf(const R& r) {
  return (r.SrcAddr.Inverted ? rfSrcAddrInverted : 0) | (r.DstAddr.Inverted ? rfDstAddrInverted : 0) |
         (r.SrcPort.Inverted ? rfSrcPortInverted : 0) | (r.DstPort.Inverted ? rfDstPortInverted : 0) |
         (r.MappingPort.Inverted ? rfMappingPortInverted : 0);
}

// Writes all five switches, so a bit that is not set turns its switch off instead of leaving the
// old value.
void SetFlags(R& r, int32_t flags) {
  r.SrcAddr.Inverted = flags & rfSrcAddrInverted;
  r.DstAddr.Inverted = flags & rfDstAddrInverted;
  r.SrcPort.Inverted = flags & rfSrcPortInverted;
  r.DstPort.Inverted = flags & rfDstPortInverted;
  r.MappingPort.Inverted = flags & rfMappingPortInverted;
}

// Before and after: a date and time; monthly: the day of the month as an integer; always: NULL.
TListColumn<R> ValidityDateColumn() {
  TListColumn<R> c;
  c.Name = "VALIDITY_DATE";
  c.Property = "ValidityDate";
  c.Bind = [](TSQLiteDB& DB, int Param, const R& r) {
    // What the column holds depends on the rule's validity type, and Read below has to make the
    // same choice or it would take a day number for a date.
    switch (r.ValidityType) {
      case TRuleValidityType::vtBefore:
      case TRuleValidityType::vtAfter: return DB.SetParamAsDateTime(Param, r.ValidityDate);
      case TRuleValidityType::vtMonthly:
        // Only the whole day is kept: 15.75 is stored as 15.
        return DB.SetParamAsInt(Param, static_cast<int32_t>(std::trunc(r.ValidityDate)));
      case TRuleValidityType::vtAlways: break;
    }
    // Reached only through break, because the other cases return; vtAlways therefore stores NULL.
    DB.ParamSetNull(Param);
  };
  c.Read = [](const TSQLiteDB& DB, int Field, R& r) {
    switch (r.ValidityType) {
      case TRuleValidityType::vtBefore:
      case TRuleValidityType::vtAfter: r.ValidityDate = DB.GetFieldAsDateTime(Field); break;
      case TRuleValidityType::vtMonthly: r.ValidityDate = DB.GetFieldAsInt(Field); break;
      // Nothing is read, so the rule keeps the ValidityDate it already has.
      case TRuleValidityType::vtAlways: break;
    }
  };
  return c;
}

}  // namespace

TCorePersistentRuleList::TCorePersistentRuleList(TSQLiteDB* DB, TCoreTimer* Timer)
    : TCoreManagedObjectList(DB, Timer) {
  auto& c = FColumns;
  // The position is worked out from the list when a rule is written, and the empty reader means
  // that loading sets nothing in the rule. The lambda holds this, so the column is valid only as
  // long as this list object.
  c.push_back(ValueColumn<R>(
      "POS", TPropKind::Integer, [this](const R& r) { return TPropValue(int64_t{PositionOf(r)}); }, {}, "position"));
  AddPropColumns(c, {{"ENABLED", "Enabled"},
                     {"COMBINED", "Combined"},
                     {"DIRECTION", "Direction"},
                     {"PROTOCOL", "Protocol"},
                     {"RATE_TYPE", "RateType"}});
  AddPairColumns(c, "RATE_IN", "RATE_OUT", &R::RateValue, "RateValue");
  // Here and below, a condition ties a column to another property of the rule. The column of that
  // property stands earlier in the list each time, as RATE_TYPE does before QUOTA_ID; keep that
  // order when adding columns.
  c.push_back(PropColumn<R>("QUOTA_ID", "QuotaID", [](const R& r) { return r.RateType != TRuleRateType::rtValue; }));
  c.push_back(PropColumn<R>("SCHEDULED", "Scheduled"));
  c.push_back(PropColumn<R>("SCHEDULE_ID", "ScheduleID", [](const R& r) { return r.Scheduled; }));
  c.push_back(PropColumn<R>("MAPPED", "Mapped"));
  c.push_back(PropColumn<R>("MAPPING_ID", "MappingID", [](const R& r) { return r.Mapped; }));
  // Types before values: writing a type resets the value it qualifies.
  AddPropColumns(c, {{"MAPPING_PORT_TYPE", "MappingPort.PortType"},
                     {"MAPPING_PORT", "MappingPort.AsString"},
                     {"ADAPTER_ID", "AdapterID"},
                     {"SRC_ADDR_TYPE", "SrcAddr.AddrType"},
                     {"DST_ADDR_TYPE", "DstAddr.AddrType"},
                     {"SRC_ADDR_VALUE", "SrcAddr.AsString"},
                     {"DST_ADDR_VALUE", "DstAddr.AsString"},
                     {"SRC_PORT_TYPE", "SrcPort.PortType"},
                     {"DST_PORT_TYPE", "DstPort.PortType"},
                     {"SRC_PORT", "SrcPort.AsString"},
                     {"DST_PORT", "DstPort.AsString"},
                     {"TRACKING", "Tracking"},
                     {"MATCH_HWADDR_TYPE", "HWAddrMatch.Kind"}});
  c.push_back(PropColumn<R>("MATCH_HWADDR_VALUE", "HWAddrMatch.Value",
                            [](const R& r) { return r.HWAddrMatch.Kind != TRuleHWAddrMatchKind::mkNoHWAddr; }));
  c.push_back(PropColumn<R>("MATCH_IPHEAD_TYPE", "IPHeadMatch.Kind"));
  c.push_back(PropColumn<R>("MATCH_IPHEAD_VALUE", "IPHeadMatch.Value",
                            [](const R& r) { return r.IPHeadMatch.Kind != TRuleIPHeadMatchKind::mkNoIPHead; }));
  AddPropColumns(c, {{"TIME_PENALTY_ENABLED", "TimePenalty.Enabled"},
                     {"TIME_PENALTY_THRESHOLD", "TimePenalty.Threshold"},
                     {"TIME_PENALTY_REDUCTION", "TimePenalty.Reduction"},
                     {"SIZE_PENALTY_ENABLED", "SizePenalty.Enabled"},
                     {"SIZE_PENALTY_THRESHOLD", "SizePenalty.Threshold"},
                     {"SIZE_PENALTY_REDUCTION", "SizePenalty.Reduction"},
                     {"CONN_PENALTY_ENABLED", "ConnPenalty.Enabled"},
                     {"CONN_PENALTY_THRESHOLD", "ConnPenalty.Threshold"},
                     {"CONN_PENALTY_REDUCTION", "ConnPenalty.Reduction"},
                     {"FLOOD_PENALTY_ENABLED", "FloodPenalty"},
                     {"DPI_MASK", "DPIMask"},
                     {"USER_PASSWORD", "UserPassword"},
                     {"USER_EMAIL", "UserEmail"}});
  c.push_back(ValueColumn<R>(
      "FLAGS", TPropKind::Integer, [](const R& r) { return TPropValue(int64_t{FlagsOf(r)}); },
      [](R& r, const TPropValue& v) { SetFlags(r, static_cast<int32_t>(PropAsInt64(v))); }, "Inverted"));
  // Must stay ahead of VALIDITY_DATE, whose reader looks at ValidityType to choose the format.
  c.push_back(PropColumn<R>("VALIDITY_TYPE", "ValidityType"));
  c.push_back(ValidityDateColumn());
  AddPropColumns(c, {{"THROTTLE_MASK", "WideThrottle.DPIMask"},
                     {"THROTTLE_REDUCTION", "WideThrottle.Reduction"},
                     {"THROTTLE_DURATION", "WideThrottle.Duration"}});
}

void TCorePersistentRuleList::MoveRule(uint32_t FromID, uint32_t ToID) {
  TSQLiteLock dbLock(*DB());
  std::lock_guard listLock(*this);
  const int from = IndexOfID(FromID);
  const int to = IndexOfID(ToID);
  // The list is changed first because SavePositions numbers the rules in their current order. If
  // saving fails, the opposite move restores it: a rule taken from index 4 to 1 goes back from 1
  // to 4, and the caller still gets the exception.
  MoveItem(from, to);
  try {
    SavePositions();
  } catch (...) {
    MoveItem(to, from);
    throw;
  }
}

// Renumbers every rule from 0 without gaps, not just the moved one, since a move also shifts the
// rules between the two places. Three rules get 0, 1 and 2. One transaction covers all updates, so
// the table never keeps a half-renumbered order.
void TCorePersistentRuleList::SavePositions() {
  TSQLiteTransaction tx(*DB());
  {
    // The inner block destroys the statement before Commit runs.
    TSQLiteQuery q(*DB(), "UPDATE RULE SET POS = ? WHERE ID = ?");
    int pos = 0;
    for (const R& rule : *this) {
      q->SetParamAsInt(1, pos++);
      q->SetParamAsInt64(2, rule.ID);
      q->Exec();
    }
  }
  tx.Commit();
}

void TCorePersistentRuleList::AfterLoad() {
  {
    // In row order, so each rule's links come back in the order they were written.
    TSQLiteQuery q(*DB(), "SELECT * FROM RULE_NOTIFICATION ORDER BY ROWID");
    // Each link is attached to its rule by ID, so the rules must already be in the list.
    while (q->Next())
      FindByID(static_cast<uint32_t>(q->GetFieldByNameAsInt64("RULE_ID")))
          .Notifications.Add(static_cast<uint32_t>(q->GetFieldByNameAsInt64("NOTIFICATION_ID")));
  }
  // Called last, so the base class finds the rules with their links in place.
  TCoreManagedObjectList::AfterLoad();
}

void TCorePersistentRuleList::AfterInsert(TItems Items) { SaveNotifications(Items); }

void TCorePersistentRuleList::AfterUpdate(TItems Items) { SaveNotifications(Items); }

void TCorePersistentRuleList::RepairLoaded(TCoreRuleItem& Item) {
  // A freshly created item supplies the reference values for the repair.
  const TRecordRepair repair = RepairRecord(Item, *CreateItem());
  if (repair.Empty()) return;
  std::string consequence;
  // Only a repair that touched ordinals switches the rule off. After any other repair the rule
  // keeps its state and the notes are merely reported.
  if (repair.Ordinals) {
    Item.Enabled = false;
    Item.Scheduled = false;
    consequence = "; the rule is switched off until it is edited";
  }
  ReportRepair(Item, repair.Notes, consequence);
}

// Replaces the links of each rule as a whole: all old rows are deleted, then the current ones
// inserted. This suits new and edited rules alike, and a notification taken off a rule disappears
// without any comparison. No transaction is opened here.
void TCorePersistentRuleList::SaveNotifications(TItems Items) {
  TSQLiteDB& db = *DB();
  {
    TSQLiteQuery q(db, "DELETE FROM RULE_NOTIFICATION WHERE RULE_ID = :RULE_ID");
    for (R* rule : Items) {
      q->SetParamByNameAsInt64("RULE_ID", rule->ID);
      q->Exec();
    }
  }
  TSQLiteQuery q(db, "INSERT INTO RULE_NOTIFICATION (RULE_ID, NOTIFICATION_ID) VALUES (:RULE_ID, :NOTIFICATION_ID)");
  // Inserted in list order, which gives the rows ascending ROWIDs; AfterLoad sorts by these to
  // restore the same order.
  for (R* rule : Items)
    for (uint32_t id : rule->Notifications) {
      q->SetParamByNameAsInt64("RULE_ID", rule->ID);
      q->SetParamByNameAsInt64("NOTIFICATION_ID", id);
      q->Exec();
    }
}

}  // namespace qs
