// The hardware-address map and the watcher that follows the machine's adapters and addresses.
#include "core/engine/Core.HWMap.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "tests/driver/DriverTestKit.h"
#include "tests/support/Support.Wait.h"

namespace qs {
namespace {

using test::WaitUntil;

TAdapterAddresses Adapter(const char* Name, const char* HW, std::vector<const char*> Addrs, uint8_t Length = 6) {
  TAdapterAddresses a;
  a.Name = Name;
  a.HWAddr = THWAddr(HW);
  a.HWAddrLength = Length;
  for (const char* text : Addrs) a.Unicast.emplace_back(std::string(text));
  return a;
}

TEST(HWMap, KeyIsTheLittleEndianHardwareAddressWithTheVersionAbove) {
  const THWAddr hw("00:1A:2B:3C:4D:5E");
  EXPECT_EQ(HWMapKey(hw, atIPv4), 0x00005E4D3C2B1A00ull);
  EXPECT_EQ(HWMapKey(hw, atIPv6), 0x00015E4D3C2B1A00ull);
}

TEST(HWMap, TheFirstAddressOfEachVersionPerAdapter) {
  // lan0 is a +stack binding's interface (no address of its own), qslan0 its TAP with the same
  // hardware address; lo has no hardware address.
  const std::vector<TAdapterAddresses> adapters = {
      Adapter("lo", "000000000000", {"127.0.0.1", "::1"}, 0),
      Adapter("lan0", "02:00:00:00:00:01", {}),
      Adapter("qslan0", "02:00:00:00:00:01", {"fe80::1", "10.0.0.1", "10.0.0.5", "2001:db8::1"}),
      Adapter("eth1", "02:00:00:00:00:02", {"192.168.1.1"}),
      Adapter("eth2", "02:00:00:00:00:02", {"192.168.2.1"}),  // a second adapter with that address
  };
  THWMap map;
  map.Add(1, TIPAddr(std::string("10.9.9.9")));  // cleared first
  BuildHWMap(map, adapters);
  EXPECT_EQ(map.Count(), 3);
  auto at = [&](const char* HW, TAddrType Ver) {
    const TIPAddr* a = map.Find(HWMapKey(THWAddr(HW), Ver));
    return a ? IPAddrToStr(*a) : std::string("(none)");
  };
  EXPECT_EQ(at("020000000001", atIPv4), "10.0.0.1") << "the first of two IPv4 addresses";
  EXPECT_EQ(at("020000000001", atIPv6), "fe80::1") << "IPv6 under its own key";
  EXPECT_EQ(at("020000000002", atIPv4), "192.168.1.1") << "the first adapter with the address keeps it";
  EXPECT_EQ(at("000000000000", atIPv4), "(none)");
}

TEST(HWMap, AnAdapterMissingFromTheMapGivesTheZeroAddressOfTheVersion) {
  {
    std::lock_guard lock(CoreHWMap());
    CoreHWMap().Clear();
  }
  const TIPAddr v4 = FindLocalAddress(THWAddr("02:00:00:00:00:77"), atIPv4);
  EXPECT_EQ(v4.Ver, atIPv4);
  EXPECT_TRUE(IsIPAddrEmpty(v4));
  const TIPAddr v6 = FindLocalAddress(THWAddr("02:00:00:00:00:77"), atIPv6);
  EXPECT_EQ(v6.Ver, atIPv6);
  EXPECT_TRUE(IsIPAddrEmpty(v6));
}

TEST(HWMap, TheSystemsAdaptersIncludeLoopbackWithoutAHardwareAddress) {
  const std::vector<TAdapterAddresses> adapters = ReadAdapterAddresses();
  bool loopback = false;
  for (const TAdapterAddresses& a : adapters)
    if (a.Name == "lo") loopback = a.HWAddrLength == 6 && a.HWAddr == THWAddr() && !a.Unicast.empty();
  EXPECT_TRUE(loopback) << "lo reports a zero hardware address of six bytes and 127.0.0.1";
}

TEST(CoreWatch, AFailingDriverRefusesTheEventWithItsText) {
  testkit::TDriverFixture fx;
  fx.CloseApi();
  try {
    TCoreWatch watch(fx.Api(), {}, {});
    FAIL() << "created without a driver";
  } catch (const EHardException& e) {
    EXPECT_STREQ(e.what(), "Error assigning adapter change event");
  }
}

int Sh(const std::string& Command) { return std::system((Command + " >/dev/null 2>&1").c_str()); }

bool IsLocal(const char* Addr) {
  TCoreLocalAddrList& list = CoreLocalAddrList();
  std::lock_guard lock(list);
  return list.Contains(TIPAddr(std::string(Addr)));
}

// In a network namespace of the test's own (the thread unshares its own), an address added or
// removed reaches the handler as it happens; before the watcher is enabled nothing is refreshed,
// and enabling catches up once. An adapter change of the driver reaches the other handler.
TEST(CoreWatch, AddressesAndAdapterChangesReachTheHandlersOnceEnabled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
  std::thread body([] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    ASSERT_EQ(Sh("ip link add qsw0 address 02:00:00:00:77:01 type veth peer name qsw1 && ip link set qsw1 up && ip link set qsw0 up"), 0);
    testkit::TDriverFixture fx;
    TSimAdapter& eth = fx.AddAdapter();
    std::atomic<int> adapterCalls{0};
    TCoreWatch watch(
        fx.Api(), [&] { ++adapterCalls; },
        [] {
          RefreshLocalAddresses();
          RebuildHWMap();
        });
    ASSERT_EQ(Sh("ip addr add 10.99.0.1/24 dev qsw0"), 0);
    eth.Pause();
    eth.Restart();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the changes have been seen
    EXPECT_EQ(watch.AddressRefreshes(), 0u);
    EXPECT_EQ(adapterCalls, 0);
    EXPECT_FALSE(IsLocal("10.99.0.1"));

    watch.SetEnabled(true);
    EXPECT_TRUE(WaitUntil("10.99.0.1 is local", [&] { return IsLocal("10.99.0.1"); }));
    EXPECT_TRUE(WaitUntil("the adapter change caught up", [&] { return adapterCalls == 1; }));
    EXPECT_EQ(IPAddrToStr(FindLocalAddress(THWAddr("020000007701"), atIPv4)), "10.99.0.1");

    ASSERT_EQ(Sh("ip addr add 10.98.0.2/24 dev qsw0 && ip addr add 2001:db8:99::1/64 dev qsw0 nodad"), 0);
    EXPECT_TRUE(WaitUntil("both new addresses are local", [&] { return IsLocal("10.98.0.2") && IsLocal("2001:db8:99::1"); }));
    ASSERT_EQ(Sh("ip addr del 10.99.0.1/24 dev qsw0"), 0);
    EXPECT_TRUE(WaitUntil("10.99.0.1 is no longer local", [&] { return !IsLocal("10.99.0.1"); }));
    EXPECT_TRUE(WaitUntil("the map has the second address", [&] {
      return IPAddrToStr(FindLocalAddress(THWAddr("020000007701"), atIPv4)) == "10.98.0.2";
    }));

    eth.Pause();
    eth.Restart();
    EXPECT_TRUE(WaitUntil("the second adapter change", [&] { return adapterCalls == 2; }));
    watch.SetEnabled(false);
    ASSERT_EQ(Sh("ip addr del 10.98.0.2/24 dev qsw0"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(IsLocal("10.98.0.2")) << "disabled again: no refresh";
  });
  body.join();
  RefreshLocalAddresses();
  RebuildHWMap();
}

}  // namespace
}  // namespace qs
