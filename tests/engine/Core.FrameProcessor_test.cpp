// The per-frame decision and the forward step on the sim backend: what leaves, what waits, what is
// dropped, and how frames cross a bridge.
#include "core/engine/Core.FrameProcessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>

#include "common/Common.Bridges.h"
#include "tests/engine/CaptureTestKit.h"
#include "tests/support/Support.Wait.h"
#include "tests/engine/RuleTestKit.h"

namespace qs {
namespace {

using namespace testkit;
using test::WaitUntil;
using ruletest::AnyRule;
using ruletest::Single;

// These are the IDs that rules, bridges and the registry use to name an adapter. The sender works
// by handle instead, so the fixture keeps HandleA and HandleB beside them.
constexpr uint32_t kIDA = 1, kIDB = 2;
// The lowest bit of the first byte marks a group address: 0x33 is odd, so this is multicast, yet
// it is not the all-ones broadcast address.
constexpr TMac kMulticast = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01};

// Ipv4Frame with a complete IPv4 total length and, for TCP, a 20-byte header.
TBytes Frame4(TIPv4 Src, TIPv4 Dst, uint16_t SrcPort, uint16_t DstPort, uint8_t Proto, size_t Size,
              TMac DstMac = kAdapterMac, TMac SrcMac = kPeerMac, uint8_t TcpFlags = 0x10) {
  // The offsets below count from the start of the Ethernet header: IPv4 begins at 14 and, with its
  // 20-byte header, TCP or UDP begins at 34.
  TBytes f = Ipv4Frame(Src, Dst, SrcPort, DstPort, Proto, Size, DstMac, SrcMac, TcpFlags);
  // The total length covers everything after the Ethernet header. A 100-byte frame gives 86,
  // stored high byte first as 0x00 0x56.
  const size_t total = f.size() - 14;
  f[16] = uint8_t(total >> 8), f[17] = uint8_t(total);
  // Byte 22 is the IPv4 time to live (14 + 8).
  f[22] = 64;
  // Byte 46 is the TCP data offset (34 + 12). Its high half counts 32-bit words, so 0x50 means 5
  // words, a 20-byte header without options.
  if (Proto == 6) f[46] = 0x50;
  // The UDP length at bytes 38 and 39 covers the UDP header and payload but not the IPv4 header. A
  // 100-byte frame has 86 - 20 = 66 there.
  if (Proto == 17) f[38] = uint8_t((total - 20) >> 8), f[39] = uint8_t(total - 20);
  return f;
}

// Returns a record owned by the caller. All fields other than direction, length and frame bytes
// stay zero, and the frame must fit the record's fixed buffer.
std::unique_ptr<PACKET_RECORD> Record(const TBytes& Frame, uint32_t Flags = kDirReceive) {
  auto r = std::make_unique<PACKET_RECORD>();
  std::memset(r.get(), 0, sizeof *r);
  r->DeviceFlags = Flags;
  r->Length = static_cast<uint32_t>(Frame.size());
  std::memcpy(r->Frame, Frame.data(), Frame.size());
  return r;
}

// A bridge list of the shape the store keeps: lockable, items by reference.
class TBridgeTable : public TManagedList<TCommonBridgeItem>, public TCoreLock {
 public:
  // Takes no lock itself. Tests call it while no batch runs; a change made during a batch has to
  // hold the table's lock.
  void AddBridge(uint32_t Src, uint32_t Dst) {
    auto b = std::make_unique<TCommonBridgeItem>();
    b->SrcAdapterID = Src;
    b->DstAdapterID = Dst;
    Add(std::move(b));
  }
};

// The fixture joins two simulated adapters to a real sender, rule list, registry and bridge
// lookup. Tests put frames in through Process or Batch, then look at the stream's queues, buckets
// and counters and at the frames that reach an adapter's edge.
class FrameProcessor : public ::testing::Test {
 protected:
  FrameProcessor() : Sender(Fixture.Api()), Lookup(Bridges) {
    A = &Fixture.AddAdapter(TNdisMedium::nm8023, 1500, "eth1");
    B = &Fixture.AddAdapter(TNdisMedium::nm8023, 1500, "eth2");
    HandleA = static_cast<uint32_t>(Fixture.HandleOf(*A));
    HandleB = static_cast<uint32_t>(Fixture.HandleOf(*B));
    // Both adapters need a sender before the first frame, since a frame that is let through leaves
    // by the sender of its handle.
    Sender.AddSender(HandleA);
    Sender.AddSender(HandleB);
    Register(kIDA, HandleA);
    Register(kIDB, HandleB);
    MakeProcessor();
  }
  ~FrameProcessor() override {
    // The senders go in the destructor body, while the simulated driver they were opened on is
    // still alive; members are destroyed only after it.
    Sender.RemoveSender(HandleA);
    Sender.RemoveSender(HandleB);
  }

  void Register(uint32_t ID, uint32_t Handle) {
    // The registry is locked while it is changed. Each entry points at a queue owned by the
    // fixture, so the queues have to outlive every use of the registry.
    std::lock_guard g(Registry);
    auto info = std::make_unique<TCoreThreadInfoItem>();
    info->AdapterHandle = Handle;
    info->MessageQueue = ID == kIDA ? &QueueA : &QueueB;
    Registry.Add(ID, std::move(info));
  }
  // Builds a new processor on the same rules, bridges and senders. Tests call it again after
  // changing Hooks, because the processor gets a copy of them and would not see a later
  // assignment.
  void MakeProcessor() {
    TCoreFrameProcessorContext c;
    c.RuleList = &Rules;
    c.Sender = &Sender;
    c.Registry = &Registry;
    c.Bridges = &Lookup;
    // Settings are fetched through a call that returns a copy, so a processor already built can
    // still pick up a changed value at its next look-up.
    c.GetSettings = [this] { return Settings; };
    c.Hooks = Hooks;
    Processor = std::make_unique<TCoreFrameProcessor>(TOuterLockRef(DatabaseLock), std::move(c));
  }
  // A rule for the traffic of 10.0.0.2 (either side), Rate bytes per second in both directions.
  TCoreRuleItem& AddRule(int32_t Rate, uint32_t AdapterID = 0) {
    // The index passed on is one above the current count, so the first rule gets 1 even though its
    // position in the list is 0.
    auto r = AnyRule(Rules.Count() + 1, Rate);
    r->SrcAddr = Single("10.0.0.2");
    r->AdapterID = AdapterID;
    // The reference is taken before the list gets ownership. It stays usable until Rules.Clear()
    // destroys the rule.
    TCoreRuleItem& rule = *r;
    Rules.Add(std::move(r));
    return rule;
  }
  // The rule's one stream (tracking none), created if needed, with Tokens in both buckets.
  TCoreRuleStreamItem& Stream(TCoreRuleItem& Rule, int32_t Tokens = 0) {
    // Any frame of the rule would find the same stream, because the rule does not track by
    // address. The returned reference ends with the rule, so tests that clear the rules fetch it
    // again.
    TFrameInfo info = ruletest::IPFrame(kDirReceive, "10.0.0.2", "10.0.0.1");
    TCoreRuleStreamItem& s = Rules.FindStream(Rule, info);
    s.RecvBucket.Tokens = s.SendBucket.Tokens = Tokens;
    return s;
  }

  // Runs one frame through the processor as a frame read from the chosen adapter, not as a bridged
  // copy. The record dies on return, so whatever has to wait must have been copied by then.
  void Process(const TBytes& Frame, uint32_t Flags = kDirReceive, uint32_t ID = kIDA) {
    std::unique_ptr<PACKET_RECORD> r = Record(Frame, Flags);
    const TMac mac = kAdapterMac;
    Processor->ProcessFrame(ID == kIDA ? HandleA : HandleB, ID, THWAddr(mac), false, *r);
  }
  // Frames of the matching flow and an unmatched sentinel (10.9.9.x, never matched).
  static TBytes Udp(size_t Size = 100, TMac Dst = kAdapterMac, uint16_t DstPort = 2000) {
    return Frame4({10, 0, 0, 2}, {10, 0, 0, 1}, 1000, DstPort, 17, Size, Dst);
  }
  // The default flags 0x18 are PSH and ACK, as on a segment that carries data.
  static TBytes Tcp(size_t Size, uint16_t SrcPort, uint16_t DstPort, uint8_t Flags = 0x18) {
    return Frame4({10, 0, 0, 2}, {10, 0, 0, 1}, SrcPort, DstPort, 6, Size, kAdapterMac, kPeerMac, Flags);
  }
  // The sentinel is recognised by its size of 77 bytes alone, so no other frame in a test may have
  // that size. The destination decides which edge it reaches: the adapter's own stack, or the
  // partner's wire when bridged.
  static TBytes Sentinel(TMac Dst = kAdapterMac) { return Frame4({10, 9, 9, 1}, {10, 9, 9, 2}, 1, 2, 17, 77, Dst); }

  // Everything that reached an edge of the adapter up to and including the sentinel (which is
  // sent last in the same direction, so whatever was let through before it has arrived by then).
  std::vector<TSimFrame> UntilSentinel(TSimAdapter& Adapter, bool ToStack) {
    std::vector<TSimFrame> got;
    // Frames may arrive over several polls, so they are gathered in a list outside the condition.
    // The wait ends when the last one gathered is the sentinel.
    EXPECT_TRUE(WaitUntil("the sentinel frame arrives", [&] {
      for (auto& f : ToStack ? Adapter.TakeStackFrames() : Adapter.TakeWireFrames()) got.push_back(std::move(f));
      return !got.empty() && got.back().Data.size() == 77;
    })) << got.size() << " frames, no sentinel";
    // After a timeout the last frame may be a real one, so the size is checked again before it is
    // removed.
    if (!got.empty() && got.back().Data.size() == 77) got.pop_back();
    return got;
  }
  // The frames as one batch read from A, inside a send batch scope as a capture thread reads.
  void Batch(const std::vector<TBytes>& Frames) {
    if (OnBatch) OnBatch();
    std::vector<PACKET_RECORD> records(Frames.size());
    for (size_t i = 0; i < Frames.size(); ++i) records[i] = *Record(Frames[i]);
    // Declared after the records, so the scope closes first and whatever it still has to send goes
    // out while the records exist.
    TCoreSendBatchScope sends(Sender);
    Processor->ProcessBatch(HandleA, kIDA, THWAddr(kAdapterMac), records);
  }
  std::vector<TSimFrame> UpOnA() {
    // The sentinel is addressed to the adapter itself, so it goes up A's stack even while A is
    // bridged.
    Process(Sentinel());
    return UntilSentinel(*A, true);
  }

  TLogCapture Log;
  // Member order matters here: the sender is built from the driver's API and the lookup refers to
  // the bridge table, so each must come after what it uses. The processor comes later still and is
  // destroyed before them.
  TDriverFixture Fixture;
  TSimAdapter* A = nullptr;
  TSimAdapter* B = nullptr;
  uint32_t HandleA = 0, HandleB = 0;
  TThreadMessageQueue QueueA, QueueB;
  TCoreThreadInfoList Registry;
  TCoreFrameSender Sender;
  TCoreRuleList Rules;
  TBridgeTable Bridges;
  TCoreBridgeLookup<TBridgeTable> Lookup;
  std::recursive_mutex DatabaseLock;
  TCoreFrameSettings Settings;
  TCoreFrameHooks Hooks;
  std::unique_ptr<TCoreFrameProcessor> Processor;
  std::function<void()> OnBatch;  // before each Batch
};

TEST_F(FrameProcessor, UnmatchedFrameIsForwardedUnchangedAndCountedNowhere) {
  TCoreRuleItem& rule = AddRule(1000);
  TCoreRuleStreamItem& s = Stream(rule);
  const TBytes frame = Frame4({10, 1, 1, 1}, {10, 1, 1, 2}, 5, 6, 17, 90);
  Process(frame);
  const auto up = UpOnA();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].Data, frame);
  EXPECT_EQ(s.RecvBytes + s.SendBytes, 0u);
}

// One frame of 10.0.0.2 against rules of each kind: whether it leaves at once, waits, or is dropped.
TEST_F(FrameProcessor, DecisionTable) {
  struct TCase {
    const char* Name;
    int32_t Rate;
    int32_t Tokens;
    TBytes Frame;
    bool Leaves;
    size_t Waiting;
    uint64_t Counted;
  };
  // Tokens are set to land on the edges: a 100-byte frame leaves with exactly 100 tokens and waits
  // with 99. A blocked rule drops even with 5000 tokens. Port 8701 passes in either position,
  // while its neighbour 8702 does not.
  const std::vector<TCase> cases = {
      {"blocked drops", TRuleRateValue::kBlocked, 5000, Udp(100), false, 0, 0},
      {"unlimited passes", 0, 0, Udp(100), true, 0, 100},
      {"within tokens passes", 1000, 100, Udp(100), true, 0, 100},
      {"one token short waits", 1000, 99, Udp(100), false, 1, 0},
      {"blocked: to the command port passes", TRuleRateValue::kBlocked, 0, Tcp(80, 40000, 8701), true, 0, 80},
      {"blocked: from the command port passes", TRuleRateValue::kBlocked, 0, Tcp(80, 8701, 40000), true, 0, 80},
      {"limited: command port passes unshaped", 1000, 0, Tcp(80, 40000, 8701), true, 0, 80},
      {"blocked: other TCP port drops", TRuleRateValue::kBlocked, 0, Tcp(80, 40000, 8702), false, 0, 0},
      {"blocked: UDP to the command port passes", TRuleRateValue::kBlocked, 0, Udp(100, kAdapterMac, 8701), true, 0, 100},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Clearing the rules also discards the previous row's stream with its queue and counters, so
    // each row starts from zero.
    Rules.Clear();
    TCoreRuleStreamItem& s = Stream(AddRule(c.Rate), c.Tokens);
    Process(c.Frame);
    const auto up = UpOnA();
    EXPECT_EQ(up.size(), c.Leaves ? 1u : 0u);
    if (c.Leaves && !up.empty()) {
      EXPECT_EQ(up[0].Data, c.Frame);
    }
    // Bytes are counted when a frame leaves, not when it is queued, which is why the waiting row
    // expects one frame in the queue and 0 bytes.
    EXPECT_EQ(s.RecvQueue.Count(), c.Waiting);
    EXPECT_EQ(s.RecvBytes, c.Counted);
    EXPECT_EQ(s.RecvDrops.Blocked, !c.Leaves && c.Waiting == 0 ? 1u : 0u) << "a drop is counted";
    EXPECT_EQ(s.SendQueue.Count(), 0u);
    // Byte 23 is the IPv4 protocol. The limited TCP row is left out because its frame goes to the
    // command port and is not shaped, so only the UDP row must pay: 100 tokens less 100 bytes
    // leaves 0.
    if (c.Leaves && c.Rate > 0 && c.Frame[23] == 17) {
      EXPECT_EQ(s.RecvBucket.Tokens, c.Tokens - static_cast<int32_t>(c.Frame.size()));
    }
  }
}

TEST_F(FrameProcessor, SendFramesUseTheSendBucketAndQueue) {
  TCoreRuleStreamItem& s = Stream(AddRule(1000), 0);
  // 150 tokens cover the first 100-byte frame and leave 50, too few for the second, which waits.
  // The receive bucket stays at 0, so nothing could have left if it had been used by mistake.
  s.SendBucket.Tokens = 150;
  Process(Udp(100), kDirSend);
  Process(Udp(100), kDirSend);
  Process(Sentinel(kPeerMac), kDirSend);
  EXPECT_EQ(UntilSentinel(*A, false).size(), 1u);
  EXPECT_EQ(s.SendQueue.Count(), 1u);
  EXPECT_EQ(s.RecvQueue.Count(), 0u);
  EXPECT_EQ(s.SendBucket.Tokens, 50);
  EXPECT_EQ(s.SendBytes, 100u);
}

TEST_F(FrameProcessor, WaitingFrameIsACopyWithEverythingTheDequeueNeeds) {
  TCoreRuleStreamItem& s = Stream(AddRule(1000), 0);
  const TBytes frame = Udp(300);
  std::unique_ptr<PACKET_RECORD> r = Record(frame);
  Processor->ProcessFrame(HandleA, kIDA, THWAddr(kAdapterMac), false, *r);
  std::memset(r->Frame, 0xEE, 300);  // the caller reuses its buffer at once
  ASSERT_EQ(s.RecvQueue.Count(), 1u);
  const TCoreRuleQueueItem& item = s.RecvQueue.Front();
  EXPECT_EQ(0, std::memcmp(item.Frame.Frame, frame.data(), frame.size()));
  EXPECT_EQ(item.AdapterHandle, HandleA);
  EXPECT_EQ(item.AdapterID, kIDA);
  // This is the position in the rule list, counted from 0, not the index handed to AnyRule.
  EXPECT_EQ(item.RuleIndex, 0);
  EXPECT_EQ(item.Multiplier, 1.0);
  EXPECT_FALSE(item.BridgedCopy);

  // Released by a dequeue pass through the forward step, once tokens are there.
  s.RecvBucket.Tokens = 300;
  // The database lock is the outer one and is taken before the rules lock. Both guards last to the
  // end of the test, so the sentinel is processed on the thread that already holds them.
  std::lock_guard db(DatabaseLock);
  std::lock_guard rules(Rules);
  // The pass returns the bytes it released, here the one 300-byte frame that the tokens exactly
  // cover.
  EXPECT_EQ(DequeuePass(Rules, 1, {}, Processor->DequeueOutput()), 300u);
  Process(Sentinel());
  const auto up = UntilSentinel(*A, true);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].Data, frame);
}

TEST_F(FrameProcessor, MaxQueueSizeLimitsWaitingFramesToOneMore) {
  // With no tokens all ten frames want to wait. A limit of -1 keeps none and drops 10, 0 keeps one
  // and drops 9, and 3 keeps four and drops 6.
  for (int32_t max : {-1, 0, 3}) {
    SCOPED_TRACE(max);
    Rules.Clear();
    Settings.MaxQueueSize = max;
    MakeProcessor();
    TCoreRuleStreamItem& s = Stream(AddRule(1000), 0);
    for (int i = 0; i < 10; ++i) Process(Udp(100));
    // For -1 the cast wraps to the largest size_t and adding one wraps it back to 0, which is the
    // expected count.
    EXPECT_EQ(s.RecvQueue.Count(), static_cast<size_t>(max) + 1);
    EXPECT_EQ(s.RecvDrops.Overflow, 10u - static_cast<uint64_t>(max + 1)) << "every frame that went is counted";
    EXPECT_TRUE(UpOnA().empty());
  }
}

// Under a saturating load a ping shares the stream with four bulk connections. It must not wait
// behind their backlog: once the frames ahead of it in their first turn have left, it is next.
TEST_F(FrameProcessor, AQueuedPingOvertakesTheTCPBacklogOfItsStream) {
  // The limit has to exceed the 161 frames queued below, or overflow drops would change the order
  // under test.
  Settings.MaxQueueSize = 500;
  MakeProcessor();
  TCoreRuleStreamItem& s = Stream(AddRule(10000000), 0);
  for (int i = 0; i < 40; ++i)
    for (uint16_t port = 40001; port <= 40004; ++port) Process(Tcp(1514, port, 5201));
  // Protocol 1 is ICMP, which has no ports, so the ping forms a flow apart from the four TCP
  // connections.
  const TBytes ping = Frame4({10, 0, 0, 2}, {10, 0, 0, 1}, 0, 0, 1, 98);
  Process(ping);
  ASSERT_EQ(s.RecvQueue.Count(), 161u);

  // That is 6154 tokens, enough for exactly five frames. In plain arrival order the fifth would be
  // a second TCP frame, and the ping would still be waiting behind 160 others.
  s.RecvBucket.Tokens = 4 * 1514 + 98;  // one frame of each connection, and the ping
  {
    std::lock_guard db(DatabaseLock);
    std::lock_guard rules(Rules);
    EXPECT_EQ(DequeuePass(Rules, 1, {}, Processor->DequeueOutput()), 4u * 1514u + 98u);
  }
  const auto up = UpOnA();
  ASSERT_EQ(up.size(), 5u);
  EXPECT_EQ(up.back().Data, ping);
}

// A full queue drops the oldest frame of the connection with the most bytes and keeps the one
// that arrives.
TEST_F(FrameProcessor, AFullQueueDropsFromItsFattestFlowAndKeepsTheArrival) {
  Settings.MaxQueueSize = 3;
  MakeProcessor();
  TCoreRuleStreamItem& s = Stream(AddRule(10000000), 0);
  // A limit of 3 lets four frames wait, so these four fill the queue. Their sizes differ so that
  // the survivors can be told apart at the end.
  for (size_t size = 1000; size < 1004; ++size) Process(Tcp(size, 40001, 5201));
  // The TCP flow holds 4006 bytes and loses its oldest frame, 1000, to make room. The ping then
  // pushes out 1001, as TCP still holds the most bytes.
  Process(Udp(200));  // another flow, holding fewer bytes than the TCP one
  const TBytes ping = Frame4({10, 0, 0, 2}, {10, 0, 0, 1}, 0, 0, 1, 98);
  Process(ping);
  EXPECT_EQ(s.RecvQueue.Count(), 4u);

  s.RecvBucket.Tokens = 100000;
  {
    std::lock_guard db(DatabaseLock);
    std::lock_guard rules(Rules);
    DequeuePass(Rules, 1, {}, Processor->DequeueOutput());
  }
  std::vector<size_t> sizes;
  for (const auto& f : UpOnA()) sizes.push_back(f.Data.size());
  // Sorting takes the release order out of the comparison; only which frames survived matters
  // here.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{98, 200, 1002, 1003})) << "the two oldest TCP frames made room";
}

TEST(FlowKey, FramesOfOneConnectionShareAKeyAndOthersDiffer) {
  const TFrameInfo base = ruletest::IPFrame(kDirReceive, "10.0.0.2", "10.0.0.1", 6, 40000, 5201);
  struct TRow {
    const char* Name;
    std::function<void(TFrameInfo&)> Change;
    bool SameFlow;
  };
  // Each row changes one aspect of the same TCP frame. The swapped rows show that a flow key has a
  // direction, unlike the connection key used for penalties, where a reply belongs to the same
  // connection.
  const std::vector<TRow> rows = {
      {"TCP flags, TTL, DSCP, direction, adapter", [](TFrameInfo& f) {
         f.TCPFlags = 0x12, f.HopLimit = 3, f.DiffServ = 0x28, f.DeviceFlags = kDirSend, f.AdapterID = 9;
       }, true},
      {"hardware addresses", [](TFrameInfo& f) { f.SrcHWAddr = THWAddr("0A0000000001"); }, true},
      {"source address", [](TFrameInfo& f) { f.SrcIPAddr = TIPAddr(std::string("10.0.0.3")); }, false},
      {"destination address", [](TFrameInfo& f) { f.DstIPAddr = TIPAddr(std::string("10.0.0.4")); }, false},
      {"addresses swapped", [](TFrameInfo& f) { std::swap(f.SrcIPAddr, f.DstIPAddr); }, false},
      {"source port", [](TFrameInfo& f) { f.SrcPort = 40001; }, false},
      {"destination port", [](TFrameInfo& f) { f.DstPort = 5202; }, false},
      {"ports swapped", [](TFrameInfo& f) { std::swap(f.SrcPort, f.DstPort); }, false},
      {"protocol", [](TFrameInfo& f) { f.Protocol = 17; }, false},
      {"IPv6", [](TFrameInfo& f) {
         f.SrcIPAddr = TIPAddr(std::string("fe80::2"));
         f.DstIPAddr = TIPAddr(std::string("fe80::1"));
       }, false},
  };
  for (const TRow& r : rows) {
    TFrameInfo changed = base;
    r.Change(changed);
    EXPECT_EQ(FlowKeyOf(changed) == FlowKeyOf(base), r.SameFlow) << r.Name;
  }

  // Without ports only the addresses and the protocol count; without IP only the EtherType.
  TFrameInfo icmp = ruletest::IPFrame(kDirReceive, "10.0.0.2", "10.0.0.1", 1);
  TFrameInfo otherIcmp = icmp;
  otherIcmp.SrcPort = 7;  // not parsed, so not part of the flow
  EXPECT_EQ(FlowKeyOf(icmp), FlowKeyOf(otherIcmp));
  TFrameInfo arp = ruletest::EtherFrame(kDirReceive, 0x0806);
  TFrameInfo arpFromElsewhere = arp;
  arpFromElsewhere.SrcHWAddr = THWAddr("0A0000000001");
  EXPECT_EQ(FlowKeyOf(arp), FlowKeyOf(arpFromElsewhere));
  EXPECT_NE(FlowKeyOf(arp), FlowKeyOf(ruletest::EtherFrame(kDirReceive, 0x88CC)));
}

TEST_F(FrameProcessor, BareAcknowledgementsSkipAFullQueueOnlyWithDontQueueACK) {
  struct TCase {
    const char* Name;
    bool DontQueueACK;
    TBytes Frame;
    bool Leaves;
  };
  // 0x10 is a lone ACK flag and 0x02 a lone SYN. The sizes 74 and 75 sit on both sides of the
  // limit, so an ACK of 74 bytes still passes and one of 75 does not.
  const std::vector<TCase> cases = {
      {"60-byte ACK", true, Tcp(60, 40000, 80, 0x10), true},
      {"54-byte ACK", true, Tcp(54, 40000, 80, 0x10), true},
      {"74-byte ACK", true, Tcp(74, 40000, 80, 0x10), true},
      {"75-byte ACK is shaped", true, Tcp(75, 40000, 80, 0x10), false},
      {"60-byte segment without ACK is shaped", true, Tcp(60, 40000, 80, 0x02), false},
      {"60-byte ACK without the setting is shaped", false, Tcp(60, 40000, 80, 0x10), false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Rules.Clear();
    Settings.DontQueueACK = c.DontQueueACK;
    // With a limit of 0 one waiting frame already fills the queue, and with no tokens nothing can
    // leave by being shaped.
    Settings.MaxQueueSize = 0;
    MakeProcessor();
    TCoreRuleStreamItem& s = Stream(AddRule(1000), 0);
    Process(Udp(100));  // fills the queue
    ASSERT_EQ(s.RecvQueue.Count(), 1u);
    Process(c.Frame);
    EXPECT_EQ(UpOnA().size(), c.Leaves ? 1u : 0u);
    // The UDP frame never left, so the counter holds the acknowledgement's bytes or nothing.
    EXPECT_EQ(s.RecvBytes, c.Leaves ? c.Frame.size() : 0u);
  }
}

TEST_F(FrameProcessor, FloodPaddingChargesSmallFramesMore) {
  struct TCase {
    int32_t Threshold, Padding;
    size_t Size;
    int32_t Charged;
  };
  // Below the threshold the padding is added: 64 + 400 = 464. At 1200 bytes, above a threshold of
  // 100, nothing is added. 1400 + 400 is capped at 1514. A threshold of 0 or a padding of 1515
  // leaves the 64-byte frame at its real length.
  for (const TCase& c : std::vector<TCase>{{100, 400, 64, 464}, {100, 400, 1200, 1200}, {1500, 400, 1400, 1514},
                                           {0, 400, 64, 64}, {100, 1515, 64, 64}}) {
    SCOPED_TRACE(testing::Message() << c.Threshold << "/" << c.Padding << "/" << c.Size);
    Rules.Clear();
    Settings.Flood = {c.Threshold, c.Padding};
    MakeProcessor();
    TCoreRuleItem& rule = AddRule(100000);
    rule.FloodPenalty = true;
    TCoreRuleStreamItem& s = Stream(rule, c.Charged - 1);
    Process(Udp(c.Size));
    EXPECT_EQ(s.RecvQueue.Count(), 1u) << "one token short of the charged length";
    // The frame left from the first try has to go, or it would still be counted in the queue after
    // the second.
    s.RecvQueue.Clear();
    s.RecvBucket.Tokens = c.Charged;
    Process(Udp(c.Size));
    EXPECT_EQ(s.RecvQueue.Count(), 0u);
    EXPECT_EQ(s.RecvBucket.Tokens, 0);
    EXPECT_EQ(s.RecvBytes, c.Size) << "the real length is counted";
  }
}

TEST_F(FrameProcessor, PenaltyMultiplierScalesTheCostAndZeroDrops) {
  double next = 0.5;
  // The hook reads the variable by reference, so the multiplier can change later in the test
  // without building a new processor.
  Hooks.PenaltyTest = [&](TCoreRuleStreamItem&, const TFrameInfo&, uint32_t, double& m) { m = next; };
  MakeProcessor();
  TCoreRuleItem& rule = AddRule(100000);
  // A penalty has to be enabled on the rule for the processor to ask the hook at all.
  rule.TimePenalty.Enabled = true;
  TCoreRuleStreamItem& s = Stream(rule, 1999);
  Process(Udp(1000));  // 1000 bytes at 0.5 need 2000 tokens
  EXPECT_EQ(s.RecvQueue.Count(), 1u);
  EXPECT_EQ(s.RecvQueue.Front().Multiplier, 0.5);
  s.RecvQueue.Clear();
  s.RecvBucket.Tokens = 2000;
  Process(Udp(1000));
  EXPECT_EQ(s.RecvQueue.Count(), 0u);
  EXPECT_EQ(s.RecvBucket.Tokens, 0);
  // A zero multiplier would make the cost infinite, so the frame is dropped whatever the bucket
  // holds, here 100000 tokens. The drop goes to its own counter, not to the blocked or overflow
  // ones.
  next = 0;
  s.RecvBucket.Tokens = 100000;
  Process(Udp(100));
  EXPECT_EQ(UpOnA().size(), 1u) << "only the frame at 0.5 left; at multiplier 0 it is dropped";
  EXPECT_EQ(s.RecvDrops.Penalty, 1u);
  EXPECT_EQ(s.RecvDrops.Blocked + s.RecvDrops.Overflow, 0u);
}

// Which frames reach the connection table, and through which seam: every frame with ports of a
// rule with a penalty (the penalty test counts the shaped ones itself), the other rules' frames
// with ports while a console watches; frames without ports never.
TEST_F(FrameProcessor, ConnectionStatisticsForPenaltiesAlwaysAndOtherwiseWhileWatched) {
  int counted = 0, tested = 0;
  bool watched = false;
  Hooks.RealTimeWatched = [&] { return watched; };
  Hooks.CountConnection = [&](TCoreRuleStreamItem&, const TFrameInfo&, uint32_t) { ++counted; };
  // Leaves the multiplier as it was passed in, so the frame costs its plain length and the hook
  // only records that it was asked.
  Hooks.PenaltyTest = [&](TCoreRuleStreamItem&, const TFrameInfo&, uint32_t, double&) { ++tested; };
  MakeProcessor();
  const TBytes icmp = Frame4({10, 0, 0, 2}, {10, 0, 0, 1}, 0, 0, 1, 98);
  struct TCase {
    const char* Name;
    int32_t Rate;
    bool Penalty, Watched;
    TBytes Frame;
    int Counted, Tested;
  } cases[] = {
      {"unlimited, unwatched", 0, false, false, Udp(), 0, 0},
      {"unlimited, watched", 0, false, true, Udp(), 1, 0},
      {"limited, watched", 100000, false, true, Udp(), 1, 0},
      {"penalty, unlimited: leaves at once, still counted", 0, true, false, Udp(), 1, 0},
      {"penalty, to the command port: leaves at once, still counted", 100000, true, false, Tcp(80, 40000, 8701), 1, 0},
      {"penalty, shaped: the test counts", 100000, true, true, Udp(), 0, 1},
      {"penalty, no ports", 100000, true, true, icmp, 0, 0},
      {"watched, no ports", 0, false, true, icmp, 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Rules.Clear();
    TCoreRuleItem& rule = AddRule(c.Rate);
    rule.ConnPenalty.Enabled = c.Penalty;
    // Ample tokens let the limited rows leave at once, so no row depends on the queue.
    Stream(rule, 100000);
    watched = c.Watched;
    // Reset after the set-up and just before the frame, so each row sees the calls of its own
    // frame only. The shaped penalty row expects 0 and 1 even while watched: counting through both
    // seams would record the frame twice.
    counted = tested = 0;
    Process(c.Frame);
    EXPECT_EQ(counted, c.Counted);
    EXPECT_EQ(tested, c.Tested);
  }
}

// The real table behind the seams: a rule that halves the rate once more than one connection is
// seen charges the second connection's frames double, and counts both directions of each.
TEST_F(FrameProcessor, ConnectionPenaltyWithTheRealTableChargesFramesOfTheSecondConnectionDouble) {
  // The clock stands still, so no connection can age out of the table between frames.
  uint32_t now = 50;
  Hooks.CountConnection = [&](TCoreRuleStreamItem& S, const TFrameInfo& Info, uint32_t Length) {
    TouchConnection(S, ConnectionKey(Info), Length, now);
  };
  Hooks.PenaltyTest = [&](TCoreRuleStreamItem& S, const TFrameInfo& Info, uint32_t Length, double& M) {
    M = PenaltyMultiplier(S, Length, ConnectionKey(Info), now);
  };
  MakeProcessor();
  TCoreRuleItem& rule = AddRule(100000);
  rule.ConnPenalty.Enabled = true;
  // One connection is allowed at full rate. From the second on the rate falls by 50 percent, a
  // multiplier of 0.5, so 1000 bytes cost 2000 tokens.
  rule.ConnPenalty.Threshold = 1;
  rule.ConnPenalty.Reduction = 50;
  TCoreRuleStreamItem& s = Stream(rule, 10000);
  Process(Tcp(1000, 40000, 80));
  EXPECT_EQ(s.RecvBucket.Tokens, 9000) << "one connection: full rate";
  // The reply has addresses and ports swapped and draws on the send bucket, so the receive bucket
  // stays at 9000.
  Process(Frame4({10, 0, 0, 1}, {10, 0, 0, 2}, 80, 40000, 6, 100, kPeerMac, kAdapterMac, 0x18), kDirSend);
  EXPECT_EQ(s.ConnectionCount(), 1u) << "the reply is the same connection";
  Process(Tcp(1000, 40001, 80));
  EXPECT_EQ(s.RecvBucket.Tokens, 7000) << "two connections: half rate, double cost";
  // The first connection now pays double as well, because the multiplier depends on how many
  // connections the stream has, not on which one the frame belongs to: 7000 - 2000 = 5000.
  Process(Tcp(1000, 40000, 80));
  EXPECT_EQ(s.RecvBucket.Tokens, 5000) << "for every connection of the stream";
  ASSERT_NE(s.Connections.Find(ConnectionKey(ruletest::IPFrame(kDirReceive, "10.0.0.2", "10.0.0.1", 6, 40000, 80))),
            nullptr);
  // Both directions add up in one entry: 1000 received, 100 sent and 1000 received make 2100.
  EXPECT_EQ(s.Connections.Find(ConnectionKey(ruletest::IPFrame(kDirReceive, "10.0.0.2", "10.0.0.1", 6, 40000, 80)))->Bytes,
            2100u);
}

TEST_F(FrameProcessor, DNSAnswersAreSnoopedOnlyWhileNamesAreUsed) {
  std::vector<size_t> seen;
  std::vector<uint16_t> serverPorts;
  bool names = false;
  Hooks.NeedsDNSSnoop = [&] { return names; };
  Hooks.SnoopDNS = [&](const TFrameInfo& Info, std::span<const uint8_t> p) {
    // The hook gets the payload alone, without the 42 bytes of Ethernet, IPv4 and UDP headers (14
    // + 20 + 8).
    seen.push_back(p.size());
    serverPorts.push_back(Info.SrcPort == 53 ? Info.SrcPort : Info.DstPort);
  };
  MakeProcessor();
  // Names are not in use yet, so this frame must leave no trace in the lists.
  Process(Frame4({10, 1, 1, 1}, {10, 1, 1, 2}, 53, 5000, 17, 120));
  names = true;
  Process(Frame4({10, 1, 1, 1}, {10, 1, 1, 2}, 53, 5000, 17, 120));
  Process(Frame4({10, 1, 1, 1}, {10, 1, 1, 2}, 5000, 53, 17, 100));
  // Port 54 on one side and 5000 on the other: neither is 53, so the frame is not taken for DNS.
  Process(Frame4({10, 1, 1, 1}, {10, 1, 1, 2}, 5000, 54, 17, 100));
  EXPECT_EQ(seen, (std::vector<size_t>{120 - 42, 100 - 42}));
  EXPECT_EQ(serverPorts, (std::vector<uint16_t>{53, 53})) << "the snooper sees the frame's ports";
  // The copy of a frame bridged across was snooped as its original already.
  std::unique_ptr<PACKET_RECORD> copy = Record(Frame4({10, 1, 1, 1}, {10, 1, 1, 2}, 53, 5000, 17, 120), kDirSend);
  // The true argument marks the record as a bridged copy, which is the only reason it is skipped;
  // the same frame was snooped above when it came in as an original.
  Processor->ProcessFrame(HandleB, kIDB, THWAddr(), true, *copy);
  EXPECT_EQ(seen.size(), 2u);
}

// ---- bridges -------------------------------------------------------------------------------

TEST(BridgePartner, FirstBridgeInListOrderWins) {
  TBridgeTable t;
  // Adapter 1 is in two bridges and adapter 2 in two as well. For each the earlier entry decides,
  // so 1 finds 2 rather than 3, and 2 finds 1 rather than 4. A bridge works from either end,
  // whichever side is source.
  t.AddBridge(1, 2);
  t.AddBridge(3, 1);
  t.AddBridge(2, 4);
  TCoreBridgeLookup<TBridgeTable> lookup(t);
  EXPECT_EQ(lookup.FindBridgePartner(1), 2u);
  EXPECT_EQ(lookup.FindBridgePartner(3), 1u);
  EXPECT_EQ(lookup.FindBridgePartner(2), 1u);
  EXPECT_EQ(lookup.FindBridgePartner(4), 2u);
  EXPECT_FALSE(lookup.FindBridgePartner(5).has_value());
  EXPECT_TRUE(lookup.IsBridged(4));
  EXPECT_FALSE(lookup.IsBridged(5));
}

TEST_F(FrameProcessor, BridgesChangedReachesEveryCaptureThread) {
  // The result is the number of threads told, one for each of the two entries the fixture
  // registered.
  EXPECT_EQ(NotifyBridgesChanged(Registry), 2);
  for (TThreadMessageQueue* q : {&QueueA, &QueueB}) {
    TThreadMessage m;
    ASSERT_TRUE(q->Peek(m));
    EXPECT_EQ(m.Msg, 1025u);
  }
}

TEST_F(FrameProcessor, BridgedFramesReachThePartnerAndGroupFramesTheStackToo) {
  Bridges.AddBridge(kIDA, kIDB);
  struct TCase {
    const char* Name;
    TMac Dst;
    bool ToStackA, ToWireB;
  };
  for (const TCase& c : std::vector<TCase>{{"unicast for another station", kOtherMac, false, true},
                                           {"broadcast", kBroadcast, true, true},
                                           {"multicast group", kMulticast, true, true},
                                           {"unicast for the adapter itself", kAdapterMac, true, false}}) {
    SCOPED_TRACE(c.Name);
    const TBytes frame = Frame4({10, 5, 0, 2}, {10, 5, 0, 1}, 1000, 2000, 17, 200, c.Dst);
    Process(frame);
    Process(Sentinel());
    // Two sentinels are needed as the paths part: the first ends on A's stack, and this one, for
    // another station, crosses to B's wire. Each edge is then known to be complete.
    Process(Sentinel(kOtherMac));
    const auto up = UntilSentinel(*A, true);
    const auto out = UntilSentinel(*B, false);
    ASSERT_EQ(up.size(), c.ToStackA ? 1u : 0u);
    ASSERT_EQ(out.size(), c.ToWireB ? 1u : 0u);
    if (c.ToStackA) {
      EXPECT_EQ(up[0].Data, frame);
    }
    if (c.ToWireB) {
      EXPECT_EQ(out[0].Data, frame);
    }
    // Checked after both sentinels. Nothing may climb B's own stack or go back out of the wire it
    // came from.
    EXPECT_TRUE(B->TakeStackFrames().empty());
    EXPECT_TRUE(A->TakeWireFrames().empty());
  }
}

TEST_F(FrameProcessor, BridgedCopyIsShapedOnThePartnerAsASendFrame) {
  Bridges.AddBridge(kIDA, kIDB);
  // The original on A does not match this rule, so whatever lands in the stream can only be the
  // copy on B.
  TCoreRuleItem& rule = AddRule(1000, kIDB);  // only frames on B
  TCoreRuleStreamItem& s = Stream(rule, 0);
  Process(Udp(300, kOtherMac));
  ASSERT_EQ(s.SendQueue.Count(), 1u) << "matched as leaving through B";
  EXPECT_EQ(s.RecvQueue.Count(), 0u);
  const TCoreRuleQueueItem& item = s.SendQueue.Front();
  EXPECT_TRUE(item.BridgedCopy);
  EXPECT_EQ(item.AdapterID, kIDB);
  EXPECT_EQ(item.AdapterHandle, HandleB);
  // The original came in as a receive frame. The copy is turned into a send frame, so it uses the
  // send bucket and queue of B's rule.
  EXPECT_EQ(item.Frame.DeviceFlags, kDirSend);
  EXPECT_NE(item.Frame.PacketFlags & kPacketFlagBridged, 0u);

  s.SendBucket.Tokens = 300;
  {
    // The inner block releases both locks before the sentinel is processed.
    std::lock_guard db(DatabaseLock);
    std::lock_guard rules(Rules);
    EXPECT_EQ(DequeuePass(Rules, 2, {}, Processor->DequeueOutput()), 300u);
  }
  Process(Sentinel(kOtherMac));
  const auto out = UntilSentinel(*B, false);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Data, Udp(300, kOtherMac));
}

// A batch looks its settings, its bridge partner and the senders up once: a change made while
// it runs (here by a hook on its second frame, after the first one's look-ups) counts from the
// next batch on, for each of them.
TEST_F(FrameProcessor, ABatchLooksUpOnceAndAChangeCountsFromTheNextBatch) {
  std::function<void()> change;
  int calls = 0;
  auto runChange = [&] {
    // Runs the change on the second call and empties it first, so it happens once. The counter
    // starts again before each batch, which ties the change to that batch's second frame.
    if (++calls == 2 && change) std::exchange(change, nullptr)();
  };
  Hooks.MapInbound = [&](const THWAddr&, int32_t, PACKET_RECORD&) { runChange(); };  // forwarded frames
  Hooks.CountConnection = [](TCoreRuleStreamItem&, const TFrameInfo&, uint32_t) {};
  Hooks.RealTimeWatched = [&] {  // frames a rule matches
    runChange();
    return false;
  };
  MakeProcessor();
  OnBatch = [&] { calls = 0; };
  // One byte of difference in size tells the two frames apart on arrival.
  const TBytes a = Udp(200, kOtherMac), b = Udp(201, kOtherMac);
  auto wireOfB = [&](size_t n) {
    std::vector<TSimFrame> got;
    EXPECT_TRUE(WaitUntil("the frames reach B's wire", [&] {
      for (auto& f : B->TakeWireFrames()) got.push_back(std::move(f));
      return got.size() >= n;
    })) << got.size();
    return got;
  };

  // The bridge goes during the first batch; its frames still cross, the next batch's do not.
  Bridges.AddBridge(kIDA, kIDB);
  change = [&] {
    // The table is locked because the change runs inside a batch, while the processor is using the
    // bridges.
    std::lock_guard g(Bridges);
    Bridges.Clear();
  };
  Batch({a, b});
  const auto crossed = wireOfB(2);
  ASSERT_EQ(crossed.size(), 2u);
  // The second frame crossed although the bridge was already gone when it was handled, since the
  // partner had been looked up at the start.
  EXPECT_EQ(crossed[1].Data, b);
  Batch({b});
  Process(Sentinel());
  const auto upA = UntilSentinel(*A, true);
  ASSERT_EQ(upA.size(), 1u) << "unbridged now: up to A's own stack";
  EXPECT_EQ(upA[0].Data, b);
  EXPECT_TRUE(B->TakeWireFrames().empty());

  // The partner's sender goes during a batch: the copies it had already found it for are
  // dropped with it; once it is back, the next batch's copies leave again.
  Bridges.AddBridge(kIDA, kIDB);
  change = [&] { Sender.RemoveSender(HandleB); };
  Batch({a, b});
  // The sender has to be back before the next batch, which looks it up again, and also for the
  // destructor, which removes both.
  Sender.AddSender(HandleB);
  Batch({a});
  Process(Sentinel(kOtherMac));
  const auto outB = UntilSentinel(*B, false);
  ASSERT_EQ(outB.size(), 1u) << "only the copy of the batch after the sender came back";
  EXPECT_EQ(outB[0].Data, a);

  // The settings: a queue limit lowered during a batch holds from the next one.
  Bridges.Clear();
  Settings.MaxQueueSize = 3;
  TCoreRuleStreamItem& s = Stream(AddRule(1000), 0);
  change = [&] { Settings.MaxQueueSize = 0; };
  // The limit of 3 held for the whole batch, so of five frames four wait and one is dropped. With
  // the lowered limit in force only one would be left.
  Batch({Udp(), Udp(), Udp(), Udp(), Udp()});
  EXPECT_EQ(s.RecvQueue.Count(), 4u) << "the batch kept the limit it started with";
  Batch({Udp()});
  // The new limit also cuts down what was waiting before: four frames and one arrival shrink to
  // the single frame that a limit of 0 allows.
  EXPECT_EQ(s.RecvQueue.Count(), 1u) << "the next batch has the new limit";
}

TEST_F(FrameProcessor, CopyForAPartnerWithoutCaptureThreadIsDropped) {
  // No adapter with ID 77 is registered, so the partner is found in the bridge list but there is
  // no handle to send the copy through.
  Bridges.AddBridge(kIDA, 77);
  Process(Udp(200, kOtherMac));
  // The original is for another station and does not go up A's stack either, so the frame ends
  // here.
  EXPECT_TRUE(UpOnA().empty());
  Process(Udp(200, kAdapterMac));
  EXPECT_EQ(UpOnA().size(), 1u) << "frames for the local station are not affected";
}

}  // namespace
}  // namespace qs
