// Capture threads on the sim backend: the read loop and its batches, tunnel mode on and off,
// the hardware filter around bridging, start-up failures, the reconfiguring flag, and readers
// that a bridge partner's thread reads for.
#include "core/engine/Core.Thread.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <mutex>
#include <thread>

#include "tests/engine/CaptureTestKit.h"
#include "tests/support/Support.Wait.h"

namespace qs {
namespace {

using namespace testkit;
using test::WaitUntil;
using S = TLogItemSeverity;

// A bridge list that the test switches by hand.
class TFakeBridges final : public ICoreBridgeMembership {
 public:
  bool IsBridged(uint32_t) override { return FBridged.load(); }
  std::optional<uint32_t> BridgePartner(uint32_t) override {
    // Loaded once, so the zero check and the returned value agree even if the test switches the
    // partner in between.
    const uint32_t partner = FPartner.load();
    return partner == 0 ? std::nullopt : std::optional<uint32_t>(partner);
  }
  std::atomic<bool> FBridged{false};
  std::atomic<uint32_t> FPartner{0};  // 0: none
};

// Records which batch slot every frame came in, then passes it on.
class TSlotRecorder final : public ICoreFrameProcessor {
 public:
  explicit TSlotRecorder(ICoreFrameProcessor& next) : FNext(next) {}
  // Runs on whichever thread reads the adapter. Until Open is called the first frame blocks here,
  // which holds up the rest of its batch and lets later frames pile up in the driver. The lock is
  // dropped before the frame is passed on, so the next processor never runs under it.
  void ProcessFrame(uint32_t h, uint32_t id, const THWAddr& hw, bool bridged, PACKET_RECORD& b) override {
    {
      std::unique_lock g(FLock);
      FBuffers.push_back(&b);
      FEntered.notify_all();
      FGate.wait(g, [&] { return FOpen; });
    }
    FNext.ProcessFrame(h, id, hw, bridged, b);
  }
  void WaitEntered() {
    std::unique_lock g(FLock);
    FEntered.wait(g, [&] { return !FBuffers.empty(); });
  }
  void Open() {
    std::lock_guard g(FLock);
    FOpen = true;
    FGate.notify_all();
  }
  // The batch slot of every frame: the thread's buffers are one array, slot 0 the lowest.
  std::vector<int> Slots() {
    std::lock_guard g(FLock);
    const PACKET_RECORD* base = *std::min_element(FBuffers.begin(), FBuffers.end());
    std::vector<int> slots;
    // The pointer difference counts records, not bytes. A batch of three frames followed by a
    // batch of one gives 0, 1, 2, 0. At least one frame must have been recorded, because base is
    // read from the minimum of the list.
    for (const PACKET_RECORD* b : FBuffers) slots.push_back(static_cast<int>(b - base));
    return slots;
  }

 private:
  ICoreFrameProcessor& FNext;
  std::mutex FLock;
  std::condition_variable FEntered, FGate;
  bool FOpen = false;
  std::vector<const PACKET_RECORD*> FBuffers;
};

// Wires a capture thread to the sim driver: what the thread reads goes through PassThrough into
// Sender, which puts it back on its way. The context holds pointers to these members, so the
// threads, which are locals of the tests, end before anything they use.
class CaptureThread : public ::testing::Test {
 protected:
  CaptureThread() : Sender(Fixture.Api()), PassThrough(Sender) {
    Adapter = &Fixture.AddAdapter();
    Context.Driver = Fixture.Api();
    Context.Sender = &Sender;
    Context.Registry = &Registry;
    Context.Processor = &PassThrough;
    Context.Bridges = &Bridges;
    // Reads of the filter that fail are repeated; without a delay, ten failures in a row cost the
    // test no time.
    Context.HwFilterRetryDelay = 0ms;
  }
  ~CaptureThread() override { Adapters.Clear(); }

  // Refreshes the list from the driver on each call, so an adapter added again under the same name
  // is found too. The reference points into the list; do not keep it across another refresh.
  const TCoreAdapterItem& Item() {
    Adapters.RefreshAdapters(Fixture.Api());
    return Adapters[0];
  }
  uint32_t Mode() {
    // The start value doubles as the result of a failed query, so an adapter that is gone matches
    // neither mode 0 nor mode 3.
    ADAPTER_MODE m{static_cast<uint32_t>(Fixture.HandleOf(*Adapter)), 0xFFFFFFFF};
    return GetAdapterMode(Fixture.Api(), &m) ? m.Flags : 0xFFFFFFFF;
  }
  // Waits until the thread has set tunnel mode.
  std::unique_ptr<TCoreThread> StartThread() {
    auto t = std::make_unique<TCoreThread>(Item(), Context);
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
    // void. After a timeout the caller still gets its thread.
    EXPECT_TRUE(WaitUntil("the adapter is in mode 3", [&] { return Mode() == 3; })) << Log.Dump();
    return t;
  }
  std::optional<uint32_t> HwFilter() {
    const std::vector<uint8_t> v = Adapter->OidValue(OID_GEN_CURRENT_PACKET_FILTER);
    // An answer that is not exactly four bytes long counts as no filter, which also keeps the copy
    // below within the vector.
    if (v.size() != 4) return std::nullopt;
    uint32_t f;
    std::memcpy(&f, v.data(), 4);
    return f;
  }
  // The thread asks the bridge list again when this message arrives; changing the fake list alone
  // does not wake it. The expected 1 means that exactly one thread with a queue is registered.
  void PostCheckBridging() { EXPECT_EQ(Registry.PostToAll({kCheckBridgingMessage}), 1); }

  TLogCapture Log;
  TDriverFixture Fixture;
  TSimAdapter* Adapter = nullptr;
  TCoreThreadInfoList Registry;
  TCoreFrameSender Sender;
  TCorePassThrough PassThrough;
  TFakeBridges Bridges;
  TCoreAdapterList Adapters;
  TCoreThreadContext Context;
};

// Sequence numbers tell the directions apart: 0 to 300 come from the wire and must go up, 1000 to
// 1009 come from the stack and must go down.
TEST_F(CaptureThread, BurstOfMoreThan256IsReadInBatchesAndForwardedInOrderAndDirection) {
  TSlotRecorder recorder(PassThrough);
  // Has to be set before StartThread, which hands the context to the new thread.
  Context.Processor = &recorder;
  auto thread = StartThread();
  // The first frame holds the thread inside its first batch while the burst queues up.
  Adapter->ReceiveFromWire({SeqFrame(0)});
  // Without this wait the burst could join the first frame's batch, and the number of reads would
  // depend on timing.
  recorder.WaitEntered();
  std::vector<TBytes> burst;
  for (uint32_t i = 1; i <= 300; ++i) burst.push_back(SeqFrame(i));
  Adapter->ReceiveFromWire(burst);
  std::vector<TBytes> fromStack;
  for (uint32_t i = 1000; i < 1010; ++i) fromStack.push_back(SeqFrame(i, kPeerMac, kAdapterMac));
  Adapter->SendFromStack(fromStack);
  // By now 310 frames wait in the driver, 300 from the wire and 10 from the stack, more than one
  // read can take.
  recorder.Open();

  std::vector<TSimFrame> up, down;
  ASSERT_TRUE(WaitUntil("301 frames reached the stack and 10 the wire", [&] {
    for (auto& f : Adapter->TakeStackFrames()) up.push_back(std::move(f));
    for (auto& f : Adapter->TakeWireFrames()) down.push_back(std::move(f));
    return up.size() >= 301 && down.size() >= 10;
  })) << up.size() << " up, " << down.size() << " down\n" << Log.Dump();
  // The wait above ends as soon as enough frames are there; the extra time lets a frame sent twice
  // show up in the exact counts below.
  std::this_thread::sleep_for(20ms);
  for (auto& f : Adapter->TakeStackFrames()) up.push_back(std::move(f));
  for (auto& f : Adapter->TakeWireFrames()) down.push_back(std::move(f));

  ASSERT_EQ(up.size(), 301u) << "frames from the wire go up to the stack, each once";
  for (uint32_t i = 0; i < up.size(); ++i) ASSERT_EQ(SeqOf(up[i].Data), i) << "order kept at " << i;
  ASSERT_EQ(down.size(), 10u) << "frames from the stack go down to the wire";
  for (uint32_t i = 0; i < down.size(); ++i) ASSERT_EQ(SeqOf(down[i].Data), 1000 + i);

  // Slots restart at 0 with each batch: the burst came in batches of at most 256, one after
  // another without a new packet event (the queue never ran empty in between).
  const std::vector<int> slots = recorder.Slots();
  ASSERT_EQ(slots.size(), 311u);
  int batches = 0, largest = 0, run = 0;
  // Splits the slot list into batches at each 0 and checks that slots rise by one within a batch.
  // Reads of 1, 256 and 54 frames give batches = 3. The slot is compared before run is raised, so
  // largest is a count and not an index: slot 255 makes it 256.
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i] == 0) {
      ++batches;
      run = 0;
    }
    ASSERT_EQ(slots[i], run) << "slot at frame " << i;
    largest = std::max(largest, ++run);
  }
  EXPECT_GE(batches, 3) << "1 held frame, then the burst of 310 in at least two reads";
  EXPECT_EQ(largest, 256);
  EXPECT_EQ(thread->FramesRead(), 311u);
  // Destroying the thread waits for it to stop, so the mode can be checked at once.
  thread.reset();
  EXPECT_EQ(Mode(), 0u);
}

TEST_F(CaptureThread, StoppingLeavesModeZeroTheFilterRestoredAndNothingRegistered) {
  Adapter->SetOidAnswer(OID_GEN_CURRENT_PACKET_FILTER, U32(0x0B));
  // Set before the start, so the thread bridges the adapter without a message. It must have read
  // the filter before switching, or it would save the promiscuous value instead of 0x0B.
  Bridges.FBridged = true;
  auto thread = StartThread();
  EXPECT_TRUE(thread->HwFilterSaved());
  EXPECT_EQ(thread->SavedHwFilter(), 0x0Bu);
  ASSERT_TRUE(WaitUntil("the thread has bridged its adapter", [&] { return thread->Bridged(); }));
  EXPECT_EQ(HwFilter(), 0x20u);
  EXPECT_TRUE(Log.Has(S::isInfo, "eth1 has been bridged (promiscuous mode on)")) << Log.Dump();
  {
    std::lock_guard g(Registry);
    ASSERT_EQ(Registry.Count(), 1);
    const TCoreThreadInfoItem& info = *Registry.ValueAt(0);
    // The registry key is the adapter's ID; the driver handle is a field of the entry.
    EXPECT_EQ(Registry.KeyAt(0), AdapterIDOf("eth1"));
    EXPECT_EQ(info.AdapterName, "eth1");
    EXPECT_EQ(info.AdapterHandle, Fixture.HandleOf(*Adapter));
  }
  // Polled under the lock, since the thread id may be filled in later than the rest of the entry.
  ASSERT_TRUE(WaitUntil("the registry names the thread", [&] {
    std::lock_guard g(Registry);
    return Registry.ValueAt(0)->ThreadID == thread->ThreadID();
  }));

  thread.reset();
  EXPECT_EQ(Mode(), 0u);
  EXPECT_EQ(HwFilter(), 0x0Bu) << "the filter from before bridging";
  EXPECT_EQ(Registry.Count(), 0);
  EXPECT_EQ(Sender.Count(), 0);
  // Not diverted any more: the frame passes the driver by itself.
  Adapter->ReceiveFromWire({SeqFrame(7)});
  // Taken without waiting: in mode 0 no thread lies in the path, and the sim has passed the frame
  // on when the call returns.
  const auto up = Adapter->TakeStackFrames();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(SeqOf(up[0].Data), 7u);
  EXPECT_EQ(Log.Count(S::isWarning, "Error while setting up filtering"), 0) << Log.Dump();
}

TEST_F(CaptureThread, BridgeRemovedRestoresTheSavedFilterOnMessage1025) {
  Adapter->SetOidAnswer(OID_GEN_CURRENT_PACKET_FILTER, U32(0x0B));
  auto thread = StartThread();
  EXPECT_FALSE(thread->Bridged());
  // A thread that starts unbridged reads the filter but leaves it as it was.
  EXPECT_EQ(HwFilter(), 0x0Bu);

  Bridges.FBridged = true;
  PostCheckBridging();
  ASSERT_TRUE(WaitUntil("the thread has bridged its adapter", [&] { return thread->Bridged(); }));
  EXPECT_EQ(HwFilter(), 0x20u);

  Bridges.FBridged = false;
  PostCheckBridging();
  ASSERT_TRUE(WaitUntil("the thread has unbridged its adapter", [&] { return !thread->Bridged(); }));
  EXPECT_EQ(HwFilter(), 0x0Bu);
  EXPECT_TRUE(Log.Has(S::isInfo, "eth1 has been unbridged (promiscuous mode off)")) << Log.Dump();
}

TEST_F(CaptureThread, AFilterThatWasNeverReadIsNotRestoredAsZero) {
  // Every read at creation fails; switching to promiscuous works but cannot be verified.
  std::vector<TOidScript::TStep> steps(10, {kNdisStatusFailure, {}});
  steps.push_back({kNdisStatusSuccess, {}});
  steps.push_back({kNdisStatusFailure, {}});
  std::unique_ptr<TCoreThread> thread;
  {
    // The script has to be in place before the thread is created, because the first ten requests
    // come from its start. It ends with this block, so the checks below see the adapter's real
    // filter.
    TOidScript script(*Adapter, steps);
    Bridges.FBridged = true;
    thread = StartThread();
    ASSERT_TRUE(WaitUntil("the script is done and the adapter bridged", [&] { return script.Done() && thread->Bridged(); })) << Log.Dump();
  }
  EXPECT_FALSE(thread->HwFilterSaved());
  EXPECT_EQ(Log.Count(S::isWarning, "Error getting current hardware filter"), 10) << Log.Dump();
  EXPECT_TRUE(Log.Has(S::isWarning, "Cannot verify the promiscuous state of eth1")) << Log.Dump();
  EXPECT_EQ(HwFilter(), 0x20u);

  Bridges.FBridged = false;
  PostCheckBridging();
  // The log entry is the signal to wait for, because Bridged() does not change when unbridging
  // fails.
  ASSERT_TRUE(WaitUntil("the failed unbridging is logged", [&] { return Log.Has(S::isWarning, "eth1 cannot be unbridged"); })) << Log.Dump();
  EXPECT_TRUE(thread->Bridged());
  EXPECT_EQ(HwFilter(), 0x20u) << "promiscuous rather than deaf";
  thread.reset();
  // Stopping has no saved filter to put back either. Writing zero would leave the adapter
  // receiving nothing, so the promiscuous value stays.
  EXPECT_EQ(HwFilter(), 0x20u);
  EXPECT_EQ(Mode(), 0u);
  EXPECT_EQ(Log.Count(S::isWarning, "Error setting current hardware filter"), 0);
}

struct TBridgingCase {
  const char* Name;
  std::vector<TOidScript::TStep> Script;  // answers to: set promiscuous, then read back
  S Severity;
  const char* Text;
  // The expected state afterwards. Only a refused switch leaves the thread unbridged; a switch
  // that was accepted but not confirmed still counts as bridged.
  bool Bridged;
};

class CaptureThreadBridging : public CaptureThread, public ::testing::WithParamInterface<TBridgingCase> {};

TEST_P(CaptureThreadBridging, LogsTheOutcomeOfSwitchingToPromiscuous) {
  const TBridgingCase& c = GetParam();
  Adapter->SetOidAnswer(OID_GEN_CURRENT_PACKET_FILTER, U32(0x0B));
  auto thread = StartThread();
  {
    // Installed after the start, so that the filter read at creation does not use up a step meant
    // for the switch.
    TOidScript script(*Adapter, c.Script);
    Bridges.FBridged = true;
    PostCheckBridging();
    ASSERT_TRUE(WaitUntil("the case's entry is logged", [&] { return Log.Has(c.Severity, c.Text); })) << c.Name << "\n" << Log.Dump();
    // The log entry and the end of the script are separate conditions: leaving the block early
    // would take away answers the thread still needs. The refused case has one step only, as no
    // read back follows a failed switch.
    ASSERT_TRUE(WaitUntil("the script is done", [&] { return script.Done(); }));
  }
  EXPECT_EQ(thread->Bridged(), c.Bridged) << c.Name;
}

// A step with success and an empty answer leaves the value to the adapter, so the confirmed case
// reads back the filter just set. The second case overrides that read with 0x0B, the filter from
// before the switch, and so gets the error.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, CaptureThreadBridging,
    ::testing::Values(
        TBridgingCase{"refused", {{kNdisStatusFailure, {}}}, S::isWarning, "eth1 cannot be bridged", false},
        TBridgingCase{"not reported back",
                      {{kNdisStatusSuccess, {}}, {kNdisStatusSuccess, 0x0B}},
                      S::isError,
                      "Promiscuous mode was not set. Check if the adapter in eth1 is configured to allow it.",
                      true},
        TBridgingCase{"read back fails",
                      {{kNdisStatusSuccess, {}}, {kNdisStatusFailure, {}}},
                      S::isWarning,
                      "Cannot verify the promiscuous state of eth1",
                      true},
        TBridgingCase{"confirmed",
                      {{kNdisStatusSuccess, {}}, {kNdisStatusSuccess, {}}},
                      S::isInfo,
                      "eth1 has been bridged (promiscuous mode on)",
                      true}),
    [](const auto& info) {
      std::string n = info.param.Name;
      // Test names may hold only letters, digits and underscores: "read back fails" becomes
      // "read_back_fails". The cast matters because isalnum is undefined for negative char values.
      for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

TEST_F(CaptureThread, AnAdapterThatCannotStartLogsAnErrorAndTheOthersKeepWorking) {
  TCoreAdapterItem ghost;
  // Starts as a copy of the real adapter, so only the fields changed below differ. The separate ID
  // keeps its registry entry from replacing that of the good thread.
  ghost.Assign(Item());
  ghost.ID = 77;
  ghost.Name = "ghost";
  ghost.Handle = 0xABCD;  // not an adapter of the driver
  std::vector<std::string> critical;
  SetCriticalLogHook([&](const std::string& t) { critical.push_back(t); });
  auto bad = std::make_unique<TCoreThread>(ghost, Context);
  auto good = StartThread();
  // The thread ends by itself here, without being destroyed, so its log entries are complete when
  // they are checked.
  ASSERT_TRUE(WaitUntil("the failing thread has finished", [&] { return bad->Finished(); }));
  EXPECT_TRUE(Log.Has(S::isError, "TCoreThread Error assigning event object")) << Log.Dump();
  EXPECT_EQ(Log.Count(S::isCritical, "TCoreThread Error assigning event object"), 0);
  EXPECT_TRUE(critical.empty());

  Adapter->ReceiveFromWire({SeqFrame(5)});
  ASSERT_TRUE(WaitUntil("the good adapter passes a frame to the stack", [&] { return !Adapter->TakeStackFrames().empty(); })) << "the good adapter still works";
  bad.reset();
  good.reset();
  // The hook refers to the local vector, so it is removed before the test returns, after both
  // threads have stopped.
  SetCriticalLogHook(nullptr);
  EXPECT_EQ(Registry.Count(), 0);
}

// A wait that fails ends the thread with the wait's own result in the report (wrError is 2),
// whatever the system's last error happens to be on that thread.
TEST_F(CaptureThread, AFailedWaitEndsTheThreadWithTheWaitResultInTheReport) {
  auto thread = StartThread();
  // The thread's message event is replaced by a pipe end without a reader, which polls as an
  // error; a frame then wakes the thread so that its next wait sees the new descriptor.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  {
    std::lock_guard g(Registry);
    ASSERT_EQ(Registry.Count(), 1);
    // dup2 puts the pipe's write end under the descriptor number the queue already uses, so the
    // queue object itself is unchanged and still owns that number. With one entry registered,
    // ValueAt(0) is this thread's, and the lock keeps it there meanwhile.
    ASSERT_GE(::dup2(fds[1], Registry.ValueAt(0)->MessageQueue->Event().Handle()), 0);
  }
  ::close(fds[1]);
  Adapter->ReceiveFromWire({SeqFrame(1)});
  ASSERT_TRUE(WaitUntil("the thread has finished", [&] { return thread->Finished(); })) << Log.Dump();
  EXPECT_TRUE(Log.Has(S::isCritical, "TCoreThread Error while waiting for object (2)")) << Log.Dump();
  thread.reset();
  EXPECT_EQ(Mode(), 0u) << "the thread cleaned up as it ended";
}

TEST_F(CaptureThread, StopWarningsAreSilentOnlyWhileReconfiguring) {
  for (bool reconfiguring : {false, true}) {
    SCOPED_TRACE(reconfiguring ? "reconfiguring" : "normal stop");
    // A capture of its own for each round, so the second round does not count the warnings of the
    // first.
    TLogCapture log;
    auto thread = StartThread();
    // The adapter goes away under the running thread.
    Adapter->Pause();
    Adapter->Detach();
    {
      std::optional<TCoreReconfiguringScope> scope;
      // The scope covers only the stop: it opens after the adapter is gone and closes with this
      // block, which is why the flag is off again when checked below.
      if (reconfiguring) scope.emplace();
      thread.reset();
    }
    // In a normal stop each of the three clean-up calls fails on the missing adapter and warns
    // once; while reconfiguring the same failures stay silent.
    const int expected = reconfiguring ? 0 : 1;
    EXPECT_EQ(log.Count(S::isWarning, "Error while setting up filtering"), expected) << log.Dump();
    EXPECT_EQ(log.Count(S::isWarning, "Error assigning event object"), expected) << log.Dump();
    EXPECT_EQ(log.Count(S::isWarning, "Error flushing driver queue"), expected) << log.Dump();
    EXPECT_FALSE(CoreReconfiguring());
    // A fresh adapter for the next round.
    Adapters.Clear();
    // Same name as before, but a new object, so the pointer has to be replaced; the next
    // StartThread refreshes the list and finds it.
    Adapter = &Fixture.Sim().AddAdapter("eth1");
  }
}

TEST_F(CaptureThread, ThreadListStartsOnePerAdapterAndRestartsThemAll) {
  Fixture.Sim().AddAdapter("eth2");
  TCoreThreadList threads(Context);
  // The list is still empty at this point; StartAll has to fill it from the driver to find both
  // adapters.
  threads.StartAll(Adapters);
  ASSERT_EQ(threads.Count(), 2u);
  ASSERT_TRUE(WaitUntil("both threads are registered", [&] {
    std::lock_guard g(Registry);
    return Registry.Count() == 2;
  }));
  ASSERT_TRUE(WaitUntil("the adapter is in mode 3", [&] { return Mode() == 3; }));

  threads.Restart(Adapters);
  EXPECT_FALSE(CoreReconfiguring());
  ASSERT_EQ(threads.Count(), 2u);
  // Restart returns without waiting for the new threads to set tunnel mode, so the mode is polled
  // before a frame is sent.
  ASSERT_TRUE(WaitUntil("the adapter is in mode 3 again", [&] { return Mode() == 3; }));
  Adapter->ReceiveFromWire({SeqFrame(9)});
  ASSERT_TRUE(WaitUntil("the frame reaches the stack", [&] { return !Adapter->TakeStackFrames().empty(); }));

  threads.Clear();
  EXPECT_EQ(Mode(), 0u);
  EXPECT_EQ(Registry.Count(), 0);
  EXPECT_EQ(Sender.Count(), 0);
}

TEST_F(CaptureThread, OneReaderRunsAtATimeAndARetiredReaderReadsNothing) {
  TSlotRecorder recorder(PassThrough);
  Context.Processor = &recorder;
  const uint32_t handle = static_cast<uint32_t>(Fixture.HandleOf(*Adapter));
  Sender.AddSender(handle);
  const ADAPTER_MODE tunnel{handle, 3};
  // There is no capture thread in this test, so the sender and tunnel mode it would set up are
  // made by hand.
  ASSERT_TRUE(SetAdapterMode(Fixture.Api(), &tunnel));
  auto reader = std::make_shared<TCoreAdapterReader>(Item(), Context);

  Adapter->ReceiveFromWire({SeqFrame(0)});
  std::thread own([&] { reader->Read(); });
  recorder.WaitEntered();  // the read is inside its batch
  // TryRead has to give up at once while another read runs. If it waited it would never return,
  // since the gate opens only after this line.
  EXPECT_FALSE(reader->TryRead()) << "a second reader must not run beside the first";
  recorder.Open();
  own.join();
  EXPECT_EQ(reader->FramesRead(), 1u);
  // Read, the call of the adapter's own thread, does not count as help; a TryRead that gets frames
  // does.
  EXPECT_EQ(reader->HelpedBatches(), 0u);

  Adapter->ReceiveFromWire({SeqFrame(1)});
  EXPECT_TRUE(reader->TryRead());
  EXPECT_EQ(reader->FramesRead(), 2u);
  EXPECT_EQ(reader->HelpedBatches(), 1u);

  // A helper takes one batch and leaves the rest to the adapter's own thread.
  std::vector<TBytes> many;
  // With batches of 256 this makes 300 frames. TryRead takes 256 and brings the total from 2 to
  // 258; Read then takes the remaining 44, which makes 302.
  for (uint32_t i = 0; i < kMaxBatchPackets + 44; ++i) many.push_back(SeqFrame(100 + i));
  Adapter->ReceiveFromWire(many);
  EXPECT_TRUE(reader->TryRead());
  EXPECT_EQ(reader->FramesRead(), 2u + kMaxBatchPackets);
  EXPECT_EQ(reader->HelpedBatches(), 2u);
  reader->Read();
  EXPECT_EQ(reader->FramesRead(), 2u + kMaxBatchPackets + 44) << "the own thread's read takes what is left";

  reader->Retire();
  Adapter->ReceiveFromWire({SeqFrame(2)});
  EXPECT_FALSE(reader->TryRead());
  // The driver itself is asked, which proves that the frame was never read rather than read and
  // dropped.
  uint32_t queued = 0;
  ASSERT_TRUE(GetAdapterPacketQueueSize(Fixture.Api(), handle, &queued));
  EXPECT_EQ(queued, 1u) << "the retired reader left the frame where it was";
  ASSERT_TRUE(FlushAdapterPacketQueue(Fixture.Api(), handle));
  const ADAPTER_MODE off{handle, 0};
  ASSERT_TRUE(SetAdapterMode(Fixture.Api(), &off));
}

// The partner here has a reader in the registry but no thread of its own, so only the helping
// thread can read its frames.
TEST_F(CaptureThread, ALightlyLoadedThreadReadsItsBridgePartnersFramesToo) {
  TSimAdapter& partner = Fixture.Sim().AddAdapter("eth2");
  Adapters.RefreshAdapters(Fixture.Api());
  const TCoreAdapterItem* partnerItem = nullptr;
  const TCoreAdapterItem* ownItem = nullptr;
  // The conditional picks which pointer is assigned. Both point into the list, so it must not be
  // refreshed while they are in use; that is why the thread below is created directly and not
  // through StartThread, which refreshes.
  for (const TCoreAdapterItem& a : Adapters) (a.Name == "eth2" ? partnerItem : ownItem) = &a;
  ASSERT_NE(partnerItem, nullptr);
  ASSERT_NE(ownItem, nullptr);
  const uint32_t partnerHandle = static_cast<uint32_t>(Fixture.HandleOf(partner));
  Sender.AddSender(partnerHandle);
  const ADAPTER_MODE tunnel{partnerHandle, 3};
  ASSERT_TRUE(SetAdapterMode(Fixture.Api(), &tunnel));
  auto partnerReader = std::make_shared<TCoreAdapterReader>(*partnerItem, Context);
  {
    std::lock_guard g(Registry);
    auto info = std::make_unique<TCoreThreadInfoItem>();
    info->AdapterName = "eth2";
    info->AdapterHandle = partnerHandle;
    info->Reader = partnerReader;
    // The key has to equal the partner ID reported by the bridge list, through which the helping
    // thread finds this reader. The entry has no message queue, as no thread stands behind it.
    Registry.Add(partnerItem->ID, std::move(info));
  }
  Bridges.FBridged = true;
  Bridges.FPartner = partnerItem->ID;
  auto thread = std::make_unique<TCoreThread>(*ownItem, Context);
  ASSERT_TRUE(WaitUntil("the adapter is in mode 3 and bridged", [&] { return Mode() == 3 && thread->Bridged(); }));

  partner.ReceiveFromWire({SeqFrame(100)});
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(partner.TakeStackFrames().empty()) << "nobody reads the partner on its own";
  // The partner's frame is queued already, so it is there when this frame wakes the thread and it
  // looks at its partner.
  Adapter->ReceiveFromWire({SeqFrame(1)});  // one frame: the thread has time for its partner
  std::vector<TSimFrame> up;
  ASSERT_TRUE(WaitUntil("the partner's frame reaches its stack", [&] {
    for (auto& f : partner.TakeStackFrames()) up.push_back(std::move(f));
    return !up.empty();
  })) << Log.Dump();
  EXPECT_EQ(SeqOf(up[0].Data), 100u) << "the partner's frame, passed on through the partner";
  // The batch is counted by the partner's reader, although another thread ran it.
  EXPECT_EQ(partnerReader->HelpedBatches(), 1u);
  EXPECT_EQ(partnerReader->FramesRead(), 1u);

  // A burst keeps the thread to its own adapter.
  partner.ReceiveFromWire({SeqFrame(101)});
  std::vector<TBytes> burst;
  for (uint32_t i = 0; i < 50; ++i) burst.push_back(SeqFrame(200 + i));
  Adapter->ReceiveFromWire(burst);
  // One frame from before and the burst of 50.
  ASSERT_TRUE(WaitUntil("51 frames were read", [&] { return thread->FramesRead() >= 51; }));
  std::this_thread::sleep_for(20ms);
  if (thread->FramesRead() == 51) {
    // All 50 came in one read (the usual case): the partner's frame still waits.
    uint32_t queued = 0;
    ASSERT_TRUE(GetAdapterPacketQueueSize(Fixture.Api(), partnerHandle, &queued));
    EXPECT_EQ(queued, 1u);
  }
  // The helping thread stops first, so nobody is using the partner's reader when it is retired and
  // its entry removed.
  thread.reset();
  partnerReader->Retire();
  {
    std::lock_guard g(Registry);
    Registry.Remove(partnerItem->ID);
  }
  const ADAPTER_MODE off{partnerHandle, 0};
  ASSERT_TRUE(SetAdapterMode(Fixture.Api(), &off));
  ASSERT_TRUE(FlushAdapterPacketQueue(Fixture.Api(), partnerHandle));
}

}  // namespace
}  // namespace qs
