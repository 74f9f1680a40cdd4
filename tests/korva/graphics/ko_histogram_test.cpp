#include "korva/graphics/ko_histogram.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <vector>

#include "korva/core/ko_collection.h"
#include "korva/core/ko_data.h"
#include "korva/graphics/ko_color_palette.h"
#include "korva/graphics/ko_graphics.h"
#include "korva/graphics/ko_point.h"
#include "korva/graphics/ko_rectangle_collection.h"
#include "tests/korva/graphics/graphics_test_support.h"

using graphics_test::FinishesInChild;
using graphics_test::ThrownCode;

namespace {

constexpr KoUInt32 Bar = 0xFF00DC00;
constexpr KoUInt32 Green96 = 0xFF006000;

KoData Bytes(std::vector<KoByte> v) {
    KoData d;
    d.Append(v.data(), static_cast<KoInt64>(v.size()));
    return d;
}

// Any pixel of the colour inside the rectangle.
bool Any(KoGraphics& g, KoInt32 x, KoInt32 y, KoInt32 w, KoInt32 h, KoUInt32 color) {
    for (KoInt32 j = y; j < y + h; j++)
        for (KoInt32 i = x; i < x + w; i++)
            if (g.GetPixel(i, j) == color) return true;
    return false;
}

TEST(KoHistogramTest, BarsLeaveTheLastTwoBytesOut) {
    KoGraphics g(100, 100);
    KoHistogram h(&g, 10, 60);
    KoData five = Bytes({10, 20, 30, 40, 50});
    h.DrawData(&five, false);
    EXPECT_EQ(g.GetPixel(11, 60), Bar);
    EXPECT_EQ(g.GetPixel(11, 50), Bar);
    EXPECT_EQ(g.GetPixel(11, 49), 0u);
    EXPECT_EQ(g.GetPixel(12, 40), Bar);
    EXPECT_EQ(g.GetPixel(13, 30), Bar);
    EXPECT_EQ(g.GetPixel(14, 60), 0u);  // byte 3
    EXPECT_EQ(g.GetPixel(10, 59), 0u);  // the axis column holds no bar

    KoGraphics small(100, 100);
    KoHistogram s(&small, 10, 60);
    KoData two = Bytes({10, 20});
    s.DrawData(&two, false);
    s.DrawData(nullptr, false);
    EXPECT_EQ(small.GetPendingAreas()->GetLength(), 0);
}

TEST(KoHistogramTest, GridSkipsTheOriginLines) {
    KoGraphics g(100, 100);
    KoHistogram h(&g, 50, 50);
    h.Grid(30);
    const KoUInt32 c = 0x5F003F00;
    EXPECT_EQ(g.GetPixel(80, 10), c);
    EXPECT_EQ(g.GetPixel(20, 90), c);
    EXPECT_EQ(g.GetPixel(10, 80), c);
    EXPECT_EQ(g.GetPixel(90, 20), c);
    EXPECT_EQ(g.GetPixel(50, 50), c);  // the origin point itself
    EXPECT_EQ(g.GetPixel(50, 10), 0u);
    EXPECT_EQ(g.GetPixel(10, 50), 0u);
    EXPECT_EQ(g.GetPixel(81, 10), 0u);

    // A step below 1 would never end: nothing is drawn.
    KoGraphics e(100, 100);
    KoHistogram z(&e, 50, 50);
    z.Grid(0);
    z.Grid(-4);
    z.Scale(0);
    EXPECT_EQ(e.GetPendingAreas()->GetLength(), 0);
}

TEST(KoHistogramTest, ScaleTicksAndLabels) {
    KoGraphics g(100, 60);
    g.SetColor(0xFF0000FF);
    KoHistogram h(&g, 10, 30);
    KoPoint p(10, 30);
    h.Scale(&p, 30, true, false);
    const KoUInt32 c = 0x8F005F00;
    EXPECT_EQ(g.GetPixel(0, 30), c);   // x axis
    EXPECT_EQ(g.GetPixel(10, 0), c);   // y axis
    EXPECT_EQ(g.GetPixel(9, 29), c);   // the 3 x 3 box
    EXPECT_EQ(g.GetPixel(40, 29), c);  // a tick
    EXPECT_EQ(g.GetPixel(40, 31), c);
    EXPECT_EQ(g.GetPixel(41, 29), 0u);
    // Labels 1 and 2 (3 falls at the right edge) in the current colour; none left of p.
    EXPECT_TRUE(Any(g, 40, 35, 6, 8, 0xFF0000FF));
    EXPECT_TRUE(Any(g, 70, 35, 6, 8, 0xFF0000FF));
    EXPECT_TRUE(Any(g, 3, 35, 6, 8, 0xFF0000FF));  // "O"
    EXPECT_FALSE(Any(g, 0, 35, 2, 8, 0xFF0000FF));
    EXPECT_FALSE(Any(g, 11, 35, 25, 8, 0xFF0000FF));
}

TEST(KoHistogramTest, ValueUnderTheCursorIsOneBarLeft) {
    KoGraphics g(200, 150);
    KoHistogram h(&g, 20, 100);
    KoData d = Bytes({5, 40, 70, 9});
    h.DrawData(&d, false);
    h.GetValue(21, 10);  // byte 1
    EXPECT_EQ(g.GetPixel(24, 60), Green96);
    EXPECT_EQ(g.GetPixel(18, 60), Green96);
    EXPECT_TRUE(Any(g, 31, 57, 40, 8, Green96));  // "Value=40"
    h.GetValue(20, 10);                           // byte 0
    EXPECT_EQ(g.GetPixel(23, 95), Green96);

    // Outside the bytes only the cross-hair.
    KoGraphics e(200, 150);
    KoHistogram o(&e, 20, 100);
    o.DrawData(&d, false);
    o.GetValue(19, 10);
    o.GetValue(24, 12);
    EXPECT_FALSE(Any(e, 0, 0, 200, 150, Green96));
    EXPECT_EQ(e.GetPixel(19, 140), 0xFF008F00u);
    EXPECT_EQ(e.GetPixel(150, 10), 0xFF008F00u);
}

TEST(KoHistogramTest, CrossHairWithAScaleOfZero) {
    KoGraphics g(200, 150);
    KoHistogram h(&g, 20, 100);
    h.GetPoint(&g, 60, 40, 0.0f);
    h.GetPoint(&g, 60, 40, std::nanf(""));
    EXPECT_EQ(g.GetPixel(0, 40), 0xFF008F00u);
    EXPECT_EQ(g.GetPixel(60, 149), 0xFF008F00u);
    EXPECT_FALSE(Any(g, 82, 50, 30, 8, 0xFF008F00u));

    h.GetPoint(&g, 60, 40, 2.0f);  // (oy - y) / 2 = 30 at (82, 50)
    EXPECT_TRUE(Any(g, 82, 50, 12, 8, 0xFF008F00u));
}

TEST(KoHistogramTest, PaletteBarsFollowThePaletteUpwards) {
    KoCollection c;
    c.Push(0xFF000000);
    c.Push(0xFF0000FF);
    KoColorPalette p(&c, 0, 0, 100, 5);
    KoGraphics g(100, 100);
    KoHistogram h(&g, 10, 90);
    KoData d = Bytes({50, 3, 0});
    h.DrawData(&d, &p);
    EXPECT_EQ(g.GetPixel(11, 89), p.GetColor(1));
    EXPECT_EQ(g.GetPixel(11, 40), p.GetColor(50));
    EXPECT_EQ(g.GetPixel(11, 39), 0u);
    EXPECT_EQ(g.GetPixel(11, 90), 0u);
    EXPECT_EQ(g.GetPixel(12, 89), 0u);  // the last two bytes
}

// Long data on a narrow layer costs what the layer shows, and origins and cursors at the
// ends of the coordinate range wrap instead of overflowing. Each case runs in a child.
TEST(KoHistogramTest, DataAndCoordinatesFarOutside) {
    KoCollection c;
    c.Push(0xFF000000);
    c.Push(0xFF0000FF);
    KoColorPalette palette(&c, 0, 0, 100, 5);
    EXPECT_TRUE(FinishesInChild([&] {
        KoGraphics g(200, 100);
        KoHistogram h(&g, 10, 90);
        KoData many(std::vector<KoByte>(3000000, 50).data(), 3000000);
        h.DrawData(&many, false);
        EXPECT_EQ(g.GetPixel(11, 40), Bar);
        EXPECT_EQ(g.GetPixel(199, 90), Bar);
        EXPECT_EQ(g.GetPixel(199, 39), 0u);
        KoGraphics p(200, 100);
        KoHistogram hp(&p, 10, 90);
        hp.DrawData(&many, &palette);
        EXPECT_EQ(p.GetPixel(199, 40), palette.GetColor(50));
    })) << "three million bytes";
    EXPECT_TRUE(FinishesInChild([&] {
        // From the origin's row, which clamps to 0, a bar wraps to the bottom.
        KoGraphics g(40, 30);
        KoHistogram h(&g, 5, INT_MIN);
        KoData d = Bytes({10, 20, 30, 40});
        h.DrawData(&d, false);
        h.DrawData(&d, &palette);
        EXPECT_EQ(g.GetPixel(6, 0), Bar);
        EXPECT_EQ(g.GetPixel(6, 29), Bar);
        EXPECT_EQ(g.GetPixel(8, 0), 0u);
    })) << "origin at the top end";
    EXPECT_TRUE(FinishesInChild([&] {
        KoGraphics g(40, 30);
        KoHistogram h(&g, INT_MAX - 5, INT_MIN + 1);
        KoData d = Bytes({1, 2, 3, 4});
        // Shapes that wrap past an end may be too large for the layer to record (refused
        // with an exception); what counts is that no coordinate overflows.
        ThrownCode([&] { h.GetValue(INT_MAX - 4, INT_MAX); });  // no data: the cross-hair
        ThrownCode([&] { h.DrawData(&d, false); });
        ThrownCode([&] { h.GetValue(INT_MAX - 4, INT_MAX); });
        ThrownCode([&] { h.GetValue(INT_MAX - 4, 10); });
        ThrownCode([&] { h.GetValue(INT_MIN, INT_MIN); });
    })) << "cursor at the ends";
}

}  // namespace
