#include "korva/graphics/ko_graphics_collection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "korva/core/ko_string.h"
#include "korva/graphics/ko_graphics.h"
#include "korva/graphics/ko_rectangle.h"
#include "korva/graphics/ko_rectangle_collection.h"
#include "korva/graphics/ko_shape.h"
#include "korva/os/os_system.h"
#include "tests/korva/graphics/graphics_test_support.h"

using graphics_test::ThrownCode;

namespace {

std::atomic<std::int64_t> now{0};
std::int64_t TestClock() { return now.load(); }

// The compositor's frame clock, moved by the test.
class Clock {
public:
    explicit Clock(std::int64_t start) {
        now = start;
        previous = korva::os::SetMonotonicClock(&TestClock);
    }
    ~Clock() { korva::os::SetMonotonicClock(previous); }
    void Set(std::int64_t ms) { now = ms; }

private:
    korva::os::ClockFn previous;
};

KoUInt32 Blend(KoUInt32 s, KoUInt32 d) {
    KoInt32 a = s >> 24;
    KoUInt32 out = 0;
    for (int k = 0; k < 3; k++) {
        KoInt32 sb = (s >> (8 * k)) & 0xFF, db = (d >> (8 * k)) & 0xFF;
        out |= static_cast<KoUInt32>((a * (sb - db) + 256 * db) >> 8) << (8 * k);
    }
    return out | ((a + (((255 - a) * (d >> 24)) >> 8)) << 24);
}

void FillRect(KoGraphics* g, KoInt32 x, KoInt32 y, KoInt32 w, KoInt32 h, KoUInt32 argb) {
    KoRectangle r(x, y, w, h);
    g->Fill(&r, argb);
}

// Every layer is removed and freed when the test ends, as an owner must.
struct Scene {
    explicit Scene(KoInt32 w, KoInt32 h) : frame(w, h) {}
    ~Scene() {
        while (frame.Count() > 0) {
            KoGraphics* layer = layers.back();
            layers.pop_back();
            frame.RemoveElement(layer);
            KoGraphicsCollection::Recycle(&layer);
        }
    }
    KoGraphics* Add(const char* key) {
        layers.push_back(frame.Add(key));
        return layers.back();
    }
    KoGraphicsCollection frame;
    std::vector<KoGraphics*> layers;
};

TEST(KoGraphicsCollectionTest, NothingIsComposedUntilRefreshed) {
    KoGraphicsCollection frame(4, 4);
    EXPECT_EQ(frame.GetType(), 0x81ffff6);
    EXPECT_EQ(frame.GetBackColor(), 0xFF000000u);
    frame.Update();
    EXPECT_EQ(frame.GetBackground()->GetPixel(0, 0), 0u);
    frame.Refersh();
    frame.Update();
    EXPECT_EQ(frame.GetBackground()->GetPixel(3, 3), 0xFF000000u);
    EXPECT_EQ(frame.GetBackground()->GetPendingAreas()->GetLength(), 0);
}

TEST(KoGraphicsCollectionTest, PaintOrderFollowsTheList) {
    Scene s(10, 10);
    KoGraphics* a = s.Add("a");
    KoGraphics* b = s.Add("b");
    FillRect(a, 0, 0, 6, 6, 0xFFFF0000);
    FillRect(b, 4, 4, 6, 6, 0xFF0000FF);
    s.frame.Update();
    KoGraphics* bg = s.frame.GetBackground();
    // An opaque byte 255 over 0 gives 255 * 255 >> 8 = 254.
    EXPECT_EQ(bg->GetPixel(5, 5), 0xFF0000FEu);
    EXPECT_EQ(bg->GetPixel(0, 0), 0xFEFE0000u);  // b is clear there: alpha one lower
    // The two areas merged into one, so both layers were pasted here too: their clear
    // pixels keep the colour and lower the alpha by one each.
    EXPECT_EQ(bg->GetPixel(9, 0), 0xFD000000u);
    KoString keyA(u"a");
    s.frame.MoveElementToTheBottom(&keyA);
    s.frame.Refersh();
    s.frame.Update();
    EXPECT_EQ(bg->GetPixel(5, 5), 0xFFFE0000u);
    s.frame.MoveElementToTheTop(&keyA);
    EXPECT_EQ(s.frame.GetElementIndex("a"), 0);

    // Every key form moves the same layer, ignoring case as every move does.
    s.frame.MoveElementToTheBottom("A");
    EXPECT_EQ(s.frame.GetElementIndex("a"), 1);
    s.frame.MoveElementToTheTop("a");
    EXPECT_EQ(s.frame.GetElementIndex("a"), 0);
    s.frame.MoveElementToTheBottom(u"a");
    EXPECT_EQ(s.frame.GetElementIndex("a"), 1);
    s.frame.MoveElementToTheTop(u"A");
    EXPECT_EQ(s.frame.GetElementIndex("a"), 0);
    EXPECT_EQ(ThrownCode([&] { s.frame.MoveElementToTheTop(static_cast<const char*>(nullptr)); }),
              KoExceptionCode::NullPointer);
}

TEST(KoGraphicsCollectionTest, HalfAlphaBlendsOverTheBackColour) {
    Scene s(2, 1);
    s.frame.SetBackColor(0xFFFFFFFF);
    KoGraphics* a = s.Add("a");
    FillRect(a, 0, 0, 1, 1, 0x80000000);
    s.frame.Update();
    EXPECT_EQ(s.frame.GetBackground()->GetPixel(0, 0), Blend(0x80000000, 0xFFFFFFFF));
    EXPECT_EQ(s.frame.GetBackground()->GetPixel(0, 0), 0xFE7F7F7Fu);
}

TEST(KoGraphicsCollectionTest, HiddenLayersAndDeferredUpdates) {
    Scene s(4, 4);
    KoGraphics* a = s.Add("a");
    FillRect(a, 0, 0, 2, 2, 0xFF00FF00);
    s.frame.Update(false);  // nothing composed; the areas stay pending
    EXPECT_EQ(s.frame.GetBackground()->GetPixel(0, 0), 0u);
    s.frame.Update(true);
    EXPECT_EQ(s.frame.GetBackground()->GetPixel(0, 0), 0xFF00FE00u);
    a->SetVisable(false);
    s.frame.Update();
    EXPECT_EQ(s.frame.GetBackground()->GetPixel(0, 0), 0xFF00FE00u);  // kept until refreshed
    s.frame.Refersh();
    s.frame.Update();
    EXPECT_EQ(s.frame.GetBackground()->GetPixel(0, 0), 0xFF000000u);
}

TEST(KoGraphicsCollectionTest, KeysAndLookups) {
    Scene s(4, 4);
    s.Add("window");
    EXPECT_EQ(s.frame.GetElement("Window"), nullptr);  // lookups are exact
    EXPECT_NE(s.frame.GetElement(u"window"), nullptr);
    EXPECT_EQ(s.frame.GetElementIndex("other"), -1);
    EXPECT_FALSE(s.frame.RemoveElement("other"));
    // Keys are unique ignoring case; the refused new layer is freed (the leak checker
    // watches).
    EXPECT_EQ(ThrownCode([&] { s.frame.Add("Window"); }), KoExceptionCode::KeyIsExists);
    KoString empty(u"");
    EXPECT_EQ(ThrownCode([&] { s.frame.Add(&empty); }), KoExceptionCode::KeyIsBad);
    EXPECT_EQ(ThrownCode([&] { s.frame.Add(""); }), KoExceptionCode::KeyIsBad);
    EXPECT_EQ(s.frame.Count(), 1);
    EXPECT_EQ(ThrownCode([&] { s.frame.MoveElement(static_cast<KoString*>(nullptr), 1); }),
              KoExceptionCode::NullPointer);

    KoString key(u"WINDOW");
    EXPECT_TRUE(s.frame.LayerEdit(&key));
    KoShape* mark = new KoShape();
    s.layers[0]->MarkAdd(u"m", mark);
    KoString m(u"M");
    EXPECT_TRUE(s.frame.MarkEdit(&m));
    KoString none(u"none");
    EXPECT_FALSE(s.frame.LayerEdit(&none));
    EXPECT_FALSE(s.frame.MarkEdit(&m));
}

TEST(KoGraphicsCollectionTest, SetElementLocksTheNewLayer) {
    Scene s(4, 4);
    KoGraphics* old = s.Add("layer");
    s.Add("top");
    KoString key(u"layer");
    auto* replacement = new KoGraphics(4, 4, &key);
    s.frame.SetElement(replacement);
    EXPECT_EQ(s.frame.GetElementIndex("layer"), 0);
    EXPECT_EQ(s.frame.GetElement("layer"), replacement);
    EXPECT_FALSE(replacement->IsDisposable());  // held by the list like every listed layer
    EXPECT_TRUE(old->IsDisposable());
    KoGraphicsCollection::Recycle(&old);
    s.layers[0] = replacement;

    auto* unnamed = new KoGraphics(4, 4);
    EXPECT_EQ(ThrownCode([&] { s.frame.SetElement(unnamed); }),
              KoExceptionCode::ArgumentOutOfRange);
    KoGraphicsCollection::Recycle(&unnamed);
}

// A layer that its owner resizes keeps its pixels, scaled, and shows them at its new size
// at the next update: where it reaches now, and no longer where it reached before.
TEST(KoGraphicsCollectionTest, AResizedLayerShowsItsScaledPixels) {
    const KoUInt32 red = Blend(0xFFFF0000u, 0xFF000000u);
    auto reds = [](KoGraphics* bg) {
        int n = 0;
        for (KoInt32 y = 0; y < bg->GetHeight(); y++)
            for (KoInt32 x = 0; x < bg->GetWidth(); x++)
                n += (bg->GetPixel(x, y) & 0xFFFFFF) == 0xFE0000;
        return n;
    };
    struct {
        const char* name;
        KoInt32 from, to;
        int shown;
    } cases[] = {
        {"grown", 10, 20, 400}, {"shrunk", 20, 10, 100}, {"grown past the frame", 10, 30, 400}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s(20, 20);
        KoGraphics* layer = s.Add("a");
        layer->NewSize(c.from, c.from);
        layer->Fill(0xFFFF0000u);
        s.frame.Update();
        KoGraphics* bg = s.frame.GetBackground();
        ASSERT_EQ(reds(bg), std::min(c.from, 20) * std::min(c.from, 20));
        layer->NewSize(c.to, c.to);
        s.frame.Update();
        EXPECT_EQ(reds(bg), c.shown) << "incremental";
        EXPECT_EQ(bg->GetPixel(0, 0), red);
        s.frame.Refersh();
        s.frame.Update();
        EXPECT_EQ(reds(bg), c.shown) << "full refresh";
    }
}

// A listed layer smaller than the frame shows its own pixels; the rest of the frame is the
// back colour.
TEST(KoGraphicsCollectionTest, ALayerOfAnotherSizeIsPastedAtItsOwn) {
    enum class Way { SetElement, NewSize };
    for (Way way : {Way::SetElement, Way::NewSize}) {
        SCOPED_TRACE(way == Way::SetElement ? "SetElement" : "NewSize");
        Scene s(100, 100);
        KoGraphics* small = s.Add("a");
        if (way == Way::SetElement) {
            KoString key(u"a");
            small = new KoGraphics(10, 10, &key);
            s.frame.SetElement(small);
            KoGraphicsCollection::Recycle(&s.layers[0]);
            s.layers[0] = small;
        } else {
            small->NewSize(10, 10);
        }
        small->Fill(0xFFFF0000u);
        s.frame.Refersh();
        s.frame.Update();
        KoGraphics* bg = s.frame.GetBackground();
        const KoUInt32 red = Blend(0xFFFF0000u, 0xFF000000u);
        EXPECT_EQ(bg->GetPixel(0, 0), red);
        EXPECT_EQ(bg->GetPixel(9, 9), red);
        for (auto [x, y] : {std::pair{10, 0}, {0, 10}, {50, 50}, {99, 99}})
            EXPECT_EQ(bg->GetPixel(x, y), 0xFF000000u) << x << "," << y;
    }
}

TEST(KoGraphicsCollectionTest, TheEditedLayerReplacedAndFreed) {
    Scene s(4, 4);
    s.Add("a");
    KoString key(u"a"), mark(u"m");
    ASSERT_TRUE(s.frame.LayerEdit(&key));
    auto* replacement = new KoGraphics(4, 4, &key);
    replacement->MarkAdd(&mark, new KoShape());
    s.frame.SetElement(replacement);
    KoGraphicsCollection::Recycle(&s.layers[0]);
    s.layers[0] = replacement;
    EXPECT_TRUE(s.frame.MarkEdit(&mark));  // the layer now under the key
}

TEST(KoGraphicsCollectionTest, ARefusedSizeLeavesNothingBehind) {
    for (auto [w, h] : {std::pair{-1, 5}, {5, -1}, {0x7FFFFFFF, 2}}) {
        EXPECT_EQ(ThrownCode([&] { delete new KoGraphicsCollection(w, h); }),
                  KoExceptionCode::ArgumentOutOfRange)
            << w << "x" << h;
    }
}

// With an opaque clear colour, a cleared area shows that colour whether it is recomposed
// at once or by a later full refresh.
TEST(KoGraphicsCollectionTest, AnOpaqueClearColourShowsTheSameAfterAFullRefresh) {
    Scene s(8, 8);
    KoGraphics* g = s.Add("a");
    g->SetClearColor(0xFF0000FFu);
    FillRect(g, 0, 0, 2, 2, 0xFFFF0000u);
    s.frame.Update();
    g->Clear();
    s.frame.Update();
    KoGraphics* bg = s.frame.GetBackground();
    const KoUInt32 blue = Blend(0xFF0000FFu, 0xFF000000u);
    const KoUInt32 incremental = bg->GetPixel(0, 0);
    g->SetPixel(6, 6, 0xFF00FF00u);
    s.frame.Refersh();
    s.frame.Update();
    EXPECT_EQ(incremental, blue);
    EXPECT_EQ(bg->GetPixel(0, 0), blue);
    g->Clear();  // the cleared corner is repainted, not forgotten
    s.frame.Update();
    EXPECT_EQ(bg->GetPixel(0, 0), blue);
    EXPECT_EQ(bg->GetPixel(6, 6), blue);
}

TEST(KoGraphicsCollectionTest, DestroyingLeavesTheLayersAlive) {
    auto* frame = new KoGraphicsCollection(4, 4);
    KoGraphics* layer = frame->Add("a");
    delete frame;
    EXPECT_TRUE(layer->IsDisposable());
    KoGraphicsCollection::Recycle(&layer);
    EXPECT_EQ(layer, nullptr);
}

TEST(KoGraphicsCollectionTest, FramesPerSecond) {
    Clock clock(5000);
    KoGraphicsCollection frame(2, 2);
    frame.Update();
    clock.Set(6000);
    frame.Update();
    EXPECT_EQ(frame.GetFPS(), 0u);  // one update in the second
    for (int i = 0; i < 60; i++) frame.Update();
    clock.Set(7100);
    frame.Update();
    EXPECT_EQ(frame.GetFPS(), 61u);
    for (int i = 0; i < 90; i++) frame.Update();
    clock.Set(10000);
    frame.Update();
    EXPECT_EQ(frame.GetFPS(), 30u);  // 90 over three seconds
}

// After each frame of random edits, resizes of the layers included, the frame equals the
// model (every layer with content blended over the back colour in order) and what a full
// refresh of the same state composes.
TEST(KoGraphicsCollectionTest, IncrementalUpdatesMatchAFullComposition) {
    constexpr KoInt32 W = 48, H = 32;
    for (unsigned seed : {12345u, 1u, 2u, 3u, 4u, 5u}) {
        SCOPED_TRACE(seed);
        Scene s(W, H);
        s.frame.SetBackColor(0xFF204060);
        s.frame.Refersh();
        KoGraphics* layers[3] = {s.Add("l0"), s.Add("l1"), s.Add("l2")};
        auto* marker = new KoShape();
        KoRectangle box(0, 0, 3, 3);
        marker->Add(&box, 0xC0FFFF00, true);
        layers[2]->MarkAdd(u"marker", marker);

        std::mt19937 random(seed);
        auto pick = [&](int n) {
            return static_cast<KoInt32>(random() % static_cast<unsigned>(n));
        };
        const KoUInt32 colours[] = {0xFFFF0000, 0x8000FF00, 0x400000FF, 0x00FFFFFF, 0xC0808080};
        for (int frameNo = 0; frameNo < 60; frameNo++) {
            for (int op = 0; op < 3; op++) {
                KoGraphics* g = layers[pick(3)];
                switch (pick(6)) {
                    case 0:
                        FillRect(g, pick(W) - 4, pick(H) - 4, pick(20), pick(20), colours[pick(5)]);
                        break;
                    case 1: {
                        // Slanted lines can put a point a pixel outside their area
                        // (truncation toward zero), where no update area covers it; keep to
                        // straight ones.
                        g->SetColor(colours[pick(5)]);
                        KoInt32 x = pick(W), y = pick(H);
                        if (pick(2))
                            g->DrawLine(x, y, pick(W), y);
                        else
                            g->DrawLine(x, y, x, pick(H));
                        break;
                    }
                    case 2:
                        g->Clear();
                        break;
                    case 3:
                        g->SetPixel(pick(W), pick(H), colours[pick(5)]);
                        break;
                    case 4:
                        // The owner resizes a layer: smaller or larger than the frame, or
                        // back to its size.
                        if (pick(3) == 0)
                            g->NewSize(W, H);
                        else
                            g->NewSize(W / 2 + pick(W), H / 2 + pick(H));
                        break;
                    default:
                        marker->MoveTo(pick(W), pick(H));
                        break;
                }
            }
            s.frame.Update();

            // The model. Pixels never drawn are transparent, which leaves the colour bytes
            // unchanged; a layer reads as transparent beyond its own size.
            KoGraphics* bg = s.frame.GetBackground();
            std::vector<KoUInt32> incremental;
            for (KoInt32 y = 0; y < H; y++) {
                for (KoInt32 x = 0; x < W; x++) {
                    KoUInt32 expected = s.frame.GetBackColor();
                    for (KoGraphics* g : layers)
                        if (g->GetDrawnAreas()->GetLength() > 0)
                            expected = Blend(g->GetPixel(x, y), expected);
                    incremental.push_back(bg->GetPixel(x, y) & 0x00FFFFFF);
                    ASSERT_EQ(incremental.back(), expected & 0x00FFFFFF)
                        << "frame " << frameNo << " at " << x << "," << y;
                }
            }
            s.frame.Refersh();
            s.frame.Update();
            for (KoInt32 y = 0; y < H; y++)
                for (KoInt32 x = 0; x < W; x++)
                    ASSERT_EQ(bg->GetPixel(x, y) & 0x00FFFFFF,
                              incremental[static_cast<size_t>(y * W + x)])
                        << "full refresh, frame " << frameNo << " at " << x << "," << y;
        }
    }
}

}  // namespace
