/*
 * Checks the static conversions of KoText between bytes and hex text, which write into the
 * caller's buffer. Called without a destination, each returns a size in bytes: exact for the dump,
 * an upper bound for the parse. The second call fills a buffer with spare room, whose filler shows
 * a write past the end. The dump must also match what KoConvert::DataToText gives.
 */
#include "korva/services/ko_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korva/core/ko_convert.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"

TEST(KoText, TypeId) {
    KoText text;
    EXPECT_EQ(text.GetType(), 0x81fff00);
    EXPECT_EQ(KoText::Type, 0x81fff00);
}

TEST(KoText, HexDumpIntoABuffer) {
    const std::vector<KoByte> bytes{0x00, 0x7F, 0x80, 0xFF, 0x10};
    // A label is the base plus the offset of its line's first byte: 0x100 + 4 gives 0x104. Line
    // length 0 puts everything on one line, without a label even though labels is true. The first
    // row is 35 UTF-16 units long, so need is 70.
    struct {
        KoInt64 base, lineLength;
        bool labels, blanks;
        std::u16string expected;
    } cases[] = {
        {0x100, 4, true, true, u"[0x100]  00 7F 80 FF \r\n[0x104]  10 "},
        {0, 0, true, false, u"007F80FF10"},
        {0x10, 2, false, true, u"00 7F \r\n80 FF \r\n10 "},
    };
    for (auto& c : cases) {
        KoInt64 need = KoText::KoDataToText(c.base, nullptr, bytes.data(), 5, c.lineLength,
                                            c.labels, c.blanks);
        EXPECT_EQ(need, static_cast<KoInt64>(2 * c.expected.size()));
        std::u16string out(c.expected.size() + 1, u'#');
        EXPECT_EQ(KoText::KoDataToText(c.base, out.data(), bytes.data(), 5, c.lineLength, c.labels,
                                       c.blanks),
                  need);
        EXPECT_EQ(out, c.expected + u"#");  // no terminator

        // The same text as the pooled form.
        KoString* s = KoConvert::DataToText(static_cast<KoUInt32>(c.base), bytes.data(), 5,
                                            c.lineLength, c.labels, c.blanks);
        EXPECT_EQ(std::u16string(s->GetPointer(), s->GetLength()), c.expected);
        KoConvert::Recycle(&s);
    }

    // Cleared first, so that the code read below comes from the refused null source.
    KoLastError = 0;
    EXPECT_EQ(KoText::KoDataToText(0, nullptr, nullptr, 3, 16, true, true), 0);
    EXPECT_EQ(KoLastError, KoExceptionCode::ArgumentOutOfRange);
    EXPECT_EQ(KoText::KoDataToText(0, nullptr, bytes.data(), 0, 16, true, true), 0);
}

TEST(KoText, HexTextIntoABuffer) {
    // In the first row the bracketed label and zz yield nothing, and the lone 3 at the end makes
    // no byte, which leaves 0A and 1B. Digits of either case count.
    struct {
        std::u16string text;
        std::vector<KoByte> expected;
    } cases[] = {
        {u"[0x100]  0A 1b zz 3", {0x0A, 0x1B}},
        {u"DEADbeef", {0xDE, 0xAD, 0xBE, 0xEF}},
        {u"", {}},
    };
    for (auto& c : cases) {
        KoInt64 textBytes = static_cast<KoInt64>(2 * c.text.size());
        // Without a buffer: the text length passed, an upper bound.
        EXPECT_EQ(KoText::TextToKoData(nullptr, c.text.data(), textBytes), textBytes);
        std::vector<KoByte> out(c.text.size() + 1, 0xEE);
        KoInt64 n = KoText::TextToKoData(out.data(), c.text.data(), textBytes);
        EXPECT_EQ(std::vector<KoByte>(out.begin(), out.begin() + n), c.expected);
        EXPECT_EQ(out[static_cast<size_t>(n)], 0xEE);
    }
    KoLastError = 0;
    EXPECT_EQ(KoText::TextToKoData(nullptr, nullptr, 4), 0);
    EXPECT_EQ(KoLastError, KoExceptionCode::ArgumentOutOfRange);
}
