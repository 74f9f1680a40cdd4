#include "korva/graphics/ko_cross_mark.h"

#include "korva/core/ko_math.h"
#include "korva/graphics/ko_raster_internal.h"

using namespace korva;

const KoInt64 KoCrossMark::Type = 0x81fffb0;

KoCrossMark::KoCrossMark(KoPoint* c, KoInt32 s) : KoCrossMark(c->GetX(), c->GetY(), s) {}

KoCrossMark::KoCrossMark(KoInt32 x, KoInt32 y, KoInt32 s)
    : p1(new KoPoint(WrapSub(x, s), y)),
      p2(new KoPoint(WrapAdd(x, s), y)),
      p3(new KoPoint(x, WrapSub(y, s))),
      p4(new KoPoint(x, WrapAdd(y, s))),
      line1(new KoLine(p1, p2)),
      line2(new KoLine(p3, p4)),
      centre(new KoPoint(x, y)),
      size(s) {}

KoCrossMark::KoCrossMark(KoInt32 x, KoInt32 y, KoInt32 s, float angle)
    : centre(new KoPoint(x, y)), size(s) {
    float a = angle / 180.0f * KoMath::pi;
    KoInt32 S = TruncToInt(KoMath::Sin(a) * static_cast<float>(s));
    KoInt32 C = TruncToInt(KoMath::Cos(a) * static_cast<float>(s));
    p1 = new KoPoint(WrapSub(x, S), WrapSub(y, C));
    p2 = new KoPoint(WrapAdd(x, C), WrapSub(y, S));
    p3 = new KoPoint(WrapAdd(x, S), WrapAdd(y, C));
    p4 = new KoPoint(WrapSub(x, C), WrapAdd(y, S));
    line1 = new KoLine(p1, p3);
    line2 = new KoLine(p2, p4);
}

KoCrossMark::~KoCrossMark() {
    delete p1;
    delete p2;
    delete p3;
    delete p4;
    delete line1;
    delete line2;
    delete centre;
}

KoInt64 KoCrossMark::GetType() const { return Type; }
