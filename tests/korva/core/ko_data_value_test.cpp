/*
 * Tests the typed value classes built on KoData: fixed-width scalars first, then a date kept as
 * eight Int32 elements. Each scalar class is wrapped in a Row of type-erased functions, so one
 * loop can create, set, read and compare them through KoData pointers. The loops cover a new
 * value, a stored sample, and payloads that are longer or shorter than the class needs. The date
 * tests build raw field buffers, clone them into KoDataDatetime and compare its text, its fields
 * and its millisecond count. Sizes matter throughout: a clone keeps the source's size until
 * SetValue or Clear brings the payload back to the class's own width.
 */
#include "korva/core/ko_data_value.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korva/core/ko_calendar_internal.h"
#include "korva/core/ko_data_block_internal.h"
#include "korva/core/ko_data_type.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"

namespace {

// Gives the code of a thrown KoException, or 0 if f returns normally, and hands the exception
// object back after reading it.
template <class F>
KoInt64 ThrownCode(F&& f) {
    try {
        f();
    } catch (KoException* e) {
        KoInt64 code = e->GetCode();
        KoExceptionFactory::Recycle(&e);
        return code;
    }
    return 0;
}

// The code a read throws when the payload is too short for the value.
constexpr KoInt64 Inaccessible = 1024;

// One scalar class seen through KoData, so that one table drives them all.
struct Row {
    const char* name;
    KoInt64 width;
    KoInt64 code;  // expected type id
    KoInt64 classType;
    std::function<std::unique_ptr<KoData>()> make;
    std::function<std::unique_ptr<KoData>(KoData*)> makeFrom;
    std::function<void(KoData*)> setSample;
    std::function<bool(KoData*)> holdsSample;
    std::function<bool(KoData*, const void*)> holdsBytes;  // the value of the first width bytes
    std::function<void(KoData*)> read;                     // GetValue, result dropped
    const void* sampleBytes;
};

// Builds the table row for class C; V is whatever its GetValue returns. The lambdas and
// sampleBytes refer to sample itself rather than a copy, so a caller must pass an object that
// outlives the row, such as the namespace constants below, and not a literal.
template <class C>
Row RowOf(const char* name, KoInt64 width, KoInt64 code, const decltype(C().GetValue())& sample) {
    using V = decltype(C().GetValue());
    return {name,
            width,
            code,
            C::Type,
            [] { return std::unique_ptr<KoData>(new C()); },
            [](KoData* s) { return std::unique_ptr<KoData>(new C(s)); },
            [&sample](KoData* d) { static_cast<C*>(d)->SetValue(sample); },
            [&sample](KoData* d) { return static_cast<C*>(d)->GetValue() == sample; },
            [](KoData* d, const void* bytes) {
                // memcpy avoids an unaligned read. It gives the host's byte order, so the
                // comparison with the little-endian payload presumes a little-endian host.
                V v;
                std::memcpy(&v, bytes, sizeof(V));
                return static_cast<C*>(d)->GetValue() == v;
            },
            [](KoData* d) { (void)static_cast<C*>(d)->GetValue(); },
            &sample};
}

// Samples with the sign bit or the top byte set, so that width and order errors show.
const bool boolSample = true;
const KoInt8 int8Sample = -128;
const KoUInt8 byteSample = 0xFE;
const KoInt16 int16Sample = -32767;
// The bit pattern is 0x80000005: its first and last bytes differ, so swapped bytes cannot pass
// unnoticed.
const KoInt32 int32Sample = INT32_MIN + 5;
const float floatSample = -1.5e30f;
const KoInt64 int64Sample = INT64_MIN + 7;
const double doubleSample = -2.5e300;
const KoInt64 timestampSample = 63843961600000;
const std::array<KoInt64, 9> zero{};

std::vector<Row> Rows() {
    return {
        RowOf<KoDataBool>("Bool", 1, 0x2080100, boolSample),
        RowOf<KoDataInt8>("Int8", 1, 0x2080200, int8Sample),
        RowOf<KoDataInt16>("Int16", 2, 0x2080300, int16Sample),
        RowOf<KoDataInt32>("Int32", 4, 0x2080400, int32Sample),
        RowOf<KoDataInt64>("Int64", 8, 0x2080500, int64Sample),
        RowOf<KoDataDouble>("Double", 8, 0x2080600, doubleSample),
        RowOf<KoDataTimestamp>("Timestamp", 8, 0x2080700, timestampSample),
        RowOf<KoDataByte>("Byte", 1, 0x2080900, byteSample),
        RowOf<KoDataFloat>("Float", 4, 0x2081000, floatSample),
    };
}

// Byte i holds i + 1, so no byte is zero and a read from the wrong place shows. The first byte is
// 1, which is also a valid bool.
KoData Counting(KoInt64 n) {
    KoData d(n);
    for (KoInt64 i = 0; i < n; ++i) d.SetValueByte(i, static_cast<KoUInt8>(i + 1));
    return d;
}

}  // namespace

TEST(KoDataValue, NewValueIsZeroAtItsWidth) {
    for (const Row& r : Rows()) {
        SCOPED_TRACE(r.name);
        auto v = r.make();
        EXPECT_EQ(v->GetSize(), r.width);
        EXPECT_EQ(v->GetOffset(), 64);
        EXPECT_EQ(v->GetType(), r.code);
        EXPECT_EQ(r.classType, r.code);
        EXPECT_TRUE(KoDataType::IsDataType(v->GetType()));
        EXPECT_EQ(korva::DataBlockTag(v->GetStructPointer()), korva::DataTag);
        EXPECT_TRUE(r.holdsBytes(v.get(), zero.data()));
    }
}

TEST(KoDataValue, SetValueStoresLittleEndianAndClearGivesZero) {
    for (const Row& r : Rows()) {
        SCOPED_TRACE(r.name);
        auto v = r.make();
        r.setSample(v.get());
        EXPECT_TRUE(r.holdsSample(v.get()));
        EXPECT_TRUE(v->Equals(r.sampleBytes, r.width));
        // Unlike Clear on a plain KoData, which leaves size 0, this one keeps the full width with
        // zero bytes, so the value can still be read.
        v->Clear();
        EXPECT_EQ(v->GetSize(), r.width);
        EXPECT_EQ(v->GetOffset(), 64);
        EXPECT_TRUE(r.holdsBytes(v.get(), zero.data()));
    }
}

TEST(KoDataValue, MadeFromALongerBufferReadsItsFirstBytesUntilSet) {
    // Nine bytes are one more than the widest scalar needs, so this source is too long for all the
    // rows.
    KoData source = Counting(9);
    for (const Row& r : Rows()) {
        SCOPED_TRACE(r.name);
        auto v = r.makeFrom(&source);
        EXPECT_TRUE(v->Equals(&source));  // the whole buffer is cloned
        EXPECT_TRUE(r.holdsBytes(v.get(), source.GetPointer()));
        // Storing a value drops the surplus: the payload goes from 9 bytes to the class's width.
        r.setSample(v.get());
        EXPECT_EQ(v->GetSize(), r.width);
        EXPECT_TRUE(r.holdsSample(v.get()));
    }
}

TEST(KoDataValue, ShortPayloadThrowsAndSetValueGrowsIt) {
    for (const Row& r : Rows()) {
        SCOPED_TRACE(r.name);
        // One byte short of the width; for the one-byte classes that means an empty buffer.
        KoData source = Counting(r.width - 1);
        auto v = r.makeFrom(&source);
        if (r.code == KoDataType::FLOAT) {
            EXPECT_TRUE(r.holdsBytes(v.get(), zero.data()));  // reads 0, never past the end
        } else {
            EXPECT_EQ(ThrownCode([&] { r.read(v.get()); }), Inaccessible);
        }
        EXPECT_TRUE(v->Equals(&source));
        r.setSample(v.get());
        EXPECT_EQ(v->GetSize(), r.width);
        EXPECT_TRUE(r.holdsSample(v.get()));
    }
}

TEST(KoDataValue, BoolReadsAnyNonzeroByteAsTrue) {
    KoData two(1);
    two.SetValueByte(0, 2);
    KoDataBool b(&two);
    EXPECT_TRUE(b.GetValue());
    // The stored 2 is replaced by a plain 0, not merely masked.
    b.SetValue(false);
    EXPECT_EQ(b.GetValueByte(0), 0);
}

TEST(KoDataValue, EqualsAPlainBufferWithTheSameBytes) {
    KoDataInt32 v;
    v.SetValue(0x01020304);
    const KoUInt8 bytes[] = {4, 3, 2, 1};
    KoData plain(bytes, 4);
    // Equality looks past the type id, 0x2000000 for the plain buffer and 0x2080400 for the value,
    // and holds from either side.
    EXPECT_TRUE(plain.Equals(&v));
    EXPECT_TRUE(v.Equals(&plain));
}

// The date form

namespace {

using Fields = std::array<KoInt32, 8>;

// Stores the first size / 4 fields, so 28 bytes leave out the millisecond and 24 the second as
// well. The size must not exceed 32, because f has only eight entries to index.
KoData DateBuffer(const Fields& f, KoInt64 size = 32) {
    KoData d(size);
    for (KoInt64 i = 0; i < size / 4; ++i) d.SetValueInt32(i, f[i]);
    return d;
}

// Needs a payload of at least 32 bytes; on a shorter one the element read throws.
Fields Elements(const KoData& d) {
    Fields f{};
    for (KoInt64 i = 0; i < 8; ++i) f[i] = d.GetValueInt32(i);
    return f;
}

std::string Text(const KoDataDatetime& d) {
    KoString s;
    d.ToString(&s);
    std::string out;
    // Narrowing each character to char loses nothing here, since the date text consists of ASCII
    // digits and punctuation.
    for (KoInt64 i = 0; i < s.GetLength(); ++i) out += static_cast<char>(s.CharAt(i));
    return out;
}

}  // namespace

TEST(KoDataDatetime, NewValue) {
    KoDataDatetime d;
    EXPECT_EQ(d.GetSize(), 32);
    EXPECT_EQ(d.GetType(), 0x2080800);
    EXPECT_EQ(KoDataDatetime::Type, KoDataType::DATETIME);
    EXPECT_EQ(Elements(d), (Fields{7, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Text(d), "0000-00-00 00:00:00");
    // All-zero fields carry arithmetically: the day before December of year -1.
    EXPECT_EQ(d.GetValue(), korva::ComposeTimestamp({-1, 11, 30, 0, 0, 0, 0}));
}

TEST(KoDataDatetime, TextForm) {
    const struct {
        Fields f;
        const char* expected;
    } cases[] = {
        {{7, 2024, 3, 5, 7, 8, 9, 45}, "2024-03-05 07:08:09.045"},
        {{7, 2024, 2, 29, 12, 34, 56, 0}, "2024-02-29 12:34:56"},
        {{7, 5, 1, 2, 3, 4, 5, 7}, "0005-01-02 03:04:05.007"},
        {{7, 99, 10, 11, 12, 13, 14, 120}, "0099-10-11 12:13:14.120"},
        {{7, 12345, 12, 31, 23, 59, 59, 999}, "12345-12-31 23:59:59.999"},
        // Not range-checked: the zeros go before a minus sign.
        {{7, -5, -1, 0, 0, 0, 0, -3}, "000-5-0-1-00 00:00:00.00-3"},
        {{7, 2024, 1, 1, 0, 0, 0, INT32_MIN}, "2024-01-01 00:00:00.00-2147483648"},
    };
    // The fraction appears only when the millisecond is not zero. A negative field is padded like
    // a one-digit number, whatever its length: year -5 becomes "000-5", month -1 "0-1", and even
    // INT32_MIN gets two zeros as a millisecond.
    for (const auto& c : cases) {
        KoData source = DateBuffer(c.f);
        EXPECT_EQ(Text(KoDataDatetime(&source)), c.expected);
    }
}

TEST(KoDataDatetime, TextAppendsAndNeedsSevenFields) {
    KoData full = DateBuffer({7, 2024, 3, 5, 7, 8, 9, 45});
    KoString s(u"at ");
    KoDataDatetime(&full).ToString(&s);
    EXPECT_TRUE(s.Equals("at 2024-03-05 07:08:09.045"));

    KoData noMillisecond = DateBuffer({7, 2024, 3, 5, 7, 8, 9, 45}, 28);
    EXPECT_EQ(Text(KoDataDatetime(&noMillisecond)), "2024-03-05 07:08:09");

    KoData shortForm = DateBuffer({7, 2024, 3, 5, 7, 8, 9, 45}, 24);
    KoDataDatetime d(&shortForm);
    // The missing second has to be noticed before anything is appended, otherwise s would be left
    // with half a date.
    EXPECT_EQ(ThrownCode([&] { d.ToString(&s); }), Inaccessible);
    EXPECT_TRUE(s.Equals("at 2024-03-05 07:08:09.045"));  // unchanged
    EXPECT_EQ(ThrownCode([&] { d.GetValue(); }), Inaccessible);
}

TEST(KoDataDatetime, SetValueStoresFieldsAndGetValueDropsTheMillisecond) {
    const KoInt64 leapDay = korva::ComposeTimestamp({2024, 2, 29, 12, 34, 56, 7});
    const struct {
        KoInt64 t;
        Fields f;
    } cases[] = {
        {leapDay, {7, 2024, 2, 29, 12, 34, 56, 7}},
        {0, {7, 1, 1, 1, 0, 0, 0, 0}},
        {-1, {7, 0, 12, 31, 23, 59, 59, 999}},
    };
    for (const auto& c : cases) {
        KoDataDatetime d;
        d.SetValue(c.t);
        EXPECT_EQ(Elements(d), c.f) << c.t;
        // The eighth field is the millisecond that GetValue leaves out: for -1 it is 999, so the
        // count comes back as -1 - 999 = -1000.
        EXPECT_EQ(d.GetValue(), c.t - c.f[7]) << c.t;
    }
    // Starts from 40 bytes to show that SetValue also cuts an overlong payload down to 32 and
    // writes the leading 7.
    KoData longer(40);
    KoDataDatetime d(&longer);
    d.SetValue(leapDay);
    EXPECT_EQ(d.GetSize(), 32);
    EXPECT_EQ(d.GetValueInt32(0), 7);
    d.Clear();
    EXPECT_EQ(Elements(d), (Fields{7, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(KoDataDatetime, ExtremeFieldsStayDefined) {
    // Untrusted stored fields: composing them wraps instead of overflowing (UBSan checks).
    KoData source =
        DateBuffer({7, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, 0});
    (void)KoDataDatetime(&source).GetValue();
    KoData low =
        DateBuffer({7, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, 0});
    (void)KoDataDatetime(&low).GetValue();
    // The count is rebuilt as GetValue plus the stored millisecond. The sum is done unsigned so
    // that the test's own arithmetic may wrap too.
    for (KoInt64 t : {INT64_MIN, INT64_MAX}) {
        KoDataDatetime d;
        d.SetValue(t);
        // The millisecond dropped from the lowest count leaves the range: it wraps.
        EXPECT_EQ(static_cast<KoUInt64>(d.GetValue()) + static_cast<KoUInt64>(d.GetValueInt32(7)),
                  static_cast<KoUInt64>(t));
    }
}

TEST(KoDataDatetime, PooledTextIsGivenBack) {
    KoData source = DateBuffer({7, 2024, 3, 5, 7, 8, 9, 0});
    KoDataDatetime d(&source);
    KoString* text = d.ToString();
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->Equals("2024-03-05 07:08:09"));
    // The string goes back through Recycle, which also clears the caller's pointer.
    d.Recycle(&text);
    EXPECT_EQ(text, nullptr);

    // A string some owner holds is only let go.
    KoString* held = d.ToString();
    KoString* keep = held;
    // While owner 99 holds the string as not disposable, Recycle only clears the pointer it is
    // given. The second pointer is needed to reach the string afterwards, lift the hold and give
    // it back.
    held->SetDisposable(99, false);
    d.Recycle(&held);
    EXPECT_EQ(held, nullptr);
    EXPECT_TRUE(keep->Equals("2024-03-05 07:08:09"));
    keep->SetDisposable(99, true);
    d.Recycle(&keep);
}
