/*
 * Exercises the published-property tables through three small records: one nested by value in
 * another, and a third that derives from the second and adds a field. Each class builds its table
 * from its ancestor's table, and that chain fixes the order in which properties appear. The tests
 * read the table directly, then go through it indirectly with Assign, which copies by property,
 * and DiffUpdate, which copies only what differs between two records.
 */
#include "common/Common.Remoting.h"

#include <gtest/gtest.h>

namespace qs {
namespace {

enum class TColour { coRed, coGreen, coBlue };
}  // namespace
// A specialisation cannot be declared inside the unnamed namespace, so that namespace is closed
// here and opened again below. The 3 has to follow the number of enumerators in TColour.
template <>
inline constexpr int kEnumValueCount<TColour> = 3;
namespace {

class TInner : public TRemotable {
 public:
  QS_REMOTABLE(TInner)
  int32_t Value = 0;
};

class TOuter : public TRemotable {
 public:
  QS_REMOTABLE(TOuter)
  uint32_t ID = 0;
  std::string Name;
  bool Enabled = false;
  TColour Colour = TColour::coRed;
  TSmallSet<TColour> Colours;
  TDateTime When = 0;
  TBytes Blob;
  TInner Inner;
  std::string GetUpper() const { return Upper; }
  // The setter changes what it stores, so the text reveals how often it ran: "x" becomes "x!", and
  // passing that through once more gives "x!!".
  void SetUpper(const std::string& s) { Upper = s + "!"; }

 private:
  std::string Upper;
};

const TPropTable& TInner::ClassProps() {
  static const TPropTable t = TPropTableBuilder<TInner>(TRemotable::ClassProps()).Field("Value", &TInner::Value).Build();
  return t;
}

const TPropTable& TOuter::ClassProps() {
  // The order of the calls is the order of the table. When names its kind explicitly, and Upper
  // goes through a getter and setter because the field behind it is private. Being a local static,
  // the table is built on the first call and shared by later ones.
  static const TPropTable t = TPropTableBuilder<TOuter>(TRemotable::ClassProps())
                                  .Field("ID", &TOuter::ID)
                                  .Field("Name", &TOuter::Name)
                                  .Field("Enabled", &TOuter::Enabled)
                                  .Field("Colour", &TOuter::Colour)
                                  .Field("Colours", &TOuter::Colours)
                                  .Field("When", &TOuter::When, TPropKind::DateTime)
                                  .Field("Blob", &TOuter::Blob)
                                  .Field("Inner", &TOuter::Inner)
                                  .Access("Upper", &TOuter::GetUpper, &TOuter::SetUpper)
                                  .Build();
  return t;
}

class TDerived : public TOuter {
 public:
  QS_REMOTABLE(TDerived)
  int64_t Extra = 0;
};

const TPropTable& TDerived::ClassProps() {
  // Starting from the table of TOuter rather than TRemotable is what brings in the inherited
  // properties, ahead of Extra.
  static const TPropTable t = TPropTableBuilder<TDerived>(TOuter::ClassProps()).Field("Extra", &TDerived::Extra).Build();
  return t;
}

TEST(PropTable, KindsNamesAndOrderWithAncestorsFirst) {
  TDerived d;
  const TPropTable& t = d.Props();
  // Nine properties come from TOuter and one from TDerived, so Extra sits at index 9.
  ASSERT_EQ(t.size(), 10u);
  EXPECT_EQ(t.front().Name, "ID");
  EXPECT_EQ(t.back().Name, "Extra");
  struct Row { const char* name; const char* element; TPropKind kind; };
  const Row rows[] = {
      {"ID", "id", TPropKind::Cardinal},       {"Name", "name", TPropKind::String},
      {"Enabled", "enabled", TPropKind::Boolean}, {"Colour", "colour", TPropKind::Enumeration},
      {"Colours", "colours", TPropKind::Set},  {"When", "when", TPropKind::DateTime},
      {"Blob", "blob", TPropKind::Bytes},      {"Inner", "inner", TPropKind::Object},
      {"Upper", "upper", TPropKind::String},   {"Extra", "extra", TPropKind::Int64},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(t[i].Name, rows[i].name);
    EXPECT_EQ(t[i].ElementName, rows[i].element);
    EXPECT_EQ(t[i].Kind, rows[i].kind);
  }
}

TEST(PropTable, AssignCopiesValuesAndNestedRecordsIntoOwnInstances) {
  TOuter a;
  a.ID = 7;
  a.Name = "Office";
  a.Enabled = true;
  a.Colour = TColour::coBlue;
  a.Colours = {TColour::coRed, TColour::coBlue};
  a.When = 45000.5;
  a.Blob = {1, 2, 3};
  a.Inner.Value = -4;
  a.SetUpper("x");
  TDerived b;
  TInner* own = &b.Inner;
  b.Assign(a);  // a derived target takes what the source publishes under the same names
  EXPECT_EQ(b.ID, 7u);
  EXPECT_EQ(b.Name, "Office");
  EXPECT_TRUE(b.Enabled);
  EXPECT_EQ(b.Colour, TColour::coBlue);
  // The mask has one bit per ordinal: coRed is 0 and coBlue is 2, so 1 + 4 = 5.
  EXPECT_EQ(b.Colours.Mask(), 5u);
  EXPECT_DOUBLE_EQ(b.When, 45000.5);
  EXPECT_EQ(b.Blob, (TBytes{1, 2, 3}));
  EXPECT_EQ(&b.Inner, own);
  EXPECT_EQ(b.Inner.Value, -4);
  EXPECT_EQ(b.GetUpper(), "x!!");  // goes through the setter again
  // The source has no property called Extra, so the target's own value stays.
  EXPECT_EQ(b.Extra, 0);
}

TEST(PropTable, DiffUpdateWritesOnlyChangedProperties) {
  TOuter before, edited, target;
  before.Name = "common";
  before.Inner.Value = 1;
  edited.Assign(before);
  edited.Inner.Value = 2;
  edited.Enabled = true;
  edited.Blob = {9};
  target.Name = "own name";
  target.ID = 33;
  // The object called on is the reference, the first argument the edited copy, and the second
  // receives the differences. ID is 0 in both of the first two, so the target keeps 33, while
  // Inner.Value went from 1 to 2 and is written.
  before.DiffUpdate(edited, target);
  EXPECT_EQ(target.Name, "own name");  // unchanged in the edit: kept
  EXPECT_EQ(target.ID, 33u);
  EXPECT_TRUE(target.Enabled);
  EXPECT_EQ(target.Inner.Value, 2);
  EXPECT_TRUE(target.Blob.empty());  // byte arrays take no part
}

TEST(PropTable, DiffUpdateIntoTheReferenceItselfDoesNothing) {
  TOuter before, edited;
  edited.Name = "x";
  before.DiffUpdate(edited, edited);
  EXPECT_EQ(edited.Name, "x");
}

}  // namespace
}  // namespace qs
