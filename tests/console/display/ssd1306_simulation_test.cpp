// The simulated display: column bytes to dots, zones and scale, the table drawing
// operations, the level gauge, painting, and the form that draws into a layer.
#include "console/display/ssd1306_simulation.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "console/display/ssd1306_images.h"
#include "korva/graphics/ko_graphics.h"
#include "korva/graphics/ko_rectangle_collection.h"
#include "tests/console/display/display_test_support.h"

using display_test::Art;
using display_test::ColumnByte;

namespace {

constexpr KoUInt32 Yellow = SSD1306_Simulation::YellowDot, Blue = SSD1306_Simulation::BlueDot;

// The lit dots of the display as (column, row) pairs.
std::vector<std::pair<KoInt32, KoInt32>> LitDots(SSD1306_Simulation& d) {
    // The pairs run row by row from the top, and by column within a row, so an expected list must
    // keep that order to compare equal.
    std::vector<std::pair<KoInt32, KoInt32>> lit;
    std::string art = Art(d);
    for (KoInt32 row = 0; row < 64; row++)
        for (KoInt32 column = 0; column < 128; column++) {
            // A row of the art takes 129 characters, 128 dots and one more, so dot (5, 1) is at
            // 129 + 5 = 134.
            char c = art[static_cast<std::size_t>(row * 129 + column)];
            EXPECT_NE(c, '?') << "dot " << column << "," << row;
            if (c == '#') lit.push_back({column, row});
        }
    return lit;
}

using Dots = std::vector<std::pair<KoInt32, KoInt32>>;

// Bit 0 is the top dot of a page and bit 7 the bottom one. 0xA5 has bits 0, 2, 5 and 7 set, so on
// page 1, which starts at row 8, it lights rows 8, 10, 13 and 15.
TEST(SSD1306SimulationTest, AByteLightsItsColumnInThePageFromTheTop) {
    struct {
        KoInt32 column, page;
        KoByte value;
        Dots lit;
    } cases[] = {
        {5, 0, 0x01, {{5, 0}}},
        {9, 7, 0x80, {{9, 63}}},
        {3, 1, 0xA5, {{3, 8}, {3, 10}, {3, 13}, {3, 15}}},
        {0, 2, 0x00, {}},
    };
    for (auto& c : cases) {
        SSD1306_Simulation d;
        d.SetCursor(c.column, c.page);
        EXPECT_EQ(d.GetCursorRow(), c.page * 8);
        EXPECT_EQ(d.WriteByte(c.value), c.column + 1);
        EXPECT_EQ(d.GetCursorColumn(), c.column + 1);
        EXPECT_EQ(LitDots(d), c.lit) << "byte " << int(c.value) << " at page " << c.page;
    }
}

// A dot is two by two pixels, so dot (1, 16) covers x 2 to 3 and y 32 to 33. Rows 15 and 16 lie on
// either side of the colour change, and the probes that expect 0 hit dark dots right beside the
// lit ones.
TEST(SSD1306SimulationTest, DotsAreSquaresInTheColourOfTheirZone) {
    SSD1306_Simulation d;
    KoPixelBlock* b = d.GetPixelBlock();
    ASSERT_EQ(b->GetWidth(), 256);
    ASSERT_EQ(b->GetHeight(), 128);
    d.SetDot(0, 15, true);
    d.SetDot(1, 16, true);
    d.SetDot(127, 63, true);
    struct {
        KoInt32 x, y;
        KoUInt32 colour;
    } pixels[] = {
        {0, 30, Yellow}, {1, 31, Yellow},  {2, 31, 0},       {0, 32, 0},    {2, 32, Blue},
        {3, 33, Blue},   {254, 126, Blue}, {255, 127, Blue}, {253, 126, 0}, {254, 125, 0},
    };
    for (auto& p : pixels) EXPECT_EQ(b->GetPixel(p.x, p.y), p.colour) << p.x << "," << p.y;
    d.SetDot(127, 63, false);
    EXPECT_EQ(b->GetPixel(255, 127), 0u);
    // Dots outside the display are ignored.
    d.SetDot(-1, 0, true);
    d.SetDot(0, 64, true);
    d.SetDot(128, 5, true);
    EXPECT_EQ(LitDots(d), (Dots{{0, 15}, {1, 16}}));
    d.Clear();
    EXPECT_EQ(LitDots(d), Dots{});
}

// The column keeps counting past the edge: four writes from 126 end at 130, and only the first two
// land. Wrapping to column 0 or stopping at 128 would fail here.
TEST(SSD1306SimulationTest, WritingPastTheLastColumnOnlyMovesTheCursor) {
    SSD1306_Simulation d;
    d.SetCursor(126, 2);
    for (int i = 0; i < 4; i++) d.WriteByte(0x01);
    EXPECT_EQ(d.GetCursorColumn(), 130);
    EXPECT_EQ(LitDots(d), (Dots{{126, 16}, {127, 16}}));
    // Pages outside the display draw nothing either.
    d.SetCursor(10, 8);
    d.WriteByte(0xFF);
    d.SetCursor(10, -1);
    d.WriteByte(0xFF);
    EXPECT_EQ(LitDots(d), (Dots{{126, 16}, {127, 16}}));
}

// A page becomes a row by multiplying by 8, which overflows 64 bits for these pages. If it
// wrapped, Min * 8 would give 0 and draw on the top page, and Max / 8 + 1, the first page too
// large, would give a negative row.
TEST(SSD1306SimulationTest, ACursorAtTheEndsOfItsRangeStaysOffTheDisplay) {
    constexpr KoInt64 Max = std::numeric_limits<KoInt64>::max();
    constexpr KoInt64 Min = std::numeric_limits<KoInt64>::min();
    struct {
        KoInt64 column, page;
    } cases[] = {{0, Max}, {0, Min}, {5, Max / 8 + 1}, {5, Min / 8 - 1}, {Max, 0}, {Max, Min}};
    for (auto& c : cases) {
        SSD1306_Simulation d;
        d.SetCursor(c.column, c.page);
        for (int i = 0; i < 3; i++) d.WriteByte(0xFF);
        EXPECT_EQ(LitDots(d), Dots{}) << c.column << "," << c.page;
        // Far off on the side it was sent to.
        EXPECT_EQ(d.GetCursorRow() < 0, c.page < 0) << c.page;
        EXPECT_TRUE(d.GetCursorRow() < 0 || d.GetCursorRow() >= 64 || c.page == 0) << c.page;
        // From Max the column cannot advance without overflowing, so there it only has to stay
        // past the last column.
        EXPECT_GE(d.GetCursorColumn(), c.column == Max ? 128 : c.column) << c.column;
    }
}

// The gauge is 3 fixed bytes, 12 cells and 2 fixed bytes, which from column 111 end exactly at the
// display's edge. Empty cells come first, and the expected counts fit (100 - value) * 12 / 100
// rounded down: 91 gives 108 / 100, one cell. So a value of 1 already fills a cell, and 250 shows
// as full.
TEST(SSD1306SimulationTest, TheGaugeFillsFromTheFarEnd) {
    struct {
        KoUInt8 value;
        int empty;
    } cases[] = {{100, 0}, {0, 12}, {50, 6}, {91, 1}, {250, 0}, {1, 11}, {99, 0}, {75, 3}};
    for (auto& c : cases) {
        SSD1306_Simulation d;
        EXPECT_EQ(d.DrawBar(111, 0, c.value), 17);
        EXPECT_EQ(d.GetCursorColumn(), 128);
        std::vector<KoByte> expected = {0x3C, 0xFF, 0x81};
        // 0x81 lights just the top and bottom dots; 0xBD adds the four rows 2 to 5 between them.
        for (int i = 0; i < 12; i++) expected.push_back(i < c.empty ? 0x81 : 0xBD);
        expected.push_back(0x81);
        expected.push_back(0xFF);
        std::vector<KoByte> shown;
        for (KoInt32 column = 111; column < 128; column++)
            shown.push_back(ColumnByte(d, column, 0));
        EXPECT_EQ(shown, expected) << "value " << int(c.value);
    }
}

TEST(SSD1306SimulationTest, GlyphsAndBitmapsCopyTheTable) {
    const KoByte* table = ssd1306::ImageTable();
    SSD1306_Simulation d;
    const ssd1306::Image seven = ssd1306::Digit(7);
    EXPECT_EQ(d.DrawGlyph(10, 2, seven.offset, seven.width), 6);
    EXPECT_EQ(d.GetCursorColumn(), 16);
    for (KoInt32 i = 0; i < 6; i++) EXPECT_EQ(ColumnByte(d, 10 + i, 2), table[seven.offset + i]);

    const ssd1306::Image b = ssd1306::LetterB;
    // The result counts pages, not columns. The cursor ends behind the last byte written: column
    // 20 + 10, and row 32, which is the second page (4 * 8) and not the one below the picture.
    EXPECT_EQ(d.DrawBitmap(20, 3, b.offset, b.width, b.height), 2);
    EXPECT_EQ(d.GetCursorColumn(), 30);
    EXPECT_EQ(d.GetCursorRow(), 32);
    for (KoInt32 page = 0; page < 2; page++)
        for (KoInt32 i = 0; i < 10; i++)
            EXPECT_EQ(ColumnByte(d, 20 + i, 3 + page), table[b.offset + page * 10 + i]);
    // A glyph of a multi-page picture is its top page's bytes and then the next page's.
    SSD1306_Simulation g;
    g.DrawGlyph(0, 0, b.offset, 20);
    for (KoInt32 i = 0; i < 20; i++) EXPECT_EQ(ColumnByte(g, i, 0), table[b.offset + i]);
}

TEST(SSD1306SimulationTest, ReadsStayInsideTheTableAndTheWorkBuffer) {
    const KoByte* table = ssd1306::ImageTable();
    // The page is lit beforehand so that a refused draw, which leaves 0xFF, differs from one that
    // writes zeros for bytes the table does not have.
    auto lit = [](SSD1306_Simulation& d) {
        d.SetCursor(0, 1);
        for (int i = 0; i < 128; i++) d.WriteByte(0xFF);
    };
    struct {
        const char* what;
        KoInt32 offset, length;
        KoInt32 result;
    } glyphs[] = {
        {"negative length", 0, -1, 0},
        {"longer than the work buffer", 0, 4097, 0},
        {"negative offset", -5, 10, 10},
        {"past the end", ssd1306::ImageTableSize - 4, 10, 10},
    };
    for (auto& c : glyphs) {
        SSD1306_Simulation d;
        lit(d);
        EXPECT_EQ(d.DrawGlyph(0, 1, c.offset, c.length), c.result) << c.what;
        for (KoInt32 i = 0; i < 20; i++) {
            KoInt64 at = static_cast<KoInt64>(c.offset) + i;
            KoByte expected = 0xFF;
            // Bytes outside the table show as 0. Offset -5 gives five zeros and then table[0] to
            // table[4]; starting four before the end gives four table bytes and six zeros.
            if (i < c.result) expected = at >= 0 && at < ssd1306::ImageTableSize ? table[at] : 0;
            EXPECT_EQ(ColumnByte(d, i, 1), expected) << c.what << " column " << i;
        }
    }
    SSD1306_Simulation d;
    lit(d);
    EXPECT_EQ(d.DrawBitmap(0, 1, 0, 513, 64), 0);  // 8 pages of 513 bytes
    EXPECT_EQ(d.DrawBitmap(0, 1, 0, -1, 8), 0);
    EXPECT_EQ(d.DrawBitmap(0, 1, 0, 8, -8), 0);
    for (KoInt32 i = 0; i < 128; i++) EXPECT_EQ(ColumnByte(d, i, 1), 0xFF);
    // The result is all 8 pages, although the last one and the columns from 128 on fall outside
    // the display.
    EXPECT_EQ(d.DrawBitmap(0, 1, 0, 512, 64), 8);  // exactly the work buffer
}

// Dot (5, 40) starts at pixel (3 + 10, 15 + 80). The window is filled with an opaque colour first:
// blending would let it show through the dark dots, while copying replaces it with 0.
TEST(SSD1306SimulationTest, PaintsItsDotsAtItsPlaceWithoutBlending) {
    SSD1306_Simulation d;
    EXPECT_EQ(d.GetBounds()->GetX(), 3);
    EXPECT_EQ(d.GetBounds()->GetY(), 15);
    EXPECT_EQ(d.GetBounds()->GetWidth(), 256);
    EXPECT_EQ(d.GetBounds()->GetHeight(), 128);
    d.SetDot(0, 0, true);
    d.SetDot(5, 40, true);
    KoGraphics window(256, 158);
    window.Fill(0xFF123456u);
    d.OnPaint(&window);
    EXPECT_EQ(window.GetPixel(3, 15), Yellow);
    EXPECT_EQ(window.GetPixel(4, 16), Yellow);
    EXPECT_EQ(window.GetPixel(13, 95), Blue);
    EXPECT_EQ(window.GetPixel(5, 15), 0u);  // a dark dot is transparent
    EXPECT_EQ(window.GetPixel(2, 15), 0xFF123456u);
    EXPECT_EQ(window.GetPixel(3, 14), 0xFF123456u);
    EXPECT_EQ(window.GetPixel(3, 143), 0xFF123456u);
    EXPECT_EQ(display_test::Art(&window, 3, 15), Art(d));
}

// At scale 3 the byte 0x03 lights rows 0 and 1, which is x 0 to 2 and y 0 to 5. Its six dark dots
// are written too, as 0 over the opaque black.
TEST(SSD1306SimulationTest, TheTargetFormDrawsIntoItsLayerAtTheOrigin) {
    KoGraphics layer(400, 200);
    layer.Fill(0xFF000000u);
    layer.GetPendingAreas()->Clear();
    SSD1306_Simulation d(&layer, ssd1306::ImageTable(), 3);
    EXPECT_EQ(d.GetPixelBlock(), nullptr);
    EXPECT_EQ(d.GetScale(), 3);
    d.SetCursor(0, 0);
    EXPECT_EQ(d.WriteByte(0x03), 1);
    EXPECT_EQ(layer.GetPixel(0, 0), Yellow);
    EXPECT_EQ(layer.GetPixel(2, 5), Yellow);
    EXPECT_EQ(layer.GetPixel(0, 6), 0u);           // a dark dot of the byte
    EXPECT_EQ(layer.GetPixel(3, 0), 0xFF000000u);  // the next column, untouched
    EXPECT_GT(layer.GetPendingAreas()->Count(), 0);
    // The display ends at column 127 even on a larger layer.
    d.SetCursor(128, 0);
    d.WriteByte(0xFF);
    // Column 128 would start at x 384, still inside the 400 pixels of the layer, so only the
    // display's own limit keeps this pixel unchanged.
    EXPECT_EQ(layer.GetPixel(384, 0), 0xFF000000u);
    EXPECT_EQ(d.DrawBitmap(10, 2, ssd1306::Logo.offset, 83, 24), 3);
    // Painting does nothing: the dots are already in the layer.
    KoGraphics other(10, 10);
    d.OnPaint(&other);
    EXPECT_EQ(other.GetPixel(3, 3), 0u);
    d.Clear();
    // The whole layer is emptied, including what lies beyond the 384 by 192 pixels of the display;
    // steps of 7 reach x 399 and y 196.
    for (KoInt32 y = 0; y < 200; y += 7)
        for (KoInt32 x = 0; x < 400; x += 7) ASSERT_EQ(layer.GetPixel(x, y), 0u) << x << "," << y;
}

}  // namespace
