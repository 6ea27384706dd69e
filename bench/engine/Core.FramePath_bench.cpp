// The locks a frame takes on its way through the core: a capture thread's reader takes a batch of
// 256 frames from the sim driver and hands it to the per-frame routine, which forwards every frame
// (one unlimited rule matches them all) through the frame sender, whose batch scope passes them
// back to the driver when the batch is done: the path of a frame read from the filter, from the
// read to the send. The engine here is the benchmark's own copy, built with QS_COUNT_LOCKS, so
// every take of a core lock on this thread is counted (the driver's own locks are not).
//
//   locks_per_frame   all locks of the iteration (batch shares included) / frames read
//
// Cases: "stack" (a frame for the adapter itself goes up to its stack; a bridge of two other
// adapters exists) and "bridged" (the adapter is bridged, a frame for another station is copied
// to the partner's wire and processed again as a frame leaving there).

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <optional>

#include "common/Common.Bridges.h"
#include "core/engine/Core.Adapters.h"
#include "core/engine/Core.FrameProcessor.h"
#include "core/engine/Core.Thread.h"
#include "tests/driver/DriverTestKit.h"
#include "tests/engine/RuleTestKit.h"

namespace qs {
namespace {

using namespace testkit;

constexpr uint32_t kBatch = 256;

// A bridge list of the shape the store keeps: lockable, items by reference.
class TBridgeTable : public TManagedList<TCommonBridgeItem>, public TCoreLock {
 public:
  void AddBridge(uint32_t Src, uint32_t Dst) {
    auto b = std::make_unique<TCommonBridgeItem>();
    b->SrcAdapterID = Src;
    b->DstAdapterID = Dst;
    Add(std::move(b));
  }
};

struct TPath {
  explicit TPath(bool Bridged) : Sender(Fixture.Api()), Lookup(Bridges) {
    A = &Fixture.AddAdapter(TNdisMedium::nm8023, 1500, "eth1");
    B = &Fixture.AddAdapter(TNdisMedium::nm8023, 1500, "eth2");
    Adapters.RefreshAdapters(Fixture.Api());
    for (const TCoreAdapterItem& a : Adapters) {
      const auto handle = static_cast<uint32_t>(a.Handle);
      Sender.AddSender(handle);
      std::lock_guard g(Registry);
      auto info = std::make_unique<TCoreThreadInfoItem>();
      info->AdapterName = a.Name;
      info->AdapterHandle = handle;
      Registry.Add(a.ID, std::move(info));
      if (a.Name == "eth1") ItemA.Assign(a);
      if (a.Name == "eth2") IDB = a.ID;
    }
    if (Bridged) {
      Bridges.AddBridge(ItemA.ID, IDB);
    } else {
      Bridges.AddBridge(ItemA.ID + 1000, IDB + 1000);  // of two adapters that are not here
    }
    Rules.Add(ruletest::AnyRule(1, 0));
    TCoreFrameProcessorContext c;
    c.RuleList = &Rules;
    c.Sender = &Sender;
    c.Registry = &Registry;
    c.Bridges = &Lookup;
    c.GetSettings = [this] {
      std::lock_guard g(SettingsLock);
      TCoreFrameSettings s;
      s.MaxQueueSize = 100;
      return s;
    };
    Processor = std::make_unique<TCoreFrameProcessor>(TOuterLockRef(DatabaseLock), std::move(c));
    Context.Driver = Fixture.Api();
    Context.Sender = &Sender;
    Context.Registry = &Registry;
    Context.Processor = Processor.get();
    Context.Bridges = &Lookup;
    Reader = std::make_unique<TCoreAdapterReader>(ItemA, Context);
    const ADAPTER_MODE mode{static_cast<uint32_t>(ItemA.Handle), 3};
    SetAdapterMode(Fixture.Api(), &mode);
    const TBytes frame = Ipv4Frame({10, 0, 0, 2}, {10, 0, 0, 1}, 40000, 5201, 17, 1514,
                                   Bridged ? kOtherMac : kAdapterMac, kPeerMac);
    Burst.assign(kBatch, frame);
  }
  ~TPath() {
    Reader.reset();
    for (const TCoreAdapterItem& a : Adapters) Sender.RemoveSender(static_cast<uint32_t>(a.Handle));
  }

  TDriverFixture Fixture;
  TSimAdapter* A = nullptr;
  TSimAdapter* B = nullptr;
  TCoreAdapterList Adapters;
  TCoreAdapterItem ItemA;
  uint32_t IDB = 0;
  TCoreLock DatabaseLock;
  TCoreLock SettingsLock;
  TCoreThreadInfoList Registry;
  TCoreFrameSender Sender;
  TCoreRuleList Rules;
  TBridgeTable Bridges;
  TCoreBridgeLookup<TBridgeTable> Lookup;
  std::unique_ptr<TCoreFrameProcessor> Processor;
  TCoreThreadContext Context;
  std::unique_ptr<TCoreAdapterReader> Reader;
  std::vector<TBytes> Burst;
};

void BM_FramePath_Locks(benchmark::State& State, bool Bridged) {
  TPath path(Bridged);
  uint64_t locks = 0, frames = 0, delivered = 0;
  for (auto _ : State) {
    State.PauseTiming();
    path.A->ReceiveFromWire(path.Burst);
    State.ResumeTiming();
    const uint64_t before = CoreLocksTaken();
    const uint64_t read = path.Reader->FramesRead();
    path.Reader->Read();
    locks += CoreLocksTaken() - before;
    frames += path.Reader->FramesRead() - read;
    State.PauseTiming();
    delivered += path.A->TakeStackFrames().size() + path.B->TakeWireFrames().size();
    State.ResumeTiming();
  }
  if (frames == 0 || delivered != frames) {
    State.SkipWithError("frames were lost on the way");
    return;
  }
  State.SetItemsProcessed(static_cast<int64_t>(frames));
  State.counters["locks_per_frame"] = static_cast<double>(locks) / static_cast<double>(frames);
}
BENCHMARK_CAPTURE(BM_FramePath_Locks, stack, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FramePath_Locks, bridged, true)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qs

BENCHMARK_MAIN();
