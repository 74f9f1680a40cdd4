/*
 * Checks the pools behind the graphics factory by comparing addresses: an object given back with
 * Recycle should be the one the next Create hands out. The pools are shared by the whole process,
 * so the tests give back what they take, and a test that needs a known count trims first. The
 * tests also cover what is reset on return, which pool Collect trims, how null and locked objects
 * are treated, and repeated start and stop.
 */
#include "korva/graphics/ko_graphics_factory.h"

#include <gtest/gtest.h>

#include "korva/core/ko_string.h"
#include "korva/graphics/ko_graphics_factory_internal.h"
#include "korva/graphics/ko_point_collection.h"
#include "korva/graphics/ko_rectangle.h"
#include "korva/graphics/ko_shape.h"
#include "korva/korva.h"
#include "korva/net/ko_json_value.h"
#include "tests/korva/graphics/graphics_test_support.h"

using graphics_test::ThrownCode;

namespace {

int falseAsserts = 0;
// Counts instead of aborting, so a test can go on after a false assertion and check that it was
// raised.
void CountingAssert(bool condition) {
    if (!condition) falseAsserts++;
}

// Reads an attribute as an unsigned decimal number: "61" gives 6, then 6 x 10 + 1. The attribute
// has to exist, and its text may hold digits only.
KoInt64 Member(KoJsonObject* o, const KoWChar* name) {
    KoString* text = o->GetAttr(name)->Val();
    KoInt64 v = 0;
    for (KoInt64 i = 0; i < text->GetLength(); i++) v = v * 10 + (text->CharAt(i) - u'0');
    return v;
}

TEST(KoGraphicsFactoryTest, ShapeComesBackEmptyVisibleAndUnpadded) {
    KoShape* s = KoGraphicsFactory::CreateShape();
    KoPoint p(1, 1);
    s->Add(&p);
    s->Add(&p, 0xFF00FF00);  // pads the first point: the flag goes on
    s->SetVisible(false);
    // Recycle clears the pointer it is given, so the address is kept here for the comparison
    // below.
    KoShape* first = s;
    KoGraphicsFactory::Recycle(&s);
    EXPECT_EQ(s, nullptr);

    KoShape* again = KoGraphicsFactory::CreateShape();
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->GetPoints()->Count(), 0);
    EXPECT_EQ(again->GetColors()->Count(), 0);
    EXPECT_EQ(again->GetArea(), nullptr);
    EXPECT_TRUE(again->IsVisible());
    EXPECT_FALSE(again->IsPadded());
    KoGraphicsFactory::Recycle(&again);
}

// Unlike a shape, a rectangle is not reset in the pool. Code that takes one must set its location
// itself, or it works with the values of the previous user.
TEST(KoGraphicsFactoryTest, OtherObjectsComeBackAsLeft) {
    KoRectangle* r = KoGraphicsFactory::CreateRectangle();
    r->SetLocation(5, 6);
    KoRectangle* first = r;
    KoGraphicsFactory::Recycle(&r);
    r = KoGraphicsFactory::CreateRectangle();
    EXPECT_EQ(r, first);
    EXPECT_EQ(r->GetX(), 5);
    EXPECT_EQ(r->GetY(), 6);
    KoGraphicsFactory::Recycle(&r);
}

TEST(KoGraphicsFactoryTest, StatusAndCollect) {
    // Empties the shape pool, so the counts below do not depend on what earlier tests left there.
    KoGraphicsFactory::Collect(false);
    KoJsonObject* status = KoGraphicsFactory::GetStatus();
    EXPECT_EQ(status->GetAttrName(0)->Equals(u"Shape"), true);
    EXPECT_EQ(status->GetAttrName(1)->Equals(u"PixelBlock"), true);
    EXPECT_EQ(Member(status, u"Shape"), 0);
    KoGraphicsFactory::Recycle(&status);

    KoShape* s = KoGraphicsFactory::CreateShape();
    KoGraphicsFactory::Recycle(&s);
    KoRectangle* r = KoGraphicsFactory::CreateRectangle();
    KoRectangle* kept = r;
    KoGraphicsFactory::Recycle(&r);
    status = KoGraphicsFactory::GetStatus();
    EXPECT_EQ(Member(status, u"Shape"), 1);
    KoGraphicsFactory::Recycle(&status);

    KoGraphicsFactory::Collect(false);
    status = KoGraphicsFactory::GetStatus();
    EXPECT_EQ(Member(status, u"Shape"), 0);
    KoGraphicsFactory::Recycle(&status);
    r = KoGraphicsFactory::CreateRectangle();
    EXPECT_EQ(r, kept);  // the rectangle pool was not trimmed
    KoGraphicsFactory::Recycle(&r);
}

TEST(KoGraphicsFactoryTest, NullAndLockedObjects) {
    // Recycling a null pointer raises an assertion, which the default handler need not let pass;
    // the counter takes its place.
    KorvaSetFunctionAssert(&CountingAssert);
    falseAsserts = 0;
    KoShape* none = nullptr;
    KoGraphicsFactory::Recycle(&none);
    EXPECT_EQ(falseAsserts, 1);

    KoPoint* p = KoGraphicsFactory::CreatePoint();
    KoObject owner;
    p->SetDisposable(owner.GetObjectID(), false);
    // A refused object keeps its pointer, so the caller still holds it and can recycle it once the
    // lock is lifted with the same owner id.
    EXPECT_EQ(ThrownCode([&] { KoGraphicsFactory::Recycle(&p); }), KoExceptionCode::ObjectIsLocked);
    EXPECT_NE(p, nullptr);
    p->SetDisposable(owner.GetObjectID(), true);
    KoGraphicsFactory::Recycle(&p);
    EXPECT_EQ(p, nullptr);
}

TEST(KoGraphicsFactoryTest, CopyOfAShape) {
    KoShape source;
    KoPoint a(2, 3);
    source.Add(&a, 0xFF123456);
    KoShape* copy = KoGraphicsFactory::CreateShape(&source);
    // Points and colours are both carried over, and the source stays on the stack, outside the
    // pool.
    EXPECT_EQ(copy->GetPoints()->GetElementUInt64(0), a.ToUInt64());
    EXPECT_EQ(copy->GetColors()->GetElement(0), 0xFF123456u);
    KoGraphicsFactory::Recycle(&copy);
}

TEST(KoGraphicsFactoryTest, StartAndStopAreOneShot) {
    KoRectangle* r = KoGraphicsFactory::CreateRectangle();
    KoRectangle* first = r;
    KoGraphicsFactory::Recycle(&r);
    KoGraphicsFactoryInit();  // a second start keeps the pools
    r = KoGraphicsFactory::CreateRectangle();
    EXPECT_EQ(r, first);
    KoGraphicsFactory::Recycle(&r);
    KorvaDispose();
    KoGraphicsFactoryDispose();  // a second stop does nothing
    // Starts the library again, because later tests in the same process need the pools.
    KorvaInit();
}

}  // namespace
