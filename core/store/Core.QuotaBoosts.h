#pragma once
// TCoreQuotaBoostDict: the quota boosts of every (rule, quota) pair, mirrored from QUOTA_BOOST.
//
// The key's low 32 bits are the rule ID, its high 32 bits the quota ID; in commands a key travels
// as "ruleID,quotaID". Every list is newest first. Effective is stored to the second, so a boost is
// identified by its key and the second it was granted in.
//
// Thread safety: the map's own re-entrant lock guards the lists; every reader holds it. The write
// operations take the database lock first and the map lock inside it (lock order: database,
// settings, rule list, quota list, boost map).

#include <cstdint>
#include <memory>
#include <string>

#include "common/Common.QuotaBoosts.h"
#include "core/base/Core.Types.h"
#include "core/store/SQLiteDB.h"

namespace qs {

constexpr uint64_t QuotaBoostKey(uint32_t RuleID, uint32_t QuotaID) noexcept {
  return (uint64_t{QuotaID} << 32) | RuleID;
}
constexpr uint32_t QuotaBoostRuleID(uint64_t Key) noexcept { return static_cast<uint32_t>(Key); }
constexpr uint32_t QuotaBoostQuotaID(uint64_t Key) noexcept { return static_cast<uint32_t>(Key >> 32); }

// "3,7" -> the key of rule 3 and quota 7. ESoftException "Invalid quota boost ID" for anything
// but two decimal IDs joined by a comma.
uint64_t QuotaBoostKeyFromText(const std::string& Text);
std::string QuotaBoostKeyToText(uint64_t Key);

class TCoreQuotaBoostDict : public TLockableAssocObjectList<uint64_t, TQuotaBoostList> {
 public:
  explicit TCoreQuotaBoostDict(TSQLiteDB& DB) : FDB(DB) {}

  // The boosts of Key, or null when it has none. REQUIRES: the map lock.
  TQuotaBoostList* FindBoosts(uint64_t Key) const;

  // Stores Item with Effective = Now (to the second) and puts it first in the key's list, in one
  // transaction. Returns the stored copy.
  TQuotaBoostItem AddBoost(uint64_t Key, const TQuotaBoostItem& Item, TDateTime Now);
  // Removes the boost of Key granted in the second of Effective, from the table and the map.
  // ESoftException "Object for this action was not found" when there is none.
  void DeleteBoost(uint64_t Key, TDateTime Effective);
  // Every boost of a rule or of a quota; the map is reloaded from the table afterwards.
  void DeleteRuleBoosts(uint32_t RuleID);
  void DeleteQuotaBoosts(uint32_t QuotaID);
  // Empties the map and reads QUOTA_BOOST again.
  void LoadBoosts();

 private:
  TQuotaBoostList& BoostsOf(uint64_t Key);  // created on first use; REQUIRES: the map lock

  TSQLiteDB& FDB;
};

}  // namespace qs
