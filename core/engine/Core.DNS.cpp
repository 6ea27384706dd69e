/*
 * Watches DNS traffic and builds an address-to-name table that rules can query. SnoopDnsMessage
 * checks the header bytes, parses the message without the lock, then stores a query through
 * RememberQuery or matches a response through TakeQuery. Records of a matched response are walked
 * in message order: aliases go to RememberAlias, addresses to Remember, and both pass their owner
 * name through Resolve so that the name first asked for is stored. LookupName and TestDomain read
 * the result and prolong the entry they find, while Purge ages out the tables and logs what found
 * no room. The tables share one lock; the counters are atomics.
 */
#include "core/engine/Core.DNS.h"

#include <arpa/nameser.h>
#include <resolv.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/Common.Types.h"
#include "core/base/Core.Log.h"
#include "core/base/Core.Timer.h"

namespace qs {

namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCNAME = 5;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kTypeDNAME = 39;
// A DNS header takes 12 bytes, so a shorter message has nothing after it; the check also makes
// reading bytes 2 and 3 valid.
constexpr size_t kMinMessage = 13;

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The labels of an uncompressed wire-form name, folded to lower case and stored top-level first,
// and Key, the folded wire form itself (unambiguous, unlike a text with dots inside labels).
// False when the name runs past Size or holds a compression pointer.
bool NameFromWire(const uint8_t* Wire, size_t Size, TDomainName& Name, std::string& Key) {
  Name.Clear();
  Key.clear();
  size_t at = 0;
  while (at < Size) {
    const uint8_t length = Wire[at];
    if (length == 0) {
      // The zero-length root label is the only successful end. It stays in Key, while the label
      // list gets none for it.
      Key.push_back('\0');
      // Wire order is www, example, com; reversed it is com, example, www, so a domain pattern can
      // be compared as a prefix. Key keeps the wire order.
      std::reverse(Name.Labels.begin(), Name.Labels.end());
      return true;
    }
    // Compression pointers have the two top bits set, so their first byte is at least 192 and
    // fails the 63 limit. The second test keeps the label's bytes inside the buffer.
    if (length > 63 || at + 1 + length > Size) return false;
    std::string label(reinterpret_cast<const char*>(Wire + at + 1), length);
    std::transform(label.begin(), label.end(), label.begin(), LowerASCII);
    Key.push_back(static_cast<char>(length));
    Key += label;
    Name.Labels.push_back(std::move(label));
    at += 1 + length;
  }
  return false;
}

// The owner name of a parsed record (libresolv gives it in presentation form).
bool OwnerName(const ns_rr& RR, TDomainName& Name, std::string& Key) {
  uint8_t wire[NS_MAXCDNAME];
  // Only a negative result is an error: the call also tells fully qualified names from others, and
  // both kinds are accepted.
  if (::ns_name_pton(ns_rr_name(RR), wire, sizeof wire) < 0) return false;
  // The size of the whole buffer is passed, not the length written; the scan stops at the
  // terminating zero label, before any unset bytes.
  return NameFromWire(wire, sizeof wire, Name, Key);
}

// The domain name that a CNAME or DNAME record's data holds (it may point back into the message).
bool TargetName(const ns_msg& Msg, const ns_rr& RR, TDomainName& Name, std::string& Key) {
  uint8_t wire[NS_MAXCDNAME];
  // Unpacking follows compression pointers through the whole message, which is why the message
  // bounds are passed and why NameFromWire then sees plain labels.
  if (::ns_name_unpack(ns_msg_base(Msg), ns_msg_end(Msg), ns_rr_rdata(RR), wire, sizeof wire) < 0) return false;
  return NameFromWire(wire, sizeof wire, Name, Key);
}

// The first question: folded wire name, type and class; false when the message has none.
bool QuestionOf(ns_msg& Msg, std::string& Question) {
  if (ns_msg_count(Msg, ns_s_qd) < 1) return false;
  ns_rr rr;
  if (::ns_parserr(&Msg, ns_s_qd, 0, &rr) < 0) return false;
  TDomainName name;
  if (!OwnerName(rr, name, Question)) return false;
  // Type and class are appended high byte first, so an AAAA question (28) adds 0x00 0x1C.
  // Questions for the same name but different types thus compare unequal.
  const uint16_t type = ns_rr_type(rr), cls = ns_rr_class(rr);
  Question.push_back(static_cast<char>(type >> 8));
  Question.push_back(static_cast<char>(type & 0xFF));
  Question.push_back(static_cast<char>(cls >> 8));
  Question.push_back(static_cast<char>(cls & 0xFF));
  return true;
}

// Hashes the raw bytes of both addresses, the client's port and the identifier. Argument order
// matters: callers must pass the client first, whichever way the frame travels. Different queries
// can share a key, so a hit has to be checked against the stored fields.
uint32_t QueryKey(const TIPAddr& Client, uint16_t ClientPort, const TIPAddr& Server, uint16_t ID) noexcept {
  uint8_t k[2 * sizeof(TIPAddr) + 4] = {};
  std::memcpy(k, &Client, sizeof(TIPAddr));
  std::memcpy(k + sizeof(TIPAddr), &Server, sizeof(TIPAddr));
  std::memcpy(k + 2 * sizeof(TIPAddr), &ClientPort, 2);
  std::memcpy(k + 2 * sizeof(TIPAddr) + 2, &ID, 2);
  return AddressHash(k, sizeof k);
}

}  // namespace

uint32_t DNSAddressKey(const TIPAddr& Addr) noexcept {
  return Addr.Ver == atIPv4 ? Addr.V4Addr : AddressHash(Addr.V6Addr.Byte, sizeof Addr.V6Addr.Byte);
}

TCoreDNSCache::TCoreDNSCache(TCoreDNSCacheLimits Limits) : FLimits(Limits) {}

void TCoreDNSCache::SnoopDnsMessage(const TFrameInfo& Info, std::span<const uint8_t> Message) noexcept {
  if (Message.size() < kMinMessage || !Info.HasPorts()) return;
  const uint8_t flags = Message[2], flags2 = Message[3];
  const bool response = (flags & 0x80) != 0;
  // With header bytes 0x81 0x83, the top bit marks a response, the opcode is (0x81 >> 3) & 0x0F =
  // 0 and the rcode is 3.
  const uint8_t opcode = (flags >> 3) & 0x0F, rcode = flags2 & 0x0F;
  if (opcode != 0) return;
  if (!response && Info.DstPort != kDNSPort) return;
  if (response && Info.SrcPort != kDNSPort) return;
  try {
    ns_msg msg;
    if (::ns_initparse(Message.data(), static_cast<int>(Message.size()), &msg) < 0) return;
    std::string question;
    if (!QuestionOf(msg, question)) return;
    const uint16_t id = ns_msg_id(msg);
    if (!response) {
      RememberQuery(Info, id, std::move(question));
      return;
    }
    // This comes before the rcode test, so an error response also uses up its query. A response
    // whose query expired or was turned away counts as unsolicited too.
    if (!TakeQuery(Info, id, question)) {
      FUnsolicited.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (rcode != 0) return;
    FAnswers.fetch_add(1, std::memory_order_relaxed);

    // TakeQuery takes and releases the lock itself; from here it is held once for all records of
    // the answer.
    std::lock_guard guard(*this);
    TDomainName name, target;
    std::string nameKey, targetKey;
    for (ns_sect section : {ns_s_an, ns_s_ns, ns_s_ar}) {
      const int count = ns_msg_count(msg, section);
      for (int i = 0; i < count; ++i) {
        ns_rr rr;
        // A record that fails to parse ends its section; the remaining sections are still tried,
        // and what was already stored stays.
        if (::ns_parserr(&msg, section, i, &rr) < 0) break;
        const uint16_t type = ns_rr_type(rr);
        if (type != kTypeA && type != kTypeAAAA && type != kTypeCNAME && type != kTypeDNAME) continue;
        if (!OwnerName(rr, name, nameKey)) continue;
        const uint32_t ttl = std::min<uint32_t>(ns_rr_ttl(rr), kMaxTTL);
        // The length test guarantees that the copy reads exactly the record's data; a copy is used
        // because that data may be unaligned.
        if (type == kTypeA && ns_rr_rdlen(rr) == 4) {
          uint32_t v4;
          std::memcpy(&v4, ns_rr_rdata(rr), 4);
          Remember(TIPAddr(v4), nameKey, name, ttl);
        } else if (type == kTypeAAAA && ns_rr_rdlen(rr) == 16) {
          TIn6_addr v6;
          std::memcpy(v6.Byte, ns_rr_rdata(rr), 16);
          Remember(TIPAddr(v6), nameKey, name, ttl);
        } else if ((type == kTypeCNAME || type == kTypeDNAME) && TargetName(msg, rr, target, targetKey)) {
          RememberAlias(targetKey, nameKey, name, ttl);
        }
      }
    }
  } catch (const std::exception&) {
    // Only an allocation can fail here; the message is then not remembered.
  }
}

void TCoreDNSCache::RememberQuery(const TFrameInfo& Info, uint16_t ID, std::string Question) {
  std::lock_guard guard(*this);
  // The sender is the client here; TakeQuery swaps source and destination to arrive at the same
  // key.
  const uint32_t key = QueryKey(Info.SrcIPAddr, Info.SrcPort, Info.DstIPAddr, ID);
  TCoreDNSQueryItem* item = FQueries.GetItem(key);
  if (!item) {
    // A full table is purged of the queries that waited too long, at most once a tick, so a flood
    // of queries costs no more than one purge a second.
    const uint32_t now = TCoreTimer::CurrentTicks();
    if (FQueries.Count() >= FLimits.MaxQueries && now != FLastQueryPurge) {
      FLastQueryPurge = now;
      FQueries.Purge();
    }
    // Tested again because the purge may have made room. A query whose key is already present
    // never gets here, since it needs no new slot.
    if (FQueries.Count() >= FLimits.MaxQueries) {
      FQueriesTurnedAway.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    item = &FQueries.GetOrCreate(key);
  }
  // A repeated query restarts its wait; a different query with the same key replaces the earlier
  // one.
  item->Client = Info.SrcIPAddr;
  item->Server = Info.DstIPAddr;
  item->ClientPort = Info.SrcPort;
  item->ID = ID;
  item->Question = std::move(Question);
  item->Touch();
}

bool TCoreDNSCache::TakeQuery(const TFrameInfo& Info, uint16_t ID, const std::string& Question) {
  std::lock_guard guard(*this);
  const uint32_t key = QueryKey(Info.DstIPAddr, Info.DstPort, Info.SrcIPAddr, ID);
  const TCoreDNSQueryItem* item = FQueries.GetItem(key);
  // Expiry is tested because old entries linger until a purge. A mismatch leaves the entry in
  // place, so a wrong response does not use up the query.
  if (!item || item->IsExpired() || !(item->Client == Info.DstIPAddr) || !(item->Server == Info.SrcIPAddr) ||
      item->ClientPort != Info.DstPort || item->ID != ID || item->Question != Question)
    return false;
  FQueries.Remove(key);
  return true;
}

// Returns a reference either into the alias map or to the argument, so callers copy it before
// changing the map. One step is enough because RememberAlias stores names already resolved.
const TDomainName& TCoreDNSCache::Resolve(const std::string& Key, const TDomainName& Name) {
  const auto it = FAliases.find(Key);
  if (it == FAliases.end()) return Name;
  it->second.LastUsed = TCoreTimer::CurrentTicks();
  return it->second.Name;
}

void TCoreDNSCache::Remember(const TIPAddr& Addr, const std::string& NameKey, const TDomainName& Name, uint32_t TTL) {
  const uint32_t key = DNSAddressKey(Addr);
  TCoreDNSCacheItem* item = FItems.GetItem(key);
  if (!item) {
    // Only a new key needs room; a known address is refreshed even when the table is full.
    if (FItems.Count() >= FLimits.MaxItems) {
      FItemsTurnedAway.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    item = &FItems.GetOrCreate(key);
  }
  // The address is written again because a colliding key may have belonged to another one; the
  // latest answer wins.
  item->Addr = Addr;
  item->Name = Resolve(NameKey, Name);
  item->TTL = TTL;
  item->Touch();
}

void TCoreDNSCache::RememberAlias(const std::string& TargetKey, const std::string& NameKey, const TDomainName& Name,
                                  uint32_t TTL) {
  // A record that names itself would make the name its own alias: nothing to remember.
  if (TargetKey == NameKey) return;
  // Resolving first flattens chains: a CNAME b stores b -> a, then b CNAME c stores c -> a. It
  // must be a copy, since it is moved from below and the entry for b has to keep its name.
  TDomainName asked = Resolve(NameKey, Name);
  auto it = FAliases.find(TargetKey);
  if (it == FAliases.end()) {
    if (static_cast<int>(FAliases.size()) >= FLimits.MaxAliases) {
      FAliasesTurnedAway.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    it = FAliases.emplace(TargetKey, TAlias{}).first;
  }
  it->second.Name = std::move(asked);
  it->second.TTL = TTL;
  it->second.LastUsed = TCoreTimer::CurrentTicks();
}

bool TCoreDNSCache::LookupName(const TIPAddr& Addr, TDomainName& Name, uint32_t* TTL) {
  std::lock_guard guard(*this);
  TCoreDNSCacheItem* item = FItems.GetItem(DNSAddressKey(Addr));
  // The key may be a hash, so the full address decides. On false, Name and TTL are left untouched.
  if (!item || !(item->Addr == Addr)) return false;
  item->Touch();
  Name = item->Name;
  if (TTL) *TTL = item->TTL;
  return true;
}

bool TCoreDNSCache::TestDomain(const TDomainName& Pattern, const TIPAddr& Addr) {
  std::lock_guard guard(*this);
  TCoreDNSCacheItem* item = FItems.GetItem(DNSAddressKey(Addr));
  if (!item || !(item->Addr == Addr)) return false;
  item->Touch();
  return DomainMatches(item->Name, Pattern);
}

void TCoreDNSCache::Purge() {
  // The counters are read once, so the sum compared and the numbers logged agree; later increments
  // wait for the next call.
  const uint64_t items = FItemsTurnedAway.load(std::memory_order_relaxed);
  const uint64_t aliases = FAliasesTurnedAway.load(std::memory_order_relaxed);
  const uint64_t queries = FQueriesTurnedAway.load(std::memory_order_relaxed);
  bool report = false;
  {
    std::lock_guard guard(*this);
    FItems.Purge();
    FQueries.Purge();
    const uint32_t now = TCoreTimer::CurrentTicks();
    // Unsigned subtraction stays right when the tick counter wraps. A TTL of 300 drops the alias
    // after 600 unused ticks; a TTL of 0 drops it at the next purge.
    std::erase_if(FAliases, [now](const auto& Entry) { return now - Entry.second.LastUsed >= 2 * Entry.second.TTL; });
    // The totals only grow, so this holds when something was turned away since the last report:
    // after reporting 10, a sum of 10 is silent and 12 warns.
    report = items + aliases + queries > FReportedTurnedAway;
    if (report) FReportedTurnedAway = items + aliases + queries;
  }
  // Logged outside the lock: the log hook takes locks of its own.
  if (report)
    CoreLog(TLogItemSeverity::isWarning,
            Format("The DNS answer cache is full: %llu addresses, %llu aliases and %llu queries turned away so far",
                   static_cast<unsigned long long>(items), static_cast<unsigned long long>(aliases),
                   static_cast<unsigned long long>(queries)));
}

int TCoreDNSCache::Count() {
  std::lock_guard guard(*this);
  return FItems.Count();
}

// Includes aliases past their lifetime that Purge has not erased yet.
int TCoreDNSCache::AliasCount() {
  std::lock_guard guard(*this);
  return static_cast<int>(FAliases.size());
}

int TCoreDNSCache::QueryCount() {
  std::lock_guard guard(*this);
  return FQueries.Count();
}

// Takes no lock; each counter is read separately, so the values may not belong to one instant.
TCoreDNSCacheStats TCoreDNSCache::Stats() const {
  TCoreDNSCacheStats s;
  s.Answers = FAnswers.load(std::memory_order_relaxed);
  s.Unsolicited = FUnsolicited.load(std::memory_order_relaxed);
  s.ItemsTurnedAway = FItemsTurnedAway.load(std::memory_order_relaxed);
  s.AliasesTurnedAway = FAliasesTurnedAway.load(std::memory_order_relaxed);
  s.QueriesTurnedAway = FQueriesTurnedAway.load(std::memory_order_relaxed);
  return s;
}

}  // namespace qs
