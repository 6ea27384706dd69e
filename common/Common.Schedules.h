#pragma once
// Weekly schedules: 24 hour slots for each day of the week.
//
// A day travels as 24 characters, hour 0 first: "1" for an active hour, "0" otherwise. When a
// day is written every character other than "0" counts as active; hours beyond the end of a
// shorter text are inactive and characters beyond the 24th are ignored.
//
// Thread safety: none; the core guards its schedules with the schedule list lock.

#include <array>
#include <bitset>
#include <string>

#include "common/Common.Types.h"

namespace qs {

class TCommonScheduleItem : public TManagedItem {
 public:
  QS_REMOTABLE(TCommonScheduleItem)
  static constexpr int kHoursPerDay = 24;
  using THourSlots = std::bitset<kHoursPerDay>;  // bit h: hour h is active

  bool Active = false;

  // Day 1 (Monday) to 7 (Sunday); another day raises EArgumentOutOfRangeException.
  const THourSlots& Day(int DayOfWeek) const;
  THourSlots& Day(int DayOfWeek);
  std::string GetDayText(int DayOfWeek) const;
  void SetDayText(int DayOfWeek, const std::string& Text);

  // Hour 0..23 of day 1..7; other values raise EArgumentOutOfRangeException.
  bool HourActive(int DayOfWeek, int Hour) const;

  // The published day properties Mon .. Sun.
  template <int D>
  std::string GetDay() const { return GetDayText(D); }
  template <int D>
  void SetDay(const std::string& Text) { SetDayText(D, Text); }

 private:
  std::array<THourSlots, 7> Days{};
};

}  // namespace qs
