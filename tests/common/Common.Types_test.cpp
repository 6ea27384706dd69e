/*
 * Checks the value pair, ID list, delimiter, plural, arithmetic and gzip helpers through their
 * public calls, mostly by running a table of inputs against exact results. SCOPED_TRACE names the
 * failing row in the longer loops. The failure tests also pin what the target holds after an
 * exception: a value pair or ID list keeps what was stored before the fault, while gzip output
 * stays untouched. Random data comes from generators with fixed seeds, so a failing run can be
 * repeated.
 */
#include "common/Common.Types.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace qs {
namespace {

// ---- TIOValuePair ----

TEST(IOValuePairTest, AsStringTable) {
  // readBack is the normal form: blanks are dropped and two equal values shrink to one number, so
  // "512:512" reads back as "512".
  struct Row {
    const char* text;
    int32_t in, out;
    const char* readBack;
  } rows[] = {
      {"100", 100, 100, "100"},
      {"100:20", 100, 20, "100:20"},
      {"512:512", 512, 512, "512"},
      {" 7 : 9 ", 7, 9, "7:9"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    TIOValuePair p;
    p.SetAsString(r.text);
    EXPECT_EQ(r.in, p.InValue);
    EXPECT_EQ(r.out, p.OutValue);
    EXPECT_EQ(r.readBack, p.GetAsString());
  }
}

TEST(IOValuePairTest, BadTexts) {
  TIOValuePair p;
  // EXPECT_THROW cannot look at the message, so the exception is caught by hand. FAIL() leaves the
  // test if nothing is raised.
  try {
    p.SetAsString("0:5");
    FAIL() << "0:5 accepted";
  } catch (const ESoftException& e) {
    EXPECT_STREQ("Value(s) must be greater than zero", e.what());
  }
  EXPECT_EQ(0, p.InValue);  // assigned values stay
  EXPECT_EQ(5, p.OutValue);
  EXPECT_THROW(p.SetAsString("-3"), ESoftException);
  // Text that is not one or two whole numbers raises the other exception type. 99999999999 belongs
  // here because it exceeds the int32_t maximum of 2147483647.
  for (const char* bad : {"abc", "", "5:", ":5", "1:2:3", "99999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(p.SetAsString(bad), EConvertError);
  }
}

TEST(IOValuePairTest, TestsAndThresholdBytes) {
  EXPECT_TRUE(TIOValuePair(3, 4).Equals(TIOValuePair(3, 4)));
  EXPECT_FALSE(TIOValuePair(3, 4).Equals(TIOValuePair(4, 3)));
  // An item of another kind compares as unequal; it does not raise.
  EXPECT_FALSE(TIOValuePair(3, 4).Equals(TIdentifiedItem()));
  EXPECT_TRUE(TIOValuePair(3, 4).IsAsymmetric());
  EXPECT_TRUE(TIOValuePair().IsZero());
  const TVolumeThreshold t(4096, 1);
  // 4096 * 1048576 is 4294967296, exactly 2^32, which a 32-bit product would turn into 0.
  EXPECT_EQ(4096LL * 1048576, ThresholdInBytes(t));  // beyond 32 bits
  EXPECT_EQ(1048576, ThresholdOutBytes(t));
}

// ---- ID lists ----

TEST(RemotableIdentifierListTest, AsString) {
  TRemotableIdentifierList l;
  l.SetAsString(" 4 , 2,9 ");
  // The outer parentheses keep the preprocessor from splitting the braced list at its commas.
  EXPECT_EQ((std::vector<uint32_t>{4, 2, 9}), std::vector<uint32_t>(l.begin(), l.end()));
  EXPECT_EQ("4,2,9", l.GetAsString());
  EXPECT_TRUE(l.Contains(9));
  EXPECT_FALSE(l.Contains(5));
  EXPECT_EQ("4,2,9", l.GetAsString());  // a query does not reorder the list

  // Setting text replaces the list, so the three earlier IDs must be gone.
  l.SetAsString("");
  EXPECT_EQ(0, l.Count());
  EXPECT_EQ("", l.GetAsString());
}

TEST(RemotableIdentifierListTest, BadPartKeepsEarlierIDs) {
  TRemotableIdentifierList l;
  // IDs are stored as they are parsed: 3 is already in when x raises, and 5 is never reached.
  EXPECT_THROW(l.SetAsString("3,x,5"), EConvertError);
  EXPECT_EQ("3", l.GetAsString());
}

TEST(RemotableIdentifierListTest, EditsAndAssign) {
  TRemotableIdentifierList l;
  for (uint32_t id : {3u, 7u, 3u, 12u}) l.Add(id);
  // This lookup comes before the first removal on purpose: a sorted view built here would give
  // stale answers later if Remove did not refresh it.
  EXPECT_TRUE(l.Contains(12));
  EXPECT_TRUE(l.Remove(3));  // the first occurrence
  EXPECT_EQ("7,3,12", l.GetAsString());
  EXPECT_TRUE(l.Contains(3));
  EXPECT_TRUE(l.Remove(3));
  EXPECT_FALSE(l.Contains(3));  // the sorted view follows every change
  EXPECT_FALSE(l.Remove(3));
  TRemotableIdentifierList copy;
  copy.Assign(l);
  EXPECT_EQ("7,12", copy.GetAsString());
}

TEST(IdentifierListTest, ContainsAgreesWithScan) {
  const unsigned seed = 77;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  TIdentifierList l;
  std::vector<uint32_t> ref;
  // The list is compared with a plain vector after each step. IDs below 50 make duplicates and
  // hits on present IDs common, and about two steps in three add, so the list grows while it is
  // being edited.
  for (int step = 0; step < 300; ++step) {
    const uint32_t id = rng() % 50;
    if (rng() % 3) {
      l.Add(id);
      ref.push_back(id);
    } else {
      l.Remove(id);
      // Erasing only the first match, and nothing for an absent ID, mirrors what Remove must do.
      if (auto it = std::find(ref.begin(), ref.end(), id); it != ref.end()) ref.erase(it);
    }
    const uint32_t probe = rng() % 50;
    ASSERT_EQ(std::find(ref.begin(), ref.end(), probe) != ref.end(), l.Contains(probe)) << "step " << step;
  }
  // Contains ignores order and repeats, so the final contents are compared element by element.
  EXPECT_EQ(ref, std::vector<uint32_t>(l.begin(), l.end()));
}

// ---- TDelimiter ----

TEST(DelimiterTest, JoinTable) {
  using V = std::vector<std::string>;
  // A lone empty item is written as a quoted empty string, because plain empty text already means
  // no items. Beside another item it needs no quotes, as in "a,". Commas and quotes force quoting;
  // inner blanks do not.
  struct Row {
    V items;
    const char* expected;
  } rows[] = {
      {{}, ""},
      {{""}, "\"\""},
      {{" a ", "b c", "d"}, "a,b c,d"},
      {{"a,b", "c"}, "\"a,b\",c"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
      {{"a", ""}, "a,"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.expected);
    EXPECT_EQ(r.expected, TDelimiter::JoinText(r.items));
  }
  EXPECT_EQ("3,-7,12", TDelimiter::JoinNumbers(std::vector<int32_t>{3, -7, 12}));
  EXPECT_EQ("", TDelimiter::JoinNumbers(std::vector<int32_t>{}));
}

TEST(DelimiterTest, SplitTable) {
  using V = std::vector<std::string>;
  // Each comma outside quotes starts another part, so "," gives two empty parts, yet empty text
  // gives none. Blanks around a part are dropped, also around a quoted one.
  struct Row {
    const char* text;
    V parts;
  } rows[] = {
      {"", {}},
      {"a", {"a"}},
      {" a , b c ,d ", {"a", "b c", "d"}},
      {"\"a,b\",c", {"a,b", "c"}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"a,", {"a", ""}},
      {",", {"", ""}},
      {"\"\"", {""}},
      {" \"x, y\" ,z", {"x, y", "z"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(r.parts, TDelimiter::SplitText(r.text));
  }
}

TEST(DelimiterTest, JoinThenSplitRoundTrips) {
  // No item has outer blanks, since JoinText trims them and the round trip would then not match.
  const std::vector<std::string> items{"plain", "with,comma", "with \"quote\"", "x"};
  EXPECT_EQ(items, TDelimiter::SplitText(TDelimiter::JoinText(items)));
  EXPECT_EQ("a, b, c", TDelimiter::DisplayText("a,b,c"));
}

// ---- Counts and plurals ----

TEST(TextHelpersTest, PluralAndCountText) {
  // A final y becomes "ies" after a consonant but not after a vowel or when it stands alone.
  // Endings are matched in lower case, so "BOX" just gets an s.
  struct Row {
    const char* word;
    const char* plural;
  } rows[] = {
      {"day", "days"},     {"entry", "entries"}, {"match", "matches"}, {"box", "boxes"},
      {"bus", "buses"},    {"quiz", "quizes"},   {"dish", "dishes"},   {"rule", "rules"},
      {"key", "keys"},     {"y", "ys"},          {"Entry", "Entries"}, {"BOX", "BOXs"},
      {"spy", "spies"},    {"", "s"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.plural, Plural(r.word)) << r.word;
  EXPECT_EQ("1 rule", CountText("rule", 1));
  EXPECT_EQ("2 entries", CountText("entry", 2));
  EXPECT_EQ("0 boxes", CountText("box", 0));
}

TEST(TextHelpersTest, SumAverageMax) {
  using V = std::vector<uint64_t>;
  EXPECT_EQ(0u, AverageOf(V{}));
  // The average is cut to a whole number: 3 / 2 gives 1.
  EXPECT_EQ(1u, AverageOf(V{1, 2}));
  EXPECT_EQ(0u, MaxOf(V{}));
  EXPECT_EQ(9u, MaxOf(V{3, 9, 2}));
  EXPECT_EQ(6u, SumOf(V{1, 2, 3}));
  EXPECT_EQ(1u, SumOf(V{~0ull, 2}));  // wraps around
}

// ---- Gzip ----

TEST(GzipTest, RoundTripsAndWritesGzipFormat) {
  std::mt19937 rng(5);
  std::string random(100000, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  for (const std::string& source : {std::string(), std::string("hello"), std::string(200000, 'a'), random}) {
    SCOPED_TRACE(source.size());
    // The old content shows whether unpacking replaces the target or appends to it.
    std::string packed, unpacked = "stale";
    GzipPack(source, packed);
    // A gzip stream has at least a 10-byte header and an 8-byte trailer, even for empty input.
    ASSERT_GE(packed.size(), 18u);
    EXPECT_EQ('\x1f', packed[0]);  // gzip magic
    EXPECT_EQ('\x8b', packed[1]);
    EXPECT_EQ(2, packed[8]);  // XFL 2: maximum compression
    GzipUnpack(packed, unpacked);
    EXPECT_EQ(source, unpacked);
  }
  std::string packed;
  GzipPack(std::string(200000, 'a'), packed);
  EXPECT_LT(packed.size(), 1000u);
}

TEST(GzipTest, CorruptOrTruncatedInputRaises) {
  std::string packed, out = "kept";
  GzipPack(std::string(5000, 'q') + "tail", packed);
  EXPECT_THROW(GzipUnpack(packed.substr(0, packed.size() / 2), out), EZLibError);
  EXPECT_THROW(GzipUnpack(packed.substr(0, packed.size() - 4), out), EZLibError);  // no length trailer
  std::string flipped = packed;
  // The trailer is a 4-byte CRC followed by a 4-byte length, so the sixth byte from the end lies
  // inside the CRC.
  flipped[flipped.size() - 6] ^= 0x55;  // CRC no longer matches
  EXPECT_THROW(GzipUnpack(flipped, out), EZLibError);
  EXPECT_THROW(GzipUnpack(std::string("not gzip at all"), out), EZLibError);
  EXPECT_THROW(GzipUnpack(std::string(), out), EZLibError);
  EXPECT_EQ("kept", out);  // the target is only replaced on success
}

TEST(GzipTest, ByteVectors) {
  // Zero bytes at the start and end would be lost if the data were handled as a C string.
  const std::vector<uint8_t> source{0, 1, 2, 255, 0, 0};
  std::vector<uint8_t> packed, unpacked;
  GzipPack(source, packed);
  GzipUnpack(packed, unpacked);
  EXPECT_EQ(source, unpacked);
}

}  // namespace
}  // namespace qs
