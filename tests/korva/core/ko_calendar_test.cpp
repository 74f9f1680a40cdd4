/*
 * Checks three conversions: civil date to day number, day number back to date, and millisecond
 * timestamp to and from calendar fields. Day 0 and timestamp 0 are both 1 January of year 1, and
 * earlier dates are negative. The expected day numbers come from a second calculation written out
 * here, and the carry and round-trip tests then build on the conversion that it has checked.
 */
#include "korva/core/ko_calendar_internal.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

using korva::CalendarFields;

namespace {

// Day numbers by the year-start rule, written independently of the library's algorithm.
bool Leap(KoInt64 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// For years from 1 on this is the distance from 1 January of year 1 to the year's start: 2000
// gives 1999 * 365 + 499 - 19 + 4 = 730119. For year 0 and earlier it is the same distance as a
// positive count backwards: 366 for year 0 and 731 for year -1.
KoInt64 YearToDay(KoInt64 y) {
    if (y >= 1) return (y - 1) * 365 + (y - 1) / 4 - (y - 1) / 100 + (y - 1) / 400;
    KoInt64 a = -y;
    // The last 1 is the leap day of year 0, which the divisions miss because a is 0 there.
    return (1 - y) * 365 + a / 4 - a / 100 + a / 400 + 1;
}
// Before year 1 the days already gone in the year shorten the backward distance, and the result is
// then negated: 31 December of year 0 gives -(366 - 365) = -1.
KoInt64 ReferenceDays(KoInt64 y, KoInt64 m, KoInt64 d) {
    static const KoInt64 before[2][12] = {{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
                                          {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335}};
    KoInt64 b = before[Leap(y)][m - 1];
    return y >= 1 ? YearToDay(y) + b + d - 1 : -(YearToDay(y) - (b + d - 1));
}

}  // namespace

TEST(KoCalendar, DaysFollowTheYearStartRule) {
    const struct {
        KoInt64 y, m, d;
    } dates[] = {{1, 1, 1},     {1, 12, 31},  {1900, 3, 1},  {2000, 1, 1},    {2000, 2, 29},
                 {2024, 2, 29}, {2300, 1, 1}, {0, 1, 1},     {0, 2, 29},      {0, 12, 31},
                 {-1, 3, 1},    {-100, 3, 1}, {-400, 2, 29}, {-4713, 11, 24}, {9999, 12, 31}};
    for (const auto& c : dates)
        EXPECT_EQ(korva::DaysFromCivil(c.y, c.m, c.d), ReferenceDays(c.y, c.m, c.d))
            << c.y << "-" << c.m << "-" << c.d;
    // Fixed values pin the origin, which a comparison of two calculations alone would not do.
    EXPECT_EQ(korva::DaysFromCivil(1, 1, 1), 0);
    EXPECT_EQ(korva::DaysFromCivil(2000, 1, 1), 730119);  // Julian day 2451545 - 1721426
}

TEST(KoCalendar, OutOfRangeFieldsCarry) {
    const struct {
        KoInt64 y, m, d;
        KoInt64 ey, em, ed;
    } cases[] = {
        {2023, 13, 1, 2024, 1, 1}, {2023, 0, 1, 2022, 12, 1}, {2023, -1, 1, 2022, 11, 1},
        {2023, 25, 1, 2025, 1, 1}, {2023, 1, 32, 2023, 2, 1}, {2024, 3, 0, 2024, 2, 29},
        {0, 0, 0, -1, 11, 30},  // all zero: the day before December of year -1
    };
    // Both sides go through the library, so this shows only that the carry is right; the reference
    // test vouches for the in-range dates.
    for (const auto& c : cases)
        EXPECT_EQ(korva::DaysFromCivil(c.y, c.m, c.d), korva::DaysFromCivil(c.ey, c.em, c.ed))
            << c.y << "-" << c.m << "-" << c.d;
}

TEST(KoCalendar, DayNumbersRoundTrip) {
    for (KoInt64 days = -1000000; days <= 1000000; days += 97) {
        KoInt64 y, m, d;
        korva::CivilFromDays(days, &y, &m, &d);
        ASSERT_GE(m, 1);
        ASSERT_LE(m, 12);
        ASSERT_GE(d, 1);
        ASSERT_LE(d, 31);
        ASSERT_EQ(korva::DaysFromCivil(y, m, d), days) << days;
    }
}

TEST(KoCalendar, TimestampsSplitIntoTheInstantTheyStandFor) {
    const struct {
        KoInt64 t;
        CalendarFields f;
    } cases[] = {
        {0, {1, 1, 1, 0, 0, 0, 0}},
        {-1, {0, 12, 31, 23, 59, 59, 999}},
        {-3660000, {0, 12, 31, 22, 59, 0, 0}},
        {korva::DaysFromCivil(2024, 2, 29) * 86400000 + 45296007, {2024, 2, 29, 12, 34, 56, 7}},
    };
    for (const auto& c : cases) {
        CalendarFields f = korva::SplitTimestamp(c.t);
        EXPECT_EQ((std::array{f.year, f.month, f.day, f.hour, f.minute, f.second, f.millisecond}),
                  (std::array{c.f.year, c.f.month, c.f.day, c.f.hour, c.f.minute, c.f.second,
                              c.f.millisecond}))
            << c.t;
        EXPECT_EQ(korva::ComposeTimestamp(c.f), c.t);
    }
    // The day that holds INT64_MIN begins below the int64 range, so composing must reach the right
    // value although the day's own start has no timestamp.
    for (KoInt64 t :
         {INT64_MIN, INT64_MIN + 1, INT64_MAX, KoInt64{-86400001}, KoInt64{123456789012345}})
        EXPECT_EQ(korva::ComposeTimestamp(korva::SplitTimestamp(t)), t) << t;
}

TEST(KoCalendar, HugeFieldsWrapWithoutOverflow) {
    // Stored fields are untrusted; composing them must stay defined (UBSan checks this).
    CalendarFields f{INT64_MAX, INT64_MIN, INT64_MAX, INT64_MAX, INT64_MIN, INT64_MAX, INT64_MIN};
    (void)korva::ComposeTimestamp(f);
    (void)korva::DaysFromCivil(INT64_MIN, INT64_MAX, INT64_MIN);
    // Fields that fit 32 bits still overflow: this year alone is about 7.8e11 days, or 6.8e19
    // milliseconds.
    CalendarFields g{INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, 0};
    (void)korva::ComposeTimestamp(g);
}
