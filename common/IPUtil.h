#pragma once
// Address values of the whole system: IPv4/IPv6 addresses (TIPAddr), Ethernet hardware
// addresses (THWAddr), a list of IP addresses with the machine's own addresses (TIPAddrList),
// and their text forms, comparisons and range tests.
//
// All address types are trivially copyable value records. Every constructor and Clear zero the
// whole record first, so equal addresses have equal bytes: lists, hash keys and the engine's
// caches compare and hash the raw bytes (20 for TIPAddr, 6 for THWAddr).
//
// With QS_CONSOLE_ASSERTS defined (the console build) the record operations also check that
// Ver holds atIPv4 or atIPv6 and that hardware-address byte indexes are 0 to 5, raising
// EAssertionFailed "Assertion failure (common\IPUtil, line N)". Without it (the core) any other
// Ver is treated as not equal, not in range and not empty.
//
// Thread safety: the records are values; the free functions keep no state.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qs {

static_assert(std::endian::native == std::endian::little,
              "TIn6_addr's Lo/Hi views and the stored byte orders assume a little-endian machine");

// A failed consistency check of the console build.
class EAssertionFailed : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

enum TAddrType : uint8_t { atIPv4 = 0, atIPv6 = 1 };

// 16 bytes of an IPv6 address exactly as on the wire (network byte order), with overlapping
// views. Lo is bytes 0 to 7 read as a little-endian number, Hi bytes 8 to 15.
//
// The operators treat the record as one unsigned 128-bit number with upper half Hi and lower
// half Lo (Hi compared first). That is not the numeric order of the address; see
// CompareIPAddr for that.
//
// Aligned to 4 so that TIPAddr is the 20-byte record the caches hash; do not bind references
// to the 64-bit views.
struct __attribute__((packed, aligned(4))) TIn6_addr {
  union {
    uint8_t Byte[16];
    uint16_t Word[8];      // each group still in network byte order
    uint32_t LongWord[4];
    uint64_t UInt64[2];
    struct {
      uint64_t Lo;
      uint64_t Hi;
    };
  };

  constexpr TIn6_addr() : Byte{} {}
  static constexpr TIn6_addr FromHiLo(uint64_t hi, uint64_t lo) {
    TIn6_addr a;
    a.Lo = lo;
    a.Hi = hi;
    return a;
  }

  friend bool operator==(const TIn6_addr& A, const TIn6_addr& B) { return A.Hi == B.Hi && A.Lo == B.Lo; }
  friend bool operator>(const TIn6_addr& A, const TIn6_addr& B) {
    return A.Hi > B.Hi || (A.Hi == B.Hi && A.Lo > B.Lo);
  }
  friend bool operator<(const TIn6_addr& A, const TIn6_addr& B) { return B > A; }
  friend bool operator>=(const TIn6_addr& A, const TIn6_addr& B) { return !(B > A); }
  friend bool operator<=(const TIn6_addr& A, const TIn6_addr& B) { return !(A > B); }
  friend TIn6_addr operator~(const TIn6_addr& A) { return FromHiLo(~A.Hi, ~A.Lo); }
  friend TIn6_addr operator&(const TIn6_addr& A, const TIn6_addr& B) {
    return FromHiLo(A.Hi & B.Hi, A.Lo & B.Lo);
  }
  friend TIn6_addr operator|(const TIn6_addr& A, const TIn6_addr& B) {
    return FromHiLo(A.Hi | B.Hi, A.Lo | B.Lo);
  }
};

static_assert(sizeof(TIn6_addr) == 16);
static_assert(alignof(TIn6_addr) == 4);
static_assert(std::is_trivially_copyable_v<TIn6_addr>);

// The 6 bytes of an Ethernet address in wire order.
struct THWAddr {
  using THWBytes = std::array<uint8_t, 6>;
  THWBytes FValue{};

  constexpr THWAddr() = default;
  constexpr explicit THWAddr(const THWBytes& bytes) : FValue(bytes) {}
  // Zero the six bytes, then parse the text as StrToHWAddr does (a malformed text leaves the
  // bytes parsed before the fault).
  explicit THWAddr(const std::string& Value);
  static THWAddr Create(const std::string& Value) { return THWAddr(Value); }

  // Byte 0 to 5.
  uint8_t operator[](int index) const;
  uint8_t& operator[](int index);

  const uint8_t* data() const { return FValue.data(); }

  // The six bytes read as one unsigned 48-bit big-endian number.
  friend bool operator==(const THWAddr& A, const THWAddr& B) { return A.FValue == B.FValue; }
  friend bool operator>(const THWAddr& A, const THWAddr& B) { return A.FValue > B.FValue; }
  friend bool operator<(const THWAddr& A, const THWAddr& B) { return A.FValue < B.FValue; }
};

static_assert(sizeof(THWAddr) == 6);
static_assert(std::is_trivially_copyable_v<THWAddr>);

inline constexpr THWAddr ZeroHWAddr{};
inline constexpr THWAddr BroadcastHWAddr{THWAddr::THWBytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};

// An IPv4 or IPv6 address. Layout: Ver at byte 0, bytes 1 to 3 zero, the address from byte 4
// (V4Addr and V6Addr share that storage; an IPv4 value keeps the other twelve bytes zero).
struct TIPAddr {
  TAddrType Ver;
  uint8_t Reserved[3];
  union {
    uint32_t V4Addr;  // network byte order: the first dotted octet is the lowest byte in memory
    TIn6_addr V6Addr;
  };

  // 0.0.0.0
  TIPAddr() : Ver(atIPv4), Reserved{}, V6Addr() {}
  // Network-order IPv4 value, stored unchanged.
  explicit TIPAddr(uint32_t v4) : TIPAddr() { V4Addr = v4; }
  explicit TIPAddr(const TIn6_addr& v6) : Ver(atIPv6), Reserved{}, V6Addr(v6) {}
  // Text containing ":" is read as IPv6 (a malformed text keeps the groups parsed before the
  // fault), text containing "." as IPv4 (StrToIPv4, unparsable text giving 255.255.255.255);
  // anything else raises EConvertError "Unrecoginised IP address format (%s)".
  explicit TIPAddr(const std::string& IPAddr);

  static TIPAddr Create(uint32_t v4) { return TIPAddr(v4); }
  static TIPAddr Create(const TIn6_addr& v6) { return TIPAddr(v6); }
  static TIPAddr Create(const std::string& text) { return TIPAddr(text); }

  // Zero all bytes: IPv4 0.0.0.0.
  void Clear() { *this = TIPAddr(); }

  // Same Ver and Lo <= self <= Hi in numeric order; false for mixed kinds.
  bool InRange(const TIPAddr& Lo, const TIPAddr& Hi) const;

  // The neighbour cache's hardware address of this address. HWAddr is zeroed, then filled from
  // the cache entry when there is one; true for IPv4 only when the entry is reachable or
  // permanent, for IPv6 when it is in any state but failed or none.
  bool GetHWAddr(THWAddr& HWAddr) const;

  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(this); }

  // Different Ver: never equal; IPv4 by V4Addr; IPv6 by all 128 bits.
  friend bool operator==(const TIPAddr& A, const TIPAddr& B);
  // Numeric order: every IPv4 address below every IPv6 address; IPv4 by the host-order value,
  // IPv6 by the bytes in reading order.
  friend bool operator>(const TIPAddr& A, const TIPAddr& B);
  friend bool operator<(const TIPAddr& A, const TIPAddr& B);
};

static_assert(sizeof(TIPAddr) == 20);
static_assert(alignof(TIPAddr) == 4);
static_assert(offsetof(TIPAddr, Ver) == 0);
static_assert(offsetof(TIPAddr, V4Addr) == 4);
static_assert(offsetof(TIPAddr, V6Addr) == 4);
static_assert(std::is_trivially_copyable_v<TIPAddr>);

// An ordered list of addresses; duplicates allowed; IndexOf and Contains compare raw bytes.
class TIPAddrList {
 public:
  virtual ~TIPAddrList() = default;

  int Count() const { return static_cast<int>(FItems.size()); }
  // REQUIRES: 0 <= index < Count (else EArgumentOutOfRangeException).
  const TIPAddr& operator[](int index) const;
  const TIPAddr& Items(int index) const { return (*this)[index]; }
  int Add(const TIPAddr& addr);
  void Insert(int index, const TIPAddr& addr);
  void Delete(int index);
  // Removes the first equal address; its former index or -1.
  int Remove(const TIPAddr& addr);
  int IndexOf(const TIPAddr& addr) const;
  bool Contains(const TIPAddr& addr) const { return IndexOf(addr) >= 0; }
  void Clear() { FItems.clear(); }

  std::vector<TIPAddr>::const_iterator begin() const { return FItems.begin(); }
  std::vector<TIPAddr>::const_iterator end() const { return FItems.end(); }

  // Clears the list, then appends the addresses of the local machine's interfaces that are up:
  // first the IPv4 ones (if GetIPv4), then the IPv6 ones (if GetIPv6). Nothing is added for a
  // family the system cannot list.
  void GetLocal(bool GetIPv4 = true, bool GetIPv6 = true);

 private:
  std::vector<TIPAddr> FItems;
};

// Dotted decimal of a network-order value (192.168.0.1).
std::string IPv4ToStr(uint32_t addr);
// The resolver's dotted-address parser (inet_addr): decimal, octal and hex parts, one to four
// of them. Unparsable text gives FFFFFFFF (255.255.255.255), never an error.
uint32_t StrToIPv4(const std::string& text);
// True when StrToIPv4 gives neither FFFFFFFF nor 0; value receives that result.
bool IsValidIPv4Str(const std::string& text, uint32_t& value);
bool IsValidIPv4Str(const std::string& text);

// Parses colon-separated hex groups, "::" standing for zero groups. Zeroes Addr first; on
// failure (no or more than 8 pieces, a piece that is not hexadecimal) returns false and keeps
// the groups stored before the fault. A group wider than 16 bits keeps its low 16 bits.
bool StrToIPv6(const std::string& text, TIn6_addr& Addr);
bool IsValidIPv6Str(const std::string& text);
// Mode 0: lower-case hex with the first longest run of zero groups (even a single one)
// written as "::"; mode 1: every group in minimal digits; mode 2 and up: four digits each.
std::string IPv6ToStr(const TIn6_addr& Addr, uint8_t Mode = 0);

// IPv4ToStr or IPv6ToStr mode 0; empty text for an unknown Ver.
std::string IPAddrToStr(const TIPAddr& Addr);
bool IsIPAddrEmpty(const TIPAddr& Addr);
// 1, -1 or 0 in numeric order (see TIPAddr's operators).
int CompareIPAddr(const TIPAddr& A, const TIPAddr& B);

// Twelve hex digits after removing every "-" and ":"; HWAddr is zeroed first and keeps the
// bytes read before a fault.
bool StrToHWAddr(const std::string& text, THWAddr& HWAddr);
bool IsValidHWAddrStr(const std::string& text);
// Upper-case hex pairs; separated by Separator only when it is '-' or ':'.
std::string HWAddrToStr(const THWAddr& HWAddr, char Separator = '\0');
// The six bytes as a big-endian 48-bit number (first byte most significant).
uint64_t HWAddrToUInt64(const THWAddr& HWAddr);
int CompareHWAddr(const THWAddr& A, const THWAddr& B);

// The host name's first label in upper case, at most 15 characters; empty when the system
// cannot tell.
std::string GetLocalComputerName();

// The address hash over the raw record bytes (20 for TIPAddr, 6 for THWAddr). In-memory only.
uint32_t HashOf(const TIPAddr& Addr);
uint32_t HashOf(const THWAddr& Addr);

// The record operations with the console build's checks on (true) or off (false); the
// operations above use the build's setting. Both forms exist in every build so that each can
// be tested.
namespace ipcheck {
template <bool Checked> bool Equal(const TIPAddr& A, const TIPAddr& B);
template <bool Checked> int Compare(const TIPAddr& A, const TIPAddr& B);
template <bool Checked> bool InRange(const TIPAddr& Self, const TIPAddr& Lo, const TIPAddr& Hi);
template <bool Checked> bool IsEmpty(const TIPAddr& Addr);
template <bool Checked> void CheckHWIndex(int index);
}  // namespace ipcheck

}  // namespace qs

template <>
struct std::hash<qs::TIPAddr> {
  size_t operator()(const qs::TIPAddr& a) const noexcept { return qs::HashOf(a); }
};
template <>
struct std::hash<qs::THWAddr> {
  size_t operator()(const qs::THWAddr& a) const noexcept { return qs::HashOf(a); }
};
