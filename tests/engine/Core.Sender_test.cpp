// The frame sender on the sim backend: which edge a frame leaves by, order, batches of 256, what
// happens to frames for an adapter without a sender, and batch scopes that send from the producer.
#include "core/engine/Core.Sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "tests/engine/CaptureTestKit.h"
#include "tests/support/Support.Wait.h"

namespace qs {
namespace {

using namespace testkit;
using test::WaitUntil;

PACKET_RECORD Record(const TBytes& frame, uint32_t deviceFlags) {
  PACKET_RECORD r;
  std::memset(&r, 0, sizeof r);
  r.DeviceFlags = deviceFlags;
  r.Length = static_cast<uint32_t>(frame.size());
  std::memcpy(r.Frame, frame.data(), frame.size());
  return r;
}

TEST(SenderQueue, TakesBatchesOfAtMost256OldestFirst) {
  TCoreFrameSenderThread::TSenderQueue queue(42);
  for (uint32_t i = 0; i < 300; ++i) queue.Enqueue(Record(SeqFrame(i), 1));
  EXPECT_EQ(queue.Request().AdapterHandle, 42u);

  std::vector<uint32_t> sizes, seqs;
  while (const uint32_t n = queue.TakeBatch()) {
    sizes.push_back(n);
    for (uint32_t i = 0; i < n; ++i) {
      const PACKET_RECORD& r = *queue.Request().Packets[i];
      seqs.push_back(SeqOf(TBytes(r.Frame, r.Frame + r.Length)));
    }
  }
  EXPECT_EQ(sizes, (std::vector<uint32_t>{256, 44}));
  ASSERT_EQ(seqs.size(), 300u);
  for (uint32_t i = 0; i < 300; ++i) ASSERT_EQ(seqs[i], i);
}

TBytes FullFrame(uint32_t seq) {
  const TBytes head = SeqFrame(seq);
  TBytes frame(1514, 0xA5);
  std::copy(head.begin(), head.end(), frame.begin());
  return frame;
}

TEST(SenderQueue, IsBoundedInBytesAndPassesFramesOnFromTheirSlots) {
  TCoreFrameSenderThread::TSenderQueue queue(7);
  using TQueue = TCoreFrameSenderThread::TSenderQueue;
  uint32_t queued = 0;
  while (queue.Enqueue(Record(FullFrame(queued), 1))) ++queued;
  EXPECT_EQ(queued, TQueue::kMinLimitBytes / 1514) << "the byte limit, not the slots, ends it";
  EXPECT_EQ(queue.Bytes(), uint64_t{queued} * 1514);

  ASSERT_EQ(queue.TakeBatch(), queued);
  const PACKET_RECORD* first = queue.Request().Packets[0];
  EXPECT_EQ(SeqOf(TBytes(first->Frame, first->Frame + first->Length)), 0u);
  EXPECT_FALSE(queue.Enqueue(Record(FullFrame(999), 1))) << "the batch in flight still counts";
  EXPECT_EQ(queue.TakeBatch(), 0u) << "nothing new; the batch is given back";
  EXPECT_EQ(queue.Bytes(), 0u);
  EXPECT_EQ(queue.LimitBytes(), 2 * TQueue::kMinLimitBytes) << "producers ran into it: it grows by a batch";

  // Small frames: one slot each; the slots end it.
  uint32_t small = 0;
  while (queue.Enqueue(Record(SeqFrame(small), 1))) ++small;
  EXPECT_EQ(small, TQueue::kSlots);
}

// When a frame may leave at once, outside the queue: its connection has nothing held and had
// nothing for a millisecond, and the queue is busy or the thread would have to be woken for it.
TEST(SenderQueue, OnlyAQuietConnectionsFrameMayLeaveAtOnce) {
  using TQueue = TCoreFrameSenderThread::TSenderQueue;
  TQueue queue(1);
  constexpr uint32_t A = 0x1234, B = 0x5678, C = 0x9ABC;
  constexpr int64_t ms = 1000000, t = 50 * ms;
  EXPECT_FALSE(queue.ClaimDirect(A, t, false)) << "an idle queue its producer passes on: queued";
  EXPECT_FALSE(queue.ClaimDirect(TQueue::kNoFlow, t, true)) << "a frame of no connection: queued";
  ASSERT_TRUE(queue.ClaimDirect(A, t, true)) << "a new connection, the thread asleep";
  EXPECT_FALSE(queue.ClaimDirect(A, t + 5 * ms, true)) << "held while its send runs";
  queue.EndDirect(A);
  EXPECT_FALSE(queue.ClaimDirect(A, t + ms / 2, true)) << "a frame half a millisecond ago";
  EXPECT_TRUE(queue.ClaimDirect(A, t + 3 * ms / 2, true)) << "quiet again";
  queue.EndDirect(A);

  // B queued by another producer makes the queue busy: a quiet C leaves beside it, B itself
  // waits its turn. The producer's own frames do not: they leave with its batch.
  ASSERT_TRUE(queue.Enqueue(Record(SeqFrame(1), 1), B, t));
  EXPECT_FALSE(queue.ClaimDirect(C, t, false, 1)) << "only the producer's own frame";
  EXPECT_TRUE(queue.ClaimDirect(C, t, false)) << "another's frame";
  queue.EndDirect(C);
  EXPECT_FALSE(queue.ClaimDirect(B, t + 10 * ms, false)) << "B has a frame queued";
  ASSERT_EQ(queue.TakeBatch(), 1u);
  EXPECT_FALSE(queue.ClaimDirect(B, t + 10 * ms, true)) << "and then in the batch being sent";
  queue.ReleaseBatch();
  EXPECT_TRUE(queue.ClaimDirect(B, t + 10 * ms, true)) << "sent and quiet since";
}

class FrameSender : public ::testing::Test {
 protected:
  FrameSender() : Sender(Fixture.Api()) {
    Adapter = &Fixture.AddAdapter();
    Handle = static_cast<uint32_t>(Fixture.HandleOf(*Adapter));
  }
  // Collects until `up` frames reached the stack and `down` the wire, then a little longer.
  void Collect(size_t up, size_t down) {
    ASSERT_TRUE(WaitUntil("the frames reach the stack and the wire", [&] {
      for (auto& f : Adapter->TakeStackFrames()) Up.push_back(std::move(f));
      for (auto& f : Adapter->TakeWireFrames()) Down.push_back(std::move(f));
      return Up.size() >= up && Down.size() >= down;
    })) << Up.size() << " up, " << Down.size() << " down";
    std::this_thread::sleep_for(20ms);
    for (auto& f : Adapter->TakeStackFrames()) Up.push_back(std::move(f));
    for (auto& f : Adapter->TakeWireFrames()) Down.push_back(std::move(f));
  }

  TDriverFixture Fixture;
  TSimAdapter* Adapter = nullptr;
  uint32_t Handle = 0;
  TCoreFrameSender Sender;
  std::vector<TSimFrame> Up, Down;
};

TEST_F(FrameSender, DeviceFlagsChooseTheEdgeAndOrderIsKeptPerEdge) {
  Sender.AddSender(Handle);
  // Flags 2 go up; 1 and anything else go down to the wire.
  const uint32_t flags[] = {2, 1, 0, 3, 2};
  uint32_t seq = 0;
  for (int round = 0; round < 100; ++round)
    for (uint32_t f : flags) Sender.SendFrame(Handle, Record(SeqFrame(seq++), f));
  Collect(200, 300);
  ASSERT_EQ(Up.size(), 200u);
  ASSERT_EQ(Down.size(), 300u);
  std::vector<uint32_t> upSeq, downSeq;
  for (uint32_t s = 0; s < seq; ++s) (flags[s % 5] == 2 ? upSeq : downSeq).push_back(s);
  for (size_t i = 0; i < Up.size(); ++i) ASSERT_EQ(SeqOf(Up[i].Data), upSeq[i]) << i;
  for (size_t i = 0; i < Down.size(); ++i) ASSERT_EQ(SeqOf(Down[i].Data), downSeq[i]) << i;
  EXPECT_EQ(Up[0].Data.size(), 64u) << "the frame's own length, not the buffer's";
}

TEST_F(FrameSender, AFullQueuePushesBackOnTheProducerAndLosesNothing) {
  Sender.AddSender(Handle);
  TCoreFrameSenderThread& thread = *Sender.GetItem(Handle);
  constexpr uint32_t kFrames = 3000;  // far more than the queue's bound, faster than a wake-up
  {
    TCoreSendBatchScope batch(Sender);
    for (uint32_t i = 0; i < kFrames; ++i) Sender.SendFrame(Handle, Record(FullFrame(i), 1));
  }
  Collect(0, kFrames);
  ASSERT_EQ(Down.size(), kFrames);
  for (uint32_t i = 0; i < kFrames; ++i) ASSERT_EQ(SeqOf(Down[i].Data), i);
  EXPECT_GT(thread.PushbackFlushes(), 0u);
  EXPECT_EQ(thread.QueueDrops(), 0u);
}

TEST_F(FrameSender, FramesForAnAdapterWithoutSenderAreDropped) {
  Sender.SendFrame(Handle, Record(SeqFrame(1), 2));  // no sender yet
  Sender.AddSender(Handle);
  EXPECT_THROW(Sender.AddSender(Handle), EListError);
  Sender.SendFrame(Handle, Record(SeqFrame(2), 2));
  Sender.SendFrame(Handle + 1000, Record(SeqFrame(3), 2));  // another handle
  Collect(1, 0);
  ASSERT_EQ(Up.size(), 1u);
  EXPECT_EQ(SeqOf(Up[0].Data), 2u);

  Sender.RemoveSender(Handle);
  EXPECT_EQ(Sender.Count(), 0);
  Sender.SendFrame(Handle, Record(SeqFrame(4), 2));
  Sender.RemoveSender(Handle);  // twice is harmless
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(Adapter->TakeStackFrames().empty());
}

TEST_F(FrameSender, ABatchScopeSendsFromTheProducerWhenItCloses) {
  Sender.AddSender(Handle);
  TCoreFrameSenderThread& thread = *Sender.GetItem(Handle);
  {
    TCoreSendBatchScope batch(Sender);
    {
      TCoreSendBatchScope inner(Sender);  // nested: the outer scope stays in charge
      for (uint32_t i = 0; i < 300; ++i) Sender.SendFrame(Handle, Record(SeqFrame(i), i % 3 == 0 ? 2 : 1));
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(Adapter->TakeWireFrames().empty()) << "nothing leaves before the scope closes";
    EXPECT_TRUE(Adapter->TakeStackFrames().empty());
  }
  // Sent by this thread before the scope's end returned.
  EXPECT_EQ(thread.ProducerFlushes(), 300u);
  EXPECT_EQ(thread.ThreadFlushes(), 0u);
  Collect(100, 200);
  ASSERT_EQ(Up.size(), 100u);
  ASSERT_EQ(Down.size(), 200u);
  for (size_t i = 0; i < Up.size(); ++i) ASSERT_EQ(SeqOf(Up[i].Data), 3 * i);
  for (size_t i = 1; i < Down.size(); ++i) ASSERT_LT(SeqOf(Down[i - 1].Data), SeqOf(Down[i].Data));

  // Without a scope the sender thread does the work, as before.
  Sender.SendFrame(Handle, Record(SeqFrame(1000), 1));
  Collect(100, 201);
  EXPECT_EQ(thread.ThreadFlushes(), 1u);
}

TEST_F(FrameSender, AHandOffScopeLeavesTheSendingToTheSenderThread) {
  Sender.AddSender(Handle);
  TCoreFrameSenderThread& thread = *Sender.GetItem(Handle);
  {
    TCoreSendBatchScope batch(Sender, true);
    for (uint32_t i = 0; i < 100; ++i) Sender.SendFrame(Handle, Record(SeqFrame(i), 1));
  }
  Collect(0, 100);
  ASSERT_EQ(Down.size(), 100u);
  for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(SeqOf(Down[i].Data), i);
  EXPECT_EQ(thread.ProducerFlushes(), 0u);
  // The connection's first frame found it quiet and left at once instead of waking the thread.
  EXPECT_EQ(thread.DirectSends(), 1u);
  EXPECT_EQ(thread.ThreadFlushes(), 99u);
}

TEST_F(FrameSender, AScopeWhoseAdapterLostItsSenderDropsItsFrames) {
  TSimAdapter& other = Fixture.AddAdapter(TNdisMedium::nm8023, 1500, "eth2");
  const auto otherHandle = static_cast<uint32_t>(Fixture.HandleOf(other));
  Sender.AddSender(Handle);
  Sender.AddSender(otherHandle);
  TCoreFrameSenderThread& kept = *Sender.GetItem(otherHandle);
  {
    TCoreSendBatchScope batch(Sender);
    Sender.SendFrame(Handle, Record(SeqFrame(1), 1));
    Sender.SendFrame(Handle, Record(SeqFrame(2), 2));
    Sender.SendFrame(otherHandle, Record(SeqFrame(3), 1));
    Sender.RemoveSender(Handle);  // the adapter went away in the middle of a batch
    EXPECT_EQ(Sender.Count(), 1);
    Sender.SendFrame(Handle, Record(SeqFrame(4), 1));
    Sender.SendFrame(otherHandle, Record(SeqFrame(5), 1));
  }
  // The scope's end ran every flush there is: the other adapter's frames are out, sent by this
  // thread, and the lost sender, stopped by now, can send nothing later.
  EXPECT_EQ(kept.ProducerFlushes(), 2u);
  const auto out = other.TakeWireFrames();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(SeqOf(out[0].Data), 3u);
  EXPECT_EQ(SeqOf(out[1].Data), 5u);
  EXPECT_TRUE(Adapter->TakeWireFrames().empty());
  EXPECT_TRUE(Adapter->TakeStackFrames().empty());

  // A sender added again is used from the next batch on.
  Sender.AddSender(Handle);
  {
    TCoreSendBatchScope batch(Sender);
    Sender.SendFrame(Handle, Record(SeqFrame(6), 1));
  }
  const auto again = Adapter->TakeWireFrames();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(SeqOf(again[0].Data), 6u);
}

// ---- lanes: several sender threads per adapter --------------------------------------------

// A frame of connection `Flow` (its source port) carrying `Seq`.
PACKET_RECORD FlowFrame(uint16_t Flow, uint32_t Seq, uint8_t Protocol = 17) {
  TBytes f = Ipv4Frame({10, 0, 0, 2}, {10, 0, 0, 1}, static_cast<uint16_t>(1000 + Flow), 2000, Protocol, 64);
  std::memcpy(&f[42], &Seq, 4);
  return Record(f, 1);
}

// The connection of a frame made by FlowFrame.
int FlowOf(const TSimFrame& f) { return (f.Data[34] << 8 | f.Data[35]) - 1000; }

TEST(SenderLanes, EveryFrameOfAConnectionTakesOneLaneAndConnectionsSpreadOverAll) {
  constexpr uint32_t kLanes = 4;
  std::vector<int> perLane(kLanes, 0);
  for (uint16_t flow = 0; flow < 64; ++flow) {
    const uint32_t lane = TCoreFrameSender::LaneOf(FlowFrame(flow, 0), kLanes);
    ASSERT_LT(lane, kLanes);
    ++perLane[lane];
    for (uint32_t seq = 1; seq < 5; ++seq) EXPECT_EQ(TCoreFrameSender::LaneOf(FlowFrame(flow, seq), kLanes), lane);
    EXPECT_EQ(TCoreFrameSender::LaneOf(FlowFrame(flow, 0, 6), kLanes), TCoreFrameSender::LaneOf(FlowFrame(flow, 0, 6), kLanes));
    EXPECT_EQ(TCoreFrameSender::LaneOf(FlowFrame(flow, 0), 1), 0u) << "one lane";
  }
  for (uint32_t lane = 0; lane < kLanes; ++lane) EXPECT_GE(perLane[lane], 6) << "lane " << lane << " of 64 connections";

  // Ports count only for protocols that have them; frames that are not IP all take lane 0.
  std::vector<uint32_t> icmp;
  for (uint16_t flow = 0; flow < 16; ++flow) icmp.push_back(TCoreFrameSender::LaneOf(FlowFrame(flow, 0, 1), kLanes));
  EXPECT_EQ(std::count(icmp.begin(), icmp.end(), icmp[0]), 16) << "ICMP: by the addresses alone";
  PACKET_RECORD arp = FlowFrame(1, 0);
  arp.Frame[12] = 0x08;
  arp.Frame[13] = 0x06;
  EXPECT_EQ(TCoreFrameSender::LaneOf(arp, kLanes), 0u);
  PACKET_RECORD tiny = FlowFrame(1, 0);
  tiny.Length = 20;
  EXPECT_EQ(TCoreFrameSender::LaneOf(tiny, kLanes), 0u);
  // A later fragment of a datagram goes by its addresses, like a frame without ports.
  PACKET_RECORD fragment = FlowFrame(1, 0);
  fragment.Frame[20] = 0x00;
  fragment.Frame[21] = 0xB9;  // offset 185 x 8 bytes
  EXPECT_EQ(TCoreFrameSender::LaneOf(fragment, kLanes), icmp[0]);
}

TEST_F(FrameSender, LanesSendEveryFrameOnceAndKeepEachConnectionInOrder) {
  ASSERT_TRUE(Sender.SetLanes(4));
  Sender.AddSender(Handle);
  EXPECT_FALSE(Sender.SetLanes(2)) << "not while senders exist";
  EXPECT_EQ(Sender.Lanes(), 4u);
  constexpr uint16_t kFlows = 16;
  constexpr uint32_t kPerFlow = 200;
  // Handed off to the lanes' threads, sent by the producer, and without a scope.
  for (uint32_t seq = 0; seq < kPerFlow; ++seq) {
    const int way = static_cast<int>(seq / 10 % 3);
    std::optional<TCoreSendBatchScope> scope;
    if (way < 2) scope.emplace(Sender, way == 0);
    for (uint16_t flow = 0; flow < kFlows; ++flow) Sender.SendFrame(Handle, FlowFrame(flow, seq));
  }
  Collect(0, size_t{kFlows} * kPerFlow);
  ASSERT_EQ(Down.size(), size_t{kFlows} * kPerFlow);
  std::vector<int64_t> last(kFlows, -1);
  for (const TSimFrame& f : Down) {
    const uint16_t flow = static_cast<uint16_t>((f.Data[34] << 8 | f.Data[35]) - 1000);
    ASSERT_LT(flow, kFlows);
    const auto seq = static_cast<int64_t>(SeqOf(f.Data));
    ASSERT_GT(seq, last[flow]) << "connection " << flow << " out of order";
    last[flow] = seq;
  }
  {
    std::lock_guard lock(Sender);
    const TCoreFrameSender::TTotals totals = Sender.Totals(Handle);
    EXPECT_EQ(totals.ProducerFlushes + totals.ThreadFlushes + totals.DirectSends, uint64_t{kFlows} * kPerFlow)
        << "summed over the lanes";
    int busy = 0;
    for (uint32_t lane = 0; lane < 4; ++lane) {
      const TCoreFrameSenderThread* t = Sender.GetLane(Handle, lane);
      ASSERT_NE(t, nullptr);
      busy += t->ProducerFlushes() + t->ThreadFlushes() + t->DirectSends() > 0;
    }
    EXPECT_GE(busy, 3) << "16 connections over 4 lanes";
  }
  // Removing the adapter's sender removes every lane.
  Sender.RemoveSender(Handle);
  {
    std::lock_guard lock(Sender);
    for (uint32_t lane = 0; lane < 4; ++lane) EXPECT_EQ(Sender.GetLane(Handle, lane), nullptr);
  }
  for (uint16_t flow = 0; flow < kFlows; ++flow) Sender.SendFrame(Handle, FlowFrame(flow, 9999));
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(Adapter->TakeWireFrames().empty());
  // With no sender left the number of lanes may change again.
  EXPECT_TRUE(Sender.SetLanes(1));
}

// A quiet connection's frame does not wait for the batch of a busy one; each keeps its order.
TEST_F(FrameSender, AQuietConnectionsFrameLeavesBeforeABusyConnectionsBatch) {
  Sender.AddSender(Handle);
  TCoreFrameSenderThread& thread = *Sender.GetItem(Handle);
  // Another producer's batch of connection 1 waits in the queue, its scope still open.
  std::promise<void> queued, done;
  std::thread other([&] {
    TCoreSendBatchScope batch(Sender);
    for (uint32_t seq = 0; seq < 10; ++seq) Sender.SendFrame(Handle, FlowFrame(1, seq));
    queued.set_value();
    done.get_future().wait();
  });
  queued.get_future().wait();
  {
    TCoreSendBatchScope batch(Sender);
    for (uint32_t seq = 0; seq < 5; ++seq) Sender.SendFrame(Handle, FlowFrame(2, seq));
    const auto early = Adapter->TakeWireFrames();
    ASSERT_EQ(early.size(), 1u) << "the first frame of connection 2, before the batch is passed on";
    EXPECT_EQ(FlowOf(early[0]), 2);
    EXPECT_EQ(SeqOf(early[0].Data), 0u);
    Down.insert(Down.end(), early.begin(), early.end());
  }
  done.set_value();
  other.join();
  Collect(0, 15);
  ASSERT_EQ(Down.size(), 15u);
  std::vector<int64_t> last(3, -1);
  for (const TSimFrame& f : Down) {
    const int flow = FlowOf(f);
    ASSERT_TRUE(flow == 1 || flow == 2);
    ASSERT_EQ(static_cast<int64_t>(SeqOf(f.Data)), last[flow] + 1) << "connection " << flow;
    last[flow] = SeqOf(f.Data);
  }
  EXPECT_EQ(thread.DirectSends() + thread.ProducerFlushes(), 15u);
  EXPECT_GE(thread.DirectSends(), 1u);
}

// When a batch scope ends, the lane with the fewest frames is passed on first.
TEST_F(FrameSender, AScopePassesItsSmallestLaneOnFirst) {
  ASSERT_TRUE(Sender.SetLanes(2));
  Sender.AddSender(Handle);
  uint16_t busy = 1, lone = 2;
  while (TCoreFrameSender::LaneOf(FlowFrame(lone, 0), 2) == TCoreFrameSender::LaneOf(FlowFrame(busy, 0), 2)) ++lone;
  {
    TCoreSendBatchScope batch(Sender);
    // The busy connection's lane is idle when its first frame comes: nothing leaves early.
    for (uint32_t seq = 0; seq < 10; ++seq) Sender.SendFrame(Handle, FlowFrame(busy, seq));
    Sender.SendFrame(Handle, FlowFrame(lone, 0));
    EXPECT_TRUE(Adapter->TakeWireFrames().empty());
  }
  Collect(0, 11);
  ASSERT_EQ(Down.size(), 11u);
  EXPECT_EQ(FlowOf(Down[0]), lone) << "one frame before ten";
  for (uint32_t seq = 0; seq < 10; ++seq) EXPECT_EQ(SeqOf(Down[seq + 1].Data), seq);
}

// Producers with and without scopes on one adapter, while the sender thread flushes too: every
// frame arrives once, and each producer's frames keep their order. Also run under TSan.
TEST(FrameSenderConcurrency, ScopedAndPlainProducersLoseNothingAndKeepTheirOrder) {
  TDriverFixture fixture;
  TSimAdapter& adapter = fixture.AddAdapter();
  const uint32_t handle = static_cast<uint32_t>(fixture.HandleOf(adapter));
  TCoreFrameSender sender(fixture.Api());
  sender.AddSender(handle);
  constexpr uint32_t kProducers = 4, kBatches = 50, kPerBatch = 20;
  std::vector<std::thread> producers;
  for (uint32_t p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (uint32_t b = 0; b < kBatches; ++b) {
        // Producers 0 and 1 batch, 2 and 3 send plainly.
        std::optional<TCoreSendBatchScope> batch;
        if (p < 2) batch.emplace(sender);
        for (uint32_t i = 0; i < kPerBatch; ++i)
          sender.SendFrame(handle, Record(SeqFrame((p << 24) | (b * kPerBatch + i)), 1));
      }
    });
  for (std::thread& t : producers) t.join();
  std::vector<TSimFrame> down;
  const size_t total = kProducers * kBatches * kPerBatch;
  ASSERT_TRUE(WaitUntil("every frame reaches the wire", [&] {
    for (auto& f : adapter.TakeWireFrames()) down.push_back(std::move(f));
    return down.size() >= total;
  })) << down.size();
  std::this_thread::sleep_for(20ms);
  for (auto& f : adapter.TakeWireFrames()) down.push_back(std::move(f));
  ASSERT_EQ(down.size(), total);
  std::vector<int64_t> last(kProducers, -1);
  for (const TSimFrame& f : down) {
    const uint32_t seq = SeqOf(f.Data);
    const uint32_t p = seq >> 24;
    ASSERT_LT(p, kProducers);
    ASSERT_GT(static_cast<int64_t>(seq & 0xFFFFFF), last[p]) << "producer " << p;
    last[p] = seq & 0xFFFFFF;
  }
}

}  // namespace
}  // namespace qs
