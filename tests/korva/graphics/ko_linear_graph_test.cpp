#include "korva/graphics/ko_linear_graph.h"

#include <gtest/gtest.h>

#include "korva/core/ko_collection.h"
#include "korva/core/ko_string.h"
#include "korva/graphics/ko_graphics.h"
#include "korva/graphics/ko_graphics_collection.h"
#include "korva/graphics/ko_rectangle.h"
#include "korva/graphics/ko_shape.h"
#include "tests/korva/graphics/graphics_test_support.h"

namespace {

// A compositor 800 x 500: the ruler at (100, 200), 600 x 100. The layers the ruler
// leaves behind are taken out and freed here.
class KoLinearGraphTest : public ::testing::Test {
protected:
    KoGraphicsCollection compositor{800, 500};
    ~KoLinearGraphTest() override {
        for (const char* key : {"Marks", "DwLayer"}) {
            KoGraphics* layer = compositor.GetElement(key);
            if (!layer) continue;
            compositor.RemoveElement(layer);
            KoGraphicsCollection::Recycle(&layer);
        }
    }
    KoGraphics* Ruler() { return compositor.GetElement("DwLayer"); }
    KoGraphics* Marks() { return compositor.GetElement("Marks"); }
    // The markers as the marks layer draws them after an Update.
    void Redraw(KoLinearGraph& g) {
        g.Update();
        Marks()->Update();
    }
};

TEST_F(KoLinearGraphTest, GeometryAndConversions) {
    KoLinearGraph g(&compositor, 0, 0x1000);
    EXPECT_EQ(g.GetOrigin()->GetX(), 100);
    EXPECT_EQ(g.GetOrigin()->GetY(), 200);
    EXPECT_EQ(g.GetSize()->GetWidth(), 600);
    EXPECT_EQ(g.PixelToLength(300), 2048u);
    EXPECT_EQ(g.LengthToPixel(2048), 300u);
    EXPECT_EQ(compositor.GetElementIndex("DwLayer"), 0);
    EXPECT_EQ(compositor.GetElementIndex("Marks"), 1);
    EXPECT_EQ(Ruler()->GetPixel(101, 201), 0xFF000000u);  // the frame
    EXPECT_EQ(Ruler()->GetPixel(701, 299), 0xFF000000u);
    EXPECT_EQ(Ruler()->GetPixel(702, 299), 0u);
}

TEST_F(KoLinearGraphTest, LengthStopsBelowTheAddressEnd) {
    KoLinearGraph g(&compositor, 0x100, 0x10);
    g.SetLength(0xFFFFFFFF);
    EXPECT_EQ(g.GetLength(), 0xFEFFFF00u);
    g.SetBegin(0xFF000010);  // past the end: no room at all, never a wrapped length
    g.SetLength(5);
    EXPECT_EQ(g.GetLength(), 0u);
}

TEST_F(KoLinearGraphTest, MarkersAndSelection) {
    KoLinearGraph g(&compositor, 0, 0x1000);
    g.SetBegin(0x800);
    g.SetLength(0x400);
    Redraw(g);
    KoGraphics* m = Marks();
    EXPECT_EQ(m->GetPixel(401, 201), 0xCFFFFFFFu);  // begin at 300 px
    EXPECT_EQ(m->GetPixel(551, 297), 0xCFFFFFFFu);  // end at 450 px
    EXPECT_EQ(m->GetPixel(470, 250), 0x8F8F8F00u);  // the selected range between them
    EXPECT_EQ(m->GetPixel(601, 250), 0u);

    // Past the shown range the end marker hides.
    g.SetLength(0x900);
    Redraw(g);
    EXPECT_EQ(Marks()->MarkGet(u"End")->GetColors()->GetElement(0), 0x0FFFFFFFu);
}

TEST_F(KoLinearGraphTest, MouseAndMarks) {
    KoLinearGraph g(&compositor, 0x1000, 0x1000);
    g.SetMousePoint(400);
    KoShape* info = Marks()->MarkGet(u"MousePointInfo");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->GetLocation()->GetX(), 400);
    EXPECT_EQ(info->GetLocation()->GetY(), 189);
    g.SetMousePoint(-50);  // kept on the ruler
    EXPECT_EQ(Marks()->MarkGet(u"MousePointInfo")->GetLocation()->GetX(), 100);
    EXPECT_EQ(Marks()->MarkGet(u"Mouse")->GetLocation()->GetX(), 0);

    KoString name("A");
    g.Mark(0x800, 0x400, 0xFFFF0000, &name);
    EXPECT_EQ(Ruler()->GetPixel(401, 201), 0xFFFF0000u);
    EXPECT_EQ(Ruler()->GetPixel(550, 297), 0xFFFF0000u);
    EXPECT_NE(Ruler()->GetPixel(551, 250), 0xFFFF0000u);
    EXPECT_EQ(Marks()->MarkGet(u"A")->GetLocation()->GetX(), 551);
    g.Mark(0x800, 0xFF0000FF, &name);  // replaces the label
    EXPECT_EQ(Marks()->MarkGet(u"A")->GetLocation()->GetX(), 402);
    EXPECT_EQ(Ruler()->GetPixel(401, 250), 0xFF0000FFu);
}

// A mark far wider than the ruler's layer is drawn as far as the layer reaches (in a child,
// which would run away making every point of it).
TEST_F(KoLinearGraphTest, AMarkWiderThanTheLayerEndsSoon) {
    EXPECT_TRUE(graphics_test::FinishesInChild([this] {
        KoLinearGraph g(&compositor, 0, 1);
        KoString name("W");
        g.Mark(0, 0xFFFFFFFF, 0xFFFF0000, &name);
        EXPECT_EQ(Ruler()->GetPixel(101, 201), 0xFFFF0000u);
        EXPECT_EQ(Ruler()->GetPixel(799, 297), 0xFFFF0000u);
        EXPECT_NE(Ruler()->GetPixel(799, 298), 0xFFFF0000u);
        EXPECT_NE(Ruler()->GetPixel(100, 250), 0xFFFF0000u);
    }));
}

TEST_F(KoLinearGraphTest, EmptyRangeDividesByNothing) {
    KoLinearGraph g(&compositor, 0x10, 0);
    EXPECT_EQ(g.PixelToLength(300), 0u);
    EXPECT_EQ(g.LengthToPixel(300), 0u);
    g.SetBegin(0x10);
    g.SetLength(0);
    g.SetMousePoint(300);
    KoString name("B");
    g.Mark(0, 4, 0xFFFF0000, &name);
    g.Mark(2, 0xFFFF0000, &name);
    EXPECT_EQ(Marks()->MarkGet(u"B"), nullptr);
    Redraw(g);
    EXPECT_EQ(Marks()->MarkGet(u"Begin")->GetLocation()->GetX(), 0);

    KoGraphicsCollection tiny(0, 0);  // a ruler of width 0
    KoLinearGraph z(&tiny, 0, 100);
    z.SetMousePoint(5);
    EXPECT_EQ(z.PixelToLength(5), 0u);
    for (const char* key : {"Marks", "DwLayer"}) {
        KoGraphics* layer = tiny.GetElement(key);
        tiny.RemoveElement(layer);
        KoGraphicsCollection::Recycle(&layer);
    }
}

}  // namespace
