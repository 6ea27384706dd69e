#include "driver/Driver.FilterTable.h"

#include <gtest/gtest.h>

#include "tests/driver/DriverTestKit.h"

namespace qs::ostdrv {
namespace {

using namespace qs::testkit;

// Ethernet + IPv6 with the given extension headers (type, 8-byte units beyond the first),
// then a transport header with the ports.
TBytes Ipv6Frame(std::vector<std::pair<uint8_t, uint8_t>> extensions, uint8_t transport, uint16_t dstPort,
                 uint8_t lastSrcByte = 1, uint8_t fragmentByte2 = 0) {
  TBytes f(14 + 40, 0);
  f[12] = 0x86, f[13] = 0xDD;
  f[14] = 0x60;
  f[14 + 8] = 0xFD, f[14 + 23] = lastSrcByte;  // source fd00::xx
  f[14 + 24] = 0xFD, f[14 + 39] = 2;
  size_t nextAt = 14 + 6;
  for (auto [type, units] : extensions) {
    f[nextAt] = type;
    size_t at = f.size();
    f.resize(at + (type == 44 ? 8 : (units + 1u) * 8u), 0);
    if (type != 44) f[at + 1] = units;
    if (type == 44) f[at + 2] = fragmentByte2;
    nextAt = at;
  }
  f[nextAt] = transport;
  size_t th = f.size();
  f.resize(th + 20, 0);
  f[th + 2] = uint8_t(dstPort >> 8), f[th + 3] = uint8_t(dstPort);
  return f;
}

FILTER_ENTRY Ipv6Entry(uint8_t nextHeader, uint16_t portFirst, uint16_t portLast) {
  FILTER_ENTRY e{};
  e.Directions = 3;
  e.Action = 1;
  e.ValidLayers = 2 | 4;
  e.NetKind = 2;
  e.NetValid = 1 | 4;
  FILTER_NET_IPV6 n{};
  n.SrcKind = 2;
  n.SrcAddr[0] = 0xFD, n.SrcAddr[15] = 1;
  n.SrcMaskOrLast[0] = 0xFD, n.SrcMaskOrLast[15] = 0x10;
  n.NextHeader = nextHeader;
  std::memcpy(e.Net, &n, sizeof(n));
  e.TransportKind = 1;
  e.TransportValid = 2;
  e.DstPortFirst = portFirst;
  e.DstPortLast = portLast;
  return e;
}

TEST(FilterTableTest, Ipv6ExtensionWalkAndPorts) {
  struct Row {
    const char* Name;
    TBytes Frame;
    bool Match;
  } rows[] = {
      {"plain UDP", Ipv6Frame({}, 17, 53), true},
      {"hop-by-hop then routing", Ipv6Frame({{0, 0}, {43, 1}}, 17, 53), true},
      {"destination options", Ipv6Frame({{60, 2}}, 17, 53), true},
      {"first fragment", Ipv6Frame({{44, 0}}, 17, 53), true},
      {"later fragment has no ports", Ipv6Frame({{44, 0}}, 17, 53, 1, 0x10), false},
      {"port outside", Ipv6Frame({}, 17, 54), false},
      {"other protocol", Ipv6Frame({}, 6, 53), false},
      {"source outside range", Ipv6Frame({}, 17, 53, 0x11), false},
      {"source at range end", Ipv6Frame({}, 17, 53, 0x10), true},
  };
  FILTER_ENTRY e = Ipv6Entry(17, 53, 53);
  for (const Row& row : rows)
    EXPECT_EQ(MatchEntry(e, row.Frame.data(), static_cast<uint32_t>(row.Frame.size())), row.Match) << row.Name;
}

TEST(FilterTableTest, LinkSubnetAndTcpFlags) {
  FILTER_ENTRY link{};
  link.ValidLayers = 1;
  link.LinkKind = 1;
  link.LinkValid = 1 | 4;
  std::memcpy(link.SrcMac, kPeerMac.data(), 6);
  link.EtherType = 0x0800;
  FILTER_ENTRY subnet{};
  subnet.ValidLayers = 2;
  subnet.NetKind = 1;
  subnet.NetValid = 2 | 4;
  FILTER_NET_IPV4 n{};
  n.DstKind = 1;
  uint8_t net[4] = {192, 168, 1, 0}, mask[4] = {255, 255, 255, 0};
  std::memcpy(n.DstAddr, net, 4);
  std::memcpy(n.DstMaskOrLast, mask, 4);
  n.Protocol = 6;
  std::memcpy(subnet.Net, &n, sizeof(n));
  FILTER_ENTRY syn{};
  syn.ValidLayers = 4;
  syn.TransportKind = 1;
  syn.TransportValid = 4;
  syn.TcpFlags = 0x02;

  struct Row {
    const char* Name;
    const FILTER_ENTRY& Entry;
    TBytes Frame;
    bool Match;
  } rows[] = {
      {"link source and type", link, Ipv4Frame({1, 1, 1, 1}, {2, 2, 2, 2}), true},
      {"link other source", link, Ipv4Frame({1, 1, 1, 1}, {2, 2, 2, 2}, 1, 2, 17, 64, kAdapterMac, kOtherMac), false},
      {"subnet inside, TCP", subnet, Ipv4Frame({1, 1, 1, 1}, {192, 168, 1, 77}, 1, 2, 6), true},
      {"subnet inside, UDP", subnet, Ipv4Frame({1, 1, 1, 1}, {192, 168, 1, 77}, 1, 2, 17), false},
      {"subnet outside", subnet, Ipv4Frame({1, 1, 1, 1}, {192, 168, 2, 77}, 1, 2, 6), false},
      {"SYN flags", syn, Ipv4Frame({1, 1, 1, 1}, {2, 2, 2, 2}, 1, 2, 6, 64, kAdapterMac, kPeerMac, 0x02), true},
      {"ACK flags", syn, Ipv4Frame({1, 1, 1, 1}, {2, 2, 2, 2}, 1, 2, 6, 64, kAdapterMac, kPeerMac, 0x10), false},
      {"flags ignored for UDP", syn, Ipv4Frame({1, 1, 1, 1}, {2, 2, 2, 2}, 1, 2, 17), true},
      {"truncated frame", subnet, TBytes(20, 0), false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(MatchEntry(row.Entry, row.Frame.data(), static_cast<uint32_t>(row.Frame.size())), row.Match)
        << row.Name;
}

TEST(FilterTableTest, FirstMatchWinsAndCountersReset) {
  std::vector<uint8_t> table(4 + 2 * 181, 0);
  table[0] = 2;
  FILTER_ENTRY drop{}, pass{};
  drop.Directions = kDirSend;  // does not apply to received frames
  drop.Action = 2;
  pass.Directions = 3;
  pass.Action = 1;
  std::memcpy(table.data() + 4, &drop, 181);
  std::memcpy(table.data() + 4 + 181, &pass, 181);
  TFilterTable t;
  ASSERT_TRUE(t.Install(table));
  PACKET_RECORD record{};
  record.DeviceFlags = kDirReceive;
  record.Length = 60;
  EXPECT_EQ(t.Lookup(5, record), 1u);
  EXPECT_EQ(record.FilterId, 1u);
  record.DeviceFlags = kDirSend;
  EXPECT_EQ(t.Lookup(5, record), 2u);
  EXPECT_EQ(record.FilterId, 0u);

  std::vector<uint8_t> out(4 + 2 * 181);
  uint32_t bytes = 0;
  ASSERT_TRUE(t.Copy(out, true, bytes));
  FILTER_ENTRY e;
  std::memcpy(&e, out.data() + 4 + 181, 181);
  EXPECT_EQ(uint64_t{e.RecvFrames}, 1u);
  EXPECT_EQ(uint64_t{e.RecvBytes}, 60u);
  ASSERT_TRUE(t.Copy(out, false, bytes));
  std::memcpy(&e, out.data() + 4 + 181, 181);
  EXPECT_EQ(uint64_t{e.RecvFrames}, 0u) << "reset by the previous read";
}

}  // namespace
}  // namespace qs::ostdrv
