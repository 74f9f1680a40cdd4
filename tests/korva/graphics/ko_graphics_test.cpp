#include "korva/graphics/ko_graphics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "korva/core/ko_math.h"
#include "korva/core/ko_string.h"
#include "korva/graphics/ko_circle.h"
#include "korva/graphics/ko_cross_mark.h"
#include "korva/graphics/ko_line.h"
#include "korva/graphics/ko_pixel_block.h"
#include "korva/graphics/ko_rectangle.h"
#include "korva/graphics/ko_rectangle_collection.h"
#include "korva/graphics/ko_shape.h"
#include "korva/graphics/ko_shape_internal.h"
#include "tests/korva/graphics/graphics_test_support.h"

using graphics_test::FinishesInChild;
using graphics_test::ThrownCode;

namespace {

using Rects = std::vector<std::vector<KoInt32>>;

Rects Areas(KoRectangleCollection* c) {
    Rects v;
    for (KoInt64 i = 0; i < c->GetLength(); i++)
        v.push_back(
            {c->GetElementX(i), c->GetElementY(i), c->GetElementWidth(i), c->GetElementHeight(i)});
    return v;
}

KoShape* Dot(KoInt32 x, KoInt32 y, KoUInt32 colour) {
    auto* s = new KoShape();
    KoPoint p(x, y);
    s->Add(&p, colour);
    s->SetLocation(x, y);
    return s;
}

TEST(KoGraphicsTest, UpdateAreas) {
    KoGraphics g(20, 20);
    EXPECT_EQ(g.GetKey()->GetLength(), 0);
    EXPECT_EQ(g.GetColor(), 0xFFFFFFFFu);
    g.UpdateAreaInclude(5, 5, 0, 10);
    g.UpdateAreaInclude(5, 5, -1, 0);
    EXPECT_EQ(g.GetPendingAreas()->GetLength(), 0);
    EXPECT_EQ(ThrownCode([&] { g.UpdateAreaInclude(5, 5, -1, 10); }),
              KoExceptionCode::ArgumentOutOfRange);

    // Areas are cut to the layer; one wholly outside records nothing.
    g.UpdateAreaInclude(-5, 15, 10, 10);
    g.UpdateAreaInclude(30, 30, 5, 5);
    EXPECT_EQ(Areas(g.GetPendingAreas()), (Rects{{0, 15, 5, 5}}));

    KoGraphics h(50, 50);
    KoRectangle a(0, 0, 10, 10), b(5, 5, 10, 10), far(40, 40, 5, 5);
    h.Draw(&a);
    h.Draw(&b);
    EXPECT_EQ(Areas(h.GetPendingAreas()), (Rects{{0, 0, 15, 15}}));
    h.Draw(&far);
    EXPECT_EQ(Areas(h.GetPendingAreas()), (Rects{{0, 0, 15, 15}, {40, 40, 5, 5}}));
    EXPECT_EQ(h.GetPixel(9, 0), 0xFFFFFFFFu);
}

TEST(KoGraphicsTest, PixelBlockOperationsRecordNothing) {
    KoGraphics g(8, 8);
    KoPixelBlock& block = g;
    block.Fill(1, 1, 2, 2, 0xFF00FF00);
    g.Bright();
    g.Smooth(1, 1);
    g.Mosaic(2);
    g.RotateThis(90);
    EXPECT_EQ(g.GetPendingAreas()->GetLength(), 0);
    EXPECT_EQ(g.GetDrawnAreas()->GetLength(), 0);
    g.SetPixel(3, 4, 0xFF123456);
    g.Fill(static_cast<KoUInt8>(1), 2, 3);
    EXPECT_EQ(g.GetPixel(0, 0), 0xFF010203u);
    EXPECT_EQ(Areas(g.GetPendingAreas()), (Rects{{0, 0, 8, 8}}));
}

TEST(KoGraphicsTest, ClearErasesWhatWasDrawn) {
    KoGraphics g(40, 40);
    KoPixelBlock& block = g;
    block.KoPixelBlock::Fill(0xFF0000FF);  // unrecorded background content
    g.Fill(std::make_unique<KoRectangle>(1, 1, 3, 3).get(), 0xFFFF0000);
    g.GetPendingAreas()->Clear();
    g.Clear();
    EXPECT_EQ(g.GetPixel(2, 2), 0u);
    EXPECT_EQ(g.GetPixel(10, 10), 0xFF0000FFu);
    EXPECT_EQ(Areas(g.GetPendingAreas()), (Rects{{1, 1, 3, 3}}));
    g.GetPendingAreas()->Clear();
    g.Clear();
    EXPECT_EQ(g.GetPendingAreas()->GetLength(), 0);
}

TEST(KoGraphicsTest, ClearErasesEveryPixelALineDrew) {
    // Slanted lines whose single-precision steps put a pixel just beside the rectangle of
    // their end points (a needle redrawn every frame meets these), and a text whose centred
    // glyphs reach outside the shape's area.
    struct {
        KoInt32 x1, y1, x2, y2;
    } lines[] = {{6, 6, 11, 15}, {6, 6, 13, 12}, {6, 6, 15, 11}, {0, 1, 13, 8}, {30, 30, 10, 23}};
    for (const auto& l : lines) {
        KoGraphics g(64, 64);
        g.DrawLine(l.x1, l.y1, l.x2, l.y2);
        g.Draw(40, 40, "gjpqy");
        g.Clear();
        for (KoInt32 y = 0; y < 64; y++)
            for (KoInt32 x = 0; x < 64; x++)
                ASSERT_EQ(g.GetPixel(x, y), 0u)
                    << "(" << x << ", " << y << ") after the line " << l.x1 << "," << l.y1 << " "
                    << l.x2 << "," << l.y2;
    }
}

TEST(KoGraphicsTest, ClearWalksACopyOfTheDrawnAreas) {
    // Merging can leave overlapping areas; repainting the first grows the second, which
    // must not then be repainted grown.
    KoGraphics g(40, 40);
    KoPixelBlock& block = g;
    block.KoPixelBlock::Fill(0xFF0000FF);
    g.UpdateAreaInclude(0, 0, 10, 10);
    g.UpdateAreaInclude(10, 0, 5, 5);
    g.UpdateAreaInclude(30, 30, 2, 2);
    g.UpdateAreaInclude(9, 9, 22, 22);
    ASSERT_EQ(Areas(g.GetDrawnAreas()), (Rects{{0, 0, 15, 10}, {9, 9, 23, 23}}));
    g.Clear();
    EXPECT_EQ(g.GetPixel(0, 0), 0u);
    EXPECT_EQ(g.GetPixel(20, 20), 0u);
    EXPECT_EQ(g.GetPixel(20, 2), 0xFF0000FFu);  // in neither drawn area
    EXPECT_EQ(g.GetDrawnAreas()->GetLength(), 0);
}

TEST(KoGraphicsTest, MarksKeepTheirOrder) {
    KoGraphics g(20, 20);
    g.MarkAdd(u"A", Dot(1, 1, 0xFF0000FF));
    g.MarkAdd(u"B", Dot(2, 2, 0xFF0000FF));
    g.MarkAdd(u"C", Dot(3, 3, 0xFF0000FF));
    auto order = [&] {
        std::u16string s;
        for (const char16_t* k : {u"A", u"B", u"C"}) {
            KoString key(k);
            // Both forms of the key, the text one ignoring case as every mark lookup does.
            EXPECT_EQ(g.GetIndex(&key), g.GetIndex(k));
            EXPECT_EQ(g.GetIndex(&key), g.GetIndex(k[0] == u'B' ? u"b" : k));
            s += static_cast<char16_t>(u'0' + g.GetIndex(&key));
        }
        return s;  // the positions of A, B and C
    };
    KoShape* b = g.MarkGet(u"b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(g.MarkGet(u"x"), nullptr);
    EXPECT_EQ(g.MarkGet(2, 2), b);
    EXPECT_TRUE(g.MarkToKey(b)->Equals(u"B"));
    KoShape spare;
    EXPECT_EQ(ThrownCode([&] { g.MarkAdd(u"a", &spare); }), KoExceptionCode::KeyIsExists);
    EXPECT_EQ(ThrownCode([&] { g.MarkAdd(u"", b); }), KoExceptionCode::KeyIsBad);
    EXPECT_EQ(ThrownCode([&] { g.GetIndex(static_cast<KoString*>(nullptr)); }),
              KoExceptionCode::NullPointer);
    EXPECT_EQ(ThrownCode([&] { g.GetIndex(static_cast<const KoWChar*>(nullptr)); }),
              KoExceptionCode::NullPointer);
    EXPECT_EQ(g.GetIndex(u"x"), -1);

    g.MarkMoveFirst(u"C");
    EXPECT_EQ(order(), u"120");  // C, A, B
    g.MarkMoveLast(u"C");
    EXPECT_EQ(order(), u"012");
    g.MarkMoveUp(u"C");
    EXPECT_EQ(order(), u"012");
    g.MarkMoveDown(u"C");
    EXPECT_EQ(order(), u"021");

    KoShape* oldA = g.MarkGet(u"A");
    KoShape* newA = Dot(5, 5, 0xFF00FF00);
    EXPECT_EQ(g.MarkSet(u"A", newA), oldA);
    EXPECT_EQ(g.MarkGet(u"A"), newA);
    EXPECT_EQ(order(), u"210");  // moved to the end
    EXPECT_TRUE(oldA->IsDisposable());
    delete oldA;

    g.MarkRemove(u"B");
    g.MarkRemove(u"nothing");
    EXPECT_EQ(g.MarkCount(), 2);
}

TEST(KoGraphicsTest, UpdateRedrawsMarksOnlyWithPendingAreas) {
    KoGraphics g(10, 10);
    g.MarkAdd(u"m", Dot(4, 4, 0xFF00FF00));
    g.Update();
    EXPECT_EQ(g.GetPixel(4, 4), 0u);
    g.SetPixel(0, 0, 0xFF000001);
    g.MarkGet(u"m")->MoveTo(6, 6);  // a moved mark is painted at its new place
    g.Update();
    EXPECT_EQ(g.GetPixel(6, 6), 0xFF00FF00u);
    EXPECT_EQ(Areas(g.GetPendingAreas()), (Rects{{0, 0, 1, 1}, {6, 6, 1, 1}}));
    g.MarkGet(u"m")->SetVisible(false);
    g.MarkGet(u"m")->MoveTo(8, 8);
    g.Update();
    EXPECT_EQ(g.GetPixel(8, 8), 0u);
}

TEST(KoGraphicsTest, ColourRoundAndCrosses) {
    KoGraphics g(20, 20);
    std::vector<KoUInt32> seen;
    for (int i = 0; i < 4; i++) seen.push_back(g.SetColorRound());
    EXPECT_EQ(seen, (std::vector<KoUInt32>{0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFF0000}));
    g.DrawCrossGreen(10, 10);
    EXPECT_EQ(g.GetPixel(5, 10), 0xFF00FF00u);
    EXPECT_EQ(g.GetPixel(10, 15), 0xFF00FF00u);
    EXPECT_EQ(Areas(g.GetPendingAreas()), (Rects{{5, 5, 11, 11}}));
    g.Draw(1, 1, static_cast<KoInt64>(-7));
    EXPECT_EQ(g.GetPixel(4, 6), 0xFFFF0000u);  // the minus sign of "-7"
}

TEST(KoGraphicsTest, DestroyingFreesEveryMark) {
    auto* g = new KoGraphics(4, 4);
    for (const char16_t* k : {u"1", u"2", u"3", u"4", u"5"}) g->MarkAdd(k, Dot(0, 0, 0));
    delete g;  // the leak checker sees any shape left behind
}

TEST(KoGraphicsTest, ARefusedSizeKeepsTheAreas) {
    KoGraphics g(8, 8);
    KoRectangle r(1, 1, 3, 3);
    g.Fill(&r, 0xFFFF0000u);
    const Rects areas = {{1, 1, 3, 3}};
    for (auto [w, h] : {std::pair{-1, 8}, {8, -1}, {0x7FFFFFFF, 0x7FFFFFFF}}) {
        EXPECT_EQ(ThrownCode([&] { g.NewSize(w, h); }), KoExceptionCode::ArgumentOutOfRange);
        EXPECT_EQ(Areas(g.GetPendingAreas()), areas) << w << "x" << h;
        EXPECT_EQ(Areas(g.GetDrawnAreas()), areas) << w << "x" << h;
    }
    // A size taken keeps the scaled pixels: the whole layer is drawn, and pending with
    // what was drawn before. The same size again changes nothing.
    EXPECT_TRUE(g.NewSize(4, 4));
    EXPECT_EQ(Areas(g.GetDrawnAreas()), (Rects{{0, 0, 4, 4}}));
    EXPECT_EQ(Areas(g.GetPendingAreas()), (Rects{{0, 0, 4, 4}}));
    g.GetPendingAreas()->Clear();
    EXPECT_TRUE(g.NewSize(4, 4));
    EXPECT_EQ(g.GetPendingAreas()->GetLength(), 0);
    EXPECT_EQ(Areas(g.GetDrawnAreas()), (Rects{{0, 0, 4, 4}}));
}

// Drawing far outside a layer costs what the layer can show: each case ends soon in a child
// (unclipped, they ask for billions of points or loop for ever) and shows what it should.
TEST(KoGraphicsTest, FarAwayDrawingEndsSoon) {
    constexpr KoInt32 W = 16, H = 12;
    constexpr KoUInt32 Ink = 0xFFFFFFFF;
    using Pixels = std::function<bool(KoInt32 x, KoInt32 y)>;
    const Pixels none = [](KoInt32, KoInt32) { return false; };
    const Pixels all = [](KoInt32, KoInt32) { return true; };
    struct Case {
        const char* name;
        std::function<void(KoGraphics&)> draw;
        Pixels inked;
    };
    const Case cases[] = {
        {"line to the right end", [](KoGraphics& g) { g.DrawLine(0, 2, INT_MAX - 1, 2); },
         [](KoInt32, KoInt32 y) { return y == 2; }},
        {"line to the bottom end", [](KoGraphics& g) { g.DrawLine(3, 0, 3, INT_MAX - 1); },
         [](KoInt32 x, KoInt32) { return x == 3; }},
        {"slanted line", [](KoGraphics& g) { g.DrawLine(0, 0, INT_MAX - 1, 1000000); }, nullptr},
        {"outline near the corners",
         [](KoGraphics& g) {
             KoRectangle r(-3, -3, INT_MAX, INT_MAX);
             g.Draw(&r);
         },
         [](KoInt32 x, KoInt32 y) { return x == 0 || y == 0; }},
        {"filled near the corners",
         [](KoGraphics& g) {
             KoRectangle r(-5, -5, INT_MAX, INT_MAX);
             r.filled = true;
             g.Draw(&r);
         },
         all},
        {"cross wrapping at the right end",
         [](KoGraphics& g) { g.DrawCross(INT_MAX - 2, 3, 0xFFFFFFFFu); },
         [](KoInt32, KoInt32 y) { return y == 3; }},
        {"circle past 2^24",
         [](KoGraphics& g) {
             KoCircle c(16777216, 5, 3);
             g.Draw(&c);
         },
         none},
        {"circle far up left",
         [](KoGraphics& g) {
             KoCircle c(-20000000, -20000000, 10);
             g.Draw(&c);
         },
         none},
        {"circle of the largest radius",
         [](KoGraphics& g) {
             KoCircle c(0, 0, INT_MAX);
             g.Draw(&c);
         },
         none},
        {"disc over the layer",
         [](KoGraphics& g) {
             KoCircle c(8, 6, 3000000);
             c.filled = true;
             g.Draw(&c);
         },
         all},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(FinishesInChild([&] {
            KoGraphics g(W, H);
            g.SetColor(Ink);
            ThrownCode([&] { c.draw(g); });
            if (!c.inked) return;
            for (KoInt32 y = 0; y < H; y++)
                for (KoInt32 x = 0; x < W; x++)
                    ASSERT_EQ(g.GetPixel(x, y), c.inked(x, y) ? Ink : 0u) << x << "," << y;
        })) << c.name;
    }
}

// Near a layer, its primitives show exactly what the whole shape of each shows.
TEST(KoGraphicsTest, PrimitivesOnALayerShowWhatTheirWholeShapeShows) {
    constexpr KoInt32 W = 64, H = 48;
    KoGraphics clipped(W, H), whole(W, H);
    std::mt19937 random(2024);
    auto pick = [&](KoInt32 lo, KoInt32 hi) {
        return lo + static_cast<KoInt32>(random() % static_cast<unsigned>(hi - lo + 1));
    };
    for (int n = 0; n < 400; n++) {
        clipped.SetColorRound();
        whole.SetColorRound();
        auto shape = std::make_unique<KoShape>();
        KoInt32 x = pick(-150, 200), y = pick(-150, 200);
        switch (n % 6) {
            case 0: {
                KoLine l(x, y, pick(-150, 200), pick(-150, 200));
                clipped.Draw(&l);
                shape->Add(&l);
                break;
            }
            case 1:
            case 2: {
                KoRectangle r(x, y, pick(0, 150), pick(0, 150));
                r.filled = n % 6 == 2;
                clipped.Draw(&r);
                shape->Add(&r);
                break;
            }
            case 3:
            case 4: {
                KoCircle c(x, y, pick(0, 120));
                c.filled = n % 6 == 4;
                clipped.Draw(&c);
                shape->Add(&c);
                break;
            }
            default: {
                KoCrossMark m(x / 3 + 20, y / 3 + 20, pick(1, 30));
                clipped.DrawCross(x / 3 + 20, y / 3 + 20, 0xFF123456u);
                KoCrossMark same(x / 3 + 20, y / 3 + 20, 5);
                shape->Add(&same, 0xFF123456u);
                whole.Draw(shape.get());
                shape = std::make_unique<KoShape>();
                clipped.Draw(&m);
                shape->Add(&m);
                break;
            }
        }
        whole.Draw(shape.get());
        ASSERT_EQ(Areas(clipped.GetDrawnAreas()), Areas(whole.GetDrawnAreas())) << n;
        for (KoInt32 py = 0; py < H; py++)
            for (KoInt32 px = 0; px < W; px++)
                ASSERT_EQ(clipped.GetPixel(px, py), whole.GetPixel(px, py))
                    << n << " at " << px << "," << py;
    }
}

// ---- filled discs on a layer ------------------------------------------------------------

// Truncation toward zero, pinned to the 32-bit range.
KoInt32 Trunc(float v) {
    return static_cast<KoInt32>(
        std::clamp(std::trunc(double{v}), double{INT32_MIN}, double{INT32_MAX}));
}

// What a filled disc draws on a w x h layer and the area its shape records, as the disc's
// loop makes them step by step, each of the r + 1 steps adding four bars clamped to the
// layer (Part: shapes, disc). Slow for a large radius: the reference for the layer's
// choice of steps.
struct WholeDisc {
    std::vector<bool> inked;
    KoInt32 area[4] = {};  // x, y, width, height
};

WholeDisc EveryStep(KoInt32 icx, KoInt32 icy, KoInt32 ir, KoInt32 w, KoInt32 h) {
    WholeDisc disc;
    disc.inked.assign(static_cast<size_t>(w) * h, false);
    KoRectangle area;
    bool made = false;
    auto include = [&](KoInt32 x, KoInt32 y) {
        if (!made) area.Set(x, y, 0, 0);
        made = true;
        area.Include(x, y);
    };
    float cx = static_cast<float>(icx), cy = static_cast<float>(icy), r = static_cast<float>(ir);
    include(Trunc(cx - r - 1.0f), Trunc(cy - r - 1.0f));
    include(Trunc(cx + r + 1.0f), Trunc(cy + r + 1.0f));
    KoInt32 previous[4][3] = {{-1}, {-1}, {-1}, {-1}};
    auto bar = [&](int side, KoInt32 x, KoInt32 ya, KoInt32 yb) {
        x = std::max(x, 0);
        ya = std::max(ya, 0);
        yb = std::max(yb, 0);
        include(x, ya);
        include(x, yb);
        KoInt32 top = std::min(ya, yb), bottom = std::min(std::max(ya, yb), h - 1);
        KoInt32* last = previous[side];
        if (x >= w || bottom < top || (x == last[0] && top == last[1] && bottom == last[2])) return;
        last[0] = x, last[1] = top, last[2] = bottom;
        for (KoInt32 y = top; y <= bottom; y++) disc.inked[static_cast<size_t>(y) * w + x] = true;
    };
    for (KoInt64 k = 0; k <= ir; k++) {
        float d = static_cast<float>(k), y = cy + d, x = cx + d;
        float s = KoMath::Sqrt(r * r - d * d);
        KoInt32 ym = Trunc(cy + (cy - y)), yi = Trunc(y), xm = Trunc(cx + (cx - x)), xi = Trunc(x);
        bar(0, Trunc(cx + s), ym, yi);
        bar(1, Trunc(cx - s), yi, ym);
        bar(2, xi, Trunc(cy + s), Trunc(cy - s));
        bar(3, xm, Trunc(cy - s), Trunc(cy + s));
    }
    disc.area[0] = area.GetX(), disc.area[1] = area.GetY();
    disc.area[2] = area.GetWidth(), disc.area[3] = area.GetHeight();
    return disc;
}

// The disc as a layer makes it: its shape's area, and the pixels of its shape on a block of
// the layer's size. (A layer refuses a shape whose area wraps past the 32-bit range.)
WholeDisc OnALayer(KoInt32 cx, KoInt32 cy, KoInt32 r, KoInt32 w, KoInt32 h) {
    KoCircle c(cx, cy, r);
    c.filled = true;
    KoShape shape;
    KoShapeClipper::Add(&shape, &c, w, h);
    WholeDisc disc;
    KoRectangle* a = shape.GetArea();
    disc.area[0] = a->GetX(), disc.area[1] = a->GetY();
    disc.area[2] = a->GetWidth(), disc.area[3] = a->GetHeight();
    KoPixelBlock block(w, h);
    block.SetColor(0xFFFFFFFFu);
    block.Draw(&shape);
    for (KoInt32 y = 0; y < h; y++)
        for (KoInt32 x = 0; x < w; x++) disc.inked.push_back(block.GetPixel(x, y) != 0);
    return disc;
}

std::vector<KoInt32> AreaOf(const WholeDisc& d) {
    return {d.area[0], d.area[1], d.area[2], d.area[3]};
}

// A layer draws only the steps of a disc that can show on it; what it draws, and the area
// it records, are those of every step. Discs near and far, their edges beside the layer's
// edges and corners by up to the error of the square root (which carries a bar past the
// radius), radii up to 200,000.
TEST(KoGraphicsTest, DiscsOnALayerDrawWhatEveryStepDraws) {
    constexpr KoInt32 W = 16, H = 12;
    std::mt19937 random(51);
    auto pick = [&](KoInt64 lo, KoInt64 hi) {
        return static_cast<KoInt32>(
            lo + static_cast<KoInt64>(random() % static_cast<KoUInt64>(hi - lo + 1)));
    };
    for (int n = 0; n < 240; n++) {
        double t = static_cast<double>(random()) / random.max();
        auto r = static_cast<KoInt32>(
            std::exp(std::log(3.0) + t * (std::log(200000.0) - std::log(3.0))));
        KoInt32 jitter = r / 400 + 20;
        KoInt32 x = pick(-r, W + r), y = pick(-r, H + r);
        switch (n % 7) {
            case 0:
                x = pick(-4, W + 4), y = pick(-4, H + 4);
                break;
            case 1:
                x = -r + pick(-jitter, jitter);
                break;
            case 2:
                x = W + r + pick(-jitter, jitter);
                break;
            case 3:
                y = -r + pick(-jitter, jitter);
                break;
            case 4:
                y = H + r + pick(-jitter, jitter);
                break;
            case 5: {
                KoInt32 side = static_cast<KoInt32>(r / std::sqrt(2.0));
                x = -side + pick(-jitter, jitter), y = -side + pick(-jitter, jitter);
                break;
            }
            default:
                x = pick(-3LL * r, 3LL * r), y = pick(-3LL * r, 3LL * r);
                break;
        }
        WholeDisc expected = EveryStep(x, y, r, W, H), drawn = OnALayer(x, y, r, W, H);
        ASSERT_EQ(AreaOf(drawn), AreaOf(expected)) << "disc (" << x << ", " << y << ") r " << r;
        for (KoInt32 py = 0; py < H; py++)
            for (KoInt32 px = 0; px < W; px++)
                ASSERT_EQ(drawn.inked[static_cast<size_t>(py) * W + px],
                          expected.inked[static_cast<size_t>(py) * W + px])
                    << "disc (" << x << ", " << y << ") r " << r << " at " << px << "," << py;
    }
}

// Discs of a huge radius, centred on the layer or far off it, end at once, with what every
// step would draw and the area it would record. The expectations were taken from the loop
// over every step, which takes minutes for each of these.
TEST(KoGraphicsTest, HugeDiscsEndAtOnce) {
    constexpr KoInt32 W = 64, H = 48;
    using Pixels = std::function<bool(KoInt32 x, KoInt32 y)>;
    const Pixels all = [](KoInt32, KoInt32) { return true; };
    const Pixels none = [](KoInt32, KoInt32) { return false; };
    const Pixels firstColumn = [](KoInt32 x, KoInt32) { return x == 0; };
    struct Case {
        KoInt32 cx, cy, r;
        Pixels inked;
        std::vector<KoInt32> area;
    };
    const Case cases[] = {
        {32, 24, 100000000, all, {-99999968, -99999976, 200103953, 200103953}},
        {32, 24, 1000000000, all, {-1000000000, -1000000000, 2000097153, 2000097153}},
        {32, 24, 2000000100, all, {-2000000128, -2000000128, -294772863, -294772863}},
        {-2000000000, 24, 2000000100, firstColumn, {INT32_MIN, -2000000128, 0, -294772863}},
        {2100000000, 24, 2000000100, none, {99805696, -2000000128, 2047677952, -294772863}},
        // Bars a float step (8) apart, two of them sent past the layer by the square root.
        {-100000000,
         24,
         100000010,
         [](KoInt32 x, KoInt32) { return x % 8 == 0 && x != 32 && x != 40; },
         {-200000000, -99999984, 200103961, 200103969}},
        // Bars above the layer are clamped to its first row.
        {32,
         -1000900000,
         1000000000,
         [](KoInt32, KoInt32 y) { return y == 0; },
         {-1000000000, -2000899968, 2000097153, 2000899969}},
        {-100050000,
         -100050000,
         141400000,
         [](KoInt32 x, KoInt32 y) { return x == 0 || (y == 0 && x % 8 == 0); },
         {-241450000, -241450000, 282825617, 282825617}},
        {-1500000000, -1500000000, 2000000100, firstColumn, {INT32_MIN, INT32_MIN, 0, 0}},
        {40, 2147483000, 2000000100, none, {-2000000128, 147288704, -294772863, 2000194944}},
    };
    for (const Case& c : cases) {
        auto drawsWhatEveryStepDraws = [&] {
            WholeDisc drawn = OnALayer(c.cx, c.cy, c.r, W, H);
            EXPECT_EQ(AreaOf(drawn), c.area);
            for (KoInt32 y = 0; y < H; y++)
                for (KoInt32 x = 0; x < W; x++)
                    ASSERT_EQ(drawn.inked[static_cast<size_t>(y) * W + x], c.inked(x, y))
                        << x << "," << y;
        };
        EXPECT_TRUE(FinishesInChild(drawsWhatEveryStepDraws, std::chrono::seconds(60)))
            << "disc (" << c.cx << ", " << c.cy << ") r " << c.r;
    }
}

// The layer skips steps of a disc by bounds on KoMath::Sqrt: within a factor 0.9999 to
// 1.0018 of the exact root for every float from 1 on. Its error repeats with every factor
// 4, so one period holds it for all.
TEST(KoGraphicsTest, TheSquareRootStaysWithinTheBoundsDiscsRelyOn) {
    for (float v = 1.0f; v < 4.0f; v = std::nextafter(v, 8.0f)) {
        double ratio = KoMath::Sqrt(v) / std::sqrt(double{v});
        ASSERT_TRUE(ratio >= 0.9999 && ratio <= 1.0018) << v << ": " << ratio;
    }
    for (float v : {1.0f, 1.37f, 2.5f, 3.999f})
        for (int e = 2; e <= 60; e += 2)
            ASSERT_EQ(KoMath::Sqrt(std::ldexp(v, e)), std::ldexp(KoMath::Sqrt(v), e / 2))
                << v << " " << e;
    EXPECT_LT(KoMath::Sqrt(0.0f), 1e-19f);
}

}  // namespace
