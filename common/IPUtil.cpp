#include "common/IPUtil.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <memory>

#include "common/Common.Exceptions.h"
#include "common/Common.Types.h"

namespace qs {

namespace {

#ifdef QS_CONSOLE_ASSERTS
constexpr bool kChecked = true;
#else
constexpr bool kChecked = false;
#endif

[[noreturn]] void AssertionFailure(int line) {
  throw EAssertionFailed(Format("Assertion failure (common\\IPUtil, line %d)", line));
}

#define QS_IPUTIL_ASSERT(Checked, cond) \
  do {                                  \
    if constexpr (Checked)              \
      if (!(cond)) AssertionFailure(__LINE__); \
  } while (0)

bool ValidVer(TAddrType v) { return v == atIPv4 || v == atIPv6; }

uint32_t HostV4(const TIPAddr& a) { return ntohl(a.V4Addr); }

// The IPv6 bytes in reading order as one 128-bit number.
TIn6_addr ReadingOrder(const TIn6_addr& a) {
  return TIn6_addr::FromHiLo(__builtin_bswap64(a.Lo), __builtin_bswap64(a.Hi));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A non-empty run of hex digits that fits 32 bits.
bool ParseHex32(const std::string& s, uint32_t& value) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    const int d = HexDigit(c);
    if (d < 0) return false;
    v = v * 16 + static_cast<unsigned>(d);
    if (v > 0xFFFFFFFFull) return false;
  }
  value = static_cast<uint32_t>(v);
  return true;
}

std::vector<std::string> SplitColons(const std::string& text) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  size_t start = 0;
  for (;;) {
    const size_t colon = text.find(':', start);
    if (colon == std::string::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
}

}  // namespace

namespace ipcheck {

template <bool Checked>
bool Equal(const TIPAddr& A, const TIPAddr& B) {
  QS_IPUTIL_ASSERT(Checked, ValidVer(A.Ver) && ValidVer(B.Ver));
  if (A.Ver != B.Ver) return false;
  if (A.Ver == atIPv4) return A.V4Addr == B.V4Addr;
  if (A.Ver == atIPv6) return A.V6Addr == B.V6Addr;
  return false;
}

template <bool Checked>
int Compare(const TIPAddr& A, const TIPAddr& B) {
  QS_IPUTIL_ASSERT(Checked, ValidVer(A.Ver) && ValidVer(B.Ver));
  if (A.Ver != B.Ver) return A.Ver < B.Ver ? -1 : 1;
  if (A.Ver == atIPv4) {
    const uint32_t a = HostV4(A), b = HostV4(B);
    return a > b ? 1 : (a < b ? -1 : 0);
  }
  if (A.Ver == atIPv6) {
    const TIn6_addr a = ReadingOrder(A.V6Addr), b = ReadingOrder(B.V6Addr);
    return a > b ? 1 : (a < b ? -1 : 0);
  }
  return 0;
}

template <bool Checked>
bool InRange(const TIPAddr& Self, const TIPAddr& Lo, const TIPAddr& Hi) {
  QS_IPUTIL_ASSERT(Checked, ValidVer(Self.Ver) && ValidVer(Lo.Ver) && ValidVer(Hi.Ver));
  if (!ValidVer(Self.Ver) || Self.Ver != Lo.Ver || Self.Ver != Hi.Ver) return false;
  return Compare<false>(Self, Lo) >= 0 && Compare<false>(Self, Hi) <= 0;
}

template <bool Checked>
bool IsEmpty(const TIPAddr& Addr) {
  QS_IPUTIL_ASSERT(Checked, ValidVer(Addr.Ver));
  if (Addr.Ver == atIPv4) return Addr.V4Addr == 0;
  if (Addr.Ver == atIPv6) return Addr.V6Addr.Lo == 0 && Addr.V6Addr.Hi == 0;
  return false;
}

template <bool Checked>
void CheckHWIndex(int index) {
  QS_IPUTIL_ASSERT(Checked, index >= 0 && index <= 5);
  (void)index;
}

template bool Equal<true>(const TIPAddr&, const TIPAddr&);
template bool Equal<false>(const TIPAddr&, const TIPAddr&);
template int Compare<true>(const TIPAddr&, const TIPAddr&);
template int Compare<false>(const TIPAddr&, const TIPAddr&);
template bool InRange<true>(const TIPAddr&, const TIPAddr&, const TIPAddr&);
template bool InRange<false>(const TIPAddr&, const TIPAddr&, const TIPAddr&);
template bool IsEmpty<true>(const TIPAddr&);
template bool IsEmpty<false>(const TIPAddr&);
template void CheckHWIndex<true>(int);
template void CheckHWIndex<false>(int);

}  // namespace ipcheck

// ---- TIPAddr ----

TIPAddr::TIPAddr(const std::string& IPAddr) : TIPAddr() {
  if (IPAddr.find(':') != std::string::npos) {
    Ver = atIPv6;
    StrToIPv6(IPAddr, V6Addr);  // a malformed text keeps what was parsed
  } else if (IPAddr.find('.') != std::string::npos) {
    V4Addr = StrToIPv4(IPAddr);
  } else {
    throw EConvertError(Format("Unrecoginised IP address format (%s)", IPAddr.c_str()));
  }
}

bool operator==(const TIPAddr& A, const TIPAddr& B) { return ipcheck::Equal<kChecked>(A, B); }
bool operator>(const TIPAddr& A, const TIPAddr& B) { return ipcheck::Compare<kChecked>(A, B) > 0; }
bool operator<(const TIPAddr& A, const TIPAddr& B) { return ipcheck::Compare<kChecked>(A, B) < 0; }

bool TIPAddr::InRange(const TIPAddr& Lo, const TIPAddr& Hi) const {
  return ipcheck::InRange<kChecked>(*this, Lo, Hi);
}

bool IsIPAddrEmpty(const TIPAddr& Addr) { return ipcheck::IsEmpty<kChecked>(Addr); }

int CompareIPAddr(const TIPAddr& A, const TIPAddr& B) { return ipcheck::Compare<kChecked>(A, B); }

// ---- Neighbour lookup over rtnetlink ----

namespace {

class TFd {
 public:
  explicit TFd(int fd) : FFd(fd) {}
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  ~TFd() {
    if (FFd >= 0) ::close(FFd);
  }
  int Get() const { return FFd; }
  bool Valid() const { return FFd >= 0; }

 private:
  int FFd;
};

struct TNeighbour {
  bool Found = false;
  uint16_t State = 0;
  THWAddr HWAddr;
};

bool Qualifies(int family, uint16_t state) {
  if (family == AF_INET) return (state & (NUD_REACHABLE | NUD_PERMANENT)) != 0;
  return state != NUD_NONE && (state & NUD_FAILED) == 0;
}

// Dumps the kernel's neighbour table of the family and picks the entry of the address: the
// first whose state qualifies, else the first found.
TNeighbour QueryNeighbour(int family, const void* addr, size_t addrLen) {
  TNeighbour best;
  TFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.Valid()) return best;
  timeval tv{2, 0};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

  struct {
    nlmsghdr nh;
    ndmsg ndm;
  } req{};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
  req.nh.nlmsg_type = RTM_GETNEIGH;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = 1;
  req.ndm.ndm_family = static_cast<uint8_t>(family);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.Get(), &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0)
    return best;

  std::vector<char> buf(32768);
  for (;;) {
    const ssize_t n = ::recv(fd.Get(), buf.data(), buf.size(), 0);
    if (n <= 0) return best;
    int len = static_cast<int>(n);
    // NLMSG_OK without its signed/unsigned comparison.
    auto fits = [](const nlmsghdr* h, int left) {
      return left >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
             h->nlmsg_len <= static_cast<unsigned>(left);
    };
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf.data()); fits(nh, len); nh = NLMSG_NEXT(nh, len)) {
      if (nh->nlmsg_type == NLMSG_DONE || nh->nlmsg_type == NLMSG_ERROR) return best;
      if (nh->nlmsg_type != RTM_NEWNEIGH) continue;
      auto* ndm = static_cast<ndmsg*>(NLMSG_DATA(nh));
      if (ndm->ndm_family != family) continue;
      int attrLen = static_cast<int>(nh->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(ndmsg)));
      const void* dst = nullptr;
      const uint8_t* lladdr = nullptr;
      size_t llLen = 0;
      bool dstMatches = false;
      for (auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(ndm) + NLMSG_ALIGN(sizeof(ndmsg)));
           RTA_OK(rta, attrLen); rta = RTA_NEXT(rta, attrLen)) {
        if (rta->rta_type == NDA_DST) {
          dst = RTA_DATA(rta);
          dstMatches = RTA_PAYLOAD(rta) == addrLen && std::memcmp(dst, addr, addrLen) == 0;
        } else if (rta->rta_type == NDA_LLADDR) {
          lladdr = static_cast<const uint8_t*>(RTA_DATA(rta));
          llLen = RTA_PAYLOAD(rta);
        }
      }
      if (!dstMatches) continue;
      const bool better = !best.Found || (!Qualifies(family, best.State) && Qualifies(family, ndm->ndm_state));
      if (!better) continue;
      best.Found = true;
      best.State = ndm->ndm_state;
      best.HWAddr = THWAddr();
      if (lladdr) std::memcpy(best.HWAddr.FValue.data(), lladdr, std::min<size_t>(llLen, 6));
    }
  }
}

}  // namespace

bool TIPAddr::GetHWAddr(THWAddr& HWAddr) const {
  HWAddr = THWAddr();
  TNeighbour n;
  int family;
  if (Ver == atIPv4) {
    family = AF_INET;
    n = QueryNeighbour(AF_INET, &V4Addr, 4);
  } else if (Ver == atIPv6) {
    family = AF_INET6;
    const TIn6_addr a = V6Addr;
    n = QueryNeighbour(AF_INET6, a.Byte, 16);
  } else {
    return false;
  }
  if (!n.Found) return false;
  HWAddr = n.HWAddr;
  return Qualifies(family, n.State);
}

// ---- THWAddr ----

THWAddr::THWAddr(const std::string& Value) { StrToHWAddr(Value, *this); }

uint8_t THWAddr::operator[](int index) const {
  ipcheck::CheckHWIndex<kChecked>(index);
  return FValue[static_cast<size_t>(index)];
}

uint8_t& THWAddr::operator[](int index) {
  ipcheck::CheckHWIndex<kChecked>(index);
  return FValue[static_cast<size_t>(index)];
}

// ---- TIPAddrList ----

const TIPAddr& TIPAddrList::operator[](int index) const {
  if (index < 0 || index >= Count()) throw EArgumentOutOfRangeException();
  return FItems[static_cast<size_t>(index)];
}

int TIPAddrList::Add(const TIPAddr& addr) {
  FItems.push_back(addr);
  return Count() - 1;
}

void TIPAddrList::Insert(int index, const TIPAddr& addr) {
  if (index < 0 || index > Count()) throw EArgumentOutOfRangeException();
  FItems.insert(FItems.begin() + index, addr);
}

void TIPAddrList::Delete(int index) {
  if (index < 0 || index >= Count()) throw EArgumentOutOfRangeException();
  FItems.erase(FItems.begin() + index);
}

int TIPAddrList::Remove(const TIPAddr& addr) {
  const int i = IndexOf(addr);
  if (i >= 0) Delete(i);
  return i;
}

int TIPAddrList::IndexOf(const TIPAddr& addr) const {
  for (int i = 0; i < Count(); ++i)
    if (std::memcmp(&FItems[static_cast<size_t>(i)], &addr, sizeof(TIPAddr)) == 0) return i;
  return -1;
}

void TIPAddrList::GetLocal(bool GetIPv4, bool GetIPv6) {
  FItems.clear();
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return;
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);
  auto collect = [&](int family) {
    for (const ifaddrs* i = list.get(); i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != family || !(i->ifa_flags & IFF_UP)) continue;
      if (family == AF_INET) {
        FItems.emplace_back(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
      } else {
        TIn6_addr a;
        std::memcpy(a.Byte, reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr.s6_addr, 16);
        FItems.emplace_back(a);
      }
    }
  };
  if (GetIPv4) collect(AF_INET);
  if (GetIPv6) collect(AF_INET6);
}

// ---- Text forms ----

std::string IPv4ToStr(uint32_t addr) {
  in_addr a{};
  a.s_addr = addr;
  char buf[INET_ADDRSTRLEN];
  return ::inet_ntop(AF_INET, &a, buf, sizeof(buf)) ? std::string(buf) : std::string();
}

uint32_t StrToIPv4(const std::string& text) { return ::inet_addr(text.c_str()); }

bool IsValidIPv4Str(const std::string& text, uint32_t& value) {
  value = StrToIPv4(text);
  return value != 0xFFFFFFFFu && value != 0;
}

bool IsValidIPv4Str(const std::string& text) {
  uint32_t scratch;
  return IsValidIPv4Str(text, scratch);
}

bool StrToIPv6(const std::string& text, TIn6_addr& Addr) {
  Addr = TIn6_addr();
  const std::vector<std::string> pieces = SplitColons(text);
  if (pieces.empty() || pieces.size() > 8) return false;  // incorrect number of groups
  // Groups are built in a local copy: Addr may alias packed storage.
  TIn6_addr out;
  bool ok = true;
  auto store = [&](const std::string& piece, int group) {
    uint32_t v;
    if (!ParseHex32(piece, v)) return false;
    out.Word[group] = htons(static_cast<uint16_t>(v));
    return true;
  };
  const int n = static_cast<int>(pieces.size());
  int i = 0;
  for (; i < n && !pieces[static_cast<size_t>(i)].empty(); ++i)
    if (!store(pieces[static_cast<size_t>(i)], i)) {
      ok = false;
      break;
    }
  if (ok && i < n) {
    int group = 7;
    for (int j = n - 1; j > i && !pieces[static_cast<size_t>(j)].empty(); --j, --group)
      if (!store(pieces[static_cast<size_t>(j)], group)) {
        ok = false;
        break;
      }
  }
  Addr = out;
  return ok;
}

bool IsValidIPv6Str(const std::string& text) {
  TIn6_addr scratch;
  return StrToIPv6(text, scratch);
}

std::string IPv6ToStr(const TIn6_addr& Addr, uint8_t Mode) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = ntohs(Addr.Word[i]);
  int runStart = -1, runLen = 0;
  if (Mode == 0) {
    for (int i = 0; i < 8;) {
      if (g[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && g[j] == 0) ++j;
      if (j - i > runLen) {
        runStart = i;
        runLen = j - i;
      }
      i = j;
    }
  }
  std::string s;
  char buf[8];
  for (int i = 0; i < 8;) {
    if (i == runStart) {
      s += i == 0 ? "::" : ":";
      i += runLen;
      continue;
    }
    std::snprintf(buf, sizeof(buf), Mode <= 1 ? "%x" : "%.4x", g[i]);
    s += buf;
    if (i != 7) s += ':';
    ++i;
  }
  return s;  // %x already writes lower case
}

std::string IPAddrToStr(const TIPAddr& Addr) {
  if (Addr.Ver == atIPv4) return IPv4ToStr(Addr.V4Addr);
  if (Addr.Ver == atIPv6) return IPv6ToStr(Addr.V6Addr, 0);
  return std::string();
}

bool StrToHWAddr(const std::string& text, THWAddr& HWAddr) {
  HWAddr = THWAddr();
  std::string digits;
  for (char c : text)
    if (c != '-' && c != ':') digits += c;
  if (digits.size() != 12) return false;
  for (size_t i = 0; i < 6; ++i) {
    const int hi = HexDigit(digits[2 * i]), lo = HexDigit(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    HWAddr.FValue[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

bool IsValidHWAddrStr(const std::string& text) {
  THWAddr scratch;
  return StrToHWAddr(text, scratch);
}

std::string HWAddrToStr(const THWAddr& HWAddr, char Separator) {
  static const char kHex[] = "0123456789ABCDEF";
  const bool sep = Separator == '-' || Separator == ':';
  std::string s;
  for (size_t i = 0; i < 6; ++i) {
    if (sep && i > 0) s += Separator;
    s += kHex[HWAddr.FValue[i] >> 4];
    s += kHex[HWAddr.FValue[i] & 15];
  }
  return s;
}

uint64_t HWAddrToUInt64(const THWAddr& HWAddr) {
  uint64_t v = 0;
  for (uint8_t b : HWAddr.FValue) v = (v << 8) | b;
  return v;
}

int CompareHWAddr(const THWAddr& A, const THWAddr& B) {
  const uint64_t a = HWAddrToUInt64(A), b = HWAddrToUInt64(B);
  return a > b ? 1 : (a < b ? -1 : 0);
}

std::string GetLocalComputerName() {
  char buf[256];
  if (::gethostname(buf, sizeof(buf)) != 0) return std::string();
  buf[sizeof(buf) - 1] = '\0';
  std::string name(buf);
  name = name.substr(0, name.find('.'));
  if (name.size() > 15) name.resize(15);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

uint32_t HashOf(const TIPAddr& Addr) { return AddressHash(&Addr, sizeof(TIPAddr)); }
uint32_t HashOf(const THWAddr& Addr) { return AddressHash(Addr.FValue.data(), Addr.FValue.size()); }

}  // namespace qs
