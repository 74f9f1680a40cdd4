/*
 * Tests KoString as the owner of one data block: how it is built, set, cleared, extended at both
 * ends, inserted into, compared and assigned. Most tests run a table of named lambdas and pass the
 * string to ExpectText, which checks the text together with its size, closing zero unit and block.
 * Lengths passed in are bytes, for wide text too, while GetLength and indexes count 16-bit units.
 * A block keeps head-room in front of the text, 64 bytes when new, and several tests follow the
 * block's offset to see whether it was used. Refused calls go through Thrown, usually followed by
 * a check that the text is unchanged.
 */
#include "korva/core/ko_string.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "korva/core/ko_data_block_internal.h"
#include "korva/core/ko_exception.h"

namespace {

constexpr KoInt64 OutOfRange = KoExceptionCode::ArgumentOutOfRange;
constexpr KoInt64 OutOfMemory = KoExceptionCode::OutOfMemory;

// The text, its byte size, the zero unit behind it and the block's integrity.
void ExpectText(const KoString& s, std::u16string_view expected) {
    // A hard stop: with a damaged block the reads below could not be relied on. The size is
    // asserted for the same reason, as memcmp and the p[bytes] reads assume it. ASSERT leaves this
    // function only, and the calling test goes on.
    ASSERT_TRUE(s.Check());
    KoInt64 bytes = 2 * static_cast<KoInt64>(expected.size());
    ASSERT_EQ(s.GetSize(), bytes);
    EXPECT_EQ(s.GetLength(), static_cast<KoInt64>(expected.size()));
    // Read as bytes, because sizes and the place of the zero unit are byte offsets.
    auto* p = reinterpret_cast<const KoByte*>(s.GetPointer());
    EXPECT_EQ(std::memcmp(p, expected.data(), expected.size() * 2), 0);
    EXPECT_EQ(p[bytes], 0);
    EXPECT_EQ(p[bytes + 1], 0);
    // The block's size includes the closing zero unit and GetSize doesn't: "abc" has a GetSize of
    // 6 in a block of size 8.
    EXPECT_EQ(korva::DataBlockSize(s.GetStructPointer()), bytes + 2);
}

// Runs f, which must throw; gives back the code and the exception, keeping its trace.
KoInt64 Thrown(const std::function<void()>& f, std::u16string* trace = nullptr) {
    try {
        f();
    } catch (KoException* e) {
        KoInt64 code = e->GetCode();
        if (trace) {
            // The trace string comes from the exception, so its text is copied before the
            // exception is recycled.
            KoString* t = e->GetStackTrace();
            *trace = std::u16string(t->GetPointer(), static_cast<size_t>(t->GetLength()));
        }
        KoExceptionFactory::Recycle(&e);
        return code;
    }
    ADD_FAILURE() << "nothing thrown";
    return 0;
}

TEST(KoString, NewStringIsEmptyWithHeadroom) {
    KoString s;
    ExpectText(s, u"");
    EXPECT_EQ(s.GetPointer()[0], 0);
    EXPECT_EQ(s.GetType(), KoString::Type);
    // Pins the number itself, since the comparison above would still hold if the constant changed.
    EXPECT_EQ(KoString::Type, 0x8130000);
    EXPECT_EQ(korva::DataBlockTag(s.GetStructPointer()), korva::StringTag);
    // The payload of an empty string starts 64 bytes in. This is the head-room that Prepend draws
    // on.
    EXPECT_EQ(korva::DataBlockOffset(s.GetStructPointer()), 64);
    // The string reports 8 bytes more than the block it holds.
    EXPECT_EQ(s.GetMemorySize(), korva::DataBlockMemorySize(s.GetStructPointer()) + 8);
}

// Null is accepted in every form, also with an explicit length of 0, and gives an empty string.
// Narrow input is decoded as UTF-8: the ten bytes of the first such row become five units, two of
// them for the emoji. With an explicit length a zero inside the text is kept as content.
TEST(KoString, ConstructorsTakeEveryForm) {
    KoString source(u"xyz");
    const struct {
        const char* name;
        // Returns by value, so the string under test is built in place by the constructor named in
        // the row.
        std::function<KoString()> make;
        std::u16string expected;
    } cases[] = {
        {"null narrow", [] { return KoString(static_cast<const char*>(nullptr)); }, u""},
        {"null narrow, 0", [] { return KoString(static_cast<const char*>(nullptr), 0); }, u""},
        {"null wide", [] { return KoString(static_cast<const KoWChar*>(nullptr)); }, u""},
        {"null wide, 0", [] { return KoString(static_cast<const KoWChar*>(nullptr), 0); }, u""},
        {"null string", [] { return KoString(static_cast<KoString*>(nullptr)); }, u""},
        {"null block", [] { return KoString(static_cast<const KoDataBlock*>(nullptr)); }, u""},
        {"utf-8", [] { return KoString("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"); },
         u"a\u00E9\u20AC\U0001F600"},
        {"utf-8 cut by length", [] { return KoString("abcdef", 3); }, u"abc"},
        {"utf-8 with zero byte", [] { return KoString("a\0b", 3); }, std::u16string(u"a\0b", 3)},
        {"wide", [] { return KoString(u"ab"); }, u"ab"},
        {"wide with zero unit", [] { return KoString(u"a\0b", 6); }, std::u16string(u"a\0b", 3)},
        {"string", [&] { return KoString(&source); }, u"xyz"},
        {"copy", [&] { return KoString(source); }, u"xyz"},
        {"block", [&] { return KoString(source.GetStructPointer()); }, u"xyz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KoString s = c.make();
        ExpectText(s, c.expected);
    }
    // Clones own their blocks.
    KoString copy(&source);
    // Equal text is not enough here: with a shared block, a change to one string would show in the
    // other.
    EXPECT_NE(copy.GetStructPointer(), source.GetStructPointer());
}

TEST(KoString, WideTextWithOddLengthKeepsItsOddByte) {
    // Three bytes of 61 00 62 00 cut the b in half. GetSize still reports 3, GetLength rounds down
    // to 1. ExpectText can't be used, as it expects two bytes for each unit.
    KoString s(u"ab", 3);
    EXPECT_EQ(s.GetSize(), 3);
    EXPECT_EQ(s.GetLength(), 1);
    EXPECT_EQ(s.CharAt(0), u'a');
    EXPECT_EQ(s.CharAt(1), 0);  // the odd byte is no unit
    auto* p = reinterpret_cast<const KoByte*>(s.GetPointer());
    EXPECT_EQ(p[2], 'b');
    // The closing zero unit follows the odd byte directly, so it lies at offsets 3 and 4 and not
    // on a unit boundary.
    EXPECT_EQ(p[3], 0);
    EXPECT_EQ(p[4], 0);
    // Its first three bytes are 61 00 00 against 61 00 62. Both have the length 1 and the same
    // first unit, so Equals has to look at the bytes beyond the counted units.
    KoString other(u"a\u6200", 3);  // differs only in the odd byte
    EXPECT_FALSE(s.Equals(&other));
    EXPECT_TRUE(s.Equals(&s, true));
}

// A null pointer is refused as soon as a length other than 0 claims that there is text behind it.
// Negative lengths are refused for valid pointers too.
TEST(KoString, ConstructorFailuresThrow) {
    const struct {
        const char* name;
        std::function<void()> make;
        KoInt64 code;
    } cases[] = {
        {"null narrow with length", [] { KoString s(static_cast<const char*>(nullptr), 2); },
         OutOfRange},
        {"negative narrow length", [] { KoString s("abc", -1); }, OutOfRange},
        {"null wide with length", [] { KoString s(static_cast<const KoWChar*>(nullptr), 2); },
         OutOfRange},
        {"negative wide length", [] { KoString s(u"abc", -2); }, OutOfRange},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Thrown(c.make), c.code);
    }
    std::u16string trace;
    Thrown([] { KoString s("abc", -1); }, &trace);
    // The trace names the exact constructor with its parameter types, which tells the overloads
    // apart.
    EXPECT_EQ(trace, u"KoString::KoString(KoChar*, KoInt64)");
    // A whole text cut off inside a sequence still has a character: U+FFFD.
    KoString cut("\xE2\x82");
    // The two bytes begin one three-byte sequence, so they give one U+FFFD together and not one
    // each.
    ExpectText(cut, u"\uFFFD");
}

// A null source or a length of 0 clears the string instead of failing. A wide length of 4 bytes
// takes two units, "xy".
TEST(KoString, SetReplacesOrClears) {
    KoString other(u"other");
    const struct {
        const char* name;
        // Three rows read from the string being set: itself, its block and a pointer into its
        // text. In the last, "art" starts two units into "start", so the source overlaps the place
        // that is written and must survive the change.
        std::function<void(KoString&)> set;
        std::u16string expected;
    } cases[] = {
        {"narrow", [](KoString& s) { s.Set("\xC3\xA4x"); }, u"\u00E4x"},
        {"narrow with length", [](KoString& s) { s.Set("xyz", 2); }, u"xy"},
        {"wide", [](KoString& s) { s.Set(u"longer than before"); }, u"longer than before"},
        {"wide with length", [](KoString& s) { s.Set(u"xyz", 4); }, u"xy"},
        {"string", [&](KoString& s) { s.Set(&other); }, u"other"},
        {"block", [&](KoString& s) { s.Set(other.GetStructPointer()); }, u"other"},
        {"itself", [](KoString& s) { s.Set(&s); }, u"start"},
        {"own block", [](KoString& s) { s.Set(s.GetStructPointer()); }, u"start"},
        {"own text", [](KoString& s) { s.Set(s.GetPointer() + 2); }, u"art"},
        {"narrow, 0", [](KoString& s) { s.Set("xyz", 0); }, u""},
        {"null narrow", [](KoString& s) { s.Set(static_cast<const char*>(nullptr)); }, u""},
        {"null wide", [](KoString& s) { s.Set(static_cast<const KoWChar*>(nullptr)); }, u""},
        {"wide, 0", [](KoString& s) { s.Set(u"xyz", 0); }, u""},
        {"null string", [](KoString& s) { s.Set(static_cast<KoString*>(nullptr)); }, u""},
        {"null block", [](KoString& s) { s.Set(static_cast<const KoDataBlock*>(nullptr)); }, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KoString s(u"start");
        c.set(s);
        ExpectText(s, c.expected);
    }
}

// A refused Set must leave the old text in place, so the length is checked before anything is
// cleared. A sequence that is cut off is no failure: it replaces the text with U+FFFD.
TEST(KoString, FailedSetKeepsTextAndTracesItsForm) {
    KoString s(u"keep");
    std::u16string trace;
    EXPECT_EQ(Thrown([&] { s.Set(u"xy", -2); }, &trace), OutOfRange);
    EXPECT_EQ(trace, u"KoString::Set(KoWChar*, KoInt64)");
    EXPECT_EQ(Thrown([&] { s.Set("xy", -1); }), OutOfRange);
    ExpectText(s, u"keep");
    s.Set("\xF0\x9F");
    ExpectText(s, u"\uFFFD");
}

TEST(KoString, ClearRestoresHeadroomAndKeepsCapacity) {
    KoString s(u"text");
    // The 20 bytes put in front use up head-room, and the 1200 bytes added next enlarge the text,
    // so Clear has something to restore at both ends.
    s.Prepend(u"0123456789");
    s.Append(std::u16string(600, u'x').c_str());
    // Read after the text has grown, because Clear has to keep this capacity and not go back to
    // that of a new string.
    KoInt64 capacity = korva::DataBlockCapacity(s.GetStructPointer());
    s.Clear();
    ExpectText(s, u"");
    EXPECT_EQ(korva::DataBlockOffset(s.GetStructPointer()), 64);
    EXPECT_EQ(korva::DataBlockCapacity(s.GetStructPointer()), capacity);
}

TEST(KoString, AppendAndPrependEveryForm) {
    KoString tail(u"T");
    const struct {
        const char* name;
        // Each lambda gets a fresh "ab". Where the string is its own source, the text has to be
        // read correctly although the same block is being extended: "append own text" adds the b
        // from index 1 and gives "abb".
        std::function<void(KoString&)> add;
        std::u16string expected;
    } cases[] = {
        {"append string", [&](KoString& s) { s.Append(&tail); }, u"abT"},
        {"append narrow", [](KoString& s) { s.Append("\xC3\xA9"); }, u"ab\u00E9"},
        {"append narrow with length", [](KoString& s) { s.Append("xyz", 1); }, u"abx"},
        {"append wide", [](KoString& s) { s.Append(u"cd"); }, u"abcd"},
        {"append wide with length", [](KoString& s) { s.Append(u"cd", 2); }, u"abc"},
        {"append itself", [](KoString& s) { s.Append(&s); }, u"abab"},
        {"append own text", [](KoString& s) { s.Append(s.GetPointer() + 1); }, u"abb"},
        {"prepend string", [&](KoString& s) { s.Prepend(&tail); }, u"Tab"},
        {"prepend narrow", [](KoString& s) { s.Prepend("\xF0\x9F\x98\x80"); }, u"\U0001F600ab"},
        {"prepend narrow with length", [](KoString& s) { s.Prepend("xyz", 2); }, u"xyab"},
        {"prepend wide", [](KoString& s) { s.Prepend(u"cd"); }, u"cdab"},
        {"prepend wide with length", [](KoString& s) { s.Prepend(u"cd", 2); }, u"cab"},
        {"prepend itself", [](KoString& s) { s.Prepend(&s); }, u"abab"},
        // Nothing to add.
        {"append null string", [](KoString& s) { s.Append(static_cast<KoString*>(nullptr)); },
         u"ab"},
        {"append null narrow", [](KoString& s) { s.Append(static_cast<const char*>(nullptr)); },
         u"ab"},
        {"append empty wide", [](KoString& s) { s.Append(u""); }, u"ab"},
        {"append narrow, 0", [](KoString& s) { s.Append("xyz", 0); }, u"ab"},
        {"append narrow, negative", [](KoString& s) { s.Append("xyz", -1); }, u"ab"},
        {"append wide, 0", [](KoString& s) { s.Append(u"xyz", 0); }, u"ab"},
        {"prepend null wide", [](KoString& s) { s.Prepend(static_cast<const KoWChar*>(nullptr)); },
         u"ab"},
        {"prepend empty narrow", [](KoString& s) { s.Prepend(""); }, u"ab"},
        // A whole text cut off inside a sequence adds U+FFFD for it.
        {"append narrow cut off", [](KoString& s) { s.Append("\xC3"); }, u"ab\uFFFD"},
        {"prepend narrow cut off", [](KoString& s) { s.Prepend("\xC3", 1); }, u"\uFFFDab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KoString s(u"ab");
        // For Append with a narrow text, a negative length adds nothing and doesn't throw. The
        // other three forms with a length refuse it, as the next test shows.
        c.add(s);
        ExpectText(s, c.expected);
    }
}

TEST(KoString, FailedAppendOrPrependKeepsText) {
    // One string serves all the rows, so a change made by one refused call would also show in the
    // rows after it.
    KoString s(u"ab");
    const struct {
        const char* name;
        std::function<void()> add;
        KoInt64 code;
    } cases[] = {
        {"append wide, negative", [&] { s.Append(u"xy", -2); }, OutOfRange},
        {"prepend narrow, negative", [&] { s.Prepend("xy", -1); }, OutOfRange},
        {"prepend wide, negative", [&] { s.Prepend(u"xy", -2); }, OutOfRange},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Thrown(c.add), c.code);
        ExpectText(s, u"ab");
    }
}

// A length no block can hold is refused before the text is read: the string keeps its text.
TEST(KoString, LengthsNoBlockCanHoldAreRefused) {
    // A refused text's first bytes go to the trace: the sources are that long.
    static const char narrow[64] = "x";
    // 32 units of two bytes match the 64 bytes of the narrow source.
    static const KoWChar wide[32] = {u'x'};
    KoString s(u"ab");
    // Adding the 2 bytes of the closing zero unit overflows for the first two values. For the
    // third the sum still fits in 64 bits, so a check for overflow of that sum alone would let it
    // through.
    for (KoInt64 n : {INT64_MAX, INT64_MAX - 1, INT64_MAX - 118}) {
        const struct {
            const char* name;
            std::function<void()> call;
        } cases[] = {
            {"set narrow", [&] { s.Set(narrow, n); }},
            {"set wide", [&] { s.Set(wide, n); }},
            {"append narrow", [&] { s.Append(narrow, n); }},
            {"append wide", [&] { s.Append(wide, n); }},
            {"prepend narrow", [&] { s.Prepend(narrow, n); }},
            {"prepend wide", [&] { s.Prepend(wide, n); }},
            {"make narrow", [&] { KoString made(narrow, n); }},
            {"make wide", [&] { KoString made(wide, n); }},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(n));
            // These lengths are positive, so the code is OutOfMemory and not the OutOfRange that
            // negative lengths get.
            EXPECT_EQ(Thrown(c.call), OutOfMemory);
            // The rows that make a new string don't touch s; for the others this shows that the
            // refusal came before any change.
            ExpectText(s, u"ab");
        }
    }
}

TEST(KoString, PrependUsesHeadroomWhileItLasts) {
    KoString s;
    KoDataBlock* before = s.GetStructPointer();
    s.Prepend(u"0123456789");  // 20 bytes into 64 of head-room
    ExpectText(s, u"0123456789");
    EXPECT_EQ(s.GetStructPointer(), before);
    // 64 - 20 = 44: the new text is written right before the old one, which stays where it is.
    EXPECT_EQ(korva::DataBlockOffset(before), 44);
    s.Prepend(u"abcdefghijklmnopqrstu");  // 42 bytes: 44 is still more
    EXPECT_EQ(korva::DataBlockOffset(s.GetStructPointer()), 2);
    s.Prepend(u"!");  // 2 bytes: not more than 2, so the text moves up
    // Had the last 2 bytes been used, the offset would now be 0. It stays at 2, because the old
    // text was moved up by the length of the new one instead.
    EXPECT_EQ(korva::DataBlockOffset(s.GetStructPointer()), 2);
    ExpectText(s, u"!abcdefghijklmnopqrstu0123456789");

    KoString t(u"end");
    std::u16string front(32, u'f');  // 64 bytes: not more than the head-room
    t.Prepend(front.c_str());
    // The same limit met in one step: 64 bytes wanted and 64 there is not enough, as the head-room
    // must be strictly larger. The offset stays at 64.
    EXPECT_EQ(korva::DataBlockOffset(t.GetStructPointer()), 64);
    ExpectText(t, front + u"end");
}

// Valid indexes run from 0 to the length, so 3 appends to "abc". A zero unit is inserted as
// content and makes the length 4, while a null source changes nothing.
TEST(KoString, InsertAtEveryPosition) {
    KoString mid(u"XY");
    const struct {
        const char* name;
        // The string may be its own source: "abc" inserted into itself at 1 gives a, abc, bc. For
        // a pointer into the text, the units to insert have to be kept before the rest is shifted.
        std::function<void(KoString&)> insert;
        std::u16string expected;
    } cases[] = {
        {"wide at 0", [](KoString& s) { s.Insert(0, u"XY"); }, u"XYabc"},
        {"wide at end", [](KoString& s) { s.Insert(3, u"XY"); }, u"abcXY"},
        {"string inside", [&](KoString& s) { s.Insert(1, &mid); }, u"aXYbc"},
        {"unit inside", [](KoString& s) { s.Insert(2, u'Z'); }, u"abZc"},
        {"zero unit", [](KoString& s) { s.Insert(1, u'\0'); }, std::u16string(u"a\0bc", 4)},
        {"narrow inside", [](KoString& s) { s.Insert(1, "\xE2\x82\xAC"); }, u"a\u20ACbc"},
        {"itself inside", [](KoString& s) { s.Insert(1, &s); }, u"aabcbc"},
        {"own text inside", [](KoString& s) { s.Insert(0, s.GetPointer() + 2); }, u"cabc"},
        {"null wide", [](KoString& s) { s.Insert(1, static_cast<const KoWChar*>(nullptr)); },
         u"abc"},
        {"null string", [](KoString& s) { s.Insert(1, static_cast<KoString*>(nullptr)); }, u"abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KoString s(u"abc");
        c.insert(s);
        ExpectText(s, c.expected);
    }
}

TEST(KoString, IndexOutsideTheTextThrows) {
    KoString s(u"abc");
    // -1 and 4 are the nearest values outside, since 3, the length, is still allowed.
    for (KoInt64 i : {-1, 4}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Thrown([&] { s.Insert(i, u"X"); }), OutOfRange);
        EXPECT_EQ(Thrown([&] { s.Insert(i, u'X'); }), OutOfRange);
        // The index is judged even when there is nothing to insert. With a valid index the same
        // null source is accepted in silence.
        EXPECT_EQ(Thrown([&] { s.Insert(i, static_cast<KoString*>(nullptr)); }), OutOfRange);
        EXPECT_EQ(Thrown([&] { s.CharAt(i); }), OutOfRange);
    }
    std::u16string trace;
    Thrown([&] { s.CharAt(-1); }, &trace);
    EXPECT_EQ(trace, u"KoString::CharAt(KoInt64)");
    ExpectText(s, u"abc");
    EXPECT_EQ(s.CharAt(0), u'a');
    EXPECT_EQ(s.CharAt(2), u'c');
    // At the length itself CharAt gives 0 and doesn't throw, so a loop may read up to that unit.
    EXPECT_EQ(s.CharAt(3), 0);
}

TEST(KoString, EqualsComparesUnitsAndFoldsAsciiOnly) {
    const struct {
        // Texts of different length are unequal even if one begins with the other, as "ab" and
        // "abc" show.
        std::u16string a, b;
        bool ignoreCase, expected;
    } cases[] = {
        {u"ABC", u"abc", true, true},  {u"ABC", u"abc", false, false},
        {u"ABC", u"ABC", false, true}, {u"\u00C4", u"\u00E4", true, false},
        {u"ab", u"abc", true, false},  {u"abc", u"ab", false, false},
        {u"@[", u"`{", true, false},  // 0x20 apart, but not letters
        {u"", u"", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a.begin(), c.a.end()) + " / " +
                     std::string(c.b.begin(), c.b.end()));
        // Built from plain pointers, which is enough here because no text in the table holds a
        // zero unit.
        KoString a(c.a.c_str()), b(c.b.c_str());
        EXPECT_EQ(a.Equals(&b, c.ignoreCase), c.expected);
        EXPECT_EQ(a.Equals(c.b.c_str(), c.ignoreCase), c.expected);
    }
    KoString s(u"\u00E9A");
    // The literal is split because A is a hex digit: written in one piece, the escape would run on
    // and read A9A as its value.
    EXPECT_TRUE(
        s.Equals("\xC3\xA9"
                 "A"));
    EXPECT_TRUE(
        s.Equals("\xC3\xA9"
                 "a",
                 true));
    EXPECT_FALSE(
        s.Equals("\xC3\xA9"
                 "a"));
    // An accented letter is not matched by its plain one, so the comparison does no folding beyond
    // ASCII case.
    EXPECT_FALSE(s.Equals("eA"));
    EXPECT_TRUE(s.Equals(&s));
    // A null argument is unequal and raises no exception, with or without case folding.
    EXPECT_FALSE(s.Equals(static_cast<const char*>(nullptr)));
    EXPECT_FALSE(s.Equals(static_cast<const KoWChar*>(nullptr)));
    EXPECT_FALSE(s.Equals(static_cast<KoString*>(nullptr), true));
}

TEST(KoString, CaseChangesAsciiLettersOnly) {
    KoString s(u"a1b-\u00E4");
    s.ToUpperThis();
    ExpectText(s, u"A1B-\u00E4");
    // The characters @ [ ` { stand directly before and after the ASCII letter ranges, so a range
    // that is one too wide would change them.
    KoString t(u"AZ@[`{az\u00C4");
    t.ToLowerThis();
    ExpectText(t, u"az@[`{az\u00C4");

    KoString* upper = t.ToUpper();
    ExpectText(*upper, u"AZ@[`{AZ\u00C4");
    KoString* lower = upper->ToLower();
    ExpectText(*lower, u"az@[`{az\u00C4");
    // ToUpper and ToLower give back new strings and leave their source alone, while the This forms
    // change it in place.
    ExpectText(t, u"az@[`{az\u00C4");
    // Both results belong to the caller and have to be given back. Recycle takes the pointer's
    // address and sets it to null, which the checks below confirm.
    KoString::Recycle(&upper);
    KoString::Recycle(&lower);
    EXPECT_EQ(upper, nullptr);
    EXPECT_EQ(lower, nullptr);
}

TEST(KoString, AssignmentClonesTheBlock) {
    KoString a(u"one"), b(u"two");
    a = b;
    ExpectText(a, u"two");
    EXPECT_NE(a.GetStructPointer(), b.GetStructPointer());
    // Changing the source afterwards shows that the clone is a real one: a must keep "two".
    b.Set(u"changed");
    ExpectText(a, u"two");
    KoDataBlock* before = a.GetStructPointer();
    KoString& self = a;
    a = self;
    // Self-assignment has to keep the very same block. Releasing the old block before copying
    // would destroy the source as well.
    EXPECT_EQ(a.GetStructPointer(), before);
    ExpectText(a, u"two");
}

TEST(KoString, WStrLenCountsUnits) {
    EXPECT_EQ(KoWStrLen(nullptr), 0);
    EXPECT_EQ(KoWStrLen(u""), 0);
    // The count is of units, so the emoji adds two to the one for the a. Null counts as 0, like
    // the empty text.
    EXPECT_EQ(KoWStrLen(u"a\U0001F600"), 3);
}

}  // namespace
