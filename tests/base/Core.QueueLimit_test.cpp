// The byte limit of the sender queues: it follows the bytes a consumer really takes per batch.
#include "core/base/Core.QueueLimit.h"

#include <gtest/gtest.h>

namespace qs {
namespace {

constexpr int64_t kMs = 1000000;
constexpr uint64_t kFrame = 1514;

TEST(ByteQueueLimit, GrowsByABatchWhenProducersRanIntoIt) {
  TByteQueueLimit limit(10 * kFrame, 100 * kFrame, 1000 * kMs);
  EXPECT_EQ(limit.Limit(), 10 * kFrame);
  limit.RanIntoLimit();
  limit.Completed(10 * kFrame, 1 * kMs);
  EXPECT_EQ(limit.Limit(), 20 * kFrame);
  EXPECT_FALSE(limit.OverLimit()) << "one batch answers one report";
  for (int i = 0; i < 20; ++i) {
    limit.RanIntoLimit();
    limit.Completed(20 * kFrame, (2 + i) * kMs);
  }
  EXPECT_EQ(limit.Limit(), 100 * kFrame) << "never above Max";
}

TEST(ByteQueueLimit, GivesUpRoomUnusedForAWholeHoldTime) {
  TByteQueueLimit limit(10 * kFrame, 100 * kFrame, 1000 * kMs);
  for (int i = 0; i < 9; ++i) {
    limit.RanIntoLimit();
    limit.Completed(10 * kFrame, i * kMs);
  }
  ASSERT_EQ(limit.Limit(), 100 * kFrame);
  // Batches of at most 30 frames for a second: 70 frames of room were never used.
  int64_t now = 10 * kMs;
  for (; now < 1010 * kMs; now += 10 * kMs) limit.Completed((now / kMs % 3 == 0 ? 30 : 5) * kFrame, now);
  limit.Completed(5 * kFrame, now);
  EXPECT_EQ(limit.Limit(), 30 * kFrame);
  // An idle queue falls to Min, not below.
  for (now += kMs; now < 5000 * kMs; now += 100 * kMs) limit.Completed(0, now);
  EXPECT_EQ(limit.Limit(), 10 * kFrame);
}

}  // namespace
}  // namespace qs
