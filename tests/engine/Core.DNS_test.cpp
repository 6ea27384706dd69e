// The DNS answer cache: which answers it believes, what it remembers for them (names, aliases),
// how long, its bounds, and the domain test that rules and group entries go through.
#include "core/engine/Core.DNS.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "common/Common.Rule.h"
#include "core/base/Core.Timer.h"
#include "core/engine/Core.Rule.h"
#include "tests/engine/DNSTestKit.h"
#include "tests/engine/RuleTestKit.h"
#include "tests/support/Support.Clock.h"

namespace qs {
namespace {

using test::TManualTickClock;

using namespace dnstest;

constexpr const char* kClient = "10.0.0.9";
constexpr const char* kServer = "10.0.0.53";
constexpr uint16_t kClientPort = 40000;
const PACKET_RECORD kEmptyFrame{};

TDomainName Pattern(const std::string& Text) {
  TRuleAddr addr;
  addr.AddrType = TRuleAddrType::atDomainName;
  addr.SetAsString(Text);
  return addr.DomainName;
}

// The members are public because the case lambdas further down reach them through a plain DNSCache
// reference, which protected members would not allow. Some tests also call TearDown and SetUp
// themselves to start again with an empty cache.
class DNSCache : public ::testing::Test {
 public:
  // The raw pointer is taken before the clock moves into the timer, which owns it from then on.
  // The timer is made global and set to tick 1 before the cache is built, so the expiry sums below
  // start from tick 1.
  void SetUp() override {
    auto clock = std::make_unique<TManualTickClock>();
    Clock = clock.get();
    Timer = std::make_unique<TCoreTimer>(std::move(clock));
    TCoreTimer::SetGlobal(Timer.get());
    Clock->AdvanceTo(*Timer, 1);
    Cache = std::make_unique<TCoreDNSCache>(Limits);
  }
  // The cache goes first, while the global timer still exists, and the global pointer is cleared
  // before the timer it points to is freed. Clock dangles from here until the next SetUp.
  void TearDown() override {
    Cache.reset();
    TCoreTimer::SetGlobal(nullptr);
    Timer.reset();
  }
  void At(uint32_t Tick) { Clock->AdvanceTo(*Timer, Tick); }

  void Query(uint16_t ID, const std::string& Name, uint16_t Type = kA, uint16_t Port = kClientPort) {
    Cache->SnoopDnsMessage(UdpInfo(kClient, Port, kServer, 53), TDnsMessage(ID, kQuery).Question(Name, Type).B);
  }
  void Answer(const TDnsMessage& M, uint16_t Port = kClientPort, const char* From = kServer, uint16_t FromPort = 53) {
    Cache->SnoopDnsMessage(UdpInfo(From, FromPort, kClient, Port), M.B);
  }
  // A query and its answer: the answer's records are added by Records.
  void Exchange(uint16_t ID, const std::string& Name, const std::function<void(TDnsMessage&)>& Records) {
    Query(ID, Name);
    // The answer repeats the identifier and the question, without which the cache would refuse it.
    // The question stays the one Query asked, of type A, even where Records adds an AAAA record,
    // so the cache must take an address by the record's type and not by the question's.
    TDnsMessage m(ID, kResponse);
    m.Question(Name);
    Records(m);
    Answer(m);
  }
  bool Matches(const std::string& PatternText, const std::string& Addr) {
    return Cache->TestDomain(Pattern(PatternText), TIPAddr(Addr));
  }
  std::string NameOf(const std::string& Addr) {
    TDomainName name;
    return Cache->LookupName(TIPAddr(Addr), name) ? name.Text() : "(none)";
  }

  TCoreDNSCacheLimits Limits;
  TManualTickClock* Clock = nullptr;
  std::unique_ptr<TCoreTimer> Timer;
  std::unique_ptr<TCoreDNSCache> Cache;
};

TEST_F(DNSCache, AnAnsweredAddressFallsUnderTheAskedNameAndItsParentDomains) {
  Exchange(7, "host.zone.top", [](TDnsMessage& m) { m.A("host.zone.top", 300, "192.0.2.1"); });
  Exchange(8, "v6.zone.top", [](TDnsMessage& m) { m.AAAA("v6.zone.top", 300, "2001:db8::7"); });
  EXPECT_EQ(NameOf("192.0.2.1"), "host.zone.top");
  // A pattern covers itself and the names below it, label by label: otherzone.top shares its last
  // letters with zone.top, but not the label. A pattern longer than the name does not match, nor
  // does the empty one.
  struct {
    const char* Pattern;
    const char* Addr;
    bool Match;
  } cases[] = {
      {"zone.top", "192.0.2.1", true},      {"host.zone.top", "192.0.2.1", true},
      {"top", "192.0.2.1", true},           {"otherzone.top", "192.0.2.1", false},
      {"a.host.zone.top", "192.0.2.1", false}, {"zone.top", "192.0.2.2", false},
      {"zone.top", "2001:db8::7", true},    {"zone.top", "2001:db8::8", false},
      {"", "192.0.2.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Matches(c.Pattern, c.Addr), c.Match) << c.Pattern << " " << c.Addr;
  EXPECT_EQ(Cache->Stats().Answers, 2u);
}

TEST_F(DNSCache, OnlyAnAnswerToAQuerySeenTheOtherWayIsBelieved) {
  struct {
    const char* Why;
    std::function<void(DNSCache&)> Send;
    // False for the answer from port 5353: it is not taken for a DNS answer at all, so the
    // unsolicited count stays at 0.
    bool Counted = true;  // as an unsolicited answer
  } cases[] = {
      {"no query at all", [](DNSCache& t) { t.Answer(TDnsMessage(1, kResponse).Question("a.top").A("a.top", 60, "192.0.2.9")); }},
      {"another identifier",
       [](DNSCache& t) {
         t.Query(1, "a.top");
         t.Answer(TDnsMessage(2, kResponse).Question("a.top").A("a.top", 60, "192.0.2.9"));
       }},
      {"another question",
       [](DNSCache& t) {
         t.Query(1, "a.top");
         t.Answer(TDnsMessage(1, kResponse).Question("b.top").A("b.top", 60, "192.0.2.9"));
       }},
      {"another question type",
       [](DNSCache& t) {
         t.Query(1, "a.top", kAAAA);
         t.Answer(TDnsMessage(1, kResponse).Question("a.top", kA).A("a.top", 60, "192.0.2.9"));
       }},
      {"to another client port",
       [](DNSCache& t) {
         t.Query(1, "a.top");
         t.Answer(TDnsMessage(1, kResponse).Question("a.top").A("a.top", 60, "192.0.2.9"), kClientPort + 1);
       }},
      {"from another server",
       [](DNSCache& t) {
         t.Query(1, "a.top");
         t.Answer(TDnsMessage(1, kResponse).Question("a.top").A("a.top", 60, "192.0.2.9"), kClientPort, "10.0.0.66");
       }},
      {"from a port other than 53",
       [](DNSCache& t) {
         t.Query(1, "a.top");
         t.Answer(TDnsMessage(1, kResponse).Question("a.top").A("a.top", 60, "192.0.2.9"), kClientPort, kServer, 5353);
       },
       false},
      {"the query was answered already",
       [](DNSCache& t) {
         t.Query(1, "a.top");
         t.Answer(TDnsMessage(1, kResponse).Question("a.top").A("a.top", 60, "192.0.2.8"));
         t.Answer(TDnsMessage(1, kResponse).Question("a.top").A("a.top", 60, "192.0.2.9"));
       }},
      {"the query waited too long",
       [](DNSCache& t) {
         t.Query(1, "a.top");
         // The query was sent at tick 1, so it is kLifetime + 1 ticks old here.
         t.At(2 + TCoreDNSQueryItem::kLifetime);
         t.Answer(TDnsMessage(1, kResponse).Question("a.top").A("a.top", 60, "192.0.2.9"));
       }},
  };
  for (const auto& c : cases) {
    // Each case gets a cache of its own: the counters start at zero, so the expected count is
    // exactly 1 or 0, and no query of an earlier case is left waiting.
    TearDown();
    SetUp();
    c.Send(*this);
    EXPECT_EQ(NameOf("192.0.2.9"), "(none)") << c.Why;
    EXPECT_EQ(Cache->Stats().Unsolicited, c.Counted ? 1u : 0u) << c.Why;
  }
}

TEST_F(DNSCache, QueriesErrorsOtherOpcodesAndShortMessagesChangeNothing) {
  // A query whose question section carries an answer-like record is still only a query.
  Cache->SnoopDnsMessage(UdpInfo(kClient, kClientPort, kServer, 53),
                         TDnsMessage(1, kQuery).Question("q.top").A("q.top", 60, "192.0.2.1").B);
  // The query is real, so the answer is refused for its response code alone: 3 says the name does
  // not exist. Opcode 2 below, a status request, is tried the same way.
  Query(2, "nx.top");
  Answer(TDnsMessage(2, kResponse).Question("nx.top").A("nx.top", 60, "192.0.2.2").Rcode(3));
  Query(3, "op.top");
  Answer(TDnsMessage(3, kResponse).Question("op.top").A("op.top", 60, "192.0.2.3").Opcode(2));
  Query(4, "short.top");
  TDnsMessage full(4, kResponse);
  full.Question("short.top").A("short.top", 60, "192.0.2.4");
  // Nothing, a bare 12-byte header, and a message whose last record lacks one byte of its address.
  // In the last one the header and question are whole and match the query, so the cut record
  // itself must be noticed.
  for (size_t n : {size_t{0}, size_t{12}, full.B.size() - 1}) {
    std::vector<uint8_t> cut(full.B.begin(), full.B.begin() + static_cast<long>(n));
    Cache->SnoopDnsMessage(UdpInfo(kServer, 53, kClient, kClientPort), cut);
  }
  EXPECT_EQ(Cache->Count(), 0);
  EXPECT_EQ(Cache->Stats().Answers, 0u);
}

TEST_F(DNSCache, AnAddressAnsweredForAnAliasTargetIsRememberedUnderTheAskedName) {
  // host.zone.top -> edge.cdn.top -> node.edge.net, which has the address.
  Exchange(1, "host.zone.top", [](TDnsMessage& m) {
    // The address record belongs to node.edge.net; following the two aliases back gives
    // edge.cdn.top and then host.zone.top. The names in between are not kept for the address, so
    // cdn.top does not match below.
    m.Alias("host.zone.top", 300, "edge.cdn.top").Alias("edge.cdn.top", 300, "node.edge.net");
    m.A("node.edge.net", 20, "192.0.2.7");
  });
  EXPECT_EQ(NameOf("192.0.2.7"), "host.zone.top");
  EXPECT_TRUE(Matches("zone.top", "192.0.2.7"));
  EXPECT_FALSE(Matches("cdn.top", "192.0.2.7"));
  // A DNAME maps the same way; the record whose owner points back at the question too.
  Exchange(2, "www.old.top", [](TDnsMessage& m) {
    m.Alias("old.top", 300, "new.top", kDNAME).Alias("www.old.top", 300, "www.new.top");
    m.A("www.new.top", 60, "192.0.2.8");
  });
  EXPECT_EQ(NameOf("192.0.2.8"), "www.old.top");
  Exchange(3, "p.top", [](TDnsMessage& m) { m.APointingBack(60, "192.0.2.10"); });
  EXPECT_EQ(NameOf("192.0.2.10"), "p.top");
  // Records of other types are skipped, those of the other sections read.
  Exchange(4, "s.top", [](TDnsMessage& m) { m.Section(3).A("glue.s.top", 60, "192.0.2.11"); });
  EXPECT_EQ(NameOf("192.0.2.11"), "glue.s.top");
}

TEST_F(DNSCache, NamesAndPatternsCompareWithoutRegardToCase) {
  Exchange(1, "WWW.Example.COM", [](TDnsMessage& m) { m.A("WWW.Example.COM", 60, "192.0.2.1"); });
  Exchange(2, "Mixed.Top", [](TDnsMessage& m) {
    m.Alias("MIXED.top", 60, "Edge.CDN.top").A("edge.cdn.TOP", 60, "192.0.2.2");
  });
  EXPECT_EQ(NameOf("192.0.2.1"), "www.example.com");
  EXPECT_TRUE(Matches("example.com", "192.0.2.1"));
  EXPECT_TRUE(Matches("EXAMPLE.Com", "192.0.2.1"));
  EXPECT_TRUE(Matches("mixed.top", "192.0.2.2")) << "the alias target is found whatever its case";
}

TEST_F(DNSCache, AnItemLivesTwiceItsTimeToLiveAfterItsLastRefreshOrUse) {
  Exchange(1, "a.top", [](TDnsMessage& m) { m.A("a.top", 30, "192.0.2.1"); });  // tick 1
  // With a time to live of 30 the idle limit is 60 ticks. Learnt at tick 1, the item is 59 ticks
  // idle here. Matches then counts as a use and moves the start to 60, so tick 119 is again 59
  // idle, and 179 is 60 idle, where Purge removes it.
  At(60);
  Cache->Purge();
  EXPECT_TRUE(Matches("a.top", "192.0.2.1")) << "59 ticks idle: kept, and used now";
  At(119);
  Cache->Purge();
  EXPECT_TRUE(Matches("a.top", "192.0.2.1")) << "59 ticks after the use";
  At(179);
  Cache->Purge();
  EXPECT_FALSE(Matches("a.top", "192.0.2.1")) << "60 ticks after the last use: gone";
  EXPECT_EQ(Cache->Count(), 0);

  // A new answer refreshes the time to live; an absurd one is capped.
  Exchange(2, "b.top", [](TDnsMessage& m) { m.A("b.top", 5, "192.0.2.2"); });
  // The stored 5 is replaced by the new value, cut to kMaxTTL. Doubled for the idle limit,
  // 0xFFFFFFFF would not fit in 32 bits.
  Exchange(3, "b.top", [](TDnsMessage& m) { m.A("b.top", 0xFFFFFFFF, "192.0.2.2"); });
  TDomainName name;
  uint32_t ttl = 0;
  ASSERT_TRUE(Cache->LookupName(TIPAddr("192.0.2.2"), name, &ttl));
  EXPECT_EQ(ttl, TCoreDNSCache::kMaxTTL);
}

TEST_F(DNSCache, AnAliasExpiresOnItsOwnTimeToLive) {
  Exchange(1, "x.top", [](TDnsMessage& m) { m.Alias("x.top", 10, "y.cdn"); });
  EXPECT_EQ(Cache->AliasCount(), 1);
  // 20 ticks after the alias was learnt, twice its time to live of 10. Were it still kept, the
  // address answered next would go under x.top.
  At(21);
  Cache->Purge();
  EXPECT_EQ(Cache->AliasCount(), 0);
  // The target's address, answered later, is its own name now.
  Exchange(2, "y.cdn", [](TDnsMessage& m) { m.A("y.cdn", 60, "192.0.2.5"); });
  EXPECT_EQ(NameOf("192.0.2.5"), "y.cdn");
}

TEST_F(DNSCache, FullTablesTurnAwayAndCount) {
  // The limits are handed over when the cache is built, so it has to be rebuilt after the change.
  // TearDown leaves Limits alone.
  Limits = {.MaxItems = 2, .MaxAliases = 1, .MaxQueries = 2};
  TearDown();
  SetUp();
  Exchange(1, "a.top", [](TDnsMessage& m) {
    m.A("a.top", 60, "192.0.2.1").A("a.top", 60, "192.0.2.2").A("a.top", 60, "192.0.2.3");
    m.Alias("c1.top", 60, "t1.top").Alias("c2.top", 60, "t2.top");
  });
  EXPECT_EQ(Cache->Count(), 2);
  EXPECT_EQ(NameOf("192.0.2.3"), "(none)");
  EXPECT_EQ(Cache->AliasCount(), 1);
  Exchange(2, "a.top", [](TDnsMessage& m) { m.A("a.top", 120, "192.0.2.1"); });
  EXPECT_EQ(Cache->Count(), 2) << "a known address is still refreshed";
  // The exchanges above used up their queries, so the table starts empty: 10 and 11 take the two
  // places and 12 is turned away. The three differ in identifier alone and still count as three
  // queries.
  for (uint16_t id = 10; id < 13; ++id) Query(id, "w.top");
  TCoreDNSCacheStats s = Cache->Stats();
  EXPECT_EQ(s.ItemsTurnedAway, 1u);
  EXPECT_EQ(s.AliasesTurnedAway, 1u);
  EXPECT_EQ(s.QueriesTurnedAway, 1u);
  EXPECT_EQ(Cache->QueryCount(), 2);
}

// The rule list's domain test reaches the cache through its TestDomain hook: a domain rule does
// not match an address before an answer for it was seen, an inverted one does.
TEST_F(DNSCache, ADomainRuleMatchesOnceTheAnswerIsSeen) {
  TCoreRuleList rules;
  rules.Hooks.TestDomain = [this](const TDomainName& P, const TIPAddr& A) { return Cache->TestDomain(P, A); };
  auto rule = ruletest::AnyRule(1);
  rule->DstAddr.AddrType = TRuleAddrType::atDomainName;
  rule->DstAddr.SetAsString("Zone.Top");
  rules.Add(std::move(rule));
  auto inverted = ruletest::AnyRule(2);
  inverted->DstAddr.AddrType = TRuleAddrType::atDomainName;
  inverted->DstAddr.SetAsString("zone.top");
  inverted->DstAddr.Inverted = true;
  rules.Add(std::move(inverted));
  EXPECT_TRUE(rules.HasDomainRules());

  const TFrameInfo f = ruletest::IPFrame(kDirSend, "10.0.0.9", "192.0.2.7");
  // FindRule runs with the list locked, the list itself being the lock. It returns the position in
  // the list and not the ID: 0 is the plain rule, 1 the inverted one.
  auto find = [&] {
    std::lock_guard lock(rules);
    TCoreRuleStreamItem* stream = nullptr;
    return rules.FindRule(f, kEmptyFrame, stream);
  };
  EXPECT_EQ(find(), 1) << "no answer yet: only the inverted rule";
  Exchange(1, "www.zone.top", [](TDnsMessage& m) { m.A("www.zone.top", 60, "192.0.2.7"); });
  EXPECT_EQ(find(), 0);
}

}  // namespace
}  // namespace qs
