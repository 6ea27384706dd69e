// Rules that name a domain, in the bridged lab with a real DNS server: dnsmasq in the server's
// namespace answers for the zone qs.test (one name a CNAME of a name outside it), the client asks
// it with dig, and the core learns the answered addresses from the answers passing through it.
// The server has three addresses: 10.77.0.3 (the DNS server itself, in no zone), 10.77.0.4
// (www.qs.test) and 10.77.0.5 (edge.cdn.test, which alias.qs.test points to).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "common/Common.Exceptions.h"
#include "tests/e2e/E2E.BridgedLab.h"

namespace qs::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kWwwAddr = "10.77.0.4";
constexpr const char* kEdgeAddr = "10.77.0.5";
constexpr const char* kZone = "qs.test";

// A blocked rule for IPv4 frames to or from the domain (either direction).
std::string BlockedDomainRule(const std::string& Name, const std::string& Domain) {
  std::string f = RuleFields(Name, 0);
  f = std::regex_replace(f, std::regex("<protocol>0</protocol>"), "<protocol>1</protocol>");
  f = std::regex_replace(f, std::regex("<ratevalue><asstring>Unlimited</asstring>"),
                         "<ratevalue><asstring>Blocked</asstring>");
  f = std::regex_replace(f, std::regex("<dstaddr><inverted>0</inverted><addrtype>0</addrtype><asstring/></dstaddr>"),
                         "<dstaddr><inverted>0</inverted><addrtype>8</addrtype><asstring>" + Domain +
                             "</asstring></dstaddr>");
  return "<item>" + f + "</item>";
}

// The DNS server and a web server in the server's namespace; the lab ends them with itself.
void StartNameServer(const TBridgedCore& Lab, int TTL) {
  const test::TLabHost& server = Lab.Net.Server();
  server.AddAddress(TBridgedLab::kEndIf, std::string(kWwwAddr) + "/24");
  server.AddAddress(TBridgedLab::kEndIf, std::string(kEdgeAddr) + "/24");
  const std::string dir = Lab.Core->Dir.Path().string();
  server.Must("dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces --listen-address=" +
              std::string(kServerAddr) + " --port=53 --user=root --pid-file=" + dir + "/dnsmasq.pid --local-ttl=" +
              std::to_string(TTL) + " --host-record=www.qs.test," + kWwwAddr + " --host-record=edge.cdn.test," +
              kEdgeAddr + " --cname=alias.qs.test,edge.cdn.test," + std::to_string(TTL));
  test::WriteFile(dir + "/index.html", "served\n");
  server.Must("python3 -m http.server 8000 --bind 0.0.0.0 --directory " + dir + " >/dev/null 2>&1 &");
  ASSERT_TRUE(WaitUntil("the web server in the server's namespace answers", [&] {
    return Lab.Net.Client().Run("curl -s -m 1 http://" + std::string(kServerAddr) + ":8000/").ExitCode == 0;
  }));
}

// dig's short answer from the client: the addresses (and CNAME targets), one a line.
std::string Dig(const TBridgedCore& Lab, const std::string& Name) {
  return Lab.Net.Client().Run("dig +short +time=2 +tries=2 @" + std::string(kServerAddr) + " " + Name).Output;
}

bool Pings(const TBridgedCore& Lab, const std::string& To) {
  return Lab.Net.Client().Run("ping -n -q -c 2 -i 0.2 -W 1 " + To).ExitCode == 0;
}

bool Fetches(const TBridgedCore& Lab, const std::string& To) {
  const auto r = Lab.Net.Client().Run("curl -s -m 3 http://" + To + ":8000/");
  return r.ExitCode == 0 && r.Output == "served\n";
}

TEST(QscoreDomains, ABlockedRuleForAZoneStopsTheAnsweredAddressesAndTheAliasTargets) {
  QS_SKIP_UNLESS_ROOT();
  TBridgedCore lab;
  ASSERT_NO_FATAL_FAILURE(lab.StartWithBridge("", 0));
  const TCore& core = *lab.Core;
  ASSERT_NO_FATAL_FAILURE(StartNameServer(lab, 300));
  ASSERT_NO_FATAL_FAILURE(Command(core, Doc("XmlAddRule", BlockedDomainRule("block the zone", kZone))));

  // Before any answer the rule knows no address of the zone.
  EXPECT_TRUE(Pings(lab, kWwwAddr)) << core.Log();
  EXPECT_TRUE(Fetches(lab, kWwwAddr));

  const std::string www = Dig(lab, "www.qs.test");
  ASSERT_NE(www.find(kWwwAddr), std::string::npos) << www;
  const auto answered = Clock::now();
  EXPECT_FALSE(Pings(lab, kWwwAddr)) << "ping passed a blocked domain";
  EXPECT_FALSE(Fetches(lab, kWwwAddr)) << "curl passed a blocked domain";
  const double blockedAfter = std::chrono::duration<double>(Clock::now() - answered).count();
  EXPECT_TRUE(Pings(lab, kServerAddr)) << "another address of the same server must still answer";
  EXPECT_TRUE(Fetches(lab, kServerAddr));
  EXPECT_TRUE(Pings(lab, kEdgeAddr)) << "the alias target's address is not known yet";

  // alias.qs.test is a CNAME of edge.cdn.test, outside the zone: its address falls under the rule
  // by the name the client asked for.
  const std::string alias = Dig(lab, "alias.qs.test");
  ASSERT_NE(alias.find("edge.cdn.test."), std::string::npos) << alias;
  ASSERT_NE(alias.find(kEdgeAddr), std::string::npos) << alias;
  EXPECT_FALSE(Pings(lab, kEdgeAddr)) << "the CNAME's target address passed the rule";
  EXPECT_FALSE(Fetches(lab, kEdgeAddr));
  EXPECT_TRUE(Fetches(lab, kServerAddr));

  // A name asked in capitals is the same name.
  ASSERT_NO_FATAL_FAILURE(Command(core, Doc("XmlDelRule", "<id>" + std::to_string(core.Rules().at(0).ID) + "</id>")));
  ASSERT_NO_FATAL_FAILURE(Command(core, Doc("XmlAddRule", BlockedDomainRule("capitals", "WWW.QS.Test"))));
  EXPECT_TRUE(Pings(lab, kEdgeAddr)) << "edge.cdn.test is not under www.qs.test";
  EXPECT_FALSE(Pings(lab, kWwwAddr));

  std::cout << Format("[e2e] domains: after dig www.qs.test (%s), ping and curl to %s stopped (checked within "
                      "%.2f s) while %s answered; after dig alias.qs.test (CNAME edge.cdn.test, %s) %s stopped too\n",
                      kWwwAddr, kWwwAddr, blockedAfter, kServerAddr, kEdgeAddr, kEdgeAddr);
  EXPECT_EQ(core.Log().find("Critical"), std::string::npos) << core.Log();
  EXPECT_EQ(lab.Core->Stop(), 0) << core.Log();
}

// An answer with a time to live of 5 s keeps its address for twice that after the last frame
// that used it, and the purge runs every 60 s: after 70 s of silence the address is free again.
// The wait is long, so the run is by hand: QS_LONG_LABS=1.
TEST(QscoreDomains, AnAnswerOfFiveSecondsStopsMatchingAfterSeventySecondsOfSilence) {
  QS_SKIP_UNLESS_ROOT();
  if (!std::getenv("QS_LONG_LABS")) GTEST_SKIP() << "a run of 80 s, by hand: QS_LONG_LABS=1 (the expiry itself is tested with a settable clock in engine_test)";
  TBridgedCore lab;
  ASSERT_NO_FATAL_FAILURE(lab.StartWithBridge("", 0));
  const TCore& core = *lab.Core;
  ASSERT_NO_FATAL_FAILURE(StartNameServer(lab, 5));
  ASSERT_NO_FATAL_FAILURE(Command(core, Doc("XmlAddRule", BlockedDomainRule("block the zone", kZone))));
  const std::string www = Dig(lab, "www.qs.test");
  ASSERT_NE(www.find(kWwwAddr), std::string::npos) << www;
  EXPECT_FALSE(Pings(lab, kWwwAddr));
  const auto silent = Clock::now();
  std::this_thread::sleep_for(72s);
  const bool passes = Pings(lab, kWwwAddr);
  std::cout << Format("[e2e] domains: TTL 5 s, probed %.0f s after the last frame to %s: %s\n",
                      std::chrono::duration<double>(Clock::now() - silent).count(), kWwwAddr,
                      passes ? "answered (no longer matched)" : "still blocked");
  EXPECT_TRUE(passes) << core.Log();
  EXPECT_EQ(lab.Core->Stop(), 0) << core.Log();
}

}  // namespace
}  // namespace qs::e2e
