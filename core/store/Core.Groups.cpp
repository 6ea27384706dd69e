/*
 * Keeps the entries of address groups in step between the database, the live groups and the lookup
 * structures built from them, and answers whether an address pair belongs to a group. Loading and
 * storing move entries between rows and groups, and a store is refused first if it would close a
 * loop of references. ListChanged then derives the indexes and flags that TestGroup relies on, so
 * it has to run before matching sees changed groups. References between groups are followed
 * recursively, both when the flags are computed and during matching.
 */
#include "core/store/Core.Groups.h"

#include <mutex>
#include <unordered_map>

#include "common/Common.Exceptions.h"

namespace qs {

// ---- TCoreGroupItem ------------------------------------------------------------------------------

int TCoreGroupItem::CacheCount() {
  std::lock_guard lock(FCache);
  return FCache.Count();
}

// The vector follows the order of Items, so a position the index returns is also a position in
// Items. Cached answers are such positions too, hence the cache is emptied with each rebuild.
void TCoreGroupItem::Reindex() {
  std::vector<const TRuleAddr*> entries;
  entries.reserve(static_cast<size_t>(Items.Count()));
  for (const TGroupAddrItem& e : Items) entries.push_back(&e);
  FIndex.Build(entries);
  std::lock_guard lock(FCache);
  FCache.Clear();
}

// ---- TCoreGroupList ------------------------------------------------------------------------------

void TCoreGroupList::AfterLoad() {
  {
    TSQLiteQuery q(*DB(), "SELECT * FROM ADDR_GROUP_ENTRY ORDER BY ADDR_TYPE, ADDR_VALUE");
    while (q->Next()) {
      auto entry = std::make_unique<TGroupAddrItem>();
      entry->AddrType = static_cast<TRuleAddrType>(q->GetFieldByNameAsInt("ADDR_TYPE"));
      entry->SetAsString(q->GetFieldByNameAsString("ADDR_VALUE"));
      entry->Inverted = q->GetFieldByNameAsBool("INVERTED");
      entry->Comment = q->GetFieldByNameAsString("COMMENT");
      TCoreGroupItem& group = FindByID(static_cast<uint32_t>(q->GetFieldByNameAsInt64("GROUP_ID")));
      // The notes are prefixed with "Items." because they are reported against the group, while
      // the repaired field belongs to one of its entries.
      if (TRecordRepair repair = RepairRecord(*entry, TGroupAddrItem()); !repair.Empty()) {
        for (std::string& note : repair.Notes) note = "Items." + note;
        ReportRepair(group, repair.Notes, "");
      }
      group.Items.Add(std::move(entry));
    }
  }
  TCoreManagedObjectList::AfterLoad();
}

void TCoreGroupList::AfterInsert(TItems Items) {
  // Checked before SaveEntries, so a refused group raises before its entry rows are touched.
  CheckSelfReference(Items);
  SaveEntries(Items);
  TCoreManagedObjectList::AfterInsert(Items);
}

void TCoreGroupList::AfterUpdate(TItems Items) {
  // Items are the edited copies; UpdateItem reports the change once the live groups hold them.
  CheckSelfReference(Items);
  SaveEntries(Items);
}

// Replaces the entry rows of each group: the old ones are deleted, then the current ones inserted.
// For a group without rows the delete removes nothing.
void TCoreGroupList::SaveEntries(TItems Items) {
  TSQLiteDB& db = *DB();
  {
    TSQLiteQuery q(db, "DELETE FROM ADDR_GROUP_ENTRY WHERE GROUP_ID = ?");
    for (TCoreGroupItem* group : Items) {
      q->SetParamAsInt64(1, group->ID);
      q->Exec();
    }
  }
  TSQLiteQuery q(db,
                 "INSERT INTO ADDR_GROUP_ENTRY (ADDR_TYPE, ADDR_VALUE, INVERTED, COMMENT, GROUP_ID)\n"
                 "VALUES (?, ?, ?, ?, ?)");
  for (TCoreGroupItem* group : Items)
    for (const TGroupAddrItem& entry : group->Items) {
      q->SetParamAsInt(1, static_cast<int32_t>(entry.AddrType));
      q->SetParamAsString(2, entry.GetAsString());
      q->SetParamAsBool(3, entry.Inverted);
      q->SetParamAsString(4, entry.Comment);
      q->SetParamAsInt64(5, group->ID);
      q->Exec();
    }
}

// The edited copy wins over the live group of the same ID, so a check sees the state as it will be
// after the store. Null when neither exists.
const TCoreGroupItem* TCoreGroupList::GroupFor(uint32_t ID, TItems Changed) const {
  for (const TCoreGroupItem* g : Changed)
    if (g->ID == ID) return g;
  return TryFindByID(ID);
}

// With references 1 to 2, 2 to 3 and 3 to 1, a walk from 1 returns 1, 2, 3, 1. With 1 to 2, 2 to 3
// and 3 to 2 the loop misses the start, so the result for 1 is empty, while 2 yields 2, 3, 2.
std::vector<uint32_t> TCoreGroupList::CycleThrough(uint32_t Start, TItems Changed) const {
  std::vector<uint32_t> path{Start};
  std::set<uint32_t> seen;
  // Depth first; a group already walked leads nowhere new.
  const std::function<bool(uint32_t)> walk = [&](uint32_t ID) {
    const TCoreGroupItem* g = GroupFor(ID, Changed);
    if (!g) return false;
    for (const TGroupAddrItem& e : g->Items) {
      if (e.AddrType != TRuleAddrType::atGroup) continue;
      path.push_back(e.GroupID);
      if (e.GroupID == Start) return true;
      // Without the seen set, a loop that does not pass through Start would recurse without end.
      if (seen.insert(e.GroupID).second && walk(e.GroupID)) return true;
      path.pop_back();
    }
    return false;
  };
  if (!walk(Start)) path.clear();
  return path;
}

void TCoreGroupList::CheckSelfReference(TItems Changed) const {
  for (const TCoreGroupItem* g : Changed) {
    const std::vector<uint32_t> path = CycleThrough(g->ID, Changed);
    if (path.empty()) continue;
    std::string names;
    for (const uint32_t id : path) {
      const TCoreGroupItem* step = GroupFor(id, Changed);
      names += (names.empty() ? "" : " > ") + (step ? step->Name : std::to_string(id));
    }
    RaiseSoftFmt("The group \"%s\" cannot contain itself (%s)", g->Name.c_str(), names.c_str());
  }
}

void TCoreGroupList::ListChanged() {
  FHasDomainEntries = false;
  for (TCoreGroupItem& group : *this) {
    group.Reindex();
    for (const TGroupAddrItem& entry : group.Items)
      if (entry.AddrType == TRuleAddrType::atDomainName) FHasDomainEntries = true;
  }
  // Must precede the walk below, which relies on FInCycle to stop. The empty list makes the check
  // use the live groups alone.
  for (TCoreGroupItem& group : *this) group.FInCycle = !CycleThrough(group.ID, {}).empty();
  // Groups that contain themselves stop the walk; the others form no cycle.
  std::unordered_map<uint32_t, bool> decides;
  const std::function<bool(uint32_t)> decidesWithoutIP = [&](uint32_t ID) {
    if (const auto it = decides.find(ID); it != decides.end()) return it->second;
    const TCoreGroupItem* g = TryFindByID(ID);
    bool result = false;
    if (g && !g->FInCycle) {
      // If this group's own index yields false but a group it names yields true, the result is
      // true, through any depth of references.
      result = g->FIndex.HasNonIPEntries();
      for (const TGroupAddrItem& e : g->Items)
        if (!result && e.AddrType == TRuleAddrType::atGroup) result = decidesWithoutIP(e.GroupID);
    }
    decides[ID] = result;
    return result;
  };
  for (TCoreGroupItem& group : *this) group.FDecidesWithoutIP = decidesWithoutIP(group.ID);
  // A group that is still unusable after the change is reported once more.
  FReported.clear();
  if (OnChanged) OnChanged();
}

void TCoreGroupList::AssignItem(TCoreGroupItem& Target, const TCoreGroupItem& Source) const {
  Target.Assign(Source);
  Target.Items.Clear();
  for (const TGroupAddrItem& entry : Source.Items) {
    auto copy = std::make_unique<TGroupAddrItem>();
    copy->Assign(entry);
    Target.Items.Add(std::move(copy));
  }
}

void TCoreGroupList::ReportUnusable(uint32_t ID, bool Missing) {
  // The insert succeeds only for the first report of an ID, so a rule tested on frame after frame
  // logs a single warning.
  if (!FReported.insert(ID).second || !OnLogWarning) return;
  OnLogWarning(Missing ? Format("Address group %u does not exist; rules naming it match as if it had no entries", ID)
                       : Format("Address group %u contains itself; rules naming it match as if it had no entries", ID));
}

TGroupAnswer TCoreGroupList::TestGroup(uint32_t ID, const TIPAddr& IPAddr, const THWAddr& HWAddr, bool HasIP,
                                       const TCoreRuleList& Rules) {
  // Taken again on the same thread when an entry refers to another group, so the list lock has to
  // be re-entrant.
  std::lock_guard lock(*this);
  TCoreGroupItem* g = TryFindByID(ID);
  // Turning away groups in a cycle is also what ends the recursion through TestRuleAddr.
  if (!g || g->FInCycle) {
    ReportUnusable(ID, !g);
    return HasIP ? TGroupAnswer::gaNoEntry : TGroupAnswer::gaUndecided;
  }
  if (!HasIP && !g->FDecidesWithoutIP) return TGroupAnswer::gaUndecided;
  const int32_t found = g->Match(IPAddr, HWAddr, HasIP, [&](int32_t Entry) {
    return Rules.TestRuleAddr(g->Items[Entry], IPAddr, HWAddr, HasIP);
  });
  return found >= 0 ? TGroupAnswer::gaEntry : TGroupAnswer::gaNoEntry;
}

void TCoreGroupList::PurgeCaches() {
  std::lock_guard lock(*this);
  for (TCoreGroupItem& group : *this) group.FCache.Purge();
}

}  // namespace qs
