#pragma once
// A core database with a stored rule list and the usage accounting over it, driven by a clock
// that the test sets.

#include <memory>
#include <string>

#include "common/Common.DateUtil.h"
#include "core/store/Core.RuleList.h"
#include "core/store/Core.Usage.h"
#include "tests/store/ListTestUtil.h"

namespace qs::test {

class TUsageKit {
 public:
  TUsageKit() { Load(); }

  void Load() {
    Usage.reset();
    Rules = std::make_unique<TCorePersistentRuleList>(&DB.DB());
    Usage = std::make_unique<TCoreUsage>(DB.DB(), *Rules, [this] { return Now; });
    Usage->OnLogError = [this](const std::string& m) { Errors += m + "\n"; };
    Rules->OnStreamCreated = [this](TCoreRuleItem& r, TCoreRuleStreamItem& s) { Usage->InsertStream(r, s); };
    TSQLiteLock lock(DB.DB());
    Rules->LoadFromDB();
  }

  TCoreRuleItem& AddRule(const std::string& Name, TRuleRateType RateType = TRuleRateType::rtValue, uint32_t QuotaID = 0) {
    auto r = std::make_unique<TCoreRuleItem>();
    r->Name = Name;
    r->ValidityDate = 0;
    r->Tracking = TRuleTracking::rtSrcIPAddr;
    r->RateType = RateType;
    r->QuotaID = QuotaID;
    r->RateValue = TRuleRateValue(1000, 1000);
    return Rules->AddItem(std::move(r));
  }

  // A stream of Rule for the address, stored as the packet path stores it.
  TCoreRuleStreamItem& AddStream(TCoreRuleItem& Rule, const std::string& Addr) {
    TCoreRuleStreamItem& s = Rule.Streams.Add(std::make_unique<TCoreRuleStreamItem>(Rule, TIPAddr(Addr)));
    Rules->OnStreamCreated(Rule, s);
    return s;
  }

  static void Count(TCoreRuleStreamItem& S, uint32_t Recv, uint32_t Send) {
    if (Recv) S.CountBytes(kDirReceive, Recv);
    if (Send) S.CountBytes(kDirSend, Send);
  }

  TListDB DB;
  TDateTime Now = EncodeDateTime(2024, 5, 10, 10, 15, 0);
  std::unique_ptr<TCorePersistentRuleList> Rules;
  std::unique_ptr<TCoreUsage> Usage;
  std::string Errors;
};

}  // namespace qs::test
