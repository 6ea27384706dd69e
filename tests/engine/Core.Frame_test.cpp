#include "core/engine/Core.Frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace qs {
namespace {

using TBytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------------
// Reference checksum, written the textbook way (big-endian words, carries folded at the end),
// independent of the memory-order arithmetic under test.

uint32_t RefSum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += static_cast<uint32_t>(p[n - 1] << 8);
  return sum;
}

uint16_t RefFold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

uint16_t Get16(const TBytes& f, size_t at) { return static_cast<uint16_t>(f[at] << 8 | f[at + 1]); }
void Put16(TBytes& f, size_t at, uint16_t v) {
  f[at] = static_cast<uint8_t>(v >> 8);
  f[at + 1] = static_cast<uint8_t>(v);
}

// The transport checksum a standard stack computes, big-endian.
uint16_t RefTransportChecksum(const TBytes& f, size_t net, bool v6, size_t transport, size_t length, uint8_t proto,
                              size_t checksumAt) {
  TBytes seg(f.begin() + static_cast<long>(transport), f.begin() + static_cast<long>(transport + length));
  seg[checksumAt] = seg[checksumAt + 1] = 0;
  uint32_t sum = 0;
  if (v6) {
    sum = RefSum(&f[net + 8], 32);
    sum += static_cast<uint32_t>(length >> 16) + static_cast<uint32_t>(length & 0xFFFF) + proto;
  } else {
    sum = RefSum(&f[net + 12], 8);
    sum += proto + static_cast<uint32_t>(length);
  }
  uint16_t c = static_cast<uint16_t>(~RefFold(RefSum(seg.data(), seg.size(), sum)));
  if (proto == 17 && c == 0) c = 0xFFFF;
  return c;
}

// ---------------------------------------------------------------------------------------------
// Frame builder

enum class L3 { None, IPv4, IPv6 };

struct TFrameShape {
  int Tags = 0;          // 802.1Q tags in front of the EtherType
  uint16_t VlanID = 0;   // of the outer tag
  uint16_t EtherType = 0x0800;
  L3 Net = L3::IPv4;
  uint8_t Protocol = 6;
  int IPv4Options = 0;   // 32-bit words
  int TCPOptions = 0;    // 32-bit words
  size_t Payload = 0;
};

struct TBuilt {
  TBytes Bytes;
  size_t Net = 0;        // network header start
  size_t Transport = 0;  // transport header start
  size_t PayloadAt = 0;  // transport payload start
};

const uint8_t kDstMac[6] = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x01};
const uint8_t kSrcMac[6] = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x02};
const uint8_t kSrc4[4] = {192, 168, 1, 10};
const uint8_t kDst4[4] = {10, 0, 0, 1};
const uint8_t kSrc6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
const uint8_t kDst6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02};

TBuilt Build(const TFrameShape& s) {
  TBuilt b;
  TBytes& f = b.Bytes;
  f.insert(f.end(), kDstMac, kDstMac + 6);
  f.insert(f.end(), kSrcMac, kSrcMac + 6);
  for (int i = 0; i < s.Tags; ++i) {
    const uint16_t tci = static_cast<uint16_t>((5 << 13) | (i == 0 ? s.VlanID : 7));
    f.insert(f.end(), {0x81, 0x00, static_cast<uint8_t>(tci >> 8), static_cast<uint8_t>(tci)});
  }
  f.push_back(static_cast<uint8_t>(s.EtherType >> 8));
  f.push_back(static_cast<uint8_t>(s.EtherType));
  b.Net = f.size();

  const size_t transportHeader = s.Protocol == 6 ? 20 + 4u * s.TCPOptions : s.Protocol == 17 ? 8 : 8;
  const size_t transportLength = transportHeader + s.Payload;
  if (s.Net == L3::IPv4) {
    const size_t ihl = 20 + 4u * s.IPv4Options;
    TBytes ip(ihl, 0);
    ip[0] = static_cast<uint8_t>(0x40 | (ihl / 4));
    ip[1] = 0x2E;
    ip[2] = static_cast<uint8_t>((ihl + transportLength) >> 8);
    ip[3] = static_cast<uint8_t>(ihl + transportLength);
    ip[4] = 0x1C;
    ip[5] = 0x46;
    ip[6] = 0x40;  // don't fragment
    ip[8] = 64;
    ip[9] = s.Protocol;
    std::memcpy(&ip[12], kSrc4, 4);
    std::memcpy(&ip[16], kDst4, 4);
    for (size_t i = 20; i < ihl; ++i) ip[i] = 1;  // NOP options
    const uint16_t c = static_cast<uint16_t>(~RefFold(RefSum(ip.data(), ip.size())));
    ip[10] = static_cast<uint8_t>(c >> 8);
    ip[11] = static_cast<uint8_t>(c);
    f.insert(f.end(), ip.begin(), ip.end());
  } else if (s.Net == L3::IPv6) {
    TBytes ip(40, 0);
    ip[0] = 0x6B;  // version 6, traffic class B8 ...
    ip[1] = 0x8A;  // ... flow label A....
    ip[2] = 0xBC;
    ip[3] = 0xDE;
    ip[4] = static_cast<uint8_t>(transportLength >> 8);
    ip[5] = static_cast<uint8_t>(transportLength);
    ip[6] = s.Protocol;
    ip[7] = 63;
    std::memcpy(&ip[8], kSrc6, 16);
    std::memcpy(&ip[24], kDst6, 16);
    f.insert(f.end(), ip.begin(), ip.end());
  }
  b.Transport = f.size();
  if (s.Net == L3::None) return b;

  TBytes t(transportHeader, 0);
  if (s.Protocol == 6) {
    Put16(t, 0, 40000);
    Put16(t, 2, 443);
    t[4] = 0x11;  // sequence number
    t[12] = static_cast<uint8_t>((transportHeader / 4) << 4);
    t[13] = 0x18;  // PSH ACK
    Put16(t, 14, 64240);
    for (size_t i = 20; i < transportHeader; ++i) t[i] = 1;
  } else if (s.Protocol == 17) {
    Put16(t, 0, 5353);
    Put16(t, 2, 53);
    Put16(t, 4, static_cast<uint16_t>(transportLength));
  } else {
    std::fill(t.begin(), t.end(), 0x77);
  }
  f.insert(f.end(), t.begin(), t.end());
  b.PayloadAt = f.size();
  for (size_t i = 0; i < s.Payload; ++i) f.push_back(static_cast<uint8_t>(i * 7 + 3));

  if (s.Protocol == 6 || s.Protocol == 17) {
    const size_t at = s.Protocol == 6 ? 16 : 6;
    Put16(f, b.Transport + at,
          RefTransportChecksum(f, b.Net, s.Net == L3::IPv6, b.Transport, transportLength, s.Protocol, at));
  }
  return b;
}

// Parses from a buffer of exactly Length bytes, so that AddressSanitizer sees any read past it.
TFrameInfo ParseExact(const TBytes& frame, size_t length, uint32_t flags = 1) {
  TBytes exact(frame.begin(), frame.begin() + static_cast<long>(length));
  TFrameInfo info;
  ParseFrame(exact, static_cast<uint32_t>(length), flags, info);
  return info;
}

bool SameBytes(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) == 0; }

// ---------------------------------------------------------------------------------------------
// Parse

struct TParseRow {
  const char* Name;
  TFrameShape Shape;
  uint8_t Parsed;
  uint16_t VlanID;
  uint16_t SrcPort, DstPort;
  uint8_t TCPFlags;
};

std::ostream& operator<<(std::ostream& os, const TParseRow& r) { return os << r.Name; }

class ParseTable : public ::testing::TestWithParam<TParseRow> {};

TEST_P(ParseTable, FieldsAreReadFromEveryLayer) {
  const TParseRow& row = GetParam();
  const TBuilt built = Build(row.Shape);
  const TFrameInfo info = ParseExact(built.Bytes, built.Bytes.size(), 2);

  EXPECT_EQ(info.Parsed, row.Parsed);
  EXPECT_EQ(info.DeviceFlags, 2u);
  EXPECT_EQ(info.AdapterID, 0u);
  EXPECT_TRUE(SameBytes(info.DstHWAddr.data(), kDstMac, 6));
  EXPECT_TRUE(SameBytes(info.SrcHWAddr.data(), kSrcMac, 6));
  EXPECT_EQ(info.VlanID, row.VlanID);
  if (row.Shape.Tags <= 1) {
    const uint16_t wire = static_cast<uint16_t>(info.EtherType << 8 | info.EtherType >> 8);
    EXPECT_EQ(wire, row.Shape.EtherType) << "EtherType is kept in network order";
  }
  if (info.HasIP()) {
    EXPECT_EQ(info.Protocol, row.Shape.Protocol);
    if (row.Shape.Net == L3::IPv4) {
      EXPECT_EQ(info.SrcIPAddr.Ver, atIPv4);
      EXPECT_TRUE(SameBytes(&info.SrcIPAddr.V4Addr, kSrc4, 4));
      EXPECT_TRUE(SameBytes(&info.DstIPAddr.V4Addr, kDst4, 4));
      EXPECT_EQ(info.DiffServ, 0x2E);
      EXPECT_EQ(info.HopLimit, 64);
    } else {
      EXPECT_EQ(info.SrcIPAddr.Ver, atIPv6);
      EXPECT_TRUE(SameBytes(info.SrcIPAddr.V6Addr.Byte, kSrc6, 16));
      EXPECT_TRUE(SameBytes(info.DstIPAddr.V6Addr.Byte, kDst6, 16));
      EXPECT_EQ(info.DiffServ, 0x8A);
      EXPECT_EQ(info.HopLimit, 63);
    }
  }
  EXPECT_EQ(info.SrcPort, row.SrcPort);
  EXPECT_EQ(info.DstPort, row.DstPort);
  EXPECT_EQ(info.TCPFlags, row.TCPFlags);
  EXPECT_EQ(info.PayloadOffset, info.HasPorts() ? built.PayloadAt : 0u);
}

constexpr uint8_t kIP = fpIP, kAll = fpIP | fpPorts;

INSTANTIATE_TEST_SUITE_P(
    Frames, ParseTable,
    ::testing::Values(
        TParseRow{"ipv4_tcp", {.Payload = 100}, kAll, 0, 40000, 443, 0x18},
        TParseRow{"ipv4_tcp_options", {.IPv4Options = 2, .TCPOptions = 3, .Payload = 9}, kAll, 0, 40000, 443, 0x18},
        TParseRow{"ipv4_udp", {.Protocol = 17, .Payload = 31}, kAll, 0, 5353, 53, 0},
        TParseRow{"ipv4_icmp", {.Protocol = 1, .Payload = 56}, kIP, 0, 0, 0, 0},
        TParseRow{"ipv4_tcp_vlan", {.Tags = 1, .VlanID = 0xABC, .Payload = 10}, kAll, 0xABC, 40000, 443, 0x18},
        TParseRow{"ipv6_tcp", {.EtherType = 0x86DD, .Net = L3::IPv6, .Payload = 5}, kAll, 0, 40000, 443, 0x18},
        TParseRow{"ipv6_udp_vlan",
                  {.Tags = 1, .VlanID = 42, .EtherType = 0x86DD, .Net = L3::IPv6, .Protocol = 17, .Payload = 3},
                  kAll, 42, 5353, 53, 0},
        TParseRow{"ipv6_hop_by_hop", {.EtherType = 0x86DD, .Net = L3::IPv6, .Protocol = 0, .Payload = 8}, kIP, 0, 0, 0,
                  0},
        TParseRow{"ipv6_fragment", {.EtherType = 0x86DD, .Net = L3::IPv6, .Protocol = 44, .Payload = 8}, kIP, 0, 0, 0,
                  0},
        TParseRow{"arp", {.EtherType = 0x0806, .Net = L3::None}, 0, 0, 0, 0, 0},
        TParseRow{"pppoe_discovery", {.EtherType = 0x8863, .Net = L3::None}, 0, 0, 0, 0, 0},
        TParseRow{"pppoe_session", {.EtherType = 0x8864, .Net = L3::None}, 0, 0, 0, 0, 0},
        // Two tags: the inner TPID is taken as the EtherType and nothing above Ethernet is read.
        TParseRow{"double_tagged", {.Tags = 2, .VlanID = 100, .Payload = 10}, 0, 100, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(ParseFrame, DoubleTaggedFrameCarriesTheInnerTPIDAsEtherType) {
  const TBuilt built = Build({.Tags = 2, .VlanID = 100});
  EXPECT_EQ(ParseExact(built.Bytes, built.Bytes.size()).EtherType, kEtherTypeVLAN);
}

TEST(ParseFrame, TaggedFrameGivesTheSameFieldsAsUntaggedPlusItsVlan) {
  const TBuilt plain = Build({.Payload = 20});
  const TBuilt tagged = Build({.Tags = 1, .VlanID = 7, .Payload = 20});
  TFrameInfo a = ParseExact(plain.Bytes, plain.Bytes.size());
  TFrameInfo b = ParseExact(tagged.Bytes, tagged.Bytes.size());
  EXPECT_EQ(b.VlanID, 7);
  EXPECT_EQ(b.PayloadOffset, a.PayloadOffset + 4);
  b.VlanID = 0;
  b.PayloadOffset = a.PayloadOffset;
  EXPECT_TRUE(SameBytes(&a, &b, sizeof(a)));
}

TEST(ParseFrame, TcpWithDataOffsetFiveInA54ByteFrameHasPayloadAt54) {
  const TBuilt built = Build({});
  ASSERT_EQ(built.Bytes.size(), 54u);
  const TFrameInfo info = ParseExact(built.Bytes, 54);
  EXPECT_TRUE(info.HasPorts());
  EXPECT_EQ(info.PayloadOffset, 54);
}

TEST(ParseFrame, NonFirstFragmentIsReadAsIfItBeganWithItsTransportHeader) {
  TBuilt built = Build({.Protocol = 17, .Payload = 40});
  built.Bytes[built.Net + 6] = 0x00;  // fragment offset 185 x 8 bytes
  built.Bytes[built.Net + 7] = 0xB9;
  const TFrameInfo info = ParseExact(built.Bytes, built.Bytes.size());
  EXPECT_TRUE(info.HasPorts());
  EXPECT_EQ(info.SrcPort, 5353);
}

TEST(ParseFrame, RuntFrameKeepsTheAddressesOfItsBuffer) {
  const TBuilt built = Build({});
  TBytes buffer(kMaxFrameSize, 0);
  std::copy(built.Bytes.begin(), built.Bytes.end(), buffer.begin());
  TFrameInfo info;
  ParseFrame(buffer, 10, 1, info);
  EXPECT_EQ(info.Parsed, 0);
  EXPECT_EQ(info.EtherType, 0);
  EXPECT_TRUE(SameBytes(info.DstHWAddr.data(), kDstMac, 6));
  EXPECT_TRUE(SameBytes(info.SrcHWAddr.data(), kSrcMac, 6));
}

// Header lengths that point past the frame or into the header itself stop the parse there.
TEST(ParseFrame, BogusHeaderLengthsStopTheParse) {
  struct Row {
    const char* Name;
    size_t At;  // offset from the network header
    uint8_t Value;
    uint8_t Parsed;
  };
  const Row rows[] = {
      {"ihl_below_5", 0, 0x44, kIP},
      {"ihl_past_end", 0, 0x4F, kIP},
      {"tcp_offset_below_5", 20 + 12, 0x40, kIP},
      {"tcp_offset_past_end", 20 + 12, 0xF0, kIP},
  };
  for (const Row& r : rows) {
    TBuilt built = Build({.Payload = 4});
    built.Bytes[built.Net + r.At] = r.Value;
    const TFrameInfo info = ParseExact(built.Bytes, built.Bytes.size());
    EXPECT_EQ(info.Parsed, r.Parsed) << r.Name;
    EXPECT_EQ(info.PayloadOffset, 0) << r.Name;
  }
}

// Every cut of every kind of frame: the layer flags follow the header boundaries exactly, and the
// bytes past the cut never change the result.
TEST(ParseFrame, TruncationAtEveryLengthStopsAtTheLastWholeHeader) {
  const TFrameShape shapes[] = {
      {.TCPOptions = 2, .Payload = 6},
      {.Tags = 1, .VlanID = 9, .Protocol = 17, .Payload = 6},
      {.EtherType = 0x86DD, .Net = L3::IPv6, .Payload = 6},
      {.Tags = 1, .VlanID = 3, .EtherType = 0x86DD, .Net = L3::IPv6, .Protocol = 17, .Payload = 6},
      {.Protocol = 1, .IPv4Options = 1, .Payload = 6},
  };
  std::mt19937 random(20240531);
  for (size_t s = 0; s < std::size(shapes); ++s) {
    const TBuilt built = Build(shapes[s]);
    const size_t ipFixedHeader = shapes[s].Net == L3::IPv6 ? 40 : 20;  // options are not needed for fpIP
    const size_t transportHeader =
        shapes[s].Protocol == 6 ? 20 + 4u * shapes[s].TCPOptions : shapes[s].Protocol == 17 ? 8 : SIZE_MAX / 2;
    TBytes noisy(kMaxFrameSize);
    for (auto& byte : noisy) byte = static_cast<uint8_t>(random());
    std::copy(built.Bytes.begin(), built.Bytes.end(), noisy.begin());

    for (size_t len = 0; len <= built.Bytes.size(); ++len) {
      const TFrameInfo info = ParseExact(built.Bytes, len);
      uint8_t expected = 0;
      if (len >= built.Net + ipFixedHeader) expected |= fpIP;
      if (len >= built.Transport + transportHeader) expected |= fpPorts;
      ASSERT_EQ(info.Parsed, expected) << "shape " << s << " cut at " << len;
      if (len >= 14) {
        EXPECT_EQ(info.VlanID, len >= 16 && shapes[s].Tags ? shapes[s].VlanID : 0) << "shape " << s << " len " << len;
      }
      if (len >= 12) {
        TFrameInfo inBuffer;
        ParseFrame(noisy, static_cast<uint32_t>(len), 1, inBuffer);
        ASSERT_TRUE(SameBytes(&inBuffer, &info, sizeof(info))) << "shape " << s << " len " << len;
      }
    }
  }
}

TEST(ParseFrame, LengthBeyondTheBufferIsClampedToIt) {
  // The buffer is a view on the first bytes of a longer frame whose headers go on past the view:
  // a length beyond the view must parse exactly as the view's own length does, never reading on.
  for (const TFrameShape& shape : {TFrameShape{.Payload = 10}, TFrameShape{.Protocol = 17, .Payload = 10},
                                   TFrameShape{.EtherType = 0x86DD, .Net = L3::IPv6, .Payload = 10},
                                   TFrameShape{.Tags = 1, .VlanID = 0x123, .Payload = 10}}) {
    const TBuilt built = Build(shape);
    for (size_t cut = 0; cut <= built.Bytes.size(); ++cut) {
      const std::span<const uint8_t> view(built.Bytes.data(), cut);
      TFrameInfo info;
      ParseFrame(view, 0xFFFFFFFF, 1, info);
      const TFrameInfo expected = ParseExact(built.Bytes, cut);
      ASSERT_EQ(info.Parsed, expected.Parsed) << "ethertype " << shape.EtherType << " cut at " << cut;
      ASSERT_TRUE(SameBytes(&info, &expected, sizeof(info))) << "ethertype " << shape.EtherType << " cut at " << cut;
    }
    TFrameInfo whole;
    ParseFrame(built.Bytes, 0xFFFFFFFF, 1, whole);
    EXPECT_TRUE(whole.HasPorts()) << "the whole frame parses to its ports";
  }
}

TEST(VLANTag, TagFunctionsReadTheTPIDAndTheTwelveBitID) {
  TBuilt tagged = Build({.Tags = 1, .VlanID = 0xFFF});
  EXPECT_TRUE(IsVLANTagged(tagged.Bytes));
  EXPECT_EQ(GetVLANId(tagged.Bytes), 0xFFF) << "priority bits are masked off";
  EXPECT_FALSE(IsVLANTagged(Build({}).Bytes));
  EXPECT_FALSE(IsVLANTagged(std::span<const uint8_t>(tagged.Bytes).first(13)));
  EXPECT_EQ(GetVLANId(std::span<const uint8_t>(tagged.Bytes).first(15)), 0);
}

// ---------------------------------------------------------------------------------------------
// Checksums

TEST(Checksum, KnownIPv4HeaderChecksum) {
  // A captured header whose checksum is B861.
  uint8_t header[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                        0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  const uint16_t c = InternetChecksum(header, sizeof(header), 0);
  std::memcpy(header + 10, &c, 2);
  EXPECT_EQ(header[10], 0xB8);
  EXPECT_EQ(header[11], 0x61);
  EXPECT_EQ(InternetChecksum(header, sizeof(header), 0), 0) << "a header with its checksum sums to zero";
}

TEST(Checksum, MatchesTheReferenceForOddLengthsAndSeeds) {
  std::mt19937 random(7);
  for (size_t n : {0u, 1u, 2u, 3u, 17u, 64u, 1499u, 1500u}) {
    TBytes data(n);
    for (auto& byte : data) byte = static_cast<uint8_t>(random());
    const uint32_t seed = random() & 0x3FFFF;
    // The seed is a memory-order sum; the reference works in big-endian words.
    const uint32_t seedBE = RefFold(seed);
    const uint16_t seedSwapped = static_cast<uint16_t>(seedBE << 8 | seedBE >> 8);
    const uint16_t expected = static_cast<uint16_t>(~RefFold(RefSum(data.data(), n, seedSwapped)));
    const uint16_t got = InternetChecksum(data.data(), n, seed);
    const uint8_t* g = reinterpret_cast<const uint8_t*>(&got);
    EXPECT_EQ(static_cast<uint16_t>(g[0] << 8 | g[1]), expected) << "length " << n;
  }
}

TEST(Checksum, PseudoHeaderOfMixedKindsIsZero) {
  const TIPAddr v4(0x0100007Fu);
  TIn6_addr raw;
  raw.Byte[15] = 1;
  const TIPAddr v6(raw);
  EXPECT_EQ(PseudoHeaderSum(v4, v6, 6, 20), 0u);
  EXPECT_EQ(PseudoHeaderSum(v6, v4, 17, 20), 0u);
  EXPECT_NE(PseudoHeaderSum(v4, v4, 6, 20), 0u);
}

// ---------------------------------------------------------------------------------------------
// Write-back

struct TWriteRow {
  const char* Name;
  TFrameShape Shape;
};

std::ostream& operator<<(std::ostream& os, const TWriteRow& r) { return os << r.Name; }

class WriteTable : public ::testing::TestWithParam<TWriteRow> {};

// With unchanged fields the write-back reproduces a standard stack's checksums.
TEST_P(WriteTable, UnchangedFieldsGiveTheStandardChecksums) {
  const TBuilt built = Build(GetParam().Shape);
  TBytes frame = built.Bytes;
  const TFrameInfo info = ParseExact(frame, frame.size());
  // Spoil the checksums so that the write-back has to recompute them.
  if (GetParam().Shape.Net == L3::IPv4) Put16(frame, built.Net + 10, 0xDEAD);
  if (info.HasPorts()) Put16(frame, built.Transport + (info.Protocol == 6 ? 16 : 6), 0xBEEF);
  ASSERT_TRUE(WriteFrame(frame, static_cast<uint32_t>(frame.size()), info));
  EXPECT_EQ(frame, built.Bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, WriteTable,
    ::testing::Values(TWriteRow{"ipv4_tcp", {.Payload = 101}}, TWriteRow{"ipv4_tcp_options", {.IPv4Options = 3, .TCPOptions = 1}},
                      TWriteRow{"ipv4_udp_vlan", {.Tags = 1, .VlanID = 12, .Protocol = 17, .Payload = 77}},
                      TWriteRow{"ipv4_icmp", {.Protocol = 1, .Payload = 12}},
                      TWriteRow{"ipv6_tcp", {.EtherType = 0x86DD, .Net = L3::IPv6, .Payload = 33}},
                      TWriteRow{"ipv6_udp_vlan", {.Tags = 1, .VlanID = 5, .EtherType = 0x86DD, .Net = L3::IPv6, .Protocol = 17, .Payload = 8}},
                      TWriteRow{"arp", {.EtherType = 0x0806, .Net = L3::None}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(WriteFrame, MappedAddressesAndPortsAreWrittenWithValidChecksums) {
  for (bool v6 : {false, true}) {
    for (uint8_t proto : {uint8_t(6), uint8_t(17)}) {
      SCOPED_TRACE(std::string(v6 ? "ipv6 " : "ipv4 ") + (proto == 6 ? "tcp" : "udp"));
      const TBuilt built = Build({.Tags = 1,
                                  .VlanID = 99,
                                  .EtherType = static_cast<uint16_t>(v6 ? 0x86DD : 0x0800),
                                  .Net = v6 ? L3::IPv6 : L3::IPv4,
                                  .Protocol = proto,
                                  .Payload = 45});
      TBytes frame = built.Bytes;
      TFrameInfo info = ParseExact(frame, frame.size());
      if (v6) {
        info.DstIPAddr.V6Addr.Byte[15] = 0x99;
      } else {
        info.DstIPAddr = TIPAddr(0x0A0AA8C0u);  // 192.168.10.10
      }
      info.DstPort = 8080;
      info.SrcHWAddr.FValue[5] = 0x77;
      info.HopLimit = 12;
      ASSERT_TRUE(WriteFrame(frame, static_cast<uint32_t>(frame.size()), info));

      const TFrameInfo again = ParseExact(frame, frame.size());
      EXPECT_TRUE(SameBytes(&again, &info, sizeof(info)));
      EXPECT_TRUE(IsVLANTagged(frame));
      EXPECT_EQ(GetVLANId(frame), 99) << "the tag is left alone";
      const size_t at = proto == 6 ? 16 : 6;
      const size_t length = frame.size() - built.Transport;
      EXPECT_EQ(Get16(frame, built.Transport + at), RefTransportChecksum(frame, built.Net, v6, built.Transport, length, proto, at));
      if (!v6) {
        EXPECT_EQ(RefFold(RefSum(&frame[built.Net], 20)), 0xFFFF) << "IPv4 header checksum verifies";
      }
    }
  }
}

TEST(WriteFrame, UdpChecksumThatComputesToZeroIsSentAsAllOnes) {
  TBuilt built = Build({.Protocol = 17, .Payload = 2});
  TBytes& f = built.Bytes;
  // Choose the last payload word so that the segment sums to FFFF.
  Put16(f, f.size() - 2, 0);
  Put16(f, built.Transport + 6, 0);
  const size_t length = f.size() - built.Transport;
  uint32_t sum = RefSum(&f[built.Net + 12], 8) + 17 + static_cast<uint32_t>(length);
  sum = RefFold(RefSum(&f[built.Transport], length, sum));
  Put16(f, f.size() - 2, static_cast<uint16_t>(0xFFFF - sum));
  const TFrameInfo info = ParseExact(f, f.size());
  ASSERT_TRUE(WriteFrame(f, static_cast<uint32_t>(f.size()), info));
  EXPECT_EQ(Get16(f, built.Transport + 6), 0xFFFF);
}

// Crafted lengths that would make the checksum run past the frame: nothing above Ethernet changes.
TEST(WriteFrame, HeadersOrLengthsPastTheFrameAreNotRewritten) {
  struct Row {
    const char* Name;
    bool V6;
    size_t At;  // offset from the network header
    uint16_t Value;
  };
  const Row rows[] = {
      {"ipv4_total_length", false, 2, 0xFFFF},
      {"ipv4_ihl_past_end", false, 0, 0x4F00},
      {"ipv4_ihl_below_5", false, 0, 0x4300},
      {"ipv4_total_below_tcp_header", false, 2, 20 + 10},
      {"ipv6_payload_length", true, 4, 0x05DC},
  };
  for (const Row& r : rows) {
    const TBuilt built = Build({.EtherType = static_cast<uint16_t>(r.V6 ? 0x86DD : 0x0800),
                                .Net = r.V6 ? L3::IPv6 : L3::IPv4,
                                .Payload = 8});
    TBytes frame = built.Bytes;
    TFrameInfo info = ParseExact(frame, frame.size());
    ASSERT_TRUE(info.HasPorts()) << r.Name;
    frame[built.Net + r.At] = static_cast<uint8_t>(r.Value >> 8);
    if (r.At != 0) frame[built.Net + r.At + 1] = static_cast<uint8_t>(r.Value);
    const TBytes before = frame;
    info.DstPort = 1;
    info.SrcHWAddr.FValue[0] = 0xAA;
    TBytes exact = frame;  // exactly sized: AddressSanitizer catches a checksum loop past the end
    EXPECT_FALSE(WriteFrame(exact, static_cast<uint32_t>(exact.size()), info)) << r.Name;
    EXPECT_EQ(exact[6], 0xAA) << r.Name << ": Ethernet is still written";
    EXPECT_TRUE(std::equal(exact.begin() + 12, exact.end(), before.begin() + 12)) << r.Name;
  }
}

TEST(WriteFrame, AddressKindThatDoesNotMatchTheFrameIsRefused) {
  const TBuilt built = Build({.Payload = 8});
  TBytes frame = built.Bytes;
  TFrameInfo info = ParseExact(frame, frame.size());
  TIn6_addr raw;
  raw.Byte[0] = 0xFE;
  info.DstIPAddr = TIPAddr(raw);
  EXPECT_FALSE(WriteFrame(frame, static_cast<uint32_t>(frame.size()), info));
  EXPECT_EQ(frame, built.Bytes);
}

}  // namespace
}  // namespace qs
