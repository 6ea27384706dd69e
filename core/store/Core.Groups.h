#pragma once
// The core's address groups and their persistent list: groups in ADDR_GROUP, their entries in
// ADDR_GROUP_ENTRY (rewritten as a whole with every insert or update of a group, removed with
// the group by cascade, loaded ordered by address type and text).
//
// Matching: a rule address of type atGroup passes when one of the group's entries passes the
// address test (TCoreRuleList::TestRuleAddr), the result reversed by the rule address's own
// Inverted. Each group keeps an index of its entries (TCoreAddrIndex), so a lookup in a group of
// 10,000 ranges is a binary search, and, for groups of more than 5 entries, a cache of the entry
// that passed for an address pair: consulted only within the core-timer tick in which it was
// stored, purged of entries unused for 30 ticks by the timer job, and emptied whenever the
// groups change. An entry may refer to another group; a group that would contain itself,
// directly or through others, is refused when it is stored. A group that does not exist (a rule
// naming a deleted group) or that contains itself (only a database edited by hand holds one)
// counts as a group without entries, and is reported once until the groups change.
//
// Thread safety: as TCoreManagedObjectList; the group list lock guards the groups, their
// indexes and the flags. A group's cache has its own lock, taken inside the group list lock.
// Matching runs on the capture threads under the rule list lock and takes the group list lock;
// changes that must not race with a frame in flight take the rule list lock first (TCoreStore).

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/Common.Groups.h"
#include "core/base/Core.Types.h"
#include "core/engine/Core.AddrIndex.h"
#include "core/engine/Core.Rule.h"
#include "core/store/Core.ManagedList.h"

namespace qs {

// The entry that passed for one address pair: its position, -1 when none did. The full pair is
// kept, so two pairs whose hashes collide never share an answer.
class TCoreGroupItemCacheItem : public TCoreGenericCacheItem {
 public:
  uint32_t Lifetime() const override { return 30; }
  TIPAddr IPAddr;
  THWAddr HWAddr;
  bool HasIP = true;
  int32_t Index = -1;
};

using TCoreGroupItemCache = TCoreGenericAssocCache<uint32_t, TCoreGroupItemCacheItem>;

class TCoreGroupItem : public TCommonGroupItem {
 public:
  // Groups of more than this many entries cache their answers.
  static constexpr int kCachedAbove = 5;
  // A cache that reaches this many pairs is emptied before the next is stored: its entries serve
  // one tick only, and a bounded cache keeps a flood of new addresses as cheap as the lookup.
  static constexpr int kCacheLimit = 256;

  // The position of the first entry that passes for the address pair, or -1. TestEntry(i) is the
  // address test of entry i; it answers for the kinds the index leaves to it and re-tests a cached
  // entry. REQUIRES: the group list lock; the index is current (the list rebuilds it).
  template <class TTest>
  int32_t Match(const TIPAddr& IPAddr, const THWAddr& HWAddr, bool HasIP, TTest&& TestEntry);

  const TCoreAddrIndex& Index() const noexcept { return FIndex; }
  // Entries in the cache; takes the cache lock.
  int CacheCount();

 private:
  friend class TCoreGroupList;

  static uint32_t CacheKey(const TIPAddr& IPAddr, const THWAddr& HWAddr) noexcept {
    return HashOf(IPAddr) ^ HashOf(HWAddr);
  }
  void Reindex();  // rebuilds the index from the entries and empties the cache

  TCoreAddrIndex FIndex;
  TCoreGroupItemCache FCache;  // its own lock
  bool FInCycle = false;            // the group contains itself
  bool FDecidesWithoutIP = false;   // some entry, here or in a group it names, can pass a frame without an IP header
};

class TCoreGroupList : public TCoreManagedObjectList<TCoreGroupItem> {
 public:
  explicit TCoreGroupList(TSQLiteDB* DB) : TCoreManagedObjectList(DB) {}
  std::string GetTableName() const override { return "ADDR_GROUP"; }
  std::string ItemKind() const override { return "address group"; }

  // Some entry of some group is a domain name. REQUIRES: the list lock.
  bool HasDomainEntries() const { return FHasDomainEntries; }

  // The group's answer for an address pair (the TestGroup hook of the rule list). Entries are
  // tested with Rules.TestRuleAddr, through which a reference to another group comes back here.
  // A missing or self-containing group answers as one without entries: gaNoEntry, or for a frame
  // without an IP header gaUndecided; so does a group whose entries can only tell IP addresses
  // for such a frame. Takes the list lock.
  TGroupAnswer TestGroup(uint32_t ID, const TIPAddr& IPAddr, const THWAddr& HWAddr, bool HasIP,
                         const TCoreRuleList& Rules);

  // The timer job (30 s): drops every cache entry unused for 30 ticks. Takes the list lock.
  void PurgeCaches();

  // Rebuilds every group's index and empties its cache, recomputes the flags, then calls
  // OnChanged. Run after every change of the list (load, insert, update, delete). REQUIRES: the
  // list lock.
  void ListChanged() override;

  // After every change of the groups (load, insert, update, delete), under the list lock.
  std::function<void()> OnChanged;
  // OnLogWarning (the list's) also reports a group that is missing or contains itself, once until
  // the groups change.

 protected:
  void AfterLoad() override;
  void AfterInsert(TItems Items) override;
  void AfterUpdate(TItems Items) override;
  void AssignItem(TCoreGroupItem& Target, const TCoreGroupItem& Source) const override;

 private:
  void SaveEntries(TItems Items);
  // ESoftException when a group of Changed would contain itself once Changed is stored.
  void CheckSelfReference(TItems Changed) const;
  // The groups from Start back to Start through references, with Changed in place of the listed
  // groups of their IDs; empty when there is no such path.
  std::vector<uint32_t> CycleThrough(uint32_t Start, TItems Changed) const;
  const TCoreGroupItem* GroupFor(uint32_t ID, TItems Changed) const;
  void ReportUnusable(uint32_t ID, bool Missing);

  bool FHasDomainEntries = false;     // guarded by the list lock
  std::set<uint32_t> FReported;       // guarded by the list lock: groups reported since the last change
};

template <class TTest>
int32_t TCoreGroupItem::Match(const TIPAddr& IPAddr, const THWAddr& HWAddr, bool HasIP, TTest&& TestEntry) {
  const bool cached = Items.Count() > kCachedAbove;
  uint32_t key = 0;
  if (cached) {
    key = CacheKey(IPAddr, HWAddr);
    int32_t index = -2;
    {
      std::lock_guard lock(FCache);
      if (const TCoreGroupItemCacheItem* c = FCache.GetItem(key);
          c && c->IdleTicks() == 0 && c->HasIP == HasIP && c->IPAddr == IPAddr && c->HWAddr == HWAddr)
        index = c->Index;
    }
    if (index == -1) return -1;
    if (index >= 0 && index < Items.Count() && TestEntry(index)) return index;
  }
  const int32_t found = FIndex.FirstMatch(IPAddr, HWAddr, HasIP, TestEntry);
  if (cached) {
    std::lock_guard lock(FCache);
    if (FCache.Count() >= kCacheLimit && !FCache.ContainsKey(key)) FCache.Clear();
    TCoreGroupItemCacheItem& c = FCache.GetOrCreate(key);
    c.IPAddr = IPAddr;
    c.HWAddr = HWAddr;
    c.HasIP = HasIP;
    c.Index = found;
    c.Touch();
  }
  return found;
}

}  // namespace qs
