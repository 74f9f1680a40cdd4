#pragma once
// Calendar arithmetic (internal): day numbers and timestamps counted from 0001-01-01
// 00:00:00.000 local time on the proleptic Gregorian calendar, years numbered
// astronomically (year 0 is a leap year, the year before year 1).

#include "korva/core/ko_types.h"

namespace korva {

constexpr KoInt64 MillisecondsPerDay = 86400000;

struct CalendarFields {
    KoInt64 year = 1;
    KoInt64 month = 1;  // 1..12 when split from a count
    KoInt64 day = 1;
    KoInt64 hour = 0;
    KoInt64 minute = 0;
    KoInt64 second = 0;
    KoInt64 millisecond = 0;
};

// Days from 0001-01-01 to the given date. Fields are not range-checked: a month outside
// 1..12 carries into the year (month 0 is December of the year before) and the day runs
// on arithmetically (day 0 is the last day of the month before). Results beyond 64 bits
// wrap around.
KoInt64 DaysFromCivil(KoInt64 year, KoInt64 month, KoInt64 day);
// The date of a day number; negative numbers lie before 0001-01-01.
void CivilFromDays(KoInt64 days, KoInt64* year, KoInt64* month, KoInt64* day);

// Fields to a count, every field carrying arithmetically; beyond 64 bits it wraps around.
KoInt64 ComposeTimestamp(const CalendarFields& f);
// A count to fields. A count before the epoch gives the instant it stands for (-1 is
// 0000-12-31 23:59:59.999), so that composing the fields gives the count back.
CalendarFields SplitTimestamp(KoInt64 t);

}  // namespace korva
