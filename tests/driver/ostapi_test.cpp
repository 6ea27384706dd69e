#include "driver/ostapi.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "tests/driver/DriverTestKit.h"

namespace qs {
namespace {

using namespace qs::testkit;

TEST(OstapiTest, OpenFailsWithoutTheDriver) {
  EXPECT_EQ(OpenFilterDriver("OSTDRV"), nullptr);
  EXPECT_FALSE(IsDriverLoaded(nullptr));
  TDriverFixture fx;
  EXPECT_TRUE(IsDriverLoaded(fx.Api()));
  EXPECT_EQ(OpenFilterDriver("OTHER"), nullptr);
}

TEST(OstapiTest, RoundTripConvertsBetweenRecordForms) {
  TDriverFixture fx;
  TSimAdapter& eth = fx.AddAdapter();
  BOUND_ADAPTERS_INFO info{};
  ASSERT_TRUE(GetBoundAdaptersInfo(fx.Api(), &info));
  ASSERT_EQ(info.Count, 1u);
  char friendly[256];
  ASSERT_TRUE(GetAdapterFriendlyName(info.Names[0], friendly, sizeof(friendly)));
  EXPECT_STREQ(friendly, "eth1");
  EXPECT_FALSE(GetAdapterFriendlyName(info.Names[0], friendly, 4)) << "no room for the name";

  ADAPTER_MODE mode{info.Handles[0], 3};
  ASSERT_TRUE(SetAdapterMode(fx.Api(), &mode));
  TSimListOptions opts;
  opts.Ieee8021QInfo = 0x2005;
  eth.ReceiveFromWire({SimpleFrame(90)}, opts);
  eth.SendFromStack({SimpleFrame(91)});

  std::vector<PACKET_RECORD> buffers(256);
  MULTI_PACKET_REQUEST request{};
  request.AdapterHandle = info.Handles[0];
  request.PacketsCount = 256;
  for (int i = 0; i < 256; ++i) request.Packets[i] = &buffers[i];
  std::memset(&buffers[0], 0x77, sizeof(PACKET_RECORD));
  ASSERT_TRUE(ReadPackets(fx.Api(), &request));
  ASSERT_EQ(request.PacketsSuccess, 2u);
  for (uint8_t b : buffers[0].LinkArea) EXPECT_EQ(b, 0x77) << "the link area is not written";
  EXPECT_EQ(uint32_t{buffers[0].DeviceFlags}, 2u);
  EXPECT_EQ(uint32_t{buffers[0].Length}, 90u);
  EXPECT_EQ(uint32_t{buffers[0].Ieee8021QInfo}, 0x2005u);
  EXPECT_EQ(uint32_t{buffers[0].FilterId}, 0xFFFFFFFFu);
  EXPECT_EQ(uint32_t{buffers[1].DeviceFlags}, 1u);
  TBytes expected = SimpleFrame(91);
  EXPECT_EQ(std::memcmp(buffers[1].Frame, expected.data(), 91), 0);
  EXPECT_FALSE(ReadPackets(fx.Api(), &request)) << "empty queue";
  EXPECT_EQ(request.PacketsSuccess, 0u);

  // Back in their own directions.
  request.PacketsCount = 2;
  MULTI_PACKET_REQUEST down = request, up = request;
  down.Packets[0] = &buffers[1];
  down.PacketsCount = 1;
  up.PacketsCount = 1;
  ASSERT_TRUE(SendPacketsToAdapter(fx.Api(), &down));
  ASSERT_TRUE(SendPacketsToStack(fx.Api(), &up));
  auto wire = eth.TakeWireFrames();
  auto stack = eth.TakeStackFrames();
  ASSERT_EQ(wire.size(), 1u);
  ASSERT_EQ(stack.size(), 1u);
  EXPECT_EQ(wire[0].Data, expected);
  EXPECT_EQ(stack[0].Data, SimpleFrame(90));
  EXPECT_EQ(stack[0].Ieee8021QInfo, 0x2005u);
}

TEST(OstapiTest, HostileLengthInACallersRecordIsNeverReadPast) {
  TDriverFixture fx;
  TSimAdapter& eth = fx.AddAdapter();
  auto record = std::make_unique<PACKET_RECORD>();
  record->Length = 0xFFFFFFFF;
  MULTI_PACKET_REQUEST request{};
  request.AdapterHandle = static_cast<uint32_t>(eth.Module()->Handle);
  request.PacketsCount = 1000;  // more than 256 slots: only 256 are looked at
  request.Packets[0] = record.get();
  EXPECT_TRUE(SendPacketsToAdapter(fx.Api(), &request));
  EXPECT_TRUE(eth.TakeWireFrames().empty());
}

TEST(OstapiTest, HardwareFilterAndQueueFlush) {
  TDriverFixture fx;
  TSimAdapter& eth = fx.AddAdapter();
  uint32_t h = static_cast<uint32_t>(eth.Module()->Handle);
  ASSERT_TRUE(SetHwPacketFilter(fx.Api(), h, NDIS_PACKET_TYPE_PROMISCUOUS));
  uint32_t filter = 0;
  ASSERT_TRUE(GetHwPacketFilter(fx.Api(), h, &filter));
  EXPECT_EQ(filter, NDIS_PACKET_TYPE_PROMISCUOUS);
  EXPECT_FALSE(GetHwPacketFilter(fx.Api(), h + 100, &filter));

  ADAPTER_MODE mode{h, 2};
  ASSERT_TRUE(SetAdapterMode(fx.Api(), &mode));
  eth.ReceiveFromWire({SimpleFrame(64)});
  uint32_t size = 0;
  ASSERT_TRUE(GetAdapterPacketQueueSize(fx.Api(), h, &size));
  EXPECT_EQ(size, 1u);
  ASSERT_TRUE(FlushAdapterPacketQueue(fx.Api(), h));
  ASSERT_TRUE(GetAdapterPacketQueueSize(fx.Api(), h, &size));
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(ResetPacketFilterTable(fx.Api()));
}

}  // namespace
}  // namespace qs

namespace qs {
namespace {

// A pass-through reader on its own thread while another thread feeds the wire: every frame
// arrives up the stack once, in order, and the event never leaves a frame behind.
TEST(OstapiTest, PassThroughReaderUnderConcurrentTraffic) {
  TDriverFixture fx;
  TSimAdapter& eth = fx.AddAdapter();
  const uint32_t h = static_cast<uint32_t>(eth.Module()->Handle);
  TEventFd event;
  ASSERT_TRUE(SetPacketEvent(fx.Api(), h, event.Fd()));
  ADAPTER_MODE mode{h, 3};
  ASSERT_TRUE(SetAdapterMode(fx.Api(), &mode));
  constexpr uint32_t kFrames = 3000;

  std::thread reader([&] {
    std::vector<PACKET_RECORD> buffers(256);
    MULTI_PACKET_REQUEST request{};
    request.AdapterHandle = h;
    request.PacketsCount = 256;
    for (int i = 0; i < 256; ++i) request.Packets[i] = &buffers[i];
    uint32_t seen = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen < kFrames && std::chrono::steady_clock::now() < deadline) {
      pollfd p{event.Fd(), POLLIN, 0};
      poll(&p, 1, 1000);
      event.Take();
      while (ReadPackets(fx.Api(), &request)) {
        seen += request.PacketsSuccess;
        MULTI_PACKET_REQUEST back = request;
        back.PacketsCount = request.PacketsSuccess;
        SendPacketsToStack(fx.Api(), &back);
      }
    }
  });
  std::thread wire([&] {
    for (uint32_t i = 0; i < kFrames; ++i) {
      TBytes f = SimpleFrame(64);
      std::memcpy(&f[50], &i, 4);
      eth.ReceiveFromWire({f});
      // Stay below the counted limit: a frame beyond it would be lost, not late.
      while (fx.Driver().Pool().CountedInUse() > 1000) std::this_thread::yield();
    }
  });
  wire.join();
  reader.join();
  auto up = eth.TakeStackFrames();
  ASSERT_EQ(up.size(), kFrames);
  for (uint32_t i = 0; i < kFrames; ++i) {
    uint32_t n;
    std::memcpy(&n, &up[i].Data[50], 4);
    ASSERT_EQ(n, i) << "frame " << i << " out of order";
  }
  EXPECT_EQ(fx.Driver().Pool().CountedInUse(), 0u);
}

}  // namespace
}  // namespace qs
