// The lower edge alone, on a veth link between two lab hosts, for both ring versions.
#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "driver/linux/Linux.NetDevice.h"
#include "driver/linux/Linux.PacketSocket.h"
#include "tests/support/Support.Lab.h"
#include "tests/support/Support.Wait.h"

namespace qs {
namespace {

using lnx::TPacketSocket;
using lnx::TRingVersion;
using lnx::TRxFrame;

// Builds a broadcast Ethernet frame of exactly length bytes, tag included; bytes behind the
// EtherType keep the fill value, which the tests use to tell frames apart. The length must cover
// the header: 14 bytes, or 18 when tagged.
std::vector<uint8_t> TestFrame(const lnx::TMacAddress& src, uint8_t fill, size_t length, bool tagged = false) {
  std::vector<uint8_t> f(length, fill);
  for (int i = 0; i < 6; ++i) f[i] = 0xFF;
  std::copy(src.begin(), src.end(), f.begin() + 6);
  size_t at = 12;
  if (tagged) {  // VLAN 100, priority 3
    // Priority 3 sits in the top three bits: 3 << 13 is 0x6000, plus VLAN 100 (0x64) gives 0x6064.
    f[12] = 0x81, f[13] = 0x00, f[14] = 0x60, f[15] = 0x64;
    at = 16;
  }
  f[at] = 0x88, f[at + 1] = 0xB5;  // local experimental EtherType
  return f;
}

// Accepts the EtherType in either place, because a tag may arrive inside the frame or already
// removed. The second size check matters for tagged frames, which need 18 bytes, not 14.
bool IsTestFrame(const TRxFrame& f) {
  if (f.Data.size() < 14) return false;
  const size_t at = f.Data[12] == 0x81 ? 16 : 12;
  return f.Data.size() > at + 1 && f.Data[at] == 0x88 && f.Data[at + 1] == 0xB5;
}

// Waits for the next test frame; the peer's own IPv6 chatter is passed over.
::testing::AssertionResult WaitFrame(TPacketSocket& s, TRxFrame& frame,
                                     std::chrono::milliseconds patience = test::kWaitLimit) {
  return test::WaitUntil("a test frame arrives", [&] {
    // The ring is drained before poll sleeps, so frames already queued are found at once. Frames
    // passed over here are released only by the caller's ReleaseAll.
    while (s.Next(frame))
      if (IsTestFrame(frame)) return true;
    pollfd p{s.Fd(), POLLIN, 0};
    ::poll(&p, 1, 10);
    return false;
  }, patience, std::chrono::milliseconds(0));
}

class PacketSocketLab : public ::testing::TestWithParam<TRingVersion> {
 protected:
  // A Linux socket stays in the network namespace it was created in, so each one is opened under
  // its own host's guard and the tests can use both afterwards without entering either. The inner
  // block ends the first guard before the second begins.
  void SetUp() override {
    QS_SKIP_UNLESS_ROOT();
    Lab = std::make_unique<test::TStackLab>();
    lnx::TPacketSocketOptions options;
    options.Ring = GetParam();
    {
      const test::TNetnsGuard in = Lab->Host().Enter();
      Host = std::make_unique<TPacketSocket>(test::TStackLab::kHostIf, options);
      HostMac = lnx::GetInterfaceHwAddr(test::TStackLab::kHostIf);
    }
    const test::TNetnsGuard in = Lab->Peer().Enter();
    Peer = std::make_unique<TPacketSocket>(test::TStackLab::kPeerIf, options);
    PeerMac = lnx::GetInterfaceHwAddr(test::TStackLab::kPeerIf);
  }

  // Declared before the sockets, so it is destroyed after them.
  std::unique_ptr<test::TStackLab> Lab;
  std::unique_ptr<TPacketSocket> Host, Peer;
  lnx::TMacAddress HostMac{}, PeerMac{};
};

TEST_P(PacketSocketLab, FramesArriveWholeAndOwnSendsStayOut) {
  // Sizes from the shortest frame to a full 1514-byte one, one at a time and in a batch.
  const std::vector<size_t> sizes = {60, 61, 1000, 1514};
  for (size_t len : sizes) {
    // The fill is the length's low byte (60 gives 0x3C, 1514 gives 0xEA), so a leftover frame of
    // another size cannot pass for this one.
    const auto f = TestFrame(PeerMac, static_cast<uint8_t>(len), len);
    ASSERT_TRUE(Peer->Send(f)) << len;
    TRxFrame got;
    ASSERT_TRUE(WaitFrame(*Host, got)) << len;
    EXPECT_EQ(std::vector<uint8_t>(got.Data.begin(), got.Data.end()), f) << len;
    EXPECT_EQ(got.WireLength, len);
    EXPECT_FALSE(got.HasVlan);
    Host->ReleaseAll();
  }
  std::vector<std::vector<uint8_t>> frames;
  std::vector<std::span<const uint8_t>> spans;
  // The fill carries the frame's index; byte 20 lies behind the 14-byte header, so it reads back
  // as the sequence number.
  for (int i = 0; i < 100; ++i) frames.push_back(TestFrame(PeerMac, static_cast<uint8_t>(i), 100));
  for (const auto& f : frames) spans.emplace_back(f);
  ASSERT_EQ(Peer->SendBatch(spans), frames.size());
  for (int i = 0; i < 100; ++i) {
    TRxFrame got;
    ASSERT_TRUE(WaitFrame(*Host, got)) << "frame " << i;
    EXPECT_EQ(got.Data[20], i) << "frames arrive in order";
    if (i % 7 == 0) Host->ReleaseAll();  // slots go back while others are still held
  }
  Host->ReleaseAll();

  // The host's own send reaches the peer but never its own receive ring.
  const auto own = TestFrame(HostMac, 0xAB, 200);
  ASSERT_TRUE(Host->Send(own));
  TRxFrame got;
  ASSERT_TRUE(WaitFrame(*Peer, got));
  EXPECT_EQ(got.Data[20], 0xAB);
  Peer->ReleaseAll();
  // A full second without a test frame is the pass condition; other traffic does not count, since
  // WaitFrame filters it.
  EXPECT_FALSE(WaitFrame(*Host, got, std::chrono::seconds(1))) << "our own injection came back";
}

TEST_P(PacketSocketLab, TagRemovedByTheDeviceComesBeside) {
  const auto f = TestFrame(PeerMac, 0x11, 200, true);
  ASSERT_TRUE(Peer->Send(f));
  TRxFrame got;
  ASSERT_TRUE(WaitFrame(*Host, got));
  // Either outcome is right, depending on the device. With the tag removed, 200 bytes shrink by 4
  // to 196 and the EtherType moves up to offset 12.
  if (got.HasVlan) {
    EXPECT_EQ(got.VlanTci, 0x6064);
    EXPECT_EQ(got.Data[12], 0x88);  // the tag is out of the frame
    EXPECT_EQ(got.Data.size(), 196u);
  } else {
    EXPECT_EQ(got.Data[12], 0x81);  // a device without tag offload keeps it in the frame
    EXPECT_EQ(got.Data.size(), 200u);
  }
  Host->ReleaseAll();
}

TEST_P(PacketSocketLab, PromiscuousMembershipShowsOnTheInterface) {
  // Reads the kernel's counter from inside the host's namespace. The 12 is the length of the
  // searched text with its blank; -1 for a missing field keeps it from passing as 0.
  auto promiscuity = [&] {
    const std::string out = Lab->Host().Run(std::string("ip -d link show ") + test::TStackLab::kHostIf).Output;
    const auto at = out.find("promiscuity ");
    return at == std::string::npos ? -1 : std::stoi(out.substr(at + 12));
  };
  EXPECT_EQ(promiscuity(), 0);
  Host->SetPromiscuous(true);
  // The kernel counts repeated memberships of one socket, so if this call reached it, the single
  // switch-off below would leave the interface promiscuous.
  Host->SetPromiscuous(true);  // twice is once
  EXPECT_EQ(promiscuity(), 1);
  Host->SetPromiscuous(false);
  EXPECT_EQ(promiscuity(), 0);
}

// Only std::system_error is caught, so another exception type fails the test as well; callers can
// rely on both the name in the text and the errno in the code.
TEST(PacketSocketErrors, MissingInterfaceNamesItAndTheReason) {
  QS_SKIP_UNLESS_ROOT();
  test::TStackLab lab;
  const test::TNetnsGuard in = lab.Host().Enter();
  try {
    TPacketSocket s("nosuch0");
    FAIL() << "opened a missing interface";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("nosuch0"), std::string::npos) << e.what();
    EXPECT_EQ(e.code().value(), ENODEV) << e.what();
  }
}

// Runs each PacketSocketLab test once per ring version, with V2 or V3 as the name's suffix;
// PacketSocketErrors is outside this and runs once.
INSTANTIATE_TEST_SUITE_P(Rings, PacketSocketLab, ::testing::Values(TRingVersion::rvV2, TRingVersion::rvV3),
                         [](const auto& info) { return info.param == TRingVersion::rvV2 ? "V2" : "V3"; });

}  // namespace
}  // namespace qs
