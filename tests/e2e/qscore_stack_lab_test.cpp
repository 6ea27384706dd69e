// qscore on a `+stack` binding (the host's addresses live on the binding's TAP), with traffic
// from the peer: the core follows the TAP's addresses as they are added and removed, and mapped
// rules divert the peer's connections to a local port or to a mapping's redirect server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/Common.Exceptions.h"
#include "tests/e2e/E2E.Core.h"
#include "tests/support/Support.Lab.h"

namespace qs::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using test::TStackLab;

const std::string kTap = std::string("qs") + TStackLab::kHostIf;

double Since(Clock::time_point T) { return std::chrono::duration<double>(Clock::now() - T).count(); }

void Replace(std::string& Fields, const std::string& From, const std::string& To) {
  const size_t at = Fields.find(From);
  ASSERT_NE(at, std::string::npos) << From;
  Fields.replace(at, From.size(), To);
}

std::string PortFilter(const char* Element, const std::string& Ports) {
  return std::string("<") + Element + "><inverted>0</inverted><porttype>1</porttype><asstring>" + Ports +
         "</asstring></" + Element + ">";
}

std::string MappingItem(uint32_t ID, const std::string& Name, int Type, uint16_t LocalPort, const std::string& URL) {
  return "<item><id>" + std::to_string(ID) + "</id><name>" + Name + "</name><mappingtype>" + std::to_string(Type) +
         "</mappingtype><localport>" + std::to_string(LocalPort) + "</localport><redirecturl>" + URL +
         "</redirecturl></item>";
}

// The lab of one link with the core in the host, bound `+stack`; the host's address 10.77.0.1 on
// the TAP.
class TStackCore {
 public:
  TStackCore() : Core("[Driver]\nBackend=linux\nBind=" + std::string(TStackLab::kHostIf) + "+stack\n", Lab.Host().Netns(), true) {}
  void Start() {
    ASSERT_TRUE(Core.Start()) << Core.Log();
    ASSERT_TRUE(WaitUntil("the core's TAP appears", [&] { return Lab.Host().Run("ip link show " + kTap).ExitCode == 0; }))
        << Core.Log();
    Lab.Host().AddAddress(kTap, std::string(TStackLab::kHostAddress) + "/24");
    Lab.Host().SetUp(kTap);
    ASSERT_TRUE(WaitUntil("the peer reaches the host through the core", [&] {
      return Lab.Peer().Run(std::string("ping -c 1 -W 1 ") + TStackLab::kHostAddress).ExitCode == 0;
    })) << Core.Log();
    TapMac = Lab.Host().HwAddress(kTap);
  }
  // Starts Command in the background in Host's namespace; the lab ends it with itself.
  static void Background(const test::TLabHost& Host, const std::string& Command) {
    Host.Must(Command + " >/dev/null 2>&1 &");
  }

  // Declared first, so that the core ends before its link goes.
  TStackLab Lab;
  TCore Core;
  std::string TapMac;
};

// Both byte counters of the rule's first stream added up (0 while it has none).
double Counted(const TCore& Core, uint32_t RuleID) {
  TAnswer a;
  if (!Core.Ask(Doc("XmlGetStreams", "<id>" + std::to_string(RuleID) + "</id>"), a) || a.Value != 1) return -1;
  const pugi::xml_node item = a.Root().child("items").child("item");
  if (!item) return 0;
  return item.child("recvbytes").text().as_double() + item.child("sendbytes").text().as_double();
}

TEST(QscoreStack, AnAddressAddedToTheTapIsLocalAtOnceAndStopsBeingSoWhenRemoved) {
  QS_SKIP_UNLESS_ROOT();
  TStackCore lab;
  ASSERT_NO_FATAL_FAILURE(lab.Start());
  const TCore& core = lab.Core;
  const std::string extra = "10.77.0.50";
  // The peer keeps sending to the address whether the host has it or not.
  lab.Lab.Peer().AddNeighbour(TStackLab::kPeerIf, extra, lab.TapMac);

  std::string f = RuleFields("to the local host", 0);
  ASSERT_NO_FATAL_FAILURE(Replace(f, "<protocol>0</protocol>", "<protocol>1</protocol>"));
  ASSERT_NO_FATAL_FAILURE(Replace(f, "<dstaddr><inverted>0</inverted><addrtype>0</addrtype>",
                                  "<dstaddr><inverted>0</inverted><addrtype>1</addrtype>"));
  ASSERT_NO_FATAL_FAILURE(Command(core, Doc("XmlAddRule", "<item>" + f + "</item>")));
  const uint32_t rule = IDOf(core, "XmlGetRules", "to the local host");
  ASSERT_NE(rule, 0u);

  TStackCore::Background(lab.Lab.Peer(), "ping -n -q -i 0.05 -w 60 " + extra);
  std::this_thread::sleep_for(500ms);
  const double before = Counted(core, rule);
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(Counted(core, rule), before) << "frames to an address the host does not have were counted";

  const auto added = Clock::now();
  lab.Lab.Host().Must("ip addr add " + extra + "/32 dev " + kTap);
  double counting = -1;
  while (Since(added) < 10) {
    if (Counted(core, rule) > before) {
      counting = Since(added);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(counting, 0) << "the added address never counted as local\n" << core.Log();
  EXPECT_LT(counting, 1.0) << "the address change was not seen within a second";
  std::this_thread::sleep_for(500ms);

  // Removed: counting stops. Sampled every 50 ms; the stop is the first sample after which the
  // counters no longer moved for the rest of the 3 s.
  const auto removed = Clock::now();
  lab.Lab.Host().Must("ip addr del " + extra + "/32 dev " + kTap);
  std::vector<std::pair<double, double>> samples;
  while (Since(removed) < 3) {
    // The moment first, then the counters: as arguments of one call the two may be evaluated in
    // either order, and a slow answer would then date the sample late.
    const double at = Since(removed);
    const double counted = Counted(core, rule);
    samples.emplace_back(at, counted);
    std::this_thread::sleep_for(50ms);
  }
  double stopped = samples.front().first;
  for (size_t i = 1; i < samples.size(); ++i)
    if (samples[i].second != samples[i - 1].second) stopped = samples[i].first;
  EXPECT_LT(stopped, 1.0) << "frames to the removed address were still counted";
  EXPECT_GT(samples.back().first - stopped, 1.5) << "counting went on until the end of the sampling";

  std::cout << Format("[e2e] address watch: %s added to %s counted as local after %.3f s; after removal the "
                      "counters stopped within %.3f s (then still for %.1f s)\n",
                      extra.c_str(), kTap.c_str(), counting, stopped, samples.back().first - stopped);
  EXPECT_EQ(core.Log().find("Critical"), std::string::npos) << core.Log();
}

TEST(QscoreStack, MappedRulesDivertToALocalPortAndToARedirectServer) {
  QS_SKIP_UNLESS_ROOT();
  TStackCore lab;
  ASSERT_NO_FATAL_FAILURE(lab.Start());
  const TCore& core = lab.Core;
  const std::string host = TStackLab::kHostAddress, dir = core.Dir.Path().string();

  // The local service: a web server on port 8080 of the host; nothing listens on port 80.
  test::WriteFile(dir + "/hello.txt", "hello from 8080\n");
  ASSERT_EQ(test::RunCommand("head -c 2000000 /dev/urandom > " + dir + "/big.bin").ExitCode, 0);
  TStackCore::Background(lab.Lab.Host(), "python3 -m http.server 8080 --bind " + host + " --directory " + dir);
  ASSERT_TRUE(WaitUntil("the local web server answers", [&] {
    return lab.Lab.Host().Run("curl -s -m 1 http://" + host + ":8080/hello.txt").ExitCode == 0;
  }));
  EXPECT_NE(lab.Lab.Peer().Run("curl -s -m 3 http://" + host + ":80/hello.txt").ExitCode, 0)
      << "something answers on port 80";

  ASSERT_NO_FATAL_FAILURE(Command(core, Doc("XmlAddMapping", MappingItem(0, "web", 0, 8080, ""))));
  ASSERT_NO_FATAL_FAILURE(Command(core, Doc("XmlAddMapping", MappingItem(0, "portal", 1, 0, "http://portal.qs.test/welcome"))));
  const uint32_t web = IDOf(core, "XmlGetMappings", "web"), portal = IDOf(core, "XmlGetMappings", "portal");
  ASSERT_NE(web, 0u);
  ASSERT_NE(portal, 0u);
  auto mappedRule = [&](const std::string& Name, uint32_t Mapping, const std::string& Port) {
    std::string f = RuleFields(Name, 0);
    Replace(f, "<protocol>0</protocol>", "<protocol>2</protocol>");
    Replace(f, "<mapped>0</mapped>", "<mapped>1</mapped>");
    Replace(f, "<mappingid>0</mappingid>", "<mappingid>" + std::to_string(Mapping) + "</mappingid>");
    Replace(f, "<mappingport><inverted>0</inverted><porttype>0</porttype><asstring/></mappingport>",
            PortFilter("mappingport", Port));
    Replace(f, "<dstport><inverted>0</inverted><porttype>0</porttype><asstring/></dstport>", PortFilter("dstport", Port));
    return "<item>" + f + "</item>";
  };
  ASSERT_NO_FATAL_FAILURE(Command(core, Doc("XmlAddRule", mappedRule("to the web server", web, "80"))));
  ASSERT_NO_FATAL_FAILURE(Command(core, Doc("XmlAddRule", mappedRule("to the portal", portal, "81"))));

  // Port 80 reaches the server on 8080, and the answer comes from port 80.
  const auto r = lab.Lab.Peer().Run("curl -s -m 5 -w '|%{remote_ip}:%{remote_port}' http://" + host + ":80/hello.txt");
  EXPECT_EQ(r.ExitCode, 0) << r.Output << core.Log();
  EXPECT_EQ(r.Output, "hello from 8080\n|" + host + ":80");

  // Two clients with the same source port, at once, each to another address of the host: each
  // gets its own answers back from where it sent.
  const std::string second = "10.77.0.12", other = "10.77.0.60";
  lab.Lab.Peer().AddAddress(TStackLab::kPeerIf, second + "/24");
  lab.Lab.Host().Must("ip addr add " + other + "/32 dev " + kTap);
  const std::string fetch = "curl -s -m 20 --limit-rate 1M --local-port 45000 -o /dev/null -w '%{size_download} %{remote_ip}:%{remote_port}' ";
  const std::string a = dir + "/a.out", b = dir + "/b.out";
  const auto both = lab.Lab.Peer().Run(fetch + "--interface 10.77.0.2 http://" + host + ":80/big.bin > " + a + " & " +
                                       fetch + "--interface " + second + " http://" + other + ":80/big.bin > " + b +
                                       "; wait; cat " + a + "; echo; cat " + b);
  EXPECT_EQ(both.Output, "2000000 " + host + ":80\n2000000 " + other + ":80") << both.Output << core.Log();

  // The portal: a redirect to the mapping's current address, GET only.
  auto portalAnswer = [&](const std::string& Args) {
    return lab.Lab.Peer().Run("curl -s -i -m 5 " + Args + " http://" + host + ":81/some/page").Output;
  };
  std::string answer = portalAnswer("");
  EXPECT_NE(answer.find("HTTP/1.1 302"), std::string::npos) << answer << core.Log();
  EXPECT_NE(answer.find("Location: http://portal.qs.test/welcome"), std::string::npos) << answer;
  ASSERT_NO_FATAL_FAILURE(Command(core, Doc("XmlEditMapping", MappingItem(portal, "portal", 1, 0, "http://portal.qs.test/moved"))));
  const std::string edited = portalAnswer("");
  EXPECT_NE(edited.find("Location: http://portal.qs.test/moved"), std::string::npos) << edited;
  const std::string post = portalAnswer("-X POST -d x=1");
  EXPECT_NE(post.find("HTTP/1.1 405"), std::string::npos) << post;

  std::cout << Format("[e2e] mappings: curl :80 -> \"%s\"; two clients from port 45000 at once -> %s; "
                      "portal -> 302 %s, after the edit %s, POST -> %s\n",
                      r.Output.substr(0, r.Output.find('\n')).c_str(),
                      std::regex_replace(both.Output, std::regex("\n"), ", ").c_str(),
                      answer.find("welcome") != std::string::npos ? "/welcome" : "?",
                      edited.find("moved") != std::string::npos ? "/moved" : "?",
                      post.substr(0, post.find('\r')).c_str());
  EXPECT_EQ(core.Log().find("Critical"), std::string::npos) << core.Log();
  EXPECT_EQ(lab.Core.Stop(), 0) << core.Log();
}

}  // namespace
}  // namespace qs::e2e
