#pragma once
// Calendar helpers for TDateTime values.
//
// A TDateTime is a double: the whole part counts days since 30 December 1899, the fraction is
// the time of day (0.5 = 12:00). 0 is "no date". Values before the epoch follow the usual
// convention: the whole part is the (negative) day, the absolute fraction is the time of day,
// so -1.25 is 29 December 1899, 06:00.
//
// Conversions work on the proleptic Gregorian calendar, years 1 to 9999, with millisecond
// resolution (a value is rounded to the nearest millisecond when decoded).
//
// Thread safety: all functions are pure except Now and Today, which read the local clock.

#include <cstdint>
#include <string>

#include "common/Common.Remoting.h"

namespace qs {

inline constexpr double kMSecsPerDay = 86400000.0;
inline constexpr int32_t kUnixDateDelta = 25569;  // days from 1899-12-30 to 1970-01-01

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);  // REQUIRES: 1 <= month <= 12
bool IsValidDate(int year, int month, int day);
bool IsValidTime(int hour, int minute, int second, int msec = 0);

// False for an impossible date or time; Result is left alone then.
bool TryEncodeDate(int year, int month, int day, TDateTime& Result);
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& Result);
bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec,
                       TDateTime& Result);
// As the Try forms; an impossible date or time raises EConvertError.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int msec = 0);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int msec = 0);

void DecodeDate(TDateTime t, int& year, int& month, int& day);
void DecodeTime(TDateTime t, int& hour, int& minute, int& second, int& msec);
void DecodeDateTime(TDateTime t, int& year, int& month, int& day, int& hour, int& minute,
                    int& second, int& msec);

// The date without its time of day, and the time of day without its date.
TDateTime DateOf(TDateTime t);
TDateTime TimeOf(TDateTime t);

// ISO weekday: 1 = Monday ... 7 = Sunday.
int DayOfTheWeek(TDateTime t);

// The local time now (millisecond resolution), and today's local date at 00:00.
TDateTime Now();
TDateTime Today();

// Seconds since 1970-01-01 00:00 (no time-zone shift is applied either way).
TDateTime UnixToDateTime(int64_t seconds);
int64_t DateTimeToUnix(TDateTime t);

// "2024-03-07", "2024-03-07T14:05:09" (the XML forms) and "2024-03-07 14:05:09" (logs, reports).
std::string DateToISO(TDateTime t);
std::string DateTimeToISO(TDateTime t);
std::string DateTimeToText(TDateTime t);

}  // namespace qs
