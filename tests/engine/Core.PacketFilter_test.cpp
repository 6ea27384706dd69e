// The driver session and the LAN filter table on the sim backend.
#include "core/engine/Core.PacketFilter.h"

#include <gtest/gtest.h>

#include "tests/engine/CaptureTestKit.h"

namespace qs {
namespace {

using namespace testkit;
using S = TLogItemSeverity;

// The global handle follows the session's life: set while it is open, null once it is gone, and
// still null after an attempt to open that failed.
TEST(DriverSession, OpensPublishesAndClosesTheHandle) {
  {
    // Declared before the session, so at the end of the block the session closes while its driver
    // is still there. Once the host is gone too, the next attempt finds no driver.
    TDriverHost host({}, std::make_unique<TSimBackend>());
    TCoreDriverSession session;
    EXPECT_NE(session.Handle(), nullptr);
    EXPECT_EQ(CoreDriver(), session.Handle());
  }
  EXPECT_EQ(CoreDriver(), nullptr);
  // No driver loaded any more.
  try {
    TCoreDriverSession session;
    FAIL() << "opened without a driver";
  } catch (const EHardException& e) {
    EXPECT_STREQ(e.what(), "Error loading network driver");
  }
  EXPECT_EQ(CoreDriver(), nullptr);
}

// The table is a 4-byte count followed by packed records of 181 bytes, so two ranges take 366
// bytes. Each record holds its range twice, once for the source and once for the destination.
TEST(LanFilterTable, RecordsCarryTheRangeForSourceAndDestination) {
  TFilterList list;
  list.AddUnique("192.168.1.0-192.168.1.255");
  list.AddUnique("fd00::1-fd00::ff");
  const std::vector<uint8_t> t = BuildLanFilterTable(list);
  ASSERT_EQ(t.size(), 4u + 2 * 181);
  uint32_t count;
  std::memcpy(&count, t.data(), 4);
  EXPECT_EQ(count, 2u);
  // Copied with memcpy because the odd record size leaves the fields of the second record
  // unaligned.
  auto u32 = [&](size_t record, size_t at) {
    uint32_t v;
    std::memcpy(&v, &t[4 + record * 181 + at], 4);
    return v;
  };
  auto bytes = [&](size_t record, size_t at, size_t n) {
    return std::vector<uint8_t>(&t[4 + record * 181 + at], &t[4 + record * 181 + at + n]);
  };
  for (size_t r = 0; r < 2; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(u32(r, 0), 0u) << "every adapter";
    EXPECT_EQ(u32(r, 8), 3u);
    EXPECT_EQ(u32(r, 12), 1u);
    EXPECT_EQ(u32(r, 16), 2u);
    // The field that differs between the two records here: 1 for the IPv4 range, 2 for the IPv6
    // one.
    EXPECT_EQ(u32(r, 80), r == 0 ? 1u : 2u);
    EXPECT_EQ(u32(r, 84), 3u);
    EXPECT_EQ(u32(r, 88), 2u);
  }
  // Addresses stand in network byte order. An IPv4 range puts its ends at 92 and 96 and repeats
  // them at 104 and 108. IPv6 ends take 16 bytes each, so they stand at 92 and 108 and again at
  // 128 and 144.
  EXPECT_EQ(bytes(0, 92, 4), (std::vector<uint8_t>{192, 168, 1, 0}));
  EXPECT_EQ(bytes(0, 96, 4), (std::vector<uint8_t>{192, 168, 1, 255}));
  EXPECT_EQ(u32(0, 100), 2u);
  EXPECT_EQ(bytes(0, 104, 4), (std::vector<uint8_t>{192, 168, 1, 0}));
  EXPECT_EQ(bytes(0, 108, 4), (std::vector<uint8_t>{192, 168, 1, 255}));
  std::vector<uint8_t> first6(16, 0), last6(16, 0);
  first6[0] = 0xFD, first6[15] = 0x01;
  last6[0] = 0xFD, last6[15] = 0xFF;
  EXPECT_EQ(bytes(1, 92, 16), first6);
  EXPECT_EQ(bytes(1, 108, 16), last6);
  EXPECT_EQ(u32(1, 124), 2u);
  EXPECT_EQ(bytes(1, 128, 16), first6);
  EXPECT_EQ(bytes(1, 144, 16), last6);
  // Everything else of the record is zero.
  for (size_t at = 20; at < 80; ++at) ASSERT_EQ(t[4 + at], 0) << at;
  for (size_t at = 113; at < 181; ++at) ASSERT_EQ(t[4 + at], 0) << at;
}

struct TLanCase {
  const char* Name;
  bool FilterUsed;
  std::vector<const char*> Ranges;
  // 0xFFFFFFFF is a marker, not a count: the table from before is expected to stay.
  uint32_t TableCount;      // entries in the driver afterwards
  const char* Warning;      // expected warning, or null
};

class LanFilter : public ::testing::TestWithParam<TLanCase> {};

TEST_P(LanFilter, InstallsOrRemovesTheDriverTable) {
  const TLanCase& c = GetParam();
  TLogCapture log;
  TDriverFixture fixture;
  TSimAdapter& adapter = fixture.AddAdapter();
  // A table from before, which applying must replace or remove.
  TFilterList old;
  // One entry, so a table left in place (1) can be told from a removed one (0) and from the new
  // one (2).
  old.AddUnique("172.16.0.0-172.16.0.9");
  ApplyLanFilter(fixture.Api(), true, old);
  ASSERT_EQ(fixture.Driver().FilterTable().Count(), 1u);

  TFilterList list;
  for (const char* r : c.Ranges) list.AddUnique(r);
  ApplyLanFilter(fixture.Api(), c.FilterUsed, list);
  // Turns the marker into the single entry of the old table.
  const uint32_t expectedCount = c.TableCount == 0xFFFFFFFF ? 1 : c.TableCount;
  EXPECT_EQ(fixture.Driver().FilterTable().Count(), expectedCount) << c.Name;
  if (c.Warning != nullptr) {
    EXPECT_TRUE(log.Has(S::isWarning, c.Warning)) << c.Name << "\n" << log.Dump();
  } else {
    // Where no warning is expected, the log must be empty altogether, which covers installing the
    // old table as well.
    EXPECT_EQ(log.Size(), 0u) << c.Name << "\n" << log.Dump();
  }

  // A frame between two LAN addresses passes inside the driver; one leaving the LAN does not.
  if (c.FilterUsed && !c.Ranges.empty()) {
    // Skipped for the empty list, where the driver still holds the old 172.16.0.x range and these
    // addresses would not match.
    auto inside = DriverRecord(Ipv4Frame({192, 168, 1, 5}, {192, 168, 1, 9}));
    auto outside = DriverRecord(Ipv4Frame({192, 168, 1, 5}, {8, 8, 8, 8}));
    EXPECT_EQ(fixture.Driver().FilterTable().Lookup(fixture.HandleOf(adapter), *inside), 1u);
    EXPECT_NE(fixture.Driver().FilterTable().Lookup(fixture.HandleOf(adapter), *outside), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, LanFilter,
    ::testing::Values(TLanCase{"off", false, {"192.168.1.0-192.168.1.255"}, 0, nullptr},
                      TLanCase{"on", true, {"192.168.1.0-192.168.1.255", "10.0.0.0-10.255.255.255"}, 2, nullptr},
                      // The driver refuses an empty table and keeps the one it has.
                      TLanCase{"on with an empty list", true, {}, 0xFFFFFFFF, "Unable to setup LAN filter"}),
    [](const auto& info) {
      // Names of parameterized tests may hold only letters, digits and underscores, so "on with an
      // empty list" becomes "on_with_an_empty_list". The cast is needed because isalnum is
      // undefined for negative char values.
      std::string n = info.param.Name;
      for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

TEST(LanFilter, ADriverThatCannotBeReachedOnlyWarns) {
  TLogCapture log;
  TFilterList list;
  list.AddUnique("192.168.1.0-192.168.1.255");
  // Without a driver handle both directions log their own warning and return; an exception from
  // either call would fail the test. Switching the filter off warns too, since it has a table to
  // remove.
  ApplyLanFilter(nullptr, true, list);
  ApplyLanFilter(nullptr, false, list);
  EXPECT_TRUE(log.Has(S::isWarning, "Unable to setup LAN filter")) << log.Dump();
  EXPECT_TRUE(log.Has(S::isWarning, "Unable to remove LAN filter")) << log.Dump();
}

}  // namespace
}  // namespace qs
