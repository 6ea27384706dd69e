#include "driver/Driver.Device.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "tests/driver/DriverTestKit.h"

namespace qs::ostdrv {
namespace {

using namespace qs::testkit;

// A batch request in the driver's form with its slots.
struct TBatch {
  std::vector<std::unique_ptr<PACKET_RECORD>> Records;
  std::vector<uint8_t> Bytes;

  TBatch(uint64_t handle, uint32_t n) : Records(n), Bytes(kBatchHeaderSize + 8 * size_t{n}, 0) {
    std::memcpy(Bytes.data(), &handle, 8);
    std::memcpy(Bytes.data() + 8, &n, 4);
    for (uint32_t i = 0; i < n; ++i) {
      Records[i] = std::make_unique<PACKET_RECORD>();
      std::memset(Records[i].get(), 0, sizeof(PACKET_RECORD));
      uint64_t p = reinterpret_cast<uintptr_t>(Records[i].get());
      std::memcpy(Bytes.data() + kBatchHeaderSize + 8 * size_t{i}, &p, 8);
    }
  }
  uint32_t Filled() const {
    uint32_t f;
    std::memcpy(&f, Bytes.data() + 12, 4);
    return f;
  }
  uint32_t Size() const { return static_cast<uint32_t>(Bytes.size()); }
};

class DeviceTest : public ::testing::Test {
 protected:
  TDriverFixture fx;
  TSimAdapter& eth = fx.AddAdapter();
};

TEST_F(DeviceTest, VersionAndUnknownCode) {
  uint32_t version = 0, bytes = 99;
  EXPECT_EQ(fx.Ioctl(IOCTL_GET_VERSION, nullptr, 0, &version, 4, &bytes), kStatusSuccess);
  EXPECT_EQ(version, 0x02083000u);
  EXPECT_EQ(bytes, 4u);
  EXPECT_EQ(fx.Ioctl(IOCTL_GET_VERSION, nullptr, 0, &version, 3, &bytes), kStatusInvalidParameter);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(fx.Ioctl(CtlCode(0x847), nullptr, 0, nullptr, 0, &bytes), kStatusInvalidParameter);
}

TEST_F(DeviceTest, RequestWithoutFileObjectIsUnsuccessful) {
  uint32_t bytes = 0, version = 0;
  auto device = TControlDevice::Open(kDeviceName);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->Device->DeviceIoControl(nullptr, IOCTL_GET_VERSION, nullptr, 0, &version, 4, bytes),
            kStatusUnsuccessful);
  device->Device->Close(std::move(device));
}

TEST_F(DeviceTest, AdapterListShowsEveryStateNewestFirst) {
  TSimAdapter& second = fx.AddAdapter(TNdisMedium::nmWan, 1500, "ppp0");
  second.Pause();
  auto list = std::make_unique<BOUND_ADAPTER_LIST>();
  uint32_t bytes = 0;
  ASSERT_EQ(fx.Ioctl(IOCTL_GET_ADAPTER_LIST, nullptr, 0, list.get(), sizeof(*list), &bytes), kStatusSuccess);
  EXPECT_EQ(bytes, sizeof(BOUND_ADAPTER_LIST));
  ASSERT_EQ(list->Count, 2u);
  EXPECT_STREQ(list->Names[0], "ppp0");
  EXPECT_EQ(list->Medium[0], 3u);
  EXPECT_STREQ(list->Names[1], "eth1");
  EXPECT_EQ(uint64_t{list->Handles[1]}, fx.HandleOf(eth));
  EXPECT_EQ(std::memcmp(list->HwAddress[1], kAdapterMac.data(), 6), 0);
  EXPECT_EQ(list->Mtu[1], 1500);
  EXPECT_EQ(fx.Ioctl(IOCTL_GET_ADAPTER_LIST, nullptr, 0, list.get(), sizeof(*list) - 1, &bytes),
            kStatusInvalidParameter);
}

TEST_F(DeviceTest, LookupFindsOnlyRunningAdapters) {
  ADAPTER_MODE_REQUEST r{fx.HandleOf(eth), 3};
  EXPECT_EQ(fx.Ioctl(IOCTL_SET_ADAPTER_MODE, &r, sizeof(r), nullptr, 0), kStatusSuccess);
  eth.Pause();
  EXPECT_EQ(fx.Ioctl(IOCTL_SET_ADAPTER_MODE, &r, sizeof(r), nullptr, 0), kStatusInvalidParameter);
  eth.Restart();
  EXPECT_EQ(fx.Ioctl(IOCTL_GET_ADAPTER_MODE, &r, sizeof(r), &r, sizeof(r)), kStatusSuccess);
  EXPECT_EQ(r.Flags, 3u);
  ADAPTER_MODE_REQUEST unknown{0xDEAD, 3};
  EXPECT_EQ(fx.Ioctl(IOCTL_SET_ADAPTER_MODE, &unknown, sizeof(unknown), nullptr, 0), kStatusInvalidParameter);
}

TEST_F(DeviceTest, QueueOfThreeReadAsBatchOf256) {
  fx.SetMode(eth, 3);
  for (int i = 0; i < 3; ++i) eth.ReceiveFromWire({SimpleFrame(60 + i)});
  EXPECT_TRUE(eth.TakeStackFrames().empty());
  ASSERT_EQ(fx.QueueSize(eth), 3u);

  TBatch batch(fx.HandleOf(eth), 256);
  uint32_t bytes = 0;
  ASSERT_EQ(fx.Ioctl(IOCTL_READ_PACKETS, batch.Bytes.data(), batch.Size(), batch.Bytes.data(), batch.Size(), &bytes),
            kStatusSuccess);
  EXPECT_EQ(bytes, batch.Size());
  EXPECT_EQ(batch.Filled(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(batch.Records[i]->Length, 60 + i) << "slot " << i;
    EXPECT_EQ(batch.Records[i]->DeviceFlags, kDirReceive);
    EXPECT_EQ(batch.Records[i]->FilterId, kNoFilterId);
  }
  EXPECT_EQ(fx.QueueSize(eth), 0u);
  // Empty now: both reads fail, with nothing written.
  EXPECT_EQ(fx.Ioctl(IOCTL_READ_PACKETS, batch.Bytes.data(), batch.Size(), batch.Bytes.data(), batch.Size(), &bytes),
            kStatusInvalidParameter);
  EXPECT_EQ(bytes, 0u);
  PACKET_REQUEST single{fx.HandleOf(eth), reinterpret_cast<uintptr_t>(batch.Records[0].get())};
  EXPECT_EQ(fx.Ioctl(IOCTL_READ_PACKET, &single, sizeof(single), nullptr, 0), kStatusInvalidParameter);
  EXPECT_EQ(fx.Driver().Pool().CountedInUse(), 0u);
}

TEST_F(DeviceTest, ReadDoesNotWriteTheLinkArea) {
  fx.SetMode(eth, 3);
  eth.ReceiveFromWire({SimpleFrame(64)});
  auto target = std::make_unique<PACKET_RECORD>();
  std::memset(target.get(), 0x5A, sizeof(*target));
  PACKET_REQUEST r{fx.HandleOf(eth), reinterpret_cast<uintptr_t>(target.get())};
  uint32_t bytes = 0;
  ASSERT_EQ(fx.Ioctl(IOCTL_READ_PACKET, &r, sizeof(r), &r, sizeof(r), &bytes), kStatusSuccess);
  EXPECT_EQ(bytes, 16u);
  for (uint8_t b : target->LinkArea) EXPECT_EQ(b, 0x5A);
  EXPECT_EQ(target->Length, 64u);
  EXPECT_EQ(target->Frame[64], 0x5A) << "bytes beyond the frame stay untouched";
}

TEST_F(DeviceTest, LengthAbove1514RefusedBySingleSendsSkippedByBatches) {
  auto good = DriverRecord(SimpleFrame(100), kDirSend);
  auto bad = DriverRecord(SimpleFrame(100), kDirSend);
  bad->Length = 1515;
  struct {
    uint32_t Code;
    bool Up;
  } singles[] = {{IOCTL_SEND_PACKET_TO_ADAPTER, false}, {IOCTL_SEND_PACKET_TO_PROTOCOLS, true}};
  for (auto row : singles) {
    PACKET_REQUEST r{fx.HandleOf(eth), reinterpret_cast<uintptr_t>(bad.get())};
    EXPECT_EQ(fx.Ioctl(row.Code, &r, sizeof(r), nullptr, 0), kStatusInvalidParameter) << std::hex << row.Code;
    r.Packet = reinterpret_cast<uintptr_t>(good.get());
    EXPECT_EQ(fx.Ioctl(row.Code, &r, sizeof(r), nullptr, 0), kStatusSuccess) << std::hex << row.Code;
    auto frames = row.Up ? eth.TakeStackFrames() : eth.TakeWireFrames();
    ASSERT_EQ(frames.size(), 1u) << std::hex << row.Code;
    EXPECT_EQ(frames[0].Data.size(), 100u);
    EXPECT_TRUE(frames[0].Own);
  }
  for (auto [code, up] : {std::pair{IOCTL_SEND_PACKETS_TO_ADAPTER, false}, {IOCTL_SEND_PACKETS_TO_PROTOCOLS, true}}) {
    TBatch batch(fx.HandleOf(eth), 3);
    batch.Records[0] = DriverRecord(SimpleFrame(70));
    batch.Records[1] = DriverRecord(SimpleFrame(71));
    batch.Records[1]->Length = 1515;
    batch.Records[2] = DriverRecord(SimpleFrame(72));
    for (uint32_t i = 0; i < 3; ++i) {
      uint64_t p = reinterpret_cast<uintptr_t>(batch.Records[i].get());
      std::memcpy(batch.Bytes.data() + 16 + 8 * i, &p, 8);
    }
    EXPECT_EQ(fx.Ioctl(code, batch.Bytes.data(), batch.Size(), nullptr, 0), kStatusSuccess) << std::hex << code;
    auto frames = up ? eth.TakeStackFrames() : eth.TakeWireFrames();
    ASSERT_EQ(frames.size(), 2u) << std::hex << code;
    EXPECT_EQ(frames[0].Data.size(), 70u);
    EXPECT_EQ(frames[1].Data.size(), 72u);
  }
  EXPECT_EQ(fx.Driver().Pool().CountedInUse(), 0u);
}

// Whatever a caller leaves in the link area and the reserved words of the records it sends, the
// pool keeps its own marks: a million sends up leave the counted figure where it started, and
// diversion still has its records afterwards.
TEST_F(DeviceTest, SendsWithArbitraryLinkAreaBytesLeaveThePoolCountAsItWas) {
  const uint32_t start = fx.Driver().Pool().CountedInUse();
  std::mt19937 random(15);
  auto scramble = [&](PACKET_RECORD& record) {
    for (uint8_t& b : record.LinkArea) b = static_cast<uint8_t>(random());
    for (uint32_t& w : record.Reserved) w = static_cast<uint32_t>(random());
  };
  constexpr uint32_t kBatch = 256, kFrames = 1000000;
  TBatch batch(fx.HandleOf(eth), kBatch);
  for (auto& record : batch.Records) record = DriverRecord(SimpleFrame(60));
  for (uint32_t i = 0; i < kBatch; ++i) {
    const uint64_t p = reinterpret_cast<uintptr_t>(batch.Records[i].get());
    std::memcpy(batch.Bytes.data() + kBatchHeaderSize + 8 * size_t{i}, &p, 8);
  }
  auto single = DriverRecord(SimpleFrame(60));
  const PACKET_REQUEST one{fx.HandleOf(eth), reinterpret_cast<uintptr_t>(single.get())};
  size_t delivered = 0;
  for (uint32_t sent = 0; sent < kFrames;) {
    if (sent % (kBatch * 16) == 0) {
      // Now and then one record alone, through the single-record request.
      scramble(*single);
      ASSERT_EQ(fx.Ioctl(IOCTL_SEND_PACKET_TO_PROTOCOLS, &one, sizeof(one), nullptr, 0), kStatusSuccess);
      ++sent;
    }
    for (auto& record : batch.Records) scramble(*record);
    ASSERT_EQ(fx.Ioctl(IOCTL_SEND_PACKETS_TO_PROTOCOLS, batch.Bytes.data(), batch.Size(), nullptr, 0), kStatusSuccess);
    sent += kBatch;
    delivered += eth.TakeStackFrames().size();
    ASSERT_EQ(fx.Driver().Pool().CountedInUse(), start) << "after " << sent << " frames";
  }
  EXPECT_GE(delivered, size_t{kFrames}) << "every frame reached the stack";
  fx.SetMode(eth, 3);
  eth.ReceiveFromWire({SimpleFrame(64)});
  EXPECT_EQ(fx.QueueSize(eth), 1u) << "diversion still takes counted records";
}

TEST_F(DeviceTest, SendsToAStoppedAdapterSucceedSilently) {
  auto rec = DriverRecord(SimpleFrame(80), kDirSend);
  PACKET_REQUEST r{fx.HandleOf(eth), reinterpret_cast<uintptr_t>(rec.get())};
  eth.Pause();
  EXPECT_EQ(fx.Ioctl(IOCTL_SEND_PACKET_TO_ADAPTER, &r, sizeof(r), nullptr, 0), kStatusSuccess);
  EXPECT_TRUE(eth.TakeWireFrames().empty());
}

TEST_F(DeviceTest, HostileLengthsAreRefusedWithoutWrapping) {
  // Batch slot counts whose 16 + 8n wraps in 32 bits, an OID length whose 16 + L wraps, a filter
  // count whose 4 + 181 * count wraps: each must fail on a small buffer.
  std::vector<uint8_t> request(64, 0);
  uint64_t handle = fx.HandleOf(eth);
  std::memcpy(request.data(), &handle, 8);
  struct Row {
    uint32_t Code;
    uint32_t Offset;
    uint32_t Value;
  } rows[] = {
      {IOCTL_READ_PACKETS, 8, 0x20000000},  // 16 + 8n = 2^32 + 16
      {IOCTL_SEND_PACKETS_TO_ADAPTER, 8, 0x1FFFFFFF},
      {IOCTL_SEND_PACKETS_TO_PROTOCOLS, 8, 0xFFFFFFFF},
      {IOCTL_QUERY_OID, 12, 0xFFFFFFF8},  // 16 + L = 2^32 + 8
      {IOCTL_SET_OID, 12, 0xFFFFFFF0},
  };
  for (const Row& row : rows) {
    std::vector<uint8_t> r = request;
    std::memcpy(r.data() + row.Offset, &row.Value, 4);
    uint32_t bytes = 7;
    EXPECT_EQ(fx.Ioctl(row.Code, r.data(), 64, r.data(), 64, &bytes), kStatusInvalidParameter)
        << std::hex << row.Code << " value " << row.Value;
    EXPECT_EQ(bytes, 0u);
  }
  // 4 + 181 * 23729318 = 2^32 + 2 (mod 2^32): a wrapping check would accept 8 bytes.
  std::vector<uint8_t> table(8, 0);
  uint32_t count = 23729318;
  std::memcpy(table.data(), &count, 4);
  EXPECT_EQ(fx.Ioctl(IOCTL_SET_FILTER_TABLE, table.data(), 8, nullptr, 0), kStatusInvalidParameter);
}

TEST_F(DeviceTest, NullRecordPointersAreNeverFollowed) {
  fx.SetMode(eth, 3);
  eth.ReceiveFromWire({SimpleFrame(64)});
  TBatch batch(fx.HandleOf(eth), 2);
  std::memset(batch.Bytes.data() + 16, 0, 8);  // slot 0 is null
  EXPECT_EQ(fx.Ioctl(IOCTL_READ_PACKETS, batch.Bytes.data(), batch.Size(), batch.Bytes.data(), batch.Size()),
            kStatusInvalidParameter);
  EXPECT_EQ(fx.QueueSize(eth), 1u) << "a record must not be lost to a null slot";
  PACKET_REQUEST r{fx.HandleOf(eth), 0};
  for (uint32_t code : {IOCTL_READ_PACKET, IOCTL_SEND_PACKET_TO_ADAPTER, IOCTL_SEND_PACKET_TO_PROTOCOLS})
    EXPECT_EQ(fx.Ioctl(code, &r, sizeof(r), nullptr, 0), kStatusInvalidParameter) << std::hex << code;
  EXPECT_EQ(fx.Ioctl(IOCTL_SEND_PACKETS_TO_ADAPTER, batch.Bytes.data(), batch.Size(), nullptr, 0), kStatusSuccess);
}

TEST_F(DeviceTest, FilterTableLengths) {
  uint32_t bytes = 0;
  std::vector<uint8_t> out(4 + 181 * 2, 0xEE);
  // No table: an output of 4 bytes answers count 0; less fails.
  ASSERT_EQ(fx.Ioctl(IOCTL_GET_FILTER_TABLE, nullptr, 0, out.data(), 4, &bytes), kStatusSuccess);
  EXPECT_EQ(bytes, 4u);
  EXPECT_EQ(out[0] | out[1] | out[2] | out[3], 0);
  EXPECT_EQ(fx.Ioctl(IOCTL_GET_FILTER_TABLE, nullptr, 0, out.data(), 3), kStatusInvalidParameter);

  std::vector<uint8_t> table(4 + 181 * 2, 0);
  uint32_t count = 2;
  std::memcpy(table.data(), &count, 4);
  table[4 + 12] = 1;  // action pass
  struct {
    uint32_t Count;
    uint32_t Length;
    uint32_t Status;
  } installs[] = {{0, 4, kStatusInvalidParameter},
                  {2, 4 + 181 * 2 - 1, kStatusInvalidParameter},
                  {2, 4 + 181 * 2, kStatusSuccess}};
  for (auto row : installs) {
    std::memcpy(table.data(), &row.Count, 4);
    EXPECT_EQ(fx.Ioctl(IOCTL_SET_FILTER_TABLE, table.data(), row.Length, nullptr, 0), row.Status)
        << "count " << row.Count << " length " << row.Length;
  }
  uint32_t size = 0;
  ASSERT_EQ(fx.Ioctl(IOCTL_GET_FILTER_TABLE_SIZE, nullptr, 0, &size, 4), kStatusSuccess);
  EXPECT_EQ(size, 2u);
  // A failed install kept the table.
  std::memcpy(table.data(), &installs[0].Count, 4);
  fx.Ioctl(IOCTL_SET_FILTER_TABLE, table.data(), 4, nullptr, 0);
  fx.Ioctl(IOCTL_GET_FILTER_TABLE_SIZE, nullptr, 0, &size, 4);
  EXPECT_EQ(size, 2u);

  EXPECT_EQ(fx.Ioctl(IOCTL_GET_FILTER_TABLE, nullptr, 0, out.data(), 4 + 181 * 2 - 1), kStatusInvalidParameter);
  ASSERT_EQ(fx.Ioctl(IOCTL_GET_FILTER_TABLE, nullptr, 0, out.data(), 4 + 181 * 2, &bytes), kStatusSuccess);
  EXPECT_EQ(bytes, 4u + 181 * 2);
  FILTER_ENTRY first;
  std::memcpy(&first, out.data() + 4, sizeof(first));
  EXPECT_EQ(first.Action, 1u);
  EXPECT_GT(first.ResetTime, 1'000'000'000u) << "reset time set at install";

  EXPECT_EQ(fx.Ioctl(IOCTL_RESET_FILTER_TABLE, nullptr, 0, nullptr, 0), kStatusSuccess);
  fx.Ioctl(IOCTL_GET_FILTER_TABLE_SIZE, nullptr, 0, &size, 4);
  EXPECT_EQ(size, 0u);
}

TEST_F(DeviceTest, LastCloseStopsDiversionAndDropsQueues) {
  TEventFd event;
  ASSERT_TRUE(SetPacketEvent(fx.Api(), static_cast<uint32_t>(fx.HandleOf(eth)), event.Fd()));
  fx.SetMode(eth, 3);
  std::vector<uint8_t> table(4 + 181, 0);
  table[0] = 1;
  table[4 + 12] = 3;
  ASSERT_EQ(fx.Ioctl(IOCTL_SET_FILTER_TABLE, table.data(), 4 + 181, nullptr, 0), kStatusSuccess);
  eth.ReceiveFromWire({SimpleFrame(64)});
  eth.ReceiveFromWire({SimpleFrame(64)});
  EXPECT_EQ(event.Take(), 2u);
  EXPECT_EQ(fx.Driver().Pool().CountedInUse(), 2u);

  OSTAPI_HANDLE second = OpenFilterDriver("OSTDRV");
  fx.CloseApi();  // one handle still open: nothing changes
  EXPECT_EQ(fx.Driver().Pool().CountedInUse(), 2u);
  CloseFilterDriver(second);

  EXPECT_EQ(fx.Driver().Pool().CountedInUse(), 0u);
  EXPECT_EQ(fx.Driver().FilterTable().Count(), 0u);
  eth.ReceiveFromWire({SimpleFrame(64)});
  EXPECT_EQ(eth.TakeStackFrames().size(), 1u) << "transparent again";
  EXPECT_EQ(event.Take(), 0u) << "the packet event was released";
}

TEST_F(DeviceTest, OidRequestLengthRules) {
  struct Row {
    uint32_t In, Out, L;
    uint32_t Status;
  } rows[] = {
      {20, 20, 4, kStatusSuccess},
      {20, 21, 4, kStatusInvalidParameter},  // output differs from input
      {16, 16, 0, kStatusInvalidParameter},  // shorter than 17
      {20, 20, 5, kStatusInvalidParameter},  // data length beyond the input
  };
  for (const Row& row : rows) {
    std::vector<uint8_t> r(32, 0);
    uint64_t h = fx.HandleOf(eth);
    uint32_t oid = OID_GEN_CURRENT_PACKET_FILTER;
    std::memcpy(r.data(), &h, 8);
    std::memcpy(r.data() + 8, &oid, 4);
    std::memcpy(r.data() + 12, &row.L, 4);
    uint32_t bytes = 0;
    EXPECT_EQ(fx.Ioctl(IOCTL_QUERY_OID, r.data(), row.In, r.data(), row.Out, &bytes), row.Status)
        << "in " << row.In << " out " << row.Out << " L " << row.L;
    if (row.Status == kStatusSuccess) {
      EXPECT_EQ(bytes, row.In);
      EXPECT_EQ(r[16], 0x0B);
    }
  }
}

TEST_F(DeviceTest, PendingOidCompletesTheWaitingRequest) {
  eth.SetPendOids(true);
  uint32_t filter = 0;
  std::thread completer([&] {
    while (eth.PendingOidCount() == 0) std::this_thread::yield();
    eth.CompletePendingOids();
  });
  EXPECT_TRUE(GetHwPacketFilter(fx.Api(), static_cast<uint32_t>(fx.HandleOf(eth)), &filter));
  completer.join();
  EXPECT_EQ(filter, 0x0Bu);
}

TEST_F(DeviceTest, WanLinksNeedBothLengths) {
  uint64_t h = fx.HandleOf(eth);
  auto list = std::make_unique<WAN_LINK_LIST>();
  uint32_t bytes = 0;
  EXPECT_EQ(fx.Ioctl(IOCTL_GET_WAN_LINKS, &h, 8, list.get(), sizeof(*list), &bytes), kStatusSuccess);
  EXPECT_EQ(bytes, sizeof(WAN_LINK_LIST));
  EXPECT_EQ(fx.Ioctl(IOCTL_GET_WAN_LINKS, &h, 7, list.get(), sizeof(*list)), kStatusInvalidParameter);
  EXPECT_EQ(fx.Ioctl(IOCTL_GET_WAN_LINKS, &h, 8, list.get(), sizeof(*list) - 1), kStatusInvalidParameter);
}

}  // namespace
}  // namespace qs::ostdrv
