#pragma once
// The bridged lab for end-to-end tests with traffic: a client host and a server host around the
// core's host, whose two veth ports (no stack) the core binds and bridges; the bridge and the
// rules are added through qsctl. iperf3 runs between the client and the server.

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "tests/e2e/E2E.Core.h"
#include "tests/support/Support.Lab.h"

namespace qs::e2e {

using test::TBridgedLab;

inline constexpr const char* kClientAddr = TBridgedLab::kClientAddress;
inline constexpr const char* kServerAddr = TBridgedLab::kServerAddress;
// Frame bytes per TCP payload byte for full frames with timestamps: 1514 = 14 + 20 + 32 + 1448.
inline constexpr double kWirePerPayload = 1514.0 / 1448.0;

// The bridged lab with the core running in its middle host.
class TBridgedCore {
 public:
  TBridgedCore() : Core(std::make_unique<TCore>("[Driver]\nBackend=linux\nBind=lan0,lan1\n", Net.Core().Netns(), true)) {}
  std::string Client() const { return Net.Client().Netns(); }
  std::string Server() const { return Net.Server().Netns(); }

  // Starts the core, bridges its two ports and adds a rule for all traffic (none when RuleName
  // is empty: the test adds its own).
  // `ClientPortOnly`: the rule matches on the client's port alone, so a bridged frame counts once.
  // `Adjust` may change the rule's fields (and add what they refer to) before the rule is added.
  void StartWithBridge(const std::string& RuleName, long Rate, bool ClientPortOnly = false,
                       const std::function<void(std::string& Fields)>& Adjust = {}) {
    ASSERT_TRUE(Core->Start()) << Core->Log();
    TCommandResult adapters;
    ASSERT_TRUE(WaitUntil("qsctl lists both ports", [&] {
      adapters = Core->Qsctl("XmlGetAdapters");
      return std::count(adapters.Output.begin(), adapters.Output.end(), '\n') > 0 &&
             std::regex_search(adapters.Output, std::regex("lan1"));
    })) << adapters.Output << Core->Log();
    std::vector<std::string> ids;
    const std::regex id("<id>([0-9]+)</id>");
    for (auto it = std::sregex_iterator(adapters.Output.begin(), adapters.Output.end(), id);
         it != std::sregex_iterator(); ++it)
      ids.push_back((*it)[1]);
    ASSERT_GE(ids.size(), 2u) << adapters.Output;
    const auto bridge = Core->Qsctl("XmlAddBridge 'item:xml=<id>0</id><name>lab bridge</name><srcadapterid>" +
                                    ids[0] + "</srcadapterid><dstadapterid>" + ids[1] + "</dstadapterid>'");
    ASSERT_EQ(bridge.ExitCode, 0) << bridge.Output;
    if (!RuleName.empty()) {
      std::string fields = RuleFields(RuleName, Rate);
      if (ClientPortOnly) fields = std::regex_replace(fields, std::regex("<adapterid>0</adapterid>"),
                                                      "<adapterid>" + ids[0] + "</adapterid>");
      if (Adjust) {
        ASSERT_NO_FATAL_FAILURE(Adjust(fields));
      }
      const auto rule = Core->Qsctl("XmlAddRule " + ShellQuote("item:xml=" + fields));
      ASSERT_EQ(rule.ExitCode, 0) << rule.Output;
    }
    ASSERT_TRUE(WaitUntil("the client reaches the server through the core", [&] {
      return Net.Client().Run(std::string("ping -c 1 -W 1 ") + kServerAddr).ExitCode == 0;
    })) << Core->Log();
    Net.Server().Must(std::string("iperf3 -s -D -B ") + kServerAddr);
  }
  // A statistics counter of the client's interface (or the server's).
  uint64_t Counter(const std::string& Name, bool OfServer = false) const {
    return (OfServer ? Net.Server() : Net.Client()).Counter(TBridgedLab::kEndIf, Name);
  }

  // Declared first, so that the core ends before its ports go (the lab ends the iperf3 server).
  TBridgedLab Net;
  std::unique_ptr<TCore> Core;
};

// iperf3 from the client; the bytes the server received (-1 on failure).
inline double Iperf(const TBridgedCore& Lab, const std::string& Arguments) {
  const auto r = Lab.Net.Client().Run("timeout 120 iperf3 -J --connect-timeout 5000 -c " + std::string(kServerAddr) + " " +
                                      Arguments);
  std::smatch m;
  // An interrupted run (SIGINT) still reports what it received.
  double bytes = -1;
  for (const char* sum : {"sum_received", "sum_sent"})
    if (std::regex_search(r.Output, m, std::regex(std::string("\"") + sum + R"(":\s*\{[^}]*"bytes":\s*([0-9]+))")))
      bytes = std::max(bytes, std::stod(m[1]));
  if (bytes > 0) return bytes;
  std::cerr << r.Output << "\n";
  return -1;
}


// What the iperf3 server received of a run from the client: payload bytes and the seconds they
// took (omitted seconds left out); an interrupted run (SIGINT) has only the sender's figures.
// Bytes -1 on failure.
struct TIperfReceived {
  double Bytes = -1, Seconds = 0;
  double Rate() const { return Seconds > 0 ? Bytes / Seconds : 0; }
};
inline TIperfReceived IperfReceived(const TBridgedCore& Lab, const std::string& Arguments) {
  const auto r = Lab.Net.Client().Run("timeout 120 iperf3 -J --connect-timeout 5000 -c " + std::string(kServerAddr) + " " +
                                      Arguments);
  TIperfReceived out;
  for (const char* sum : {"sum_received", "sum_sent"}) {
    std::smatch m;
    if (std::regex_search(r.Output, m, std::regex(std::string("\"") + sum +
                                                  R"(":\s*\{[^}]*"seconds":\s*([0-9.eE+]+),\s*"bytes":\s*([0-9]+))")) &&
        std::stod(m[2]) > 0) {
      out.Seconds = std::stod(m[1]);
      out.Bytes = std::stod(m[2]);
      return out;
    }
  }
  std::cerr << r.Output << "\n";
  return out;
}

// The day's and the hour's usage of every stream of a rule, from the database file.
struct TStored {
  int64_t Hour = -1, Day = -1;
};
inline TStored StoredUsage(const TCore& Core, const std::string& RuleName) {
  const std::string where = "STREAM_ID IN (SELECT S.ID FROM STREAM S JOIN RULE R ON R.ID = S.RULE_ID WHERE R.NAME = '" +
                            RuleName + "')";
  const auto r = test::RunCommand("sqlite3 -readonly " + ShellQuote(Core.DataDir + "/Quelstream.DB") +
                                 " \"SELECT COALESCE(SUM(RECV_BYTES + SEND_BYTES), 0) FROM HOUR_USAGE WHERE " + where +
                                 "; SELECT COALESCE(SUM(RECV_BYTES + SEND_BYTES), 0) FROM DAY_USAGE WHERE " + where + ";\"");
  TStored s;
  std::istringstream in(r.Output);
  if (r.ExitCode != 0 || !(in >> s.Hour >> s.Day)) return {};
  return s;
}

}  // namespace qs::e2e
