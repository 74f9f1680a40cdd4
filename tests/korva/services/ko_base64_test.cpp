/*
 * Checks Base64 coding in both directions and the test that tells Base64 text from other text.
 * Tables of literal cases pin the exact output, the padding and the handling of empty, null and
 * malformed input; a generated sweep then requires coder, recogniser and decoder to agree. What
 * the coder and decoder return belongs to the test, which hands it back through KoBase64::Recycle
 * even when it is empty.
 */
#include "korva/services/ko_base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korva/core/ko_data.h"
#include "korva/core/ko_data_factory.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "tests/korva/core/string_test_support.h"

namespace {

std::u16string Text(KoString* s) { return std::u16string(s->GetPointer(), s->GetLength()); }

std::vector<KoByte> Bytes(KoData* d) {
    return std::vector<KoByte>(d->GetPointer(), d->GetPointer() + d->GetSize());
}

}  // namespace

TEST(KoBase64, EncodesBytes) {
    // "a" is 0x61: its top six bits, 24, give Y, the last two bits followed by four zero bits, 16,
    // give Q, and two "=" fill the group. The bytes that begin with zero need the explicit length
    // 4, since the bare literal would end at once.
    struct {
        std::string bytes;
        std::u16string expected;
    } cases[] = {
        {"abc", u"YWJj"},
        {"ab", u"YWI="},
        {"a", u"YQ=="},
        {"", u""},
        {std::string("\x00\xFF\xFE\x80", 4), u"AP/+gA=="},
        {"Many hands make light work.", u"TWFueSBoYW5kcyBtYWtlIGxpZ2h0IHdvcmsu"},
    };
    for (auto& c : cases) {
        KoData data(c.bytes.data(), static_cast<KoInt64>(c.bytes.size()));
        KoString* text = KoBase64::EnCode(&data);
        EXPECT_EQ(Text(text), c.expected);
        KoBase64::Recycle(&text);
        EXPECT_EQ(text, nullptr);
    }
    // EnCode also takes a KoString*, so a bare nullptr would not say which overload is meant.
    KoString* empty = KoBase64::EnCode(static_cast<KoData*>(nullptr));
    EXPECT_EQ(empty->GetLength(), 0);
    KoBase64::Recycle(&empty);
}

TEST(KoBase64, DecodesWholeGroups) {
    struct {
        std::u16string text;
        std::vector<KoByte> expected;
    } cases[] = {
        {u"YWJj", {'a', 'b', 'c'}},
        {u"YQ==", {'a'}},
        {u"YWI=", {'a', 'b'}},
        {u"AP/+gA==", {0x00, 0xFF, 0xFE, 0x80}},
        {u"", {}},
        {u"   ", {}},
        {u"YWJjYW", {'a', 'b', 'c'}},  // the unfinished group is ignored
        {u"YW", {}},
        // Invalid characters are not refused: "!" takes the value 255.
        {u"!AAA", {0xFC, 0x00, 0x00}},
    };
    for (auto& c : cases) {
        // Also where the text starts at an odd address, as after an odd prepend.
        KoString text(c.text.data(), static_cast<KoInt64>(c.text.size() * 2)), odd;
        // Stops the test if the helper fails, because odd would then not hold the text that is
        // compared below.
        ASSERT_NO_FATAL_FAILURE(stringtest::SetAtOddAddress(&odd, c.text));
        for (KoString* t : {&text, &odd}) {
            KoData* data = KoBase64::DeCode(t);
            EXPECT_EQ(Bytes(data), c.expected) << std::string(c.text.begin(), c.text.end());
            KoBase64::Recycle(&data);
        }
    }
    KoData* none = KoBase64::DeCode(nullptr);
    EXPECT_EQ(none->GetSize(), 0);
    KoBase64::Recycle(&none);
}

TEST(KoBase64, TextRoundTripsThroughUtf8) {
    // The text is 11 bytes in UTF-8, hence 16 characters with one "=". Its seven UTF-16 units
    // would be 14 bytes and give 20 characters.
    KoString text(u"Grüße €");
    KoString* encoded = KoBase64::EnCode(&text);
    EXPECT_EQ(Text(encoded), u"R3LDvMOfZSDigqw=");
    KoString* decoded = KoBase64::DeCodeToString(encoded);
    EXPECT_EQ(Text(decoded), u"Grüße €");
    KoBase64::Recycle(&encoded);
    KoBase64::Recycle(&decoded);
}

TEST(KoBase64, RecognisesBase64Text) {
    // Refused are a length that is no multiple of four, a single character before the fill (six
    // bits make no byte), a character after the fill, and the empty text.
    struct {
        std::u16string text;
        bool expected;
    } cases[] = {
        {u"YWJj", true},  {u"YQ==", true}, {u"YWI=", true},  {u"YWJ", false}, {u"Y===", false},
        {u"!WJj", false}, {u"", false},    {u"YW=j", false}, {u"ab+/", true}, {u"====", false},
    };
    for (auto& c : cases) {
        KoString text(c.text.data(), static_cast<KoInt64>(c.text.size() * 2)), odd;
        ASSERT_NO_FATAL_FAILURE(stringtest::SetAtOddAddress(&odd, c.text));
        EXPECT_EQ(KoBase64::IsBase64(&text), c.expected)
            << std::string(c.text.begin(), c.text.end());
        EXPECT_EQ(KoBase64::IsBase64(&odd), c.expected)
            << std::string(c.text.begin(), c.text.end());
        EXPECT_EQ(KoBase64::IsBase64(c.text.data(), static_cast<KoInt64>(c.text.size() * 2)),
                  c.expected);
    }
    EXPECT_FALSE(KoBase64::IsBase64(nullptr));
    // Eight bytes would be one group of four characters, so here the null pointer alone has to
    // cause the refusal. The length counts bytes: the 1 below is half a character.
    EXPECT_FALSE(KoBase64::IsBase64(nullptr, 8));
    EXPECT_FALSE(KoBase64::IsBase64(u"YWJj", 1));
}

// What EnCode writes, IsBase64 accepts and DeCode reads back to the same bytes, for every
// length of the last group and every byte value.
TEST(KoBase64, DecodesBackWhatItEncodes) {
    std::string bytes;
    for (int n = 0; n < 300; n++) {
        KoData data(bytes.data(), static_cast<KoInt64>(bytes.size()));
        KoString* text = KoBase64::EnCode(&data);
        EXPECT_EQ(KoBase64::IsBase64(text), n > 0) << n;
        KoData* back = KoBase64::DeCode(text);
        EXPECT_EQ(Bytes(back), std::vector<KoByte>(bytes.begin(), bytes.end())) << n;
        KoBase64::Recycle(&back);
        KoBase64::Recycle(&text);
        // Round n thus codes exactly n bytes. As 37 is odd, any 256 rounds in a row append each
        // byte value once, starting with 255.
        bytes += static_cast<char>((n * 37 + 255) & 0xFF);
    }
    // Text: its UTF-8 bytes, back as the same characters.
    const std::u16string texts[] = {u"", u"x", u"\u00e9\u4e2d\U0001F600", u"\u0000a", u"\uFFFF"};
    for (const auto& t : texts) {
        KoString text(t.data(), static_cast<KoInt64>(t.size() * 2));
        KoString* encoded = KoBase64::EnCode(&text);
        KoString* decoded = KoBase64::DeCodeToString(encoded);
        EXPECT_EQ(Text(decoded), t);
        KoBase64::Recycle(&encoded);
        KoBase64::Recycle(&decoded);
    }
}
