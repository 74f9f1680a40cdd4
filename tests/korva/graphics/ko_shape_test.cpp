#include "korva/graphics/ko_shape.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "korva/core/ko_collection.h"
#include "korva/core/ko_string.h"
#include "korva/graphics/ko_circle.h"
#include "korva/graphics/ko_cross_mark.h"
#include "korva/graphics/ko_lattice.h"
#include "korva/graphics/ko_line.h"
#include "korva/graphics/ko_pixel_block.h"
#include "korva/graphics/ko_point_collection.h"
#include "korva/graphics/ko_rectangle.h"
#include "korva/korva.h"
#include "tests/korva/graphics/glyph_rows.h"
#include "tests/korva/graphics/graphics_test_support.h"

using graphics_test::ThrownCode;

namespace {

using Points = std::vector<std::pair<KoInt32, KoInt32>>;

Points PointsOf(KoShape& s) {
    Points v;
    KoPointCollection* p = s.GetPoints();
    for (KoInt64 i = 0; i < p->Count(); i++) v.push_back({p->GetElementX(i), p->GetElementY(i)});
    return v;
}

std::vector<KoInt32> AreaOf(KoShape& s) {
    KoRectangle* a = s.GetArea();
    if (!a) return {};
    return {a->GetX(), a->GetY(), a->GetWidth(), a->GetHeight()};
}

// One glyph of the test's own table.
struct Glyph {
    unsigned code;
    int width, height;
    std::vector<unsigned> rows;
};

std::vector<Glyph> Glyphs() {
    std::vector<Glyph> all;
    for (const char* line : graphics_test::GlyphRows) {
        Glyph g{};
        int used = 0;
        std::sscanf(line, "%x %dx%d%n", &g.code, &g.width, &g.height, &used);
        const char* p = line + used;
        char* end = nullptr;
        for (int r = 0; r < g.height; r++) {
            g.rows.push_back(static_cast<unsigned>(std::strtoul(p, &end, 16)));
            p = end;
        }
        all.push_back(g);
    }
    return all;
}

const Glyph& GlyphOf(unsigned code) {
    static const std::vector<Glyph> all = Glyphs();
    for (const Glyph& g : all)
        if (g.code == code) return g;
    return GlyphOf(0xA125);
}

// The expected picture: the glyph's dots one pixel right of and below (x0, y0).
void Stamp(std::vector<KoUInt32>& image, KoInt32 imageWidth, const Glyph& g, KoInt32 x0, KoInt32 y0,
           KoUInt32 colour) {
    for (int r = 0; r < g.height; r++)
        for (int c = 0; c < g.width; c++)
            if ((g.rows[r] >> (g.width - 1 - c)) & 1)
                image[(y0 + r + 1) * imageWidth + (x0 + c + 1)] = colour;
}

std::vector<KoUInt32> Pixels(KoPixelBlock& b) {
    std::vector<KoUInt32> v;
    for (KoInt32 y = 0; y < b.GetHeight(); y++)
        for (KoInt32 x = 0; x < b.GetWidth(); x++) v.push_back(b.GetPixel(x, y));
    return v;
}

// Draws a text on a cleared block in white.
std::vector<KoUInt32> Render(const std::u16string& text, KoInt32 w, KoInt32 h) {
    KoPixelBlock block(w, h);
    KoString s(text.c_str());
    KoShape shape(&s);
    block.SetColor(0xFFFFFFFF);
    block.Draw(&shape);
    return Pixels(block);
}

TEST(KoShapeTest, EveryBuiltInGlyphThroughAText) {
    constexpr KoInt32 W = 12, H = 16;
    for (const Glyph& g : Glyphs()) {
        std::u16string text(1, static_cast<char16_t>(g.code));
        std::vector<KoUInt32> expected(W * H, 0);
        // The line is as high as the glyph, so its centre puts the glyph's top at 0.
        Stamp(expected, W, g, 0, 0, 0xFFFFFFFF);
        EXPECT_EQ(Render(text, W, H), expected) << std::hex << g.code;
    }
}

TEST(KoShapeTest, TextLayoutAcrossLinesAndHeights) {
    constexpr KoInt32 W = 40, H = 40;
    struct {
        std::u16string text;
        std::vector<std::tuple<unsigned, KoInt32, KoInt32>> glyphs;  // code, x0, y0
    } cases[] = {
        // A is 6 wide: B's location is x = 7. The second line starts 8 + 3 lower.
        {u"AB", {{0x41, 0, 0}, {0x42, 7, 0}}},
        {u"A\r\nB", {{0x41, 0, 0}, {0x42, 0, 11}}},
        // Mixed heights share the line's middle: g (11 high) sets the line height, so the
        // 8-high A lands at 5 - 4 = 1 and g at 5 - 5 = 0.
        {u"Ag", {{0x41, 0, 1}, {0x67, 7, 0}}},
        {u"Ag\r\nB", {{0x41, 0, 1}, {0x67, 7, 0}, {0x42, 0, 14}}},
        // A lone CR or LF is an ordinary character without a glyph, also at the end.
        {u"A\r", {{0x41, 0, 0}, {0xA125, 7, 0}}},
        {u"A\nB", {{0x41, 0, 0}, {0xA125, 7, 0}, {0x42, 16, 0}}},
        // An empty line is 0 high: each CR LF then moves 3 down.
        {u"\r\n\r\nA", {{0x41, 0, 6}}},
    };
    for (const auto& c : cases) {
        std::vector<KoUInt32> expected(W * H, 0);
        for (auto [code, x0, y0] : c.glyphs) Stamp(expected, W, GlyphOf(code), x0, y0, 0xFFFFFFFF);
        EXPECT_EQ(Render(c.text, W, H), expected) << std::string(c.text.begin(), c.text.end());
    }
}

TEST(KoShapeTest, TextAreaAndLocation) {
    KoString ab(u"AB");
    KoShape shape(&ab);
    // A takes in (0, 0) to (6, 8), B (7, 0) to (12, 8).
    EXPECT_EQ(AreaOf(shape), (std::vector<KoInt32>{0, 0, 13, 9}));
    KoShape empty;
    KoString none(u"");
    empty.Add(&none);
    EXPECT_EQ(empty.GetArea(), nullptr);
}

TEST(KoShapeTest, Lines) {
    struct {
        KoInt32 x1, y1, x2, y2;
        Points points;
    } cases[] = {
        {3, 10, 3, 2, {{3, 2}, {3, 3}, {3, 4}, {3, 5}, {3, 6}, {3, 7}, {3, 8}, {3, 9}, {3, 10}}},
        {0, 0, 4, 2, {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}}},
        {4, 2, 0, 0, {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}}},
        {-5, 4, 2, 4, {{0, 4}, {1, 4}, {2, 4}}},
        {0, 0, 2, 5, {{0, 0}, {0, 1}, {0, 2}, {1, 3}, {1, 4}, {2, 5}}},
    };
    for (const auto& c : cases) {
        KoShape s;
        KoLine line(c.x1, c.y1, c.x2, c.y2);
        s.Add(&line);
        EXPECT_EQ(PointsOf(s), c.points) << c.x1 << "," << c.y1 << " " << c.x2 << "," << c.y2;
    }
}

TEST(KoShapeTest, RectanglesAndPoints) {
    KoShape outline, filled, point;
    KoRectangle r(0, 0, 3, 2);
    outline.Add(&r);
    EXPECT_EQ(outline.GetPoints()->Count(), 10);  // corners twice
    r.filled = true;
    filled.Add(&r);
    EXPECT_EQ(PointsOf(filled), (Points{{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}));
    EXPECT_EQ(AreaOf(filled), (std::vector<KoInt32>{0, 0, 3, 2}));
    KoRectangle empty(4, 4, 0, 3);
    filled.Add(&empty, 0xFF000000, true);
    EXPECT_EQ(filled.GetPoints()->Count(), 6);

    KoPoint p(5, 7);
    point.Add(&p);
    EXPECT_EQ(AreaOf(point), (std::vector<KoInt32>{5, 7, 1, 1}));
}

TEST(KoShapeTest, ColourRuleAndDrawing) {
    KoPixelBlock block(4, 1);
    block.SetColor(0xFF0000FF);

    KoShape padded;
    KoPoint a(0, 0), b(1, 0), c(2, 0);
    padded.Add(&a);
    padded.Add(&b);
    padded.Add(&c, 0xFF00FF00);
    EXPECT_TRUE(padded.IsPadded());
    EXPECT_EQ(padded.GetColors()->Count(), 3);
    EXPECT_EQ(padded.GetColors()->GetElement(0), KoShape::NoColor);
    block.Draw(&padded);
    EXPECT_EQ(Pixels(block), (std::vector<KoUInt32>{0xFF0000FF, 0xFF0000FF, 0xFF00FF00, 0}));

    // Every point coloured, one of them explicitly 0x00FFFFFF: painted as it is.
    KoPixelBlock plain(4, 1);
    plain.SetColor(0xFF0000FF);
    KoShape coloured;
    coloured.Add(&a, KoShape::NoColor);
    coloured.Add(&b, 0xFFFF0000);
    EXPECT_FALSE(coloured.IsPadded());
    plain.Draw(&coloured);
    EXPECT_EQ(Pixels(plain), (std::vector<KoUInt32>{0x00FFFFFF, 0xFFFF0000, 0, 0}));

    // An uncoloured point after coloured ones is padded when drawn.
    KoShape later;
    later.Add(&a, 0xFFFF0000);
    later.Add(&b);
    KoPixelBlock third(4, 1);
    third.SetColor(0xFF0000FF);
    third.Draw(&later);
    EXPECT_TRUE(later.IsPadded());
    EXPECT_EQ(Pixels(third), (std::vector<KoUInt32>{0xFFFF0000, 0xFF0000FF, 0, 0}));

    // Hidden shapes draw nothing; the earlier of two points at one place wins.
    KoPixelBlock fourth(4, 1);
    KoShape twice;
    twice.Add(&a, 0xFF111111);
    twice.Add(&a, 0xFF222222);
    fourth.Draw(&twice);
    EXPECT_EQ(fourth.GetPixel(0, 0), 0xFF111111u);
    twice.SetVisible(false);
    fourth.Clear();
    fourth.Draw(&twice);
    EXPECT_EQ(fourth.GetPixel(0, 0), 0u);
}

TEST(KoShapeTest, MovingAndCentring) {
    KoShape s;
    KoRectangle r(0, 0, 2, 2);
    r.filled = true;
    s.Add(&r);
    s.SetLocation(10, 10);
    EXPECT_EQ(PointsOf(s)[0], (std::pair<KoInt32, KoInt32>{0, 0}));
    s.SetLocation(0, 0);
    s.MoveTo(10, 10);
    EXPECT_EQ(PointsOf(s), (Points{{10, 10}, {11, 10}, {10, 11}, {11, 11}}));
    EXPECT_EQ(AreaOf(s), (std::vector<KoInt32>{10, 10, 2, 2}));

    KoRectangle frame(0, 0, 10, 6);
    s.Center(&frame);  // location to (0 + (10 - 2) >> 1, 0 + (6 - 2) >> 1)
    EXPECT_EQ(AreaOf(s), (std::vector<KoInt32>{4, 2, 2, 2}));
    KoRectangle other(100, 100, 20, 20);
    s.MoveToCenterOf(&other);
    EXPECT_EQ(AreaOf(s), (std::vector<KoInt32>{109, 109, 2, 2}));
}

TEST(KoShapeTest, CopiesAndUnions) {
    KoShape a;
    KoPoint p(1, 1), q(2, 2);
    a.Add(&p, 0xFF000001);
    a.Add(&q, 0xFF000002);
    KoShape copy(&a);
    EXPECT_EQ(PointsOf(copy), PointsOf(a));
    EXPECT_EQ(AreaOf(copy), (std::vector<KoInt32>{1, 1, 3, 3}));  // one pixel larger

    a.Add(&a);  // itself: a copy is added
    EXPECT_EQ(a.GetPoints()->Count(), 4);
    EXPECT_EQ(a.GetColors()->Count(), 4);

    KoShape* both = KoShape::Intersection(&a, &copy);
    EXPECT_EQ(both->GetPoints()->Count(), 4);
    KoShape::Recycle(&both);
    KoShape* all = KoShape::Union(&a, &copy);
    EXPECT_EQ(all->GetPoints()->Count(), 6);
    KoShape::Recycle(&all);

    KoPoint near(2, 3);
    EXPECT_EQ(a.MinDistancePoint(&near), 1);
    KoShape empty;
    EXPECT_EQ(ThrownCode([&] { empty.MinDistancePoint(&near); }),
              KoExceptionCode::MemoryInaccessible);
    EXPECT_EQ(ThrownCode([&] { empty.RemovePoint(0); }), KoExceptionCode::MemoryInaccessible);
}

TEST(KoShapeTest, GlyphsWiderThan32AddNothing) {
    KoLattice glyph(0, 0, 0x41);
    KoShape s;
    s.Add(&glyph, 0xFF00FF00);
    EXPECT_EQ(s.GetPoints()->Count(), 18);  // the dots of A
    EXPECT_EQ(s.GetColors()->Count(), 18);

    KoByte* record = korva::LatticeBuffer() + 0x3003 * 128;
    record[0] = 33;  // 33 x 30 dots still fit the record, but no glyph is that wide
    record[1] = 30;
    KoLattice wide(0, 0, 0x3003);
    ASSERT_EQ(wide.GetWidth(), 33);
    KoShape t;
    t.Add(&wide);
    EXPECT_EQ(t.GetPoints()->Count(), 0);
    EXPECT_EQ(t.GetArea(), nullptr);
    record[0] = record[1] = 0;
}

TEST(KoShapeTest, CrossAndCircle) {
    KoShape cross;
    KoCrossMark mark(5, 5, 2);
    cross.Add(&mark);
    EXPECT_EQ(
        PointsOf(cross),
        (Points{{3, 5}, {4, 5}, {5, 5}, {6, 5}, {7, 5}, {5, 3}, {5, 4}, {5, 5}, {5, 6}, {5, 7}}));

    KoShape circle(false);  // each point once
    KoCircle c(10, 10, 3);
    circle.Add(&c);
    EXPECT_EQ(AreaOf(circle), (std::vector<KoInt32>{6, 6, 9, 9}));
    KoPixelBlock block(21, 21);
    block.Draw(&circle);
    // The ends of both axes; the table square root runs slightly high, so truncation
    // toward zero puts the left and top ends one further out.
    for (auto [x, y] : Points{{13, 10}, {6, 10}, {10, 13}, {10, 6}})
        EXPECT_EQ(block.GetPixel(x, y), 0xFFFFFFFFu) << x << "," << y;
    EXPECT_EQ(block.GetPixel(10, 10), 0u);
    EXPECT_EQ(circle.GetPoints()->Count(), 21);
}

}  // namespace
