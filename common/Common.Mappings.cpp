#include "common/Common.Mappings.h"

namespace qs {

const TPropTable& TCommonMappingItem::ClassProps() {
  using M = TCommonMappingItem;
  static const TPropTable t = TPropTableBuilder<M>(TManagedItem::ClassProps())
                                  .Field("MappingType", &M::MappingType)
                                  .Field("LocalPort", &M::LocalPort)
                                  .Access("RedirectURL", &M::GetRedirectURL, &M::SetRedirectURL)
                                  .Build();
  return t;
}

std::string TCommonMappingItem::GetRedirectURL() const { return RedirectURLValue; }
void TCommonMappingItem::SetRedirectURL(const std::string& Value) { RedirectURLValue = Value; }

}  // namespace qs
