/*
 * Runs IsValidConnectHost over a table of host texts, each with the verdict expected of it: names,
 * IPv4 and IPv6 addresses, with and without a port.
 */
#include "console/GUI.Connect.Host.h"

#include <gtest/gtest.h>

namespace qs {
namespace {

TEST(ConnectHostTest, HostNamesAddressesAndPorts) {
  // Port 65535 passes while 0 and 65536 fail; an unclosed bracket fails too.
  struct {
    const char* Text;
    bool Valid;
  } const cases[] = {
      {"localhost", true},        {"core-1.example.org", true}, {"10.0.0.1", true},
      {"10.0.0.1:8701", true},    {"[::1]", true},              {"::1", true},
      {"[fe80::1]:9000", true},   {"fe80::1", true},            {"server:65535", true},
      {"", false},                {"my host", false},           {"my_host", false},
      {"-server", false},         {"server.", false},           {"server:0", false},
      {"server:65536", false},    {"[::1", false},              {"ser/ver", false},
      {"sérver", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidConnectHost(c.Text), c.Valid) << "'" << c.Text << "'";
}

}  // namespace
}  // namespace qs
