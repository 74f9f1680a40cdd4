/*
 * Checks the colour scale in two ways: by asking for the colour at a value, and by drawing the
 * scale and reading pixels back from a canvas. The colours in the collection are spread evenly
 * along the longer side, and values between two of them are blended with each byte truncated. The
 * last test covers palettes that have no segment to blend.
 */
#include "korva/graphics/ko_color_palette.h"

#include <gtest/gtest.h>

#include <climits>

#include "korva/core/ko_collection.h"
#include "korva/graphics/ko_graphics.h"
#include "korva/graphics/ko_rectangle_collection.h"

namespace {

KoCollection Colors(std::initializer_list<KoUInt32> list) {
    KoCollection c;
    for (KoUInt32 v : list) c.Push(v);
    return c;
}

TEST(KoColorPaletteTest, ColorAlongTheScale) {
    KoCollection c = Colors({0xFF000000, 0xFFFF0000});
    KoColorPalette p(&c, 0, 0, 256, 10);
    // The step is 256 / (2 - 1) = 256, so 128 gives red 255 x 128 / 256 = 127.5, cut to 0x7F.
    // Values outside the scale take the nearest end colour.
    struct {
        KoInt32 value;
        KoUInt32 color;
    } cases[] = {{0, 0xFF000000},   {128, 0xFF7F0000}, {255, 0xFFFE0000},
                 {256, 0xFFFF0000}, {-5, 0xFF000000},  {INT32_MAX, 0xFFFF0000}};
    for (auto& t : cases) EXPECT_EQ(p.GetColor(t.value), t.color) << t.value;

    // Three colours over 20 pixels: steps of 10, the second segment blends down.
    KoCollection d = Colors({0xFF0000FF, 0xFF00FF00, 0xFF000000});
    KoColorPalette q(&d, 0, 0, 20, 3);
    EXPECT_EQ(q.GetColor(10), 0xFF00FF00u);
    EXPECT_EQ(q.GetColor(15), 0xFF007F00u);  // 255 - 25.5 x 5 = 127.5, truncated
    EXPECT_EQ(q.GetColor(20), 0xFF000000u);
}

TEST(KoColorPaletteTest, DrawsOneLineAcrossThePerStep) {
    KoCollection c = Colors({0xFF000000, 0xFFFF0000});
    KoGraphics wide(300, 40);
    KoColorPalette p(&c, 5, 5, 256, 10);
    p.Draw(&wide);
    // The first column shows value 1, not 0, so column 5 + 255 = 260 shows value 256, the full end
    // colour.
    EXPECT_EQ(wide.GetPixel(5, 5), 0xFF000000u);   // 0.996 truncated
    EXPECT_EQ(wide.GetPixel(6, 15), 0xFF010000u);  // the line reaches y + H
    EXPECT_EQ(wide.GetPixel(260, 10), 0xFFFF0000u);
    EXPECT_EQ(wide.GetPixel(261, 10), 0u);
    EXPECT_EQ(wide.GetPixel(6, 16), 0u);

    KoGraphics tall(40, 300);
    KoColorPalette t(&c, 5, 5, 10, 256);
    t.Draw(&tall);
    // When the height is larger the lines lie flat: the row picks the colour and each line reaches
    // x + W = 15.
    EXPECT_EQ(tall.GetPixel(15, 6), 0xFF010000u);
    EXPECT_EQ(tall.GetPixel(5, 260), 0xFFFF0000u);
    EXPECT_EQ(tall.GetPixel(16, 6), 0u);
}

TEST(KoColorPaletteTest, PalettesWithoutASegment) {
    KoGraphics g(50, 50);
    KoCollection none;
    KoCollection one = Colors({0xFF123456});
    KoCollection two = Colors({0xFF000000, 0xFFFFFFFF});
    KoColorPalette empty(&none, 0, 0, 40, 5);
    KoColorPalette single(&one, 0, 0, 40, 5);
    KoColorPalette narrow(&two, 0, 0, 0, 0);  // step 0
    KoColorPalette unset(nullptr, 0, 0, 40, 5);
    EXPECT_EQ(empty.GetColor(3), 0u);
    EXPECT_EQ(unset.GetColor(3), 0u);
    EXPECT_EQ(single.GetColor(3), 0xFF123456u);
    // With a step of 0 the last colour answers.
    EXPECT_EQ(narrow.GetColor(3), 0xFFFFFFFFu);
    for (KoColorPalette* p : {&empty, &single, &narrow, &unset}) p->Draw(&g);
    EXPECT_EQ(g.GetPendingAreas()->GetLength(), 0);
}

}  // namespace
