#pragma once
// Dates and times. Every instant is one signed count of milliseconds since 0001-01-01
// 00:00:00.000 local time on the proleptic Gregorian calendar, years numbered
// astronomically (year 0 is the leap year before year 1; earlier counts are negative).
// KoDateTime is such an instant, KoDate one at midnight, KoTime a duration or a time of day.
//
// Fields are not range-checked: they carry arithmetically, a month outside 1..12 into the
// year (month 13 is January of the next year, month 0 December of the one before), and
// sums beyond 64 bits wrap around. A count splits into fields rounding toward the past,
// so a negative count reads as the instant it stands for (-1 is 0000-12-31 23:59:59.999).

#include "korva/core/ko_object.h"

class KoData;
class KoString;

class KORVA_API KoTime : public KoObject {
public:
    static const KoInt64 Type;  // 0x81f3000

    explicit KoTime(KoInt64 milliseconds);
    explicit KoTime(KoTime* other);
    KoTime(KoInt64 hours, KoInt64 minutes, KoInt64 seconds, KoInt64 milliseconds);
    KoInt64 GetType() const override;

    void Add(KoTime* other);
    void AddHours(KoInt64 n);
    void AddMinutes(KoInt64 n);
    void AddSeconds(KoInt64 n);
    void AddMilliSeconds(KoInt64 n);

    // The time of day the count falls on: hours 0..23, so a count of -1 h reads 23.
    KoInt64 GetHours() const;
    KoInt64 GetMinutes() const;
    KoInt64 GetSeconds() const;
    KoInt64 GetMilliSeconds() const;

    bool GreaterThan(KoTime* other) const;
    bool LessThan(KoTime* other) const;
    bool GreaterThanOrEqual(KoTime* other) const;
    bool LessThanOrEqual(KoTime* other) const;
    bool operator>(const KoTime& other) const { return milliseconds > other.milliseconds; }
    bool operator>=(const KoTime& other) const { return milliseconds >= other.milliseconds; }
    bool operator<(const KoTime& other) const { return milliseconds < other.milliseconds; }
    bool operator<=(const KoTime& other) const { return milliseconds <= other.milliseconds; }
    bool operator==(const KoTime& other) const { return milliseconds == other.milliseconds; }
    // A new object holding the sum; the caller deletes it.
    KoTime* operator+(const KoTime& other) const;

    // HH:MM:SS.mmm (hours modulo 24) in a new string, not a pooled one: give it back with
    // Recycle, which destroys it and nulls the pointer.
    KoString* ToString() const;
    static void Recycle(KoString** text);

private:
    KoInt64 milliseconds;
};

class KORVA_API KoDate : public KoObject {
public:
    static const KoInt64 Type;  // 0x81f4000

    // Calendar rules shared by the family.
    static bool IsLeapYear(KoInt64 year);
    // Days from 0001-01-01 to year-01-01; for a year up to 0 the days from year-01-01 to
    // 0001-01-01, a positive number (366 for year 0).
    static KoInt64 YearToDay(KoInt64 year);
    static KoInt64 DateToMilliseconds(KoInt64 year, KoInt64 month, KoInt64 day);

    KoDate();  // 0001-01-01
    KoDate(KoInt64 year, KoInt64 month, KoInt64 day);
    KoInt64 GetType() const override;

    // As KoDateTime's: the day of month is kept, clamped to the new month's last day.
    void AddYears(KoInt64 n);
    void AddMonths(KoInt64 n);
    void AddDays(KoInt64 n);  // n whole days; the date stays at midnight

    KoInt64 GetDay() const;
    KoInt64 GetMonth() const;
    KoInt64 GetYear() const;

    bool operator>(const KoDate& other) const { return timestamp > other.timestamp; }
    bool operator>=(const KoDate& other) const { return timestamp >= other.timestamp; }
    bool operator<(const KoDate& other) const { return timestamp < other.timestamp; }
    bool operator<=(const KoDate& other) const { return timestamp <= other.timestamp; }
    bool operator==(const KoDate& other) const { return timestamp == other.timestamp; }

private:
    KoInt64 timestamp;
};

class KORVA_API KoDateTime : public KoObject {
public:
    static const KoInt64 Type;  // 0x81f5000

    explicit KoDateTime(KoInt64 timestamp);
    explicit KoDateTime(KoDateTime* other);
    KoDateTime(KoInt64 year, KoInt64 month, KoInt64 day, KoInt64 hour, KoInt64 minute,
               KoInt64 second, KoInt64 millisecond);
    // The 32-byte data form, or its first 28 bytes (millisecond 0). A buffer of any other
    // size, an empty one included, is read as no date: the count is 0 (0001-01-01
    // 00:00:00.000) and nothing throws. Null throws NullPointer.
    explicit KoDateTime(KoData* data);
    KoInt64 GetType() const override;

    void Set(KoInt64 timestamp);
    void Set(KoInt64 year, KoInt64 month, KoInt64 day, KoInt64 hour, KoInt64 minute, KoInt64 second,
             KoInt64 millisecond);
    KoInt64 ToTimestamp() const { return timestamp; }
    void Add(KoDateTime* other);

    // Years and months keep the day of month, clamped to the new month's last day, and the
    // time of day (2023-01-31 plus one month is 2023-02-28). The static forms return the
    // moved count.
    void AddYears(KoInt64 n);
    void AddMonths(KoInt64 n);
    void AddDays(KoInt64 n);
    static KoInt64 AddYears(KoInt64 timestamp, KoInt64 n);
    static KoInt64 AddMonths(KoInt64 timestamp, KoInt64 n);
    static KoInt64 AddDays(KoInt64 timestamp, KoInt64 n);
    void AddHours(KoInt64 n);
    void AddMinutes(KoInt64 n);
    void AddSeconds(KoInt64 n);
    void AddMilliSeconds(KoInt64 n);

    KoInt64 GetYear() const;
    KoInt64 GetMonth() const;
    KoInt64 GetDay() const;
    static KoInt64 GetYear(KoInt64 timestamp);
    static KoInt64 GetMonth(KoInt64 timestamp);
    static KoInt64 GetDay(KoInt64 timestamp);
    KoInt64 GetHours() const;
    KoInt64 GetMinutes() const;
    KoInt64 GetSeconds() const;
    KoInt64 GetMilliSeconds() const;
    KoInt64 DayOfWeek() const;  // 0 Sunday .. 6 Saturday; 0001-01-01 is a Monday
    KoInt64 TotalDay() const;   // whole days in the magnitude of the count
    bool IsLeapYear() const;
    KoInt64 GetJDN() const;  // the Julian day number, which changes at noon

    bool operator>(const KoDateTime& other) const { return timestamp > other.timestamp; }
    bool operator>=(const KoDateTime& other) const { return timestamp >= other.timestamp; }
    bool operator<(const KoDateTime& other) const { return timestamp < other.timestamp; }
    bool operator<=(const KoDateTime& other) const { return timestamp <= other.timestamp; }
    bool operator==(const KoDateTime& other) const { return timestamp == other.timestamp; }

    // Data form: eight little-endian int32 {7, year, month, day, hour, minute, second,
    // millisecond}. The first form returns a pooled buffer; the second sets out to 32 bytes.
    KoData* ToData() const;
    void ToData(KoData* out) const;
    // YYYY-MM-DD HH:MM:SS, then .mmm when the millisecond is not 0; a year before 1 is
    // written "BC. " and its magnitude. The first form returns a pooled string; the second
    // appends to out.
    KoString* ToString() const;
    void ToString(KoString* out) const;
    // Give a ToData/ToString result back and null the pointer; one that an owner holds
    // locked is only let go.
    static void Recycle(KoData** data);
    static void Recycle(KoString** text);

private:
    KoInt64 timestamp;
};
