// Queue management at the head of a receive ring: when the sojourn-time scheme drops, how its
// drop rate rises and falls, and ECN marking of IPv4 and IPv6 frames.
#include "driver/linux/Linux.Aqm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace qs::lnx {
namespace {

constexpr int64_t kUs = 1000;
constexpr int64_t kMs = 1000 * kUs;

// Judges one frame every `step` from `from` to `to`, each having waited `sojourn`; the drop times.
std::vector<int64_t> JudgeEvery(TSojournAqm& aqm, int64_t from, int64_t to, int64_t step, int64_t sojourn,
                         bool backlogged = true) {
  std::vector<int64_t> drops;
  for (int64_t now = from; now < to; now += step)
    if (aqm.Judge(now, sojourn, backlogged, false) == TAqmVerdict::avDrop) drops.push_back(now);
  return drops;
}

TEST(SojournAqm, AShortBurstOrAnEmptyingQueueIsNeverTouched) {
  TSojournAqm aqm({.TargetUs = 300, .IntervalUs = 5000});
  // Above target for 4 ms only, then below.
  EXPECT_TRUE(JudgeEvery(aqm, 0, 4 * kMs, 10 * kUs, 1 * kMs).empty());
  EXPECT_TRUE(JudgeEvery(aqm, 4 * kMs, 20 * kMs, 10 * kUs, 100 * kUs).empty());
  // Long waits, but each frame is the last in the ring: that is no standing queue.
  EXPECT_TRUE(JudgeEvery(aqm, 20 * kMs, 100 * kMs, 10 * kUs, 2 * kMs, false).empty());
}

TEST(SojournAqm, AStandingQueueIsDroppedAtARisingRateUntilItDrains) {
  TSojournAqm aqm({.TargetUs = 300, .IntervalUs = 5000});
  const std::vector<int64_t> drops = JudgeEvery(aqm, 0, 30 * kMs, 10 * kUs, 1 * kMs);
  ASSERT_GE(drops.size(), 4u);
  // The first drop once the delay has stood an interval, the next one interval later, then after
  // 5 / sqrt(count) ms: 5, 10, 13.54, 16.43 ms.
  EXPECT_NEAR(static_cast<double>(drops[0]), 5 * kMs, 20 * kUs);
  EXPECT_NEAR(static_cast<double>(drops[1] - drops[0]), 5 * kMs, 20 * kUs);
  EXPECT_NEAR(static_cast<double>(drops[2] - drops[1]), 5 * kMs / 1.4142, 20 * kUs);
  EXPECT_NEAR(static_cast<double>(drops[3] - drops[2]), 5 * kMs / 1.7321, 20 * kUs);
  EXPECT_TRUE(aqm.Dropping());
  // The queue drains: dropping stops at once.
  EXPECT_TRUE(JudgeEvery(aqm, 30 * kMs, 40 * kMs, 10 * kUs, 100 * kUs).empty());
  EXPECT_FALSE(aqm.Dropping());
}

TEST(SojournAqm, ECNCapableFramesAreMarkedAndOffMeansPassEverything) {
  TSojournAqm marking({.TargetUs = 300, .IntervalUs = 5000, .Ecn = true});
  int marks = 0, drops = 0;
  for (int64_t now = 0; now < 20 * kMs; now += 10 * kUs) {
    const TAqmVerdict v = marking.Judge(now, 1 * kMs, true, true);
    marks += v == TAqmVerdict::avMark;
    drops += v == TAqmVerdict::avDrop;
  }
  EXPECT_GT(marks, 0);
  EXPECT_EQ(drops, 0);
  TSojournAqm off({.Enabled = false});
  EXPECT_TRUE(JudgeEvery(off, 0, 100 * kMs, 10 * kUs, 5 * kMs).empty());
}

std::vector<uint8_t> Ipv4Frame(uint8_t tos, bool vlan = false) {
  std::vector<uint8_t> f(14 + (vlan ? 4 : 0) + 20 + 8, 0);
  size_t o = 12;
  if (vlan) {
    f[o] = 0x81, f[o + 1] = 0x00, f[o + 3] = 7;
    o += 4;
  }
  f[o] = 0x08, f[o + 1] = 0x00;
  uint8_t* ip = f.data() + o + 2;
  const uint8_t header[20] = {0x45, tos, 0x00, 0x1C, 0x12, 0x34, 0x40, 0x00, 0x40, 0x11,
                              0x00, 0x00, 10, 88, 0, 1, 10, 88, 0, 2};
  std::memcpy(ip, header, 20);
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  ip[10] = static_cast<uint8_t>(~sum >> 8);
  ip[11] = static_cast<uint8_t>(~sum);
  return f;
}

bool ChecksumOk(const uint8_t* ip) {
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum == 0xFFFF;
}

TEST(EcnMark, SetsCongestionExperiencedAndKeepsTheIPv4ChecksumRight) {
  struct TCase {
    uint8_t Tos;
    bool Vlan;
    bool Capable;
  } cases[] = {{0x00, false, false}, {0x01, false, true}, {0x02, false, true}, {0xB8 | 0x02, false, true},
               {0x03, false, true},  {0x02, true, true},  {0xFC, false, false}};
  for (const TCase& c : cases) {
    std::vector<uint8_t> f = Ipv4Frame(c.Tos, c.Vlan);
    const size_t ip = 14 + (c.Vlan ? 4 : 0);
    EXPECT_EQ(IsEcnCapable(f), c.Capable) << "tos " << int{c.Tos};
    const std::vector<uint8_t> before = f;
    EXPECT_EQ(MarkCongestion(f), c.Capable) << "tos " << int{c.Tos};
    if (!c.Capable) {
      EXPECT_EQ(f, before) << "a frame that cannot carry a mark is left alone";
      continue;
    }
    EXPECT_EQ(f[ip + 1], (c.Tos & 0xFC) | 0x03) << "tos " << int{c.Tos};
    EXPECT_TRUE(ChecksumOk(f.data() + ip)) << "tos " << int{c.Tos};
  }
}

TEST(EcnMark, IPv6TrafficClassAndFramesWithoutIP) {
  std::vector<uint8_t> f(14 + 40, 0);
  f[12] = 0x86, f[13] = 0xDD;
  f[14] = 0x6B, f[15] = 0x90;  // traffic class 0xB9: DSCP 46, ECT(1)
  ASSERT_TRUE(IsEcnCapable(f));
  ASSERT_TRUE(MarkCongestion(f));
  EXPECT_EQ(f[14], 0x6B);
  EXPECT_EQ(f[15], 0xB0) << "traffic class 0xBB: the DSCP kept, ECN 11";
  std::vector<uint8_t> arp(42, 0);
  arp[12] = 0x08, arp[13] = 0x06;
  EXPECT_FALSE(IsEcnCapable(arp));
  EXPECT_FALSE(MarkCongestion(arp));
  EXPECT_FALSE(IsEcnCapable(std::vector<uint8_t>(10, 0xFF))) << "too short for a header";
}

}  // namespace
}  // namespace qs::lnx
