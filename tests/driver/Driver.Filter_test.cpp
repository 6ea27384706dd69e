#include "driver/Driver.Filter.h"

#include <gtest/gtest.h>

#include "tests/driver/DriverTestKit.h"

namespace qs::ostdrv {
namespace {

using namespace qs::testkit;

uint32_t QueryUp(TSimAdapter& a, uint32_t oid) {
  uint32_t value = 0;
  TOidRequest r;
  r.Oid = oid;
  r.InformationBuffer = reinterpret_cast<uint8_t*>(&value);
  r.InformationBufferLength = 4;
  r.RequestId = 77;
  a.ProtocolOidRequest(r);
  return value;
}

TEST(FilterTest, MtuDecrementOf40) {
  struct Row {
    uint32_t MiniportMtu;
    uint32_t ProtocolsSee;
    uint16_t Listed;
  } rows[] = {{1500, 1460, 1500}, {9000, 1460, 1500}, {1400, 1360, 1400}};
  for (const Row& row : rows) {
    TDriverFixture fx(TDriverParameters{40, 0});
    TSimAdapter& eth = fx.AddAdapter(TNdisMedium::nm8023, row.MiniportMtu);
    eth.Pause();
    EXPECT_EQ(eth.Restart(), row.ProtocolsSee) << "miniport " << row.MiniportMtu;
    EXPECT_EQ(QueryUp(eth, OID_GEN_MAXIMUM_FRAME_SIZE), row.ProtocolsSee) << "miniport " << row.MiniportMtu;
    BOUND_ADAPTERS_INFO info{};
    ASSERT_TRUE(GetBoundAdaptersInfo(fx.Api(), &info));
    EXPECT_EQ(info.Mtu[0], row.Listed) << "miniport " << row.MiniportMtu;
  }
}

TEST(FilterTest, RefusedIdentifiersNeverReachTheMiniport) {
  TDriverFixture fx;
  TSimAdapter& eth = fx.AddAdapter();
  for (uint32_t oid : {0x00010203u, 0x00010204u, 0x0001021Fu, 0x0002021Du, 0x0101010Au, 0xFC01020Bu, 0xFC01020Fu,
                       0xFC030201u}) {
    uint8_t buf[16];
    TOidRequest r;
    r.Oid = oid;
    r.InformationBuffer = buf;
    r.InformationBufferLength = sizeof(buf);
    r.BytesNeeded = 5;
    EXPECT_EQ(eth.ProtocolOidRequest(r), kNdisStatusNotSupported) << std::hex << oid;
    EXPECT_EQ(r.BytesNeeded, 0u);
  }
  EXPECT_TRUE(eth.MiniportOids().empty());
  // Anything else goes down as a clone and completes upwards.
  EXPECT_EQ(QueryUp(eth, OID_GEN_CURRENT_PACKET_FILTER), 0x0Bu);
  EXPECT_EQ(eth.MiniportOids(), std::vector<uint32_t>{OID_GEN_CURRENT_PACKET_FILTER});
  auto done = eth.TakeUpperCompletions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], std::make_pair(uint64_t{77}, kNdisStatusSuccess));
}

TEST(FilterTest, PendingCloneCompletesUpwardsWithAdjustments) {
  TDriverFixture fx(TDriverParameters{40, 0});
  TSimAdapter& eth = fx.AddAdapter();
  eth.SetPendOids(true);
  uint32_t total = 0;
  TOidRequest r;
  r.Oid = OID_GEN_MAXIMUM_TOTAL_SIZE;
  r.InformationBuffer = reinterpret_cast<uint8_t*>(&total);
  r.InformationBufferLength = 4;
  r.RequestId = 9;
  EXPECT_EQ(eth.ProtocolOidRequest(r), kNdisStatusPending);
  eth.CompletePendingOids();
  EXPECT_EQ(total, 1474u);
  EXPECT_EQ(r.BytesWritten, 4u);
  EXPECT_EQ(eth.TakeUpperCompletions().size(), 1u);
}

std::vector<uint8_t> LineUp(const uint8_t (&remote)[6], const uint8_t (&local)[6], uint32_t maxTotal = 1514) {
  NDIS_WAN_LINE_UP up{};
  up.LinkSpeed = 560;
  up.MaximumTotalSize = maxTotal;
  std::memcpy(up.RemoteAddress, remote, 6);
  std::memcpy(up.LocalAddress, local, 6);
  up.ProtocolBufferLength = 3;
  std::vector<uint8_t> b(sizeof(up) + 3, 0x33);
  std::memcpy(b.data(), &up, sizeof(up));
  return b;
}

TEST(FilterTest, WanLinesUpAndDown) {
  TDriverFixture fx(TDriverParameters{40, 0});
  TSimAdapter& wan = fx.AddAdapter(TNdisMedium::nmWan, 1500, "ppp0");
  TEventFd wanEvent;
  uint64_t ev = static_cast<uint64_t>(wanEvent.Fd());
  ASSERT_EQ(fx.Ioctl(IOCTL_SET_WAN_EVENT, &ev, 8, nullptr, 0), kStatusSuccess);
  const uint8_t remote[6] = {1, 1, 1, 1, 1, 1}, local[6] = {0, 0, 10, 0, 0, 7}, local2[6] = {9, 9, 10, 0, 0, 7};
  wan.RaiseStatus(NDIS_STATUS_WAN_LINE_UP, LineUp(remote, local));
  wan.RaiseStatus(NDIS_STATUS_WAN_LINE_UP, LineUp(remote, local2));  // same last four bytes
  EXPECT_EQ(wanEvent.Take(), 2u);
  auto up = wan.TakeStatusesUp();
  ASSERT_EQ(up.size(), 2u);
  NDIS_WAN_LINE_UP seen;
  std::memcpy(&seen, up[0].second.data(), sizeof(seen));
  EXPECT_EQ(seen.MaximumTotalSize, 1474u) << "lowered by the decrement";

  uint64_t h = wan.Module()->Handle;
  auto links = std::make_unique<WAN_LINK_LIST>();
  ASSERT_EQ(fx.Ioctl(IOCTL_GET_WAN_LINKS, &h, 8, links.get(), sizeof(*links)), kStatusSuccess);
  ASSERT_EQ(links->Count, 1u);
  EXPECT_EQ(links->Links[0].LinkSpeed, 560u);
  EXPECT_EQ(links->Links[0].ProtocolBufferLength, 3u);
  BOUND_ADAPTERS_INFO info{};
  ASSERT_TRUE(GetBoundAdaptersInfo(fx.Api(), &info));
  EXPECT_EQ(std::memcmp(info.HwAddress[0], local2, 6), 0) << "the WAN local address of the last line up";

  NDIS_WAN_LINE_DOWN down{};
  std::memcpy(down.RemoteAddress, remote, 6);
  std::memcpy(down.LocalAddress, local, 6);
  std::vector<uint8_t> d(sizeof(down));
  std::memcpy(d.data(), &down, sizeof(down));
  wan.RaiseStatus(NDIS_STATUS_WAN_LINE_DOWN, d);
  ASSERT_EQ(fx.Ioctl(IOCTL_GET_WAN_LINKS, &h, 8, links.get(), sizeof(*links)), kStatusSuccess);
  EXPECT_EQ(links->Count, 0u);
  EXPECT_EQ(wanEvent.Take(), 1u);
  ASSERT_TRUE(GetBoundAdaptersInfo(fx.Api(), &info));
  EXPECT_EQ(std::memcmp(info.HwAddress[0], "\0\0\0\0\0\0", 6), 0);
}

TEST(FilterTest, StatusIndicationsThatAreChangedOnTheWayUp) {
  TDriverFixture fx;
  TSimAdapter& eth = fx.AddAdapter();
  std::vector<uint8_t> offload(156, 0xFF);
  offload[1] = 3;  // revision 3
  eth.RaiseStatus(NDIS_STATUS_TASK_OFFLOAD_CURRENT_CONFIG, offload);
  std::vector<uint8_t> encap(28, 0x11);
  eth.RaiseStatus(NDIS_STATUS_OFFLOAD_ENCASPULATION_CHANGE, encap);
  std::vector<uint8_t> shortOne(20, 0x11);
  eth.RaiseStatus(NDIS_STATUS_OFFLOAD_ENCASPULATION_CHANGE, shortOne);
  auto up = eth.TakeStatusesUp();
  ASSERT_EQ(up.size(), 3u);
  const std::vector<uint8_t> o = up[0].second;
  auto word = [&](const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  };
  EXPECT_EQ(word(o, 108), 0u) << "flags";
  EXPECT_EQ(word(o, 36), 0u) << "large send v1 encapsulation";
  EXPECT_EQ(word(o, 80), 0u);
  EXPECT_EQ(word(o, 92), 0u);
  EXPECT_EQ(word(o, 52), 0u) << "IPsec v1";
  EXPECT_EQ(word(o, 8) & 0x3FF, 0x2AAu) << "IPv4 transmit checksum fields set to 2";
  EXPECT_EQ(word(o, 24) & 0xFF, 0xAAu);
  EXPECT_EQ(word(o, 12), 0xFFFFFFFFu) << "receive checksum fields unchanged";
  EXPECT_EQ(word(o, 112), 0u);
  EXPECT_EQ(word(o, 148), 0u);
  EXPECT_EQ(word(up[1].second, 4), 2u);
  EXPECT_EQ(word(up[1].second, 16), 2u);
  EXPECT_EQ(up[2].second, shortOne) << "too short: unchanged";
  // The saved configuration is indicated once more at the next restart.
  eth.Pause();
  eth.Restart();
  up = eth.TakeStatusesUp();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].second, o);
}

TEST(FilterTest, AdapterListChangeOnRestartAndDetachAndDetachReturnsRecords) {
  TDriverFixture fx;
  TEventFd change;
  ASSERT_TRUE(SetAdapterListChangeEvent(fx.Api(), change.Fd()));
  TSimAdapter& eth = fx.AddAdapter();
  EXPECT_EQ(change.Take(), 1u) << "attach alone does not signal; the restart does";
  fx.SetMode(eth, 2);
  for (int i = 0; i < 5; ++i) eth.ReceiveFromWire({SimpleFrame(64)});
  EXPECT_EQ(fx.Driver().Pool().CountedInUse(), 5u);
  eth.Detach();
  EXPECT_EQ(fx.Driver().Pool().CountedInUse(), 0u);
  EXPECT_EQ(fx.Driver().Pool().FreeRecords(), TRecordPool::kPoolSize);
  EXPECT_EQ(change.Take(), 1u);
  EXPECT_TRUE(fx.Driver().Adapters().empty());
}

TEST(FilterTest, EventsMustBeEventObjects) {
  TDriverFixture fx;
  TSimAdapter& eth = fx.AddAdapter();
  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  EXPECT_FALSE(SetPacketEvent(fx.Api(), static_cast<uint32_t>(eth.Module()->Handle), pipes[0]));
  EXPECT_FALSE(SetAdapterListChangeEvent(fx.Api(), pipes[1]));
  EXPECT_TRUE(SetPacketEvent(fx.Api(), static_cast<uint32_t>(eth.Module()->Handle), -1)) << "none only releases";
  close(pipes[0]);
  close(pipes[1]);
}

TEST(FilterTest, PacketEventOutlivesTheCallersDescriptor) {
  TDriverFixture fx;
  TSimAdapter& eth = fx.AddAdapter();
  int fd = eventfd(0, EFD_CLOEXEC);
  int keep = dup(fd);
  ASSERT_TRUE(SetPacketEvent(fx.Api(), static_cast<uint32_t>(eth.Module()->Handle), fd));
  close(fd);
  fx.SetMode(eth, 2);
  eth.ReceiveFromWire({SimpleFrame(64)});
  uint64_t v = 0;
  ASSERT_EQ(read(keep, &v, 8), 8);
  EXPECT_EQ(v, 1u);
  close(keep);
}

}  // namespace
}  // namespace qs::ostdrv
