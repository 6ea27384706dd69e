#pragma once
// The DNS answer cache: the engine reads the DNS answers that pass through it on their way to
// clients and remembers, for every answered IPv4 and IPv6 address, the name that was asked for,
// so that rules and group entries that name a domain can match the address.
//
// What is believed: a response counts only when it comes from port 53 and answers a query that
// was seen going the other way, with the same identifier, the same two addresses and ports and
// the same question. Anything else (an unsolicited "answer", a second answer to one query) is
// ignored and counted, so a station cannot bind a name of its choice to an address by sending
// crafted answers. A response must be a standard query's (opcode 0) without error (rcode 0).
//
// Names: every label is folded to ASCII lower case when it is stored, as the rules' patterns are
// when they are set, so WWW.Example.COM falls under example.com.
//
// Records: A and AAAA records remember (record name, time to live) for their address; CNAME and
// DNAME records map their target to the name the client asked for (the alias map), so an address
// answered for an alias target is remembered under the asked name. An address item lives for
// twice its time to live, counted from the answer that last refreshed it or from its last use by
// a rule; the time to live is capped at kMaxTTL first, so no answer makes a binding permanent.
// Alias entries live the same way on their own record's time to live. Time is counted in ticks
// of the core timer (about seconds; TCoreGenericCacheItem).
//
// Bounds: at most Limits.MaxItems addresses, Limits.MaxAliases aliases and Limits.MaxQueries
// queries waiting for their answer. What finds its table full is turned away and counted
// (Stats); the purge reports a spell of turning away once, as a warning.
//
// Thread safety: every operation takes the cache's own lock (an inner lock). Snooping runs on
// the capture threads, lookups inside the rule list lock, the purge on the core timer thread.
// The message is parsed with libresolv before the lock is taken, and the frame is never written.

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>

#include "common/Common.DNS.h"
#include "common/IPUtil.h"
#include "core/base/Core.Types.h"
#include "core/engine/Core.Frame.h"

namespace qs {

inline constexpr uint16_t kDNSPort = 53;

// One answered address.
class TCoreDNSCacheItem : public TCoreGenericCacheItem {
 public:
  uint32_t Lifetime() const override { return 2 * TTL; }
  TIPAddr Addr;      // the full address: IPv6 addresses share keys when their hashes collide
  TDomainName Name;  // the name the client asked for, labels in lower case
  uint32_t TTL = 0;  // seconds, at most kMaxTTL
};

// A query that waits for its answer.
class TCoreDNSQueryItem : public TCoreGenericCacheItem {
 public:
  // Ticks a query waits for its answer; resolvers give up far sooner.
  static constexpr uint32_t kLifetime = 15;
  uint32_t Lifetime() const override { return kLifetime; }
  TIPAddr Client, Server;
  uint16_t ClientPort = 0;
  uint16_t ID = 0;
  std::string Question;  // the question's name (wire form, lower case), type and class
};

struct TCoreDNSCacheLimits {
  int MaxItems = 32768;
  int MaxAliases = 8192;
  int MaxQueries = 4096;
};

// Counts since the cache was created.
struct TCoreDNSCacheStats {
  uint64_t Answers = 0;          // responses believed and read
  uint64_t Unsolicited = 0;      // responses that answered no query seen
  uint64_t ItemsTurnedAway = 0;  // addresses not remembered: the cache was full
  uint64_t AliasesTurnedAway = 0;
  uint64_t QueriesTurnedAway = 0;
};

// The address key: an IPv4 address's own 32-bit value, the hash of the 16 bytes of an IPv6 one.
uint32_t DNSAddressKey(const TIPAddr& Addr) noexcept;

// A name in the cache (N) falls under a rule's pattern (P): P has labels, N has at least as many,
// and the first |P| labels of N, top-level first, equal those of P.
inline bool DomainMatches(const TDomainName& Name, const TDomainName& Pattern) { return Name.IsWithin(Pattern); }

class TCoreDNSCache : public TCoreLock {
 public:
  // Time to live used at most, in seconds: one day, as resolvers cap what they keep.
  static constexpr uint32_t kMaxTTL = 86400;

  explicit TCoreDNSCache(TCoreDNSCacheLimits Limits = {});

  // One DNS message, the UDP payload of a frame to or from port 53; Info gives its addresses and
  // ports. Queries are remembered until answered; a believed answer fills the cache. Never
  // throws; a malformed message is ignored.
  void SnoopDnsMessage(const TFrameInfo& Info, std::span<const uint8_t> Message) noexcept;

  // The name remembered for the address, and the time to live its lifetime rests on; false when
  // there is none. Refreshes the item's last use.
  bool LookupName(const TIPAddr& Addr, TDomainName& Name, uint32_t* TTL = nullptr);
  // The address has an item whose name falls under Pattern (the rule list's TestDomain hook).
  // Finding the item refreshes its last use, whether the name matches or not.
  bool TestDomain(const TDomainName& Pattern, const TIPAddr& Addr);

  // The 60-second job of the core timer: drops the addresses, aliases and waiting queries whose
  // lifetime has run out, and reports a spell of turning away.
  void Purge();

  int Count();
  int AliasCount();
  int QueryCount();
  TCoreDNSCacheStats Stats() const;

 private:
  struct TAlias {
    TDomainName Name;
    uint32_t TTL = 0;
    uint32_t LastUsed = 0;
  };
  struct TRecordName;

  void RememberQuery(const TFrameInfo& Info, uint16_t ID, std::string Question);
  // True when the response answers a waiting query, which it then consumes.
  bool TakeQuery(const TFrameInfo& Info, uint16_t ID, const std::string& Question);
  // REQUIRES: the lock.
  void Remember(const TIPAddr& Addr, const std::string& NameKey, const TDomainName& Name, uint32_t TTL);
  void RememberAlias(const std::string& TargetKey, const std::string& NameKey, const TDomainName& Name,
                     uint32_t TTL);
  // The name the client asked for: the alias map's entry for Key, else Name itself.
  const TDomainName& Resolve(const std::string& Key, const TDomainName& Name);

  const TCoreDNSCacheLimits FLimits;
  TCoreGenericAssocCache<uint32_t, TCoreDNSCacheItem> FItems;     // guarded by this lock
  TCoreGenericAssocCache<uint32_t, TCoreDNSQueryItem> FQueries;   // guarded by this lock
  // Alias target (wire form, lower case) -> the name first asked for.
  std::unordered_map<std::string, TAlias> FAliases;  // guarded by this lock

  std::atomic<uint64_t> FAnswers{0}, FUnsolicited{0}, FItemsTurnedAway{0}, FAliasesTurnedAway{0},
      FQueriesTurnedAway{0};
  uint64_t FReportedTurnedAway = 0;  // guarded by this lock: what the last report covered
  uint32_t FLastQueryPurge = 0;      // guarded by this lock: the tick of the last purge of a full table
};

}  // namespace qs
