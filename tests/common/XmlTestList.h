#pragma once
// A list for test records: owns its items and streams itself through the shared list functions.
// Used by the streaming tests and the command reader's fuzz target.

#include <memory>
#include <string>
#include <vector>

#include "common/Common.Streaming.h"

namespace qs::testkit {

// Item: a default-constructible TRemotable. Loading replaces what the list held.
template <typename Item>
class TXmlTestList : public IXMLSaveLoad {
 public:
  void SaveToXML(TXMLWriter& writer, const std::string& name) const override {
    SaveListToXML(writer, name, Items.size(),
                  [this](size_t i) -> const TRemotable& { return *Items[i]; });
  }
  void LoadFromXML(TXMLReader& reader, const std::string& name) override {
    Items.clear();
    LoadListFromXML(reader, name, [this](TXMLReader& r) {
      auto item = std::make_unique<Item>();
      item->LoadFromXML(r);
      Items.push_back(std::move(item));
    });
  }
  std::vector<std::unique_ptr<Item>> Items;
};

}  // namespace qs::testkit
