/*
 * Checks the text codes that KoUniqueCode derives from the bytes appended to it. Input gathers in
 * the object through the Append forms, and GetCode reads it without using it up, so one object can
 * be asked again at another length until Clear empties it. The form of GetCode that takes a number
 * is different: it replaces the gathered input. Expected codes are either literals or the code of
 * a second object fed equivalent bytes.
 */
#include "korva/services/ko_unique_code.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "korva/core/ko_data.h"
#include "korva/core/ko_date_time.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "tests/korva/services/file_test_support.h"

namespace {

// Copies by pointer and length, so a NUL inside the code survives; the odd-length test relies on
// that.
std::u16string CodeOf(KoUniqueCode& code, KoInt64 n) {
    KoString* s = code.GetCode(n);
    std::u16string text(s->GetPointer(), s->GetLength());
    code.Recycle(&s);
    EXPECT_EQ(s, nullptr);
    return text;
}

}  // namespace

TEST(KoUniqueCode, TypeId) {
    KoUniqueCode code;
    EXPECT_EQ(code.GetType(), 0x8300008);
    EXPECT_EQ(KoUniqueCode::Type, 0x8300008);
}

TEST(KoUniqueCode, FoldsBytesCyclically) {
    KoUniqueCode code;
    EXPECT_EQ(CodeOf(code, 8), u"00000000");  // nothing appended
    // In the sums below, 784 is 3*97 + 2*98 + 3*99 and 783 is 3*97 + 3*98 + 2*99: the three bytes
    // are reused in turn. 15 has one hex digit, so the filler follows it: "F0", not "0F".
    code.Append("abc", 3);
    // digest[0] = 784 mod 256 = 16, digest[1] = 783 mod 256 = 15: "10" and "F0".
    EXPECT_EQ(CodeOf(code, 4), u"10F0");
    code.Clear();
    KoString text(u"abc");
    code.Append(&text);
    EXPECT_EQ(CodeOf(code, 4), u"10F0");
    code.Clear();
    KoData data("abc", 3);
    code.Append(&data);
    EXPECT_EQ(CodeOf(code, 4), u"10F0");
}

TEST(KoUniqueCode, NumbersAndDatesAppendTheSquareAsText) {
    KoUniqueCode a, b;
    a.Append(static_cast<KoInt64>(12));
    // 12 * 12 as three one-byte digits.
    b.Append("144", 3);
    EXPECT_EQ(CodeOf(a, 16), CodeOf(b, 16));

    // The square wraps: 2^32 squared is 0 in 64 bits.
    KoUniqueCode wrapped, zero;
    wrapped.Append(static_cast<KoInt64>(1) << 32);
    zero.Append("0", 1);
    EXPECT_EQ(CodeOf(wrapped, 6), CodeOf(zero, 6));

    KoDateTime when(static_cast<KoInt64>(3000));
    KoUniqueCode date, number;
    date.Append(&when);
    number.Append(static_cast<KoInt64>(3000));
    EXPECT_EQ(CodeOf(date, 12), CodeOf(number, 12));
}

TEST(KoUniqueCode, OnlyTheFirstBytesCount) {
    KoUniqueCode code;
    std::vector<KoByte> bytes(1000);
    for (std::size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<KoByte>(i * 7);
    // Must exceed what a 16-character code takes in, or the bytes added later could change it.
    code.Append(bytes.data(), 1000);
    std::u16string before = CodeOf(code, 16);
    code.Append("more", 4);
    EXPECT_EQ(CodeOf(code, 16), before);
}

TEST(KoUniqueCode, LengthRules) {
    KoUniqueCode code;
    code.Append("abc", 3);
    try {
        code.GetCode(3);
        FAIL();
    } catch (KoException* e) {
        EXPECT_EQ(e->GetCode(), KoExceptionCode::ArgumentOutOfRange);
        KoExceptionFactory::Recycle(&e);
    }
    // An odd length keeps the digits of the even length below it and ends in a NUL.
    std::u16string five = CodeOf(code, 5);
    ASSERT_EQ(five.size(), 5u);
    EXPECT_EQ(five.substr(0, 4), u"10F0");
    EXPECT_EQ(five[4], u'\0');
}

// A length no buffer can hold is refused as any size that cannot be had, before anything
// is asked of the heap; the object keeps what was appended.
TEST(KoUniqueCode, LengthsNoBufferCanHoldAreRefused) {
    KoUniqueCode code;
    code.Append("abc", 3);
    char out[8] = {};
    // Doubled for two-byte characters, 2^62 is already 2^63, one past the largest KoInt64.
    for (KoInt64 n : {KoInt64{1} << 62, (KoInt64{1} << 62) + 1, INT64_MAX}) {
        EXPECT_EQ(filetest::CodeOf([&] { code.GetCode(out, n); }), KoExceptionCode::OutOfMemory) << n;
        KoString* s = nullptr;
        EXPECT_EQ(filetest::CodeOf([&] { s = code.GetCode(n); }), KoExceptionCode::OutOfMemory) << n;
        // This form drops earlier input when it succeeds, so the refusal has to come first for the
        // final "10F0" to hold.
        EXPECT_EQ(filetest::CodeOf([&] { s = code.GetCode(KoInt64{12}, n); }),
                  KoExceptionCode::OutOfMemory)
            << n;
        EXPECT_EQ(s, nullptr);
    }
    EXPECT_EQ(CodeOf(code, 4), u"10F0");
}

TEST(KoUniqueCode, CharFormWritesEveryPosition) {
    KoUniqueCode code;
    code.Append("\x01\x00\x00\x00\x00\x00\x00\x00", 8);
    char out[9];
    std::memset(out, 'X', sizeof out);
    // Only whole digit pairs are written: 8 of 9, and the last X stays.
    EXPECT_EQ(code.GetCode(out, 9), 8);
    // digest[0] = 4 (four additions of 1): "4" then the filler "0", even over a non-zero
    // buffer.
    EXPECT_EQ(std::string(out, 9), "40000000X");
}

TEST(KoUniqueCode, NumberFormStartsAfresh) {
    KoUniqueCode code, reference;
    code.Append("anything", 8);
    KoString* s = code.GetCode(static_cast<KoInt64>(12), 8);
    // The length counts bytes. Append of a number uses one-byte digits instead, so the two routes
    // are not interchangeable.
    reference.Append(u"144", 6);  // UTF-16LE digits
    std::u16string expected = CodeOf(reference, 8);
    EXPECT_EQ(std::u16string(s->GetPointer(), s->GetLength()), expected);
    code.Recycle(&s);
    EXPECT_EQ(CodeOf(code, 8), expected);  // only the number's bytes are left
}
