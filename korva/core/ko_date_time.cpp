#include "korva/core/ko_date_time.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "korva/core/ko_calendar_internal.h"
#include "korva/core/ko_convert.h"
#include "korva/core/ko_convert_internal.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_data_factory.h"
#include "korva/core/ko_date_time_internal.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/korva.h"
#include "korva/os/os_system.h"

using korva::CalendarFields;
using korva::MillisecondsPerDay;

namespace {

// Counts and fields may come from files far out of range: sums wrap instead of overflowing.
KoInt64 WrapAdd(KoInt64 a, KoInt64 b) {
    return static_cast<KoInt64>(static_cast<KoUInt64>(a) + static_cast<KoUInt64>(b));
}
KoInt64 WrapMul(KoInt64 a, KoInt64 b) {
    return static_cast<KoInt64>(static_cast<KoUInt64>(a) * static_cast<KoUInt64>(b));
}

// Quotient rounded toward minus infinity, with the remainder 0..b-1 (b > 0).
KoInt64 FloorDiv(KoInt64 a, KoInt64 b, KoInt64* rest) {
    KoInt64 q = a / b, r = a % b;
    if (r < 0) {
        r += b;
        --q;
    }
    *rest = r;
    return q;
}

constexpr KoInt64 DaysInMonth[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                        {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};

[[noreturn]] void ThrowNull(const char* className, const char* methodName) {
    throw korva::Frame(KoExceptionFactory::CreateException(KoExceptionCode::NullPointer), className,
                       methodName);
}

// Moves a count by whole years and months, keeping the time of day and the day of month
// clamped to the last day of the month it lands in.
KoInt64 MoveMonths(KoInt64 t, KoInt64 years, KoInt64 months) {
    CalendarFields f = korva::SplitTimestamp(t);
    KoInt64 year = WrapAdd(WrapAdd(f.year, years), months / 12);
    KoInt64 month = f.month - 1 + months % 12;  // -11..22
    if (month < 0) {
        month += 12;
        year = WrapAdd(year, -1);
    } else if (month >= 12) {
        month -= 12;
        year = WrapAdd(year, 1);
    }
    f.year = year;
    f.month = month + 1;
    KoInt64 last = DaysInMonth[KoDate::IsLeapYear(year) ? 1 : 0][month];
    if (f.day > last) f.day = last;
    return korva::ComposeTimestamp(f);
}

// One number in at least `digits` digits with leading zeros; a negative one gets "-" first.
char* PutDigits(char* at, char* end, KoInt64 value, int digits) {
    KoUInt64 magnitude =
        value < 0 ? 0 - static_cast<KoUInt64>(value) : static_cast<KoUInt64>(value);
    if (value < 0) *at++ = '-';
    char digitsBuffer[24];
    char* last = std::to_chars(digitsBuffer, digitsBuffer + sizeof(digitsBuffer), magnitude).ptr;
    for (KoInt64 n = last - digitsBuffer; n < digits && at < end; ++n) *at++ = '0';
    for (char* p = digitsBuffer; p < last && at < end; ++p) *at++ = *p;
    return at;
}

}  // namespace

// KoTime

const KoInt64 KoTime::Type = 0x81f3000;

KoTime::KoTime(KoInt64 ms) : milliseconds(ms) {}

KoTime::KoTime(KoTime* other) {
    if (!other) ThrowNull("KoTime", "KoTime");
    milliseconds = other->milliseconds;
}

KoTime::KoTime(KoInt64 hours, KoInt64 minutes, KoInt64 seconds, KoInt64 ms) {
    CalendarFields f;  // 0001-01-01, day 0: only the clock fields count
    f.hour = hours;
    f.minute = minutes;
    f.second = seconds;
    f.millisecond = ms;
    milliseconds = korva::ComposeTimestamp(f);
}

KoInt64 KoTime::GetType() const { return Type; }

void KoTime::Add(KoTime* other) {
    if (!other) ThrowNull("KoTime", "Add");
    milliseconds = WrapAdd(milliseconds, other->milliseconds);
}
void KoTime::AddHours(KoInt64 n) { milliseconds = WrapAdd(milliseconds, WrapMul(n, 3600000)); }
void KoTime::AddMinutes(KoInt64 n) { milliseconds = WrapAdd(milliseconds, WrapMul(n, 60000)); }
void KoTime::AddSeconds(KoInt64 n) { milliseconds = WrapAdd(milliseconds, WrapMul(n, 1000)); }
void KoTime::AddMilliSeconds(KoInt64 n) { milliseconds = WrapAdd(milliseconds, n); }

// The same split as the date fields, so a time of day and a date-time always agree.
KoInt64 KoTime::GetHours() const { return korva::SplitTimestamp(milliseconds).hour; }
KoInt64 KoTime::GetMinutes() const { return korva::SplitTimestamp(milliseconds).minute; }
KoInt64 KoTime::GetSeconds() const { return korva::SplitTimestamp(milliseconds).second; }
KoInt64 KoTime::GetMilliSeconds() const { return korva::SplitTimestamp(milliseconds).millisecond; }

bool KoTime::GreaterThan(KoTime* other) const {
    if (!other) ThrowNull("KoTime", "GreaterThan");
    return *this > *other;
}
bool KoTime::LessThan(KoTime* other) const {
    if (!other) ThrowNull("KoTime", "LessThan");
    return *this < *other;
}
bool KoTime::GreaterThanOrEqual(KoTime* other) const {
    if (!other) ThrowNull("KoTime", "GreaterThanOrEqual");
    return *this >= *other;
}
bool KoTime::LessThanOrEqual(KoTime* other) const {
    if (!other) ThrowNull("KoTime", "LessThanOrEqual");
    return *this <= *other;
}

KoTime* KoTime::operator+(const KoTime& other) const {
    return new KoTime(WrapAdd(milliseconds, other.milliseconds));
}

KoString* KoTime::ToString() const {
    CalendarFields f = korva::SplitTimestamp(milliseconds);
    char buffer[32];
    char* end = buffer + sizeof(buffer) - 1;
    char* at = PutDigits(buffer, end, f.hour, 2);
    *at++ = ':';
    at = PutDigits(at, end, f.minute, 2);
    *at++ = ':';
    at = PutDigits(at, end, f.second, 2);
    *at++ = '.';
    at = PutDigits(at, end, f.millisecond, 3);
    *at = '\0';
    return new KoString(buffer);
}

void KoTime::Recycle(KoString** text) {
    if (!text || !*text) return KorvaAssert(false);
    if ((*text)->IsDisposable()) delete *text;
    *text = nullptr;
}

// KoDate

const KoInt64 KoDate::Type = 0x81f4000;

bool KoDate::IsLeapYear(KoInt64 year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

KoInt64 KoDate::YearToDay(KoInt64 year) {
    KoInt64 days = korva::DaysFromCivil(year, 1, 1);
    return year >= 1 ? days : WrapMul(days, -1);
}

KoInt64 KoDate::DateToMilliseconds(KoInt64 year, KoInt64 month, KoInt64 day) {
    return WrapMul(korva::DaysFromCivil(year, month, day), MillisecondsPerDay);
}

KoDate::KoDate() : timestamp(0) {}
KoDate::KoDate(KoInt64 year, KoInt64 month, KoInt64 day)
    : timestamp(DateToMilliseconds(year, month, day)) {}

KoInt64 KoDate::GetType() const { return Type; }

void KoDate::AddYears(KoInt64 n) { timestamp = MoveMonths(timestamp, n, 0); }
void KoDate::AddMonths(KoInt64 n) { timestamp = MoveMonths(timestamp, 0, n); }
void KoDate::AddDays(KoInt64 n) { timestamp = KoDateTime::AddDays(timestamp, n); }

KoInt64 KoDate::GetDay() const { return KoDateTime::GetDay(timestamp); }
KoInt64 KoDate::GetMonth() const { return KoDateTime::GetMonth(timestamp); }
KoInt64 KoDate::GetYear() const { return KoDateTime::GetYear(timestamp); }

// KoDateTime

const KoInt64 KoDateTime::Type = 0x81f5000;

namespace {
constexpr KoInt64 DataBytes = 32;
constexpr KoInt64 ShortDataBytes = 28;  // the form without the millisecond
constexpr KoInt32 DataFields = 7;
}  // namespace

KoDateTime::KoDateTime(KoInt64 t) : timestamp(t) {}

KoDateTime::KoDateTime(KoDateTime* other) {
    if (!other) ThrowNull("KoDateTime", "KoDateTime");
    timestamp = other->timestamp;
}

KoDateTime::KoDateTime(KoInt64 year, KoInt64 month, KoInt64 day, KoInt64 hour, KoInt64 minute,
                       KoInt64 second, KoInt64 millisecond) {
    Set(year, month, day, hour, minute, second, millisecond);
}

KoDateTime::KoDateTime(KoData* data) : timestamp(0) {
    if (!data) ThrowNull("KoDateTime", "KoDateTime");
    KoInt64 size = data->GetSize();
    // Only the two data forms are dates; a buffer of another size (an empty date slot of
    // the database among them) is no date and leaves the count at 0.
    if (size != DataBytes && size != ShortDataBytes) return;
    Set(data->GetValueInt32(1), data->GetValueInt32(2), data->GetValueInt32(3),
        data->GetValueInt32(4), data->GetValueInt32(5), data->GetValueInt32(6),
        size == DataBytes ? data->GetValueInt32(7) : 0);
}

KoInt64 KoDateTime::GetType() const { return Type; }

void KoDateTime::Set(KoInt64 t) { timestamp = t; }

void KoDateTime::Set(KoInt64 year, KoInt64 month, KoInt64 day, KoInt64 hour, KoInt64 minute,
                     KoInt64 second, KoInt64 millisecond) {
    CalendarFields f;
    f.year = year;
    f.month = month;
    f.day = day;
    f.hour = hour;
    f.minute = minute;
    f.second = second;
    f.millisecond = millisecond;
    timestamp = korva::ComposeTimestamp(f);
}

void KoDateTime::Add(KoDateTime* other) {
    if (!other) ThrowNull("KoDateTime", "Add");
    timestamp = WrapAdd(timestamp, other->timestamp);
}

void KoDateTime::AddYears(KoInt64 n) { timestamp = AddYears(timestamp, n); }
void KoDateTime::AddMonths(KoInt64 n) { timestamp = AddMonths(timestamp, n); }
void KoDateTime::AddDays(KoInt64 n) { timestamp = AddDays(timestamp, n); }
KoInt64 KoDateTime::AddYears(KoInt64 t, KoInt64 n) { return MoveMonths(t, n, 0); }
KoInt64 KoDateTime::AddMonths(KoInt64 t, KoInt64 n) { return MoveMonths(t, 0, n); }
KoInt64 KoDateTime::AddDays(KoInt64 t, KoInt64 n) {
    return WrapAdd(t, WrapMul(n, MillisecondsPerDay));
}
void KoDateTime::AddHours(KoInt64 n) { timestamp = WrapAdd(timestamp, WrapMul(n, 3600000)); }
void KoDateTime::AddMinutes(KoInt64 n) { timestamp = WrapAdd(timestamp, WrapMul(n, 60000)); }
void KoDateTime::AddSeconds(KoInt64 n) { timestamp = WrapAdd(timestamp, WrapMul(n, 1000)); }
void KoDateTime::AddMilliSeconds(KoInt64 n) { timestamp = WrapAdd(timestamp, n); }

KoInt64 KoDateTime::GetYear() const { return GetYear(timestamp); }
KoInt64 KoDateTime::GetMonth() const { return GetMonth(timestamp); }
KoInt64 KoDateTime::GetDay() const { return GetDay(timestamp); }
KoInt64 KoDateTime::GetYear(KoInt64 t) { return korva::SplitTimestamp(t).year; }
KoInt64 KoDateTime::GetMonth(KoInt64 t) { return korva::SplitTimestamp(t).month; }
KoInt64 KoDateTime::GetDay(KoInt64 t) { return korva::SplitTimestamp(t).day; }
KoInt64 KoDateTime::GetHours() const { return korva::SplitTimestamp(timestamp).hour; }
KoInt64 KoDateTime::GetMinutes() const { return korva::SplitTimestamp(timestamp).minute; }
KoInt64 KoDateTime::GetSeconds() const { return korva::SplitTimestamp(timestamp).second; }
KoInt64 KoDateTime::GetMilliSeconds() const { return korva::SplitTimestamp(timestamp).millisecond; }

KoInt64 KoDateTime::DayOfWeek() const {
    KoInt64 rest, weekday;
    FloorDiv(FloorDiv(timestamp, MillisecondsPerDay, &rest) + 1, 7, &weekday);
    return weekday;
}

KoInt64 KoDateTime::TotalDay() const {
    KoUInt64 magnitude =
        timestamp < 0 ? 0 - static_cast<KoUInt64>(timestamp) : static_cast<KoUInt64>(timestamp);
    return static_cast<KoInt64>(magnitude / MillisecondsPerDay);
}

bool KoDateTime::IsLeapYear() const { return KoDate::IsLeapYear(GetYear()); }

KoInt64 KoDateTime::GetJDN() const {
    // Day 0 is Julian day 1721425 until noon and 1721426 from noon on.
    KoInt64 rest;
    KoInt64 days = FloorDiv(timestamp, MillisecondsPerDay, &rest);
    return days + 1721425 + (rest >= MillisecondsPerDay / 2 ? 1 : 0);
}

void KoDateTime::ToData(KoData* out) const {
    if (!out) ThrowNull("KoDateTime", "ToData");
    out->NewSize(DataBytes);
    if (out->GetSize() != DataBytes)
        throw korva::Frame(KoExceptionFactory::CreateException(korva::LastErrorCode()),
                           "KoDateTime", "ToData", korva::Arg("KoInt64", timestamp));
    // Every field of a 64-bit count fits 32 bits: its year lies within +-300 million.
    CalendarFields f = korva::SplitTimestamp(timestamp);
    const KoInt64 fields[] = {DataFields, f.year,   f.month,  f.day,
                              f.hour,     f.minute, f.second, f.millisecond};
    for (KoInt64 i = 0; i < 8; ++i) out->SetValueInt32(i, static_cast<KoInt32>(fields[i]));
}

KoData* KoDateTime::ToData() const {
    KoData* data = KoDataFactory::CreateData();
    try {
        ToData(data);
    } catch (KoException*) {
        KoDataFactory::Recycle(&data);
        throw;
    }
    return data;
}

void KoDateTime::ToString(KoString* out) const {
    if (!out) ThrowNull("KoDateTime", "ToString");
    CalendarFields f = korva::SplitTimestamp(timestamp);
    char buffer[64];
    char* end = buffer + sizeof(buffer) - 1;
    char* at = buffer;
    if (f.year < 0) {
        for (const char* p = "BC. "; *p; ++p) *at++ = *p;
        at = PutDigits(at, end, -f.year, 4);
    } else {
        at = PutDigits(at, end, f.year, 4);
    }
    *at++ = '-';
    at = PutDigits(at, end, f.month, 2);
    *at++ = '-';
    at = PutDigits(at, end, f.day, 2);
    *at++ = ' ';
    at = PutDigits(at, end, f.hour, 2);
    *at++ = ':';
    at = PutDigits(at, end, f.minute, 2);
    *at++ = ':';
    at = PutDigits(at, end, f.second, 2);
    if (f.millisecond != 0) {
        *at++ = '.';
        at = PutDigits(at, end, f.millisecond, 3);
    }
    *at = '\0';
    out->Append(buffer);
}

KoString* KoDateTime::ToString() const {
    return korva::PooledString([this](KoString* text) { ToString(text); });
}

void KoDateTime::Recycle(KoData** data) {
    if (!data || !*data) return KorvaAssert(false);
    if ((*data)->IsDisposable())
        KoDataFactory::Recycle(data);
    else
        *data = nullptr;
}

void KoDateTime::Recycle(KoString** text) {
    if (!text || !*text) return KorvaAssert(false);
    if ((*text)->IsDisposable())
        KoStringFactory::Recycle(text);
    else
        *text = nullptr;
}

// The text reader

namespace {

struct Piece {
    const KoWChar* at = nullptr;
    KoInt64 n = 0;  // code units
};

// Splits at a separator, as many pieces as separators plus one (empty ones included);
// returns the count, filling at most `room` pieces.
KoInt64 SplitAt(Piece text, KoWChar separator, Piece* pieces, KoInt64 room) {
    KoInt64 count = 0, start = 0;
    for (KoInt64 i = 0; i <= text.n; ++i) {
        if (i < text.n && text.at[i] != separator) continue;
        if (count < room) pieces[count] = {text.at + start, i - start};
        ++count;
        start = i + 1;
    }
    return count;
}

// The forms the writers give a year before year 0: KoDateTime's "BC. " and the year's
// magnitude, and the data form's padding zeros in front of the minus ("000-1-07-01").
constexpr std::u16string_view BeforeYearZero = u"BC. ";
constexpr std::u16string_view DataFormMinus = u"000-";

bool StartsWith(Piece p, std::u16string_view prefix) {
    return std::u16string_view(p.at, static_cast<std::size_t>(p.n)).starts_with(prefix);
}
Piece After(Piece p, std::u16string_view prefix) {
    auto n = static_cast<KoInt64>(prefix.size());
    return {p.at + n, p.n - n};
}

[[noreturn]] void ThrowInvalid() {
    throw KoExceptionFactory::CreateException(
        u"Invalid datetime", static_cast<KoUInt64>(KoExceptionCode::ArgumentOutOfRange));
}

// Decimal digits only, at least one: text that is no number is refused, never read as
// some other number.
void Digits(Piece p) {
    if (p.n == 0) ThrowInvalid();
    for (KoInt64 i = 0; i < p.n; ++i)
        if (p.at[i] < u'0' || p.at[i] > u'9') ThrowInvalid();
}

// A field's value must fit the int32 of the data form.
KoInt64 Field(Piece p) {
    Digits(p);
    KoInt64 value = 0;
    for (KoInt64 i = 0; i < p.n; ++i) {
        value = value * 10 + (p.at[i] - u'0');
        if (value > std::numeric_limits<KoInt32>::max()) ThrowInvalid();
    }
    return value;
}

// Digits after the point are a fraction of a second: ".5" is 500 ms, ".05" 50 ms; digits
// after the third are dropped.
KoInt64 ReadMilliseconds(Piece p) {
    Digits(p);
    KoInt64 value = 0;
    for (KoInt64 i = 0; i < 3; ++i) value = value * 10 + (i < p.n ? p.at[i] - u'0' : 0);
    return value;
}

// A sum of fields is worked out in 128 bits: a text may name an instant beyond the count's
// range, which is no instant at all, where the count's own arithmetic would wrap it round
// to another one.
using Wide = __int128;

KoInt64 CountOrRefused(Wide count) {
    if (count < std::numeric_limits<KoInt64>::min() || count > std::numeric_limits<KoInt64>::max())
        ThrowInvalid();
    return static_cast<KoInt64>(count);
}

// The count of the fields, refused beyond the range. Every field fits an int32, so the
// day number and the time of day are exact in 64 bits.
KoInt64 ComposeOrRefuse(KoInt64 year, KoInt64 month, KoInt64 day, KoInt64 hour, KoInt64 minute,
                        KoInt64 second, KoInt64 millisecond) {
    KoInt64 days = korva::DaysFromCivil(year, month, day);
    KoInt64 clock = ((hour * 60 + minute) * 60 + second) * 1000 + millisecond;
    return CountOrRefused(Wide{days} * MillisecondsPerDay + clock);
}

// The local count of the instant whose UTC fields gave the count t; refused when the local
// time of that instant lies beyond the range.
KoInt64 LocalFromUtc(KoInt64 t) {
    const KoInt64 unixEpochSeconds = KoDate::DateToMilliseconds(1970, 1, 1) / 1000;
    KoInt64 rest;
    KoInt64 seconds = FloorDiv(t, 1000, &rest) - unixEpochSeconds;
    return CountOrRefused(Wide{t} + Wide{korva::os::LocalOffsetSeconds(seconds)} * 1000);
}

}  // namespace

namespace korva {

KoInt64 ReadDateTimeText(const KoWChar* text, KoInt64 bytes) {
    // A string's text may sit at an odd address: read an aligned copy.
    std::u16string units(static_cast<std::size_t>(text && bytes > 0 ? bytes / 2 : 0), u'\0');
    if (!units.empty()) std::memcpy(units.data(), text, units.size() * 2);
    Piece whole{units.data(), static_cast<KoInt64>(units.size())};
    bool beforeYearZero = StartsWith(whole, BeforeYearZero);
    if (beforeYearZero) whole = After(whole, BeforeYearZero);
    Piece blanks[2];
    KoInt64 blankCount = SplitAt(whole, u' ', blanks, 2);

    // The date and the time either side of a blank, or of the ISO "T".
    Piece ymd = blanks[0], time{nullptr, 0};
    bool hasTime = blankCount >= 2;
    if (hasTime) time = blanks[1];
    Piece iso[2];
    KoInt64 isoParts = SplitAt(blanks[0], u'T', iso, 2);
    if (isoParts > 2) ThrowInvalid();
    if (isoParts == 2) {
        // An ISO time ends the text: what follows a blank after it would be dropped unread.
        if (hasTime) ThrowInvalid();
        ymd = iso[0];
        time = iso[1];
        hasTime = true;
    }
    // A trailing Z names UTC.
    bool utc = hasTime && time.n > 0 && time.at[time.n - 1] == u'Z';
    if (utc) time.n--;

    Piece date[3];
    if (!beforeYearZero && ymd.n > 0 && ymd.at[0] == u'-') {
        beforeYearZero = true;
        ymd = {ymd.at + 1, ymd.n - 1};
    } else if (!beforeYearZero && StartsWith(ymd, DataFormMinus) &&
               SplitAt(After(ymd, DataFormMinus), u'-', date, 3) == 3) {
        // A date of year 0 ("000-12-31") has a piece fewer.
        beforeYearZero = true;
        ymd = After(ymd, DataFormMinus);
    }
    if (SplitAt(ymd, u'-', date, 3) != 3) ThrowInvalid();
    KoInt64 year = Field(date[0]), month = Field(date[1]), day = Field(date[2]);
    if (beforeYearZero) year = -year;
    // The calendar tables know twelve months; a text naming another is not a date.
    if (month < 1 || month > 12) ThrowInvalid();

    KoInt64 hour = 0, minute = 0, second = 0, millisecond = 0;
    if (hasTime) {
        Piece clock[3];
        if (SplitAt(time, u':', clock, 3) != 3) ThrowInvalid();
        hour = Field(clock[0]);
        minute = Field(clock[1]);
        Piece seconds[2];
        KoInt64 pieces = SplitAt(clock[2], u'.', seconds, 2);
        if (pieces > 2) ThrowInvalid();
        second = Field(seconds[0]);
        if (pieces == 2) millisecond = ReadMilliseconds(seconds[1]);
    }
    KoInt64 t = ComposeOrRefuse(year, month, day, hour, minute, second, millisecond);
    return utc ? LocalFromUtc(t) : t;
}

}  // namespace korva
