/*
 * Checks how KoString searches, compares, replaces, cuts, trims, splits and formats numbers, and
 * how it judges null, empty and blank texts. Most tests walk a table and feed one case to several
 * overloads (wide pointer, KoString pointer, narrow pointer, single unit), which holds the forms
 * to the same expected value. Small helpers turn results into std::u16string for comparison; those
 * that receive an object from the library also recycle it, after copying what they need.
 * KoLastError keeps its value between calls, so tests that read it set it to 0 beforehand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "korva/core/ko_data_block_internal.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_object_collection.h"
#include "korva/core/ko_string.h"

namespace {

constexpr KoInt64 OutOfRange = KoExceptionCode::ArgumentOutOfRange;

// A character or a flag never reaches a number overload.
template <class T>
concept Appendable = requires(KoString s, T v) {
    // The requires expression turns a call that doesn't compile, be it deleted or ambiguous, into
    // false, so overload rules can be asserted without breaking the build.
    s.Append(v);
};
template <class T>
concept Prependable = requires(KoString s, T v) {
    s.Prepend(v);
};
template <class T>
concept Splittable = requires(KoString s, T v) {
    s.Split(v);
};
// By the language's promotions a char, char16_t or bool would go to int, and 'a' would be added as
// the digits 97. These types therefore have to be refused outright.
static_assert(!Appendable<char> && !Appendable<char16_t> && !Appendable<char32_t> &&
              !Appendable<bool>);
static_assert(!Prependable<char> && !Prependable<char16_t> && !Prependable<bool>);
// A char converts to char16_t without a cast, so having a form for one unit is not enough: the
// narrow character must be shut out separately.
static_assert(!Splittable<char> && Splittable<char16_t>);
// The counterpart to the refusals: number types have to find one unambiguous overload, which also
// shows that the concept isn't false for everything.
static_assert(Appendable<int> && Appendable<KoUInt64> && Appendable<float>);

// Copies by GetLength and not up to a zero unit, so texts with zero units inside compare in full.
// Two bytes are copied for each counted unit.
std::u16string Text(const KoString& s) {
    std::u16string out(static_cast<size_t>(s.GetLength()), u'\0');
    std::memcpy(out.data(), s.GetPointer(), out.size() * 2);
    return out;
}

// The text of a returned factory string, which is given back.
std::u16string Taken(KoString* s) {
    EXPECT_TRUE(s->Check());
    std::u16string out = Text(*s);
    // The text was copied out on the line before, since s must not be read once it is recycled.
    // Recycle gets the address of the local parameter, so a pointer held by the caller would not
    // change.
    KoString::Recycle(&s);
    return out;
}

std::vector<std::u16string> Pieces(KoStringCollection* c) {
    std::vector<std::u16string> out;
    // The element texts are copied while the collection is still held. The elements are not
    // recycled here one by one; just the collection is given back.
    for (KoInt64 i = 0; i < c->Count(); i++) out.push_back(Text(*c->GetElement(i)));
    KoString::Recycle(&c);
    return out;
}

// Runs f and turns its KoException into a plain code. The exception is thrown as a pointer, so it
// is caught as one and has to be recycled here, after the code and trace are read. If nothing is
// thrown the test is marked as failed and 0 comes back.
KoInt64 Thrown(const std::function<void()>& f, std::u16string* trace = nullptr) {
    try {
        f();
    } catch (KoException* e) {
        KoInt64 code = e->GetCode();
        if (trace) *trace = Text(*e->GetStackTrace());
        KoExceptionFactory::Recycle(&e);
        return code;
    }
    ADD_FAILURE() << "nothing thrown";
    return 0;
}

KoString Of(const std::u16string& s) {
    // The constructor takes its length in bytes, hence the doubling. Passing a length also keeps
    // zero units, at which a plain pointer form would end.
    return KoString(s.data(), static_cast<KoInt64>(s.size() * 2));
}

// Units 0x4100 0x0042 are the bytes 00 41 42 00: the unit 0x4241 lies across them.
const std::u16string Straddled = u"\x4100\x0042";
// In little-endian memory this is the byte pair 41 42, which sits at byte offset 1 of Straddled. A
// search by bytes would hit there; one by whole units must not.
const std::u16string Across = u"\x4241";

// Null and empty patterns differ: null gives -1, while an empty one matches at the start index
// itself, even at the end of the text (5 in "abcbc"). Indexes count 16-bit units, so the b behind
// the emoji is at 3 and the emoji's second half can be found alone at 2.
TEST(KoStringOps, IndexOfFindsWholeUnitsOnly) {
    const struct {
        std::u16string text;
        KoInt64 start;
        std::optional<std::u16string> pattern;
        // Unit index of the first match at or after start, or -1. In the last case a byte match at
        // offset 3 has to be passed over for the one at offset 6, which is unit 3.
        KoInt64 expected;
    } cases[] = {
        {u"abcbc", 0, u"bc", 1},
        {u"abcbc", 2, u"bc", 3},
        {u"abcbc", 5, u"bc", -1},
        {u"abcbc", 2, u"", 2},
        {u"abcbc", 5, u"", 5},
        {u"abcbc", 0, std::nullopt, -1},
        {u"abcbc", 0, u"abcbcx", -1},
        {u"a\U0001F600b", 0, u"\U0001F600", 1},
        {u"a\U0001F600b", 0, u"\xDE00", 2},
        {u"a\U0001F600b", 0, u"b", 3},
        {Straddled, 0, Across, -1},
        {u"x" + Straddled + u"\x4241", 0, Across, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        KoString s = Of(c.text);
        // A missing pattern becomes a null pointer. The present ones hold no zero unit, so c_str()
        // hands over the whole pattern.
        const KoWChar* wide = c.pattern ? c.pattern->c_str() : nullptr;
        EXPECT_EQ(s.IndexOf(c.start, wide), c.expected);
        std::optional<KoString> boxed;
        if (c.pattern) boxed.emplace(Of(*c.pattern));
        EXPECT_EQ(s.IndexOf(c.start, boxed ? &*boxed : nullptr), c.expected);
        // Contains takes no start, so its answer can be compared with the table just for the rows
        // that search from 0.
        if (c.start == 0) {
            EXPECT_EQ(s.Contains(wide), c.expected >= 0);
        }
        // One-unit patterns go through the single-unit overload as well. The emoji is skipped, as
        // it takes two units.
        if (c.pattern && c.pattern->size() == 1) {
            EXPECT_EQ(s.IndexOf(c.start, (*c.pattern)[0]), c.expected);
        }
    }
}

TEST(KoStringOps, IndexOfNarrowForms) {
    KoString s(u"a\u00E9b\u00E9");
    // Narrow patterns are decoded from UTF-8 before the search: C3 A9 becomes the one unit U+00E9.
    // The result is an index into the wide text, not into bytes.
    EXPECT_EQ(s.IndexOf("\xC3\xA9"), 1);
    EXPECT_EQ(s.IndexOf(2, "\xC3\xA9"), 3);
    EXPECT_EQ(s.IndexOf('b'), 2);
    EXPECT_EQ(s.IndexOf(3, 'b'), -1);
    // A lone byte of a longer character is no character.
    EXPECT_EQ(s.IndexOf('\xC3'), -1);
    // Null is contained in nothing, while the empty text is contained in everything, in line with
    // the -1 and the start index that IndexOf gives for them.
    EXPECT_FALSE(s.Contains(static_cast<const char*>(nullptr)));
    EXPECT_FALSE(s.Contains(static_cast<KoString*>(nullptr)));
    EXPECT_TRUE(s.Contains(""));
    EXPECT_TRUE(s.Contains(u'\u00E9'));
}

TEST(KoStringOps, IndexOfStartOutsideThrows) {
    KoString s(u"abcbc");
    // The text has 5 units and 5 is still a valid start, so 6 is the first one outside. The
    // largest value would overflow if it were doubled to a byte offset before being compared.
    for (KoInt64 start : {KoInt64{-1}, KoInt64{6}, std::numeric_limits<KoInt64>::max()}) {
        std::u16string trace;
        EXPECT_EQ(Thrown([&] { s.IndexOf(start, u"bc"); }, &trace), OutOfRange);
        // The trace has to name the overload that was called. A partial search is enough, as the
        // text looked for stops before the closing bracket.
        EXPECT_NE(trace.find(u"KoString::IndexOf(KoInt64, KoWChar*"), std::u16string::npos);
        EXPECT_EQ(Thrown([&] { s.IndexOf(start, 'b'); }, &trace), OutOfRange);
        EXPECT_NE(trace.find(u"KoString::IndexOf(KoInt64, KoChar"), std::u16string::npos);
    }
}

// Unlike IndexOf, a null affix counts as present at both ends, with or without case folding and
// even on an empty text. Folding covers ASCII letters only, so U+00C4 and U+00E4 stay different.
TEST(KoStringOps, StartsWithAndEndWith) {
    const struct {
        std::u16string text;
        std::optional<std::u16string> affix;
        bool ignoreCase, starts, ends;
    } cases[] = {
        {u"abc", u"ab", false, true, false},      {u"abc", u"bc", false, false, true},
        {u"abc", u"abc", false, true, true},      {u"abc", u"", false, true, true},
        {u"bc", u"abc", false, false, false},     {u"abc", std::nullopt, false, true, true},
        {u"abc", std::nullopt, true, true, true}, {u"", std::nullopt, false, true, true},
        {u"ABC", u"ab", false, false, false},     {u"ABC", u"ab", true, true, false},
        {u"ABC", u"bC", true, false, true},       {u"\u00C4x", u"\u00E4X", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        KoString s = Of(c.text);
        const KoWChar* wide = c.affix ? c.affix->c_str() : nullptr;
        std::optional<KoString> boxed;
        if (c.affix) boxed.emplace(Of(*c.affix));
        KoString* str = boxed ? &*boxed : nullptr;
        std::string narrowText;
        bool ascii = true;
        // For a null affix value_or gives an empty text, so the loop does nothing, ascii stays
        // true and the narrow overloads are run with a null pointer.
        for (char16_t u : c.affix.value_or(u"")) {
            ascii = ascii && u < 0x80;
            // Cutting a unit to a char gives valid UTF-8 only below 0x80. For other affixes
            // narrowText is meaningless, which is why the narrow checks depend on ascii.
            narrowText += static_cast<char>(u);
        }
        const char* narrow = c.affix ? narrowText.c_str() : nullptr;

        EXPECT_EQ(s.StartsWith(wide, c.ignoreCase), c.starts);
        EXPECT_EQ(s.EndWith(wide, c.ignoreCase), c.ends);
        EXPECT_EQ(s.StartsWith(str, c.ignoreCase), c.starts);
        EXPECT_EQ(s.EndWith(str, c.ignoreCase), c.ends);
        if (ascii) {
            EXPECT_EQ(s.StartsWith(narrow, c.ignoreCase), c.starts);
            EXPECT_EQ(s.EndWith(narrow, c.ignoreCase), c.ends);
        }
        // The overloads without a flag must act as if ignoreCase were false, so they are compared
        // on those rows only.
        if (!c.ignoreCase) {
            EXPECT_EQ(s.StartsWith(wide), c.starts);
            EXPECT_EQ(s.EndWith(str), c.ends);
            if (ascii) {
                EXPECT_EQ(s.StartsWith(narrow), c.starts);
            }
        }
    }
}

// Matches don't overlap, and the search goes on behind the one just replaced: in "aaa" the pair at
// 0 becomes b and the lone a stays, giving "ba". A null or empty old text changes nothing, while a
// null replacement deletes the matches.
TEST(KoStringOps, ReplaceMatchesWholeUnitsLeftToRight) {
    const struct {
        std::u16string text;
        std::optional<std::u16string> old, with;
        std::u16string expected;
    } cases[] = {
        {u"aaa", u"aa", u"b", u"ba"},
        {u"banana", u"a", u"", u"bnn"},
        {u"banana", u"a", std::nullopt, u"bnn"},
        {u"banana", u"", u"x", u"banana"},
        {u"banana", std::nullopt, u"x", u"banana"},
        {u"abcab", u"ab", u"xyz", u"xyzcxyz"},
        {u"abc", u"abcd", u"x", u"abc"},
        {u"", u"a", u"x", u""},
        {u"a\U0001F600b", u"\U0001F600", u"-", u"a-b"},
        {Straddled, Across, u"!", Straddled},
        {u"x" + Straddled + Across, Across, u"!", u"x" + Straddled + u"!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        KoString s = Of(c.text);
        const KoWChar* old = c.old ? c.old->c_str() : nullptr;
        const KoWChar* with = c.with ? c.with->c_str() : nullptr;
        std::optional<KoString> oldBox, withBox;
        if (c.old) oldBox.emplace(Of(*c.old));
        if (c.with) withBox.emplace(Of(*c.with));
        KoString* oldStr = oldBox ? &*oldBox : nullptr;
        KoString* withStr = withBox ? &*withBox : nullptr;

        EXPECT_EQ(Taken(s.Replace(old, with)), c.expected);
        EXPECT_EQ(Taken(s.Replace(oldStr, withStr)), c.expected);
        // Replace gives back a new string and has to leave its source as it was. The two calls
        // above would not show a change that happened to match the expected text.
        EXPECT_EQ(Text(s), c.text);

        // ReplaceThis rewrites the string it is called on, so the wide and the KoString form each
        // start from a fresh copy.
        KoString t = Of(c.text);
        t.ReplaceThis(old, with);
        EXPECT_TRUE(t.Check());
        EXPECT_EQ(Text(t), c.expected);
        KoString u = Of(c.text);
        u.ReplaceThis(oldStr, withStr);
        EXPECT_EQ(Text(u), c.expected);
    }
}

TEST(KoStringOps, ReplaceNarrowAndSelf) {
    KoString s("a-b-c");
    EXPECT_EQ(Taken(s.Replace("-", "\xC3\xA9")), u"a\u00E9b\u00E9c");
    EXPECT_EQ(Taken(s.Replace("-", static_cast<const char*>(nullptr))), u"abc");
    EXPECT_EQ(Taken(s.Replace(static_cast<const char*>(nullptr), "x")), u"a-b-c");
    s.ReplaceThis("-b-", "+");
    EXPECT_EQ(Text(s), u"a+c");
    // Target, pattern and replacement are one object here. The whole text matches once and is
    // replaced by itself, so the arguments must not be lost while the target is rewritten.
    s.ReplaceThis(&s, &s);
    EXPECT_EQ(Text(s), u"a+c");
    KoString whole(u"whole");
    // Only the pattern is the target this time, and the result is longer than the old text: 3
    // units become 5.
    s.ReplaceThis(&s, &whole);
    EXPECT_EQ(Text(s), u"whole");
}

TEST(KoStringOps, SubStringCutsOrThrows) {
    constexpr KoInt64 Max = std::numeric_limits<KoInt64>::max();
    const struct {
        // A cut is valid when start and len are not negative and start + len is at most 4. So {4,
        // 0} gives an empty text, while {5, 0} throws although it asks for nothing. With the
        // largest value that sum would overflow, and the call still has to throw.
        KoInt64 start, len;
        std::optional<std::u16string> expected;  // none: throws
    } cases[] = {
        {1, 2, u"bc"},          {0, 4, u"abcd"},        {0, 0, u""},           {4, 0, u""},
        {3, 2, std::nullopt},   {-1, 1, std::nullopt},  {1, -1, std::nullopt}, {5, 0, std::nullopt},
        {1, Max, std::nullopt}, {Max, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << ", " << c.len);
        KoString s(u"abcd");
        if (c.expected) {
            EXPECT_EQ(Taken(s.SubString(c.start, c.len)), *c.expected);
            // Taken before the cut, so that the checks below can tell a moved payload start from a
            // new block.
            KoDataBlock* before = s.GetStructPointer();
            KoInt64 offset = korva::DataBlockOffset(before);
            s.SubStringThis(c.start, c.len);
            EXPECT_TRUE(s.Check());
            EXPECT_EQ(Text(s), *c.expected);
            // The cut must write a new zero unit behind the shorter text. For {1, 2} this is the
            // place where the d stood.
            EXPECT_EQ(s.GetPointer()[s.GetLength()], 0);
            // In place: the payload start moves forward, nothing is copied.
            EXPECT_EQ(s.GetStructPointer(), before);
            // Offsets are in bytes, two for each unit: starting at 1 moves the payload by 2,
            // starting at 4 by 8.
            EXPECT_EQ(korva::DataBlockOffset(before), offset + 2 * c.start);
        } else {
            std::u16string trace;
            EXPECT_EQ(Thrown([&] { s.SubString(c.start, c.len); }, &trace), OutOfRange);
            EXPECT_NE(trace.find(u"KoString::SubString(KoInt64, KoInt64"), std::u16string::npos);
            EXPECT_EQ(Thrown([&] { s.SubStringThis(c.start, c.len); }, &trace), OutOfRange);
            EXPECT_NE(trace.find(u"KoString::SubStringThis(KoInt64, KoInt64"),
                      std::u16string::npos);
            // Both refused cuts have to leave the text whole, so the range check comes before any
            // change.
            EXPECT_EQ(Text(s), u"abcd");
        }
    }
}

TEST(KoStringOps, TrimTakesTheListedUnitsOnly) {
    const struct {
        // Taken off at both ends are space, tab, CR, LF, vertical tab, form feed and the zero
        // unit. The no-break space U+00A0 stays, and so do blanks inside the text. The row with a
        // leading zero unit needs its length of 6, or the literal would count as empty.
        std::u16string text, expected;
    } cases[] = {
        {u"\t x\r\n", u"x"},
        {u"   ", u""},
        {std::u16string(u"\0a b\v\f", 6), u"a b"},
        {u"\u00A0x\u00A0", u"\u00A0x\u00A0"},
        {u"x", u"x"},
    };
    for (const auto& c : cases) {
        KoString s = Of(c.text);
        EXPECT_EQ(Taken(s.Trim()), c.expected);
        s.TrimThis();
        EXPECT_TRUE(s.Check());
        EXPECT_EQ(Text(s), c.expected);
        // TrimThis shortens the text in place, so the zero unit has to follow the new end.
        EXPECT_EQ(s.GetPointer()[s.GetLength()], 0);
    }
    // An empty text trims to empty but leaves ArgumentOutOfRange behind.
    KoString empty;
    // Reset first, or a code left by an earlier call could satisfy the check below.
    KoLastError = 0;
    EXPECT_EQ(Taken(empty.Trim()), u"");
    EXPECT_EQ(KoLastError, OutOfRange);
    KoLastError = 0;
    // No exception comes from either form; the code in KoLastError is the one sign that the text
    // was empty.
    empty.TrimThis();
    EXPECT_EQ(KoLastError, OutOfRange);
}

// A text with n separators gives n + 1 pieces: "a,,b," has three commas and four pieces, two of
// them empty. An empty text gives one empty piece, not none. Matches run left to right without
// overlap, so "aaa" cut at "aa" leaves "" and "a".
TEST(KoStringOps, SplitKeepsEmptyPieces) {
    using Vec = std::vector<std::u16string>;
    const struct {
        std::u16string text;
        // Null or empty means there is nothing to cut at, and the whole text comes back as one
        // piece.
        std::optional<std::u16string> separator;
        Vec expected;
    } cases[] = {
        {u"a,,b,", u",", {u"a", u"", u"b", u""}},
        {u",a", u",", {u"", u"a"}},
        {u"", u",", {u""}},
        {u"aaaa", u"aa", {u"", u"", u""}},
        {u"aaa", u"aa", {u"", u"a"}},
        {u"a--b", u"--", {u"a", u"b"}},
        {u"a,b", std::nullopt, {u"a,b"}},
        {u"a,b", u"", {u"a,b"}},
        {u"a\U0001F600b", u"\U0001F600", {u"a", u"b"}},
        {Straddled, Across, {Straddled}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        KoString s = Of(c.text);
        const KoWChar* wide = c.separator ? c.separator->c_str() : nullptr;
        EXPECT_EQ(Pieces(s.Split(wide)), c.expected);
        std::optional<KoString> boxed;
        if (c.separator) boxed.emplace(Of(*c.separator));
        EXPECT_EQ(Pieces(s.Split(boxed ? &*boxed : nullptr)), c.expected);
        if (c.separator && c.separator->size() == 1) {
            EXPECT_EQ(Pieces(s.Split((*c.separator)[0])), c.expected);
        }
    }
    KoString s(u"a,b");
    // A zero unit passed as separator counts as no separator, just like the null pointer two lines
    // below.
    EXPECT_EQ(Pieces(s.Split(u'\0')), Vec{u"a,b"});
    // The brackets around Vec keep the preprocessor from taking the comma in the braces as a new
    // macro argument.
    EXPECT_EQ(Pieces(s.Split(",")), (Vec{u"a", u"b"}));
    EXPECT_EQ(Pieces(s.Split(static_cast<const char*>(nullptr))), Vec{u"a,b"});
}

TEST(KoStringOps, IntegerText) {
    // The smallest values have no positive counterpart in their type, so a conversion that simply
    // negates first would overflow on them.
    constexpr KoInt32 I32Min = std::numeric_limits<KoInt32>::min();
    constexpr KoInt64 I64Min = std::numeric_limits<KoInt64>::min();
    const struct {
        // Append and Prepend are given the same value and must produce the same digits. For
        // fractions the two differ, as FractionText shows.
        std::function<void(KoString&)> append, prepend;
        std::u16string expected;
    } cases[] = {
        {[](KoString& s) { s.Append(KoInt32{-42}); }, [](KoString& s) { s.Prepend(KoInt32{-42}); },
         u"-42"},
        {[](KoString& s) { s.Append(KoInt32{0}); }, [](KoString& s) { s.Prepend(KoInt32{0}); },
         u"0"},
        {[](KoString& s) { s.Append(I32Min); }, [](KoString& s) { s.Prepend(I32Min); },
         u"-2147483648"},
        {[](KoString& s) { s.Append(KoUInt32{4294967295u}); },
         [](KoString& s) { s.Prepend(KoUInt32{4294967295u}); }, u"4294967295"},
        {[](KoString& s) { s.Append(KoInt64{1000000}); },
         [](KoString& s) { s.Prepend(KoInt64{1000000}); }, u"1000000"},
        {[](KoString& s) { s.Append(I64Min); }, [](KoString& s) { s.Prepend(I64Min); },
         u"-9223372036854775808"},
        {[](KoString& s) { s.Append(std::numeric_limits<KoInt64>::max()); },
         [](KoString& s) { s.Prepend(std::numeric_limits<KoInt64>::max()); },
         u"9223372036854775807"},
        // A uint64 is written as the signed number with its bits.
        {[](KoString& s) { s.Append(~KoUInt64{0}); }, [](KoString& s) { s.Prepend(~KoUInt64{0}); },
         u"-1"},
        {[](KoString& s) { s.Append(KoUInt64{1} << 63); },
         [](KoString& s) { s.Prepend(KoUInt64{1} << 63); }, u"-9223372036854775808"},
        {[](KoString& s) { s.Append(KoUInt64{42}); }, [](KoString& s) { s.Prepend(KoUInt64{42}); },
         u"42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.expected.begin(), c.expected.end()));
        KoString s(u"x");
        c.append(s);
        EXPECT_EQ(Text(s), u"x" + c.expected);
        // Prepending to the string that was just appended to gives, for -42, "-42x-42". This shows
        // that both ends can grow in turn.
        c.prepend(s);
        EXPECT_EQ(Text(s), c.expected + u"x" + c.expected);
        EXPECT_TRUE(s.Check());
    }
}

TEST(KoStringOps, FractionText) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Append: automatic precision.
    const struct {
        // These rows expect at most twelve fraction digits, the last one rounded: 2.0 / 3 ends in
        // 7, and 1e-13 is too small to show and becomes 0. Whole values get no point, and negative
        // zero loses its sign.
        double value;
        std::u16string expected;
    } automatic[] = {
        {2.5, u"2.5"},
        {-2.5, u"-2.5"},
        {1.0 / 3, u"0.333333333333"},
        {2.0 / 3, u"0.666666666667"},
        {100.0, u"100"},
        {0.0, u"0"},
        {-0.0, u"0"},
        {1e-13, u"0"},
        {0.125, u"0.125"},
        {12345678.9, u"12345678.9"},
        {-1e20, u"-100000000000000000000"},
        {nan, u"NaN"},
        {inf, u"Infinity"},
        {-inf, u"-Infinity"},
    };
    for (const auto& c : automatic) {
        KoString s;
        s.Append(c.value);
        EXPECT_EQ(Text(s), c.expected) << c.value;
    }
    KoString f;
    f.Append(0.1f);  // its double value, not shortened
    // As a double 0.1f is about 0.100000001490116. Its twelfth fraction digit is a 0 and stays in
    // the text, so automatic precision is more than cutting trailing zeros off.
    EXPECT_EQ(Text(f), u"0.100000001490");

    // Prepend: 12 fraction digits for a double, 6 for a float.
    const struct {
        // Unlike Append, Prepend writes the full number of digits, zeros included. The value 1e19
        // lies above the range of KoInt64, so its whole part cannot pass through that type.
        double value;
        std::u16string expected;
    } twelve[] = {
        {2.5, u"2.500000000000"},
        {-0.5, u"-0.500000000000"},
        {7.0, u"7.000000000000"},
        {1.0 / 3, u"0.333333333333"},
        {1e19, u"10000000000000000000.000000000000"},
    };
    for (const auto& c : twelve) {
        // The bar marks the old text, which has to end up behind the number.
        KoString s(u"|");
        s.Prepend(c.value);
        EXPECT_EQ(Text(s), c.expected + u"|") << c.value;
    }
    const struct {
        // A float has its own overload with six digits; if it went to the double one, 0.1f would
        // come out with twelve.
        float value;
        std::u16string expected;
    } six[] = {
        {0.1f, u"0.100000"},
        {3.14159f, u"3.141590"},
        {1.9999999f, u"2.000000"},  // the rounding carries into the whole part
        {-42.0f, u"-42.000000"},
    };
    for (const auto& c : six) {
        KoString s;
        s.Prepend(c.value);
        EXPECT_EQ(Text(s), c.expected) << c.value;
    }
}

TEST(KoStringOps, IsNumberic) {
    const struct {
        // The test looks at the form only: digits and points with a minus allowed in front, or a
        // lower-case 0x followed by hex digits. So "-", ".", "0x" and "1.2.3" pass, and true
        // doesn't mean that the text can be read as a number. A sign or a point can't be combined
        // with 0x.
        std::u16string text;
        bool expected;
    } cases[] = {
        {u"-12.5", true}, {u"0x1fA", true}, {u"0x", true},     {u"1.2.3", true},
        {u".", true},     {u"-", true},     {u"007", true},    {u"12a", false},
        {u"0X1", false},  {u"-0x1", false}, {u"0x1g", false},  {u" 1", false},
        {u"--1", false},  {u"1-", false},   {u"0x1.5", false}, {u"\uFF11", false},
    };
    for (const auto& c : cases) {
        KoString s = Of(c.text);
        EXPECT_EQ(KoString::IsNumberic(&s), c.expected)
            << std::string(c.text.begin(), c.text.end());
    }
    KoString empty;
    KoLastError = 0;
    EXPECT_FALSE(KoString::IsNumberic(&empty));
    EXPECT_EQ(KoLastError, OutOfRange);
    // Cleared again, so that the null call has to set the code itself.
    KoLastError = 0;
    EXPECT_FALSE(KoString::IsNumberic(nullptr));
    EXPECT_EQ(KoLastError, OutOfRange);
}

TEST(KoStringOps, NullEmptyAndWhiteSpaceTests) {
    const struct {
        std::optional<std::u16string> text;
        // Null and empty texts count as both empty and white. The blank units are those that Trim
        // removes, the zero unit included and U+00A0 not.
        bool empty, white;
    } cases[] = {
        {std::nullopt, true, true}, {u"", true, true},
        {u"   ", false, true},      {std::u16string(u"\t\n\v\f\r\0", 6), false, true},
        {u" a ", false, false},     {u"\u00A0", false, false},
    };
    for (const auto& c : cases) {
        std::optional<KoString> s;
        if (c.text) s.emplace(Of(*c.text));
        KoString* p = s ? &*s : nullptr;
        EXPECT_EQ(KoString::IsNullOrEmpty(p), c.empty);
        EXPECT_EQ(KoString::IsNullOrWhiteSpace(p), c.white);
    }
}

}  // namespace
