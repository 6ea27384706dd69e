#pragma once
// Quota boosts: megabytes added to the threshold of one rule under one quota for the period in
// which they were granted. A boost set travels as "ruleID,quotaID".
//
// Thread safety: none; the core guards its boost lists with the boost map lock.

#include <string>

#include "common/Common.Lists.h"
#include "common/Common.Remoting.h"
#include "common/Common.Types.h"

namespace qs {

class TQuotaBoostItem : public TRemotable {
 public:
  QS_REMOTABLE(TQuotaBoostItem)

  TDateTime Effective = 0;     // the moment from which the boost counts
  TVolumeThreshold Threshold;  // megabytes added, receive and send
  std::string Comment;
  bool Active = false;         // the boost counts in the current period
};

class TQuotaBoostList : public TRemotableList<TQuotaBoostItem> {
 public:
  // The receive and send values of the active boosts summed (0 and 0 when none). A sum beyond
  // the 32-bit range stays at the largest value.
  TVolumeThreshold ActiveThreshold() const;
};

}  // namespace qs
