/*
 * Builds a cross from pooled points and lines, and gives them back when it is destroyed. The four
 * arm ends are worked out first and the lines then take their coordinates from them, so the ends
 * must exist before either line is made.
 */
#include "korva/graphics/ko_cross_mark.h"

#include <initializer_list>

#include "korva/core/ko_math.h"
#include "korva/graphics/ko_graphics_factory.h"
#include "korva/graphics/ko_raster_internal.h"

using namespace korva;

namespace {

// Points and lines come from the graphics pools: a cross drawn every frame allocates nothing.
KoPoint* NewPoint(KoInt32 x, KoInt32 y) {
    KoPoint* p = KoGraphicsFactory::CreatePoint();
    p->Set(x, y);
    return p;
}

KoLine* NewLine(KoPoint* a, KoPoint* b) {
    KoLine* l = KoGraphicsFactory::CreateLine();
    l->Set(a->GetX(), a->GetY(), b->GetX(), b->GetY());
    return l;
}

}  // namespace

const KoInt64 KoCrossMark::Type = 0x81fffb0;

KoCrossMark::KoCrossMark(KoPoint* c, KoInt32 s) : KoCrossMark(c->GetX(), c->GetY(), s) {}

// Members are initialised in the order the class declares them, so p1 to p4 must stay declared
// ahead of the two lines that read them.
KoCrossMark::KoCrossMark(KoInt32 x, KoInt32 y, KoInt32 s)
    : p1(NewPoint(WrapSub(x, s), y)),
      p2(NewPoint(WrapAdd(x, s), y)),
      p3(NewPoint(x, WrapSub(y, s))),
      p4(NewPoint(x, WrapAdd(y, s))),
      line1(NewLine(p1, p2)),
      line2(NewLine(p3, p4)),
      centre(NewPoint(x, y)),
      size(s) {}

KoCrossMark::KoCrossMark(KoInt32 x, KoInt32 y, KoInt32 s, float angle)
    : centre(NewPoint(x, y)), size(s) {
    float a = angle / 180.0f * KoMath::pi;
    // With s = 5 and 45 degrees both products are about 3.53 and are cut to 3, so p1 is (x - 3, y
    // - 3) and p3 is (x + 3, y + 3).
    KoInt32 S = TruncToInt(KoMath::Sin(a) * static_cast<float>(s));
    KoInt32 C = TruncToInt(KoMath::Cos(a) * static_cast<float>(s));
    p1 = NewPoint(WrapSub(x, S), WrapSub(y, C));
    p2 = NewPoint(WrapAdd(x, C), WrapSub(y, S));
    p3 = NewPoint(WrapAdd(x, S), WrapAdd(y, C));
    p4 = NewPoint(WrapSub(x, C), WrapAdd(y, S));
    line1 = NewLine(p1, p3);
    line2 = NewLine(p2, p4);
}

KoCrossMark::~KoCrossMark() {
    for (KoPoint** p : {&p1, &p2, &p3, &p4, &centre}) KoGraphicsFactory::Recycle(p);
    KoGraphicsFactory::Recycle(&line1);
    KoGraphicsFactory::Recycle(&line2);
}

KoInt64 KoCrossMark::GetType() const { return Type; }
