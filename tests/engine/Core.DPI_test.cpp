// The inspection engine: the translation of the group table into nDPI 4.2's identifiers, the
// classification of real captures against nDPI's own reference run, and the engine's rules for
// flows (what is inspected, how long, how many), the protocol selection and the wide throttle.
#include "core/engine/Core.DPI.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>

#include "common/Common.Rule.h"
#include "common/Common.Types.h"
#include "core/engine/Core.Rule.h"
#include "core/engine/Core.RuleStream.h"
#include "tests/engine/PcapTestKit.h"

namespace qs {
namespace {

using testkit::TCapturedFrame;
using testkit::TReferenceFlow;

// ---- the translation ------------------------------------------------------------------------

// NDPI_PROTOCOL_<NAME> = <value> of the installed release's header.
std::map<std::string, int> HeaderProtocols() {
  std::ifstream in(std::string(QS_NDPI_INCLUDE_DIR) + "/ndpi_protocol_ids.h");
  std::map<std::string, int> out;
  // Takes entries given as a plain decimal number: a line NDPI_PROTOCOL_ABC = 12 yields ABC and
  // 12, while one defined through another name is skipped. If the header cannot be opened, the
  // loop does not run and the map comes back empty.
  const std::regex entry(R"(^\s*NDPI_PROTOCOL_([A-Z0-9_]+)\s*=\s*([0-9]+))");
  std::string line;
  std::smatch m;
  while (std::getline(in, line))
    if (std::regex_search(line, m, entry)) out[m[1]] = std::stoi(m[2]);
  return out;
}

TEST(DPITranslation, EveryNameOfTheGroupsIsTranslatedOnceAndAgreesWithTheInstalledHeader) {
  const std::map<std::string, int> header = HeaderProtocols();
  // Guards the checks below: with an empty map, the test that a renamed or dropped name is gone
  // from the header would pass for nothing.
  ASSERT_GT(header.size(), 250u) << "ndpi_protocol_ids.h not found under " << QS_NDPI_INCLUDE_DIR;

  // HTTP is in no group, but the engine detects it even without rules, so the translation table
  // must have it as well.
  std::set<std::string> used{"HTTP"};
  for (const TDPIGroup& g : DPIGroups())
    for (uint8_t id : g.Protocols) {
      ASSERT_NE(DPIProtocolName(id), nullptr) << int(id);
      used.insert(DPIProtocolName(id));
    }
  std::set<std::string> listed;
  int missing = 0;
  for (const TNDPITranslation& t : NDPITranslations()) {
    SCOPED_TRACE(t.Name);
    EXPECT_TRUE(listed.insert(t.Name).second) << "listed twice";
    EXPECT_TRUE(used.count(t.Name)) << "no group uses it";
    switch (t.Fate) {
      case TNDPIFate::nfSame:
        ASSERT_TRUE(header.count(t.Name)) << "kept, but the header has no such name";
        EXPECT_EQ(t.IDs[0], header.at(t.Name));
        EXPECT_EQ(t.IDs[1], 0);
        EXPECT_EQ(t.Why, nullptr);
        break;
      case TNDPIFate::nfRenamed:
        ++missing;
        EXPECT_FALSE(header.count(t.Name)) << "renamed, but the header still has the old name";
        ASSERT_NE(t.NewNames[0], nullptr);
        // A name may have been split in two, so IDs and NewNames run in parallel and the second
        // place may be null; the first may not.
        for (int i = 0; i < 2; ++i) {
          if (t.NewNames[i] == nullptr) continue;
          ASSERT_TRUE(header.count(t.NewNames[i])) << t.NewNames[i];
          EXPECT_EQ(t.IDs[i], header.at(t.NewNames[i])) << t.NewNames[i];
        }
        EXPECT_NE(t.Why, nullptr);
        break;
      case TNDPIFate::nfDropped:
        ++missing;
        EXPECT_FALSE(header.count(t.Name)) << "dropped, but the header has it";
        EXPECT_EQ(t.IDs[0], 0);
        EXPECT_NE(t.Why, nullptr);
        break;
    }
  }
  EXPECT_EQ(listed, used) << "every name the groups use has an entry";
  EXPECT_EQ(missing, 29) << "names the release no longer has under their old name";
}

TEST(DPITranslation, TheGroupsFallAsTheTableSays) {
  TDPIEngine engine;
  const auto id = [&](const char* Name) { return *engine.ProtocolByName(Name); };
  // Names the groups of an application and the protocol that carries it; 0 stands for no carrier.
  // The pairs below show the order of choice: the application's groups win, and the carrier's are
  // taken when the application has none, as for ntop over TLS.
  const auto groups = [&](const char* App, const char* Master = nullptr) {
    return DPIGroupNames(engine.GroupMask({id(App), Master ? id(Master) : uint16_t{0}}));
  };
  EXPECT_EQ(groups("HTTP"), "") << "plain HTTP is in no group";
  EXPECT_EQ(groups("TLS"), "Tunnel") << "TLS is a tunnel, not the web";
  EXPECT_EQ(groups("SSH"), "Remote Control");
  EXPECT_EQ(groups("BitTorrent"), "P2P");
  EXPECT_EQ(groups("Google", "TLS"), "Web") << "the application decides";
  EXPECT_EQ(groups("YouTube", "QUIC"), "Streaming");
  EXPECT_EQ(groups("ntop", "TLS"), "Tunnel") << "an application in no group takes its carrier's";
  EXPECT_EQ(groups("Skype_Teams"), "VoIP/Web") << "the split Skype keeps both groups";
  EXPECT_EQ(groups("SMBv23"), "File transfer");
}

// ---- frames -------------------------------------------------------------------------------------

// An IPv4 TCP or UDP frame with the payload given; device flags 1.
PACKET_RECORD Frame(const char* Src, uint16_t SrcPort, const char* Dst, uint16_t DstPort, const std::string& Payload,
                    uint8_t Protocol = kProtocolTCP, uint8_t TCPFlags = 0x18) {
  PACKET_RECORD r{};
  uint8_t* f = r.Frame;
  const uint8_t macs[12] = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1};
  std::memcpy(f, macs, 12);
  f[12] = 0x08;
  // TCP gets a 20-byte header, anything else 8 bytes. The ICMP frame further down goes through the
  // UDP branch, which gives it a header of the right size.
  const uint32_t l4 = Protocol == kProtocolTCP ? 20 : 8;
  const uint32_t total = 20 + l4 + static_cast<uint32_t>(Payload.size());
  uint8_t* ip = f + 14;
  ip[0] = 0x45;
  ip[2] = static_cast<uint8_t>(total >> 8);
  ip[3] = static_cast<uint8_t>(total);
  ip[8] = 64;
  ip[9] = Protocol;
  // The addresses are copied without swapping bytes, so V4Addr is taken to be in network order
  // already.
  const uint32_t s = TIPAddr(std::string(Src)).V4Addr, d = TIPAddr(std::string(Dst)).V4Addr;
  std::memcpy(ip + 12, &s, 4);
  std::memcpy(ip + 16, &d, 4);
  uint8_t* t = ip + 20;
  t[0] = static_cast<uint8_t>(SrcPort >> 8);
  t[1] = static_cast<uint8_t>(SrcPort);
  t[2] = static_cast<uint8_t>(DstPort >> 8);
  t[3] = static_cast<uint8_t>(DstPort);
  if (Protocol == kProtocolTCP) {
    // 0x50 is a data offset of five 32-bit words, the 20 bytes counted above. The default flags
    // 0x18 are PSH and ACK; the tests pass 0x02 for a SYN and 0x10 for a bare ACK.
    t[12] = 0x50;
    t[13] = TCPFlags;
    t[14] = 0xFF;
  } else {
    t[4] = static_cast<uint8_t>((8 + Payload.size()) >> 8);
    t[5] = static_cast<uint8_t>(8 + Payload.size());
  }
  std::memcpy(t + l4, Payload.data(), Payload.size());
  // 60 is Ethernet's minimum without the checksum. A TCP segment without payload makes 54 bytes
  // and gets 6 bytes of padding, which must not be taken for payload: the IP total length says
  // where the packet ends.
  r.Length = std::max<uint32_t>(60, 14 + total);
  r.DeviceFlags = 1;
  return r;
}

// Gives a fresh TFrameInfo each time, with no inspection flags carried over, so asking about the
// same record again counts as the arrival of another packet.
TFrameInfo Parse(const PACKET_RECORD& R) {
  TFrameInfo info;
  ParseFrame(R.Frame, R.Length, R.DeviceFlags, info);
  return info;
}

// Collects the group table's own protocol numbers, which are not nDPI's; the engine translates
// them in SetDetectedProtocols. A mask of several groups gives their union.
TDPIGroupProtocolSet GroupSet(uint32_t Mask) {
  TDPIGroupProtocolSet s;
  for (const TDPIGroup& g : DPIGroups())
    if (g.Mask & Mask)
      for (uint8_t id : g.Protocols) s.set(id);
  return s;
}

constexpr uint32_t kRemoteControl = 0x400;
constexpr uint32_t kP2P = 0x1;

// A test clock in milliseconds.
struct TClockedEngine {
  // Declared before Engine, so it has its value before the engine's constructor gets a clock that
  // reads it. That clock holds this object's address: a TClockedEngine must not be copied or
  // moved.
  uint64_t Now = 1000;
  TDPIEngine Engine;
  explicit TClockedEngine(TDPIEngineOptions Options = {})
      : Engine([&] {
          Options.Clock = [this] { return Now; };
          return Options;
        }()) {}
  TDPIAnswer Ask(const PACKET_RECORD& R, uint32_t Mask) {
    const TFrameInfo info = Parse(R);
    return Engine.InGroups(info, R, Mask);
  }
};

const std::string kClientBanner = "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u6\r\n";
const std::string kServerBanner = "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u6\r\n";

// The first packets of an ssh connection from 10.0.0.2:ClientPort to 10.0.0.3:22.
std::vector<PACKET_RECORD> SSHStart(uint16_t ClientPort, uint16_t ServerPort = 22) {
  return {Frame("10.0.0.2", ClientPort, "10.0.0.3", ServerPort, "", kProtocolTCP, 0x02),
          Frame("10.0.0.3", ServerPort, "10.0.0.2", ClientPort, kServerBanner),
          Frame("10.0.0.2", ClientPort, "10.0.0.3", ServerPort, kClientBanner)};
}

TEST(DPIEngine, AFlowIsRecognisedFromItsPayloadInBothDirectionsAndItsBareFramesFollowIt) {
  TClockedEngine e;
  e.Engine.SetDetectedProtocols(GroupSet(kRemoteControl));
  // Port 2222 is not ssh's own, so a match has to come from the banner and not from the port
  // number.
  const auto ssh = SSHStart(40000, 2222);
  EXPECT_EQ(e.Ask(ssh[0], kRemoteControl), TDPIAnswer::daNotYet) << "a SYN has nothing to inspect";
  EXPECT_EQ(e.Engine.Stats().Flows, 0u) << "and makes no flow";
  EXPECT_EQ(e.Ask(ssh[1], kRemoteControl), TDPIAnswer::daMatch) << "the server's banner names it";
  EXPECT_EQ(e.Ask(ssh[2], kRemoteControl), TDPIAnswer::daMatch) << "the other direction is the same flow";
  EXPECT_EQ(e.Engine.Stats().Flows, 1u) << "both directions are one flow";
  EXPECT_EQ(e.Engine.Stats().Inspecting, 0u) << "a recognised flow gives its nDPI state back";
  const PACKET_RECORD ack = Frame("10.0.0.2", 40000, "10.0.0.3", 2222, "", kProtocolTCP, 0x10);
  EXPECT_EQ(e.Ask(ack, kRemoteControl), TDPIAnswer::daMatch) << "its acknowledgements belong to it";
  EXPECT_EQ(e.Ask(ack, kP2P), TDPIAnswer::daNoMatch) << "and are settled for the other groups";
  const PACKET_RECORD ping = Frame("10.0.0.2", 0, "10.0.0.3", 0, "", 1);
  EXPECT_EQ(e.Ask(ping, kRemoteControl), TDPIAnswer::daNoMatch) << "a frame without ports is never inspected";
}

TEST(DPIEngine, AFrameAskedByManyTestsIsInspectedOnceAndItsCopiesNotAgain) {
  TClockedEngine e;
  e.Engine.SetDetectedProtocols(GroupSet(kRemoteControl));
  const PACKET_RECORD data = Frame("10.0.0.2", 40001, "10.0.0.3", 80, "not a protocol anyone knows");
  const TFrameInfo info = Parse(data);
  // The three calls share one TFrameInfo. The first feeds the packet to nDPI and sets fiCounted in
  // it, although info is const here; the later calls see the flag and answer from the flow.
  for (uint32_t mask : {kRemoteControl, kP2P, kRemoteControl}) e.Engine.InGroups(info, data, mask);
  EXPECT_EQ(e.Engine.Stats().Inspected, 1u);
  EXPECT_TRUE(info.Inspection.Flags & fiCounted);
  TFrameInfo copy = Parse(data);
  // Set before the engine sees the frame. The bytes were inspected with the first frame already;
  // counting them again would use up the flow's ten packets too soon.
  copy.Inspection.Flags |= fiCopy;  // the bridged copy, or the frame released from a queue
  e.Engine.InGroups(copy, data, kRemoteControl);
  EXPECT_EQ(e.Engine.Stats().Inspected, 1u);
  EXPECT_FALSE(copy.Inspection.Flags & fiCounted);
}

TEST(DPIEngine, AFlowNotRecognisedInTenPacketsStaysUnknownAndIsForgottenAfterAMinuteIdle) {
  TClockedEngine e;
  e.Engine.SetDetectedProtocols(GroupSet(kRemoteControl));
  const PACKET_RECORD junk = Frame("10.0.0.2", 40002, "10.0.0.3", 9, "\x01\x02\x03 no banner at all here");
  for (int i = 0; i < 9; ++i) EXPECT_EQ(e.Ask(junk, kRemoteControl), TDPIAnswer::daNotYet) << i;
  EXPECT_EQ(e.Ask(junk, kRemoteControl), TDPIAnswer::daNoMatch) << "the tenth packet settles it";
  EXPECT_EQ(e.Engine.Stats().Inspecting, 0u);
  // An ssh banner after that changes nothing: the flow is no longer inspected.
  EXPECT_EQ(e.Ask(Frame("10.0.0.2", 40002, "10.0.0.3", 9, kClientBanner), kRemoteControl), TDPIAnswer::daNoMatch);
  // Nine packets left it open and the tenth settled it: the banner is the eleventh and is answered
  // from the flow without reaching nDPI.
  EXPECT_EQ(e.Engine.Stats().Inspected, 10u);

  // The clock has stood still so far, so the flow was last used at this same moment. At kIdleMs -
  // 1 it stays; at exactly kIdleMs it is removed.
  e.Now += TDPIEngine::kIdleMs - 1;
  e.Engine.PurgeConnections();
  EXPECT_EQ(e.Engine.Stats().Flows, 1u) << "idle for less than a minute";
  e.Now += 1;
  e.Engine.PurgeConnections();
  EXPECT_EQ(e.Engine.Stats().Flows, 0u);
  EXPECT_EQ(e.Ask(junk, kRemoteControl), TDPIAnswer::daNotYet) << "classified anew";
}

TEST(DPIEngine, ConnectionsWhoseKeySumsCollideKeepFlowsOfTheirOwn) {
  // 10.0.0.2:1000 -> 10.0.0.3:2000 and 10.0.0.2:2000 -> 10.0.0.3:1000: the same sum of
  // addresses and ports, two connections.
  TClockedEngine e;
  e.Engine.SetDetectedProtocols(GroupSet(kRemoteControl));
  for (const PACKET_RECORD& r : SSHStart(1000, 2000)) e.Ask(r, kRemoteControl);
  const PACKET_RECORD other = Frame("10.0.0.2", 2000, "10.0.0.3", 1000, "\x05\x06 something else");
  // A table that compared the sums alone would find the finished ssh flow here and answer daMatch.
  EXPECT_EQ(e.Ask(other, kRemoteControl), TDPIAnswer::daNotYet);
  EXPECT_EQ(e.Engine.Stats().Flows, 2u);
}

TEST(DPIEngine, TheTablesAreBoundedAndCountWhatTheyTurnAway) {
  TDPIEngineOptions small;
  small.MaxFlows = 3;
  small.MaxInspecting = 2;
  TClockedEngine e(small);
  e.Engine.SetDetectedProtocols(GroupSet(kRemoteControl));
  const auto flow = [](uint16_t Port) { return Frame("10.0.0.2", Port, "10.0.0.3", 9, "unknown payload"); };
  e.Ask(flow(1), kRemoteControl);
  e.Ask(flow(2), kRemoteControl);
  // Flows 1 and 2 hold the two states. Flow 3 still gets an entry, the last of the three, and
  // daNotYet keeps it open, since none of its packets has been inspected.
  EXPECT_EQ(e.Ask(flow(3), kRemoteControl), TDPIAnswer::daNotYet) << "no nDPI state free";
  EXPECT_EQ(e.Engine.Stats().TurnedAway, 1u);
  EXPECT_EQ(e.Engine.Stats().Inspected, 2u);
  EXPECT_EQ(e.Engine.Stats().Flows, 3u) << "flow 3 has its entry and waits for a state";
  e.Ask(flow(4), kRemoteControl);
  EXPECT_EQ(e.Engine.Stats().Flows, 3u) << "the table's limit";
  EXPECT_EQ(e.Engine.Stats().TurnedAway, 2u);
  // Flow 1 settles after ten packets and gives its state to flow 3.
  for (int i = 0; i < 9; ++i) e.Ask(flow(1), kRemoteControl);
  e.Ask(flow(3), kRemoteControl);
  // Two packets at the start, nine more of flow 1 that bring it to ten and free its state, then
  // one of flow 3: 2 + 9 + 1 = 12. Had flow 3 been settled when it was turned away, the count
  // would stop at 11.
  EXPECT_EQ(e.Engine.Stats().Inspected, 12u);
}

TEST(DPIEngine, TheSelectionDetectsWhatTheRulesNeedAndForgetsFlowsWhoseProtocolLeftIt) {
  TClockedEngine e;
  const auto id = [&](const char* Name) { return *e.Engine.ProtocolByName(Name); };
  TNDPIProtocolSet httpOnly;
  httpOnly.set(id("HTTP"));
  EXPECT_EQ(e.Engine.DetectedProtocols(), httpOnly) << "with no rule using inspection, HTTP alone";

  e.Engine.SetDetectedProtocols(GroupSet(kRemoteControl));
  const TNDPIProtocolSet remote = e.Engine.DetectedProtocols();
  EXPECT_TRUE(remote.test(id("SSH")));
  EXPECT_TRUE(remote.test(id("TLS"))) << "services are named through TLS";
  EXPECT_FALSE(remote.test(id("BitTorrent")));

  for (const PACKET_RECORD& r : SSHStart(40003)) e.Ask(r, kRemoteControl);
  e.Engine.SetDetectedProtocols(GroupSet(kRemoteControl | kP2P));
  EXPECT_EQ(e.Engine.Stats().Flows, 1u) << "SSH is still detected";
  // The flow was settled as SSH. If it were kept, it would go on matching a protocol that is no
  // longer looked for.
  e.Engine.SetDetectedProtocols(GroupSet(kP2P));
  EXPECT_EQ(e.Engine.Stats().Flows, 0u) << "SSH left the set";
  TDPIGroupProtocolSet offSSH = GroupSet(kRemoteControl);
  offSSH.reset(92);  // SSH, switched off by the administrator
  e.Engine.SetDetectedProtocols(offSSH);
  EXPECT_FALSE(e.Engine.DetectedProtocols().test(id("SSH")));
  // These flows use port 22, so a guess from the port would show as a match too. The answer may be
  // open or negative, hence the comparison with daMatch alone.
  for (const PACKET_RECORD& r : SSHStart(40004)) EXPECT_NE(e.Ask(r, kRemoteControl), TDPIAnswer::daMatch);
}

TEST(DPIEngine, AWideThrottleHoldsTheWholeStreamForItsDurationAfterTheLastHit) {
  TClockedEngine e;
  e.Engine.SetDetectedProtocols(GroupSet(kRemoteControl));
  TCoreRuleItem rule;
  TCoreRuleStreamItem stream(rule, TIPAddr());
  TWideThrottle t;
  t.DPIMask = kRemoteControl;
  // Reduction is the percentage of the rate that is left: 20 turns a multiplier of 1.0 into 0.2.
  // Duration is in the unit of the Now argument, seconds, which is separate from the engine's own
  // millisecond clock.
  t.Reduction = 20;
  t.Duration = 10;
  const auto ssh = SSHStart(40005);
  const PACKET_RECORD other = Frame("10.0.0.2", 40006, "10.0.0.3", 5201, "bulk data of another connection");
  const auto multiplier = [&](const PACKET_RECORD& R, uint32_t Now, double M = 1.0, bool* Started = nullptr) {
    const TFrameInfo info = Parse(R);
    const bool s = e.Engine.ThrottleMultiplier(stream, t, info, R, Now, M);
    if (Started) *Started = s;
    return M;
  };
  bool started = true;
  EXPECT_EQ(multiplier(other, 100, 1.0, &started), 1.0);
  EXPECT_FALSE(started);
  EXPECT_EQ(multiplier(ssh[0], 100), 1.0) << "not recognised yet";
  EXPECT_DOUBLE_EQ(multiplier(ssh[1], 100, 1.0, &started), 0.2);
  EXPECT_TRUE(started) << "the hit starts a throttle period";
  EXPECT_DOUBLE_EQ(multiplier(other, 105), 0.2) << "every connection of the stream";
  EXPECT_DOUBLE_EQ(multiplier(other, 105, 0.1), 0.1) << "a lower multiplier stays";
  EXPECT_DOUBLE_EQ(multiplier(ssh[2], 105, 1.0, &started), 0.2);
  EXPECT_FALSE(started) << "a hit within the period extends it";
  // The hit at 105 moved the end from 110 to 115: 114 is still inside, 115 is not. The hit at 120
  // then finds no running period and starts one that lasts to 130.
  EXPECT_DOUBLE_EQ(multiplier(other, 114), 0.2);
  EXPECT_EQ(multiplier(other, 115), 1.0) << "ten seconds after the last hit";
  EXPECT_DOUBLE_EQ(multiplier(ssh[2], 120, 1.0, &started), 0.2);
  EXPECT_TRUE(started) << "a new period";

  // Changed while the period from 120 runs, so the percentage is read at the call and not kept
  // from the hit. Above 100 the larger value wins: 1.0 becomes 1.5 and 2.0 stays. At 50 a
  // multiplier of 1.2 stays as well, although 0.5 would be lower.
  t.Reduction = 150;
  EXPECT_DOUBLE_EQ(multiplier(other, 121), 1.5) << "a reduction above 100 raises the rate";
  EXPECT_DOUBLE_EQ(multiplier(other, 121, 2.0), 2.0);
  t.Reduction = 50;
  EXPECT_DOUBLE_EQ(multiplier(other, 121, 1.2), 1.2) << "a multiplier above 1 is not lowered";
}

// ---- real captures ------------------------------------------------------------------------------

// A capture replayed through a rule list as the per-frame routine would: the engine answers the
// rules' inspection tests; per flow, the protocol found and the rule its last frame fell to.
struct TReplay {
  struct TFlowResult {
    TNDPIProtocol Protocol;
    int Rule = -1;
  };
  std::map<std::string, TFlowResult> Flows;
};

TReplay Replay(const std::vector<TCapturedFrame>& Frames, const TDPIGroupProtocolSet& Protocols,
               const std::vector<uint32_t>& Masks, uint32_t MaxPackets = 10) {
  // Follows the capture's own timestamps, so idle times are those of the recording and not of the
  // replay. The engine's clock reads it by reference, so it is declared before the engine.
  uint64_t now = 0;
  TDPIEngineOptions options;
  options.MaxPackets = MaxPackets;
  options.Clock = [&] { return now; };
  TDPIEngine engine(options);
  engine.SetDetectedProtocols(Protocols);
  TCoreRuleList rules;
  rules.Hooks.TestDPIClass = [&](uint32_t Mask, const TFrameInfo& Info, const PACKET_RECORD& Frame) {
    return engine.InGroups(Info, Frame, Mask);
  };
  uint32_t id = 1;
  for (uint32_t mask : Masks) {
    auto r = std::make_unique<TCoreRuleItem>();
    r->ID = id++;
    r->Enabled = true;
    r->DPIMask = mask;
    rules.Add(std::move(r));
  }
  // The last rule has no inspection mask and takes the frames the group rules leave. With a single
  // mask, position 0 is therefore the group's rule and 1 is this one.
  auto rest = std::make_unique<TCoreRuleItem>();
  rest->ID = id;
  rest->Enabled = true;
  rules.Add(std::move(rest));

  TReplay out;
  std::lock_guard guard(rules);
  for (const TCapturedFrame& f : Frames) {
    now = f.TimeMs;
    TFrameInfo info;
    ParseFrame(f.Record.Frame, f.Record.Length, f.Record.DeviceFlags, info);
    if (!info.HasIP()) continue;
    TCoreRuleStreamItem* stream = nullptr;
    // The lookup reaches the engine through the hook, and so may inspect the frame. Classify below
    // is given the same info, whose flags keep the packet from being counted a second time.
    const int rule = rules.FindRule(info, f.Record, stream);
    if (!info.HasPorts() && info.Protocol != 1 && info.Protocol != 58) continue;
    TReplay::TFlowResult& r = out.Flows[testkit::FlowNameOf(info)];
    r.Rule = rule;
    const TNDPIProtocol p = engine.Classify(info, f.Record);
    if (p.Known()) r.Protocol = p;
  }
  return out;
}

// nDPI as its own reference run uses it: every protocol, every packet of a flow (with or without
// payload), and at the flow's end a guess from the ports for a flow still unknown. Per flow, the
// payload packets it needed (0: never recognised from them) and whether the ports named it.
struct TReferenceReplay {
  struct TFlowResult {
    int NeededPackets = 0;
    bool Guessed = false;
    std::string Protocol = "Unknown";
  };
  std::map<std::string, TFlowResult> Flows;
};

TReferenceReplay ReferenceReplay(const std::vector<TCapturedFrame>& Frames) {
  TNDPIProtocolSet all;
  all.set();
  TNDPIModule module(all);
  struct TState {
    struct TFree {
      void operator()(void* P) const { std::free(P); }
    };
    std::unique_ptr<uint8_t, TFree> Memory;  // malloc aligns for nDPI's flow
    int Payloads = 0;
    TNDPIProtocol Protocol;
  };
  std::map<std::string, TState> states;
  TReferenceReplay out;
  for (const TCapturedFrame& f : Frames) {
    TFrameInfo info;
    ParseFrame(f.Record.Frame, f.Record.Length, f.Record.DeviceFlags, info);
    if (!info.HasPorts()) continue;
    const std::string name = testkit::FlowNameOf(info);
    TState& s = states[name];
    // nDPI expects a flow's state to be zeroed at its first packet; calloc gives that.
    if (!s.Memory) s.Memory.reset(static_cast<uint8_t*>(std::calloc(1, TNDPIModule::FlowSize())));
    const bool vlan = IsVLANTagged(std::span<const uint8_t>(f.Record.Frame, f.Record.Length));
    // A VLAN tag lengthens the Ethernet header from 14 to 18 bytes. nDPI is handed the packet from
    // the IP header on, and PayloadOffset is compared with a length counted from there too.
    const uint32_t header = vlan ? 18 : 14;
    const uint32_t length = f.Record.Length;
    if (info.PayloadOffset < length - header) ++s.Payloads;
    if (s.Protocol.Known()) continue;
    s.Protocol = module.Process(s.Memory.get(), f.Record.Frame + header, static_cast<uint16_t>(length - header), f.TimeMs);
    if (s.Protocol.Known()) out.Flows[name].NeededPackets = s.Payloads;
  }
  for (auto& [name, s] : states) {
    TReferenceReplay::TFlowResult& r = out.Flows[name];
    if (!s.Protocol.Known()) {
      // The second argument allows the guess from the ports, which is why a protocol that becomes
      // known here is marked as guessed.
      s.Protocol = module.GiveUp(s.Memory.get(), true);
      r.Guessed = s.Protocol.Known();
    }
    r.Protocol = module.Describe(s.Protocol);
    // Gives back what nDPI hung onto the state. The block itself is freed by the deleter when the
    // map goes, so this has to come first.
    TNDPIModule::ReleaseFlow(s.Memory.get());
  }
  return out;
}

TEST(DPICaptures, TheCoreFindsWhatNDPIsReferenceRunFoundAndTheGroupsRulesCatchTheFlows) {
  std::vector<TReferenceFlow> reference;
  try {
    reference = testkit::ReadReference();
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  TDPIEngine names;
  // Reads names as the reference writes them: TLS.Google gives TLS as the carrier and Google as
  // the application, a name without a dot the application alone. An unknown name becomes 0.
  const auto groupOf = [&](const std::string& Protocol) {
    const size_t dot = Protocol.find('.');
    TNDPIProtocol p;
    if (dot == std::string::npos) {
      p.App = names.ProtocolByName(Protocol).value_or(0);
    } else {
      p.Master = names.ProtocolByName(Protocol.substr(0, dot)).value_or(0);
      p.App = names.ProtocolByName(Protocol.substr(dot + 1)).value_or(0);
    }
    return names.GroupMask(p);
  };
  uint32_t everyGroup = 0;
  std::vector<uint32_t> masks;
  for (const TDPIGroup& g : DPIGroups()) {
    everyGroup |= g.Mask;
    masks.push_back(g.Mask);
  }

  std::map<std::string, std::vector<const TReferenceFlow*>> byCapture;
  for (const TReferenceFlow& f : reference) byCapture[f.Capture].push_back(&f);

  int agree = 0, counted = 0, later = 0, guessed = 0, guessedAgree = 0, reproduced = 0, sameGroup = 0;
  int caught = 0, inGroups = 0;
  std::ostringstream table;
  table << "| capture | flow | reference | core | group | caught |\n|---|---|---|---|---|---|\n";
  for (const auto& [capture, flows] : byCapture) {
    SCOPED_TRACE(capture);
    const std::vector<TCapturedFrame> frames = testkit::ReadCapture(testkit::PcapDir() + "/" + capture);
    const TReferenceReplay ref = ReferenceReplay(frames);
    // Every group's rule, every group's protocols: what the core finds.
    const TReplay all = Replay(frames, GroupSet(everyGroup), masks);
    // One rule per group, with that group's protocols alone, as the core would set nDPI up for it.
    std::map<uint32_t, TReplay> alone;
    // Groups are told apart by the whole mask, so an application in two groups, such as
    // Skype_Teams, gets a replay of its own with one rule for both.
    for (const TReferenceFlow* f : flows)
      if (const uint32_t g = groupOf(f->Protocol); g != 0 && !alone.count(g)) alone[g] = Replay(frames, GroupSet(g), {g});

    for (const TReferenceFlow* f : flows) {
      const std::string name = testkit::NormalisedFlow(f->Flow);
      const auto found = all.Flows.find(name);
      const TNDPIProtocol core = found == all.Flows.end() ? TNDPIProtocol{} : found->second.Protocol;
      const std::string coreText = names.Describe(core);
      const bool same = coreText == f->Protocol;
      const auto r = ref.Flows.find(name);
      const bool known = r != ref.Flows.end();
      if (known && r->second.Protocol == f->Protocol) ++reproduced;
      // The core stops after 10 packets, so a difference is set aside when the reference needed
      // more, say 14. A flow that agrees anyway is counted as agreeing.
      const bool onlyLater = !same && known && r->second.NeededPackets > 10;
      const bool onlyGuessed = known && r->second.Guessed && r->second.Protocol == f->Protocol;
      std::string note;
      if (onlyLater) {
        ++later;
        note = " (reference: after " + std::to_string(r->second.NeededPackets) + " packets)";
      } else {
        ++counted;
        agree += same;
        if (onlyGuessed) {
          ++guessed;
          guessedAgree += same;
          note = " (reference: port guess)";
        } else if (!same) {
          note = " (differs)";
        }
      }
      const uint32_t group = groupOf(f->Protocol);
      sameGroup += names.GroupMask(core) == group;
      std::string caughtText = "-";
      if (group != 0) {
        ++inGroups;
        const auto a = alone[group].Flows.find(name);
        // Rule holds what the flow's last frame fell to, so a flow recognised midway counts as
        // caught although its first frames went to the rule behind.
        const bool yes = a != alone[group].Flows.end() && a->second.Rule == 0;
        caught += yes;
        caughtText = yes ? "yes" : "no";
      }
      table << "| " << capture << " | " << f->Flow << " | " << f->Protocol << " | " << coreText << note << " | "
            << DPIGroupNames(names.GroupMask(core)) << " | " << caughtText << " |\n";
    }
  }
  const int judged = counted - guessed;
  const double share = counted ? 100.0 * agree / counted : 0;
  // Port guesses leave both sides of the fraction. With 100 flows counted, 90 agreeing, and 10
  // guessed of which 4 agree, it is 86 of 90, or 95.6 %. With nothing judged it is 0 and the last
  // check fails.
  const double shareJudged = judged ? 100.0 * (agree - guessedAgree) / judged : 0;
  if (const char* path = std::getenv("QS_DPI_TABLE")) std::ofstream(path) << table.str();
  else std::cout << table.str();
  std::printf("[dpi] %d flows; nDPI through the core's adapter reproduces %d of the reference's results.\n"
              "[dpi] %d of %d flows agree (%.1f %%), not counting %d the reference recognised only after more "
              "than 10 packets;\n[dpi] %d of them the reference named only by guessing from the ports at the "
              "flow's end; without those, %d of %d agree (%.1f %%).\n"
              "[dpi] %d flows land in the reference's group; %d of %d flows of a group caught by that group's "
              "rule alone.\n",
              static_cast<int>(reference.size()), reproduced, agree, counted, share, later, guessed,
              agree - guessedAgree, judged, shareJudged, sameGroup, caught, inGroups);
  EXPECT_EQ(counted + later, static_cast<int>(reference.size()));
  // Checks the yardstick before the core: if this replay of nDPI does not give the reference's
  // results, the share below says little about the core. The limit is rounded down, so 101 flows
  // need 95.
  EXPECT_GE(reproduced, static_cast<int>(reference.size()) * 95 / 100) << "the reference replay is nDPI's own";
  EXPECT_GE(shareJudged, 95.0);
}

}  // namespace
}  // namespace qs
