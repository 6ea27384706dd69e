// The linux backend under the filter driver, in the lab: the core's host binds its veth link
// with `+stack` and talks to the peer through the TAP.
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "common/Common.Exceptions.h"
#include "driver/Driver.Device.h"
#include "driver/Driver.Filter.h"
#include "driver/linux/Linux.Backend.h"
#include "driver/linux/Linux.NetDevice.h"
#include "tests/lab/Lab.PassThrough.h"
#include "tests/support/Support.Lab.h"
#include "tests/support/Support.Wait.h"

namespace qs {
namespace {

using namespace std::chrono_literals;
using test::TStackLab;
using test::WaitUntil;

struct TPing {
  int Sent = 0, Received = 0;
  bool Duplicates = false;
  double AvgMs = -1;
};

TPing ParsePing(const std::string& out) {
  TPing p;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"((\d+) packets transmitted, (\d+) received)")))
    p.Sent = std::stoi(m[1]), p.Received = std::stoi(m[2]);
  if (std::regex_search(out, m, std::regex(R"(= [0-9.]+/([0-9.]+)/)"))) p.AvgMs = std::stod(m[1]);
  p.Duplicates = out.find("DUP!") != std::string::npos || out.find("duplicates") != std::string::npos;
  return p;
}

class LinuxBackendLab : public ::testing::Test {
 protected:
  void SetUp() override {
    QS_SKIP_UNLESS_ROOT();
    Lab = std::make_unique<TStackLab>();
    InHost = std::make_unique<test::TNetnsGuard>(Lab->Host().Netns());
  }
  void TearDown() override {
    Backend.reset();
    Device.reset();
    Driver.reset();
    InHost.reset();
    Lab.reset();
  }

  void Start(std::vector<TNdisBinding> bindings, uint32_t mtuDecrement = 0,
             lnx::TRingVersion ring = lnx::TRingVersion::rvV2) {
    ostdrv::TDriverParameters params;
    params.MTUDecrement = mtuDecrement;
    Driver = std::make_shared<ostdrv::TFilterDriver>(params);
    Device = std::make_shared<ostdrv::TControlDevice>(Driver);
    TLinuxBackendOptions options;
    options.Socket.Ring = ring;
    options.Log = [this](const std::string& m) {
      std::lock_guard g(LogLock);
      Logged += m + "\n";
    };
    Backend = std::make_unique<TLinuxNdisBackend>(std::move(bindings), options);
    Backend->Start(*Driver);
  }
  void StartWithStack(uint32_t mtuDecrement = 0, lnx::TRingVersion ring = lnx::TRingVersion::rvV2) {
    Start({{TStackLab::kHostIf, true}}, mtuDecrement, ring);
    Lab->Host().AddAddress(TStackLab::kTap, std::string(TStackLab::kHostAddress) + "/24");
  }
  std::string Log() {
    std::lock_guard g(LogLock);
    return Logged;
  }
  uint64_t Handle(const std::string& name) {
    auto file = Device->Create();
    const uint64_t h = test::FindAdapterHandle(*Device, *file, name);
    Device->Close(std::move(file));
    return h;
  }
  bool Running(const std::string& name) {
    const uint64_t h = Handle(name);
    return h != 0 && Driver->LookupRunning(h) != nullptr;
  }
  // lan0 runs and the host's stack can use its TAP: the adapter marks itself running before it
  // turns the TAP's carrier on.
  bool StackReady() {
    return Running(TStackLab::kHostIf) &&
           Lab->Host().Run(std::string("cat /sys/class/net/") + TStackLab::kTap + "/carrier").Output == "1\n";
  }
  TPing Ping(int count = 20) {
    const auto r = Lab->Peer().Run(Format("ping -n -q -c %d -i 0.05 -W 1 %s", count, TStackLab::kHostAddress));
    return ParsePing(r.Output);
  }
  // TCP throughput from the host's TAP address to the peer, in Mbit/s; -1 when it failed.
  double Tcp() {
    const auto server = Lab->Peer().Run(std::string("iperf3 -s -1 -D -B ") + TStackLab::kPeerAddress);
    if (server.ExitCode != 0) return -1;
    for (int attempt = 0; attempt < 20; ++attempt) {
      const auto r = Lab->Host().Run(std::string("iperf3 -J -t 2 -c ") + TStackLab::kPeerAddress);
      std::smatch m;
      if (r.ExitCode == 0 &&
          std::regex_search(r.Output, m, std::regex(R"("sum_received":\s*\{[^}]*"bits_per_second":\s*([0-9.eE+]+))")))
        return std::stod(m[1]) / 1e6;
      std::this_thread::sleep_for(100ms);
    }
    return -1;
  }

  std::unique_ptr<TStackLab> Lab;
  std::unique_ptr<test::TNetnsGuard> InHost;
  std::shared_ptr<ostdrv::TFilterDriver> Driver;
  std::shared_ptr<ostdrv::TControlDevice> Device;
  std::unique_ptr<TLinuxNdisBackend> Backend;
  std::mutex LogLock;
  std::string Logged;
};

class LinuxBackendPassThrough : public LinuxBackendLab, public ::testing::WithParamInterface<lnx::TRingVersion> {};

TEST_P(LinuxBackendPassThrough, PingAndTcpWorkTransparentDivertedAndAfterLastClose) {
  StartWithStack(0, GetParam());
  ASSERT_TRUE(WaitUntil("lan0 runs with its TAP's carrier on", [&] { return StackReady(); })) << Log();

  const TPing plain = Ping();
  ASSERT_EQ(plain.Received, plain.Sent) << "mode 0 must be transparent";
  ASSERT_GT(plain.Sent, 0);
  EXPECT_FALSE(plain.Duplicates) << "the host stack answered on the bound interface too";
  const double plainTcp = Tcp();
  EXPECT_GT(plainTcp, 1.0);

  double divertedTcp = -1;
  TPing diverted;
  {
    test::TPassThroughReader reader(*Device, TStackLab::kHostIf);
    diverted = Ping();
    EXPECT_EQ(diverted.Received, diverted.Sent);
    EXPECT_FALSE(diverted.Duplicates);
    // Every echo and reply went through the queue: 2 frames per ping at least.
    EXPECT_GE(reader.Frames(), static_cast<uint64_t>(2 * diverted.Sent));
    divertedTcp = Tcp();
    EXPECT_GT(divertedTcp, 1.0);
  }

  // The reader's handle was the last: mode 0 again, and traffic flows untouched.
  auto file = Device->Create();
  const uint64_t h = test::FindAdapterHandle(*Device, *file, TStackLab::kHostIf);
  ostdrv::ADAPTER_MODE_REQUEST q{h, 0xFFFFFFFF};
  uint32_t bytes = 0;
  ASSERT_EQ(Device->DeviceIoControl(file.get(), ostdrv::IOCTL_GET_ADAPTER_MODE, &q, sizeof q, &q, sizeof q, bytes), 0u);
  Device->Close(std::move(file));
  EXPECT_EQ(q.Flags, 0u);
  const TPing after = Ping(5);
  EXPECT_EQ(after.Received, after.Sent);
  EXPECT_FALSE(after.Duplicates);

  const char* ring = GetParam() == lnx::TRingVersion::rvV2 ? "TPACKET_V2" : "TPACKET_V3";
  std::cout << Format("[lab] %s: idle ping RTT %.3f ms transparent, %.3f ms pass-through (+%.3f ms); "
                      "TCP %.0f Mbit/s transparent, %.0f Mbit/s pass-through\n",
                      ring, plain.AvgMs, diverted.AvgMs, diverted.AvgMs - plain.AvgMs, plainTcp, divertedTcp);
  RecordProperty("rtt_transparent_ms", std::to_string(plain.AvgMs));
  RecordProperty("rtt_pass_through_ms", std::to_string(diverted.AvgMs));
  RecordProperty("tcp_pass_through_mbit", std::to_string(divertedTcp));
}

INSTANTIATE_TEST_SUITE_P(Rings, LinuxBackendPassThrough,
                         ::testing::Values(lnx::TRingVersion::rvV2, lnx::TRingVersion::rvV3),
                         [](const auto& info) { return info.param == lnx::TRingVersion::rvV2 ? "V2" : "V3"; });

TEST_F(LinuxBackendLab, AdapterFollowsTheLinkAndSignalsListChanges) {
  StartWithStack();
  ASSERT_TRUE(WaitUntil("lan0 runs", [&] { return Running(TStackLab::kHostIf); })) << Log();
  lnx::TFd changed(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  ASSERT_TRUE(Driver->SetAdapterListChangeEvent(changed.Get()));
  auto signalled = [&] {
    uint64_t n = 0;
    return ::read(changed.Get(), &n, sizeof n) == sizeof n && n > 0;
  };

  Lab->Host().Must(std::string("ip link set ") + TStackLab::kHostIf + " down");
  EXPECT_TRUE(WaitUntil("lan0 is paused after its link went down", [&] { return !Running(TStackLab::kHostIf); }));
  EXPECT_NE(Handle(TStackLab::kHostIf), 0u) << "a paused adapter is still listed";

  Lab->Host().Must(std::string("ip link set ") + TStackLab::kHostIf + " up");
  EXPECT_TRUE(WaitUntil("lan0 and its TAP run again after the link came back", [&] { return StackReady(); }));
  EXPECT_TRUE(WaitUntil("the restart signals the adapter list change", signalled));
  Lab->Host().Must(std::string("ip addr replace ") + TStackLab::kHostAddress + "/24 dev " + TStackLab::kTap);
  EXPECT_EQ(Ping(3).Received, 3) << "traffic flows after the restart";

  Lab->Host().Must(std::string("ip link del ") + TStackLab::kHostIf);
  EXPECT_TRUE(WaitUntil("lan0 is detached after it was removed", [&] { return Handle(TStackLab::kHostIf) == 0; }));
  EXPECT_TRUE(WaitUntil("the detach signals the adapter list change", signalled));
  EXPECT_NE(Lab->Host().Run(std::string("ip link show ") + TStackLab::kTap).ExitCode, 0)
      << "the TAP goes with the adapter";

  Lab->CreateLink();
  EXPECT_TRUE(WaitUntil("lan0 and its TAP run again after lan0 reappeared", [&] { return StackReady(); }));
  Lab->Host().AddAddress(TStackLab::kTap, std::string(TStackLab::kHostAddress) + "/24");
  EXPECT_EQ(Ping(3).Received, 3);
}

TEST_F(LinuxBackendLab, AFailedBindingIsLoggedAndTheOthersWork) {
  Start({{"nosuch0", false}, {TStackLab::kHostIf, true}, {"bad/name", false}, {TStackLab::kHostIf, false}});
  EXPECT_TRUE(WaitUntil("lan0 runs", [&] { return Running(TStackLab::kHostIf); })) << Log();
  const auto logged = [&](const char* Text) { return Log().find(Text) != std::string::npos; };
  EXPECT_TRUE(WaitUntil("the missing interface is logged",
                        [&] { return logged("Interface nosuch0 cannot be bound: no such interface"); }))
      << Log();
  EXPECT_TRUE(logged("Interface bad/name cannot be bound: ")) << Log();
  EXPECT_TRUE(logged("Interface lan0 is bound twice; the second binding is ignored")) << Log();

  // A missing interface is bound once it appears; a device that is not Ethernet is refused.
  Lab->Host().Must("ip link add nosuch0 type veth peer name nosuch1");
  Lab->Host().Must("ip link set nosuch1 up");
  Lab->Host().Must("ip link set nosuch0 up");
  EXPECT_TRUE(WaitUntil("nosuch0 runs", [&] { return Running("nosuch0"); })) << Log();
}

TEST_F(LinuxBackendLab, InterfaceFactsReachTheFilterAndTheTap) {
  StartWithStack(40);
  ASSERT_TRUE(WaitUntil("lan0 runs with its TAP's carrier on", [&] { return StackReady(); })) << Log();
  const std::string tap = TStackLab::kTap;
  // The adapter sets the TAP's MTU before it turns the carrier on.
  EXPECT_EQ(lnx::GetInterfaceMtu(tap), 1460u) << "the protocols see the MTU less the decrement";
  EXPECT_EQ(lnx::GetInterfaceHwAddr(tap), lnx::GetInterfaceHwAddr(TStackLab::kHostIf));

  auto file = Device->Create();
  auto list = std::make_unique<ostdrv::BOUND_ADAPTER_LIST>();
  uint32_t bytes = 0;
  ASSERT_EQ(Device->DeviceIoControl(file.get(), ostdrv::IOCTL_GET_ADAPTER_LIST, nullptr, 0, list.get(),
                                    sizeof *list, bytes), 0u);
  ASSERT_EQ(list->Count, 1u);
  EXPECT_STREQ(list->Names[0], TStackLab::kHostIf);
  EXPECT_EQ(list->Mtu[0], 1500) << "the adapter list keeps the miniport's MTU";
  const auto mac = lnx::GetInterfaceHwAddr(TStackLab::kHostIf);
  EXPECT_EQ(0, std::memcmp(list->HwAddress[0], mac.data(), 6));
  const uint64_t h = list->Handles[0];

  struct TOid {
    ostdrv::ADAPTER_OID_REQUEST Header;
    uint8_t More[8];
  };
  auto oid = [&](uint32_t code, uint32_t id, uint32_t value, uint32_t length = 4) {
    TOid r{};
    r.Header.AdapterHandle = h;
    r.Header.Oid = id;
    r.Header.Length = length;
    std::memcpy(r.Header.Data, &value, sizeof value);
    uint32_t n = 0;
    const uint32_t status = Device->DeviceIoControl(file.get(), code, &r, sizeof r, &r, sizeof r, n);
    return std::make_pair(status, r);
  };
  auto [st, addr] = oid(ostdrv::IOCTL_QUERY_OID, OID_802_3_CURRENT_ADDRESS, 0, 6);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(0, std::memcmp(addr.Header.Data, mac.data(), 6));

  // The packet filter's promiscuous bit is the interface's promiscuous mode.
  EXPECT_EQ(oid(ostdrv::IOCTL_SET_OID, OID_GEN_CURRENT_PACKET_FILTER, 0x2B).first, 0u);
  EXPECT_NE(Lab->Host().Run("ip -d link show lan0").Output.find("promiscuity 1"), std::string::npos);
  auto [st2, filter] = oid(ostdrv::IOCTL_QUERY_OID, OID_GEN_CURRENT_PACKET_FILTER, 0);
  EXPECT_EQ(st2, 0u);
  uint32_t value = 0;
  std::memcpy(&value, filter.Header.Data, 4);
  EXPECT_EQ(value, 0x2Bu) << "the other bits are kept as a value";
  EXPECT_EQ(oid(ostdrv::IOCTL_SET_OID, OID_GEN_CURRENT_PACKET_FILTER, 0x0B).first, 0u);
  EXPECT_NE(Lab->Host().Run("ip -d link show lan0").Output.find("promiscuity 0"), std::string::npos);
  Device->Close(std::move(file));

  // Offloads that would hand the filter frames above 1514 bytes are off on both edges.
  for (const std::string& dev : {std::string(TStackLab::kHostIf), tap}) {
    const std::string features = Lab->Host().Run("ethtool -k " + dev).Output;
    for (const char* f : {"tcp-segmentation-offload: off", "generic-segmentation-offload: off",
                          "generic-receive-offload: off", "tx-checksumming: off"})
      EXPECT_NE(features.find(f), std::string::npos) << dev << ": " << f << "\n" << features;
  }
}

// A reader that polls takes the wire's frames in itself: the adapter's own thread leaves them in
// the ring, the descriptor the reader got is readable exactly while frames wait, and every read
// takes them in first. Ending the polling (or closing the last handle) gives the wire back.
TEST_F(LinuxBackendLab, APolledAdapterLeavesTheWireToItsReader) {
  // The wire carries only what the test sends: the peer's IPv6 chatter (router solicitations,
  // listener reports) would come whenever its kernel pleases.
  Lab->Peer().Must(std::string("sysctl -qw net.ipv6.conf.") + TStackLab::kPeerIf + ".disable_ipv6=1");
  Start({{TStackLab::kHostIf, false}});
  ASSERT_TRUE(WaitUntil("lan0 runs", [&] { return Running(TStackLab::kHostIf); })) << Log();
  const uint64_t handle = Handle(TStackLab::kHostIf);
  auto file = Device->Create();
  auto ioctl = [&](uint32_t code, void* data, uint32_t length) {
    uint32_t bytes = 0;
    return Device->DeviceIoControl(file.get(), code, data, length, data, length, bytes);
  };
  auto queued = [&] {
    uint64_t r = handle;  // in: the adapter handle; out: the size in the low 4 bytes
    if (ioctl(ostdrv::IOCTL_GET_ADAPTER_QUEUE_SIZE, &r, sizeof r) != 0) return uint64_t{999};
    return r & 0xFFFFFFFFu;
  };
  auto readable = [](int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN) != 0;
  };
  auto readAll = [&] {
    uint32_t n = 0;
    for (;;) {
      ostdrv::PACKET_RECORD record{};
      ostdrv::PACKET_REQUEST r{handle, reinterpret_cast<uint64_t>(&record)};
      if (ioctl(ostdrv::IOCTL_READ_PACKET, &r, sizeof r) != 0) return n;
      ++n;
    }
  };
  // Frames from the peer: ARP requests for the host address, which nobody answers.
  auto peerSends = [&] { Lab->Peer().Run(Format("ping -n -q -c 3 -i 0.05 -W 0.2 %s", TStackLab::kHostAddress)); };

  const lnx::TFd event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  auto signalled = [&] {
    uint64_t value = 0;
    return ::read(event.Get(), &value, sizeof value) == sizeof value;
  };
  ostdrv::ADAPTER_EVENT_REQUEST ev{handle, static_cast<uint64_t>(event.Get())};
  ASSERT_EQ(ioctl(ostdrv::IOCTL_SET_PACKET_EVENT, &ev, sizeof ev), 0u);
  ostdrv::ADAPTER_MODE_REQUEST mode{handle, ostdrv::kModeSendRedirect | ostdrv::kModeRecvRedirect};
  ASSERT_EQ(ioctl(ostdrv::IOCTL_SET_ADAPTER_MODE, &mode, sizeof mode), 0u);
  ostdrv::ADAPTER_POLL_REQUEST on{handle, 1, 0, -1};
  ASSERT_EQ(ioctl(ostdrv::IOCTL_SET_ADAPTER_POLL_MODE, &on, sizeof on), 0u);
  ASSERT_GE(on.WaitHandle, 0);
  const lnx::TFd wait(static_cast<int>(on.WaitHandle));
  EXPECT_FALSE(readable(wait.Get(), 0)) << "nothing waits yet";

  peerSends();
  ASSERT_TRUE(readable(wait.Get(), 2000)) << "frames wait on the wire";
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(queued(), 0u) << "the adapter's own thread left them to the reader";
  EXPECT_GE(readAll(), 1u) << "a read takes them in";
  EXPECT_FALSE(readable(wait.Get(), 0)) << "and the wire is empty again";
  EXPECT_FALSE(signalled()) << "frames the reader took in itself do not wake it again";

  ostdrv::ADAPTER_POLL_REQUEST off{handle, 0, 0, -1};
  ASSERT_EQ(ioctl(ostdrv::IOCTL_SET_ADAPTER_POLL_MODE, &off, sizeof off), 0u);
  peerSends();
  EXPECT_TRUE(WaitUntil("the adapter's thread receives again", [&] { return queued() > 0; }));
  EXPECT_TRUE(signalled()) << "and signals the reader";
  readAll();

  // Polling left on when the last handle closes ends with it.
  on = {handle, 1, 0, -1};
  ASSERT_EQ(ioctl(ostdrv::IOCTL_SET_ADAPTER_POLL_MODE, &on, sizeof on), 0u);
  const lnx::TFd second(static_cast<int>(on.WaitHandle));
  Device->Close(std::move(file));
  file = Device->Create();
  ASSERT_EQ(ioctl(ostdrv::IOCTL_SET_ADAPTER_MODE, &mode, sizeof mode), 0u);
  peerSends();
  EXPECT_TRUE(WaitUntil("the wire was given back at the last close", [&] { return queued() > 0; }));
  Device->Close(std::move(file));
}

}  // namespace
}  // namespace qs
