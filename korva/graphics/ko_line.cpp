/*
 * Keeps a segment's ends as two packed 64-bit values, so a line owns no points and later changes
 * to the points it was given do not reach it; a ray instead owns two heap points that its
 * destructor frees.
 */
#include "korva/graphics/ko_line.h"

const KoInt64 KoLine::Type = 0x81fff70;

KoLine::KoLine(KoPoint* a, KoPoint* b) : first(a->ToUInt64()), second(b->ToUInt64()) {}
KoLine::KoLine(KoInt32 x1, KoInt32 y1, KoInt32 x2, KoInt32 y2)
    : first(korva::Pack(x1, y1)), second(korva::Pack(x2, y2)) {}
KoInt64 KoLine::GetType() const { return Type; }
void KoLine::Set(KoInt32 x1, KoInt32 y1, KoInt32 x2, KoInt32 y2) {
    first = korva::Pack(x1, y1);
    second = korva::Pack(x2, y2);
}

KoRay::KoRay() : start(new KoPoint()), second(new KoPoint()) {}
KoRay::KoRay(KoPoint* s, KoPoint p) : start(new KoPoint(s)), second(new KoPoint(&p)) {}
KoRay::KoRay(KoInt32 x1, KoInt32 y1, KoInt32 x2, KoInt32 y2)
    : start(new KoPoint(x1, y1)), second(new KoPoint(x2, y2)) {}
KoRay::~KoRay() {
    delete start;
    delete second;
}
