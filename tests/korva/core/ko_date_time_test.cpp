/*
 * Tests dates and times kept as a signed count of milliseconds from 0001-01-01 00:00:00, in a
 * calendar that has a year 0. The tables send fields through the constructor into a count and back
 * through the getters, and check calendar rules, clamped month steps, comparison and time
 * arithmetic. Text is read by ReadDateTimeText and written by ToString, and the two are held to be
 * inverses up to both ends of the 64-bit range. The tests that read UTC text change the process's
 * time zone, so they must put the former one back before they end. Strings and buffers returned by
 * pointer are given back through Recycle.
 */
#include "korva/core/ko_date_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "korva/core/ko_calendar_internal.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_data_value.h"
#include "korva/core/ko_date_time_internal.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"

namespace {

// Returns the code of a thrown KoException, or 0 for none. The message is copied out on request
// before Recycle, because it belongs to the exception object.
template <class F>
KoInt64 ThrownCode(F&& f, std::u16string* message = nullptr) {
    try {
        f();
    } catch (KoException* e) {
        KoInt64 code = e->GetCode();
        if (message) *message = std::u16string(e->GetMsg()->GetPointer(), e->GetMsg()->GetLength());
        KoExceptionFactory::Recycle(&e);
        return code;
    }
    return 0;
}

std::u16string Text(KoString* s) { return std::u16string(s->GetPointer(), s->GetLength()); }

struct Fields {
    KoInt64 y, mo, d, h, mi, s, ms;
};

KoDateTime Make(const Fields& f) { return KoDateTime(f.y, f.mo, f.d, f.h, f.mi, f.s, f.ms); }

void ExpectFields(const KoDateTime& t, const Fields& f) {
    EXPECT_EQ(t.GetYear(), f.y);
    EXPECT_EQ(t.GetMonth(), f.mo);
    EXPECT_EQ(t.GetDay(), f.d);
    EXPECT_EQ(t.GetHours(), f.h);
    EXPECT_EQ(t.GetMinutes(), f.mi);
    EXPECT_EQ(t.GetSeconds(), f.s);
    EXPECT_EQ(t.GetMilliSeconds(), f.ms);
}

// Copies the characters before the string is given back, so the result does not depend on the
// recycled object.
std::u16string DateTimeText(const KoDateTime& t) {
    KoString* s = t.ToString();
    std::u16string text = Text(s);
    KoDateTime::Recycle(&s);
    return text;
}

// The reader takes its length in bytes, hence two for each UTF-16 unit.
KoInt64 Read(const std::u16string& text) {
    return korva::ReadDateTimeText(text.data(), static_cast<KoInt64>(text.size() * 2));
}

// Milliseconds in a day: 24 * 60 * 60 * 1000.
constexpr KoInt64 Day = 86400000;

}  // namespace

TEST(KoDateTime, FieldsRoundTripThroughTheCount) {
    const struct {
        Fields f;
        KoInt64 count;  // -1: not checked
    } cases[] = {
        {{1, 1, 1, 0, 0, 0, 0}, 0},
        {{2000, 1, 1, 0, 0, 0, 0}, 63082281600000},
        {{2000, 2, 29, 23, 59, 59, 999}, -1},
        {{1900, 2, 28, 0, 0, 0, 0}, -1},
        {{1900, 3, 1, 0, 0, 0, 0}, -1},
        {{2024, 2, 29, 12, 34, 56, 7}, -1},
        {{2300, 1, 1, 0, 0, 0, 0}, -1},
        {{9999, 12, 31, 23, 59, 59, 999}, -1},
        {{0, 2, 29, 6, 0, 0, 0}, -1},
        {{0, 12, 31, 23, 59, 59, 999}, -1},
        {{-1, 1, 1, 0, 0, 0, 0}, -(365 + 366) * Day},
        {{-100, 3, 1, 1, 2, 3, 4}, -1},
    };
    // Year 0 is a leap year, so the first day of year -1 lies 365 + 366 = 731 days before the
    // epoch.
    for (const auto& c : cases) {
        KoDateTime t = Make(c.f);
        SCOPED_TRACE(c.f.y * 10000 + c.f.mo * 100 + c.f.d);
        // The marker -1 is also the true count of 0000-12-31 23:59:59.999. That row still has its
        // fields checked, and the count -1 is built directly after the loop.
        if (c.count != -1) {
            EXPECT_EQ(t.ToTimestamp(), c.count);
        }
        ExpectFields(t, c.f);
        // The date alone must give the same count as midnight of that day.
        EXPECT_EQ(KoDate::DateToMilliseconds(c.f.y, c.f.mo, c.f.d),
                  KoDateTime(c.f.y, c.f.mo, c.f.d, 0, 0, 0, 0).ToTimestamp());
        EXPECT_EQ(KoDateTime::GetYear(t.ToTimestamp()), c.f.y);
    }
    // A count before the epoch splits toward the past, the same way for every getter.
    ExpectFields(KoDateTime(KoInt64{-1}), {0, 12, 31, 23, 59, 59, 999});
}

TEST(KoDateTime, CalendarRules) {
    const struct {
        KoInt64 year;
        bool leap;
        // Days between the epoch and the year's first day, given as a positive distance on both
        // sides: 365 for year 2, 366 for year 0, and 366 + 365 = 731 for year -1. Here -1 means
        // not checked.
        KoInt64 yearToDay;
    } years[] = {{1, false, 0},     {2, false, 365}, {2000, true, 730119}, {1900, false, 693595},
                 {2024, true, -1},  {0, true, 366},  {-1, false, 731},     {-4, true, 1827},
                 {-100, false, -1}, {-400, true, -1}};
    for (const auto& c : years) {
        EXPECT_EQ(KoDate::IsLeapYear(c.year), c.leap) << c.year;
        if (c.yearToDay != -1) {
            EXPECT_EQ(KoDate::YearToDay(c.year), c.yearToDay) << c.year;
        }
        EXPECT_EQ(KoDateTime(c.year, 6, 1, 0, 0, 0, 0).IsLeapYear(), c.leap) << c.year;
    }

    const struct {
        Fields f;
        // Weekdays count from Sunday as 0, so 0001-01-01, a Monday, is 1. The Julian day number
        // changes at noon: 2000-01-01 gives 2451544 until 11:59:59.999 and 2451545 from 12:00.
        KoInt64 weekday, jdn;
    } days[] = {
        {{1, 1, 1, 0, 0, 0, 0}, 1, 1721425},         {{1, 1, 1, 12, 0, 0, 0}, 1, 1721426},
        {{2024, 2, 29, 0, 0, 0, 0}, 4, 2460369},     {{2000, 1, 1, 12, 0, 0, 0}, 6, 2451545},
        {{2000, 1, 1, 11, 59, 59, 999}, 6, 2451544}, {{0, 12, 31, 0, 0, 0, 0}, 0, 1721424},
    };
    for (const auto& c : days) {
        KoDateTime t = Make(c.f);
        EXPECT_EQ(t.DayOfWeek(), c.weekday) << c.f.y;
        EXPECT_EQ(t.GetJDN(), c.jdn) << c.f.y;
    }
    // One day and one millisecond before the epoch counts as 1: the distance is positive and the
    // part day is dropped.
    EXPECT_EQ(KoDateTime(KoInt64{-Day - 1}).TotalDay(), 1);
    // The distance is still positive for the lowest count, although the negated count itself would
    // not fit in a KoInt64.
    EXPECT_EQ(KoDateTime(KoInt64{INT64_MIN}).TotalDay(), 106751991167);

    // A month outside 1..12 carries into the year; days run on.
    EXPECT_EQ(KoDateTime(2023, 13, 1, 0, 0, 0, 0), KoDateTime(2024, 1, 1, 0, 0, 0, 0));
    EXPECT_EQ(KoDateTime(2023, 0, 1, 0, 0, 0, 0), KoDateTime(2022, 12, 1, 0, 0, 0, 0));
    // February 2023 has 28 days, so day 29 is March 1, and hour 24 moves it on to March 2.
    EXPECT_EQ(KoDateTime(2023, 2, 29, 24, 0, 0, 0), KoDateTime(2023, 3, 2, 0, 0, 0, 0));
}

TEST(KoDateTime, YearsAndMonthsKeepTheDayClamped) {
    enum Unit { Years, Months };
    const struct {
        Fields from;
        Unit unit;
        KoInt64 n;
        Fields to;
    } cases[] = {
        {{2023, 1, 31, 10, 20, 30, 400}, Months, 1, {2023, 2, 28, 10, 20, 30, 400}},
        {{2024, 1, 31, 0, 0, 0, 0}, Months, 1, {2024, 2, 29, 0, 0, 0, 0}},
        {{2023, 1, 15, 0, 0, 0, 0}, Months, -1, {2022, 12, 15, 0, 0, 0, 0}},
        {{2023, 3, 31, 8, 0, 0, 0}, Months, -1, {2023, 2, 28, 8, 0, 0, 0}},
        {{2023, 3, 15, 0, 0, 0, 0}, Months, -1, {2023, 2, 15, 0, 0, 0, 0}},
        {{2023, 5, 31, 0, 0, 0, 0}, Months, 25, {2025, 6, 30, 0, 0, 0, 0}},
        {{2023, 1, 31, 0, 0, 0, 0}, Months, -13, {2021, 12, 31, 0, 0, 0, 0}},
        {{2023, 12, 31, 0, 0, 0, 0}, Months, 0, {2023, 12, 31, 0, 0, 0, 0}},
        {{2023, 1, 15, 13, 14, 15, 16}, Years, 1, {2024, 1, 15, 13, 14, 15, 16}},
        {{2024, 1, 15, 0, 0, 0, 0}, Years, 1, {2025, 1, 15, 0, 0, 0, 0}},
        {{2023, 3, 1, 0, 0, 0, 0}, Years, 1, {2024, 3, 1, 0, 0, 0, 0}},
        {{2024, 2, 29, 0, 0, 0, 0}, Years, 1, {2025, 2, 28, 0, 0, 0, 0}},
        {{2024, 2, 29, 0, 0, 0, 0}, Years, 4, {2028, 2, 29, 0, 0, 0, 0}},
        {{2024, 2, 29, 0, 0, 0, 0}, Years, -1, {2023, 2, 28, 0, 0, 0, 0}},
        {{1, 1, 1, 0, 0, 0, 0}, Years, -1, {0, 1, 1, 0, 0, 0, 0}},
    };
    // The time of day is kept, and the day is lowered only when the target month is shorter:
    // January 31 plus one month gives February 28, or 29 in 2024, while 13 months back reaches
    // December 2021 and keeps its 31.
    for (const auto& c : cases) {
        KoDateTime t = Make(c.from);
        KoInt64 start = t.ToTimestamp();
        SCOPED_TRACE(c.from.y * 10000 + c.from.mo * 100 + c.from.d);
        if (c.unit == Years) {
            t.AddYears(c.n);
            // The static form works on a bare count and must agree with the member, which has
            // changed t by now; that is why start was saved beforehand.
            EXPECT_EQ(KoDateTime::AddYears(start, c.n), t.ToTimestamp());
        } else {
            t.AddMonths(c.n);
            EXPECT_EQ(KoDateTime::AddMonths(start, c.n), t.ToTimestamp());
        }
        ExpectFields(t, c.to);
    }

    KoDate d(2024, 1, 31);
    d.AddMonths(1);
    EXPECT_EQ(d, KoDate(2024, 2, 29));
    // The step works from the already clamped February 29, not from the original 31, and clamps
    // again to 28. Two more days then run over into March.
    d.AddYears(1);
    EXPECT_EQ(d, KoDate(2025, 2, 28));
    d.AddDays(2);
    EXPECT_EQ(d, KoDate(2025, 3, 2));
    EXPECT_EQ(d.GetYear() * 10000 + d.GetMonth() * 100 + d.GetDay(), 20250302);
    EXPECT_EQ(KoDate(), KoDate(1, 1, 1));
}

TEST(KoDateTime, ReadsText) {
    const struct {
        std::u16string text;
        Fields f;
    } cases[] = {
        {u"2024-02-29 12:34:56.007", {2024, 2, 29, 12, 34, 56, 7}},
        {u"2024-02-29", {2024, 2, 29, 0, 0, 0, 0}},
        {u"2024-2-9 1:2:3", {2024, 2, 9, 1, 2, 3, 0}},
        {u"2024-02-29 12:34:07.5", {2024, 2, 29, 12, 34, 7, 500}},
        {u"2024-02-29 12:34:07.05", {2024, 2, 29, 12, 34, 7, 50}},
        {u"2024-02-29 12:34:07.500", {2024, 2, 29, 12, 34, 7, 500}},
        {u"2024-02-29 12:34:07.1239", {2024, 2, 29, 12, 34, 7, 123}},
        {u"2024-02-29 12:34:56 ignored", {2024, 2, 29, 12, 34, 56, 0}},
        {u"0005-01-01 00:00:00", {5, 1, 1, 0, 0, 0, 0}},
        // The ISO separator, and a leading minus for a year before year 0.
        {u"2024-02-29T12:34:56", {2024, 2, 29, 12, 34, 56, 0}},
        {u"2024-02-29T12:34:56.007", {2024, 2, 29, 12, 34, 56, 7}},
        {u"-0044-03-15 12:00:00", {-44, 3, 15, 12, 0, 0, 0}},
    };
    // Digits after the point are a decimal fraction: ".5" is 500 milliseconds, ".05" is 50, and
    // ".1239" is cut to 123 rather than rounded. Fields may be shorter than their usual width, and
    // after a time introduced by a space, text behind a further space is ignored.
    for (const auto& c : cases)
        EXPECT_EQ(Read(c.text), Make(c.f).ToTimestamp())
            << std::string(c.text.begin(), c.text.end());

    // A time needs all three of its fields, so "12:00" is refused, as is a Z directly after a
    // date. The digits must be ASCII, with no plus sign or hexadecimal prefix, and the year
    // 2147483648 is one above INT32_MAX.
    const std::u16string invalid[] = {
        u"2024/02/29", u"2024-13-01", u"2024-00-10", u"2024-02-29 12:00", u"", u"2024-02-29-1",
        u"2024-02-29 1:2:3:4",
        // Junk inside a field, and zone offsets.
        u"2024-02-29 12:3x:56", u"2024-02-29 12:34:56+01", u"2024-02-29 12:34:56.5x",
        u"2024-02-29 12:34:56.1.2", u"2024-02-29T12:34:56-05:00", u"2024-0x2-29", u"0x7E8-02-29",
        u"+2024-02-29", u"2024-+2-29", u"--2024-02-29", u"2024--02-29", u"2024-02-",
        u"2024-02-29 12::56", u"2024-02-29 12:34:56.", u"2024-02-29 :34:56", u"2024-02-29T",
        u"2024-02-29TZ", u"2024-02-29Z", u"2024-02-29T12:34:56T", u"2024-02-29t12:34:56",
        u"2147483648-01-01", u"2024-02-29 99999999999:00:00", u"\uFF12\uFF10\uFF12\uFF14-02-29",
        // An ISO time is the end of the text: nothing after it is dropped unread.
        u"2024-02-29T12:34:56 +08:00", u"2024-02-29T12:34:56 Z", u"2024-02-29T12:34:56 garbage",
        u"2024-02-29T10:00:00 2024-03-01", u"2024-02-29T12:34:56 ", u"2024-02-29T12:34:56Z x"};
    for (const auto& text : invalid) {
        std::u16string message;
        EXPECT_EQ(ThrownCode([&] { Read(text); }, &message), 256)
            << std::string(text.begin(), text.end());
        // The same message is expected for all these texts, whichever part of the text is at
        // fault.
        EXPECT_EQ(message, u"Invalid datetime ArgumentOutOfRange");
    }
}

// A trailing Z names UTC: the reader gives the same instant in local time.
TEST(KoDateTime, ReadsUtcTextAsLocalTime) {
    const char* had = std::getenv("TZ");
    // The value is copied because a later setenv may invalidate what getenv returned. After that,
    // had only tells whether the variable existed.
    std::string before = had ? had : "";
    const struct {
        // A POSIX zone string counts hours west of UTC, so "KVA-3" is three hours ahead and
        // 12:34:56Z becomes 15:34:56. "KVB+5:30" lies behind, which takes 02:00 on March 1 back to
        // 20:30 on February 29.
        const char* zone;
        std::u16string text;
        Fields local;
    } cases[] = {
        {"UTC0", u"2024-02-29T12:34:56Z", {2024, 2, 29, 12, 34, 56, 0}},
        {"KVA-3", u"2024-02-29T12:34:56.5Z", {2024, 2, 29, 15, 34, 56, 500}},
        {"KVB+5:30", u"2024-03-01 02:00:00Z", {2024, 2, 29, 20, 30, 0, 0}},
    };
    for (const auto& c : cases) {
        setenv("TZ", c.zone, 1);
        // Makes the C library take up the changed variable before the text is read.
        tzset();
        EXPECT_EQ(Read(c.text), Make(c.local).ToTimestamp()) << c.zone;
    }
    // The time zone is shared by the whole process, so tests that run later need it back,
    // including the case where it was not set at all.
    if (had)
        setenv("TZ", before.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// A "Z" text near the ends of the count's range: read as the local instant when that is a
// count, refused when the instant or its local time lies beyond the range; never a wrapped
// count (or a signed overflow on the way). A text without "Z" beyond the range is refused.
TEST(KoDateTime, UtcTextAtTheEndsOfTheRange) {
    const char* had = std::getenv("TZ");
    std::string before = had ? had : "";
    const struct {
        const char* zone;
        // The sign is the reverse of the one in the zone string: "KVA-8" lies east and adds 8 *
        // 3600 seconds.
        KoInt64 offset;  // seconds east of UTC
    } zones[] = {{"UTC0", 0}, {"KVA-8", 8 * 3600}, {"KVB+5:30", -(5 * 3600 + 1800)}};
    const struct {
        std::u16string text;
        Fields utc;
    } texts[] = {
        {u"-292277024-05-17T00:00:00Z", {-292277024, 5, 17, 0, 0, 0, 0}},
        {u"292277026-12-31T23:59:59Z", {292277026, 12, 31, 23, 59, 59, 0}},
        {u"292277025-08-18T07:12:55.807Z", {292277025, 8, 18, 7, 12, 55, 807}},
        {u"292277025-08-17T23:12:55.807Z", {292277025, 8, 17, 23, 12, 55, 807}},
        {u"292277025-08-17T12:00:00Z", {292277025, 8, 17, 12, 0, 0, 0}},
        {u"-292277022-12-31T00:00:00Z", {-292277022, 12, 31, 0, 0, 0, 0}},
        {u"2147483647-12-31T23:59:59Z", {2147483647, 12, 31, 23, 59, 59, 0}},
        {u"-2147483647-01-01T00:00:00Z", {-2147483647, 1, 1, 0, 0, 0, 0}},
    };
    // Works out the expected count in 128 bits, since several of these dates lie beyond what 64
    // bits can hold.
    auto count = [](const Fields& f) {
        __int128 days = korva::DaysFromCivil(f.y, f.mo, f.d);
        return days * 86400000 + ((f.h * 60 + f.mi) * 60 + f.s) * 1000 + f.ms;
    };
    auto fits = [](__int128 v) { return v >= INT64_MIN && v <= INT64_MAX; };
    for (const auto& z : zones) {
        setenv("TZ", z.zone, 1);
        tzset();
        for (const auto& c : texts) {
            __int128 local = count(c.utc) + __int128{z.offset} * 1000;
            std::string shown = std::string(c.text.begin(), c.text.end()) + " in " + z.zone;
            // Both the instant and its local time must fit. 292277025-08-18T07:12:55.807Z is
            // exactly INT64_MAX, so it is read under UTC0 but refused eight hours further east.
            // There, 23:12:55.807Z on the day before is the last instant accepted.
            if (fits(count(c.utc)) && fits(local))
                EXPECT_EQ(Read(c.text), static_cast<KoInt64>(local)) << shown;
            else
                EXPECT_EQ(ThrownCode([&] { Read(c.text); }), 256) << shown;
        }
    }
    if (had)
        setenv("TZ", before.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    // The second text is a single millisecond past INT64_MAX, which falls at 07:12:55.807 on that
    // day.
    const std::u16string beyond[] = {u"292277026-12-31 23:59:59", u"292277025-08-18 07:12:55.808",
                                     u"-292277024-05-16 00:00:00", u"2147483647-01-01",
                                     u"-2147483647-01-01T00:00:00"};
    for (const auto& text : beyond)
        EXPECT_EQ(ThrownCode([&] { Read(text); }), 256) << std::string(text.begin(), text.end());
    // The ends themselves are counts.
    EXPECT_EQ(Read(u"292277025-08-18 07:12:55.807"), INT64_MAX);
}

// Every text the writer gives reads back as the count it was written from: the ends of the
// range, counts before year 1 ("BC. " and the year's magnitude) and odd milliseconds.
TEST(KoDateTime, TextReadsBackAsTheCountItWasWrittenFrom) {
    // Year 0 begins at -366 * Day, so one millisecond less is the last moment of year -1, the
    // first year written with "BC. ".
    const KoInt64 counts[] = {INT64_MIN,
                              INT64_MIN + 1,
                              INT64_MAX,
                              INT64_MAX - 999,
                              0,
                              -1,
                              -Day,
                              -366 * Day - 1,
                              Make({-1, 7, 1, 0, 0, 0, 0}).ToTimestamp(),
                              Make({-44, 3, 15, 12, 0, 0, 7}).ToTimestamp(),
                              Make({2024, 2, 29, 23, 59, 59, 999}).ToTimestamp(),
                              Make({12345, 1, 1, 0, 0, 0, 45}).ToTimestamp()};
    for (KoInt64 t : counts) {
        // The count's own text, and the data form's, which pads a negative year in front
        // of its minus ("000-1-07-01").
        KoDataDatetime data;
        // SetValue keeps the millisecond in the eighth field, so the data form's text can restore
        // the full count even though its GetValue drops that part.
        data.SetValue(t);
        KoString* dataText = data.ToString();
        for (const std::u16string& text : {DateTimeText(KoDateTime(t)), Text(dataText)}) {
            KoInt64 read = 0;
            // Catching the exception here turns a refused text into a failure that names it, and
            // the loop goes on with the remaining counts.
            EXPECT_EQ(ThrownCode([&] { read = Read(text); }), 0)
                << std::string(text.begin(), text.end());
            EXPECT_EQ(read, t) << std::string(text.begin(), text.end());
        }
        data.Recycle(&dataText);
        // And the 32-byte data form itself.
        KoData* form = KoDateTime(t).ToData();
        EXPECT_EQ(KoDateTime(form).ToTimestamp(), t);
        KoDateTime::Recycle(&form);
    }
    // With only two numbers after the zeros this is year 0, month 12, day 31. A padded negative
    // year has three, as in "000-12-07-01" for year -12.
    EXPECT_EQ(Read(u"000-12-31"), Make({0, 12, 31, 0, 0, 0, 0}).ToTimestamp());
    // A padded year must have three zeros before a single minus. The "BC. " prefix must be in
    // capitals with its space, appear once, and be followed by a full date whose year has no sign.
    const std::u16string invalid[] = {u"000--1-01-01", u"00-1-01-01",      u"BC. 000-1-01-01",
                                      u"-000-1-01-01", u"BC. -0001-01-01", u"BC.0001-01-01",
                                      u"BC. 0001",     u"bc. 0001-01-01",  u"BC. BC. 0001-01-01",
                                      u"BC. "};
    for (const auto& text : invalid)
        EXPECT_EQ(ThrownCode([&] { Read(text); }), 256) << std::string(text.begin(), text.end());
}

TEST(KoDateTime, WritesText) {
    const struct {
        KoDateTime t;
        std::u16string text;
    } cases[] = {
        {KoDateTime(2024, 2, 29, 12, 34, 56, 7), u"2024-02-29 12:34:56.007"},
        {KoDateTime(2024, 2, 29, 12, 34, 56, 45), u"2024-02-29 12:34:56.045"},
        {KoDateTime(2024, 2, 29, 12, 34, 56, 0), u"2024-02-29 12:34:56"},
        {KoDateTime(5, 3, 4, 5, 6, 7, 0), u"0005-03-04 05:06:07"},
        {KoDateTime(12345, 1, 1, 0, 0, 0, 0), u"12345-01-01 00:00:00"},
        {KoDateTime(0, 1, 1, 0, 0, 0, 0), u"0000-01-01 00:00:00"},
        {KoDateTime(-1, 7, 1, 0, 0, 0, 0), u"BC. 0001-07-01 00:00:00"},
        {KoDateTime(KoInt64{-1}), u"0000-12-31 23:59:59.999"},
    };
    // The fraction is left out when the millisecond is zero. Year 0 is written as "0000", and the
    // "BC. " prefix starts with year -1.
    for (const auto& c : cases) EXPECT_EQ(DateTimeText(c.t), c.text);

    KoString out("at ");
    KoDateTime(2000, 1, 1, 0, 0, 0, 0).ToString(&out);
    EXPECT_EQ(Text(&out), u"at 2000-01-01 00:00:00");

    const struct {
        KoTime t;
        std::u16string text;
    } times[] = {
        {KoTime(1, 2, 3, 45), u"01:02:03.045"},
        {KoTime(25, 0, 0, 0), u"01:00:00.000"},
        {KoTime(0, 0, 5, 0), u"00:00:05.000"},
        {KoTime(KoInt64{-1}), u"23:59:59.999"},
    };
    // A time of day is written with its milliseconds even when they are zero, and its hours wrap
    // at 24: 25 hours reads as 01, and -1 as the last millisecond of a day.
    for (const auto& c : times) {
        KoString* s = c.t.ToString();
        EXPECT_EQ(Text(s), c.text);
        KoTime::Recycle(&s);
        EXPECT_EQ(s, nullptr);
    }
}

TEST(KoDateTime, DataForm) {
    KoDateTime t(2024, 2, 29, 12, 34, 56, 7);
    KoData* data = t.ToData();
    ASSERT_EQ(data->GetSize(), 32);
    const KoInt32 expected[] = {7, 2024, 2, 29, 12, 34, 56, 7};
    for (KoInt64 i = 0; i < 8; ++i) EXPECT_EQ(data->GetValueInt32(i), expected[i]) << i;
    EXPECT_EQ(KoDateTime(data), t);

    // The first 28 bytes hold the leading 7 and six fields; the missing millisecond is taken as 0.
    KoData shortForm(data->GetPointer(), 28);
    EXPECT_EQ(KoDateTime(&shortForm), KoDateTime(2024, 2, 29, 12, 34, 56, 0));
    // Only the two forms are read: any other size is no date, and nothing throws.
    KoData padded(data->GetPointer(), 32);
    // Widening to 64 bytes gives the loop enough to cut its sizes from. The first 32 remain a
    // valid date, so for 33 and 64 only the size can be the reason for refusal.
    padded.NewSize(64, 0x11);
    for (KoInt64 size : {0, 4, 27, 29, 31, 33, 64}) {
        KoData other(padded.GetPointer(), size);
        // Starts at a value that is neither the expected 0 nor a likely count, so the check shows
        // that the constructor really delivered 0.
        KoInt64 count = -5;
        EXPECT_EQ(ThrownCode([&] { count = KoDateTime(&other).ToTimestamp(); }), 0) << size;
        EXPECT_EQ(count, 0) << size;
    }
    KoDateTime::Recycle(&data);
    EXPECT_EQ(data, nullptr);

    KoDataDatetime value;
    value.SetValue(&t);
    EXPECT_EQ(value.GetValueInt32(7), 7);
    // GetValue drops the 7 milliseconds, which makes it equal to the date read from the 28-byte
    // form.
    EXPECT_EQ(value.GetValue(), KoDateTime(&shortForm).ToTimestamp());
    // The cast selects the KoDateTime overload, since a bare nullptr would not say which SetValue
    // is meant.
    EXPECT_EQ(ThrownCode([&] { value.SetValue(static_cast<KoDateTime*>(nullptr)); }), 1792);

    KoData out(100);
    // The 100-byte target must come out at exactly 32, because a longer buffer would not be read
    // back as a date.
    KoDateTime(KoInt64{-1}).ToData(&out);
    EXPECT_EQ(out.GetSize(), 32);
    EXPECT_EQ(KoDateTime(&out).ToTimestamp(), -1);
}

TEST(KoDateTime, ComparesCountsAsSignedNumbers) {
    // Comparing as unsigned numbers would put -5 above 3, and comparing by subtraction would
    // overflow on the last pair.
    const struct { KoInt64 a, b; } pairs[] = {{-5, 3}, {3, -5}, {7, 7}, {INT64_MIN, INT64_MAX}};
    for (const auto& p : pairs) {
        KoDateTime a(p.a), b(p.b);
        EXPECT_EQ(a < b, p.a < p.b);
        EXPECT_EQ(a <= b, p.a <= p.b);
        EXPECT_EQ(a > b, p.a > p.b);
        EXPECT_EQ(a >= b, p.a >= p.b);
        EXPECT_EQ(a == b, p.a == p.b);
        KoTime x(p.a), y(p.b);
        EXPECT_EQ(x < y, p.a < p.b);
        EXPECT_EQ(x <= y, p.a <= p.b);
        EXPECT_EQ(x > y, p.a > p.b);
        EXPECT_EQ(x >= y, p.a >= p.b);
        EXPECT_EQ(x == y, p.a == p.b);
        EXPECT_EQ(x.LessThan(&y), p.a < p.b);
        EXPECT_EQ(x.LessThanOrEqual(&y), p.a <= p.b);
        EXPECT_EQ(x.GreaterThan(&y), p.a > p.b);
        EXPECT_EQ(x.GreaterThanOrEqual(&y), p.a >= p.b);
    }
    EXPECT_TRUE(KoDate(0, 12, 31) < KoDate());
    EXPECT_TRUE(KoDate(2024, 3, 1) >= KoDate(2024, 2, 29));
}

TEST(KoDateTime, Durations) {
    KoTime t(1, 2, 3, 45);
    // 1:02:03.045 is 3600000 + 120000 + 3000 + 45 = 3723045 milliseconds.
    EXPECT_EQ(t, KoTime(KoInt64{3723045}));
    EXPECT_EQ(KoTime(KoInt64{-3600000}).GetHours(), 23);
    EXPECT_EQ(KoTime(25, 0, 0, 0).GetHours(), 1);

    t.AddHours(1);
    t.AddMinutes(-2);
    t.AddSeconds(10);
    t.AddMilliSeconds(5);
    // After the steps the time is 02:00:13.050; rebuilding it from the four getters checks them
    // together.
    KoTime other(t.GetHours(), t.GetMinutes(), t.GetSeconds(), t.GetMilliSeconds());
    EXPECT_EQ(other, KoTime(2, 0, 13, 50));
    KoTime copy(&other);
    copy.Add(&other);
    // The operator returns a new object, which the caller has to delete.
    KoTime* sum = other + other;
    EXPECT_EQ(*sum, copy);
    EXPECT_EQ(sum->GetHours(), 4);
    delete sum;

    KoDateTime d(2024, 2, 28, 23, 0, 0, 0);
    d.AddHours(1);
    d.AddMinutes(1);
    d.AddSeconds(1);
    d.AddMilliSeconds(1);
    d.AddDays(-1);
    // The added hour reaches midnight on February 29, the small steps make it 00:01:01.001, and
    // the day taken off leads back to February 28.
    EXPECT_EQ(d, KoDateTime(2024, 2, 28, 0, 1, 1, 1));
    KoDateTime hour(KoInt64{3600000});
    // The other operand's count is added as a plain length of time, so 3600000 moves d on by an
    // hour.
    d.Add(&hour);
    EXPECT_EQ(KoDateTime(&d), KoDateTime(2024, 2, 28, 1, 1, 1, 1));
    EXPECT_EQ(KoDateTime::AddDays(0, 2), 2 * Day);
}

TEST(KoDateTime, TypesNullsAndLockedResults) {
    EXPECT_EQ(KoTime(KoInt64{1}).GetType(), 0x81f3000);
    EXPECT_EQ(KoDate().GetType(), 0x81f4000);
    EXPECT_EQ(KoDateTime(KoInt64{1}).GetType(), 0x81f5000);

    KoDateTime t(KoInt64{1});
    EXPECT_EQ(ThrownCode([&] { t.Add(nullptr); }), 1792);
    EXPECT_EQ(ThrownCode([&] { KoDateTime{static_cast<KoData*>(nullptr)}; }), 1792);
    EXPECT_EQ(ThrownCode([&] { KoTime(KoInt64{1}).Add(nullptr); }), 1792);

    // A result another owner holds locked is only let go.
    KoString* text = t.ToString();
    KoString* held = text;
    // The string is locked under its own object id. While the lock stands, Recycle merely clears
    // the pointer passed in, so held is kept as a second way to the string.
    ASSERT_TRUE(held->SetDisposable(held->GetObjectID(), false));
    KoDateTime::Recycle(&text);
    EXPECT_EQ(text, nullptr);
    // The lock must be lifted under the same id before the last Recycle can take the string back.
    ASSERT_TRUE(held->SetDisposable(held->GetObjectID(), true));
    KoDateTime::Recycle(&held);
    EXPECT_EQ(held, nullptr);
}

TEST(KoDateTime, ExtremeCountsWrapWithoutFault) {
    const KoInt64 counts[] = {INT64_MIN, INT64_MAX, -1, 0};
    for (KoInt64 c : counts) {
        KoDateTime t(c);
        // A negative remainder must not leak out: the weekday stays at 0 or above for counts
        // before the epoch.
        EXPECT_GE(t.DayOfWeek(), 0);
        EXPECT_GE(t.GetMonth(), 1);
        EXPECT_FALSE(DateTimeText(t).empty());
        KoString* s = KoTime(c).ToString();
        // The form is hh:mm:ss.mmm, 12 characters for these counts, because the hours wrap within
        // a day.
        EXPECT_EQ(s->GetLength(), 12);
        KoTime::Recycle(&s);
        for (KoInt64 n : {INT64_MIN, INT64_MAX}) {
            // The results are dropped on purpose: what matters is that the arithmetic runs at both
            // extremes without a fault, which a sanitizer build would report.
            KoDateTime::AddYears(c, n);
            KoDateTime::AddMonths(c, n);
            KoDateTime::AddDays(c, n);
        }
        t.GetJDN();
        t.AddHours(INT64_MAX);
    }
    // No particular date is expected from these arguments. Asking for the type only confirms that
    // the constructor finished and left a usable object.
    EXPECT_EQ(
        KoDateTime(INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX)
            .GetType(),
        0x81f5000);
}
