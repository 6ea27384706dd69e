// Feeds arbitrary bytes to the command reader, loads a rule (and a record with every property
// kind) from "item" or else from the root, as the command server does, and checks that what
// loaded saves and reloads to the same document, and that the command peeked without a tree is
// the parsed one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/Common.Rule.h"
#include "common/Common.Streaming.h"
#include "common/Common.Types.h"
#include "tests/common/XmlTestList.h"

namespace qs {
namespace {

enum class TFuzzKind { fkNone, fkOne, fkTwo };
}  // namespace
template <>
inline constexpr int kEnumValueCount<TFuzzKind> = 3;
namespace {

class TFuzzAddr : public TRemotable {
 public:
  QS_REMOTABLE(TFuzzAddr)
  TFuzzKind AddrType = TFuzzKind::fkNone;
  std::string AsString;
};

const TPropTable& TFuzzAddr::ClassProps() {
  static const TPropTable t = TPropTableBuilder<TFuzzAddr>(TRemotable::ClassProps())
                                  .Field("AddrType", &TFuzzAddr::AddrType)
                                  .Field("AsString", &TFuzzAddr::AsString)
                                  .Build();
  return t;
}

using TFuzzList = testkit::TXmlTestList<TFuzzAddr>;

// Every property kind, a nested record and a list, like the shared records.
class TFuzzRecord : public TManagedItem {
 public:
  QS_REMOTABLE(TFuzzRecord)
  bool Enabled = false;
  int32_t Count = 0;
  uint32_t Size = 0;
  TFuzzKind Kind = TFuzzKind::fkNone;
  char Letter = 0;
  TSmallSet<TFuzzKind> Options;
  double Ratio = 0;
  TDateTime Day = 0;
  TDateTime Moment = 0;
  int64_t Big = 0;
  uint64_t Huge = 0;
  TBytes Data;
  TStringList Lines;
  TFuzzAddr SrcAddr;
  TFuzzList Items;
};

const TPropTable& TFuzzRecord::ClassProps() {
  static const TPropTable t = TPropTableBuilder<TFuzzRecord>(TManagedItem::ClassProps())
                                  .Field("Enabled", &TFuzzRecord::Enabled)
                                  .Field("Count", &TFuzzRecord::Count)
                                  .Field("Size", &TFuzzRecord::Size)
                                  .Field("Kind", &TFuzzRecord::Kind)
                                  .Field("Letter", &TFuzzRecord::Letter)
                                  .Field("Options", &TFuzzRecord::Options)
                                  .Field("Ratio", &TFuzzRecord::Ratio)
                                  .Field("Day", &TFuzzRecord::Day, TPropKind::Date)
                                  .Field("Moment", &TFuzzRecord::Moment, TPropKind::DateTime)
                                  .Field("Big", &TFuzzRecord::Big)
                                  .Field("Huge", &TFuzzRecord::Huge)
                                  .Field("Data", &TFuzzRecord::Data)
                                  .Field("Lines", &TFuzzRecord::Lines)
                                  .Field("SrcAddr", &TFuzzRecord::SrcAddr)
                                  .Field("Items", &TFuzzRecord::Items)
                                  .Build();
  return t;
}

template <typename R>
std::string Save(const R& record) {
  std::string out;
  TCMDWriter writer(out);
  writer.OpenElement("item");
  record.SaveToXML(writer);
  writer.Finish();
  return out;
}

// REQUIRES: reader has started; leaves the root current.
template <typename R>
void LoadFrom(TXMLReader& reader, R& record) {
  reader.ResetToRoot();
  TXMLNodeScope scope(reader);
  if (reader.RootNode.child("item")) reader.EnterElement("item");
  record.LoadFromXML(reader);
}

// Loads a record of type R from the input; what loaded must save and reload, and with Exact
// save again to the same bytes.
template <typename R, bool Exact>
void Check(TCMDReader& reader) {
  std::string first;
  try {
    R record;
    LoadFrom(reader, record);
    first = Save(record);
  } catch (const std::exception&) {
    return;  // malformed input is reported, never crashes
  }
  R again;
  try {
    TCMDReader second(first);
    second.Start();
    LoadFrom(second, again);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "saved record does not load again: %s\n%s\n", e.what(), first.c_str());
    std::abort();
  }
  if (Exact && Save(again) != first) {
    std::fprintf(stderr, "second save differs from the first:\n%s\n", first.c_str());
    std::abort();
  }
}

}  // namespace
}  // namespace qs

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> input(data, data + size);
  const qs::TXMLCommand peeked =
      qs::PeekXMLCommand(std::string_view(reinterpret_cast<const char*>(data), size));
  qs::TCMDReader reader(input);
  try {
    reader.Start();
  } catch (const std::exception&) {
    return 0;
  }
  // A command found without a tree is the one the tree holds.
  if (peeked != qs::TXMLCommand::XmlInvalidCommand && peeked != reader.Command) {
    std::fprintf(stderr, "peeked %s, parsed %s\n", qs::XMLCommandToName(peeked),
                 qs::XMLCommandToName(reader.Command));
    std::abort();
  }
  qs::Check<qs::TCommonRuleItem, true>(reader);
  qs::Check<qs::TFuzzRecord, true>(reader);
  return 0;
}
