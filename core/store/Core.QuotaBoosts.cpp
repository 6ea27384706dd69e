#include "core/store/Core.QuotaBoosts.h"

#include <cmath>
#include <mutex>

#include "common/Common.DateUtil.h"
#include "common/Common.Exceptions.h"
#include "common/Common.Types.h"

namespace qs {

namespace {

constexpr const char* kInvalidKey = "Invalid quota boost ID";

uint32_t ParseID(const std::string& Text) {
  if (Text.empty() || Text.size() > 10 || Text.find_first_not_of("0123456789") != std::string::npos)
    RaiseSoft(kInvalidKey);
  const uint64_t v = std::stoull(Text);
  if (v == 0 || v > UINT32_MAX) RaiseSoft(kInvalidKey);
  return static_cast<uint32_t>(v);
}

// Effective as it is stored: whole seconds.
TDateTime ToSecond(TDateTime t) { return std::round(t * 86400.0) / 86400.0; }

bool SameSecond(TDateTime a, TDateTime b) {
  return std::llround(a * 86400.0) == std::llround(b * 86400.0);
}

}  // namespace

uint64_t QuotaBoostKeyFromText(const std::string& Text) {
  const size_t comma = Text.find(',');
  if (comma == std::string::npos) RaiseSoft(kInvalidKey);
  return QuotaBoostKey(ParseID(Text.substr(0, comma)), ParseID(Text.substr(comma + 1)));
}

std::string QuotaBoostKeyToText(uint64_t Key) {
  return std::to_string(QuotaBoostRuleID(Key)) + "," + std::to_string(QuotaBoostQuotaID(Key));
}

TQuotaBoostList* TCoreQuotaBoostDict::FindBoosts(uint64_t Key) const { return GetItem(Key); }

TQuotaBoostList& TCoreQuotaBoostDict::BoostsOf(uint64_t Key) {
  if (TQuotaBoostList* list = GetItem(Key)) return *list;
  Add(Key, std::make_unique<TQuotaBoostList>());
  return *GetItem(Key);
}

TQuotaBoostItem TCoreQuotaBoostDict::AddBoost(uint64_t Key, const TQuotaBoostItem& Item, TDateTime Now) {
  auto boost = std::make_unique<TQuotaBoostItem>();
  boost->Assign(Item);
  boost->Effective = ToSecond(Now);
  TSQLiteTransaction tx(FDB);
  {
    TSQLiteQuery q(FDB,
                   "INSERT INTO QUOTA_BOOST (RULE_ID, QUOTA_ID, THRESHOLD_IN, THRESHOLD_OUT, EFFECTIVE, COMMENT) "
                   "VALUES (:RULE_ID, :QUOTA_ID, :THRESHOLD_IN, :THRESHOLD_OUT, :EFFECTIVE, :COMMENT)");
    q->SetParamByNameAsInt64("RULE_ID", QuotaBoostRuleID(Key));
    q->SetParamByNameAsInt64("QUOTA_ID", QuotaBoostQuotaID(Key));
    q->SetParamByNameAsInt("THRESHOLD_IN", boost->Threshold.InValue);
    q->SetParamByNameAsInt("THRESHOLD_OUT", boost->Threshold.OutValue);
    q->SetParamByNameAsDateTime("EFFECTIVE", boost->Effective);
    q->SetParamByNameAsString("COMMENT", boost->Comment);
    q->Exec();
  }
  TQuotaBoostItem copy;
  copy.Assign(*boost);
  {
    std::lock_guard lock(*this);
    TQuotaBoostList& list = BoostsOf(Key);
    list.Insert(0, std::move(boost));
    try {
      tx.Commit();
    } catch (...) {
      list.Delete(0);
      throw;
    }
  }
  return copy;
}

void TCoreQuotaBoostDict::DeleteBoost(uint64_t Key, TDateTime Effective) {
  TSQLiteTransaction tx(FDB);
  {
    TSQLiteQuery q(FDB,
                   "DELETE FROM QUOTA_BOOST WHERE RULE_ID = :RULE_ID AND QUOTA_ID = :QUOTA_ID AND EFFECTIVE = :EFFECTIVE");
    q->SetParamByNameAsInt64("RULE_ID", QuotaBoostRuleID(Key));
    q->SetParamByNameAsInt64("QUOTA_ID", QuotaBoostQuotaID(Key));
    q->SetParamByNameAsDateTime("EFFECTIVE", Effective);
    q->Exec();
    if (q->RowsAffected() == 0) throw ESoftException(kObjectNotFound);
  }
  tx.Commit();
  std::lock_guard lock(*this);
  if (TQuotaBoostList* list = GetItem(Key)) {
    for (int i = list->Count() - 1; i >= 0; --i)
      if (SameSecond((*list)[i].Effective, Effective)) list->Delete(i);
    if (list->Empty()) Remove(Key);
  }
}

void TCoreQuotaBoostDict::DeleteRuleBoosts(uint32_t RuleID) {
  TSQLiteLock db(FDB);
  FDB.ExecSQL("DELETE FROM QUOTA_BOOST WHERE RULE_ID = " + std::to_string(RuleID));
  LoadBoosts();
}

void TCoreQuotaBoostDict::DeleteQuotaBoosts(uint32_t QuotaID) {
  TSQLiteLock db(FDB);
  FDB.ExecSQL("DELETE FROM QUOTA_BOOST WHERE QUOTA_ID = " + std::to_string(QuotaID));
  LoadBoosts();
}

void TCoreQuotaBoostDict::LoadBoosts() {
  TSQLiteQuery q(FDB, "SELECT * FROM QUOTA_BOOST ORDER BY EFFECTIVE DESC");
  std::lock_guard lock(*this);
  Clear();
  while (q->Next()) {
    auto boost = std::make_unique<TQuotaBoostItem>();
    boost->Threshold.InValue = q->GetFieldByNameAsInt("THRESHOLD_IN");
    boost->Threshold.OutValue = q->GetFieldByNameAsInt("THRESHOLD_OUT");
    boost->Effective = q->GetFieldByNameAsDateTime("EFFECTIVE");
    boost->Comment = q->GetFieldByNameAsString("COMMENT");
    const uint64_t key = QuotaBoostKey(static_cast<uint32_t>(q->GetFieldByNameAsInt64("RULE_ID")),
                                       static_cast<uint32_t>(q->GetFieldByNameAsInt64("QUOTA_ID")));
    BoostsOf(key).Add(std::move(boost));
  }
}

}  // namespace qs
