// Port mappings on the frame path: inbound frames of a mapped rule rewritten to this machine's
// address on the adapter and to the target port, the replies rewritten back, the translation
// cache's life, and frames that must be left alone.
#include "core/engine/Core.Mappings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/base/Core.Timer.h"
#include "core/engine/Core.HWMap.h"
#include "core/engine/Core.Rule.h"
#include "tests/engine/RuleTestKit.h"
#include "tests/support/Support.Clock.h"

namespace qs {
namespace {

using test::TManualTickClock;

// SetUp registers this address in the hardware map, so MapInbound can find the adapter's own IP
// addresses from it. The gateway's address is what a client's frame carries as its destination
// before it is rewritten.
const THWAddr kAdapter("02:00:00:00:00:01");
const THWAddr kGateway("02:00:00:00:00:fe");
const THWAddr kClientMac("02:00:00:00:00:09");
// Differs from the mapped port 80, so a rewritten destination port can be told from an untouched
// one.
constexpr uint16_t kTarget = 8080;

// An Ethernet frame with an IPv4 or IPv6 header and a TCP header (data offset 5) and Payload
// bytes, every checksum right.
PACKET_RECORD TcpFrame(uint32_t Dir, const std::string& Src, uint16_t SrcPort, const std::string& Dst,
                       uint16_t DstPort, const THWAddr& SrcMac, const THWAddr& DstMac, size_t Payload = 10) {
  // Zeroed first, so header bytes that are not set below stay zero.
  PACKET_RECORD r{};
  r.DeviceFlags = Dir;
  TFrameInfo f = ruletest::IPFrame(Dir, Src, Dst, kProtocolTCP, SrcPort, DstPort);
  f.SrcHWAddr = SrcMac;
  f.DstHWAddr = DstMac;
  f.TCPFlags = 0x18;
  uint8_t* b = r.Frame;
  const bool v6 = f.SrcIPAddr.Ver == atIPv6;
  // With the default 10 payload bytes, transport is 30. TCP then starts at 34 in an IPv4 frame of
  // 64 bytes, and at 54 in an IPv6 frame of 84 bytes.
  const size_t ip = 14, tcp = ip + (v6 ? 40 : 20), transport = 20 + Payload;
  r.Length = static_cast<uint32_t>(tcp + transport);
  if (v6) {
    // Version 6. The length in the next field leaves out the 40-byte IPv6 header, so it is
    // transport alone, high byte first.
    b[ip] = 0x60;
    b[ip + 4] = static_cast<uint8_t>(transport >> 8);
    b[ip + 5] = static_cast<uint8_t>(transport);
  } else {
    // Version 4 with a header of five 32-bit words. Unlike IPv6, the total length counts the
    // header too: 20 + 30 = 50 by default.
    b[ip] = 0x45;
    b[ip + 2] = static_cast<uint8_t>((20 + transport) >> 8);
    b[ip + 3] = static_cast<uint8_t>(20 + transport);
  }
  b[tcp + 12] = 0x50;
  for (size_t i = 0; i < Payload; ++i) b[tcp + 20 + i] = static_cast<uint8_t>('a' + i % 26);
  // The lengths and the data offset are already in the buffer at this point. EXPECT is used
  // because a fatal ASSERT cannot stand in a function that returns a value.
  EXPECT_TRUE(WriteFrame(std::span<uint8_t>(r.Frame, sizeof r.Frame), r.Length, f));
  return r;
}

// Reads the fields back from the bytes, so the tests judge the frame itself and not the
// description it was built from.
TFrameInfo Parse(const PACKET_RECORD& r) {
  TFrameInfo f;
  ParseFrame(std::span<const uint8_t>(r.Frame, sizeof r.Frame), r.Length, r.DeviceFlags, f);
  return f;
}

// Both checksums verify: each sums to zero over what it covers.
bool ChecksumsHold(const PACKET_RECORD& r) {
  const TFrameInfo f = Parse(r);
  const uint8_t* ip = r.Frame + 14;
  const bool v6 = f.SrcIPAddr.Ver == atIPv6;
  // IPv6 has no header checksum, so only the TCP one is tested there. The fixed 20 bytes hold
  // because TcpFrame writes no IP options.
  if (!v6 && InternetChecksum(ip, 20, 0) != 0) return false;
  const size_t tcp = 14 + (v6 ? 40 : 20);
  const size_t length = r.Length - tcp;
  // The sum starts from the pseudo header, which covers both IP addresses. An address rewritten
  // without adjusting the TCP checksum therefore fails here, even if the IPv4 header checksum is
  // right.
  return InternetChecksum(r.Frame + tcp, length, PseudoHeaderSum(f.SrcIPAddr, f.DstIPAddr, kProtocolTCP,
                                                                  static_cast<uint32_t>(length))) == 0;
}

// IPv6 addresses get no brackets, so the expected texts read like "fd00::1:8080".
std::string Endpoint(const TIPAddr& Addr, uint16_t Port) { return IPAddrToStr(Addr) + ":" + std::to_string(Port); }

// Rule 0 is mapped under mapping 7 for port 80 and rule 1 has no mapping; the tests choose between
// them by index. The tick clock is moved by hand, so the age of a translation is exact.
class Mappings : public ::testing::Test {
 public:
  void SetUp() override {
    auto clock = std::make_unique<TManualTickClock>();
    // The timer takes ownership of the clock. This plain pointer is kept to move the time and is
    // valid only until Timer is reset.
    Clock = clock.get();
    Timer = std::make_unique<TCoreTimer>(std::move(clock));
    TCoreTimer::SetGlobal(Timer.get());
    Clock->AdvanceTo(*Timer, 1);
    auto rule = ruletest::AnyRule(1);
    rule->Mapped = true;
    rule->MappingID = 7;
    rule->MappingPort.SetPortType(TRulePortType::ptSpecific);
    rule->MappingPort.SetAsString("80");
    // Added first, which gives the mapped rule index 0, the default RuleIndex of In.
    Rules.Add(std::move(rule));
    auto plain = ruletest::AnyRule(2);
    Rules.Add(std::move(plain));
    // The hardware map is shared by the whole process, so it is filled under its lock and emptied
    // again in TearDown. One address of each family lets both IPv4 and IPv6 frames find a local
    // destination.
    std::lock_guard lock(CoreHWMap());
    BuildHWMap(CoreHWMap(), std::vector<TAdapterAddresses>{[] {
                 TAdapterAddresses a;
                 a.HWAddr = kAdapter;
                 a.HWAddrLength = 6;
                 a.Unicast = {TIPAddr(std::string("10.0.0.1")), TIPAddr(std::string("fd00::1"))};
                 return a;
               }()});
    Make();
  }
  void TearDown() override {
    // The mappings go before the timer, and the global timer pointer is cleared before the timer
    // it points to is destroyed.
    Map.reset();
    {
      std::lock_guard lock(CoreHWMap());
      CoreHWMap().Clear();
    }
    TCoreTimer::SetGlobal(nullptr);
    Timer.reset();
  }
  // Replaces Map with a new one whose cache is empty. HasMappings is read through this at the time
  // of each call, so a test can change it afterwards without calling Make again.
  void Make(int MaxTranslations = TCoreMappings::kMaxTranslations) {
    TCoreMappingSource source;
    source.HasMappings = [this] { return HasMappings; };
    // Only mapping 7 has a target port. Any other ID gets no value, which is how a rule refers to
    // a mapping that is gone.
    source.TargetPort = [](uint32_t ID) { return ID == 7 ? std::optional<uint16_t>(kTarget) : std::nullopt; };
    Map = std::make_unique<TCoreMappings>(Rules, source, MaxTranslations);
  }
  void At(uint32_t Tick) { Clock->AdvanceTo(*Timer, Tick); }

  // A client's request arriving on the adapter, passed through MapInbound for rule RuleIndex.
  PACKET_RECORD In(const std::string& Client, uint16_t ClientPort, const std::string& Dst, uint16_t DstPort,
                   int RuleIndex = 0) {
    PACKET_RECORD r = TcpFrame(kDirReceive, Client, ClientPort, Dst, DstPort, kClientMac, kGateway);
    // MapInbound reads the rule by its index, so the list stays locked during the call.
    std::lock_guard lock(Rules);
    Map->MapInbound(kAdapter, RuleIndex, r);
    return r;
  }
  // The local service's reply to a client, passed through MapOutbound; its parsed form after.
  TFrameInfo Out(const std::string& Local, uint16_t LocalPort, const std::string& Client, uint16_t ClientPort,
                 PACKET_RECORD* Frame = nullptr) {
    PACKET_RECORD r = TcpFrame(kDirSend, Local, LocalPort, Client, ClientPort, kAdapter, kClientMac);
    // Info is parsed before the call, and MapOutbound has to change it together with the frame;
    // the reparse below compares the two.
    TFrameInfo info = Parse(r);
    Map->MapOutbound(info, r);
    const TFrameInfo reparsed = Parse(r);
    EXPECT_EQ(Endpoint(info.SrcIPAddr, info.SrcPort), Endpoint(reparsed.SrcIPAddr, reparsed.SrcPort))
        << "Info follows the frame";
    EXPECT_TRUE(ChecksumsHold(r));
    if (Frame) *Frame = r;
    return info;
  }

  // Declared before Map, which is built over this list, so the list is also destroyed after it.
  TCoreRuleList Rules;
  bool HasMappings = true;
  TManualTickClock* Clock = nullptr;
  std::unique_ptr<TCoreTimer> Timer;
  std::unique_ptr<TCoreMappings> Map;
};

TEST_F(Mappings, ARequestGoesToTheLocalPortAndItsReplyComesBackFromWhereItWasSent) {
  const PACKET_RECORD in = In("10.0.0.9", 40000, "203.0.113.5", 80);
  const TFrameInfo f = Parse(in);
  EXPECT_EQ(Endpoint(f.DstIPAddr, f.DstPort), "10.0.0.1:8080");
  // The frame was addressed to the gateway; now it is addressed to the adapter itself.
  EXPECT_EQ(f.DstHWAddr, kAdapter);
  EXPECT_EQ(Endpoint(f.SrcIPAddr, f.SrcPort), "10.0.0.9:40000") << "the client's side stays";
  EXPECT_EQ(f.SrcHWAddr, kClientMac);
  EXPECT_TRUE(ChecksumsHold(in));
  EXPECT_EQ(Map->Count(), 1);

  PACKET_RECORD reply{};
  const TFrameInfo out = Out("10.0.0.1", kTarget, "10.0.0.9", 40000, &reply);
  EXPECT_EQ(Endpoint(out.SrcIPAddr, out.SrcPort), "203.0.113.5:80");
  EXPECT_EQ(Endpoint(out.DstIPAddr, out.DstPort), "10.0.0.9:40000");
  EXPECT_EQ(out.SrcHWAddr, kAdapter) << "the source hardware address is not changed";

  // IPv6 the same way, to the adapter's IPv6 address.
  const TFrameInfo f6 = Parse(In("fd00::9", 40000, "2001:db8::5", 80));
  EXPECT_EQ(Endpoint(f6.DstIPAddr, f6.DstPort), "fd00::1:8080");
  EXPECT_EQ(Endpoint(Out("fd00::1", kTarget, "fd00::9", 40000).SrcIPAddr, 80), "2001:db8::5:80");
}

// Both clients use port 40000, so only their addresses can tell the replies apart. A third client
// that never sent a request has its reply left alone.
TEST_F(Mappings, TwoClientsWithTheSameSourcePortHaveTranslationsOfTheirOwn) {
  In("10.0.0.9", 40000, "203.0.113.5", 80);
  In("10.0.0.10", 40000, "198.51.100.7", 80);
  EXPECT_EQ(Map->Count(), 2);
  EXPECT_EQ(IPAddrToStr(Out("10.0.0.1", kTarget, "10.0.0.9", 40000).SrcIPAddr), "203.0.113.5");
  EXPECT_EQ(IPAddrToStr(Out("10.0.0.1", kTarget, "10.0.0.10", 40000).SrcIPAddr), "198.51.100.7");
  EXPECT_EQ(IPAddrToStr(Out("10.0.0.1", kTarget, "10.0.0.11", 40000).SrcIPAddr), "10.0.0.1") << "no translation";
}

TEST_F(Mappings, FramesOutsideTheMappingAreLeftAsTheyAre) {
  struct {
    const char* Why;
    std::function<void(Mappings&)> Change;
    // The defaults describe a frame that would be mapped, so each case spoils a single condition.
    // Index 2 is one past the two rules.
    int RuleIndex = 0;
    uint16_t DstPort = 80;
    uint32_t Dir = kDirReceive;
  } cases[] = {
      {"not mapped", [](Mappings& t) { t.Rules[0].Mapped = false; }},
      {"a rule without mapping", {}, 1},
      {"no rule", {}, -1},
      {"a rule index past the list", {}, 2},
      {"a port the mapping does not cover", {}, 0, 81},
      {"on its way to the network", {}, 0, 80, kDirSend},
      {"the list has no mappings", [](Mappings& t) { t.HasMappings = false; }},
      {"the mapping is gone", [](Mappings& t) { t.Rules[0].MappingID = 8; }},
  };
  for (const auto& c : cases) {
    // A change made by one case stays in the fixture, so everything is restored before the next,
    // and Make empties the cache.
    Rules[0].Mapped = true;
    Rules[0].MappingID = 7;
    HasMappings = true;
    Make();
    if (c.Change) c.Change(*this);
    PACKET_RECORD r = TcpFrame(c.Dir, "10.0.0.9", 40000, "203.0.113.5", c.DstPort, kClientMac, kGateway);
    const PACKET_RECORD before = r;
    {
      std::lock_guard lock(Rules);
      Map->MapInbound(kAdapter, c.RuleIndex, r);
    }
    // The whole record is compared, including its length and flags, and the frame must not leave a
    // translation behind either.
    EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0) << c.Why;
    EXPECT_EQ(Map->Count(), 0) << c.Why;
  }
}

TEST_F(Mappings, TheMappingPortDecidesWhichFramesAreDiverted) {
  // Each request below comes from a new client port, so a translation from an earlier step cannot
  // decide the outcome. Inverted turns "80" into every port but 80: port 80 passes untouched and
  // 443 is diverted.
  Rules[0].MappingPort.SetPortType(TRulePortType::ptAny);
  EXPECT_EQ(Parse(In("10.0.0.9", 40001, "203.0.113.5", 22)).DstPort, kTarget) << "any port";
  Rules[0].MappingPort.SetPortType(TRulePortType::ptSpecific);
  Rules[0].MappingPort.SetAsString("80");
  Rules[0].MappingPort.Inverted = true;
  EXPECT_EQ(Parse(In("10.0.0.9", 40002, "203.0.113.5", 80)).DstPort, 80);
  EXPECT_EQ(Parse(In("10.0.0.9", 40003, "203.0.113.5", 443)).DstPort, kTarget);
}

TEST_F(Mappings, AnAdapterWithoutAnAddressSendsTheFrameToTheZeroAddress) {
  PACKET_RECORD r = TcpFrame(kDirReceive, "10.0.0.9", 40000, "203.0.113.5", 80, kClientMac, kGateway);
  {
    std::lock_guard lock(Rules);
    // This address is not in the hardware map, so no local IP address is found. The frame is still
    // rewritten, with the hardware address that was passed in.
    Map->MapInbound(THWAddr("02:00:00:00:00:55"), 0, r);
  }
  const TFrameInfo f = Parse(r);
  EXPECT_EQ(Endpoint(f.DstIPAddr, f.DstPort), "0.0.0.0:8080");
  EXPECT_EQ(f.DstHWAddr, THWAddr("02:00:00:00:00:55"));
  EXPECT_TRUE(ChecksumsHold(r));
}

TEST_F(Mappings, ATranslationLivesWhileTheClientSendsAndRepliesDoNotKeepItAlive) {
  In("10.0.0.9", 40000, "203.0.113.5", 80);  // tick 1
  At(20);
  In("10.0.0.9", 40000, "203.0.113.5", 80);  // refreshed
  // The last request came at tick 20. At 49 the translation is 29 ticks old and stays; at 50 it is
  // 30 and is purged. Had the reply at 49 counted, its age would be only 1.
  At(49);
  EXPECT_EQ(IPAddrToStr(Out("10.0.0.1", kTarget, "10.0.0.9", 40000).SrcIPAddr), "203.0.113.5");
  Map->Purge();
  EXPECT_EQ(Map->Count(), 1) << "29 ticks after the client's last frame";
  At(50);
  Map->Purge();
  EXPECT_EQ(Map->Count(), 0) << "the reply at tick 49 did not refresh it";
  EXPECT_EQ(IPAddrToStr(Out("10.0.0.1", kTarget, "10.0.0.9", 40000).SrcIPAddr), "10.0.0.1")
      << "a later reply leaves with the local address";
}

// Frames whose own lengths do not fit what was captured are never rewritten: the checksum would
// read past them.
TEST_F(Mappings, AFrameWhoseHeadersDoNotFitIsLeftUnmapped) {
  // In an IPv4 frame of 64 bytes, 0x44 claims a 16-byte header, below the minimum of 20. 0x4F
  // claims 60 bytes, which from offset 14 ends at 74, past the length of 60. 0x05 in byte 16
  // raises the total length from 50 to 1330. Cutting 4 bytes leaves 46 for a total length of 50.
  struct {
    const char* Why;
    std::function<void(PACKET_RECORD&)> Break;
  } cases[] = {
      {"IPv4 header length 16", [](PACKET_RECORD& r) { r.Frame[14] = 0x44; }},
      {"IPv4 header length past the frame", [](PACKET_RECORD& r) { r.Frame[14] = 0x4F, r.Length = 60; }},
      {"total length past the frame", [](PACKET_RECORD& r) { r.Frame[16] = 0x05; }},
      {"truncated capture", [](PACKET_RECORD& r) { r.Length -= 4; }},
      {"IPv6 payload length past the frame", [](PACKET_RECORD&) {}},
  };
  for (const auto& c : cases) {
    // The start of the text chooses the address family, so rewording it can change what the case
    // tests.
    const bool v6 = std::string(c.Why).starts_with("IPv6");
    PACKET_RECORD r = TcpFrame(kDirReceive, v6 ? "fd00::9" : "10.0.0.9", 40000, v6 ? "2001:db8::5" : "203.0.113.5",
                               80, kClientMac, kGateway);
    // The high byte of the IPv6 payload length: 30 becomes 0x081E, which is 2078, with only 30
    // bytes there.
    if (v6) r.Frame[18] = 0x08;
    c.Break(r);
    const PACKET_RECORD before = r;
    {
      std::lock_guard lock(Rules);
      Map->MapInbound(kAdapter, 0, r);
    }
    EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0) << c.Why;
    EXPECT_EQ(Map->Count(), 0) << c.Why;
  }
}

TEST_F(Mappings, AFullCacheLeavesNewClientsUnmappedAndCountsThem) {
  // With room for one translation, the first client fills the cache and the second passes through
  // on port 80. The first client's next frame reuses its entry, so the count of those turned away
  // stays at 1.
  Make(1);
  EXPECT_EQ(Parse(In("10.0.0.9", 40000, "203.0.113.5", 80)).DstPort, kTarget);
  EXPECT_EQ(Parse(In("10.0.0.10", 40000, "203.0.113.5", 80)).DstPort, 80);
  EXPECT_EQ(Parse(In("10.0.0.9", 40000, "203.0.113.5", 80)).DstPort, kTarget) << "a known client still is";
  EXPECT_EQ(Map->TurnedAway(), 1u);
}

}  // namespace
}  // namespace qs
