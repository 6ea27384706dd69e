#pragma once
// The service's ordered rule list and the matching of frames against it.
//
// FindRule answers the first rule, in list order, that a frame satisfies, and the rule's stream for
// the frame (Core.RuleStream.h). A cache keyed by the frame's header fields (adapter, direction,
// hardware and IP addresses, EtherType, VLAN, protocol, ports) saves the search for repeated flows
// of lists of more than 5 rules; a hit re-tests the one cached rule.
//
// The search itself tests, in list order, only the rules the frame may satisfy: an index of the
// list by the fields rules test (Core.RuleIndex.h) names them, so a frame that misses the cache
// costs about the same with 10 rules as with 10,000. Its answer, the streams it creates, the
// questions it asks the hooks and what it caches are those of the walk over the whole list, which
// stays as the search of lists of up to kScanMax rules (faster there) and of a list whose index
// could not be built. The index is rebuilt when the list changes (adding, deleting, moving rules,
// ListChanged); a rule's Enabled flag and rates are not part of it and may change at any time.
//
// The cache holds hints only, so it must be emptied (ClearRuleCache) whenever an input of the rule
// test changes in a way that can make an earlier rule match: the list itself (done here), a rule's
// Enabled flag or rate (schedules, validity, quotas), a stream's rate (quotas), an address group,
// the local addresses, the protocols the inspection engine detects, and new DNS answers while the
// list or the groups name domains. A decision in which an earlier rule failed on a domain-name
// test, or on its inspection-class test while the flow was not yet classified, is never cached,
// because those tests change their answer as a name is resolved or a flow is classified.
//
// Thread safety: the list's own re-entrant lock (TCoreLock) guards the rules, their streams,
// buckets and queues; every reader and writer holds it. It is taken after the database lock and
// before the other lists' locks (Core.Types.h). Each part of the rule cache has its own inner lock,
// never held while another lock is taken. FindRule, TestRule and FindStream REQUIRE the list lock;
// RefillStreams, PurgeRuleCache and PurgeConnections take what they need themselves.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Common.Lists.h"
#include "common/Common.Rule.h"
#include "core/engine/Core.Frame.h"
#include "core/engine/Core.RuleIndex.h"
#include "core/engine/Core.RuleStream.h"
#include "core/base/Core.Timer.h"
#include "core/base/Core.Types.h"
#include "driver/ostapi.h"

namespace qs {

class THighPerfTimer;

class TCoreRuleItem : public TCommonRuleItem {
 public:
  // The streams whose queues have held frames since the last dequeue pass, each once, with
  // their order key (stream key, then ID): the pass serves these instead of every stream, in
  // key order. The first WaitingSorted entries are in order; streams that start waiting are
  // appended. Guarded by the list lock. Declared before Streams, so that it outlives them (a
  // stream that is destroyed while listed leaves its entry with a null Stream, which the next
  // pass removes).
  //
  // WakeUs: the moment of the list's refill clock before which the stream cannot release a frame
  // (its bucket cannot cover the frame at the head of either queue before then); 0 when unknown.
  // The pass skips the entry until then without touching the stream, so a pass over many slow
  // streams costs what the few that can send cost. Anything that changes the stream's queues or
  // its rate clears it (see WakeRate for the rule's rate).
  struct TWaitingStream {
    uint64_t Key;
    TCoreRuleStreamItem* Stream;
    uint64_t WakeUs = 0;
  };
  std::vector<TWaitingStream> WaitingStreams;
  size_t WaitingSorted = 0;
  // What the wake-ups of the rule's waiting streams were worked out from, as the dequeue pass
  // last saw it (the rule's rate and how frames are charged): when it has changed, the pass
  // forgets them. A stream's own rate (quota rules) forgets its wake-up itself when it changes.
  struct TWakeRate {
    int32_t In = 0;
    int32_t Out = 0;
    bool Combined = false;
    TRuleRateType Type = TRuleRateType::rtValue;
    bool FloodPenalty = false;
    int32_t FloodThreshold = 0;
    int32_t FloodPadding = 0;
    friend bool operator==(const TWakeRate&, const TWakeRate&) = default;
  };
  TWakeRate WakeRate;
  TCoreRuleStreamList Streams;  // owned
  // Whether the list counts the rule among those that name a domain (the list's bookkeeping,
  // guarded by the list lock).
  bool CountedAsDomainRule = false;
  // The dequeue pass's bookkeeping (the list's, guarded by the list lock): whether the rule is in
  // the list's waiting rules, and its position in the list as the list's last walk for them saw it.
  bool WaitingListed = false;
  size_t WaitingPosition = 0;
  // The refill clock of the list the rule is in (its streams' buckets follow it), null outside
  // a list (the streams are then refilled tick by tick with TCoreRuleStreamItem::Refill).
  TRefillClock* RefillClock = nullptr;
};

// The zero-filled in-memory form of the TFrameInfo fields from Parsed up to and including DstPort.
struct TCoreRuleCacheKey {
  static constexpr size_t kSize = offsetof(TFrameInfo, DstPort) + sizeof(TFrameInfo::DstPort);
  std::array<uint8_t, kSize> Bytes{};

  static TCoreRuleCacheKey Of(const TFrameInfo& Info) noexcept;
  uint32_t Hash() const noexcept;
  friend bool operator==(const TCoreRuleCacheKey&, const TCoreRuleCacheKey&) = default;
};

// One rule-cache entry. The full key is kept so that two flows whose hashes collide never share
// an entry.
class TCoreRuleCacheItem : public TCoreGenericCacheItem {
 public:
  uint32_t Lifetime() const override { return 30; }
  TCoreRuleCacheKey Key;
  int32_t RuleIndex = -1;
  uint32_t RuleID = 0;
};

using TCoreRuleCache = TCoreGenericAssocCache<uint32_t, TCoreRuleCacheItem>;

// The rule cache in parts chosen by the key's low byte, each a cache of its own with its own lock:
// storing the entry of a new flow shifts the entries of one part only. In one sorted array of all
// flows it shifted half of them: some hundreds of entries, most of the cost of a miss, and more
// the more flows a 30-second purge keeps.
class TCoreRuleCacheParts {
 public:
  static constexpr uint32_t kParts = 256;
  TCoreRuleCache& Part(uint32_t Hash) noexcept { return FParts[Hash % kParts]; }
  // Called after an entry was stored in a part.
  void NoteStored() noexcept { FStored.store(true); }
  // Each takes the parts' locks one after another; Clear only when something was stored since the
  // last Clear began, so that the many changes of a list being loaded cost nothing here.
  void Clear();
  void Purge();
  int Count();

 private:
  std::array<TCoreRuleCache, kParts> FParts;
  std::atomic<bool> FStored{false};
};

// What an address group says about an address: one of its entries passes the address test, none
// does, or, for a frame without an IP header, the group holds no entry that can tell (only IP
// entries: the rule address then fails, inverted or not).
enum class TGroupAnswer : uint8_t { gaNoEntry, gaEntry, gaUndecided };

// The answers the rule test needs from other parts of the engine. An empty function answers
// "no": a group has no entries, no DNS answer is known, the inspection engine knows no class.
struct TCoreRuleMatchHooks {
  // The address group's answer for the address (group list, locked by the hook). HasIP is false
  // for a frame without an IP header (IPAddr is then all zero).
  std::function<TGroupAnswer(uint32_t GroupID, const TIPAddr& IPAddr, const THWAddr& HWAddr, bool HasIP)> TestGroup;
  // The DNS answer cache has an entry for the address whose names fall under Pattern; the hook
  // refreshes the entry's last use. Asked for rule addresses and group entries that name a domain.
  std::function<bool(const TDomainName& Pattern, const TIPAddr& IPAddr)> TestDomain;
  // Whether the frame's connection belongs to one of the application classes in Mask. A
  // decision past a rule that answered daNotYet is not cached; past daNoMatch it is.
  std::function<TDPIAnswer(uint32_t Mask, const TFrameInfo& Info, const PACKET_RECORD& Frame)> TestDPIClass;
};

class TCoreRuleList : public TManagedList<TCoreRuleItem>, public TCoreLock {
 public:
  // With a timer, the rule cache purge runs as its job every 30 ticks until the list is destroyed.
  explicit TCoreRuleList(TCoreTimer* Timer = nullptr);
  ~TCoreRuleList() override;

  // Lists of up to this many rules are searched by walking them.
  static constexpr int kScanMax = 6;

  // The first rule the frame satisfies, or -1; Stream receives that rule's stream for the frame
  // (null for -1). Info.AdapterID must be filled. Rebuilds the index first when the list changed
  // since it was built.
  int FindRule(const TFrameInfo& Info, const PACKET_RECORD& Frame, TCoreRuleStreamItem*& Stream);
  // Off: every search walks the whole list, whatever its length (the reference the index is
  // compared with). On by default.
  void SetSearchByIndex(bool Value) noexcept { FSearchByIndex = Value; }
  // Builds the index now if the list changed since it was last built (ListChanged and Move do it
  // themselves). A failure is logged; the list is then walked until its next change.
  void UpdateIndex() noexcept;
  // The index as last built (for the tests' and benchmarks' figures).
  const TCoreRuleIndex& Index() const noexcept { return FIndex; }
  // The test of one rule; on success Stream is the rule's stream for the frame.
  bool TestRule(TCoreRuleItem& Rule, const TFrameInfo& Info, const PACKET_RECORD& Frame,
                TCoreRuleStreamItem*& Stream);
  // One rule address against an IP address and a hardware address. HasIP false: the frame has no
  // IP header, so only "Any" and hardware addresses can pass (a group by its hardware entries);
  // addresses that name IP addresses, ranges, the local host or a domain fail, inverted or not.
  bool TestRuleAddr(const TRuleAddr& Addr, const TIPAddr& IPAddr, const THWAddr& HWAddr, bool HasIP = true) const;
  // The rule's stream for the frame, created (and reported through OnStreamCreated) when missing.
  TCoreRuleStreamItem& FindStream(TCoreRuleItem& Rule, const TFrameInfo& Info);

  void ClearRuleCache();
  // Destroys cache entries unused for 30 ticks (the timer job).
  void PurgeRuleCache();
  int RuleCacheCount();

  // Any change of the list's contents or of rules' fields other than Enabled and the rates:
  // empties the cache, recounts HasDomainRules over every rule and rebuilds the index. Adding,
  // deleting, extracting and moving rules keep the count up to date themselves, at a cost that
  // does not grow with the list, and mark the index for a rebuild on the next search.
  virtual void ListChanged();
  // The fields of one listed rule changed: the same for that rule alone.
  void RuleChanged(TCoreRuleItem& Rule);
  void Move(int CurIndex, int NewIndex);

  // Some rule's source or destination address names a domain. Readable without the list lock
  // (the frame path asks before it takes it).
  bool HasDomainRules() const noexcept { return FHasDomainRules.load(std::memory_order_relaxed); }
  // The group list has domain-name entries (set by the group list when its groups change).
  bool GroupsHaveDomainEntries() const noexcept { return FGroupsHaveDomainEntries.load(std::memory_order_relaxed); }
  // Called after every change of the groups: sets the flag and empties the rule cache, whose
  // decisions may rest on the groups as they were. The caller should hold the list lock, so that
  // no frame is being matched against the old groups meanwhile.
  void SetGroupsHaveDomainEntries(bool Value);

  // One timer tick of Tick: advances the refill clock, which every stream's buckets follow when
  // they are next read, and once a second takes the real-time step of every stream. Takes the
  // list lock. True when some stream has frames waiting for tokens after the tick.
  bool RefillStreams(std::chrono::microseconds Tick, TDateTime Today);
  const TRefillClock& RefillClock() const noexcept { return FRefillClock; }
  // The rules with waiting streams, in list order, for the dequeue pass. Each call brings them up
  // to date: the rules whose first stream started waiting since the last call are merged in by
  // their position, so that a pass costs what its waiting rules cost, however long the list; after
  // the list itself changed (rules added, removed or moved) one walk over it finds them anew.
  // Rules stay until DropIdleWaitingRules. REQUIRES: the list lock.
  std::vector<TCoreRuleItem*>& WaitingRules();
  // Takes the rules that have no waiting streams left off the waiting rules (after a pass has
  // tidied them). REQUIRES: the list lock.
  void DropIdleWaitingRules() noexcept;
  // The waiting streams the last dequeue pass started with, over all rules (the refill timer
  // lengthens its fine period with them, so that passes over many streams stay rare). Any thread.
  void NoteDequeuePass(uint64_t WaitingStreams) noexcept {
    FLastDequeueWaiting.store(WaitingStreams, std::memory_order_relaxed);
  }
  uint64_t LastDequeueWaiting() const noexcept { return FLastDequeueWaiting.load(std::memory_order_relaxed); }

  // The per-stream housekeeping, a job of the core timer every 5 ticks: PurgeConnections at the
  // timer's current tick.
  void StreamHousekeeping();
  // Purges the connection table of every stream of every rule at tick Now, under the list lock;
  // then logs a warning for each stream whose table began turning new connections away (once per
  // spell, with the number turned away so far).
  void PurgeConnections(uint32_t Now);

  // Starts the refill timer on its own thread; it signals Event after every tick. The timer is
  // stopped before the list is destroyed. Raises EHardException when the clock cannot be used.
  void StartRefillTimer(TEvent& Event);
  void StopRefillTimer();
  // The running refill timer, or null.
  const THighPerfTimer* RefillTimer() const noexcept { return FRefillTimer.get(); }

  TCoreRuleMatchHooks Hooks;
  // Called for every new stream, under the list lock, to store it (the stream's ID is set there).
  // A failure is reported through OnLogError with the exception's message; the stream is kept.
  std::function<void(TCoreRuleItem& Rule, TCoreRuleStreamItem& Stream)> OnStreamCreated;
  // Error reports for the event log; without a hook they go to standard error.
  std::function<void(const std::string& Message)> OnLogError;

 protected:
  void ItemAdding(TCoreRuleItem& Item) override;
  void ItemRemoving(TCoreRuleItem& Item) override;

 private:
  enum class TTestResult { trMatch, trFail, trFailUnsettled };
  TTestResult TestRuleEx(TCoreRuleItem& Rule, const TFrameInfo& Info, const PACKET_RECORD& Frame,
                         TCoreRuleStreamItem*& Stream);
  // The address test; Unsettled is set when a failed test may pass later without the rule list
  // changing (a domain name, or a group while groups hold domain names).
  bool TestAddr(const TRuleAddr& Addr, const TIPAddr& IPAddr, const THWAddr& HWAddr, bool HasIP,
                bool& Unsettled) const;
  bool TestAddrSides(const TCoreRuleItem& Rule, const TFrameInfo& Info, bool Reverse, bool& Unsettled) const;
  // The first rule that passes, or -1; Unsettled as for TestRuleEx, over the rules tested before it.
  int SearchList(const TFrameInfo& Info, const PACKET_RECORD& Frame, TCoreRuleStreamItem*& Stream, bool& Unsettled);
  int SearchIndex(const TFrameInfo& Info, const PACKET_RECORD& Frame, TCoreRuleStreamItem*& Stream, bool& Unsettled);
  // The index answers for the list as it is now; rebuilds it first when the list changed.
  bool IndexReady() noexcept;
  void RecountDomainRules();
  void LogError(const std::string& Message);

  TCoreRuleCacheParts FRuleCache;  // a lock per part
  // The index and whether it answers for the list (guarded by the list lock): built, the list
  // changed since (stale), or its last build failed (walk until the next change).
  enum class TIndexState : uint8_t { isBuilt, isStale, isFailed };
  TCoreRuleIndex FIndex;
  TIndexState FIndexState = TIndexState::isStale;
  bool FSearchByIndex = true;
  int FDomainRules = 0;  // rules counted as naming a domain; guarded by the list lock
  std::atomic<bool> FHasDomainRules{false};  // FDomainRules > 0, written under the list lock
  // Written by the group list's owner after a group change, read by the matching.
  std::atomic<bool> FGroupsHaveDomainEntries{false};
  TCoreTimer* FTimer;
  std::unique_ptr<THighPerfTimer> FRefillTimer;
  TRefillClock FRefillClock;         // guarded by the list lock
  // WaitingRules, and the list's Version they were last found for by a walk (the list lock).
  std::vector<TCoreRuleItem*> FWaitingRules;
  uint64_t FWaitingRulesVersion = UINT64_MAX;
  uint64_t FSecondAccumulator = 0;   // us of ticks since the last real-time step; the list lock
  std::atomic<uint64_t> FLastDequeueWaiting{0};
};

}  // namespace qs
