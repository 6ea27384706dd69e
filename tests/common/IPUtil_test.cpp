/*
 * Checks the address records, their text forms, ordering and hashing, and the lookups that ask the
 * local machine. Most tests are tables that also pin what a failed parse leaves behind, because
 * outputs are written even when the result is false. Targets are often filled with a visible
 * pattern first, so a byte or value that was not written shows up. The last tests use the real
 * network state; the one that needs known neighbour entries builds them in a separate namespace
 * within a child process.
 */
#include "common/IPUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <unordered_set>

#include "common/Common.Exceptions.h"

namespace qs {
namespace {

// V4 and V6 do the same: the constructor picks the kind from the text. The names only tell the
// reader which kind to expect.
TIPAddr V4(const char* s) { return TIPAddr(std::string(s)); }
TIPAddr V6(const char* s) { return TIPAddr(std::string(s)); }

TEST(IPAddrRecordTest, ConstructorsZeroEveryByte) {
  // Equal addresses must have equal bytes: the caches hash and compare the raw record.
  TIPAddr dirty;
  // The pattern makes each byte that the following assignment fails to write visible to memcmp.
  std::memset(static_cast<void*>(&dirty), 0xAB, sizeof(dirty));
  dirty = TIPAddr(std::string("10.1.2.3"));
  // inet_addr returns network byte order, so this also shows that the number and text constructors
  // store the same bytes.
  TIPAddr clean(inet_addr("10.1.2.3"));
  EXPECT_EQ(0, std::memcmp(&dirty, &clean, sizeof(TIPAddr)));
  // An IPv4 value fills only the first four of the sixteen address bytes. Leftovers in the rest
  // would make equal addresses differ in the caches.
  for (int i = 8; i < 20; ++i) EXPECT_EQ(0, clean.data()[i]) << "byte " << i;
  EXPECT_EQ(0, clean.data()[1] | clean.data()[2] | clean.data()[3]);

  std::memset(static_cast<void*>(&dirty), 0xCD, sizeof(dirty));
  dirty.Clear();
  TIPAddr zero;
  EXPECT_EQ(0, std::memcmp(&dirty, &zero, sizeof(TIPAddr)));
  EXPECT_EQ(atIPv4, zero.Ver);
  EXPECT_EQ(HashOf(V4("10.1.2.3")), HashOf(clean));
}

TEST(IPAddrRecordTest, TextConstructor) {
  TIPAddr a = V4("192.168.0.1");
  EXPECT_EQ(atIPv4, a.Ver);
  // The octets C0 A8 00 01 lie in memory in text order, which a little-endian machine reads as
  // 0x0100A8C0.
  EXPECT_EQ(0x0100A8C0u, a.V4Addr);  // first octet in the lowest byte
  TIPAddr b = V6("fe80::1");
  EXPECT_EQ(atIPv6, b.Ver);
  // IPv6 bytes also follow the text order, so the final 1 lands in the last byte.
  EXPECT_EQ(0xFE, b.V6Addr.Byte[0]);
  EXPECT_EQ(0x80, b.V6Addr.Byte[1]);
  EXPECT_EQ(0x01, b.V6Addr.Byte[15]);

  // Unparsable dotted text gives the resolver's "none" value, not an error.
  EXPECT_EQ(0xFFFFFFFFu, V4("x.y").V4Addr);
  EXPECT_EQ(atIPv4, V4("x.y").Ver);
  // A malformed IPv6 text keeps the groups parsed before the fault.
  TIPAddr c = V6("1:2:zz::");
  EXPECT_EQ(atIPv6, c.Ver);
  EXPECT_EQ("1:2::", IPAddrToStr(c));

  // This text has neither a dot nor a colon, so its kind cannot be told, and only then does the
  // constructor raise.
  try {
    TIPAddr bad(std::string("abc"));
    FAIL() << "no error";
  } catch (const EConvertError& e) {
    EXPECT_STREQ("Unrecoginised IP address format (abc)", e.what());
  }
}

TEST(IPAddrRecordTest, OrderingTable) {
  struct Row {
    const char* a;
    const char* b;
    int expected;  // CompareIPAddr(a, b)
  } rows[] = {
      {"9.255.255.255", "10.0.0.1", -1},  // numeric, not stored-byte order
      {"10.0.0.1", "9.255.255.255", 1},
      {"1.2.3.4", "1.2.3.4", 0},
      {"255.255.255.255", "::", -1},  // every IPv4 below every IPv6
      {"::", "0.0.0.0", 1},
      {"::1", "::2", -1},
      {"2001:db8::1", "2001:db8::", 1},
      {"1::", "::ffff", 1},           // first group is most significant
      {"0:0:0:1::", "0:0:0:0:ffff::", 1},  // across the 64-bit halves
      {"fe80::1", "fe80::1", 0},
  };
  for (const Row& r : rows) {
    const TIPAddr a(std::string(r.a)), b(std::string(r.b));
    SCOPED_TRACE(std::string(r.a) + " vs " + r.b);
    EXPECT_EQ(r.expected, CompareIPAddr(a, b));
    // The operators must agree with CompareIPAddr, or sorted lists and searches in them would
    // disagree.
    EXPECT_EQ(r.expected < 0, a < b);
    EXPECT_EQ(r.expected > 0, a > b);
    EXPECT_EQ(r.expected == 0, a == b);
  }
}

TEST(IPAddrRecordTest, InRangeTable) {
  struct Row {
    const char* self;
    const char* lo;
    const char* hi;
    bool expected;
  } rows[] = {
      {"10.0.0.5", "10.0.0.1", "10.0.0.10", true},
      {"10.0.0.1", "10.0.0.1", "10.0.0.10", true},
      {"10.0.0.10", "10.0.0.1", "10.0.0.10", true},
      {"10.0.0.11", "10.0.0.1", "10.0.0.10", false},
      {"9.255.255.255", "10.0.0.0", "10.255.255.255", false},
      {"10.0.1.0", "10.0.0.255", "10.0.2.0", true},
      {"10.0.0.5", "::", "ffff::", false},  // mixed kinds: false, no error
      {"::5", "10.0.0.1", "::9", false},
      {"2001:db8::10", "2001:db8::1", "2001:db8::ff", true},
      {"2001:db8:1::", "2001:db8::1", "2001:db8::ff", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.self) + " in " + r.lo + ".." + r.hi);
    EXPECT_EQ(r.expected, TIPAddr(std::string(r.self)).InRange(TIPAddr(std::string(r.lo)), TIPAddr(std::string(r.hi))));
  }
}

TEST(IPAddrRecordTest, UnknownVerWithAndWithoutChecks) {
  TIPAddr odd;
  // The cast gives a Ver that is neither IPv4 nor IPv6, which no text can produce.
  odd.Ver = static_cast<TAddrType>(7);
  const TIPAddr v4 = V4("1.2.3.4");
  // The core build treats another Ver as not equal, not in range, not empty.
  EXPECT_FALSE(ipcheck::Equal<false>(odd, odd));
  EXPECT_FALSE(ipcheck::InRange<false>(odd, odd, odd));
  EXPECT_FALSE(ipcheck::IsEmpty<false>(odd));
  EXPECT_FALSE(ipcheck::Equal<false>(odd, v4));
  // The console build fails an assertion.
  try {
    ipcheck::Equal<true>(odd, v4);
    FAIL() << "no assertion";
  } catch (const EAssertionFailed& e) {
    // rfind with position 0 tests for a prefix, so the rest of the message may change freely.
    EXPECT_EQ(0, std::string(e.what()).rfind("Assertion failure (common\\IPUtil", 0)) << e.what();
  }
  // The odd record is now the last argument, which shows that each operand is checked and not just
  // the first.
  EXPECT_THROW(ipcheck::Compare<true>(v4, odd), EAssertionFailed);
  EXPECT_THROW(ipcheck::InRange<true>(v4, v4, odd), EAssertionFailed);
  EXPECT_THROW(ipcheck::IsEmpty<true>(odd), EAssertionFailed);
  // A hardware address has six bytes, so 0 to 5 are valid; 6 and -1 are the nearest values
  // outside.
  EXPECT_THROW(ipcheck::CheckHWIndex<true>(6), EAssertionFailed);
  EXPECT_THROW(ipcheck::CheckHWIndex<true>(-1), EAssertionFailed);
  EXPECT_NO_THROW(ipcheck::CheckHWIndex<true>(5));
  EXPECT_TRUE(ipcheck::Equal<true>(v4, v4));
}

TEST(IPAddrRecordTest, EmptyAndText) {
  // Empty means all address bytes are zero, for either kind; one bit in the last byte is enough to
  // make it non-empty.
  EXPECT_TRUE(IsIPAddrEmpty(TIPAddr()));
  EXPECT_TRUE(IsIPAddrEmpty(V6("::")));
  EXPECT_FALSE(IsIPAddrEmpty(V6("::1")));
  EXPECT_FALSE(IsIPAddrEmpty(V4("0.0.0.1")));
  EXPECT_EQ("192.168.0.1", IPAddrToStr(V4("192.168.0.1")));
  EXPECT_EQ("2001:db8::1", IPAddrToStr(V6("2001:DB8:0:0:0:0:0:1")));
}

TEST(IPv4TextTest, ParseTable) {
  // hostOrder is the parsed value after ntohl. All zeros and all ones are refused as addresses,
  // the latter because it is also the result for unreadable text. In the short forms the last
  // number fills the remaining bytes, so 10.1 means 10.0.0.1.
  struct Row {
    const char* text;
    uint32_t hostOrder;
    bool valid;
  } rows[] = {
      {"192.168.0.1", 0xC0A80001u, true},
      {"10.0.0.1", 0x0A000001u, true},
      {"0.0.0.0", 0, false},
      {"255.255.255.255", 0xFFFFFFFFu, false},
      {"x.y", 0xFFFFFFFFu, false},
      {"", 0xFFFFFFFFu, false},
      {"1.2.3.256", 0xFFFFFFFFu, false},
      {"10.1", 0x0A000001u, true},       // the resolver's short forms
      {"0x7f.1", 0x7F000001u, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(r.hostOrder, ntohl(StrToIPv4(r.text)));
    // No row yields 1, so an output left unwritten would be noticed. The value is stored for
    // refused texts too.
    uint32_t v = 1;
    EXPECT_EQ(r.valid, IsValidIPv4Str(r.text, v));
    EXPECT_EQ(StrToIPv4(r.text), v);
  }
  EXPECT_EQ("192.168.0.1", IPv4ToStr(htonl(0xC0A80001u)));
  EXPECT_EQ("0.0.0.0", IPv4ToStr(0));
}

TEST(IPv6TextTest, ParseTable) {
  // canonical shows what the target holds even when ok is false, so callers must test the result
  // and not the stored value. In 12345:: the group is cut to 0x2345 and still accepted.
  struct Row {
    const char* text;
    bool ok;
    const char* canonical;  // IPv6ToStr mode 0 of what was stored
  } rows[] = {
      {"::1", true, "::1"},
      {"fe80::", true, "fe80::"},
      {"::", true, "::"},
      {"1:2:3:4:5:6:7:8", true, "1:2:3:4:5:6:7:8"},
      {"::1:2:3:4:5:6:7", false, "::"},        // nine pieces
      {"1:2:3:4:5:6:7:8:9", false, "::"},
      {"12345::", true, "2345::"},              // low 16 bits kept
      {"2001:DB8::ABCD", true, "2001:db8::abcd"},
      {"1:2:zz::", false, "1:2::"},             // groups before the fault remain
      {"1::zz:5", false, "1::5"},               // backward walk stops at the fault
      {"::ffff:1.2.3.4", false, "::"},
      {"", false, "::"},
      {"123456789::", false, "::"},            // wider than 32 bits
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    TIn6_addr a;
    // Starting from all ones proves that the parser clears the target, since otherwise a failed
    // row could not read back as "::".
    a.Lo = a.Hi = ~0ull;
    EXPECT_EQ(r.ok, StrToIPv6(r.text, a));
    EXPECT_EQ(r.ok, IsValidIPv6Str(r.text));
    EXPECT_EQ(r.canonical, IPv6ToStr(a, 0));
  }
}

TEST(IPv6TextTest, FormatModes) {
  // Mode 0 shortens one run of zero groups to "::", mode 1 writes all eight groups without
  // padding, and mode 2 pads each group to four digits.
  struct Row {
    const char* text;
    uint8_t mode;
    const char* expected;
  } rows[] = {
      {"::", 0, "::"},
      {"1::1", 0, "1::1"},
      {"fe80::", 0, "fe80::"},
      {"2001:db8:0:1:1:1:1:1", 0, "2001:db8::1:1:1:1:1"},  // a single zero group is compressed
      {"1:0:0:2:0:0:0:3", 0, "1:0:0:2::3"},                // the longest run wins
      {"1:0:0:2:0:0:3:4", 0, "1::2:0:0:3:4"},              // equal runs: the first wins
      {"1::1", 1, "1:0:0:0:0:0:0:1"},
      {"1::abc", 2, "0001:0000:0000:0000:0000:0000:0000:0abc"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.text) + " mode " + std::to_string(r.mode));
    TIn6_addr a;
    // Formatting is meaningless after a failed parse, so the test stops here.
    ASSERT_TRUE(StrToIPv6(r.text, a));
    EXPECT_EQ(r.expected, IPv6ToStr(a, r.mode));
  }
}

TEST(In6AddrTest, OperatorsAre128BitWithHiUpper) {
  // Hi decides before Lo: small has every Lo bit set and still ranks below big, whose Lo is 0.
  const TIn6_addr small = TIn6_addr::FromHiLo(0, ~0ull);
  const TIn6_addr big = TIn6_addr::FromHiLo(1, 0);
  EXPECT_TRUE(small < big);
  EXPECT_TRUE(big > small);
  EXPECT_TRUE(big >= big);
  EXPECT_TRUE(small <= big);
  EXPECT_FALSE(small == big);
  EXPECT_TRUE(~small == TIn6_addr::FromHiLo(~0ull, 0));
  EXPECT_TRUE((small | big) == TIn6_addr::FromHiLo(1, ~0ull));
  EXPECT_TRUE((small & big) == TIn6_addr());
  // Lo is bytes 0 to 7 as a little-endian number.
  TIn6_addr a;
  // This numeric order is not that of CompareIPAddr. For 1:: the set bit falls into Lo and for
  // ::ffff the set bits fall into Hi, so these operators rank 1:: lower, whereas CompareIPAddr
  // ranks it higher.
  a.Byte[0] = 0x01;
  a.Byte[8] = 0x02;
  EXPECT_EQ(1u, a.Lo);
  EXPECT_EQ(2u, a.Hi);
  EXPECT_EQ(1u, a.UInt64[0]);
}

TEST(HWAddrTest, ParseTable) {
  // Pairs may be joined by dashes, colons or nothing. Text of the wrong shape leaves all zeros,
  // but a bad digit keeps the bytes before it: 00-1A-zz-3C-4D-5E stores 00 and 1A.
  struct Row {
    const char* text;
    bool ok;
    const char* plain;  // HWAddrToStr without separator of what was stored
  } rows[] = {
      {"00-1A-2B-3C-4D-5E", true, "001A2B3C4D5E"},
      {"00:1a:2b:3c:4d:5e", true, "001A2B3C4D5E"},
      {"001A2B3C4D5E", true, "001A2B3C4D5E"},
      {"00-1A-2B-3C-4D", false, "000000000000"},
      {"0011.2233.4455", false, "000000000000"},
      {"00-1A-zz-3C-4D-5E", false, "001A00000000"},
      {"", false, "000000000000"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    // The broadcast value shows that a failed parse clears the target first.
    THWAddr a = BroadcastHWAddr;
    EXPECT_EQ(r.ok, StrToHWAddr(r.text, a));
    EXPECT_EQ(r.ok, IsValidHWAddrStr(r.text));
    EXPECT_EQ(r.plain, HWAddrToStr(a));
    // Unlike the TIPAddr constructor, this one accepts bad text without raising and keeps the same
    // partial bytes.
    EXPECT_EQ(r.plain, HWAddrToStr(THWAddr(std::string(r.text))));
  }
}

TEST(HWAddrTest, TextOrderAndKey) {
  const THWAddr a(std::string("00:1A:2B:3C:4D:5E"));
  EXPECT_EQ("00:1A:2B:3C:4D:5E", HWAddrToStr(a, ':'));
  EXPECT_EQ("00-1A-2B-3C-4D-5E", HWAddrToStr(a, '-'));
  // A dot is not used as a separator here and gives the plain form.
  EXPECT_EQ("001A2B3C4D5E", HWAddrToStr(a, '.'));
  // The first byte becomes the highest of the 48 bits, so comparing keys gives the same order as
  // CompareHWAddr.
  EXPECT_EQ(0x001A2B3C4D5Eull, HWAddrToUInt64(a));
  EXPECT_EQ(0xFFFFFFFFFFFFull, HWAddrToUInt64(BroadcastHWAddr));
  EXPECT_EQ(0u, HWAddrToUInt64(ZeroHWAddr));

  const THWAddr b(std::string("01:00:00:00:00:00"));
  const THWAddr c(std::string("00:FF:FF:FF:FF:FF"));
  EXPECT_TRUE(c < b);  // first byte most significant
  EXPECT_TRUE(b > c);
  EXPECT_EQ(-1, CompareHWAddr(c, b));
  EXPECT_EQ(1, CompareHWAddr(b, c));
  EXPECT_EQ(0, CompareHWAddr(a, a));

  THWAddr d;
  // The address starts as zeros, and index 5 is the last byte, which is the lowest byte of the
  // key.
  d[5] = 0x42;
  EXPECT_EQ(0x42, d[5]);
  EXPECT_EQ(0x42u, HWAddrToUInt64(d));
}

TEST(AddressHashTest, SpreadsSimilarAddresses) {
  // Consecutive addresses, as a subnet's hosts are, must not collide.
  std::unordered_set<uint32_t> hashes;
  for (uint32_t i = 0; i < 4096; ++i) hashes.insert(HashOf(TIPAddr(htonl(0x0A000000u + i))));
  EXPECT_EQ(4096u, hashes.size());
  EXPECT_NE(HashOf(V4("10.0.0.1")), HashOf(V6("a00:1::")));  // Ver takes part
}

TEST(IPAddrListTest, BytewiseSearchAndEdits) {
  TIPAddrList l;
  l.Add(V4("10.0.0.1"));
  l.Add(V6("::1"));
  l.Add(V4("10.0.0.1"));  // duplicates allowed
  EXPECT_EQ(3, l.Count());
  EXPECT_EQ(0, l.IndexOf(V4("10.0.0.1")));
  EXPECT_EQ(1, l.IndexOf(V6("::1")));
  EXPECT_EQ(-1, l.IndexOf(V6("::2")));
  // Remove returns the index it deleted, here the first match. The second copy then moves from
  // index 2 to 1.
  EXPECT_EQ(0, l.Remove(V4("10.0.0.1")));
  EXPECT_EQ(2, l.Count());
  EXPECT_TRUE(l[1] == V4("10.0.0.1"));
  l.Insert(0, V4("1.1.1.1"));
  EXPECT_TRUE(l[0] == V4("1.1.1.1"));
  // The list holds three items again after the insert, so 3 is the first index past the end.
  EXPECT_THROW(l[3], EArgumentOutOfRangeException);
  EXPECT_THROW(l.Delete(-1), EArgumentOutOfRangeException);
}

TEST(LocalMachineTest, LocalAddressesAndName) {
  TIPAddrList l;
  // This documentation address should not be on any real interface, so finding it later would mean
  // the list was not cleared.
  l.Add(V4("203.0.113.99"));
  l.GetLocal(true, true);
  EXPECT_TRUE(l.Contains(V4("127.0.0.1")));
  EXPECT_FALSE(l.Contains(V4("203.0.113.99")));  // cleared first
  // IPv4 addresses come first.
  bool seenV6 = false;
  // Once an IPv6 address has been seen, a later IPv4 one breaks the promised order.
  for (const TIPAddr& a : l) {
    if (a.Ver == atIPv6) seenV6 = true;
    else EXPECT_FALSE(seenV6) << "IPv4 " << IPAddrToStr(a) << " after an IPv6 address";
  }
  // The first flag selects IPv4 and the second IPv6. A machine without IPv6 gives an empty list,
  // and the loop then passes without checking anything.
  l.GetLocal(false, true);
  for (const TIPAddr& a : l) EXPECT_EQ(atIPv6, a.Ver);

  const std::string name = GetLocalComputerName();
  ASSERT_FALSE(name.empty());
  EXPECT_LE(name.size(), 15u);
  EXPECT_EQ(std::string::npos, name.find('.'));
  // The cast is needed because islower is undefined for negative char values.
  for (char c : name) EXPECT_FALSE(std::islower(static_cast<unsigned char>(c))) << name;
}

TEST(LocalMachineTest, NeighbourLookupOfUnknownAddress) {
  // A documentation address is never in the neighbour cache.
  THWAddr hw = BroadcastHWAddr;
  EXPECT_FALSE(V4("192.0.2.77").GetHWAddr(hw));
  // A failed lookup must overwrite the caller's old value, so that a stale hardware address cannot
  // be taken for the answer.
  EXPECT_TRUE(hw == ZeroHWAddr);
  hw = BroadcastHWAddr;
  EXPECT_FALSE(V6("2001:db8::77").GetHWAddr(hw));
  EXPECT_TRUE(hw == ZeroHWAddr);
}

// Fills a fresh network namespace's neighbour cache with entries in known states and reports
// through the child's exit code which lookup went wrong (0: all as expected).
int NeighbourLookupInScratchNamespace() {
  // This changes the namespace of the calling process, so it must run in a child. Code 100 means
  // that the setup was impossible, kept apart from 1 to 4, which name a wrong lookup.
  if (::unshare(CLONE_NEWNET) != 0) return 100;
  // The commands are chained with &&, so the first failure ends the setup with a non-zero status.
  // They inherit the new namespace, and the machine's own neighbour entries stay as they are.
  const char* setup =
      "ip link add qsv0 type veth peer name qsv1 && ip link set qsv0 up && ip link set qsv1 up && "
      "ip neigh add 192.0.2.5 lladdr 02:11:22:33:44:55 dev qsv0 nud permanent && "
      "ip neigh add 192.0.2.6 lladdr 02:11:22:33:44:77 dev qsv0 nud stale && "
      "ip -6 neigh add 2001:db8::5 lladdr 02:11:22:33:44:66 dev qsv0 nud stale";
  if (std::system(setup) != 0) return 100;
  THWAddr hw;
  // The result and the address are tested separately, since a lookup can return false and still
  // fill in hw.
  if (!V4("192.0.2.5").GetHWAddr(hw) || HWAddrToStr(hw) != "021122334455") return 1;
  // A stale IPv4 entry is reported but not trusted.
  if (V4("192.0.2.6").GetHWAddr(hw) || HWAddrToStr(hw) != "021122334477") return 2;
  // IPv6 accepts every state but failed or none.
  if (!V6("2001:db8::5").GetHWAddr(hw) || HWAddrToStr(hw) != "021122334466") return 3;
  // hw still holds the address from the step before, so this also proves that a miss clears it.
  if (V4("192.0.2.99").GetHWAddr(hw) || !(hw == ZeroHWAddr)) return 4;
  return 0;
}

TEST(LocalMachineTest, NeighbourLookupStates) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a scratch network namespace";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // _Exit ends the child at once. A normal return would let it carry on with the remaining tests,
  // and exit would flush output buffers copied from the parent.
  if (pid == 0) std::_Exit(NeighbourLookupInScratchNamespace());
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  // The exit code is only meaningful if the child ended normally and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "cannot create a scratch namespace with a veth pair";
  EXPECT_EQ(0, WEXITSTATUS(status)) << "lookup step that failed";
}

}  // namespace
}  // namespace qs
