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

namespace qs::e2e {

using lab::TLab;

inline constexpr const char* kClientAddr = "10.77.0.2";
inline constexpr const char* kServerAddr = "10.77.0.3";
// Frame bytes per TCP payload byte for full frames with timestamps: 1514 = 14 + 20 + 32 + 1448.
inline constexpr double kWirePerPayload = 1514.0 / 1448.0;

inline std::string Must(const std::string& Command) {
  const lab::TCommandResult r = lab::RunCommand(Command);
  if (r.ExitCode != 0) throw std::runtime_error(Command + ": " + r.Output);
  return r.Output;
}

// The bridged lab with the core running in its middle host.
class TBridgedCore {
 public:
  TBridgedCore() {
    FClientSide = std::make_unique<TLab>();  // the core's host and the client
    FServerSide = std::make_unique<TLab>();  // its host hands its port over, then stays empty
    const std::string core = FClientSide->Host(), server = FServerSide->Peer();
    Must("ip -n " + FServerSide->Host() + " link set lan0 down");
    Must("ip -n " + FServerSide->Host() + " link set lan0 name lan1");
    Must("ip -n " + FServerSide->Host() + " link set lan1 netns " + core);
    for (const char* port : {"lan0", "lan1"}) {
      Must("ip -n " + core + " link set " + port + " up");
      Must("ip netns exec " + core + " ethtool -K " + port + " tso off gso off gro off tx off rx off");
    }
    Must("ip -n " + server + " addr flush dev eth0");
    Must("ip -n " + server + " addr add " + kServerAddr + "/24 dev eth0");
    Core = std::make_unique<TCore>("[Driver]\nBackend=linux\nBind=lan0,lan1\n", core, true);
  }
  ~TBridgedCore() {
    // The iperf3 server outlives its namespace unless it is ended here.
    if (!FIperfPidFile.empty()) {
      const std::string pid = ReadFile(FIperfPidFile);
      if (const long n = std::atol(pid.c_str()); n > 0) ::kill(static_cast<pid_t>(n), SIGTERM);
    }
    Core.reset();  // the core first, then its ports
    FServerSide.reset();
    FClientSide.reset();
  }
  std::string Client() const { return FClientSide->Peer(); }
  std::string Server() const { return FServerSide->Peer(); }

  // Starts the core, bridges its two ports and adds a rule for all traffic (none when RuleName
  // is empty: the test adds its own).
  // `ClientPortOnly`: the rule matches on the client's port alone, so a bridged frame counts once.
  // `Adjust` may change the rule's fields (and add what they refer to) before the rule is added.
  void StartWithBridge(const std::string& RuleName, long Rate, bool ClientPortOnly = false,
                       const std::function<void(std::string& Fields)>& Adjust = {}) {
    ASSERT_TRUE(Core->Start()) << Core->Log();
    lab::TCommandResult adapters;
    ASSERT_TRUE(Eventually([&] {
      adapters = Core->Qsctl("XmlGetAdapters");
      return std::count(adapters.Output.begin(), adapters.Output.end(), '\n') > 0 &&
             std::regex_search(adapters.Output, std::regex("lan1"));
    }, 20s)) << adapters.Output << Core->Log();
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
    ASSERT_TRUE(Eventually([&] {
      return lab::RunCommand("ip netns exec " + Client() + " ping -c 1 -W 1 " + kServerAddr).ExitCode == 0;
    }, 20s)) << "the client does not reach the server through the core\n" << Core->Log();
    FIperfPidFile = (Core->Dir.Path / "iperf3.pid").string();
    Must("ip netns exec " + Server() + " iperf3 -s -D -B " + kServerAddr + " -I " + ShellQuote(FIperfPidFile));
  }
  // A statistics counter of the client's interface (or the server's).
  uint64_t Counter(const std::string& Name, bool OfServer = false) const {
    return std::stoull(Must("ip netns exec " + (OfServer ? Server() : Client()) + " cat /sys/class/net/eth0/statistics/" + Name));
  }

  std::unique_ptr<TCore> Core;

 private:
  std::unique_ptr<TLab> FClientSide, FServerSide;
  std::string FIperfPidFile;
};

// iperf3 from the client; the bytes the server received (-1 on failure).
inline double Iperf(const TBridgedCore& Lab, const std::string& Arguments) {
  const auto r = lab::RunCommand("ip netns exec " + Lab.Client() + " timeout 120 iperf3 -J --connect-timeout 5000 -c " + kServerAddr + " " + Arguments);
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
  const auto r = lab::RunCommand("ip netns exec " + Lab.Client() + " timeout 120 iperf3 -J --connect-timeout 5000 -c " +
                                 kServerAddr + " " + Arguments);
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
  const auto r = lab::RunCommand("sqlite3 -readonly " + ShellQuote(Core.DataDir + "/Quelstream.DB") +
                                 " \"SELECT COALESCE(SUM(RECV_BYTES + SEND_BYTES), 0) FROM HOUR_USAGE WHERE " + where +
                                 "; SELECT COALESCE(SUM(RECV_BYTES + SEND_BYTES), 0) FROM DAY_USAGE WHERE " + where + ";\"");
  TStored s;
  std::istringstream in(r.Output);
  if (r.ExitCode != 0 || !(in >> s.Hour >> s.Day)) return {};
  return s;
}

}  // namespace qs::e2e
