#pragma once
// The persistent rule list (table RULE, ordered by POS, with the notification links in
// RULE_NOTIFICATION). It is the packet engine's rule list (matching, cache, streams) kept in step
// with the table: the one rule list of the core.
//
// POS is the rule's index in the list: every insert and update writes it, MoveRule rewrites
// all of them, and the load order is the stored order.
//
// Thread safety: as TCoreManagedObjectList and TCoreRuleList; the engine list's lock is the rule
// list lock. Lock order: database, settings, rule list, other lists.

#include <cstdint>
#include <string>
#include <vector>

#include "common/Common.Rule.h"
#include "core/engine/Core.Rule.h"
#include "core/store/Core.ManagedList.h"

namespace qs {

// FLAGS column bits: the Inverted flags of the rule's filters.
enum TRuleFlagBits : int32_t {
  rfSrcAddrInverted = 2,
  rfDstAddrInverted = 4,
  rfSrcPortInverted = 8,
  rfDstPortInverted = 16,
  rfMappingPortInverted = 32,
};

class TCorePersistentRuleList : public TCoreManagedObjectList<TCoreRuleItem, TCoreRuleList> {
 public:
  // With a timer, the rule cache purge runs as its job (TCoreRuleList).
  explicit TCorePersistentRuleList(TSQLiteDB* DB, TCoreTimer* Timer = nullptr);
  std::string GetTableName() const override { return "RULE"; }

  // Takes the locks, moves the rule FromID to the position of the rule ToID and stores every
  // rule's position in one transaction; a failure moves the rule back. ESoftException "Object
  // for this action was not found" for an unknown ID.
  void MoveRule(uint32_t FromID, uint32_t ToID);

 protected:
  std::string GetOrderByColumn() const override { return "POS"; }
  const std::vector<TListColumn<TCoreRuleItem>>& Columns() const override { return FColumns; }
  void AfterLoad() override;
  // Child rows only: adding and changing one rule updates the matching state for that rule
  // alone (ItemAdding, ItemUpdated), so neither costs the length of the list.
  void AfterInsert(TItems Items) override;
  void AfterUpdate(TItems Items) override;
  void ItemUpdated(TCoreRuleItem& Item) override { RuleChanged(Item); }
  // A rule whose stored ordinals are not valid values (a direction 9 written by an older core)
  // gets valid ones and is switched off, since the values it gets may match other traffic.
  void RepairLoaded(TCoreRuleItem& Item) override;

 private:
  void SaveNotifications(TItems Items);
  void SavePositions();

  std::vector<TListColumn<TCoreRuleItem>> FColumns;
};

}  // namespace qs
