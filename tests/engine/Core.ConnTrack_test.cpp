// Connection tracking: the symmetric key, the table's life and bounds, the penalty multiplier,
// and the purge of every stream with its report of a full table.
#include "core/engine/Core.ConnTrack.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "core/engine/Core.Rule.h"
#include "tests/engine/CaptureTestKit.h"
#include "tests/engine/RuleTestKit.h"

namespace qs {
namespace {

using TTable = TCoreRuleConnTrackCache;
using ruletest::IPFrame;

TEST(ConnectionKey, SumsBothAddressesAndBothPortsSoBothDirectionsShareIt) {
  struct TCase {
    const char* Name;
    TFrameInfo A, B;
    bool Same;
  } cases[] = {
      {"IPv4, the two directions", IPFrame(kDirSend, "10.0.0.1", "10.0.0.2", 6, 40000, 80),
       IPFrame(kDirReceive, "10.0.0.2", "10.0.0.1", 6, 80, 40000), true},
      {"IPv6, the two directions", IPFrame(kDirSend, "fe80::1", "2001:db8::7", 17, 5000, 53),
       IPFrame(kDirReceive, "2001:db8::7", "fe80::1", 17, 53, 5000), true},
      {"two connections of one host pair", IPFrame(kDirSend, "10.0.0.1", "10.0.0.2", 6, 40000, 80),
       IPFrame(kDirSend, "10.0.0.1", "10.0.0.2", 6, 40001, 80), false},
      // Equal sums share a key: ports swapped between the two connections of one host pair.
      {"ports swapped between two connections", IPFrame(kDirSend, "10.0.0.1", "10.0.0.2", 6, 1000, 2000),
       IPFrame(kDirSend, "10.0.0.1", "10.0.0.2", 6, 2000, 1000), true},
      {"one port moved from one end to the other", IPFrame(kDirSend, "10.0.0.1", "10.0.0.2", 6, 1001, 2000),
       IPFrame(kDirSend, "10.0.0.1", "10.0.0.2", 6, 1000, 2001), true},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(ConnectionKey(c.A) == ConnectionKey(c.B), c.Same) << c.Name;

  // The values: network-order words as stored, host-order ports, wrap-around.
  const TFrameInfo v4 = IPFrame(kDirSend, "255.255.255.255", "0.0.0.2", 6, 3, 4);
  EXPECT_EQ(ConnectionKey(v4), 0xFFFFFFFFu + 0x02000000u + 3 + 4);
  TFrameInfo mixed = IPFrame(kDirSend, "10.0.0.1", "10.0.0.2", 17, 1000, 2000);
  mixed.DstIPAddr = TIPAddr(std::string("2001:db8::1"));
  EXPECT_EQ(ConnectionKey(mixed), 3000u) << "mixed kinds: the ports alone";
  const TFrameInfo v6 = IPFrame(kDirSend, "::1", "::2", 17, 1, 1);
  // Here just the last word of each address is not zero, so the key is 0x03000000 plus the two
  // ports.
  EXPECT_EQ(ConnectionKey(v6), 0x01000000u + 0x02000000u + 2);
}

TEST(ConnTrackTable, AnEntryCountsBothDirectionsAndLivesUntilThePurgeAfterFiveIdleTicks) {
  TTable t;
  EXPECT_EQ(t.SlotCount(), 0u) << "a table that never saw a connection owns nothing";
  EXPECT_EQ(t.Find(7), nullptr);
  const TCoreRuleConnTrackItem* e = t.Touch(7, 1514, 100);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Created, 100u);
  t.Touch(7, 66, 103);
  // Looked up again instead of reusing the earlier pointer, because the table may move its entries
  // when it grows or closes gaps.
  e = t.Find(7);
  ASSERT_NE(e, nullptr);
  // 1514 plus 66: the second frame adds to the entry, moves LastUsed to 103 and leaves Created at
  // 100.
  EXPECT_EQ(e->Bytes, 1580u);
  EXPECT_EQ(e->Created, 100u);
  EXPECT_EQ(e->LastUsed, 103u);
  EXPECT_EQ(t.Count(), 1u);

  // Last used at 103, so 107 is 4 ticks later and the entry stays; at 108 the difference reaches 5
  // and it goes.
  EXPECT_EQ(t.Purge(107), 0u) << "idle for 4 ticks";
  EXPECT_EQ(t.Count(), 1u);
  EXPECT_EQ(t.Purge(108), 1u) << "idle for 5 ticks";
  EXPECT_EQ(t.Count(), 0u);
  EXPECT_EQ(t.Find(7), nullptr);

  // A flow that pauses for 6 ticks starts again with age 0 and byte total 0.
  t.Touch(9, 100, 200);
  t.Purge(206);
  e = t.Touch(9, 100, 206);
  EXPECT_EQ(e->Created, 206u);
  EXPECT_EQ(e->Bytes, 100u);
  // One that pauses but meets no purge in between carries on.
  t.Touch(9, 100, 209);
  EXPECT_EQ(t.Find(9)->Created, 206u);
  // The entry is now stamped 209. The purge at 208 below is therefore one tick behind it, and a
  // plain unsigned difference would wrap to a huge idle time.
  EXPECT_EQ(t.Find(9)->Bytes, 200u);
  // A frame stamped after the purge read its clock is not idle.
  EXPECT_EQ(t.Purge(208), 0u);
}

// Random connections, frames and purges against a plain map: every entry stays findable through
// growth, gap closing (also across the end of the array) and shrinking.
TEST(ConnTrackTable, AgreesWithAMapThroughGrowthPurgesAndShrinking) {
  // A new seed for each run. The trace prints it on failure; put that number here to repeat the
  // run.
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  TTable t;
  struct TModel {
    uint64_t Bytes;
    uint32_t Created, LastUsed;
  };
  std::map<uint32_t, TModel> model;
  uint32_t now = 1;
  for (int round = 0; round < 60; ++round) {
    // Few distinct keys in some rounds, so the homes crowd and runs wrap around the end.
    const uint32_t spread = round % 3 == 0 ? 64 : 1u << 20;
    // May be 0, so some rounds can consist of the clock step and the checks alone.
    const int frames = static_cast<int>(random() % 4000);
    for (int i = 0; i < frames; ++i) {
      // Odd rounds multiply by 0x10001, which copies the low 16 bits into the high half. The
      // factor is odd, so distinct numbers stay distinct keys even when the product wraps at 32
      // bits.
      const uint32_t key = static_cast<uint32_t>(random() % spread) * (round % 2 == 0 ? 1u : 0x10001u);
      // Lengths run from 60 to 1514 bytes.
      const uint32_t length = 60 + static_cast<uint32_t>(random() % 1455);
      const TCoreRuleConnTrackItem* e = t.Touch(key, length, now);
      ASSERT_NE(e, nullptr);
      // try_emplace inserts only when the key is absent, so Created keeps the tick of the first
      // frame, as in the table.
      auto [it, added] = model.try_emplace(key, TModel{0, now, now});
      it->second.Bytes += length;
      it->second.LastUsed = now;
      ASSERT_EQ(e->Bytes, it->second.Bytes);
    }
    // A step of 1 to 4 ticks is shorter than the lifetime: a key used in the round just ended
    // survives the purge, while one that missed earlier rounds may expire.
    now += 1 + static_cast<uint32_t>(random() % 4);
    // Even rounds skip the purge, so entries idle beyond the lifetime must still be found and
    // carry on with their old totals.
    if (round % 2 == 1) {
      uint32_t expected = 0;
      for (auto it = model.begin(); it != model.end();) {
        // The same limit as the table's: an entry goes when its idle time reaches the lifetime,
        // not when it exceeds it.
        if (now - it->second.LastUsed >= TTable::kLifetime) {
          it = model.erase(it);
          ++expected;
        } else {
          ++it;
        }
      }
      ASSERT_EQ(t.Purge(now), expected) << "round " << round;
    }
    ASSERT_EQ(t.Count(), model.size());
    // At most half of the slots are in use, which leaves free slots to end a search for an absent
    // key.
    ASSERT_LE(2 * t.Count(), t.SlotCount());
    for (const auto& [key, m] : model) {
      const TCoreRuleConnTrackItem* e = t.Find(key);
      ASSERT_NE(e, nullptr) << "key " << key << " round " << round;
      ASSERT_EQ(e->Bytes, m.Bytes);
      ASSERT_EQ(e->Created, m.Created);
      ASSERT_EQ(e->LastUsed, m.LastUsed);
    }
  }
  // Moves the clock so far that every entry has been idle for at least the lifetime.
  now += TTable::kLifetime;
  t.Purge(now);
  EXPECT_EQ(t.Count(), 0u);
  EXPECT_EQ(t.SlotCount(), 0u) << "an emptied table gives its storage back";
}

TEST(ConnTrackTable, AFloodOfNewPortsIsTurnedAwayAtTheBoundAndReportedOncePerSpell) {
  TTable t;
  constexpr uint32_t kMax = TTable::kMaxConnections;
  // Fills the table exactly to its bound with keys 0 to kMax - 1, all stamped 10.
  for (uint32_t k = 0; k < kMax; ++k) ASSERT_NE(t.Touch(k, 64, 10), nullptr);
  const uint32_t slots = t.SlotCount();
  EXPECT_LE(slots, 2 * kMax);
  // A flood of new source ports: no entry, nothing grows, the old entries stay.
  for (uint32_t k = kMax; k < kMax + 500000; ++k) ASSERT_EQ(t.Touch(k, 64, 11), nullptr);
  EXPECT_EQ(t.Count(), kMax);
  EXPECT_EQ(t.SlotCount(), slots);
  // Key 5 had 64 bytes from the filling. The new stamp 11 matters later, as it carries this entry
  // through the purge at 15.
  EXPECT_EQ(t.Touch(5, 64, 11)->Bytes, 128u) << "a known connection keeps its entry";
  // A turned-away connection that keeps sending counts once.
  for (int i = 0; i < 100; ++i) t.Touch(0xABCDEF, 1514, 11);

  // 500000 flood keys plus one for 0xABCDEF, whose 100 frames count once. Reading the report also
  // closes the period.
  EXPECT_EQ(t.TurnedAwayReport(), 500001u);
  // This key is turned away too, but in a spell that has been reported. It takes a whole period
  // without a refusal before the report can be non-zero again.
  t.Touch(0x12345678, 64, 12);
  EXPECT_EQ(t.TurnedAwayReport(), 0u) << "the spell goes on: reported already";
  EXPECT_EQ(t.TurnedAwayReport(), 0u) << "a period without: the spell ends";
  t.Touch(0x12345679, 64, 12);
  EXPECT_EQ(t.TurnedAwayReport(), 1u) << "a new spell";

  // Once the purge has made room, new connections get entries again, and the storage shrinks
  // back with the load.
  t.Touch(0xABCDEF, 64, 12);
  // At 15 the entries from tick 10 have been idle for 5 ticks and go; key 5 has been idle for 4
  // and stays.
  EXPECT_EQ(t.Purge(15), kMax - 1) << "all but the entry used at tick 11";
  EXPECT_NE(t.Touch(0xABCDEF, 64, 16), nullptr);
  // Key 5 and the connection that has just been let in.
  EXPECT_EQ(t.Count(), 2u);
  EXPECT_LE(t.SlotCount(), 16u);
}

TEST(PenaltyMultiplier, EachPenaltyAndTheirCombination) {
  constexpr uint64_t MiB = 1048576;
  struct TPenalty {
    bool Enabled;
    uint32_t Threshold, Reduction;
  };
  struct TCase {
    const char* Name;
    TPenalty Time, Size, Conn;
    uint32_t Age;
    uint64_t Bytes;
    uint32_t Connections;
    // False passes a null entry, as for a connection the full table turned away. The time and size
    // penalties are then skipped although they are enabled.
    bool Entry;
    // The reduction divided by 100. A penalty applies only above its threshold, not at it. If
    // several apply, the largest value above 100 wins, else the smallest: 50, 80 and 25 give 0.25,
    // while 120, 180 and 10 give 1.8.
    double Multiplier;
  } cases[] = {
      {"none enabled", {false, 0, 0}, {false, 0, 0}, {false, 0, 0}, 1000, 1 << 30, 1000, true, 1.0},
      {"time 60/25, age 60", {true, 60, 25}, {}, {}, 60, 0, 1, true, 1.0},
      {"time 60/25, age 61", {true, 60, 25}, {}, {}, 61, 0, 1, true, 0.25},
      {"size 10/50, at 10 MiB", {}, {true, 10, 50}, {}, 0, 10 * MiB, 1, true, 1.0},
      {"size 10/50, one byte more", {}, {true, 10, 50}, {}, 0, 10 * MiB + 1, 1, true, 0.5},
      {"size 4096/50: the threshold in 64 bits", {}, {true, 4096, 50}, {}, 0, 4096 * MiB + 1, 1, true, 0.5},
      {"connections 20/50, 20 entries", {}, {}, {true, 20, 50}, 0, 0, 20, true, 1.0},
      {"connections 20/50, the 21st", {}, {}, {true, 20, 50}, 0, 0, 21, true, 0.5},
      {"time 50 and size 150: above 100 wins", {true, 1, 50}, {true, 1, 150}, {}, 5, 2 * MiB, 1, true, 1.5},
      {"three values below 100: the smallest", {true, 1, 50}, {true, 1, 80}, {true, 1, 25}, 5, 2 * MiB, 2, true, 0.25},
      {"two above 100: the largest", {true, 1, 120}, {true, 1, 180}, {true, 1, 10}, 5, 2 * MiB, 2, true, 1.8},
      {"a reduction of 0 drops", {true, 1, 0}, {}, {}, 5, 0, 1, true, 0.0},
      {"without an entry only the connection count applies", {true, 1, 10}, {true, 0, 10}, {true, 4, 50}, 0, 0,
       TTable::kMaxConnections, false, 0.5},
  };
  for (const TCase& c : cases) {
    TCommonRuleItem rule;
    rule.TimePenalty.Enabled = c.Time.Enabled, rule.TimePenalty.Threshold = c.Time.Threshold,
    rule.TimePenalty.Reduction = c.Time.Reduction;
    rule.SizePenalty.Enabled = c.Size.Enabled, rule.SizePenalty.Threshold = c.Size.Threshold,
    rule.SizePenalty.Reduction = c.Size.Reduction;
    rule.ConnPenalty.Enabled = c.Conn.Enabled, rule.ConnPenalty.Threshold = c.Conn.Threshold,
    rule.ConnPenalty.Reduction = c.Conn.Reduction;
    // Created is fixed at 1000 and the call below passes 1000 plus Age as the current tick, so the
    // connection is exactly Age ticks old.
    const TCoreRuleConnTrackItem entry{.Bytes = c.Bytes, .Key = 1, .Created = 1000, .LastUsed = 1000 + c.Age, .InUse = 1};
    EXPECT_DOUBLE_EQ(PenaltyMultiplier(rule, c.Entry ? &entry : nullptr, c.Connections, 1000 + c.Age), c.Multiplier)
        << c.Name;
  }
}

// The per-frame form on a stream: the frame counts first, so the connection penalty sees the table
// with the frame's own connection in it.
TEST(PenaltyMultiplier, OnAStreamTheFrameCountsBeforeTheTest) {
  TCoreRuleList rules;
  auto added = ruletest::AnyRule(1, 1000000);
  // The reference stays good after the move below, because moving the pointer hands over the same
  // rule object.
  TCoreRuleItem& rule = *added;
  rules.Add(std::move(added));
  rule.ConnPenalty.Enabled = true;
  rule.ConnPenalty.Threshold = 1;
  rule.ConnPenalty.Reduction = 50;
  rule.SizePenalty.Enabled = true;
  // With a threshold of 0 the first byte already exceeds it, so the size penalty applies to both
  // frames.
  rule.SizePenalty.Threshold = 0;
  rule.SizePenalty.Reduction = 90;
  std::lock_guard lock(rules);
  TCoreRuleStreamItem& s = rules.FindStream(rule, IPFrame(kDirReceive, "10.0.0.2", "10.0.0.1"));
  // The table holds one connection, which is not more than the threshold of 1, so the size penalty
  // applies alone.
  EXPECT_DOUBLE_EQ(PenaltyMultiplier(s, 100, 1, 10), 0.9) << "100 bytes are more than 0 MiB";
  // The second key is entered before the test, which makes two connections. Both penalties apply
  // now, and the smaller of 90 and 50 wins.
  EXPECT_DOUBLE_EQ(PenaltyMultiplier(s, 100, 2, 10), 0.5) << "two connections are more than one";
  EXPECT_EQ(s.ConnectionCount(), 2u);
  // The second frame went to its own entry and left the first at 100 bytes.
  EXPECT_EQ(s.Connections.Find(1)->Bytes, 100u);
}

TEST(StreamHousekeeping, PurgesEveryStreamAndLogsAFullTableOncePerSpell) {
  testkit::TLogCapture log;
  TCoreRuleList rules;
  auto first = ruletest::AnyRule(1), second = ruletest::AnyRule(2);
  TCoreRuleItem& one = *first;
  TCoreRuleItem& two = *second;
  one.Tracking = TRuleTracking::rtSrcIPAddr;
  rules.Add(std::move(first));
  rules.Add(std::move(second));
  TCoreRuleStreamItem *a = nullptr, *b = nullptr, *c = nullptr;
  {
    std::lock_guard lock(rules);
    a = &rules.FindStream(one, IPFrame(kDirReceive, "10.0.0.2", "10.0.0.1"));
    b = &rules.FindStream(one, IPFrame(kDirReceive, "10.0.0.3", "10.0.0.1"));
    c = &rules.FindStream(two, IPFrame(kDirReceive, "10.0.0.4", "10.0.0.1"));
    TouchConnection(*a, 1, 60, 100);
    TouchConnection(*a, 2, 60, 103);
    TouchConnection(*b, 3, 60, 101);
    // Offers seven connections more than the table holds, which is the number the warning must
    // give.
    for (uint32_t k = 0; k < TTable::kMaxConnections + 7; ++k) TouchConnection(*c, 1000 + k, 60, 104);
  }
  // Called after the block above has released the lock. At 105 the first entry of a has been idle
  // for 5 ticks and goes; its second, b's entry from 101 and the entries of c stay.
  rules.PurgeConnections(105);
  {
    std::lock_guard lock(rules);
    EXPECT_EQ(a->ConnectionCount(), 1u);
    EXPECT_EQ(b->ConnectionCount(), 1u);
    EXPECT_EQ(c->ConnectionCount(), TTable::kMaxConnections);
  }
  // Three streams were purged, but just the one with the full table may write to the log.
  ASSERT_EQ(log.Size(), 1u) << log.Dump();
  EXPECT_TRUE(log.Has(TLogItemSeverity::isWarning,
                      "Connection table of rule rule 2, stream --- is full (131072 connections): "
                      "7 new connections were shaped without an entry"))
      << log.Dump();
  {
    std::lock_guard lock(rules);
    // The table of c is still full, so this new key is turned away and the spell continues into
    // the next period.
    TouchConnection(*c, 999999999, 60, 106);
  }
  rules.PurgeConnections(108);
  EXPECT_EQ(log.Size(), 1u) << "the same spell\n" << log.Dump();
  // The newest entries are from tick 104 and have been idle for 6 ticks, so all three streams end
  // up empty.
  rules.PurgeConnections(110);
  std::lock_guard lock(rules);
  EXPECT_EQ(a->ConnectionCount() + b->ConnectionCount() + c->ConnectionCount(), 0u);
}

}  // namespace
}  // namespace qs
