#include "core/store/Core.Quotas.h"

namespace qs {

TCoreQuotaList::TCoreQuotaList(TSQLiteDB* DB, const TCommonSettings& Settings)
    : TCoreManagedObjectList(DB), FSettings(Settings) {
  using Q = TCoreQuotaItem;
  AddPairColumns(FColumns, "INITIAL_RATE_IN", "INITIAL_RATE_OUT", &Q::InitialRate);
  AddPairColumns(FColumns, "REDUCED_RATE_IN", "REDUCED_RATE_OUT", &Q::ReducedRate);
  AddPairColumns(FColumns, "THRESHOLD_IN", "THRESHOLD_OUT", &Q::Threshold);
  AddPropColumns(FColumns, {{"SMOOTH_DROP", "SmoothDrop"},
                            {"PERIOD", "Period"},
                            {"HOURS", "Hours"},
                            {"MINUTES", "Minutes"},
                            {"WEEK_BEGINS", "WeekBeginsOn"},
                            {"MONTH_BEGINS", "MonthBeginsOn"},
                            {"COUNT_METHOD", "CountMethod"}});
}

std::unique_ptr<TCoreQuotaItem> TCoreQuotaList::CreateItem() const {
  return std::make_unique<TCoreQuotaItem>(FSettings);
}

}  // namespace qs
