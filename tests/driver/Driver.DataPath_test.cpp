#include "driver/Driver.DataPath.h"

#include <gtest/gtest.h>

#include "tests/driver/DriverTestKit.h"

namespace qs::ostdrv {
namespace {

using namespace qs::testkit;

// One IPv4 range entry for both directions with the given action.
std::vector<uint8_t> RangeTable(TIPv4 first, TIPv4 last, uint32_t action, bool source = true) {
  std::vector<uint8_t> table(4 + sizeof(FILTER_ENTRY), 0);
  table[0] = 1;
  FILTER_ENTRY e{};
  e.Directions = 3;
  e.Action = action;
  e.ValidLayers = 2;
  e.NetKind = 1;
  e.NetValid = source ? 1 : 2;
  FILTER_NET_IPV4 n{};
  if (source) {
    n.SrcKind = 2;
    std::memcpy(n.SrcAddr, first.b, 4);
    std::memcpy(n.SrcMaskOrLast, last.b, 4);
  } else {
    n.DstKind = 2;
    std::memcpy(n.DstAddr, first.b, 4);
    std::memcpy(n.DstMaskOrLast, last.b, 4);
  }
  std::memcpy(e.Net, &n, sizeof(n));
  std::memcpy(table.data() + 4, &e, sizeof(e));
  return table;
}

class DataPathTest : public ::testing::Test {
 protected:
  TDriverFixture fx;
  TSimAdapter& eth = fx.AddAdapter();

  void Install(const std::vector<uint8_t>& table) {
    ASSERT_TRUE(SetPacketFilterTable(fx.Api(), table.data(), table.size()));
  }
  FILTER_ENTRY Entry(uint32_t i) {
    std::vector<uint8_t> out(4 + 181 * (i + 1));
    EXPECT_EQ(fx.Ioctl(IOCTL_GET_FILTER_TABLE, nullptr, 0, out.data(), static_cast<uint32_t>(out.size())),
              kStatusSuccess);
    FILTER_ENTRY e;
    std::memcpy(&e, out.data() + 4 + 181 * i, sizeof(e));
    return e;
  }
};

TEST_F(DataPathTest, ModeZeroIsTransparent) {
  eth.ReceiveListsFromWire({SimpleFrame(60), SimpleFrame(61)});
  eth.SendFromStack({SimpleFrame(62)});
  EXPECT_EQ(eth.TakeStackFrames().size(), 2u);
  EXPECT_EQ(eth.IndicateCalls(), 1u) << "passed lists go up as one chain";
  EXPECT_EQ(eth.TakeWireFrames().size(), 1u);
  EXPECT_EQ(fx.QueueSize(eth), 0u);
}

TEST_F(DataPathTest, ModeBitsDecideEachDirection) {
  struct Row {
    uint32_t Mode;
    bool Receive;
    TMac Dst;
    uint32_t Queued;
    uint32_t Passed;
  } rows[] = {
      {0x03, true, kAdapterMac, 1, 0},   {0x03, false, kAdapterMac, 1, 0}, {0x01, true, kAdapterMac, 0, 1},
      {0x02, false, kAdapterMac, 0, 1},  {0x08, true, kAdapterMac, 1, 1},  {0x04, false, kAdapterMac, 1, 1},
      {0x10, true, kOtherMac, 1, 0},     {0x10, true, kAdapterMac, 0, 1},  {0x10, true, kBroadcast, 0, 1},
      {0x12, true, kAdapterMac, 1, 0},   {0x18, true, kAdapterMac, 1, 1},
  };
  for (const Row& row : rows) {
    fx.SetMode(eth, row.Mode);
    TBytes frame = Ipv4Frame({10, 0, 0, 2}, {10, 0, 0, 1}, 1, 2, 17, 64, row.Dst);
    if (row.Receive)
      eth.ReceiveFromWire({frame});
    else
      eth.SendFromStack({frame});
    size_t passed = row.Receive ? eth.TakeStackFrames().size() : eth.TakeWireFrames().size();
    EXPECT_EQ(fx.QueueSize(eth), row.Queued) << "mode " << std::hex << row.Mode << " receive " << row.Receive;
    EXPECT_EQ(passed, row.Passed) << "mode " << std::hex << row.Mode << " receive " << row.Receive;
    FlushAdapterPacketQueue(fx.Api(), static_cast<uint32_t>(fx.HandleOf(eth)));
  }
  EXPECT_EQ(fx.Driver().Pool().CountedInUse(), 0u);
  EXPECT_EQ(fx.Driver().Pool().FreeRecords(), TRecordPool::kPoolSize);
}

TEST_F(DataPathTest, LoopbackRules) {
  struct Row {
    uint32_t Mode;
    TMac Dst;
    bool Passed;
    uint32_t Queued;
  } rows[] = {
      {0x02, kAdapterMac, true, 0},   // looped back frames pass untouched without bit 20
      {0x22, kAdapterMac, false, 1},  // with 20 they are processed
      {0x62, kAdapterMac, false, 0},  // with 20 and 40 unicast ones are dropped
      {0x62, kBroadcast, false, 1},   // but broadcast ones still processed
  };
  for (const Row& row : rows) {
    fx.SetMode(eth, row.Mode);
    TSimListOptions loop;
    loop.Loopback = true;
    eth.ReceiveFromWire({Ipv4Frame({10, 0, 0, 2}, {10, 0, 0, 1}, 1, 2, 17, 64, row.Dst)}, loop);
    EXPECT_EQ(!eth.TakeStackFrames().empty(), row.Passed) << "mode " << std::hex << row.Mode;
    EXPECT_EQ(fx.QueueSize(eth), row.Queued) << "mode " << std::hex << row.Mode;
    FlushAdapterPacketQueue(fx.Api(), static_cast<uint32_t>(fx.HandleOf(eth)));
  }
}

TEST_F(DataPathTest, TableEntryPassesAndCountsFramesInsideItsRange) {
  fx.SetMode(eth, 3);
  Install(RangeTable({10, 0, 0, 200}, {10, 0, 1, 10}, 1));
  struct Row {
    TIPv4 Src;
    bool Inside;
  } rows[] = {
      {{10, 0, 0, 200}, true},  {{10, 0, 0, 250}, true},  // inside as a number, outside byte by byte
      {{10, 0, 1, 5}, true},    {{10, 0, 1, 10}, true},   {{10, 0, 1, 11}, false},
      {{10, 0, 0, 199}, false}, {{10, 1, 0, 5}, false},
  };
  uint64_t inside = 0;
  for (const Row& row : rows) {
    eth.ReceiveFromWire({Ipv4Frame(row.Src, {10, 0, 0, 1}, 1, 2, 17, 100)});
    bool passed = !eth.TakeStackFrames().empty();
    EXPECT_EQ(passed, row.Inside) << int(row.Src.b[0]) << "." << int(row.Src.b[1]) << "." << int(row.Src.b[2]) << "."
                                  << int(row.Src.b[3]);
    inside += row.Inside;
  }
  FILTER_ENTRY e = Entry(0);
  EXPECT_EQ(uint64_t{e.RecvFrames}, inside);
  EXPECT_EQ(uint64_t{e.RecvBytes}, inside * 100);
  EXPECT_EQ(fx.QueueSize(eth), std::size(rows) - inside);
}

TEST_F(DataPathTest, ThreeFrameListWithOneDroppedIsResentAsSeparateLists) {
  fx.SetMode(eth, 0x08);  // listen: the table alone decides to consume
  Install(RangeTable({10, 9, 9, 9}, {10, 9, 9, 9}, 2));
  eth.ReceiveFromWire({Ipv4Frame({10, 0, 0, 2}, {10, 0, 0, 1}, 1, 2, 17, 70),
                       Ipv4Frame({10, 9, 9, 9}, {10, 0, 0, 1}, 1, 2, 17, 71),
                       Ipv4Frame({10, 0, 0, 3}, {10, 0, 0, 1}, 1, 2, 17, 72)});
  auto up = eth.TakeStackFrames();
  ASSERT_EQ(up.size(), 2u);
  EXPECT_EQ(up[0].Data.size(), 70u);
  EXPECT_EQ(up[1].Data.size(), 72u);
  EXPECT_TRUE(up[0].Own && up[1].Own) << "re-sent from records, not the original list";
  EXPECT_EQ(eth.IndicateCalls(), 2u);
  EXPECT_EQ(eth.TakeReturnedCount(), 1u) << "the original list went back to the miniport";
  EXPECT_EQ(fx.QueueSize(eth), 2u) << "the two listened frames were copied";
}

TEST_F(DataPathTest, AtTheCountedLimitRedirectedFramesAreLostListenedFramesPass) {
  fx.SetMode(eth, 0x02);
  for (uint32_t i = 0; i < TRecordPool::kCountedLimit + 5; ++i) eth.ReceiveFromWire({SimpleFrame(64)});
  EXPECT_EQ(fx.QueueSize(eth), TRecordPool::kCountedLimit);
  EXPECT_EQ(fx.Driver().Pool().CountedInUse(), 1845u);
  EXPECT_TRUE(eth.TakeStackFrames().empty()) << "redirected frames beyond the limit are lost";

  fx.SetMode(eth, 0x08);
  eth.ReceiveFromWire({SimpleFrame(64)});
  EXPECT_EQ(eth.TakeStackFrames().size(), 1u) << "a listened frame passes without a copy";
  EXPECT_EQ(fx.QueueSize(eth), 1845u);
  // Nothing leaked: reserve records all came back.
  EXPECT_EQ(fx.Driver().Pool().FreeRecords(), TRecordPool::kPoolSize - 1845);
}

TEST_F(DataPathTest, PoolExhaustedDropsWholeLists) {
  // Hold every record the pool has, then a list finds none and is consumed.
  TRecordPool& pool = fx.Driver().Pool();
  std::vector<PACKET_RECORD*> held;
  while (PACKET_RECORD* r = pool.TakeReserve()) held.push_back(r);
  fx.SetMode(eth, 0x08);
  eth.ReceiveFromWire({SimpleFrame(64)});
  EXPECT_TRUE(eth.TakeStackFrames().empty());
  EXPECT_EQ(eth.TakeReturnedCount(), 1u);
  pool.Release(held.back());
  held.pop_back();
  eth.ReceiveFromWire({SimpleFrame(64), SimpleFrame(65)});
  EXPECT_TRUE(eth.TakeStackFrames().empty()) << "one record is not enough for a list of two";
  EXPECT_EQ(pool.FreeRecords(), 1u) << "the record taken for the first frame was given back";
  for (auto* r : held) pool.Release(r);
}

TEST_F(DataPathTest, WirelessWanFramingAndInjection) {
  TSimAdapter& wwan = fx.AddAdapter(TNdisMedium::nmWirelessWan, 1500, "wwan0");
  fx.SetMode(wwan, 3);
  TBytes ip(40, 0x45);
  TSimListOptions opts;
  opts.FrameType = 0x0800;
  wwan.ReceiveFromWire({ip}, opts);
  MULTI_PACKET_REQUEST read{};
  qs::PACKET_RECORD buffer{};
  read.AdapterHandle = static_cast<uint32_t>(wwan.Module()->Handle);
  read.PacketsCount = 1;
  read.Packets[0] = &buffer;
  ASSERT_TRUE(ReadPackets(fx.Api(), &read));
  ASSERT_EQ(buffer.Length, 54u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(buffer.Frame[i], 0) << "byte " << i;
  EXPECT_EQ(buffer.Frame[12], 0x08);
  EXPECT_EQ(buffer.Frame[13], 0x00);
  EXPECT_EQ(std::memcmp(buffer.Frame + 14, ip.data(), ip.size()), 0);

  ASSERT_TRUE(SendPacketsToStack(fx.Api(), &read));
  auto up = wwan.TakeStackFrames();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].Data, ip) << "the 14 bytes are gone again";
  EXPECT_EQ(up[0].FrameType, 0x0800);
  // Frames of 14 bytes or less cannot be injected on wireless WAN.
  buffer.Length = 14;
  ASSERT_TRUE(SendPacketsToAdapter(fx.Api(), &read));
  EXPECT_TRUE(wwan.TakeWireFrames().empty());
}

TEST_F(DataPathTest, LongFramesAreCutAt1514AndUnmappableBuffersLeftOut) {
  fx.SetMode(eth, 2);
  TSimListOptions opts;
  opts.Unmappable = {false, true};
  eth.ReceiveFromWire({SimpleFrame(2000), SimpleFrame(64)}, opts);
  EXPECT_EQ(fx.QueueSize(eth), 1u);
  MULTI_PACKET_REQUEST read{};
  qs::PACKET_RECORD buffer{};
  read.AdapterHandle = static_cast<uint32_t>(fx.HandleOf(eth));
  read.PacketsCount = 1;
  read.Packets[0] = &buffer;
  ASSERT_TRUE(ReadPackets(fx.Api(), &read));
  EXPECT_EQ(buffer.Length, 1514u);
}

TEST_F(DataPathTest, SendsWhileNotRunningCompleteAsPaused) {
  eth.Pause();
  eth.SendFromStack({SimpleFrame(64)});
  EXPECT_EQ(eth.TakeCompletedSends(), std::vector<NDIS_STATUS>{kNdisStatusPaused});
  eth.ReceiveFromWire({SimpleFrame(64)});
  EXPECT_EQ(eth.TakeReturnedCount(), 1u);
  EXPECT_TRUE(eth.TakeStackFrames().empty());
}

}  // namespace
}  // namespace qs::ostdrv
