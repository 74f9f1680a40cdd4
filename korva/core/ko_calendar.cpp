#include "korva/core/ko_calendar_internal.h"

namespace korva {

namespace {

// Fields read from files may be far out of range; the sums wrap instead of overflowing.
KoInt64 WrapAdd(KoInt64 a, KoInt64 b) {
    return static_cast<KoInt64>(static_cast<KoUInt64>(a) + static_cast<KoUInt64>(b));
}
KoInt64 WrapMul(KoInt64 a, KoInt64 b) {
    return static_cast<KoInt64>(static_cast<KoUInt64>(a) * static_cast<KoUInt64>(b));
}

// Quotient rounded toward minus infinity and the remainder 0..b-1 (b > 0), without a
// product that could overflow.
void FloorDivMod(KoInt64 a, KoInt64 b, KoInt64* q, KoInt64* r) {
    *q = a / b;
    *r = a % b;
    if (*r < 0) {
        *r += b;
        --*q;
    }
}

constexpr KoInt64 DaysPer400Years = 146097;
// The computation counts from 0000-03-01, so that a leap day ends its year; that day lies
// 306 days before 0001-01-01.
constexpr KoInt64 MarchZeroToEpoch = 306;

}  // namespace

KoInt64 DaysFromCivil(KoInt64 year, KoInt64 month, KoInt64 day) {
    // Month 1..12 in a year moved by the months beyond it (no step overflows).
    KoInt64 carry = month / 12;
    KoInt64 m = month % 12;
    if (m <= 0) {
        m += 12;
        --carry;
    }
    KoInt64 y = WrapAdd(year, carry);
    if (m <= 2) y = WrapAdd(y, -1);
    KoInt64 era, yoe;  // yoe 0..399
    FloorDivMod(y, 400, &era, &yoe);
    KoInt64 doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5;  // 0..305
    KoInt64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;    // 0..146096
    KoInt64 days = WrapAdd(WrapMul(era, DaysPer400Years), doe - MarchZeroToEpoch);
    return WrapAdd(days, WrapAdd(day, -1));
}

void CivilFromDays(KoInt64 days, KoInt64* year, KoInt64* month, KoInt64* day) {
    KoInt64 z = WrapAdd(days, MarchZeroToEpoch);
    KoInt64 era, doe;  // doe 0..146096
    FloorDivMod(z, DaysPer400Years, &era, &doe);
    KoInt64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // 0..399
    KoInt64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // 0..365
    KoInt64 mp = (5 * doy + 2) / 153;                                     // 0..11 from March
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = era * 400 + yoe + (*month <= 2 ? 1 : 0);
}

KoInt64 ComposeTimestamp(const CalendarFields& f) {
    KoInt64 days = DaysFromCivil(f.year, f.month, f.day);
    KoInt64 clock = WrapAdd(WrapMul(f.hour, 60), f.minute);
    clock = WrapAdd(WrapMul(clock, 60), f.second);
    clock = WrapAdd(WrapMul(clock, 1000), f.millisecond);
    return WrapAdd(WrapMul(days, MillisecondsPerDay), clock);
}

CalendarFields SplitTimestamp(KoInt64 t) {
    KoInt64 days, rest;
    FloorDivMod(t, MillisecondsPerDay, &days, &rest);
    CalendarFields f;
    CivilFromDays(days, &f.year, &f.month, &f.day);
    f.hour = rest / 3600000;
    f.minute = rest / 60000 % 60;
    f.second = rest / 1000 % 60;
    f.millisecond = rest % 1000;
    return f;
}

}  // namespace korva
