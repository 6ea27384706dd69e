// Pieces of the linux backend that need no privileges: the bind list and the 802.1Q mapping.
#include <gtest/gtest.h>

#include <stdexcept>

#include "driver/linux/Linux.Adapter.h"
#include "driver/linux/Linux.Backend.h"

namespace qs {
namespace {

// Entries split at commas; blanks around a name or its suffix are dropped and empty entries
// skipped, so empty text yields an empty list instead of an error.
TEST(ParseNdisBindings, ReadsNamesAndStackSuffix) {
  struct Row {
    const char* Text;
    std::vector<std::pair<std::string, bool>> Want;
  } rows[] = {
      {"", {}},
      {"eth1", {{"eth1", false}}},
      {"eth1,eth2+stack", {{"eth1", false}, {"eth2", true}}},
      {" eth1 , , eth2 + stack ", {{"eth1", false}, {"eth2", true}}},
      {"enp3s0.10+stack", {{"enp3s0.10", true}}},
  };
  for (const Row& row : rows) {
    const auto got = ParseNdisBindings(row.Text);
    ASSERT_EQ(got.size(), row.Want.size()) << row.Text;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].InterfaceName, row.Want[i].first) << row.Text;
      EXPECT_EQ(got[i].WithStack, row.Want[i].second) << row.Text;
    }
  }
}

// The third name has 19 characters, while Linux allows 15 plus the terminating NUL. An unknown
// suffix or a suffix without a name is refused too, not ignored.
TEST(ParseNdisBindings, RefusesWhatCannotBeAnInterface) {
  for (const char* text : {"eth1+bridge", "+stack", "a-name-far-too-long", "../etc", "eth0/x", ".."})
    EXPECT_THROW(ParseNdisBindings(text), std::invalid_argument) << text;
}

// The tag holds priority in its top three bits, then one format bit, then 12 bits of VLAN; the
// info word holds the same fields from the low end up. So 0xA064 splits into 5, 0 and 100 and
// becomes 5 + 1600 = 0x645.
TEST(Ieee8021QInfo, MapsTheTagControlWordBothWays) {
  struct Row {
    uint16_t Tci;
    uint32_t Info;
  } rows[] = {
      {0x0000, 0x0000},
      {0x0064, 100u << 4},                  // VLAN 100, priority 0
      {0xA064, 5u | (100u << 4)},           // priority 5
      {0x1FFF, (1u << 3) | (0xFFFu << 4)},  // canonical-format bit, VLAN 4095
      {0xE000, 7u},                         // priority only
  };
  for (const Row& r : rows) {
    EXPECT_EQ(lnx::TciToIeee8021QInfo(r.Tci), r.Info) << std::hex << r.Tci;
    EXPECT_EQ(lnx::Ieee8021QInfoToTci(r.Info), r.Tci) << std::hex << r.Tci;
  }
}

}  // namespace
}  // namespace qs
