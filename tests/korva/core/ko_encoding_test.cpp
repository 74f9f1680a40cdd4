/*
 * Checks byte-level text conversion between UTF-8, ANSI, UTF-16 and UTF-32, first for the raw
 * converter and then for the helpers that fill strings and data blocks. Many tests walk a table of
 * inputs and expected bytes, and Conv runs the measure-then-convert call order that callers use,
 * with guard bytes behind the output. Later tests compare the converter with plain
 * one-character-at-a-time reference versions on seeded random input, through Compare. Two
 * behaviours are kept apart throughout: Convert holds back a sequence cut off at the end of its
 * source, while the whole-text helpers turn it into one U+FFFD.
 */
#include "korva/core/ko_encoding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "korva/core/ko_data.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"

namespace {

using Bytes = std::vector<KoByte>;
using Units = std::vector<KoUInt32>;

// U+FFFD, which the reference converters below put in place of ill-formed input.
constexpr KoUInt32 kBad = 0xFFFD;

// Held as KoInt64 so that braced lists such as {UTF8, ANSI}, or BE32 beside KoInt64{0x2010700},
// deduce a single element type.
const KoInt64 ANSI = KoEncodingType::ANSI;
const KoInt64 LE16 = KoEncodingType::UTF16LE;
const KoInt64 BE16 = KoEncodingType::UTF16BE;
const KoInt64 UTF8 = KoEncodingType::UTF8;
const KoInt64 LE32 = KoEncodingType::UTF32LE;
const KoInt64 BE32 = KoEncodingType::UTF32BE;

// Writes the low 16 bits of each unit, low byte first, so 0x4E2D becomes 2D 4E. Higher bits are
// dropped silently: code points above 0xFFFF must be split into a surrogate pair by the caller.
Bytes Le16(const Units& units) {
    Bytes b;
    for (KoUInt32 u : units) {
        b.push_back(static_cast<KoByte>(u));
        b.push_back(static_cast<KoByte>(u >> 8));
    }
    return b;
}

// Four bytes per value, low byte first: 0x1F600 becomes 00 F6 01 00. Values are not checked, so
// tests can also build surrogates and numbers above 0x10FFFF.
Bytes Le32(const Units& units) {
    Bytes b;
    for (KoUInt32 u : units)
        for (int k = 0; k < 4; ++k) b.push_back(static_cast<KoByte>(u >> (8 * k)));
    return b;
}

// The first argument is taken by value, so the caller's vector stays as it was and the result may
// be assigned back to it, as RandomUtf8 does.
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Measures, converts into exactly that much room, and checks both agree.
Bytes Conv(KoInt64 from, const Bytes& src, KoInt64 to) {
    // A null destination with no room asks for the byte count alone.
    KoInt64 need =
        KoEncoding::Convert(from, src.data(), static_cast<KoInt64>(src.size()), to, nullptr, 0);
    EXPECT_GE(need, 0);
    // A negative count cast to size_t would ask for a huge vector. EXPECT is used above because
    // ASSERT can't be used in a function that returns a value, so this return has to stop the
    // work.
    if (need < 0) return {};
    // Guard bytes catch writes past the room given.
    Bytes out(static_cast<size_t>(need) + 4, 0xAA);
    // The four extra bytes also keep out.data() non-null when need is 0, so this call converts
    // instead of measuring again.
    KoInt64 n = KoEncoding::Convert(from, src.data(), static_cast<KoInt64>(src.size()), to,
                                    out.data(), need);
    EXPECT_EQ(n, need);
    for (size_t k = static_cast<size_t>(need); k < out.size(); ++k) EXPECT_EQ(out[k], 0xAA);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// One table serves UTF-8 to both UTF-16LE and UTF-32LE, for UTF8 and ANSI alike.
TEST(KoEncoding, Utf8DecodingIsStrict) {
    // How many U+FFFD come out depends on which bytes fit the lead. In E0 80 80 the second byte
    // must be A0 to BF, so the lead fails alone and each 80 is then a stray byte: three in total.
    // In F0 9F 98 41 both 9F and 98 fit, so those three bytes give one, and 41 is decoded afresh.
    const struct {
        Bytes input;
        Units expected;  // code points
    } cases[] = {
        {{0x41, 0xC3, 0xA9}, {0x41, 0xE9}},
        {{0xE4, 0xB8, 0xAD}, {0x4E2D}},
        {{0xF0, 0x9F, 0x98, 0x80}, {0x1F600}},
        {{0xF4, 0x8F, 0xBF, 0xBF}, {0x10FFFF}},
        {{0xED, 0x9F, 0xBF}, {0xD7FF}},
        {{0xEF, 0xBB, 0xBF, 0x41}, {0xFEFF, 0x41}},  // a BOM is an ordinary character
        {{0xC0, 0x80}, {0xFFFD, 0xFFFD}},            // overlong NUL
        {{0xC1, 0xBF}, {0xFFFD, 0xFFFD}},
        {{0xE0, 0x80, 0x80}, {0xFFFD, 0xFFFD, 0xFFFD}},
        {{0xED, 0xA0, 0x80}, {0xFFFD, 0xFFFD, 0xFFFD}},  // encoded surrogate
        {{0xF0, 0x80, 0x80, 0x80}, {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
        {{0xF4, 0x90, 0x80, 0x80}, {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // above U+10FFFF
        {{0xF5, 0x41}, {0xFFFD, 0x41}},
        {{0xFF}, {0xFFFD}},
        {{0x80, 0x41}, {0xFFFD, 0x41}},
        {{0xE4, 0x41, 0xB8}, {0xFFFD, 0x41, 0xFFFD}},  // resumes right after the bad lead
        // One U+FFFD per maximal subpart: a lead and the continuation bytes that fit it.
        {{0xE4, 0xB8, 0x41}, {0xFFFD, 0x41}},
        {{0xE4, 0xB8, 0xFF, 0x41}, {0xFFFD, 0xFFFD, 0x41}},
        {{0xF0, 0x9F, 0x98, 0x41}, {0xFFFD, 0x41}},
        {{0xF0, 0x9F, 0xE4, 0xB8, 0xAD}, {0xFFFD, 0x4E2D}},
        {{0xF1, 0x80, 0xC3, 0xA9}, {0xFFFD, 0xE9}},
        // Cut off by the end of the source: stops, the rest may come with the next chunk.
        {{0xE4, 0xB8}, {}},
        {{0x41, 0xF0, 0x9F, 0x98}, {0x41}},
        {{0x41, 0xC3}, {0x41}},
        {{0xC0, 0xE4, 0xB8}, {0xFFFD}},
        {{}, {}},
    };
    for (KoInt64 from : {UTF8, ANSI}) {
        for (const auto& c : cases) {
            Units u16;
            for (KoUInt32 cp : c.expected) {
                if (cp < 0x10000) {
                    u16.push_back(cp);
                } else {
                    // Splits the code point into a surrogate pair: 0x1F600 less 0x10000 is 0xF600,
                    // whose top bits 0x3D give 0xD83D and whose low ten bits 0x200 give 0xDE00.
                    u16.push_back(0xD800 | ((cp - 0x10000) >> 10));
                    u16.push_back(0xDC00 | ((cp - 0x10000) & 0x3FF));
                }
            }
            // The difference of the two pointers is the row's index in the table, which names the
            // failing case.
            SCOPED_TRACE(testing::Message()
                         << "from " << std::hex << from << " case " << (&c - cases));
            EXPECT_EQ(Conv(from, c.input, LE16), Le16(u16));
            EXPECT_EQ(Conv(from, c.input, LE32), Le32(c.expected));
        }
    }
}

TEST(KoEncoding, Utf16ToUtf8) {
    // The rows sit on the edges where the encoded length changes: 0x7F and 0x80 for one and two
    // bytes, 0x7FF and 0x800 for two and three, and the lowest and highest surrogate pairs for
    // four.
    const struct {
        Units input;
        Bytes expected;
    } cases[] = {
        {{0x41, 0xE9}, {0x41, 0xC3, 0xA9}},
        {{0x7F, 0x80}, {0x7F, 0xC2, 0x80}},
        {{0x7FF, 0x800}, {0xDF, 0xBF, 0xE0, 0xA0, 0x80}},
        {{0xFFFF}, {0xEF, 0xBF, 0xBF}},
        {{0xD800, 0xDC00}, {0xF0, 0x90, 0x80, 0x80}},
        {{0xDBFF, 0xDFFF}, {0xF4, 0x8F, 0xBF, 0xBF}},
        // Lone surrogates never become 3-byte surrogate encodings.
        {{0xDC00}, {0xEF, 0xBF, 0xBD}},
        {{0xD800}, {0xEF, 0xBF, 0xBD}},
        {{0xD800, 0x41}, {0xEF, 0xBF, 0xBD, 0x41}},
        {{0xDC00, 0xD800}, {0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD}},
        {{0xFEFF, 0x41}, {0xEF, 0xBB, 0xBF, 0x41}},  // UTF8 keeps the BOM
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(&c - cases);
        EXPECT_EQ(Conv(LE16, Le16(c.input), UTF8), c.expected);
        // An odd last byte is ignored.
        EXPECT_EQ(Conv(LE16, Cat(Le16(c.input), {0x41}), UTF8), c.expected);
    }
}

TEST(KoEncoding, AnsiSkipsOneLeadingBomFromUtf16) {
    // Just the unit at index 0 is skipped. With two BOMs the second is encoded as EF BB BF, and
    // one that follows 0x41 is kept.
    const struct {
        Units input;
        Bytes expected;
    } cases[] = {
        {{0xFEFF, 0x41}, {0x41}},
        {{0xFEFF}, {}},
        {{0xFEFF, 0xFEFF}, {0xEF, 0xBB, 0xBF}},
        {{0x41, 0xFEFF}, {0x41, 0xEF, 0xBB, 0xBF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(&c - cases);
        EXPECT_EQ(Conv(LE16, Le16(c.input), ANSI), c.expected);
    }
}

TEST(KoEncoding, Utf16ToUtf32) {
    const struct {
        Units input;
        Units expected;
    } cases[] = {
        {{0x41, 0xD83D, 0xDE00}, {0x41, 0x1F600}},
        {{0xDC00, 0x41}, {0xDC00, 0x41}},  // lone units keep their value
        {{0xD800, 0x41}, {0xD800, 0x41}},
        {{0x41, 0xD800}, {0x41}},  // a trailing high half waits for its partner
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(&c - cases);
        Bytes src = Le16(c.input);
        // Conv can't be used here, because for this pair the measure is an upper bound and not the
        // exact count. Twice the source is enough room: a 2-byte unit gives at most 4 bytes and a
        // 4-byte pair gives 4. For 0x41, 0xD800 the room is 8 but 4 bytes are written.
        Bytes out(src.size() * 2);
        KoInt64 n = KoEncoding::Convert(LE16, src.data(), static_cast<KoInt64>(src.size()), LE32,
                                        out.data(), static_cast<KoInt64>(out.size()));
        out.resize(static_cast<size_t>(n));
        EXPECT_EQ(out, Le32(c.expected));
    }
    // Measuring reports twice the source, enough for any input.
    const KoByte src[5] = {0x41, 0, 0x3D, 0xD8, 0x00};
    // The bound follows the byte length and not the content: 5 bytes report 10 although the last
    // byte is no unit, and 4 bytes report 8 although the trailing 0xD83D would be held back.
    for (KoInt64 len : {0, 2, 4, 5})
        EXPECT_EQ(KoEncoding::Convert(LE16, src, len, LE32, nullptr, 0), 2 * len);
}

TEST(KoEncoding, Utf32Encoding) {
    // Surrogate values and numbers above 0x10FFFF become U+FFFD here, unlike UTF-16 to UTF-32LE,
    // which passes lone surrogates through with their value.
    const struct {
        Units input;
        Bytes utf8;
        Units utf16;
    } cases[] = {
        {{0x41, 0xE9}, {0x41, 0xC3, 0xA9}, {0x41, 0xE9}},
        {{0x1F600}, {0xF0, 0x9F, 0x98, 0x80}, {0xD83D, 0xDE00}},
        {{0x10FFFF}, {0xF4, 0x8F, 0xBF, 0xBF}, {0xDBFF, 0xDFFF}},
        {{0x110000}, {0xEF, 0xBF, 0xBD}, {0xFFFD}},
        {{0xFFFFFFFF}, {0xEF, 0xBF, 0xBD}, {0xFFFD}},
        {{0xD800, 0xDFFF}, {0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD}, {0xFFFD, 0xFFFD}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(&c - cases);
        // One or three left-over bytes don't make a 4-byte unit, so they must change neither the
        // measure nor the output.
        for (Bytes tail : {Bytes{}, Bytes{1}, Bytes{1, 2, 3}}) {
            Bytes src = Cat(Le32(c.input), tail);
            EXPECT_EQ(Conv(LE32, src, UTF8), c.utf8);
            EXPECT_EQ(Conv(LE32, src, LE16), Le16(c.utf16));  // Conv checks the exact measure
        }
    }
}

TEST(KoEncoding, Utf16ByteSwap) {
    // Swapping doesn't look at what the units mean, so the unpaired 0xD83D goes through intact and
    // both directions give the same bytes. The fifth byte is half a unit and is dropped, which is
    // why swapping back gives src without its last byte.
    const Bytes src = {0x41, 0x00, 0x3D, 0xD8, 0x7F};
    const Bytes swapped = {0x00, 0x41, 0xD8, 0x3D};
    EXPECT_EQ(Conv(LE16, src, BE16), swapped);
    EXPECT_EQ(Conv(BE16, src, LE16), swapped);
    EXPECT_EQ(Conv(BE16, swapped, LE16), Bytes(src.begin(), src.end() - 1));
}

TEST(KoEncoding, SameIdCopies) {
    const Bytes src = {0xC0, 0x80, 0xFF, 0x00, 0x01};  // copied as is, even when ill-formed
    // The five bytes also survive for the 2-byte and 4-byte encodings: a copy doesn't trim to
    // whole units. BE32 is left out because it is refused even when source and target are the
    // same.
    for (KoInt64 t : {ANSI, UTF8, LE16, BE16, LE32}) EXPECT_EQ(Conv(t, src, t), src);
}

// Pairs without a direct converter go through UTF-16LE; measuring must still be exact.
TEST(KoEncoding, PairsThroughUtf16) {
    const Bytes utf8 = {0x61, 0xC3, 0xA9, 0xE4, 0xB8, 0xAD, 0xF0, 0x9F, 0x98, 0x80};
    const Units cps = {0x61, 0xE9, 0x4E2D, 0x1F600};
    const Units u16 = {0x61, 0xE9, 0x4E2D, 0xD83D, 0xDE00};
    Bytes be16;
    for (KoUInt32 u : u16) {
        be16.push_back(static_cast<KoByte>(u >> 8));
        be16.push_back(static_cast<KoByte>(u));
    }
    // UTF8 to ANSI is not a plain copy although both hold UTF-8 bytes. In 41 C0 E4 B8 the C0 is
    // replaced by EF BF BD, and the cut-off E4 B8 is held back, as when decoding to UTF-16.
    const struct {
        KoInt64 from;
        Bytes input;
        KoInt64 to;
        Bytes expected;
    } cases[] = {
        {UTF8, utf8, BE16, be16},
        {ANSI, utf8, BE16, be16},
        {BE16, be16, UTF8, utf8},
        {BE16, be16, ANSI, utf8},
        {LE32, Le32(cps), BE16, be16},
        {LE32, Le32(cps), ANSI, utf8},
        {ANSI, utf8, UTF8, utf8},
        {UTF8, utf8, ANSI, utf8},
        {UTF8, {0x41, 0xC0, 0xE4, 0xB8}, ANSI, {0x41, 0xEF, 0xBF, 0xBD}},
        {LE32, Le32({0xFEFF, 0x41}), ANSI, {0x41}},  // the final UTF-16LE to ANSI step
        {LE32, Le32({0xFEFF, 0x41}), UTF8, {0xEF, 0xBB, 0xBF, 0x41}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(&c - cases);
        EXPECT_EQ(Conv(c.from, c.input, c.to), c.expected);
    }
    // Called directly because Conv expects an exact measure, and UTF-16 to UTF-32 measures an
    // upper bound. The five units hold four characters, which fill the 16 bytes exactly.
    Bytes out(16);
    KoInt64 n = KoEncoding::Convert(BE16, be16.data(), static_cast<KoInt64>(be16.size()), LE32,
                                    out.data(), static_cast<KoInt64>(out.size()));
    out.resize(static_cast<size_t>(n));
    EXPECT_EQ(out, Le32(cps));
}

TEST(KoEncoding, AnsiRoundTripThroughUtf16) {
    // The text has no leading BOM, so the ANSI and UTF8 targets must give the same bytes on the
    // way back.
    const Bytes text = {'K', 0xC3, 0xB6, 'r', 0xE4, 0xB8, 0xAD, 0xF0, 0x9F, 0x98, 0x80, '!'};
    Bytes wide = Conv(ANSI, text, LE16);
    EXPECT_EQ(wide, Le16({'K', 0xF6, 'r', 0x4E2D, 0xD83D, 0xDE00, '!'}));
    EXPECT_EQ(Conv(LE16, wide, ANSI), text);
    EXPECT_EQ(Conv(LE16, wide, UTF8), text);
}

TEST(KoEncoding, StopsAtFirstCharacterThatDoesNotFit) {
    const Bytes aeUtf16 = Le16({0x61, 0xE9});
    const Bytes astral = Le16({0x61, 0xD83D, 0xDE00});
    const Bytes astralUtf8 = {0x61, 0xF0, 0x9F, 0x98, 0x80};
    // Conversion ends at the first character that doesn't fit; it doesn't skip ahead to a shorter
    // one. With 2 bytes of room, 0x61 takes one and 0xE9 needs two, so the count is 1. The last
    // two rows pass a real destination with zero or negative room, which gives 0 and not a
    // measurement.
    const struct {
        KoInt64 from;
        Bytes input;
        KoInt64 to;
        KoInt64 room;
        Bytes expected;
    } cases[] = {
        {LE16, aeUtf16, UTF8, 2, {0x61}},
        {LE16, aeUtf16, UTF8, 3, {0x61, 0xC3, 0xA9}},
        {LE16, astral, UTF8, 4, {0x61}},
        {LE16, astral, LE32, 7, Le32({0x61})},
        {UTF8, astralUtf8, LE16, 5, Le16({0x61})},
        {UTF8, astralUtf8, LE32, 7, Le32({0x61})},
        {LE32, Le32({0x61, 0x1F600}), LE16, 5, Le16({0x61})},
        {LE32, Le32({0x61, 0x1F600}), UTF8, 4, {0x61}},
        {UTF8, astralUtf8, BE16, 5, {0x00, 0x61}},
        {LE16, astral, BE16, 5, {0x00, 0x61}},  // a swapped pair stays whole
        {BE16, Bytes{0x00, 0x61, 0xD8, 0x3D, 0xDE, 0x00}, LE16, 5, {0x61, 0x00}},
        {LE16, astral, BE16, 3, {0x00, 0x61}},
        {UTF8, astralUtf8, UTF8, 3, {0x61, 0xF0, 0x9F}},  // a plain copy is byte-wise
        {LE16, aeUtf16, UTF8, 0, {}},
        {LE16, aeUtf16, UTF8, -5, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(&c - cases);
        Bytes out(16, 0xAA);
        KoInt64 n = KoEncoding::Convert(
            c.from, c.input.data(), static_cast<KoInt64>(c.input.size()), c.to, out.data(), c.room);
        // ASSERT, because n is used next as an iterator offset and as an index.
        ASSERT_EQ(n, static_cast<KoInt64>(c.expected.size()));
        EXPECT_EQ(Bytes(out.begin(), out.begin() + n), c.expected);
        // The byte right after the reported count must be untouched, so a character that didn't
        // fit leaves no partial bytes behind.
        EXPECT_EQ(out[static_cast<size_t>(n)], 0xAA);
    }
}

TEST(KoEncoding, RejectsUnknownIdsAndBadSources) {
    const KoByte src[4] = {0x41, 0, 0, 0};
    KoByte out[16];
    // An unsupported id gives -1 and is judged before the source: BE32 with a null source is -1,
    // while UTF8 with a null source or a negative length is 0. Both calls in the loop must agree,
    // so a caller sees the refusal while still measuring.
    const struct {
        KoInt64 from;
        const void* source;
        KoInt64 bytes;
        KoInt64 to;
        KoInt64 expected;
    } cases[] = {
        {BE32, src, 4, LE16, -1},     {LE16, src, 4, BE32, -1},      {BE32, src, 4, BE32, -1},
        {0, src, 4, UTF8, -1},        {UTF8, src, 4, 0x2010700, -1}, {0x2010401, src, 4, UTF8, -1},
        {BE32, nullptr, 5, UTF8, -1}, {UTF8, src, -1, LE16, 0},      {UTF8, nullptr, 3, LE16, 0},
        {UTF8, nullptr, 3, BE16, 0},  {UTF8, nullptr, 0, LE16, 0},   {LE16, nullptr, 2, LE16, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(&c - cases);
        EXPECT_EQ(KoEncoding::Convert(c.from, c.source, c.bytes, c.to, out, sizeof out),
                  c.expected);
        EXPECT_EQ(KoEncoding::Convert(c.from, c.source, c.bytes, c.to, nullptr, 0), c.expected);
    }
    // A null source of no bytes is empty text for every pair, the plain copy included.
    for (KoInt64 from : {ANSI, LE16, BE16, UTF8, LE32})
        for (KoInt64 to : {ANSI, LE16, BE16, UTF8, LE32}) {
            SCOPED_TRACE(testing::Message() << std::hex << from << " to " << to);
            EXPECT_EQ(KoEncoding::Convert(from, nullptr, 0, to, out, sizeof out), 0);
            EXPECT_EQ(KoEncoding::Convert(from, nullptr, 0, to, nullptr, 0), 0);
        }
}

TEST(KoEncoding, IsLegalUtf8) {
    // The answer is for a complete text, so a cut-off sequence such as E4 B8 is not legal,
    // although Convert would merely hold it back. The rows with a wrong second byte lie just
    // outside the permitted ranges, such as E0 9F BF and F0 8F BF BF.
    const struct {
        Bytes input;
        bool expected;
    } cases[] = {
        {{}, true},
        {{0xEF, 0xBB, 0xBF}, true},
        {{0xEF, 0xBB, 0xBF, 0xE4, 0xB8, 0xAD}, true},
        {{0x41, 0xEF, 0xBB, 0xBF}, true},  // U+FEFF later on is still well-formed
        {{0xEF, 0xBB}, false},
        {{0xED, 0x9F, 0xBF}, true},
        {{0xF0, 0x90, 0x80, 0x80}, true},
        {{0xF4, 0x8F, 0xBF, 0xBF}, true},
        {{0x00, 0x7F}, true},
        {{0xC0, 0x80}, false},
        {{0xC1, 0xBF}, false},
        {{0xE0, 0x80, 0x80}, false},
        {{0xE0, 0x9F, 0xBF}, false},
        {{0xED, 0xA0, 0x80}, false},
        {{0xF0, 0x8F, 0xBF, 0xBF}, false},
        {{0xF4, 0x90, 0x80, 0x80}, false},
        {{0xF5, 0x80, 0x80, 0x80}, false},
        {{0x80}, false},
        {{0xE4, 0xB8}, false},
        {{0x41, 0xF0, 0x9F, 0x98}, false},
        {{0xC3, 0x41}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(&c - cases);
        EXPECT_EQ(KoEncoding::IsLegalUTF8(c.input.data(), static_cast<KoInt64>(c.input.size())),
                  c.expected);
    }
    // Null is refused when it claims to hold bytes but accepted as empty text.
    EXPECT_FALSE(KoEncoding::IsLegalUTF8(nullptr, 1));
    EXPECT_TRUE(KoEncoding::IsLegalUTF8(nullptr, 0));
}

}  // namespace

namespace {

// Copies the bytes into a vector, so the result stays usable after the block is recycled. The
// block must not be null.
Bytes Payload(KoData* d) { return Bytes(d->GetPointer(), d->GetPointer() + d->GetSize()); }

TEST(KoEncodingText, GetDataEncodesTextWithoutTerminator) {
    KoString text("ab");
    // The two empty rows are unsupported ids. For them GetData still hands back a block, with
    // nothing in it, while GetBytes reports -1.
    const struct {
        KoInt64 type;
        Bytes expected;
    } cases[] = {
        {UTF8, {0x61, 0x62}},
        {ANSI, {0x61, 0x62}},
        {LE16, {0x61, 0, 0x62, 0}},
        {BE16, {0, 0x61, 0, 0x62}},
        {LE32, {0x61, 0, 0, 0, 0x62, 0, 0, 0}},  // measured generously, trimmed to fit
        {BE32, {}},
        {0x2010700, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(&c - cases);
        KoData* d = KoEncoding::GetData(c.type, &text);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(Payload(d), c.expected);
        // Recycle takes the address of the caller's pointer and sets it to null.
        KoEncoding::Recycle(&d);
        EXPECT_EQ(d, nullptr);

        // Nine bytes is one more than the longest expected result, so a block that wasn't resized
        // would show in every row.
        KoData out(Bytes(9, 0xAA).data(), 9);  // old content must not survive
        EXPECT_EQ(KoEncoding::GetData(c.type, &text, &out), &out);
        EXPECT_EQ(Payload(&out), c.expected);

        Bytes raw(16, 0xAA);
        KoInt64 n = KoEncoding::GetBytes(c.type, &text, raw.data(), 16);
        EXPECT_EQ(n, c.expected.empty() ? -1 : static_cast<KoInt64>(c.expected.size()));
    }
}

// Plain ASCII takes a shorter road than other text; both must give what the converter
// gives, whatever the length and wherever a wider character sits.
TEST(KoEncodingText, GetDataAgreesWithTheConverter) {
    // The first two values sit on either side of the ASCII limit. The surrogate 0xD83D is followed
    // by an ASCII unit or by the end of the text, so it comes out as U+FFFD.
    const KoWChar others[] = {0x7F, 0x80, 0xE9, 0x4E2D, 0xD83D, 0xFEFF};
    for (KoInt64 type : {UTF8, ANSI}) {
        for (int length = 0; length <= 40; length++) {
            for (int at = -1; at < length; at++) {
                std::u16string units(static_cast<std::size_t>(length), u'a');
                // Each position gets a different ASCII character, starting at the space, so bytes
                // that are lost, repeated or moved show up in the comparison.
                for (int i = 0; i < length; i++) units[i] = static_cast<KoWChar>(u' ' + i % 90);
                // The position also picks the value: at 4 places 0xD83D and at 5 places 0xFEFF.
                // The BOM value thus never lands at index 0, where ANSI would drop it.
                if (at >= 0) units[at] = others[at % std::size(others)];
                KoInt64 bytes = static_cast<KoInt64>(2 * units.size());
                KoInt64 n = KoEncoding::Convert(LE16, units.data(), bytes, type, nullptr, 0);
                Bytes expected(static_cast<std::size_t>(n > 0 ? n : 0));
                KoEncoding::Convert(LE16, units.data(), bytes, type, expected.data(), n);
                // This block holds just the units, with no terminator, so the block form of
                // GetData sees the same bytes as the direct Convert calls above.
                KoData units16(units.data(), bytes);
                KoData* d = KoEncoding::GetData(type, units16.GetStructPointer());
                EXPECT_EQ(Payload(d), expected) << type << " " << length << " " << at;
                KoEncoding::Recycle(&d);
            }
        }
    }
    // The odd last byte of a block is no unit.
    const KoByte odd[] = {0x61, 0, 0x62, 0, 0x63};
    KoData block(odd, 5);
    KoData* d = KoEncoding::GetData(UTF8, block.GetStructPointer());
    EXPECT_EQ(Payload(d), (Bytes{0x61, 0x62}));
    KoEncoding::Recycle(&d);
}

TEST(KoEncodingText, BlockFormsTakeTheWholePayload) {
    // A string's own block includes its closing zero unit, so passing the block encodes that zero
    // as well: 61, C3 A9 and 00 make four bytes. Passing the KoString itself leaves the terminator
    // out.
    KoString text("a\xC3\xA9");
    KoData out;
    KoEncoding::GetData(UTF8, text.GetStructPointer(), &out);
    EXPECT_EQ(Payload(&out), (Bytes{0x61, 0xC3, 0xA9, 0x00}));  // the terminator too

    KoByte room[8];
    EXPECT_EQ(KoEncoding::GetBytes(UTF8, text.GetStructPointer(), room, sizeof room), 4);
    EXPECT_EQ(KoEncoding::GetBytes(UTF8, text.GetStructPointer(), nullptr, 0), 4);

    // A block built from bare units carries no terminator, so none appears in the output: three
    // bytes for 0x4E2D and four for the pair.
    const Bytes wide = Le16({0x4E2D, 0xD83D, 0xDE00});
    KoData units(wide.data(), static_cast<KoInt64>(wide.size()));
    KoData* d = KoEncoding::GetData(UTF8, units.GetStructPointer());
    EXPECT_EQ(Payload(d), (Bytes{0xE4, 0xB8, 0xAD, 0xF0, 0x9F, 0x98, 0x80}));
    KoEncoding::Recycle(&d);
}

TEST(KoEncodingText, GetStringDecodes) {
    const Bytes ab = {0x61, 0x62};
    KoString* s = KoEncoding::GetString(UTF8, ab.data(), 2);
    EXPECT_TRUE(s->Equals("ab"));
    // GetSize counts bytes without the terminator: two units of two bytes each.
    EXPECT_EQ(s->GetSize(), 4);
    KoEncoding::Recycle(&s);
    EXPECT_EQ(s, nullptr);

    // C0 can't begin a sequence and gives one U+FFFD, the next four bytes give the pair D83D DE00,
    // and E4 B8 is cut off by the end and gives one more U+FFFD.
    const Bytes mixed = {0x61, 0xC0, 0xF0, 0x9F, 0x98, 0x80, 0xE4, 0xB8};
    KoData data(mixed.data(), static_cast<KoInt64>(mixed.size()));
    KoString out("old");
    EXPECT_EQ(KoEncoding::GetString(UTF8, &data, &out), &out);
    // The cut-off tail of a whole text is ill-formed too.
    const KoWChar expected[] = {0x61, 0xFFFD, 0xD83D, 0xDE00, 0xFFFD, 0};
    EXPECT_TRUE(out.Equals(expected));

    // The length is in bytes. The vector made by Le32 lives until the end of this statement, so
    // its pointer is valid for the whole call.
    s = KoEncoding::GetString(LE32, Le32({0x1F600}).data(), 4);
    EXPECT_TRUE(s->Equals(u"\U0001F600"));
    KoEncoding::Recycle(&s);

    s = KoEncoding::GetString(UTF8, ab.data(), 0);
    EXPECT_EQ(s->GetSize(), 0);
    KoEncoding::Recycle(&s);
}

// A whole text has no next chunk: a sequence cut off at its end is one U+FFFD, in every
// one-shot conversion, while Convert keeps it back for a stream's next chunk.
TEST(KoEncodingText, CutTailOfAWholeTextIsReplaced) {
    // The fifth row mixes both kinds of damage: E4 B8 is broken off by 41, and the last E4 is cut
    // by the end of the text. Each gives one U+FFFD, with the A kept between them.
    const struct {
        const char* input;
        const char16_t* expected;
    } cases[] = {
        {"ab\xE2\x82", u"ab\uFFFD"},
        {"ab\xE2", u"ab\uFFFD"},
        {"\xF0\x9F\x98", u"\uFFFD"},
        {"a\xC3", u"a\uFFFD"},
        {"\xE4\xB8\x41\xE4", u"\uFFFDA\uFFFD"},
        {"ab\xE2\x82\xAC", u"ab\u20AC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto n = static_cast<KoInt64>(std::strlen(c.input));
        KoString* s = KoEncoding::GetString(UTF8, c.input, n);
        EXPECT_TRUE(s->Equals(reinterpret_cast<const KoWChar*>(c.expected)));
        KoEncoding::Recycle(&s);
        s = KoEncoding::GetString(ANSI, c.input, n);
        EXPECT_TRUE(s->Equals(reinterpret_cast<const KoWChar*>(c.expected)));
        KoEncoding::Recycle(&s);

        // Set and the comparison with narrow text must treat the cut tail as GetString does;
        // otherwise a string set from some bytes would not equal those same bytes.
        KoString set;
        set.Set(c.input, n);
        EXPECT_TRUE(set.Equals(reinterpret_cast<const KoWChar*>(c.expected)));
        EXPECT_TRUE(set.Equals(c.input));
    }
    // The stream converter leaves the cut tail for the next chunk.
    const Bytes cut = {'a', 'b', 0xE2, 0x82};
    EXPECT_EQ(Conv(UTF8, cut, LE16), Le16({'a', 'b'}));
}

TEST(KoEncodingText, GetStringRejectsUnknownIdsAsSetDoes) {
    const Bytes ab = {0x61, 0x62};
    // Convert reports an unsupported id as -1 and GetData gives an empty block, but GetString
    // throws.
    for (KoInt64 type : {BE32, KoInt64{0x2010700}}) {
        try {
            KoString* s = KoEncoding::GetString(type, ab.data(), 2);
            KoEncoding::Recycle(&s);
            ADD_FAILURE() << "no exception";
        } catch (KoException* e) {
            // The exception arrives as a pointer, and the catching code hands it back through the
            // factory once its code has been read.
            EXPECT_EQ(e->GetCode(), KoExceptionCode::ArgumentOutOfRange);
            KoExceptionFactory::Recycle(&e);
        }
    }
    // A refused call must leave the target as it was, so the id has to be rejected before the
    // string is resized or written.
    KoString kept("kept");
    try {
        KoEncoding::GetString(BE32, ab.data(), 2, &kept);
        ADD_FAILURE() << "no exception";
    } catch (KoException* e) {
        EXPECT_EQ(e->GetCode(), KoExceptionCode::ArgumentOutOfRange);
        KoExceptionFactory::Recycle(&e);
    }
    EXPECT_TRUE(kept.Equals("kept"));
}

// The converters take shortcuts (ASCII runs, a measuring pass that writes nothing); these
// references do one character at a time, plainly, with the same strictness.

// UTF-8 to UTF-16LE: a maximal ill-formed subpart gives U+FFFD and decoding resumes after
// it, a cut tail ends the conversion, only whole characters fit. A null room measures.
KoInt64 RefUtf8ToUtf16(const Bytes& s, KoByte* room, KoInt64 capacity, bool* clean = nullptr,
                       bool whole = false) {
    // clean is only ever set to false, so the caller must start it at true; a cut tail clears it
    // too. With whole set, the cut tail becomes one U+FFFD instead of ending the conversion.
    // capacity is ignored when room is null.
    const size_t n = s.size();
    KoInt64 o = 0;
    size_t i = 0;
    while (i < n) {
        // cp starts as U+FFFD and len as 1, so a byte that can't start a sequence (80 to C1, F5 to
        // FF) needs no branch of its own below.
        KoUInt32 b0 = s[i], cp = kBad;
        size_t len = 1;
        bool cut = false;
        // Lead byte: sequence length and the range of the second byte (Unicode table 3-7).
        size_t need = 0;
        // The narrowed ranges keep out values that would decode to something forbidden: E0 9F BF
        // would be an overlong 0x7FF, ED A0 80 the surrogate 0xD800, F0 8F BF BF an overlong
        // 0xFFFF, and F4 90 80 80 would be 0x110000.
        KoUInt32 lo = 0x80, hi = 0xBF;
        if (b0 < 0x80)
            cp = b0;
        else if (b0 >= 0xC2 && b0 <= 0xDF)
            need = 2;
        else if (b0 == 0xE0)
            need = 3, lo = 0xA0;
        else if (b0 == 0xED)
            need = 3, hi = 0x9F;
        else if (b0 >= 0xE1 && b0 <= 0xEF)
            need = 3;
        else if (b0 == 0xF0)
            need = 4, lo = 0x90;
        else if (b0 == 0xF4)
            need = 4, hi = 0x8F;
        else if (b0 >= 0xF1 && b0 <= 0xF3)
            need = 4;
        if (need) {
            // Keeps the payload bits of the lead, then each continuation byte adds six: E4 B8 AD
            // goes 0x4, 0x138, 0x4E2D.
            KoUInt32 v = b0 & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
            bool ok = true;
            for (size_t k = 1; k < need && ok; ++k) {
                // Reached only if the bytes so far all fit, so E4 at the end is cut off, while E4
                // 41 is ill-formed.
                if (i + k >= n) {
                    cut = true;
                    break;
                }
                KoUInt32 b = s[i + k];
                KoUInt32 l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
                ok = b >= l && b <= h;
                // k is the number of bytes that fitted, lead included, and decoding resumes at the
                // byte that didn't: F0 9F 98 41 fails at k = 3, so three bytes are replaced and 41
                // is read next.
                if (!ok) len = k;
                v = (v << 6) | (b & 0x3F);
            }
            if (cut && !whole) {
                if (clean) *clean = false;
                break;
            }
            // A whole text ends in one U+FFFD for what is left of the cut sequence.
            if (cut) len = n - i, ok = false;
            if (ok)
                cp = v, len = need;
            else if (clean)
                *clean = false;
        } else if (b0 >= 0x80 && clean) {
            *clean = false;
        }
        Units units = cp < 0x10000 ? Units{cp}
                                   : Units{0xD800 + ((cp - 0x10000) >> 10),
                                           0xDC00 + ((cp - 0x10000) & 0x3FF)};
        // One unit gives 2 bytes and a pair gives 4. Encoding the character completely before the
        // room check means a pair is written whole or not at all.
        Bytes enc = Le16(units);
        if (room) {
            if (capacity - o < static_cast<KoInt64>(enc.size())) break;
            std::memcpy(room + o, enc.data(), enc.size());
        }
        o += static_cast<KoInt64>(enc.size());
        i += len;
    }
    return o;
}

// UTF-16LE to UTF-8: a pair gives four bytes, any lone surrogate EF BF BD; ANSI skips one
// leading BOM.
KoInt64 RefUtf16ToUtf8(const Bytes& s, bool skipBom, KoByte* room, KoInt64 capacity) {
    Units u;
    // The bound k + 1 leaves out an odd last byte.
    for (size_t k = 0; k + 1 < s.size(); k += 2) u.push_back(s[k] | (KoUInt32{s[k + 1]} << 8));
    KoInt64 o = 0;
    size_t i = skipBom && !u.empty() && u[0] == 0xFEFF ? 1 : 0;
    while (i < u.size()) {
        KoUInt32 cp = u[i];
        size_t used = 1;
        bool high = cp >= 0xD800 && cp <= 0xDBFF;
        // A high half counts as a pair only if a low half follows. Otherwise one unit is used up
        // and the next is judged on its own, so D800 0041 gives U+FFFD and then A.
        if (high && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
            // For D83D DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (u[i + 1] - 0xDC00);
            used = 2;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kBad;
        }
        Bytes enc;
        if (cp < 0x80)
            enc = {static_cast<KoByte>(cp)};
        else if (cp < 0x800)
            enc = {static_cast<KoByte>(0xC0 | (cp >> 6)), static_cast<KoByte>(0x80 | (cp & 0x3F))};
        else if (cp < 0x10000)
            enc = {static_cast<KoByte>(0xE0 | (cp >> 12)),
                   static_cast<KoByte>(0x80 | ((cp >> 6) & 0x3F)),
                   static_cast<KoByte>(0x80 | (cp & 0x3F))};
        else
            enc = {static_cast<KoByte>(0xF0 | (cp >> 18)),
                   static_cast<KoByte>(0x80 | ((cp >> 12) & 0x3F)),
                   static_cast<KoByte>(0x80 | ((cp >> 6) & 0x3F)),
                   static_cast<KoByte>(0x80 | (cp & 0x3F))};
        if (room) {
            if (capacity - o < static_cast<KoInt64>(enc.size())) break;
            std::memcpy(room + o, enc.data(), enc.size());
        }
        o += static_cast<KoInt64>(enc.size());
        i += used;
    }
    return o;
}

// Mostly ASCII runs (the shortcut) broken by bytes or units picked to hit every branch.
Bytes RandomUtf8(std::mt19937& rng) {
    // The edges of the lead and continuation ranges. Drawn next to each other they form both valid
    // and slightly wrong sequences.
    static const KoByte picks[] = {0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                   0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF, 0x7F};
    static const Bytes whole[] = {{0xC3, 0xA9},       {0xE4, 0xB8, 0xAD}, {0xF0, 0x9F, 0x98, 0x80},
                                  {0xEF, 0xBB, 0xBF}, {0xED, 0x9F, 0xBF}, {0xF4, 0x8F, 0xBF, 0xBF}};
    Bytes b;
    // A target and not a limit: the last piece added may run past it.
    size_t len = rng() % 48;
    while (b.size() < len) {
        switch (rng() % 4) {
            case 0:
                b.push_back(static_cast<KoByte>(rng()));
                break;
            case 1:
                b.push_back(picks[rng() % std::size(picks)]);
                break;
            case 2:
                b = Cat(b, whole[rng() % std::size(whole)]);
                break;
            default:
                // Zero to 19 characters from 0x20 to 0x7E. An empty run adds nothing, and the loop
                // simply draws again.
                for (size_t k = rng() % 20; k > 0; --k) b.push_back(0x20 + rng() % 0x5F);
        }
    }
    return b;
}

Bytes RandomUtf16(std::mt19937& rng) {
    static const KoUInt32 picks[] = {0x7F,   0x80,   0x7FF,  0x800,  0xD7FF, 0xD800, 0xDBFF,
                                     0xDC00, 0xDFFF, 0xE000, 0xFEFF, 0xFFFD, 0xFFFF, 0x00};
    Units u;
    size_t len = rng() % 40;
    while (u.size() < len) {
        switch (rng() % 4) {
            case 0:
                u.push_back(rng() & 0xFFFF);
                break;
            case 1:
                u.push_back(picks[rng() % std::size(picks)]);
                break;
            case 2:
                // Any high or low half. Neighbouring draws may happen to form a pair, but many
                // stay alone.
                u.push_back(0xD800 + rng() % 0x800);
                break;
            default:
                for (size_t k = rng() % 20; k > 0; --k) u.push_back(0x20 + rng() % 0x5F);
        }
    }
    Bytes b = Le16(u);
    if (rng() % 8 == 0) b.push_back(0x41);  // an odd last byte is no unit
    return b;
}

// Measures, then converts into a room of random capacity (often just short of a character
// boundary); the count, the bytes and the untouched rest must match the reference.
template <typename Ref>
void Compare(KoInt64 from, KoInt64 to, const Bytes& src, std::mt19937& rng, Ref ref) {
    const auto n = static_cast<KoInt64>(src.size());
    KoInt64 need = ref(nullptr, 0);
    ASSERT_EQ(KoEncoding::Convert(from, src.data(), n, to, nullptr, 0), need);
    // Exact room, spare room, a random size from 0 to need + 1, one byte short, and none. When
    // need is 0, one byte short would be -1, which the loop skips.
    for (KoInt64 capacity : {need, need + 3, KoInt64(rng() % (need + 2)), need - 1, KoInt64{0}}) {
        if (capacity < 0) continue;
        // Both buffers start with the same filler and have 8 bytes beyond the capacity, so
        // comparing them whole also catches writes past the count or past the room. The extra
        // bytes keep the pointers non-null at capacity 0 too.
        Bytes want(static_cast<size_t>(capacity) + 8, 0xAA), got = want;
        KoInt64 w = ref(want.data(), capacity);
        ASSERT_EQ(KoEncoding::Convert(from, src.data(), n, to, got.data(), capacity), w)
            << "capacity " << capacity;
        ASSERT_EQ(got, want) << "capacity " << capacity;
    }
}

// Each byte as two hex digits and a space, so a failing random input can be read from the trace
// and turned into a table row.
std::string Hex(const Bytes& b) {
    std::string s;
    for (KoByte x : b) s += "0123456789ABCDEF"[x >> 4], s += "0123456789ABCDEF"[x & 15], s += ' ';
    return s;
}

TEST(KoEncoding, FastPathsMatchReference) {
    // The fixed seed repeats the same inputs on each run. The generator is shared by the input
    // makers and Compare, so adding or removing a draw changes the inputs that come after it.
    std::mt19937 rng(20261214);
    for (int round = 0; round < 2000; ++round) {
        Bytes narrow = RandomUtf8(rng);
        SCOPED_TRACE(Hex(narrow));
        for (KoInt64 type : {UTF8, ANSI}) {
            Compare(type, LE16, narrow, rng, [&](KoByte* room, KoInt64 capacity) {
                return RefUtf8ToUtf16(narrow, room, capacity);
            });
        }
        bool clean = true;
        // Any replacement or cut tail clears clean, so IsLegalUTF8 must say true exactly when the
        // reference decoded without either.
        KoInt64 need = RefUtf8ToUtf16(narrow, nullptr, 0, &clean);
        EXPECT_EQ(KoEncoding::IsLegalUTF8(narrow.data(), static_cast<KoInt64>(narrow.size())),
                  clean);

        // Decoded straight into the string: the same units, the old text gone; a whole
        // text has no next chunk to finish a cut sequence.
        need = RefUtf8ToUtf16(narrow, nullptr, 0, nullptr, true);
        Bytes units(static_cast<size_t>(need));
        RefUtf8ToUtf16(narrow, units.data(), need, nullptr, true);
        KoString text("old text");
        KoEncoding::GetString(UTF8, narrow.data(), static_cast<KoInt64>(narrow.size()), &text);
        ASSERT_EQ(text.GetSize(), need);
        // With no units the vector's pointer may be null, which memcmp must not be given even for
        // a length of 0.
        if (need > 0) {
            EXPECT_EQ(std::memcmp(text.GetPointer(), units.data(), units.size()), 0);
        }
        // The unit just past the text must be the terminating zero, also after a longer old text
        // was replaced.
        EXPECT_EQ(text.CharAt(text.GetLength()), 0);

        Bytes wide = RandomUtf16(rng);
        SCOPED_TRACE(Hex(wide));
        for (KoInt64 type : {UTF8, ANSI}) {
            Compare(LE16, type, wide, rng, [&](KoByte* room, KoInt64 capacity) {
                return RefUtf16ToUtf8(wide, type == ANSI, room, capacity);
            });
        }
    }
}

TEST(KoEncodingText, GetStringFromItsOwnText) {
    // The source moves when the string is sized, so it must be read before.
    KoString text(u"h\u00E9llo, a text long enough to make the block grow");
    // Taken first, since the call below reads from and writes to the same string.
    KoString copy(&text);
    EXPECT_EQ(KoEncoding::GetString(LE16, text.GetPointer(), text.GetSize(), &text), &text);
    EXPECT_TRUE(text.Equals(&copy));
    // Read as UTF-8, the zero high bytes widen to units of their own.
    EXPECT_EQ(KoEncoding::GetString(UTF8, text.GetPointer(), 4, &text), &text);
    const KoWChar expected[] = {u'h', 0, 0xFFFD, 0};
    // The zeros are part of the text, so the units are compared one by one; a zero-terminated
    // comparison would take the first of them for the end.
    ASSERT_EQ(text.GetLength(), 4);
    for (KoInt64 i = 0; i < 4; ++i) EXPECT_EQ(text.CharAt(i), expected[i]);
}

}  // namespace
