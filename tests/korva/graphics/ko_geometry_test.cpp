// Points, sizes, lines, circles, colours, cross marks, rectangles and the cell grid.

#include <gtest/gtest.h>

#include <memory>

#include "korva/core/ko_string.h"
#include "korva/graphics/ko_circle.h"
#include "korva/graphics/ko_color.h"
#include "korva/graphics/ko_cross_mark.h"
#include "korva/graphics/ko_line.h"
#include "korva/graphics/ko_rectangle.h"
#include "korva/graphics/ko_rectangles.h"

namespace {

// X sits in the low 32 bits and Y in the high 32. A negative X must not spread its sign into the Y
// half: (-1, 2) packs to 0x00000002FFFFFFFF, not to all ones on top. A size uses the same layout,
// with the width low and the height high.
TEST(KoGeometryTest, PackedPairsKeepTheirSigns) {
    KoPoint p(-1, 2);
    EXPECT_EQ(p.ToUInt64(), 0x00000002FFFFFFFFull);
    EXPECT_EQ(p.GetX(), -1);
    EXPECT_EQ(p.GetY(), 2);
    KoPoint q(&p);
    EXPECT_EQ(q.ToUInt64(), p.ToUInt64());
    KoSize s(0xFFFFFFFE00000003ull);
    EXPECT_EQ(s.GetWidth(), 3);
    EXPECT_EQ(s.GetHeight(), -2);
    EXPECT_EQ(p.GetType(), 0x81fff60);
    EXPECT_EQ(s.GetType(), 0x81fffc0);
    // A ray has no type code of its own and reports the one of the base object.
    KoRay ray;
    EXPECT_EQ(ray.GetType(), KoObject::Type);
}

// The value is laid out as alpha, red, green, blue from the top byte down. Three arguments mean an
// opaque colour, four start with the alpha, and a setter replaces its own byte while the other
// three stay.
TEST(KoGeometryTest, ColorBytes) {
    KoColor c(0x11, 0x22, 0x33);
    EXPECT_EQ(c.GetValue(), 0xFF112233u);
    c.SetAlpha(0x80);
    c.SetBlue(0x44);
    EXPECT_EQ(c.GetValue(), 0x80112244u);
    EXPECT_EQ(c.GetRed(), 0x11);
    EXPECT_EQ(KoColor(1, 2, 3, 4).GetValue(), 0x01020304u);
}

// The right and bottom edges are outside: a rectangle at x 2 with width 4 covers columns 2 to 5,
// so px 5 is in and px 6 is out. A width of 0 therefore holds no point, not even its own corner.
TEST(KoGeometryTest, RectanglePointTest) {
    struct {
        KoInt32 x, y, w, h, px, py;
        bool inside;
    } cases[] = {
        {0, 0, 1, 1, 0, 0, true},  {0, 0, 1, 1, 1, 0, false},    {0, 0, 1, 1, 0, 1, false},
        {0, 0, 0, 5, 0, 0, false}, {2, 3, 4, 5, 5, 7, true},     {2, 3, 4, 5, 6, 7, false},
        {2, 3, 4, 5, 1, 3, false}, {-5, -5, 3, 3, -3, -3, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KoRectangle::Intersects(c.x, c.y, c.w, c.h, c.px, c.py), c.inside)
            << c.x << "," << c.y << "," << c.w << "," << c.h << " / " << c.px << "," << c.py;
}

// Unlike the point test, this one counts a shared edge: a rectangle ending at 10 overlaps one
// starting at 10, but not one starting at 11. Both directions are asked because the answer must
// not depend on which rectangle is the caller.
TEST(KoGeometryTest, RectangleOverlapIncludesTouching) {
    struct {
        KoInt32 a[4], b[4];
        bool overlap;
    } cases[] = {
        {{0, 0, 10, 10}, {10, 0, 5, 5}, true},   {{0, 0, 10, 10}, {11, 0, 5, 5}, false},
        {{0, 0, 10, 10}, {0, 10, 5, 5}, true},   {{0, 0, 10, 10}, {3, 3, 2, 2}, true},
        {{0, 0, 10, 10}, {-6, -6, 5, 5}, false},
    };
    for (const auto& c : cases) {
        KoRectangle a(c.a[0], c.a[1], c.a[2], c.a[3]), b(c.b[0], c.b[1], c.b[2], c.b[3]);
        EXPECT_EQ(a.Intersects(&b), c.overlap);
        EXPECT_EQ(b.Intersects(&a), c.overlap);
    }
}

TEST(KoGeometryTest, RectangleInclude) {
    KoRectangle r;
    // A default rectangle grows from the origin, so taking in column 5 needs columns 0 to 5, a
    // width of 6.
    r.Include(5, 5);
    EXPECT_EQ(r.GetLocationUInt64(), 0u);
    EXPECT_EQ(r.GetWidth(), 6);
    EXPECT_EQ(r.GetHeight(), 6);

    KoRectangle left;
    left.Include(-3, 0);  // the column 0 is not taken in
    EXPECT_TRUE(left.Equals(std::make_unique<KoRectangle>(-3, 0, 3, 1).get()));

    // The union spans columns 0 to 12 and rows 10 to 25, ends excluded, which gives width 12 and
    // height 15.
    KoRectangle grown(10, 10, 2, 2);
    KoRectangle other(0, 20, 5, 5);
    grown.Include(&other);
    EXPECT_TRUE(grown.Equals(std::make_unique<KoRectangle>(0, 10, 12, 15).get()));

    // The filled flag is not carried over by the copy, and Equals does not look at it, so the two
    // still compare equal.
    KoRectangle filled(1, 2, 3, 4);
    filled.filled = true;
    KoRectangle copy(&filled);
    EXPECT_FALSE(copy.filled);
    EXPECT_TRUE(copy.Equals(&filled));
}

// The edge belongs to the circle: (15, 10) is exactly 5 from the centre, while (15, 11) has a
// squared distance of 25 + 1 = 26, just over 25.
TEST(KoGeometryTest, CircleContainsItsEdge) {
    KoCircle c(10, 10, 5);
    EXPECT_EQ(c.GetType(), 0x81fff90);
    EXPECT_FALSE(c.filled);
    KoPoint onEdge(15, 10), outside(15, 11), inside(12, 12);
    EXPECT_TRUE(c.InCircle(&onEdge));
    EXPECT_FALSE(c.InCircle(&outside));
    EXPECT_TRUE(c.InCircle(&inside));
}

TEST(KoGeometryTest, CrossMarkForms) {
    // The size is the length of one arm, so each line spans twice that: x runs from 10 - 3 = 7 to
    // 10 + 3 = 13. Without an angle the horizontal line comes first.
    KoCrossMark straight(10, 20, 3);
    KoLine* h = straight.GetFirstLine();
    KoLine* v = straight.GetSecondLine();
    EXPECT_EQ((std::vector<KoInt32>{h->GetX1(), h->GetY1(), h->GetX2(), h->GetY2()}),
              (std::vector<KoInt32>{7, 20, 13, 20}));
    EXPECT_EQ((std::vector<KoInt32>{v->GetX1(), v->GetY1(), v->GetX2(), v->GetY2()}),
              (std::vector<KoInt32>{10, 17, 10, 23}));

    // At 0 degrees: the same segments, the vertical first and the horizontal reversed.
    KoCrossMark turned(10, 20, 3, 0.0f);
    KoLine* a = turned.GetFirstLine();
    KoLine* b = turned.GetSecondLine();
    EXPECT_EQ((std::vector<KoInt32>{a->GetX1(), a->GetY1(), a->GetX2(), a->GetY2()}),
              (std::vector<KoInt32>{10, 17, 10, 23}));
    EXPECT_EQ((std::vector<KoInt32>{b->GetX1(), b->GetY1(), b->GetX2(), b->GetY2()}),
              (std::vector<KoInt32>{13, 20, 7, 20}));

    // A quarter turn swaps the roles: S = 3, C = trunc(cos(pi / 2) * 3) = 0.
    KoCrossMark quarter(10, 20, 3, 90.0f);
    a = quarter.GetFirstLine();
    EXPECT_EQ((std::vector<KoInt32>{a->GetX1(), a->GetY1(), a->GetX2(), a->GetY2()}),
              (std::vector<KoInt32>{7, 20, 13, 20}));
}

// The arguments are the origin, the columns, the rows and the side of a cell. Cell (2, 1) starts
// at 10 + 2 x 20 = 50 and 10 + 1 x 20 = 30.
TEST(KoGeometryTest, GridLookups) {
    KoRectangles grid(10, 10, 3, 2, 20);
    EXPECT_EQ(grid.GetWidth(), 3);
    EXPECT_EQ(grid.GetHeight(), 2);
    KoRectangle expected(50, 30, 20, 20);
    ASSERT_NE(grid.GetRect(2, 1), nullptr);
    EXPECT_TRUE(grid.GetRect(2, 1)->Equals(&expected));
    EXPECT_EQ(grid.GetRect(3, 0), nullptr);

    // The grid ends at x = 10 + 3 x 20 = 70, yet a point at 200 still finds the last column.
    // Points before the origin differ: (5, 5) finds the first cell, while (0, 15) and (15, 0) find
    // none.
    struct {
        KoInt32 x, y;
        KoInt32 column, row;  // -1: no cell
    } cases[] = {{200, 15, 2, 0}, {0, 15, -1, -1}, {5, 5, 0, 0}, {15, 0, -1, -1}, {35, 45, 1, 1}};
    for (const auto& c : cases) {
        KoPoint p(c.x, c.y);
        KoRectangle* want = c.column < 0 ? nullptr : grid.GetRect(c.column, c.row);
        EXPECT_EQ(grid.GetRect(&p), want) << c.x << "," << c.y;
    }

    // A refused selection must leave the earlier one in place.
    EXPECT_TRUE(grid.Select(1, 1));
    KoRectangle* chosen = grid.GetSelected();
    EXPECT_FALSE(grid.Select(5, 5));
    EXPECT_EQ(grid.GetSelected(), chosen);

    // The caller owns the key and has to delete it.
    KoString* key = KoRectangles::CreateKey(-4, 12);
    EXPECT_TRUE(key->Equals(u"-4_12"));
    delete key;
}

// With a side of 0 no point can be matched to a cell, so the lookup and the selection by point
// must both fail quietly. The cells still exist and can be reached by index.
TEST(KoGeometryTest, GridOfSideZeroFindsNoCellByPoint) {
    KoRectangles grid(0, 0, 2, 2, 0);
    KoPoint p(5, 5);
    EXPECT_EQ(grid.GetRect(&p), nullptr);
    EXPECT_FALSE(grid.Select(&p));
    EXPECT_NE(grid.GetRect(1, 1), nullptr);
}

}  // namespace
