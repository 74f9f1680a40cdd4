#include "korva/graphics/ko_circle.h"

const KoInt64 KoCircle::Type = 0x81fff90;
const KoInt64 KoArc::Type = 0x81fff80;

KoCircle::KoCircle(KoInt32 x, KoInt32 y, KoInt32 r) : centre(new KoPoint(x, y)), radius(r) {}
KoCircle::KoCircle(KoPoint* c, KoInt32 r) : centre(new KoPoint(c)), radius(r) {}
KoCircle::~KoCircle() { delete centre; }
KoInt64 KoCircle::GetType() const { return Type; }

bool KoCircle::InCircle(KoPoint* p) const {
    // Exact squares: the table square root runs slightly high and would put every point
    // on the circle outside it.
    if (radius < 0) return false;
    using Wide = unsigned __int128;  // two squares of 33-bit differences
    KoInt64 dx = static_cast<KoInt64>(p->GetX()) - GetX();
    KoInt64 dy = static_cast<KoInt64>(p->GetY()) - GetY();
    Wide ax = static_cast<Wide>(dx < 0 ? -dx : dx), ay = static_cast<Wide>(dy < 0 ? -dy : dy);
    Wide d2 = ax * ax + ay * ay;
    return d2 <= static_cast<Wide>(radius) * static_cast<Wide>(radius);
}

KoArc::KoArc() : centre(new KoPoint()) {}
KoArc::KoArc(KoPoint* c, float v) : centre(new KoPoint(c)), value(v) {}
KoArc::~KoArc() { delete centre; }
KoInt64 KoArc::GetType() const { return Type; }
void KoArc::Set(KoPoint* c, float v) {
    centre->Set(c);
    value = v;
}
