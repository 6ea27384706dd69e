// Schedules and address groups with real traffic through the bridged lab, driven through the
// command protocol alone: a blocked rule that a schedule switches, and a blocked rule whose
// source is an address group that the administrator edits. The core runs on the wall clock, so
// the schedules cover every hour or none and do not depend on when the test starts.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <regex>
#include <string>

#include "common/Common.Exceptions.h"
#include "tests/e2e/E2E.BridgedLab.h"

namespace qs::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// A field of the rule named Name in XmlGetRules.
std::string RuleField(const TCore& Core, const std::string& Name, const char* Field) {
  TAnswer a;
  if (!Core.Ask(Doc("XmlGetRules"), a) || a.Value != 1) return "";
  for (pugi::xml_node item : a.Root().child("items").children("item"))
    if (item.child_value("name") == Name) return item.child_value(Field);
  return "";
}

std::string ScheduleItem(uint32_t ID, const std::string& Name, char Hours) {
  std::string days;
  for (const char* d : {"mon", "tue", "wed", "thu", "fri", "sat", "sun"})
    days += std::string("<") + d + ">" + std::string(24, Hours) + "</" + d + ">";
  return "<item><id>" + std::to_string(ID) + "</id><name>" + Name + "</name><active>0</active>" + days + "</item>";
}

std::string GroupItem(uint32_t ID, const std::string& Name, const std::string& Address) {
  return "<item><id>" + std::to_string(ID) + "</id><name>" + Name +
         "</name><items><item><inverted>0</inverted><addrtype>2</addrtype><asstring>" + Address +
         "</asstring><comment/></item></items></item>";
}

// A blocked rule for IPv4 frames; Change edits its fields.
std::string BlockedRule(const std::string& Name, uint32_t ID, const std::function<void(std::string&)>& Change) {
  std::string f = RuleFields(Name, 0, ID);
  f = std::regex_replace(f, std::regex("<protocol>0</protocol>"), "<protocol>1</protocol>");
  f = std::regex_replace(f, std::regex("<ratevalue><asstring>Unlimited</asstring>"), "<ratevalue><asstring>Blocked</asstring>");
  Change(f);
  return "<item>" + f + "</item>";
}

void Replace(std::string& Fields, const std::string& From, const std::string& To) {
  const size_t at = Fields.find(From);
  ASSERT_NE(at, std::string::npos) << From;
  Fields.replace(at, From.size(), To);
}

// One ping from the client to the server, answered within Wait seconds.
bool Pings(const TBridgedCore& Lab, int Count = 1, int Wait = 2) {
  return test::RunCommand("ip netns exec " + Lab.Client() + " ping -n -q -c " + std::to_string(Count) + " -i 0.2 -W " +
                         std::to_string(Wait) + " " + kServerAddr)
             .ExitCode == 0;
}

TEST(QscorePolicy, AScheduleSwitchesABlockedRuleWithoutARestart) {
  QS_SKIP_UNLESS_ROOT();
  TBridgedCore lab;
  ASSERT_NO_FATAL_FAILURE(lab.StartWithBridge("", 0));
  const TCore& core = *lab.Core;
  ASSERT_NO_FATAL_FAILURE(Command(core, Doc("XmlAddSchedule", ScheduleItem(0, "every hour", '1'))));
  const uint32_t schedule = IDOf(core, "XmlGetSchedules", "every hour");
  ASSERT_NE(schedule, 0u);
  const std::string rule = "blocked by schedule";
  const auto scheduled = [&](std::string& f) {
    Replace(f, "<scheduled>0</scheduled>", "<scheduled>1</scheduled>");
    Replace(f, "<scheduleid>0</scheduleid>", "<scheduleid>" + std::to_string(schedule) + "</scheduleid>");
  };
  ASSERT_NO_FATAL_FAILURE(Command(core, Doc("XmlAddRule", BlockedRule(rule, 0, scheduled))));
  EXPECT_EQ(RuleField(core, rule, "enabled"), "1");

  EXPECT_FALSE(Pings(lab, 3, 1)) << "ping passed a blocked rule";
  EXPECT_LT(Iperf(lab, "-t 2"), 0) << "iperf3 passed a blocked rule";

  // The schedule now covers no hour: the rule is off in memory, and traffic passes.
  const auto edited = Clock::now();
  ASSERT_NO_FATAL_FAILURE(Command(core, Doc("XmlEditSchedule", ScheduleItem(schedule, "every hour", '0'))));
  ASSERT_TRUE(WaitUntil("pings pass the rule the schedule switched off", [&] { return Pings(lab); }, 31s, 100ms))
      << core.Log();
  const double after = std::chrono::duration<double>(Clock::now() - edited).count();
  EXPECT_EQ(RuleField(core, rule, "enabled"), "0");
  const double bytes = Iperf(lab, "-t 2");
  EXPECT_GT(bytes, 0) << "iperf3 is still blocked";
  std::cout << Format("[e2e] schedule: blocked while on; ping through %.2f s after the schedule was edited to no hour; "
                      "iperf3 then moved %.0f bytes in 2 s; XmlGetRules enabled=%s\n",
                      after, bytes, RuleField(core, rule, "enabled").c_str());

  // And back on: blocked again.
  ASSERT_NO_FATAL_FAILURE(Command(core, Doc("XmlEditSchedule", ScheduleItem(schedule, "every hour", '1'))));
  EXPECT_EQ(RuleField(core, rule, "enabled"), "1");
  EXPECT_FALSE(Pings(lab, 3, 1));
  EXPECT_EQ(core.Log().find("Unexpected exception"), std::string::npos) << core.Log();
  EXPECT_EQ(lab.Core->Stop(), 0) << core.Log();
}

TEST(QscorePolicy, ABlockedRuleForAGroupFollowsTheGroupsEntries) {
  QS_SKIP_UNLESS_ROOT();
  TBridgedCore lab;
  ASSERT_NO_FATAL_FAILURE(lab.StartWithBridge("", 0));
  const TCore& core = *lab.Core;
  ASSERT_NO_FATAL_FAILURE(Command(core, Doc("XmlAddGroup", GroupItem(0, "clients", kClientAddr))));
  ASSERT_NO_FATAL_FAILURE(Command(core, Doc("XmlAddGroup", GroupItem(0, "others", "10.77.0.99"))));
  const uint32_t clients = IDOf(core, "XmlGetGroups", "clients"), others = IDOf(core, "XmlGetGroups", "others");
  ASSERT_NE(clients, 0u);
  ASSERT_NE(others, 0u);

  // A blocked rule of any protocol for a group of a third address leaves the link's ARP alone:
  // a frame without an IP header has no address that could be in the group.
  const std::string anyRule = "any protocol for others";
  ASSERT_NO_FATAL_FAILURE(Command(core, Doc("XmlAddRule", BlockedRule(anyRule, 0, [&](std::string& f) {
    Replace(f, "<protocol>1</protocol>", "<protocol>0</protocol>");
    Replace(f, "<srcaddr><inverted>0</inverted><addrtype>0</addrtype><asstring/></srcaddr>",
            "<srcaddr><inverted>0</inverted><addrtype>7</addrtype><asstring>" + std::to_string(others) + "</asstring></srcaddr>");
  }))));
  for (const std::string& host : {lab.Client(), lab.Server()}) test::MustRun("ip -n " + host + " neigh flush all");
  EXPECT_TRUE(Pings(lab)) << "ARP was blocked by a rule for another address\n" << core.Log();

  // The client's requests enter the core's first port from the wire: direction "in" on that
  // adapter. (With direction "any" the reverse match would test the server's address against the
  // inverted group as well, and the server is never in it.)
  TAnswer adapters;
  ASSERT_TRUE(core.Ask(Doc("XmlGetAdapters"), adapters));
  std::string port;
  for (pugi::xml_node item : adapters.Root().child("items").children("item"))
    if (std::string(item.child_value("name")).find("lan0") != std::string::npos) port = item.child_value("id");
  ASSERT_FALSE(port.empty()) << "no adapter lan0";
  const std::string rule = "blocked for a group";
  uint32_t ruleID = 0;
  const auto setRule = [&](uint32_t Group, bool Inverted) {
    const std::string item = BlockedRule(rule, ruleID, [&](std::string& f) {
      Replace(f, "<direction>0</direction>", "<direction>1</direction>");
      Replace(f, "<adapterid>0</adapterid>", "<adapterid>" + port + "</adapterid>");
      Replace(f, "<srcaddr><inverted>0</inverted><addrtype>0</addrtype><asstring/></srcaddr>",
              std::string("<srcaddr><inverted>") + (Inverted ? "1" : "0") + "</inverted><addrtype>7</addrtype><asstring>" +
                  std::to_string(Group) + "</asstring></srcaddr>");
    });
    ASSERT_NO_FATAL_FAILURE(Command(core, Doc(ruleID == 0 ? "XmlAddRule" : "XmlEditRule", item)));
    if (ruleID == 0) ruleID = IDOf(core, "XmlGetRules", rule);
    ASSERT_NE(ruleID, 0u);
  };
  const auto setGroup = [&](const std::string& Address) {
    ASSERT_NO_FATAL_FAILURE(Command(core, Doc("XmlEditGroup", GroupItem(clients, "clients", Address))));
  };
  struct TStep {
    const char* What;
    std::function<void()> Change;
    bool Passes;
  } steps[] = {
      {"source: the group holding the client", [&] { setRule(clients, false); }, false},
      {"source: a group of another address", [&] { setRule(others, false); }, true},
      {"source: the client's group again", [&] { setRule(clients, false); }, false},
      {"the client removed from the group", [&] { setGroup("10.77.0.98"); }, true},
      {"source: not the group, the client outside it", [&] { setRule(clients, true); }, false},
      {"the client put back into the group", [&] { setGroup(kClientAddr); }, true},
      {"the client removed again", [&] { setGroup("10.77.0.98"); }, false},
  };
  for (const TStep& s : steps) {
    ASSERT_NO_FATAL_FAILURE(s.Change());
    // The next attempt already meets the change: one ping, answered or not.
    const bool passes = s.Passes ? Pings(lab) : Pings(lab, 3, 1);
    EXPECT_EQ(passes, s.Passes) << s.What << "\n" << core.Log();
    std::cout << "[e2e] group: " << s.What << ": ping " << (passes ? "passes" : "blocked") << "\n";
  }
  EXPECT_EQ(core.Log().find("Unexpected exception"), std::string::npos) << core.Log();
  EXPECT_EQ(lab.Core->Stop(), 0) << core.Log();
}

}  // namespace
}  // namespace qs::e2e
