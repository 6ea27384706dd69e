// The frame sender on the sim backend: which edge a frame leaves by, order, batches of 256 and
// what happens to frames for an adapter without a sender.
#include "core/engine/Core.Sender.h"

#include <gtest/gtest.h>

#include "tests/engine/CaptureTestKit.h"

namespace qs {
namespace {

using namespace testkit;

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

class FrameSender : public ::testing::Test {
 protected:
  FrameSender() : Sender(Fixture.Api()) {
    Adapter = &Fixture.AddAdapter();
    Handle = static_cast<uint32_t>(Fixture.HandleOf(*Adapter));
  }
  // Collects until `up` frames reached the stack and `down` the wire, then a little longer.
  void Collect(size_t up, size_t down) {
    ASSERT_TRUE(Eventually([&] {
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

}  // namespace
}  // namespace qs
