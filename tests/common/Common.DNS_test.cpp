#include "common/Common.DNS.h"

#include <gtest/gtest.h>

namespace qs {
namespace {

using TLabels = std::vector<std::string>;

TEST(DomainName, TextIsSplitByDelimitedTextRulesAndStoredLastLabelFirst) {
  struct TCase {
    const char* Text;
    TLabels Labels;  // as stored: last label first
    const char* ReadBack;
  } cases[] = {
      {"a.b.c", {"c", "b", "a"}, "a.b.c"},
      {"example.com", {"com", "example"}, "example.com"},
      {"", {}, ""},
      {"  host.zone  ", {"zone", "host"}, "host.zone"},
      // Blanks separate as well as dots.
      {"a b.c", {"c", "b", "a"}, "a.b.c"},
      // Empty labels between and after delimiters are kept.
      {"a..b", {"b", "", "a"}, "a..b"},
      {"a.b.", {"", "b", "a"}, "a.b."},
      // A quoted part is one label and may hold dots; "" stands for a quote. Such labels are
      // written back quoted, so the text reads back to the same labels.
      {"\"x.y\".z", {"z", "x.y"}, "\"x.y\".z"},
      {"\"say \"\"hi\"\"\".z", {"z", "say \"hi\""}, "\"say \"\"hi\"\"\".z"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    TDomainName d(c.Text);
    EXPECT_EQ(d.Labels, c.Labels);
    EXPECT_EQ(d.Text(), c.ReadBack);
  }
}

TEST(DomainName, SetTextReplacesTheLabels) {
  TDomainName d("a.b.c");
  d.SetText("x.y");
  EXPECT_EQ(d.Labels, (TLabels{"y", "x"}));
}

TEST(DomainName, IsWithinComparesFromTheLastLabel) {
  struct TCase {
    const char* Name;
    const char* Pattern;
    bool Within;
  } cases[] = {
      {"a.b.c", "b.c", true},
      {"b.c", "b.c", true},
      {"b.c", "a.b.c", false},
      {"a.b.c", "c", true},
      {"a.b.c", "a.b", false},
      {"a.b.c", "", false},  // an empty pattern matches nothing
      {"", "", false},
      {"www.Example.com", "example.com", false},  // case-sensitive
      {"xb.c", "b.c", false},                     // whole labels, not suffixes of text
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + " within " + c.Pattern);
    EXPECT_EQ(TDomainName(c.Name).IsWithin(TDomainName(c.Pattern)), c.Within);
  }
}

}  // namespace
}  // namespace qs

namespace qs {
namespace {

// Whatever the text, the labels read back from Text() are the labels it was made from, so a
// rule's domain address survives a save and a load unchanged.
TEST(DomainName, TextReadsBackToTheSameLabels) {
  const char* texts[] = {"www.example.com", "a.\"\"\"\"\"b", "a..b", "\"x.y\".com", "a b.c", "trailing.", "\"open"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    TDomainName first(text);
    TDomainName second(first.Text());
    EXPECT_EQ(second.Labels, first.Labels);
    EXPECT_EQ(TDomainName(second.Text()).Text(), first.Text());
  }
  EXPECT_EQ(TDomainName("www.example.com").Text(), "www.example.com");
}

}  // namespace
}  // namespace qs
