// The image table: pinned as a whole, laid out as the dashboard addresses it, and the
// marker parts fitting together as the dashboard combines them.
#include "console/display/ssd1306_images.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ssd1306::Image;
using ssd1306::ImageTable;
using ssd1306::ImageTableSize;

// The entries the dashboard draws, by offset and size (an 8-row glyph unless stated).
struct Entry {
    const char* name;
    Image header;  // the same entry as the header names it
    KoInt32 offset, width, height;
};
std::vector<Entry> Entries() {
    std::vector<Entry> e = {
        {"vehicle", ssd1306::Vehicle, 0, 17, 8},
        {"sad face", ssd1306::SadFace, 180, 13, 8},
        {"cross", ssd1306::Cross, 380, 6, 8},
        {"marker light", ssd1306::MarkerLight, 400, 15, 8},
        {"head lamps", ssd1306::HeadLamps, 420, 10, 8},
        {"battery pack", ssd1306::BatteryPack, 440, 9, 8},
        {"chip", ssd1306::Chip, 450, 7, 8},
        {"motor", ssd1306::Motor, 460, 11, 8},
        {"signal bars", ssd1306::SignalBars, 490, 13, 8},
        {"no signal", ssd1306::NoSignal, 510, 13, 8},
        {"degrees Celsius", ssd1306::Celsius, 530, 9, 8},
        {"battery without reading", ssd1306::BatteryUnknown, 540, 17, 8},
        {"logo", ssd1306::Logo, 560, 83, 24},
        {"temperature frame", ssd1306::TemperatureFrame, 810, 32, 40},
        {"steering arc", ssd1306::SteeringArc, 1000, 46, 24},
        {"throttle scale", ssd1306::ThrottleScale, 1200, 7, 32},
        {"minus", ssd1306::Minus, 1360, 6, 8},
        {"question mark", ssd1306::Question, 1540, 6, 8},
        {"letter B", ssd1306::LetterB, 2660, 10, 16},
        {"letter D", ssd1306::LetterD, 2700, 10, 16},
        {"letter N", ssd1306::LetterN, 2900, 10, 16},
        {"letter R", ssd1306::LetterR, 2980, 10, 16},
    };
    for (KoInt32 g = 5; g <= 8; g++)
        e.push_back({"throttle marker spill", ssd1306::ThrottleMarkerSpill(g), 165 + 7 * g, 7, 8});
    for (KoInt32 g = 0; g <= 8; g++)
        e.push_back({"throttle marker", ssd1306::ThrottleMarker(g), 221 + 7 * g, 7, 8});
    for (KoInt32 k = 0; k <= 11; k++)
        e.push_back({"steering marker", ssd1306::SteeringMarker(k), 300 + 5 * k, 5, 8});
    for (KoInt32 d = 0; d <= 9; d++) e.push_back({"digit", ssd1306::Digit(d), 1390 + 10 * d, 6, 8});
    return e;
}

bool Lit(const Image& im, KoInt32 column, KoInt32 row) {
    KoByte b = ImageTable()[im.offset + row / 8 * im.width + column];
    return b >> (row % 8) & 1;
}

std::string Art(const Image& im) {
    std::string out;
    for (KoInt32 row = 0; row < im.height; row++) {
        for (KoInt32 column = 0; column < im.width; column++)
            out += Lit(im, column, row) ? '#' : '.';
        out += '\n';
    }
    return out;
}

KoUInt64 Fnv1a(const KoByte* bytes, KoInt32 n) {
    KoUInt64 h = 0xCBF29CE484222325ull;
    for (KoInt32 i = 0; i < n; i++) h = (h ^ bytes[i]) * 0x100000001B3ull;
    return h;
}

TEST(SSD1306ImagesTest, TheTableIsPinned) {
    const KoUInt64 pinned = 0x4969cee11c1c23ccull;
    const KoUInt64 h = Fnv1a(ImageTable(), ImageTableSize);
    if (h == pinned) return;
    std::string dump;
    for (const Entry& e : Entries())
        dump += std::string(e.name) + " at " + std::to_string(e.offset) + ":\n" + Art(e.header);
    ADD_FAILURE() << "the image table changed: hash 0x" << std::hex << h
                  << "; review the pictures and pin the new hash:\n"
                  << dump;
}

TEST(SSD1306ImagesTest, EntriesSitWhereTheDashboardLooks) {
    std::vector<bool> covered(ImageTableSize, false);
    for (const Entry& e : Entries()) {
        SCOPED_TRACE(std::string(e.name) + " at " + std::to_string(e.offset));
        EXPECT_EQ(e.header.offset, e.offset);
        EXPECT_EQ(e.header.width, e.width);
        EXPECT_EQ(e.header.height, e.height);
        const KoInt32 end = e.offset + e.width * e.height / 8;
        ASSERT_LE(end, ImageTableSize);
        bool anyLit = false;
        for (KoInt32 i = e.offset; i < end; i++) {
            covered[i] = true;
            anyLit |= ImageTable()[i] != 0;
        }
        EXPECT_TRUE(anyLit) << "an entry without a picture";
    }
    // The blank source is 128 zero bytes, and nothing lies outside the entries.
    for (KoInt32 i = 0; i < ImageTableSize; i++) {
        bool blank = i >= 20 && i < 148;
        if (blank || !covered[i]) {
            EXPECT_EQ(ImageTable()[i], 0) << "byte " << i;
        }
    }
}

// The rows lit in one column of a marker, over the pages it is drawn on.
std::vector<KoInt32> LitRows(const std::vector<Image>& pages, KoInt32 column) {
    std::vector<KoInt32> rows;
    for (std::size_t p = 0; p < pages.size(); p++)
        for (KoInt32 r = 0; r < 8; r++)
            if (Lit(pages[p], column, r)) rows.push_back(static_cast<KoInt32>(p) * 8 + r);
    return rows;
}

TEST(SSD1306ImagesTest, TheSteeringRingMovesOneRowPerStep) {
    // Height i (1 at the top of the arc to 9 at its ends) is drawn over three pages: the
    // part i + 8 above when i < 4, part i in the middle, part i - 8 below when i > 7.
    auto ring = [](KoInt32 i) {
        Image none{ssd1306::Blank.offset, 5, 8};
        return std::vector<Image>{i < 4 ? ssd1306::SteeringMarker(i + 8) : none,
                                  ssd1306::SteeringMarker(i),
                                  i > 7 ? ssd1306::SteeringMarker(i - 8) : none};
    };
    for (KoInt32 column = 0; column < 5; column++) {
        std::vector<KoInt32> top = LitRows(ring(1), column);
        ASSERT_FALSE(top.empty());
        for (KoInt32 i = 2; i <= 9; i++) {
            std::vector<KoInt32> expected = top;
            for (KoInt32& r : expected) r += i - 1;
            EXPECT_EQ(LitRows(ring(i), column), expected) << "height " << i << " column " << column;
        }
    }
}

TEST(SSD1306ImagesTest, TheThrottleMarkerSitsOnTheScaleAtEveryRow) {
    // Over two pages of the scale, the marker at row g (with its spill for g >= 5) shows
    // the scale's own dots except for a box that moves down one row per step.
    const Image& scale = ssd1306::ThrottleScale;
    Image none{ssd1306::Blank.offset, 7, 8};
    for (KoInt32 g = 0; g <= 8; g++) {
        std::vector<Image> pages = {ssd1306::ThrottleMarker(g),
                                    g >= 5 ? ssd1306::ThrottleMarkerSpill(g) : none};
        for (KoInt32 column = 0; column < 7; column++)
            for (KoInt32 r = 0; r < (g >= 5 ? 16 : 8); r++) {
                bool shown = Lit(pages[r / 8], column, r % 8);
                bool scaleDot = Lit(scale, column, r);  // the scale repeats every page
                bool inBox = r >= g && r < g + 4;
                bool expected = inBox ? Lit(ssd1306::ThrottleMarker(0), column, r - g) : scaleDot;
                EXPECT_EQ(shown, expected) << "g " << g << " row " << r << " column " << column;
            }
    }
    for (KoInt32 column = 0; column < 7; column++)
        for (KoInt32 r = 0; r < 32; r++)
            EXPECT_EQ(Lit(scale, column, r), Lit(scale, column, r % 8)) << "the scale repeats";
}

}  // namespace
