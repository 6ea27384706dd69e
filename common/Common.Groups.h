#pragma once
// Address groups: named lists of address entries that rules refer to by group ID. An entry may
// itself refer to another group (AddrType atGroup).
//
// Thread safety: none; the core guards its groups with the group list lock.

#include <cstdint>
#include <string>

#include "common/Common.Lists.h"
#include "common/Common.Rule.h"
#include "common/Common.Types.h"

namespace qs {

class TGroupAddrItem : public TRuleAddr {
 public:
  QS_REMOTABLE(TGroupAddrItem)
  std::string Comment;
};

class TGroupAddrList : public TRemotableList<TGroupAddrItem> {};

class TCommonGroupItem : public TManagedItem {
 public:
  QS_REMOTABLE(TCommonGroupItem)
  TCommonGroupItem() = default;
  TCommonGroupItem(const TCommonGroupItem&) = delete;
  TCommonGroupItem& operator=(const TCommonGroupItem&) = delete;

  TGroupAddrList Items;

  // Position of the first entry of type atGroup that refers to the group, or -1.
  int IndexOfGroupRef(uint32_t GroupID) const;
};

}  // namespace qs
