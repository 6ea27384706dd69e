// The adapter list from the sim backend's adapters.
#include "core/engine/Core.Adapters.h"

#include <gtest/gtest.h>

#include "tests/engine/CaptureTestKit.h"

namespace qs {
namespace {

using namespace testkit;

// Returns a pointer into the list, or null if the name is absent. Refreshing the list replaces its
// items, so look the item up again afterwards.
const TCoreAdapterItem* Find(TCoreAdapterList& list, const std::string& name) {
  for (const TCoreAdapterItem& a : list)
    if (a.Name == name) return &a;
  return nullptr;
}

TEST(AdapterList, RefreshTakesEveryBoundAdapterWithItsFacts) {
  TDriverFixture fixture;
  TSimAdapter& eth1 = fixture.AddAdapter(TNdisMedium::nm8023, 1500, "eth1");
  const uint8_t mac2[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
  TSimAdapter& wan = fixture.Sim().AddAdapter("wan0", TNdisMedium::nmWan, mac2, 1400);

  TCoreAdapterList list;
  list.RefreshAdapters(fixture.Api());
  ASSERT_EQ(list.Count(), 2);
  const TCoreAdapterItem* a = Find(list, "eth1");
  const TCoreAdapterItem* b = Find(list, "wan0");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Handle, fixture.HandleOf(eth1));
  EXPECT_EQ(b->Handle, fixture.HandleOf(wan));
  EXPECT_EQ(a->GetHWString(), "020000000001");
  // The text form is twelve upper-case hex digits without separators, in byte order.
  EXPECT_EQ(b->GetHWString(), "02AABBCCDDEE");
  EXPECT_EQ(b->Medium, static_cast<uint32_t>(TNdisMedium::nmWan));
  EXPECT_EQ(a->MTU, 1500);
  EXPECT_EQ(a->ID, AdapterIDOf("eth1"));
  EXPECT_NE(a->ID, b->ID);
  // Comparing addresses shows that FindByID returns the list's own item and not a copy.
  EXPECT_EQ(&list.FindByID(b->ID), b);

  // Refreshing replaces, it does not append.
  list.RefreshAdapters(fixture.Api());
  EXPECT_EQ(list.Count(), 2);
}

TEST(AdapterList, IDsSurviveARestartOfTheDriver) {
  uint32_t first = 0;
  {
    TDriverFixture fixture;
    fixture.AddAdapter(TNdisMedium::nm8023, 1500, "lan7");
    TCoreAdapterList list;
    list.RefreshAdapters(fixture.Api());
    // The number is copied out because list and driver end with this block.
    first = list[0].ID;
  }
  TDriverFixture fixture;
  // Another adapter now comes first, so an ID taken from the position in the list would differ
  // from the one before.
  fixture.AddAdapter(TNdisMedium::nm8023, 1500, "other");
  fixture.AddAdapter(TNdisMedium::nm8023, 1500, "lan7");
  TCoreAdapterList list;
  list.RefreshAdapters(fixture.Api());
  const TCoreAdapterItem* again = Find(list, "lan7");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->ID, first);
}

TEST(AdapterList, AFailedEnumerationRaisesAndLeavesTheListEmpty) {
  TDriverFixture fixture;
  fixture.AddAdapter();
  TCoreAdapterList list;
  list.RefreshAdapters(fixture.Api());
  ASSERT_EQ(list.Count(), 1);
  // With the interface closed the next enumeration fails.
  fixture.CloseApi();
  // Caught by hand rather than with EXPECT_THROW so that the message can be checked too.
  try {
    list.RefreshAdapters(fixture.Api());
    FAIL() << "no error";
  } catch (const EHardException& e) {
    EXPECT_STREQ(e.what(), "Error enumerating adapters");
  }
  // The item from the successful refresh must be gone as well, so no stale handle remains after a
  // failure.
  EXPECT_EQ(list.Count(), 0);
}

}  // namespace
}  // namespace qs
