/*
 * Checks the conversions between text and numbers, dates, arrays and raw bytes. Two kinds of
 * reader appear: the StringTo functions are mostly lenient and make a number of nearly any text,
 * while TextToData and the Try reader of int64 refuse what is not a proper number. Failures come
 * as a thrown KoException or as a zero or false result with KoLastError set, depending on the form
 * called. Results are library objects that the caller must recycle, which the Take helpers and Str
 * do; several tests write a value, read it back and compare the bytes.
 */
#include "korva/core/ko_convert.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "korva/core/ko_convert_internal.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_data_factory.h"
#include "korva/core/ko_data_type.h"
#include "korva/core/ko_data_value.h"
#include "korva/core/ko_date_time.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"

namespace {

using Bytes = std::vector<KoByte>;

// Encodes each 16-bit unit on its own as one, two or three bytes: 0xE9 becomes C3 A9. Surrogate
// pairs are not joined, so a character beyond 0xFFFF would come out as two three-byte groups and
// not as proper UTF-8.
std::string Utf8(KoString* s) {
    std::string out;
    for (KoInt64 i = 0; i < s->GetLength(); ++i) {
        KoWChar c = s->CharAt(i);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Takes a result string, gives it back and returns its text.
std::string Take(KoString* s) {
    // The text is copied first, because the string must not be read once it has been given back.
    std::string text = Utf8(s);
    KoConvert::Recycle(&s);
    return text;
}

Bytes Take(KoData* d) {
    // A copy of the bytes outlives the data object, which is given back on the next line.
    Bytes b(d->GetPointer(), d->GetPointer() + d->GetSize());
    KoConvert::Recycle(&d);
    return b;
}

// A factory string for the test's scope.
class Str {
public:
    explicit Str(const char* text) : s(KoStringFactory::CreateString(text)) {}
    // The destructor gives the string back also when a failed ASSERT leaves the test early.
    ~Str() { KoStringFactory::Recycle(&s); }
    operator KoString*() const { return s; }

private:
    KoString* s;
};

struct Thrown {
    // Stays 0 when nothing is thrown, so a test for success compares the code with 0.
    KoInt64 code = 0;
    std::string message, stack;
};

// Runs the call and copies code, message and stack out of the exception before recycling it. Only
// a KoException pointer is caught; anything else passes through and fails the test.
template <class F>
Thrown Catch(F&& f) {
    Thrown t;
    try {
        f();
    } catch (KoException* e) {
        t.code = e->GetCode();
        t.message = Utf8(e->GetMsg());
        t.stack = Utf8(e->GetStackTrace());
        KoExceptionFactory::Recycle(&e);
    }
    return t;
}

constexpr KoInt64 OutOfRange = KoExceptionCode::ArgumentOutOfRange;

// The same double: NaN for NaN, and the sign of an infinity or zero.
bool SameDouble(double a, double b) {
    // A NaN is unequal even to itself, so it has to be handled before the comparison below.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    // Plain equality takes 0.0 and -0.0 as the same, so the sign bit is compared as well. The
    // tests of tiny negative numbers depend on it.
    return a == b && std::signbit(a) == std::signbit(b);
}

}  // namespace

// The signed hex writer gives a minus sign and the magnitude, so -255 is -FF and not a two's
// complement pattern. INT64_MIN is the hard case, as its magnitude 2^63 does not fit a signed
// 64-bit number.
TEST(KoConvert, IntegerWriters) {
    struct {
        KoString* text;
        const char* expected;
    } cases[] = {
        {KoConvert::Int64ToString(0), "0"},
        {KoConvert::Int64ToString(-42), "-42"},
        {KoConvert::Int64ToString(INT64_MIN), "-9223372036854775808"},
        {KoConvert::Int64ToString(INT64_MAX), "9223372036854775807"},
        {KoConvert::Int32ToString(INT32_MIN), "-2147483648"},
        {KoConvert::UInt32ToString(UINT32_MAX), "4294967295"},
        {KoConvert::UInt64ToString(UINT64_MAX), "18446744073709551615"},
        {KoConvert::UInt64ToString(9223372036854775808u), "9223372036854775808"},
        {KoConvert::UInt64ToString(0), "0"},
        {KoConvert::Int64ToStringHex(-255), "-FF"},
        {KoConvert::Int64ToStringHex(0), "0"},
        {KoConvert::Int64ToStringHex(INT64_MIN), "-8000000000000000"},
        {KoConvert::Int64ToStringHex(0xABCDEF), "ABCDEF"},
        {KoConvert::UInt32ToStringHex(255), "FF"},
        {KoConvert::UInt32ToStringHex(UINT32_MAX), "FFFFFFFF"},
    };
    // The strings were made while the table was built, and Take gives each one back, so a row can
    // be read only once.
    for (auto& c : cases) EXPECT_EQ(Take(c.text), c.expected);
}

TEST(KoConvert, HexIntoABufferWritesNoTerminator) {
    struct {
        KoUInt64 value;
        std::u16string expected;
    } cases[] = {{0x1F, u"1F"},
                 {0, u"0"},
                 {UINT64_MAX, u"FFFFFFFFFFFFFFFF"},  // the unsigned value, as every unsigned form
                 {0x8000000000000000, u"8000000000000000"},
                 {0x7FFFFFFFFFFFFFFF, u"7FFFFFFFFFFFFFFF"}};
    for (auto& c : cases) {
        // The filler shows how far the writer went: the unit behind the last digit must still be a
        // # afterwards.
        std::u16string out(20, u'#');
        KoInt64 bytes = KoConvert::UInt64ToStringHex(c.value, out.data());
        // The result is a size in bytes, two for each 16-bit digit: 1F gives 4.
        EXPECT_EQ(bytes, static_cast<KoInt64>(2 * c.expected.size()));
        EXPECT_EQ(out.substr(0, c.expected.size()), c.expected);
        EXPECT_EQ(out[c.expected.size()], u'#');
    }
    // This form reports a null buffer through KoLastError and a result of 0 and does not throw.
    // Clearing the variable first keeps an older error from passing for this one.
    KoLastError = 0;
    EXPECT_EQ(KoConvert::UInt64ToStringHex(1, nullptr), 0);
    EXPECT_EQ(KoLastError, OutOfRange);
}

// Without a digit count the writer keeps at most 12 decimals, as 1/3 shows, and the sign of a
// negative zero is lost. With a count the text has exactly that many decimals, rounded: 1.999 with
// 2 becomes 2.00. Infinity and NaN are written by name whatever the count.
TEST(KoConvert, DoubleWriters) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct {
        double value;
        KoInt64 digits;  // 0: automatic
        const char* expected;
    } cases[] = {
        {2.5, 0, "2.5"},
        {-2.5, 0, "-2.5"},
        {1.0 / 3, 0, "0.333333333333"},
        {100.0, 0, "100"},
        {-0.0, 0, "0"},
        {0.1f, 0, "0.100000001490"},  // the float's double value, not shortened
        {1.999, 2, "2.00"},
        {3.14159, 2, "3.14"},
        {-0.5, 2, "-0.50"},
        {0.05, 1, "0.1"},
        {0.5, 12, "0.500000000000"},
        {-9223372036854774784.0, 0, "-9223372036854774784"},
        // Beyond the int64 range: whole, written digit for digit.
        {1e19, 0, "10000000000000000000"},
        {-1e19, 2, "-10000000000000000000.00"},
        {nan, 0, "NaN"},
        {inf, 3, "Infinity"},
        {-inf, 0, "-Infinity"},
    };
    for (auto& c : cases) {
        // A 0 in the table selects the overload without a count; passed as a count, 0 would be
        // refused, as the loop at the end of the test shows.
        KoString* s = c.digits ? KoConvert::DoubleToString(c.value, c.digits)
                               : KoConvert::DoubleToString(c.value);
        EXPECT_EQ(Take(s), c.expected) << c.value << " " << c.digits;
    }
    EXPECT_EQ(Take(KoConvert::FloatToString(0.1f)), "0.100000001490");
    // 2.25 is exact in binary, so this is a true tie, and it goes up to 2.3 and not to the even
    // digit 2.2.
    EXPECT_EQ(Take(KoConvert::FloatToString(2.25f, 1)), "2.3");

    // The table above uses counts of 1 and 12 successfully, so 0 and 13 are the nearest refused
    // values on either side.
    for (KoInt64 digits : {0, 13, -1}) {
        Thrown t = Catch([&] { KoConvert::DoubleToString(2.5, digits); });
        EXPECT_EQ(t.code, OutOfRange);
        EXPECT_EQ(t.stack, ")");  // no frame
    }
}

// The lenient reader multiplies by ten and adds the character code minus 48, whether or not the
// character is a digit. So 12a is 12 * 10 + (97 - 48) = 169, and 1e5 is ((1 * 10 + 53) * 10) + 5 =
// 635. Results wrap modulo 2^64, which turns 18446744073709551617, that is 2^64 + 1, into 1.
TEST(KoConvert, IntegerReaders) {
    struct {
        const char* text;
        KoInt64 expected;
    } cases[] = {
        {"0x1f", 31},
        {"-12", -12},
        {"12a", 169},  // a letter adds its code minus 48
        {"0X1", 401},  // not a prefix: X adds 40
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"18446744073709551617", 1},  // wraps modulo 2^64
        {"0xFFFFFFFFFFFFFFFF", -1},
        {"-", 0},
        // The writers' exponent form beyond the int64 range holds to the range's ends; an
        // exponent inside the range is no such form and reads leniently.
        {"1e+19", INT64_MAX},
        {"1.2345678901234567e+19", INT64_MAX},
        {"-1e+300", INT64_MIN},
        {"1e5", 635},
    };
    for (auto& c : cases) {
        Str text(c.text);
        EXPECT_EQ(KoConvert::StringToInt64(text), c.expected) << c.text;
        EXPECT_EQ(KoConvert::StringToInt64(c.text), c.expected) << c.text;
        // Widening byte by byte is enough here because the rows are plain ASCII. The length passed
        // below is in bytes, hence twice the number of units.
        std::u16string wide(c.text, c.text + std::char_traits<char>::length(c.text));
        EXPECT_EQ(KoConvert::StringToInt64(wide.data(), 2 * static_cast<KoInt64>(wide.size())),
                  c.expected);
    }

    // The 32-bit readers keep the low half of the 64-bit result: 4294967297 is 2^32 + 1 and leaves
    // 1, and -1 becomes the largest unsigned value.
    Str big("4294967297"), minusOne("-1");
    EXPECT_EQ(KoConvert::StringToInt32(big), 1);
    EXPECT_EQ(KoConvert::StringToUInt32(minusOne), UINT32_MAX);

    for (const char* text : {"", " ", "\t\r\n"}) {
        Str s(text);
        Thrown t = Catch([&] { KoConvert::StringToInt64(s); });
        EXPECT_EQ(t.code, OutOfRange);
        EXPECT_EQ(t.stack, ")");
        // The 7 is a marker: a refused text must leave the caller's variable as it was.
        KoInt64 v = 7;
        EXPECT_FALSE(KoConvert::TryStringToInt64(s, &v));
        EXPECT_EQ(v, 7);
    }
    // The cast picks the KoString overload; a bare nullptr would fit the character pointer form as
    // well.
    EXPECT_EQ(Catch([] { KoConvert::StringToInt64(static_cast<KoString*>(nullptr)); }).code,
              OutOfRange);

    // Empty text makes the KoString form throw, while the form that takes wide characters and a
    // length returns 0 and sets KoLastError. A caller of the latter cannot tell this 0 from a real
    // one by the result alone.
    KoLastError = 0;
    EXPECT_EQ(KoConvert::StringToInt64(u"", 0), 0);
    EXPECT_EQ(KoLastError, OutOfRange);
    KoInt64 v = 7;
    EXPECT_FALSE(KoConvert::TryStringToInt64(static_cast<const KoWChar*>(nullptr), &v));
    EXPECT_EQ(v, 7);
    EXPECT_TRUE(KoConvert::TryStringToInt64(u"-5", &v));
    EXPECT_EQ(v, -5);
    Str five("5");
    // A missing place for the result is answered with false even though the text is a valid
    // number.
    EXPECT_FALSE(KoConvert::TryStringToInt64(five, nullptr));
}

// The Try reader of int64 takes a decimal integer and nothing else, in every text form:
// record files are listed by names of that form beside files of other names.
TEST(KoConvert, TryStringToInt64TakesOnlyADecimalInteger) {
    struct {
        const char* text;
        bool taken;
        KoInt64 expected;
    } cases[] = {
        {"202405", true, 202405},
        {"0", true, 0},
        {"-0", true, 0},
        {"007", true, 7},
        {"-12", true, -12},
        {"9223372036854775807", true, INT64_MAX},
        {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775808", false, 0},  // one past the range: no wrap
        {"-9223372036854775809", false, 0},
        {"18446744073709551617", false, 0},
        {"99999999999999999999999", false, 0},
        {"12a", false, 0},
        {"TaskRecord", false, 0},
        {"202405.bak", false, 0},
        {"0x1f", false, 0},
        {"1e5", false, 0},
        {"+5", false, 0},
        {"-", false, 0},
        {"--5", false, 0},
        {" 5", false, 0},  // blanks around the digits are not taken
        {"5 ", false, 0},
        {"ï¼", false, 0},  // a full-width digit is no decimal digit
        {"", false, 0},
    };
    for (auto& c : cases) {
        Str text(c.text);
        KoString* units = text;
        // The wide copy is taken from the units the factory made of the text, not from widened
        // bytes, so a row outside ASCII reaches the wide forms as the same characters.
        std::u16string wide(units->GetPointer(), static_cast<std::size_t>(units->GetLength()));
        KoInt64 forms[4] = {7, 7, 7, 7};
        // The same text goes through four overloads: library string, narrow with a length, wide
        // with a length in bytes, and wide up to its terminator. They must agree both on the
        // answer and on what they store.
        bool answers[4] = {
            KoConvert::TryStringToInt64(text, &forms[0]),
            KoConvert::TryStringToInt64(c.text, static_cast<KoInt64>(std::strlen(c.text)),
                                        &forms[1]),
            KoConvert::TryStringToInt64(wide.c_str(), 2 * static_cast<KoInt64>(wide.size()),
                                        &forms[2]),
            KoConvert::TryStringToInt64(wide.c_str(), &forms[3]),
        };
        for (int f = 0; f < 4; ++f) {
            EXPECT_EQ(answers[f], c.taken) << c.text << " form " << f;
            // Nothing is stored when the text is refused.
            EXPECT_EQ(forms[f], c.taken ? c.expected : 7) << c.text << " form " << f;
        }
        if (!c.taken) {
            // The call is repeated with the error cleared, so that the code seen belongs to this
            // row and not to an earlier refusal.
            KoLastError = 0;
            KoInt64 v = 7;
            KoConvert::TryStringToInt64(text, &v);
            EXPECT_EQ(KoLastError, OutOfRange) << c.text;
        }
    }
}

TEST(KoConvert, NarrowTextOverTheLimitIsRefused) {
    // The limit for narrow text lies between these two: 256 characters are accepted and 257
    // refused.
    std::string edge(256, '1'), over(257, '1');
    EXPECT_NO_THROW(KoConvert::StringToInt64(edge.c_str()));
    EXPECT_EQ(KoConvert::StringToUInt64Hex("0xff"), 255u);
    // The two bytes are decoded as UTF-8 before digits are counted, so the reader sees one unit
    // and gives 233 - 48 = 185. Read as bytes they would give two digits and another number.
    EXPECT_EQ(KoConvert::StringToInt64("\xC3\xA9", 2), 0xE9 - 48);  // é is one unit

    Thrown t = Catch([&] { KoConvert::StringToInt64(over.data(), 257); });
    EXPECT_EQ(t.code, OutOfRange);
    EXPECT_EQ(t.stack, "KoConvert::StringToInt64(KoChar*, KoInt64)");
    t = Catch([&] { KoConvert::StringToUInt64Hex(over.c_str()); });
    // The frame names the form with a length although the call gave none.
    EXPECT_EQ(t.stack, "KoConvert::StringToUInt64Hex(KoChar*, KoInt64)");

    KoInt64 i = 7;
    KoUInt64 u = 7;
    KoLastError = 0;
    // With a length given, the Try forms answer too long a text with false and KoLastError, and
    // leave the results untouched.
    EXPECT_FALSE(KoConvert::TryStringToInt64(over.data(), 257, &i));
    EXPECT_FALSE(KoConvert::TryStringToUInt64Hex(over.data(), 257, &u));
    EXPECT_EQ(KoLastError, OutOfRange);
    EXPECT_EQ(i, 7);
    EXPECT_EQ(u, 7u);
    // This Try form has always gone through the throwing reader.
    EXPECT_EQ(Catch([&] { KoConvert::TryStringToUInt64Hex(over.c_str(), &u); }).code, OutOfRange);
    EXPECT_TRUE(KoConvert::TryStringToInt64("42", 2, &i));
    EXPECT_EQ(i, 42);
}

// Characters that are no hex digits are passed over, unlike in the decimal reader, where they
// change the value. Seventeen F digits still give UINT64_MAX, because the leading one is shifted
// out at the top.
TEST(KoConvert, HexReaders) {
    struct {
        const char* text;
        KoUInt64 expected;
    } cases[] = {
        {"ff", 255},
        {"0xFF", 255},
        {"1G2", 0x12},  // junk is skipped
        {"0X1", 1},     // 0 is a digit, X is skipped
        {"a b-c", 0xABC},
        {"FFFFFFFFFFFFFFFFF", UINT64_MAX},  // wraps
        {"8000000000000000", 0x8000000000000000u},
    };
    for (auto& c : cases) {
        Str text(c.text);
        EXPECT_EQ(static_cast<KoUInt64>(KoConvert::StringToInt64Hex(text)), c.expected) << c.text;
        EXPECT_EQ(KoConvert::StringToUInt64Hex(c.text), c.expected) << c.text;
        // The 32-bit form keeps the low half and still answers true: 8000000000000000 gives 0
        // here.
        KoUInt32 low = 0;
        EXPECT_TRUE(KoConvert::TryStringToUInt32Hex(text, &low));
        EXPECT_EQ(low, static_cast<KoUInt32>(c.expected));
    }
    KoLastError = 0;
    EXPECT_EQ(KoConvert::StringToUInt64Hex(u"F", 1), 0u);  // under one code unit
    EXPECT_EQ(KoLastError, OutOfRange);
    EXPECT_EQ(KoConvert::StringToUInt64Hex(u"fF"), 255u);
}

// Text that is a number in exponent form is read as that number. One stray character, as in 1e5x,
// sends the text to the lenient digit rule instead: 1e5 gives 635 there, and the x adds 72 to ten
// times that, 6422. Without an exponent the fraction is cut after 12 digits and not rounded, so
// the row with 0123456789 and 0129999 ends in 012 and not in 013.
TEST(KoConvert, DecimalFractionReader) {
    struct {
        const char* text;
        double expected;
    } cases[] = {
        {"3.25", 3.25},
        {"-0.5", -0.5},
        {"7", 7.0},
        {".5", 0.5},
        {"5.", 5.0},
        {"-12.125", -12.125},
        {"0.1234567890129999", 0.123456789012},  // 12 fraction digits at most
        {"1e5x", 6422.0},                        // no number: the e adds its code minus 48
    };
    for (auto& c : cases) {
        Str text(c.text);
        EXPECT_DOUBLE_EQ(KoConvert::StringToDouble(text), c.expected) << c.text;
        EXPECT_FLOAT_EQ(KoConvert::StringToFloat(text), static_cast<float>(c.expected)) << c.text;
    }
    // A number in exponent form (as JSON and its writers give them) and a double written
    // digit for digit read back as the same double.
    const std::string digits300 = "1" + std::string(300, '0');
    // These rows are compared exactly, not within a few units of the last place as above. A value
    // too small for a double becomes 0 and one too large becomes infinity, neither being an error.
    struct {
        std::string text;
        double expected;
    } wide[] = {
        {"1e5", 1e5},
        {"1.5e-13", 1.5e-13},
        {"-2.5E3", -2500.0},
        {"1e-299", 1e-299},
        {"1e-400", 0.0},
        {"0e19", 0.0},
        {"1e+19", 1e19},
        {"1.2345678901234567e+19", 12345678901234567890.0},
        {"-1e+300", -1e300},
        {"1E300", 1e300},
        {"1e+400", HUGE_VAL},
        {digits300, 1e300},
        {"-" + digits300 + ".5", -1e300},
        {"12345678901234567890", 12345678901234567890.0},
    };
    for (auto& c : wide) {
        Str text(c.text.c_str());
        EXPECT_EQ(KoConvert::StringToDouble(text), c.expected) << c.text;
    }
    // The value passes from text into a DOUBLE cell, out to text and in again, which ties the
    // typed conversions to the plain reader.
    Str huge("1e+19");
    KoData* cell = KoConvert::TextToData(huge, KoDataType::DOUBLE);
    EXPECT_EQ(cell->GetValueDouble(0), 1e19);
    KoString* written = KoConvert::DataToText(cell, KoDataType::DOUBLE);
    EXPECT_EQ(KoConvert::StringToDouble(written), 1e19);
    KoConvert::Recycle(&written);
    KoConvert::Recycle(&cell);

    KoLastError = 0;
    // Null gives 0 with KoLastError set and does not throw.
    EXPECT_EQ(KoConvert::StringToDouble(nullptr), 0.0);
    EXPECT_EQ(KoLastError, OutOfRange);
    double d = 1;
    Str empty("");
    // An empty text is taken as 0 and reported as a success here. TextToData refuses the same text
    // for DOUBLE, so the two cannot be exchanged for one another.
    EXPECT_TRUE(KoConvert::TryStringToDouble(empty, &d));
    EXPECT_EQ(d, 0.0);
}

// A number text of any length reads as the number it names, never as the wrapped digits
// of the lenient reader: beyond a double the infinity of the sign, as 1e+400 reads.
TEST(KoConvert, LongNumberTextReadsAsTheNumberItNames) {
    // 1030 zeros put the number far beyond the largest double, about 1.8e308. The exponent has to
    // be applied to the place of the digits before any value is formed, or 1 with 1030 zeros and
    // e-1030 could not come out as exactly 1. In the same way 1100 zeros after the point followed
    // by 15e1101 give 1.5.
    const std::string zeros(1030, '0'), threes(1100, '3');
    const double inf = std::numeric_limits<double>::infinity();
    struct {
        std::string text;
        double value;
    } cases[] = {
        {"1" + zeros, inf},
        {"1" + zeros + ".5", inf},
        {"-1" + zeros + ".5", -inf},
        {"1" + zeros + "e-1030", 1.0},
        {"-1" + zeros + "E-1030", -1.0},
        {"1" + zeros + "e-1400", 0.0},
        {"0." + std::string(1100, '0') + "15e1101", 1.5},
        {"-0." + threes + "e1", -10.0 / 3.0},
        // Without an exponent a fraction keeps its first 12 digits, as a short one does.
        {"0." + threes, 0.333333333333},
    };
    for (const auto& c : cases) {
        KoString* text = KoStringFactory::CreateString(c.text.c_str());
        // The failure message shows the first 12 characters and the length, since the full text
        // would run to more than a thousand characters.
        std::string shown = c.text.substr(0, 12) + "... (" + std::to_string(c.text.size()) + ")";
        double read = KoConvert::StringToDouble(text);
        EXPECT_TRUE(SameDouble(read, c.value)) << shown << " read as " << read;
        for (KoInt64 type : {KoDataType::DOUBLE, KoDataType::FLOAT}) {
            KoData* data = KoConvert::TextToData(text, type);
            double stored = type == KoDataType::DOUBLE
                                ? data->GetValueDouble(0)
                                : static_cast<KoDataFloat*>(data)->GetValue();
            EXPECT_TRUE(SameDouble(
                stored, type == KoDataType::DOUBLE ? c.value : static_cast<float>(c.value)))
                << type << " " << shown << " stored as " << stored;
            KoConvert::Recycle(&data);
        }
        KoStringFactory::Recycle(&text);
    }
    // The integer kinds take the exponent form beyond the range as its end, and refuse the
    // rest as they refuse shorter such text.
    struct {
        std::string text;
        KoInt64 value;  // 0: refused
    } integers[] = {
        {"1" + zeros, 0},
        {"1" + zeros + "e-1030", 0},
        {"1" + zeros + "e5", INT64_MAX},
        {"-1" + zeros + "e5", INT64_MIN},
    };
    for (const auto& c : integers) {
        KoString* text = KoStringFactory::CreateString(c.text.c_str());
        // Zero can mark a refusal because no row expects 0 to be stored. The row with e-1030 is
        // refused although it names 1, because a negative exponent is no integer text, while a
        // positive one beyond int64 stops at the end of the range.
        if (c.value == 0) {
            EXPECT_EQ(Catch([&] { KoConvert::TextToData(text, KoDataType::INT64); }).code,
                      OutOfRange);
        } else {
            KoData* data = nullptr;
            EXPECT_EQ(Catch([&] { data = KoConvert::TextToData(text, KoDataType::INT64); }).code,
                      0);
            // A failed expectation above leaves the pointer null, and the test then goes on to the
            // next row.
            if (data) {
                EXPECT_EQ(data->GetValueInt64(0), c.value);
                KoConvert::Recycle(&data);
            }
        }
        KoStringFactory::Recycle(&text);
    }
}

// A number text past a double's range reads as the infinity of its sign when its value is
// large and as zero of its sign when it is tiny, by the place of its first significant digit
// plus its exponent, whatever the sign of the written exponent, the leading zeros, where the
// point stands, or how many digits the exponent has. The integer kinds hold a large one to
// the range's end and refuse a tiny one, as they refuse 1e5.
TEST(KoConvert, NumberTextPastADoubleGoesByItsMagnitude) {
    const double inf = std::numeric_limits<double>::infinity();
    // The zeros move the first significant digit away from the point, and the exponent is added to
    // that place. 1 with 500 zeros and e-100 is about 1e400 and reads as infinity, though its
    // exponent is negative; 500 zeros after the point and then 1e100 is 1e-401 and reads as 0,
    // though its exponent is positive. With 1e900 in the same place it is 1e399, infinity again.
    const std::string z1100(1100, '0'), z330(330, '0'), z500(500, '0');
    const std::string e30(30, '9');  // an exponent past int64 text
    struct {
        std::string text;
        double value;
    } cases[] = {
        {"0." + z1100 + "1e+10", 0.0},  // 1e-1091
        {"1" + z330 + "e-10", inf},     // 1e320
        {"-1" + z1100 + "e-100", -inf},
        {"-0." + z500 + "1e+5", -0.0},
        {z500 + "1e400", inf},  // leading zeros before the first digit
        {"-" + z500 + "1e-400", -0.0},
        {"1" + z500 + ".5e-100", inf},  // the point far right
        {"0." + z500 + "1e100", 0.0},   // and far left
        {"0." + z500 + "1e900", inf},
        {"1e" + e30, inf},
        {"1e-" + e30, 0.0},
        {"-1E+" + e30, -inf},
        {"0." + z1100 + "1e+" + e30, inf},
        {"-1" + z1100 + "e-" + e30, -0.0},
        {"0.0e" + e30, 0.0},
    };
    for (const auto& c : cases) {
        KoString* text = KoStringFactory::CreateString(c.text.c_str());
        std::string shown = c.text.substr(0, 12) + "... (" + std::to_string(c.text.size()) + ")";
        double read = KoConvert::StringToDouble(text);
        EXPECT_TRUE(SameDouble(read, c.value)) << shown << " read as " << read;
        KoData* data = KoConvert::TextToData(text, KoDataType::DOUBLE);
        EXPECT_TRUE(SameDouble(data->GetValueDouble(0), c.value)) << shown << " stored";
        KoConvert::Recycle(&data);
        KoInt64 integer = 0;
        // Reading and recycling happen inside the call, so a refusal skips them and leaves the
        // integer at 0.
        Thrown t = Catch([&] {
            data = KoConvert::TextToData(text, KoDataType::INT64);
            integer = data->GetValueInt64(0);
            KoConvert::Recycle(&data);
        });
        // Where the double is infinite the integer must be the end of the range on the same side,
        // both in INT64 data and from the lenient reader.
        if (std::isinf(c.value)) {
            KoInt64 end = c.value > 0 ? INT64_MAX : INT64_MIN;
            EXPECT_EQ(t.code, 0) << shown;
            EXPECT_EQ(integer, end) << shown;
            EXPECT_EQ(KoConvert::StringToInt64(text), end) << shown;
        } else if (c.text.find_first_of("123456789") != std::string::npos) {
            EXPECT_EQ(t.code, OutOfRange) << shown << " stored as " << integer;
        }
        KoStringFactory::Recycle(&text);
    }
}

// Upper and lower case are treated alike, but the word must stand alone: a leading blank is enough
// for a refusal.
TEST(KoConvert, BoolReader) {
    struct {
        const char* text;
        bool valid, expected;
    } cases[] = {{"TRUE", true, true},  {"true", true, true}, {"False", true, false},
                 {"yes", false, false}, {"", false, false},   {" true", false, false}};
    for (auto& c : cases) {
        Str text(c.text);
        // Starting from the opposite of the expected answer exposes a reader that reports success
        // without storing anything.
        bool b = !c.expected;
        EXPECT_EQ(KoConvert::TryStringToBool(text, &b), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(b, c.expected);
            EXPECT_EQ(KoConvert::StringToBool(text), c.expected);
        } else {
            Thrown t = Catch([&] { KoConvert::StringToBool(text); });
            EXPECT_EQ(t.code, OutOfRange);
            EXPECT_EQ(t.stack, "KoConvert::StringToBool(KoString*)");
        }
    }
}

// Date and time may be joined by a blank or a T, parts may be short, and text after a further
// blank is ignored. Writing brings them to one shape: parts are padded, so 1-1-1 becomes
// 0001-01-01, and milliseconds appear only when they are not zero.
TEST(KoConvert, DateTimeText) {
    struct {
        const char* text;
        KoInt64 y, mo, d, h, mi, s, ms;
        const char* written;
    } cases[] = {
        {"2024-02-29 12:34:56.007", 2024, 2, 29, 12, 34, 56, 7, "2024-02-29 12:34:56.007"},
        {"2024-02-29", 2024, 2, 29, 0, 0, 0, 0, "2024-02-29 00:00:00"},
        {"1-1-1 1:2:3 ignored", 1, 1, 1, 1, 2, 3, 0, "0001-01-01 01:02:03"},
        {"2024-02-29T12:34:56.007", 2024, 2, 29, 12, 34, 56, 7, "2024-02-29 12:34:56.007"},
    };
    for (auto& c : cases) {
        Str text(c.text);
        KoDateTime* t = KoConvert::StringToDateTime(text);
        EXPECT_EQ(t->ToTimestamp(), KoDateTime(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms).ToTimestamp());
        EXPECT_EQ(Take(KoConvert::DateTimeToString(t)), c.written);
        EXPECT_EQ(Take(KoConvert::DateTimeToStringYMD(t)), std::string(c.written, 10));
        Bytes data = Take(KoConvert::DateTimeToData(t));
        // The data is eight 32-bit numbers: the count 7, then year, month, day, hour, minute,
        // second and millisecond. Byte 4 is therefore the low byte of the year, 0xE8 for 2024.
        ASSERT_EQ(data.size(), 32u);
        EXPECT_EQ(data[4], static_cast<KoByte>(c.y));
        KoConvert::Recycle(&t);
        EXPECT_EQ(t, nullptr);
    }
    // A time without seconds, a month 13, a letter among digits and a zone offset are refused, so
    // a partly readable text never yields a date.
    for (const char* bad : {"2024/02/29", "2024-02-29 12:34", "", "2024-13-01",
                            "2024-02-29 12:3x:56", "2024-02-29T12:34:56+01"}) {
        Str text(bad);
        Thrown t = Catch([&] { KoConvert::StringToDateTime(text); });
        EXPECT_EQ(t.code, OutOfRange) << bad;
        EXPECT_EQ(t.message.rfind("Invalid datetime ", 0), 0u) << t.message;
        EXPECT_EQ(t.stack, "KoConvert::StringToDateTime(KoString*)");
    }
    EXPECT_EQ(Catch([] { KoConvert::DateTimeToString(nullptr); }).code, OutOfRange);

    // A date its owner holds locked is let go, not deleted.
    KoDateTime held(2020, 1, 1, 0, 0, 0, 0);
    // The object lives on the stack, and the lock is what keeps Recycle from deleting it. Recycle
    // still clears the pointer it was given.
    held.SetDisposable(held.GetObjectID(), false);
    KoDateTime* p = &held;
    KoConvert::Recycle(&p);
    EXPECT_EQ(p, nullptr);
    // The lock is taken off with the same id before the object goes out of scope.
    held.SetDisposable(held.GetObjectID(), true);
}

// An array is stored as its count followed by the elements, the count having the type of the
// elements. A comma closes an element, so the two commas at the end of the third INT32-style row
// add two zeros, and an empty text is one element of 0.
TEST(KoConvert, ArrayText) {
    struct {
        KoInt64 type;
        const char* text;
        std::vector<double> values;  // the count first
        const char* written;
    } cases[] = {
        {KoDataType::ARRAYINT32, "1,-2,3", {3, 1, -2, 3}, "1,-2,3"},
        {KoDataType::ARRAYINT64, "", {1, 0}, "0"},
        {KoDataType::ARRAYINT64,
         "-9223372036854775808,9223372036854775807",
         {2, -9223372036854775807.0 - 1, 9223372036854775807.0},
         "-9223372036854775808,9223372036854775807"},
        {KoDataType::ARRAYINT32,
         "1 2-x,,",
         {3, -12, 0, 0},
         "-12,0,0"},                                                // "-" anywhere, junk ignored
        {KoDataType::ARRAYINT32, "5\xC2\xA3,7", {2, 5, 7}, "5,7"},  // £ separates and swallows ","
        {KoDataType::ARRAYDOUBLE, "1.5,-2.25,3", {3, 1.5, -2.25, 3}, "1.5,-2.25,3"},
        {KoDataType::ARRAYDOUBLE, "0.1,", {2, 0.1, 0}, "0.1,0"},
    };
    for (auto& c : cases) {
        Str text(c.text);
        KoData* data = KoConvert::TextToData(text, c.type);
        // The listed values include the count, so the expected size is simply their number times
        // the width.
        size_t width = c.type == KoDataType::ARRAYINT32 ? 4 : 8;
        ASSERT_EQ(static_cast<size_t>(data->GetSize()), width * c.values.size()) << c.text;
        for (size_t i = 0; i < c.values.size(); ++i) {
            if (c.type == KoDataType::ARRAYINT32)
                EXPECT_EQ(data->GetValueInt32(static_cast<KoInt64>(i)), c.values[i]) << c.text;
            else if (c.type == KoDataType::ARRAYINT64)
                EXPECT_EQ(static_cast<double>(data->GetValueInt64(static_cast<KoInt64>(i))),
                          c.values[i]);
            else
                EXPECT_DOUBLE_EQ(data->GetValueDouble(static_cast<KoInt64>(i)), c.values[i]);
        }
        // The extreme INT64 values were compared as doubles, which cannot show their lowest bits;
        // the written text can.
        EXPECT_EQ(Take(KoConvert::DataToText(data, c.type)), c.written);
        KoConvert::Recycle(&data);
    }
}

// Writing an array must check the stored count against the bytes present before it reads any
// element. In 16 bytes an INT32 array has room for three elements behind its count and the 64-bit
// kinds for one, so counts of 5, 1e18 and 1e300 are refused. A negative or NaN count is not an
// error but gives an empty text.
TEST(KoConvert, ArrayCountPastItsBytesIsRefused) {
    KoData* data = KoDataFactory::CreateData();
    struct {
        KoInt64 type;
        double count;
        const char* written;  // null: refused
    } cases[] = {
        {KoDataType::ARRAYINT32, 5, nullptr},        {KoDataType::ARRAYINT64, 1e18, nullptr},
        {KoDataType::ARRAYDOUBLE, 1e300, nullptr},   {KoDataType::ARRAYINT32, -1, ""},
        {KoDataType::ARRAYDOUBLE, std::nan(""), ""}, {KoDataType::ARRAYINT64, 1, "9"},
    };
    for (auto& c : cases) {
        data->NewSize(16, 0);
        if (c.type == KoDataType::ARRAYINT32) {
            data->SetValueInt32(0, static_cast<KoInt32>(c.count));
            data->SetValueInt32(1, 9);
        } else if (c.type == KoDataType::ARRAYINT64) {
            data->SetValueInt64(0, static_cast<KoInt64>(c.count));
            data->SetValueInt64(1, 9);
        } else {
            data->SetValueDouble(0, c.count);
            data->SetValueDouble(1, 9);
        }
        if (c.written) {
            EXPECT_EQ(Take(KoConvert::DataToText(data, c.type)), c.written);
        } else {
            EXPECT_EQ(Catch([&] { KoConvert::DataToText(data, c.type); }).code,
                      KoExceptionCode::MemoryInaccessible);
        }
    }
    KoConvert::Recycle(&data);
}

// The names the double writer gives read back as the values they name, through the
// fraction readers and through DOUBLE and FLOAT data (as a database field's text is set
// back); other spellings stay text the digit readers take as before.
TEST(KoConvert, NamedDoublesReadBack) {
    const double inf = std::numeric_limits<double>::infinity();
    struct {
        double value;
        const char* name;
    } cases[] = {{inf, "Infinity"}, {-inf, "-Infinity"}, {std::nan(""), "NaN"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KoString* text = KoConvert::DoubleToString(c.value);
        EXPECT_EQ(Utf8(text), c.name);
        EXPECT_TRUE(SameDouble(KoConvert::StringToDouble(text), c.value));
        EXPECT_TRUE(SameDouble(KoConvert::StringToFloat(text), c.value));
        double tried = 0;
        EXPECT_TRUE(KoConvert::TryStringToDouble(text, &tried));
        EXPECT_TRUE(SameDouble(tried, c.value));
        KoConvert::Recycle(&text);
        // A digit count has no effect on a named value: no decimals are added to it.
        EXPECT_EQ(Take(KoConvert::FloatToString(static_cast<float>(c.value), 3)), c.name);
        for (KoInt64 type : {KoDataType::DOUBLE, KoDataType::FLOAT}) {
            Str name(c.name);
            KoData* data = KoConvert::TextToData(name, type);
            double stored = type == KoDataType::DOUBLE
                                ? data->GetValueDouble(0)
                                : static_cast<KoDataFloat*>(data)->GetValue();
            EXPECT_TRUE(SameDouble(stored, c.value)) << type;
            EXPECT_EQ(Take(KoConvert::DataToText(data, type)), c.name) << type;
            KoConvert::Recycle(&data);
        }
    }
    for (const char* other : {"infinity", "Inf", " NaN", "NaN ", "+Infinity", "--Infinity"}) {
        Str text(other);
        // The names are matched exactly, with case, sign and blanks. A near miss falls to the
        // digit reader, which makes some finite number of its letters.
        EXPECT_TRUE(std::isfinite(KoConvert::StringToDouble(text))) << other;
    }
}

// An ARRAYDOUBLE text reads back as the values it was written from, the largest doubles
// (309 integer digits) and the named values among them.
TEST(KoConvert, DoubleArrayReadsBackWhatItsWriterWrites) {
    const double inf = std::numeric_limits<double>::infinity();
    // The largest double stands first, in the middle with a minus sign, and last, so a long
    // element must neither disturb the ones behind it nor be cut at the end of the text.
    // 9223372036854775808 is 2^63, the first whole number past int64.
    const std::vector<double> values = {
        DBL_MAX, 1.5, -DBL_MAX, 1e300,        -2.25,  9223372036854775808.0,
        -1e19,   inf, -inf,     std::nan(""), DBL_MAX};
    KoData* data = KoDataFactory::CreateData();
    // One place more than there are values, because the count takes the first.
    data->NewSize(8 * static_cast<KoInt64>(values.size() + 1), 0);
    data->SetValueDouble(0, static_cast<double>(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i)
        data->SetValueDouble(static_cast<KoInt64>(i + 1), values[i]);
    KoString* text = KoConvert::DataToText(data, KoDataType::ARRAYDOUBLE);
    KoData* back = KoConvert::TextToData(text, KoDataType::ARRAYDOUBLE);
    ASSERT_EQ(back->GetSize(), data->GetSize());
    EXPECT_EQ(back->GetValueDouble(0), static_cast<double>(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_TRUE(SameDouble(back->GetValueDouble(static_cast<KoInt64>(i + 1)), values[i]))
            << i << ": " << back->GetValueDouble(static_cast<KoInt64>(i + 1));
    // Writing the data that was read back must give the same text again, so nothing drifts when a
    // value is stored repeatedly.
    EXPECT_EQ(Take(KoConvert::DataToText(back, KoDataType::ARRAYDOUBLE)), Utf8(text));
    KoConvert::Recycle(&back);
    KoConvert::Recycle(&text);
    KoConvert::Recycle(&data);
}

// Digits are joined in pairs and other characters passed over. A label in brackets has to be
// skipped as a whole, since the digits of its address would otherwise count as bytes; a bracket
// that is never closed swallows the rest of the text.
TEST(KoConvert, HexTextToBytes) {
    struct {
        const char* text;
        Bytes expected;
    } cases[] = {
        {"[0x0]  0A 1b zz 3", {0x0A, 0x1B}},  // label skipped, odd last digit dropped
        {"0a1", {0x0A}},
        {"", {}},
        {"FF [skipped to the end", {0xFF}},
        {"[0x10]  01 02 \r\n[0x12]  03", {1, 2, 3}},
    };
    for (auto& c : cases) {
        Str text(c.text);
        EXPECT_EQ(Take(KoConvert::TextToData(text)), c.expected) << c.text;
        // Asking for ANY must give the same bytes as naming no type.
        EXPECT_EQ(Take(KoConvert::TextToData(text, KoDataType::ANY)), c.expected) << c.text;
        std::u16string wide(c.text, c.text + std::char_traits<char>::length(c.text));
        EXPECT_EQ(Take(KoConvert::TextToData(wide.c_str())), c.expected) << c.text;
    }
}

TEST(KoConvert, HexDumpLayouts) {
    Bytes twenty(20);
    // Multiples of 17 have two equal digits up to FF, then wrap: the seventeenth byte is 272 - 256
    // = 0x10. A byte out of place is easy to see in the dump.
    for (size_t i = 0; i < twenty.size(); ++i) twenty[i] = static_cast<KoByte>(i * 17);
    const Bytes three{0x0A, 0xFF, 0x00};
    // A line length of 0 or less gives one unbroken run and so no labels. Line breaks stand
    // between lines and not after the last. The base has 32 bits but the labels count on past
    // them, as 0xFFFFFFFF followed by 0x100000000 shows.
    struct {
        KoUInt32 base;
        const Bytes* bytes;
        KoInt64 lineLength;
        bool labels, blanks;
        const char* expected;
    } cases[] = {
        {0x100, &twenty, 16, true, true,
         "[0x100]  00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF \r\n"
         "[0x110]  10 21 32 43 "},
        {0, &three, 0, true, true, "0A FF 00 "},  // no lines, so no labels
        {0, &three, 2, true, false, "[0x0]  0AFF\r\n[0x2]  00"},
        {0xFFFFFFFF, &three, 1, true, false,
         "[0xFFFFFFFF]  0A\r\n[0x100000000]  FF\r\n[0x100000001]  00"},
        {5, &three, 2, false, true, "0A FF \r\n00 "},
        {0, &three, -1, false, false, "0AFF00"},
    };
    for (auto& c : cases) {
        KoData* data = KoDataFactory::CreateData();
        data->Set(c.bytes->data(), static_cast<KoInt64>(c.bytes->size()));
        EXPECT_EQ(Take(KoConvert::DataToText(c.base, data, c.lineLength, c.labels, c.blanks)),
                  c.expected);
        // Every layout reads back to the same bytes.
        KoString* text = KoConvert::DataToText(c.base, data, c.lineLength, c.labels, c.blanks);
        EXPECT_EQ(Take(KoConvert::TextToData(text)), *c.bytes);
        KoConvert::Recycle(&text);
        KoConvert::Recycle(&data);
    }

    KoData* data = KoDataFactory::CreateData();
    data->Set(twenty.data(), 20);
    std::string dump = Take(KoConvert::DataToText(0x100, data));
    // Given only a base, the dump takes 16 bytes a line with labels and blanks, the layout of the
    // first row; without a base it has neither labels nor blanks.
    EXPECT_EQ(dump, std::string(cases[0].expected));
    EXPECT_EQ(Take(KoConvert::DataToText(data)).substr(0, 8), "00112233");
    KoConvert::Recycle(&data);

    // Null is accepted for zero bytes and gives an empty text. The same null with 4 bytes is
    // refused.
    EXPECT_EQ(Take(KoConvert::DataToText(0, nullptr, 0, 16, true, true)), "");
    EXPECT_EQ(Catch([] { KoConvert::DataToText(0, nullptr, 4, 16, true, true); }).code, OutOfRange);
    EXPECT_EQ(Catch([] { KoConvert::DataToText(static_cast<KoData*>(nullptr)); }).code, OutOfRange);
}

// Numbers are stored with their low byte first, so -300 as INT16, which is 0xFED4, becomes D4 FE.
// The text kinds store encoded characters, and ANY and FILEPNG are read and written as hex digits.
// Where the last column is null, the text written must equal the text read; elsewhere it is the
// normal form, such as -56 for 0xC8 as INT8.
TEST(KoConvert, TypedDataRoundTrips) {
    struct {
        KoInt64 type;
        const char* text;
        Bytes bytes;
        const char* written;
    } cases[] = {
        {KoDataType::TEXTGB2312,
         "Gr\xC3\xBC\xC3\x9F"
         "e",
         {'G', 'r', 0xC3, 0xBC, 0xC3, 0x9F, 'e'},
         nullptr},
        {KoDataType::TEXTUTF16LE, "A\xC3\xA9", {'A', 0, 0xE9, 0}, nullptr},
        // UTF-8, not the encoding id of the same number (UTF-16BE would give 00 E9).
        {KoDataType::TEXTUTF8, "\xC3\xA9", {0xC3, 0xA9}, nullptr},
        {KoDataType::BOOL, "TRUE", {1}, "True"},
        {KoDataType::BOOL, "no", {0}, "False"},
        {KoDataType::INT8, "-1", {0xFF}, nullptr},
        {KoDataType::INT8, "0xC8", {200}, "-56"},
        {KoDataType::INT16, "-300", {0xD4, 0xFE}, nullptr},
        {KoDataType::INT32, "-2147483648", {0, 0, 0, 0x80}, nullptr},
        {KoDataType::INT64, "0x0102030405060708", {8, 7, 6, 5, 4, 3, 2, 1}, "72623859790382856"},
        {KoDataType::TIMESTAMP, "-2", {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, nullptr},
        {KoDataType::BYTE, "255", {0xFF}, nullptr},
        {KoDataType::BYTE, "0xFF", {0xFF}, "255"},
        {KoDataType::DOUBLE, "2.5", {0, 0, 0, 0, 0, 0, 4, 0x40}, nullptr},
        {KoDataType::FLOAT, "0.1", {0xCD, 0xCC, 0xCC, 0x3D}, "0.100000001490"},
        {KoDataType::DATETIME,
         "2024-02-29 12:34:56.007",
         {7,  0, 0, 0, 0xE8, 7, 0, 0, 2,  0, 0, 0, 29, 0, 0, 0,
          12, 0, 0, 0, 34,   0, 0, 0, 56, 0, 0, 0, 7,  0, 0, 0},
         nullptr},
        {KoDataType::ANY, "0a0B", {0x0A, 0x0B}, "0A0B"},
        {KoDataType::FILEPNG, "89 50", {0x89, 0x50}, "8950"},
    };
    for (auto& c : cases) {
        Str text(c.text);
        KoData* data = KoConvert::TextToData(text, c.type);
        EXPECT_EQ(Bytes(data->GetPointer(), data->GetPointer() + data->GetSize()), c.bytes)
            << c.text;
        // Kinds numbered from BOOL upwards mark the data with their own type, and the lower ones
        // come back as plain ANY data.
        bool typed = c.type >= KoDataType::BOOL;
        EXPECT_EQ(data->GetType(), typed ? c.type : KoDataType::ANY) << c.text;
        EXPECT_EQ(Take(KoConvert::DataToText(data, c.type)), c.written ? c.written : c.text);
        KoConvert::Recycle(&data);

        // A plain buffer with the bytes is read through a typed view.
        KoData* plain = KoDataFactory::CreateData();
        plain->Set(c.bytes.data(), static_cast<KoInt64>(c.bytes.size()));
        EXPECT_EQ(Take(KoConvert::DataToText(plain, c.type)), c.written ? c.written : c.text);
        KoConvert::Recycle(&plain);
    }
}

// What DataToText writes for a value of each kind, TextToData reads back to the same bytes
// (and the text it writes again is the same), at the ends of every range: no stricter
// reader refuses a text its own writer made.
TEST(KoConvert, EveryKindReadsBackWhatItsWriterWrites) {
    const double inf = std::numeric_limits<double>::infinity();
    // The list owns the data objects: the loop at the end gives each one back after its check.
    std::vector<std::pair<KoInt64, KoData*>> values;
    auto add = [&](KoInt64 type, KoData* data) { values.emplace_back(type, data); };
    for (bool b : {false, true}) add(KoDataType::BOOL, KoDataFactory::CreateBool(b));
    for (KoInt64 v : {-128, -1, 0, 127})
        add(KoDataType::INT8, KoDataFactory::CreateInt8(KoInt8(v)));
    for (KoInt64 v : {-32768, 32767})
        add(KoDataType::INT16, KoDataFactory::CreateInt16(KoInt16(v)));
    for (KoInt64 v : {INT32_MIN, INT32_MAX})
        add(KoDataType::INT32, KoDataFactory::CreateInt32(KoInt32(v)));
    for (KoInt64 v : {INT64_MIN, INT64_MIN + 1, KoInt64{-1}, INT64_MAX}) {
        add(KoDataType::INT64, KoDataFactory::CreateInt64(v));
        add(KoDataType::TIMESTAMP, KoDataFactory::CreateTimestamp(v));
    }
    for (KoInt64 v : {0, 255}) add(KoDataType::BYTE, KoDataFactory::CreateByte(KoUInt8(v)));
    // Doubles whose text keeps every digit: whole ones up to the largest, the named ones,
    // and fractions of at most 12 decimals.
    for (double v : {0.0, -2.5, 0.125, 123456.000001, -1e-11, 9007199254740993.0, 1e19, -1e300,
                     DBL_MAX, -DBL_MAX, inf, -inf})
        add(KoDataType::DOUBLE, KoDataFactory::CreateDouble(v));
    for (float v : {0.5f, -0.1f, FLT_MAX, -FLT_MAX, 16777216.0f, static_cast<float>(inf)})
        add(KoDataType::FLOAT, KoDataFactory::CreateFloat(v));
    // Arrays of the extreme values.
    KoData* ints = KoDataFactory::CreateData();
    // Room for the count and three elements of 4 bytes; the count 3 goes in at index 0.
    ints->NewSize(4 * 4);
    for (KoInt64 i = 0; i < 4; i++)
        ints->SetValueInt32(i, i == 0 ? 3 : i == 1 ? INT32_MIN : i == 2 ? INT32_MAX : 0);
    add(KoDataType::ARRAYINT32, ints);
    KoData* longs = KoDataFactory::CreateData();
    longs->NewSize(8 * 4);
    for (KoInt64 i = 0; i < 4; i++)
        longs->SetValueInt64(i, i == 0 ? 3 : i == 1 ? INT64_MIN : i == 2 ? INT64_MAX : -1);
    add(KoDataType::ARRAYINT64, longs);
    // Dates at the ends of the count's range and before year 1 ("BC. " in the text).
    for (KoInt64 t : {INT64_MIN, INT64_MAX, KoInt64{0}, KoInt64{-1}, KoInt64{-86400000},
                      KoDateTime(-1, 7, 1, 0, 0, 0, 0).ToTimestamp(),
                      KoDateTime(-44, 3, 15, 12, 30, 0, 7).ToTimestamp(),
                      KoDateTime(2024, 2, 29, 23, 59, 59, 999).ToTimestamp()})
        add(KoDataType::DATETIME, KoDataFactory::CreateDateTime(t));
    // Bytes are compared as well as text, since two different values could share one written form.
    // The doubles were chosen with that in mind: each one's text keeps enough digits to name it
    // again.
    for (auto& [type, data] : values) {
        KoString* text = KoConvert::DataToText(data, type);
        std::string written = Utf8(text);
        KoData* back = nullptr;
        // A refusal is caught and reported with the text that caused it, so one bad kind does not
        // end the loop before the others have been tried.
        Thrown refused = Catch([&] { back = KoConvert::TextToData(text, type); });
        EXPECT_EQ(refused.code, 0) << type << " " << written;
        if (back) {
            EXPECT_EQ(Bytes(back->GetPointer(), back->GetPointer() + back->GetSize()),
                      Bytes(data->GetPointer(), data->GetPointer() + data->GetSize()))
                << type << " " << written;
            EXPECT_EQ(Take(KoConvert::DataToText(back, type)), written) << type;
            KoConvert::Recycle(&back);
        }
        KoConvert::Recycle(&text);
        KoConvert::Recycle(&data);
    }
}

TEST(KoConvert, TypedDataEdges) {
    // Only a first byte of exactly 1 is true.
    KoData* data = KoDataFactory::CreateData();
    // The byte 2 is not zero, yet it is written as False, so a flag stored by other code must be
    // exactly 1.
    data->Set("\x02", 1);
    EXPECT_EQ(Take(KoConvert::DataToText(data, KoDataType::BOOL)), "False");
    // With no bytes left, a read of the first value would go past the end; both kinds refuse it
    // instead.
    data->NewSize(0);
    EXPECT_EQ(Catch([&] { KoConvert::DataToText(data, KoDataType::INT32); }).code,
              KoExceptionCode::MemoryInaccessible);
    EXPECT_EQ(Catch([&] { KoConvert::DataToText(data, KoDataType::BOOL); }).code,
              KoExceptionCode::MemoryInaccessible);
    KoConvert::Recycle(&data);

    // Every number kind refuses a missing number rather than store 0.
    Str blank(" "), empty("");
    // Blank, empty and null texts are separate cases, and StringToDouble answers two of them with
    // 0. Here a stored 0 could not be told from a real one.
    for (KoInt64 type : {KoDataType::INT32, KoDataType::INT64, KoDataType::TIMESTAMP,
                         KoDataType::DOUBLE, KoDataType::FLOAT}) {
        EXPECT_EQ(Catch([&] { KoConvert::TextToData(blank, type); }).code, OutOfRange) << type;
        EXPECT_EQ(Catch([&] { KoConvert::TextToData(empty, type); }).code, OutOfRange) << type;
        EXPECT_EQ(Catch([&] { KoConvert::TextToData(nullptr, type); }).code, OutOfRange) << type;
    }
    EXPECT_EQ(Catch([&] { KoConvert::TextToData(blank, KoDataType::DATETIME); }).code, OutOfRange);

    // The integer kinds refuse text that is no integer rather than store another number.
    for (KoInt64 type : {KoDataType::INT8, KoDataType::INT16, KoDataType::INT32, KoDataType::INT64,
                         KoDataType::TIMESTAMP, KoDataType::BYTE}) {
        // The lenient reader would take most of these, 12a as 169 for example. 1e3 is refused
        // although it names 1000, because an exponent is accepted only for numbers beyond int64.
        // The last hex text has 17 digits and so needs more than 64 bits.
        for (const char* bad :
             {"12a", "1.5", "abc", " 5", "5 ", "--1", "-", "+5", "1e3", "0x", "0xG1", "-0x5",
              "0X1F", "0x10000000000000000", "9223372036854775808", "-9223372036854775809"}) {
            Str text(bad);
            EXPECT_EQ(Catch([&] { KoConvert::TextToData(text, type); }).code, OutOfRange)
                << type << " " << bad;
        }
    }
    // The fraction kinds likewise.
    for (KoInt64 type : {KoDataType::DOUBLE, KoDataType::FLOAT}) {
        // A point needs digits on both sides here, although StringToDouble accepts both 5. and .5
        // as numbers. The names of infinity and NaN count only in the writer's own spelling.
        for (const char* bad : {"abc", "1.5x", "1,5", "1.", ".5", "--1", "1e", "e5", " 1", "1 ",
                                "+1", "1.5.2", "nan", "infinity", "0x"}) {
            Str text(bad);
            EXPECT_EQ(Catch([&] { KoConvert::TextToData(text, type); }).code, OutOfRange)
                << type << " " << bad;
        }
    }
    // Hex text is accepted for a fraction kind too and read as a whole number, 0x10 being 16.
    const struct {
        const char* text;
        double value;
    } fractions[] = {
        {"-2.25", -2.25},         {"1.5e-13", 1.5e-13},
        {"1E+300", 1e300},        {"0x10", 16},
        {"-Infinity", -HUGE_VAL}, {"12345678901234567890123", 12345678901234567890123.0},
    };
    for (const auto& c : fractions) {
        Str text(c.text);
        KoData* value = KoConvert::TextToData(text, KoDataType::DOUBLE);
        EXPECT_EQ(value->GetValueDouble(0), c.value) << c.text;
        KoConvert::Recycle(&value);
    }
    const struct {
        const char* text;
        KoInt64 value;
    } integers[] = {
        {"9223372036854775807", std::numeric_limits<KoInt64>::max()},
        {"-9223372036854775808", std::numeric_limits<KoInt64>::min()},
        {"0xFFFFFFFFFFFFFFFF", -1},
        {"1e30", std::numeric_limits<KoInt64>::max()},
        {"-007", -7},
    };
    for (const auto& c : integers) {
        Str text(c.text);
        KoData* value = KoConvert::TextToData(text, KoDataType::INT64);
        EXPECT_EQ(value->GetValueInt64(0), c.value) << c.text;
        KoConvert::Recycle(&value);
    }
    EXPECT_EQ(Catch([] { KoConvert::DataToText(nullptr, KoDataType::INT32); }).code, OutOfRange);
    // For a text kind null simply means no text and gives empty data, unlike for the number kinds.
    EXPECT_EQ(Take(KoConvert::TextToData(nullptr, KoDataType::TEXTUTF8)), Bytes{});
}

// An integer kind holds a decimal text within its own range and refuses one past it, rather
// than keep the low bits of another number (200 as INT8 was -56, -1 as BYTE 255); hex text
// is a bit pattern of the kind's width; the exponent form past int64 holds to the kind's
// range end, as INT64 holds it to its own.
TEST(KoConvert, IntegerKindsHoldTheirOwnRange) {
    // Three rules meet in this table. Decimal text must lie in the kind's range, so 128 is refused
    // for INT8. Hex text must fit the kind's width and is kept as bits, so 0xFF is -1 as INT8 but
    // 255 as BYTE, and 0x100 needs a ninth bit. An exponent form beyond int64 stops at the kind's
    // end: 1e+19 gives 127 for INT8, and -1e+19 gives 0 for BYTE.
    const struct {
        KoInt64 type;
        const char* text;
        const char* written;  // null: refused
    } cases[] = {
        {KoDataType::INT8, "127", "127"},
        {KoDataType::INT8, "-128", "-128"},
        {KoDataType::INT8, "128", nullptr},
        {KoDataType::INT8, "-129", nullptr},
        {KoDataType::INT8, "200", nullptr},
        {KoDataType::INT8, "0xFF", "-1"},
        {KoDataType::INT8, "0x100", nullptr},
        {KoDataType::INT8, "1e+19", "127"},
        {KoDataType::INT8, "-1e+19", "-128"},
        {KoDataType::INT16, "32767", "32767"},
        {KoDataType::INT16, "-32768", "-32768"},
        {KoDataType::INT16, "32768", nullptr},
        {KoDataType::INT16, "-32769", nullptr},
        {KoDataType::INT16, "0xFFFF", "-1"},
        {KoDataType::INT16, "0x10000", nullptr},
        {KoDataType::INT16, "1e+19", "32767"},
        {KoDataType::INT32, "2147483647", "2147483647"},
        {KoDataType::INT32, "-2147483648", "-2147483648"},
        {KoDataType::INT32, "2147483648", nullptr},
        {KoDataType::INT32, "4294967297", nullptr},
        {KoDataType::INT32, "0xFFFFFFFF", "-1"},
        {KoDataType::INT32, "0x100000000", nullptr},
        {KoDataType::INT32, "-1e+300", "-2147483648"},
        {KoDataType::BYTE, "255", "255"},
        {KoDataType::BYTE, "0", "0"},
        {KoDataType::BYTE, "256", nullptr},
        {KoDataType::BYTE, "-1", nullptr},
        {KoDataType::BYTE, "0xFF", "255"},
        {KoDataType::BYTE, "0x100", nullptr},
        {KoDataType::BYTE, "1e+300", "255"},
        {KoDataType::BYTE, "-1e+19", "0"},
        {KoDataType::INT64, "0xFFFFFFFFFFFFFFFF", "-1"},
        {KoDataType::TIMESTAMP, "-9223372036854775808", "-9223372036854775808"},
    };
    for (const auto& c : cases) {
        Str text(c.text);
        KoData* data = nullptr;
        Thrown t = Catch([&] { data = KoConvert::TextToData(text, c.type); });
        if (!c.written) {
            EXPECT_EQ(t.code, OutOfRange)
                << c.type << " " << c.text << " stored as "
                << (data ? Take(KoConvert::DataToText(data, c.type)) : std::string());
            // A refused text leaves no data to write or recycle, so the row ends here.
            continue;
        }
        // The test stops here if the text was refused, since the data pointer would still be null
        // below.
        ASSERT_EQ(t.code, 0) << c.type << " " << c.text;
        EXPECT_EQ(Take(KoConvert::DataToText(data, c.type)), c.written) << c.type << " " << c.text;
        KoConvert::Recycle(&data);
    }
}

TEST(KoConvert, PointersAndHandles) {
    int x = 0;
    void* p = &x;
    // The address is only converted and compared, never followed. Going through a 64-bit number
    // and through the handle type must both lead back to the same pointer, so neither step may
    // drop address bits.
    KoUInt64 u = KoConvert::PVoidToUInt64(p);
    EXPECT_EQ(KoConvert::UInt64ToPVoid(u), p);
    EXPECT_EQ(KoConvert::IntPtrToPVoid(KoConvert::PVoidToIntPtr(p)), p);
    EXPECT_EQ(KoConvert::IntPtrToUInt64(KoConvert::UInt64ToIntPtr(u)), u);
}
