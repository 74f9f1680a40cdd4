// The pen in the console program's edition (built with KIVRA_CONSOLE_EDITION): pointed at a
// layer and given a colour between draws, it draws rectangle outlines and lines there, each
// draw only its own figure, and leaves the layer's current colour alone.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "kivra/recorder/ko_paint.h"
#include "korva/graphics/ko_graphics.h"
#include "tests/korva/graphics/graphics_test_support.h"

namespace {

using Art = std::vector<std::string>;

constexpr KoUInt32 Ink = 0xFF123456, A = 0xFFFFAD18, B = 0xFFF55C00;

// '.' untouched, 'a' and 'b' the two pen colours, '?' anything else.
Art Pixels(KoGraphics& layer) {
    Art art;
    for (KoInt32 y = 0; y < layer.GetHeight(); y++) {
        std::string row;
        for (KoInt32 x = 0; x < layer.GetWidth(); x++) {
            KoUInt32 p = layer.GetPixel(x, y);
            row += p == 0 ? '.' : p == A ? 'a' : p == B ? 'b' : '?';
        }
        art.push_back(row);
    }
    return art;
}

struct Layer : KoGraphics {
    Layer() : KoGraphics(8, 6) {
        Fill(0x00000000u);
        SetColor(Ink);
    }
};

const Art Empty(6, "........");

TEST(KoPaintConsoleEdition, DrawsOutlinesAndLinesOnItsLayerInItsColour) {
    Layer layer, other;
    KoPaint pen(nullptr, A);
    pen.DrawRectangle(1, 1, 5, 4);  // no layer yet
    pen.DrawLine(0, 0, 7, 0);
    EXPECT_EQ(Pixels(layer), Empty);

    pen.SetGraphics(&layer);
    pen.DrawRectangle(1, 1, 5, 4);
    const Art outline = {
        "........",  //
        ".aaaaa..",  //
        ".a...a..",  //
        ".a...a..",  //
        ".aaaaa..",  //
        "........",  //
    };
    EXPECT_EQ(Pixels(layer), outline);

    // Each draw is its own figure: the outline is not drawn again in the new colour.
    pen.SetColor(B);
    pen.DrawLine(0, 5, 7, 5);
    pen.DrawRectangle(6, 0, 2, 2);
    const Art more = {
        "......bb",  //
        ".aaaaabb",  //
        ".a...a..",  //
        ".a...a..",  //
        ".aaaaa..",  //
        "bbbbbbbb",  //
    };
    EXPECT_EQ(Pixels(layer), more);
    EXPECT_EQ(layer.GetColor(), Ink);

    // Another layer gets only what is drawn after the switch.
    pen.SetGraphics(&other);
    pen.DrawRectangle(0, 0, 1, 6);
    const Art column(6, "b.......");
    EXPECT_EQ(Pixels(other), column);
    EXPECT_EQ(Pixels(layer), more);

    pen.SetGraphics(nullptr);
    pen.DrawLine(0, 0, 7, 5);
    EXPECT_EQ(Pixels(layer), more);
    EXPECT_EQ(Pixels(other), column);
}

// Figures reaching far past the layer cost what the layer shows: each ends soon (in a child)
// with the same pixels as its part on the layer.
TEST(KoPaintConsoleEdition, FiguresFarPastTheLayerEndSoon) {
    EXPECT_TRUE(graphics_test::FinishesInChild([] {
        Layer layer;
        KoPaint pen(&layer, A);
        pen.DrawLine(0, 1, 2000000000, 1);
        pen.DrawLine(2, 0, 2, INT_MAX - 1);
        pen.SetColor(B);
        pen.DrawRectangle(4, 3, 2000000000, 2000000000);
        const Art art = {
            "..a.....",  //
            "aaaaaaaa",  //
            "..a.....",  //
            "..a.bbbb",  //
            "..a.b...",  //
            "..a.b...",  //
        };
        EXPECT_EQ(Pixels(layer), art);
        EXPECT_EQ(layer.GetColor(), Ink);
    }));
}

}  // namespace
