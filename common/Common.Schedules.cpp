#include "common/Common.Schedules.h"

namespace qs {

const TPropTable& TCommonScheduleItem::ClassProps() {
  using S = TCommonScheduleItem;
  static const TPropTable t = TPropTableBuilder<S>(TManagedItem::ClassProps())
                                  .Field("Active", &S::Active)
                                  .Access("Mon", &S::GetDay<1>, &S::SetDay<1>)
                                  .Access("Tue", &S::GetDay<2>, &S::SetDay<2>)
                                  .Access("Wed", &S::GetDay<3>, &S::SetDay<3>)
                                  .Access("Thu", &S::GetDay<4>, &S::SetDay<4>)
                                  .Access("Fri", &S::GetDay<5>, &S::SetDay<5>)
                                  .Access("Sat", &S::GetDay<6>, &S::SetDay<6>)
                                  .Access("Sun", &S::GetDay<7>, &S::SetDay<7>)
                                  .Build();
  return t;
}

const TCommonScheduleItem::THourSlots& TCommonScheduleItem::Day(int DayOfWeek) const {
  if (DayOfWeek < 1 || DayOfWeek > 7) throw EArgumentOutOfRangeException();
  return Days[static_cast<size_t>(DayOfWeek - 1)];
}

TCommonScheduleItem::THourSlots& TCommonScheduleItem::Day(int DayOfWeek) {
  return const_cast<THourSlots&>(static_cast<const TCommonScheduleItem&>(*this).Day(DayOfWeek));
}

std::string TCommonScheduleItem::GetDayText(int DayOfWeek) const {
  const THourSlots& slots = Day(DayOfWeek);
  std::string text(kHoursPerDay, '0');
  for (int h = 0; h < kHoursPerDay; ++h)
    if (slots.test(static_cast<size_t>(h))) text[static_cast<size_t>(h)] = '1';
  return text;
}

void TCommonScheduleItem::SetDayText(int DayOfWeek, const std::string& Text) {
  THourSlots& slots = Day(DayOfWeek);
  slots.reset();
  for (size_t h = 0; h < kHoursPerDay && h < Text.size(); ++h)
    if (Text[h] != '0') slots.set(h);
}

bool TCommonScheduleItem::HourActive(int DayOfWeek, int Hour) const {
  if (Hour < 0 || Hour >= kHoursPerDay) throw EArgumentOutOfRangeException();
  return Day(DayOfWeek).test(static_cast<size_t>(Hour));
}

}  // namespace qs
