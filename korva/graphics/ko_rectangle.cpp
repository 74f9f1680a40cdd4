/*
 * Tests and grows integer rectangles, with the real work done by static methods on plain x, y,
 * width and height values, one axis at a time. The member versions unpack location and size, call
 * the static ones and, when growing, pack the result back through Set. Growing and point tests use
 * inclusive last pixels with wrap-around arithmetic, while overlap tests compare centres as
 * floats.
 */
#include "korva/graphics/ko_rectangle.h"

#include <cmath>

#include "korva/graphics/ko_raster_internal.h"

using namespace korva;

const KoInt64 KoRectangle::Type = 0x81fffe0;

namespace {

// One axis of Include: the start and extent grow to take in p.
void IncludeAxis(KoInt32* start, KoInt32* extent, KoInt32 p) {
    // The extent is updated first because it needs the old start; that keeps the far edge in
    // place. Start 5 and extent 3 cover 5 to 7: p = 2 gives start 2 and extent 6, while p = 9
    // keeps the start and gives extent 5.
    if (p < *start) {
        *extent = WrapAdd(*extent, WrapSub(*start, p));
        *start = p;
    } else if (p > WrapSub(WrapAdd(*start, *extent), 1)) {
        *extent = WrapAdd(WrapSub(p, *start), 1);
    }
}

// One axis of the overlap test: half the summed extents against the centre distance.
bool OverlapAxis(KoInt32 a, KoInt32 wa, KoInt32 b, KoInt32 wb) {
    // Converting before adding keeps the sums out of 32-bit integer arithmetic, where they could
    // overflow. For 0 with extent 10 against 10 with extent 5, half the sum is 7.5 and the centres
    // 5 and 12.5 are 7.5 apart, so the result is 0 and touching counts.
    float fa = static_cast<float>(a), fwa = static_cast<float>(wa);
    float fb = static_cast<float>(b), fwb = static_cast<float>(wb);
    return (fwa + fwb) / 2.0f - std::fabs((fa + fwa / 2.0f) - (fb + fwb / 2.0f)) >= 0.0f;
}

}  // namespace

// The source must not be null here, unlike in the copying constructors of KoPoint and KoSize.
KoRectangle::KoRectangle(KoRectangle* other) : location(other->location), size(other->size) {}
KoRectangle::KoRectangle(KoInt32 x, KoInt32 y, KoInt32 w, KoInt32 h)
    : location(Pack(x, y)), size(Pack(w, h)) {}
KoInt64 KoRectangle::GetType() const { return Type; }

void KoRectangle::Set(KoInt32 x, KoInt32 y, KoInt32 w, KoInt32 h) {
    location = Pack(x, y);
    size = Pack(w, h);
}

bool KoRectangle::Equals(KoRectangle* other) const {
    return other && location == other->location && size == other->size;
}

bool KoRectangle::Intersects(KoInt32 x, KoInt32 y, KoInt32 w, KoInt32 h, KoInt32 px, KoInt32 py) {
    // With x = 10 and w = 5 the columns 10 to 14 match and 15 does not, although a rectangle
    // starting at 15 would pass the overlap test. A width of 0 ends at 9 and matches nothing.
    return px >= x && py >= y && px <= WrapSub(WrapAdd(x, w), 1) && py <= WrapSub(WrapAdd(y, h), 1);
}
bool KoRectangle::Intersects(KoInt32 px, KoInt32 py) const {
    return Intersects(GetX(), GetY(), GetWidth(), GetHeight(), px, py);
}
bool KoRectangle::Intersects(KoPoint* p) const { return Intersects(p->GetX(), p->GetY()); }

bool KoRectangle::Intersects(KoInt32 x1, KoInt32 y1, KoInt32 w1, KoInt32 h1, KoInt32 x2, KoInt32 y2,
                             KoInt32 w2, KoInt32 h2) {
    return OverlapAxis(x1, w1, x2, w2) && OverlapAxis(y1, h1, y2, h2);
}
bool KoRectangle::Intersects(KoInt32 x, KoInt32 y, KoInt32 w, KoInt32 h) const {
    return Intersects(GetX(), GetY(), GetWidth(), GetHeight(), x, y, w, h);
}
bool KoRectangle::Intersects(KoRectangle* o) const {
    return Intersects(o->GetX(), o->GetY(), o->GetWidth(), o->GetHeight());
}

void KoRectangle::Include(KoInt32* x, KoInt32* y, KoInt32* w, KoInt32* h, KoInt32 px, KoInt32 py) {
    IncludeAxis(x, w, px);
    IncludeAxis(y, h, py);
}
void KoRectangle::Include(KoInt32* x, KoInt32* y, KoInt32* w, KoInt32* h, KoInt32 x2, KoInt32 y2,
                          KoInt32 w2, KoInt32 h2) {
    // Taking in two opposite corners covers the whole rectangle: (6, 2, 3, 5) into (0, 0, 4, 4)
    // adds (6, 2), then (8, 6), giving (0, 0, 9, 7). A zero-sized rectangle still adds its
    // top-left point.
    Include(x, y, w, h, x2, y2);
    Include(x, y, w, h, WrapSub(WrapAdd(x2, w2), 1), WrapSub(WrapAdd(y2, h2), 1));
}
void KoRectangle::Include(KoInt32 px, KoInt32 py) {
    KoInt32 x = GetX(), y = GetY(), w = GetWidth(), h = GetHeight();
    Include(&x, &y, &w, &h, px, py);
    Set(x, y, w, h);
}
void KoRectangle::Include(KoPoint* p) { Include(p->GetX(), p->GetY()); }
void KoRectangle::Include(KoInt32 x2, KoInt32 y2, KoInt32 w2, KoInt32 h2) {
    KoInt32 x = GetX(), y = GetY(), w = GetWidth(), h = GetHeight();
    Include(&x, &y, &w, &h, x2, y2, w2, h2);
    Set(x, y, w, h);
}
void KoRectangle::Include(KoRectangle* o) {
    Include(o->GetX(), o->GetY(), o->GetWidth(), o->GetHeight());
}
