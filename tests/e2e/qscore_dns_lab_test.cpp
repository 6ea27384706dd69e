// Rules that name a domain, in the bridged lab with a real DNS server: dnsmasq in the server's
// namespace answers for the zone qs.test (one name a CNAME of a name outside it), the client asks
// it with dig, and the core learns the answered addresses from the answers passing through it.
// The server has three addresses: 10.77.0.3 (the DNS server itself, in no zone), 10.77.0.4
// (www.qs.test) and 10.77.0.5 (edge.cdn.test, which alias.qs.test points to).
#include <gtest/gtest.h>
#include <signal.h>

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

void Command(const TCore& Core, const std::string& Document) {
  TAnswer a;
  ASSERT_TRUE(Core.Ask(Document, a)) << Document;
  ASSERT_EQ(a.Value, 1) << a.Message << "\n" << Document;
}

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

// The DNS server and a web server in the server's namespace, ended with the lab.
class TNameServer {
 public:
  TNameServer(const TBridgedCore& Lab, int TTL) : FDir(Lab.Core->Dir.Path.string()) {
    const std::string ns = "ip netns exec " + Lab.Server() + " ";
    Must("ip -n " + Lab.Server() + " addr add " + kWwwAddr + "/24 dev eth0");
    Must("ip -n " + Lab.Server() + " addr add " + kEdgeAddr + "/24 dev eth0");
    Must(ns + "dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces --listen-address=" +
         kServerAddr + " --port=53 --user=root --pid-file=" + FDir + "/dnsmasq.pid --local-ttl=" +
         std::to_string(TTL) + " --host-record=www.qs.test," + kWwwAddr + " --host-record=edge.cdn.test," +
         kEdgeAddr + " --cname=alias.qs.test,edge.cdn.test," + std::to_string(TTL));
    testkit::WriteFile(FDir + "/index.html", "served\n");
    Must(ns + "sh -c 'python3 -m http.server 8000 --bind 0.0.0.0 --directory " + FDir + " >/dev/null 2>&1 & echo $! > " +
         FDir + "/http.pid'");
    const std::string client = "ip netns exec " + Lab.Client() + " ";
    if (!Eventually([&] { return lab::RunCommand(client + "curl -s -m 1 http://" + kServerAddr + ":8000/").ExitCode == 0; },
                    10s))
      throw std::runtime_error("the web server in the server's namespace does not answer");
  }
  ~TNameServer() {
    for (const char* file : {"/dnsmasq.pid", "/http.pid"})
      if (const long pid = std::atol(ReadFile(FDir + file).c_str()); pid > 0) ::kill(static_cast<pid_t>(pid), SIGTERM);
  }

 private:
  std::string FDir;
};

// dig's short answer from the client: the addresses (and CNAME targets), one a line.
std::string Dig(const TBridgedCore& Lab, const std::string& Name) {
  return lab::RunCommand("ip netns exec " + Lab.Client() + " dig +short +time=2 +tries=2 @" + kServerAddr + " " + Name)
      .Output;
}

bool Pings(const TBridgedCore& Lab, const std::string& To) {
  return lab::RunCommand("ip netns exec " + Lab.Client() + " ping -n -q -c 2 -i 0.2 -W 1 " + To).ExitCode == 0;
}

bool Fetches(const TBridgedCore& Lab, const std::string& To) {
  const auto r = lab::RunCommand("ip netns exec " + Lab.Client() + " curl -s -m 3 http://" + To + ":8000/");
  return r.ExitCode == 0 && r.Output == "served\n";
}

TEST(QscoreDomains, ABlockedRuleForAZoneStopsTheAnsweredAddressesAndTheAliasTargets) {
  if (!lab::IsRoot()) GTEST_SKIP() << "the bridged lab needs root (network namespaces, AF_PACKET)";
  TBridgedCore lab;
  ASSERT_NO_FATAL_FAILURE(lab.StartWithBridge("", 0));
  const TCore& core = *lab.Core;
  TNameServer names(lab, 300);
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
  if (!lab::IsRoot()) GTEST_SKIP() << "the bridged lab needs root (network namespaces, AF_PACKET)";
  if (!std::getenv("QS_LONG_LABS")) GTEST_SKIP() << "a run of 80 s, by hand: QS_LONG_LABS=1 (the expiry itself is tested with a settable clock in engine_test)";
  TBridgedCore lab;
  ASSERT_NO_FATAL_FAILURE(lab.StartWithBridge("", 0));
  const TCore& core = *lab.Core;
  TNameServer names(lab, 5);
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
