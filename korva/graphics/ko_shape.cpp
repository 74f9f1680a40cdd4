#include "korva/graphics/ko_shape.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "korva/core/ko_collection.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_math.h"
#include "korva/core/ko_string.h"
#include "korva/graphics/ko_circle.h"
#include "korva/graphics/ko_cross_mark.h"
#include "korva/graphics/ko_graphics_factory.h"
#include "korva/graphics/ko_lattice.h"
#include "korva/graphics/ko_point_collection.h"
#include "korva/graphics/ko_raster_internal.h"
#include "korva/graphics/ko_rectangle.h"
#include "korva/graphics/ko_shape_internal.h"
#include "korva/korva.h"

using namespace korva;

const KoInt64 KoShape::Type = 0x81ffff1;

namespace {

KoInt32 Clamp0(KoInt32 v) { return v < 0 ? 0 : v; }

// Height of the glyphs of one text line from `start` up to the next CR LF or the end.
KoInt32 LineHeight(KoLattice& glyph, const KoWChar* text, KoInt64 start, KoInt64 length) {
    KoInt32 height = 0;
    for (KoInt64 i = start; i < length; i++) {
        if (text[i] == 13 && i + 1 < length && text[i + 1] == 10) break;
        glyph.Set(0, 0, text[i]);
        if (glyph.GetHeight() > height) height = glyph.GetHeight();
    }
    return height;
}

// Float rounding keeps a circle's point within this many pixels of its exact place.
constexpr KoInt64 Slack = 1024;

// Calls f (k) for k = 0 .. last, or, for a target of that extent, only for the steps whose
// points centre + k or centre - k can land on it.
template <class F>
void ForSteps(KoInt64 last, bool clip, KoInt64 centre, KoInt64 extent, F&& f) {
    if (!clip) {
        for (KoInt64 k = 0; k <= last; k++) f(k);
        return;
    }
    KoInt64 a[2] = {-centre - Slack, centre - extent + 1 - Slack};
    KoInt64 b[2] = {extent - 1 - centre + Slack, centre + Slack};
    if (a[1] < a[0]) {
        std::swap(a[0], a[1]);
        std::swap(b[0], b[1]);
    }
    KoInt64 next = 0;  // the steps before it are done
    for (int i = 0; i < 2; i++) {
        KoInt64 end = std::min(b[i], last);
        for (KoInt64 k = std::max(a[i], next); k <= end; k++) f(k);
        next = std::max(next, end + 1);
    }
}

// KoMath::Sqrt (v) lies within these factors of the exact root for every float v >= 1 (its
// error repeats with every factor 4 of v, and a layer test checks one such period whole);
// Sqrt (0) is below 1e-19. They only decide which steps of a disc can be skipped, so they
// keep room to spare.
constexpr double SqrtBelow = 0.9999, SqrtAbove = 1.0018;

// The steps k = 0 .. last of a filled disc on a width x height target that add every pixel
// and every area end that all of them add. Each step depends on k only through float (k):
// its four bars stand in columns trunc (cx +- s), trunc (cx + k) and trunc (cx - k), the
// first two from row trunc (cy - k) to trunc (cy + k), the others from trunc (cy - s) to
// trunc (cy + s), where s = Sqrt (r * r - k * k). Clamped to the target, the rows of the
// first two grow with k and those of the others with s, so in any one column the largest
// k, or the largest s, covers the rest; and v = r * r - k * k never grows with k, so s is
// the same over each run of equal v. Since Sqrt is not monotone, the runs whose column can
// meet the target are found through the bounds above and their s is then read exactly.
class DiscSteps {
public:
    DiscSteps(float cx, float cy, float r, KoInt64 last, KoInt32 width)
        : cx(cx), cy(cy), r(r), last(last), width(width) {}

    // What step k computes; the disc's steps and the choice below share it, so that both
    // see the same floats.
    struct Step {
        float s;
        KoInt32 ym, yi, xm, xi;
    };
    Step At(KoInt64 k) const {
        float d = static_cast<float>(k), y = cy + d, x = cx + d;
        return {KoMath::Sqrt(r * r - d * d), TruncToInt(cy + (cy - y)), TruncToInt(y),
                TruncToInt(cx + (cx - x)), TruncToInt(x)};
    }

    std::vector<KoInt64> Chosen() const {
        // The first, the last (the ends of the bars in k) and one of largest s (the ends of
        // the bars in s) give the area.
        std::vector<KoInt64> chosen = {0, last, Widest(0, last)};
        if (width > 0) {
            BarsAcross(+1, chosen);
            BarsAcross(-1, chosen);
            BarsAlong(chosen);
        }
        std::sort(chosen.begin(), chosen.end());
        chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
        return chosen;
    }

private:
    float Under(KoInt64 k) const {
        float d = static_cast<float>(k);
        return r * r - d * d;
    }
    static double Below(float v) { return v >= 1.0f ? std::sqrt(double{v}) * SqrtBelow : 0.0; }
    static double Above(float v) {
        return v >= 1.0f ? std::sqrt(double{v}) * SqrtAbove : v > 0.0f ? SqrtAbove : 1e-9;
    }

    // The smallest k in lo .. hi where pred turns true (it stays true after), hi + 1 when
    // it never does.
    template <class P>
    static KoInt64 FirstWhere(KoInt64 lo, KoInt64 hi, P&& pred) {
        while (lo <= hi) {
            KoInt64 mid = lo + (hi - lo) / 2;
            if (pred(mid))
                hi = mid - 1;
            else
                lo = mid + 1;
        }
        return lo;
    }
    // The last step from k on whose key equals k's, for a key that never grows or never
    // falls with k.
    template <class Key>
    KoInt64 LastSame(KoInt64 k, Key&& key) const {
        auto v = key(k);
        KoInt64 known = k, stride = 1;
        while (known < last) {
            KoInt64 next = last - known > stride ? known + stride : last;
            if (key(next) != v)
                return FirstWhere(known + 1, next - 1, [&](KoInt64 j) { return key(j) != v; }) - 1;
            known = next;
            stride *= 2;
        }
        return last;
    }
    KoInt64 RunEnd(KoInt64 k) const {
        return LastSame(k, [this](KoInt64 j) { return Under(j); });
    }

    // A step of largest s among lo .. hi: runs are read while their bound could pass it.
    KoInt64 Widest(KoInt64 lo, KoInt64 hi) const {
        KoInt64 best = lo;
        float widest = KoMath::Sqrt(Under(lo));
        for (KoInt64 k = RunEnd(lo) + 1; k <= hi; k = RunEnd(k) + 1) {
            float v = Under(k);
            if (Above(v) <= widest) break;
            float s = KoMath::Sqrt(v);
            if (s > widest) {
                widest = s;
                best = k;
            }
        }
        return best;
    }

    // The bars in column trunc (cx + side * s): per column on the target, the last step of
    // the last run that lands there. Runs whose column surely lies past the far edge add
    // nothing; those surely clamped to column 0 are covered by the last of them.
    void BarsAcross(int side, std::vector<KoInt64>& chosen) const {
        const double far = width + 2.0, near = -2.0;
        // The column as the bound sees it, for the least (below) or the most s.
        auto column = [&](float v, bool most) {
            double s = most == (side > 0) ? Above(v) : Below(v);
            return double{cx} + side * s;
        };
        // With s falling along k, the side's columns move toward cx: the steps before the
        // band lie on one side of the target, those after it on the other.
        KoInt64 from = 0, to = last;
        if (side > 0) {
            from = FirstWhere(0, last, [&](KoInt64 k) { return column(Under(k), false) < far; });
            to = FirstWhere(from, last, [&](KoInt64 k) { return column(Under(k), true) <= near; }) -
                 1;
            if (to < last) chosen.push_back(last);
        } else {
            from = FirstWhere(0, last, [&](KoInt64 k) { return column(Under(k), true) > near; });
            to = FirstWhere(from, last, [&](KoInt64 k) { return column(Under(k), false) >= far; }) -
                 1;
            if (from > 0) chosen.push_back(from - 1);
        }
        std::vector<KoInt64> lastIn(static_cast<size_t>(width), -1);
        for (KoInt64 k = from; k <= to;) {
            KoInt64 end = std::min(RunEnd(k), to);
            float s = KoMath::Sqrt(Under(k));
            KoInt32 x = Clamp0(TruncToInt(side > 0 ? cx + s : cx - s));
            if (x < width) lastIn[static_cast<size_t>(x)] = end;
            k = end + 1;
        }
        for (KoInt64 k : lastIn)
            if (k >= 0) chosen.push_back(k);
    }

    // The bars in columns trunc (cx + k) and trunc (cx - k): every step whose column lies
    // on the target past column 0, and for column 0 the step of largest s among those
    // clamped there.
    void BarsAlong(std::vector<KoInt64>& chosen) const {
        auto xi = [this](KoInt64 k) { return At(k).xi; };
        auto xm = [this](KoInt64 k) { return At(k).xm; };
        auto each = [&](KoInt64 from, KoInt64 to) {
            auto d = [](KoInt64 k) { return static_cast<float>(k); };
            for (KoInt64 k = from; k <= to; k = LastSame(k, d) + 1) chosen.push_back(k);
        };
        KoInt64 c0 = FirstWhere(0, last, [&](KoInt64 k) { return xi(k) >= 1; });
        if (c0 > 0) chosen.push_back(Widest(0, c0 - 1));
        each(c0, FirstWhere(c0, last, [&](KoInt64 k) { return xi(k) >= width; }) - 1);
        KoInt64 d0 = FirstWhere(0, last, [&](KoInt64 k) { return xm(k) < width; });
        KoInt64 d1 = FirstWhere(d0, last, [&](KoInt64 k) { return xm(k) <= 0; });
        each(d0, d1 - 1);
        if (d1 <= last) chosen.push_back(Widest(d1, last));
    }

    float cx, cy, r;
    KoInt64 last;
    KoInt32 width;
};
}  // namespace

KoShape::KoShape() { Init(); }

KoShape::KoShape(KoString* text) {
    Init();
    Add(text);
}

KoShape::KoShape(bool duplicates) {
    Init();
    points->allowDuplicates = duplicates;
}

KoShape::KoShape(KoPointCollection* list) {
    Init();
    if (list) points->Append(list);
}

KoShape::KoShape(KoShape* other) {
    Init();
    if (!other) return;
    points->allowDuplicates = other->points->allowDuplicates;
    points->KoStack::Set(other->points);
    colors->KoStack::Set(other->colors);
    padded = other->padded;
    location->Set(other->location);
    if (KoRectangle* a = other->area) {
        IncludePoint(a->GetX(), a->GetY());
        IncludePoint(WrapAdd(a->GetX(), a->GetWidth()), WrapAdd(a->GetY(), a->GetHeight()));
    }
}

void KoShape::Init() {
    points = new KoPointCollection();
    colors = new KoCollection();
    location = new KoPoint();
    points->SetDisposable(GetObjectID(), false);
    colors->SetDisposable(GetObjectID(), false);
    location->SetDisposable(GetObjectID(), false);
}

KoShape::~KoShape() {
    GiveAreaBack();
    points->SetDisposable(GetObjectID(), true);
    colors->SetDisposable(GetObjectID(), true);
    location->SetDisposable(GetObjectID(), true);
    delete points;
    delete colors;
    delete location;
}

KoInt64 KoShape::GetType() const { return Type; }

void KoShape::GiveAreaBack() {
    if (!area) return;
    area->SetDisposable(GetObjectID(), true);
    KoGraphicsFactory::Recycle(&area);
}

void KoShape::ResetForPool() {
    Clear();
    padded = false;
    visible = true;
    points->allowDuplicates = true;
}

void KoShape::Clear() {
    points->Clear();
    colors->Clear();
    GiveAreaBack();
    location->Set(0, 0);
}

void KoShape::Set(KoPointCollection* list) {
    Clear();
    if (list) points->KoStack::Set(list);
}

void KoShape::IncludePoint(KoInt32 x, KoInt32 y) {
    if (!area) {
        area = KoGraphicsFactory::CreateRectangle();
        area->Set(x, y, 0, 0);
        area->filled = false;
        area->SetDisposable(GetObjectID(), false);
    }
    area->Include(x, y);
}

void KoShape::IncludeRect(KoInt32 x, KoInt32 y, KoInt32 w, KoInt32 h) {
    if (!area) {
        area = KoGraphicsFactory::CreateRectangle();
        area->Set(x, y, w, h);
        area->filled = false;
        area->SetDisposable(GetObjectID(), false);
        return;
    }
    area->Include(x, y, w, h);
}

void KoShape::ColorAfter(KoInt64 before, KoUInt32 color) {
    if (colors->Count() < before) {
        colors->NewLength(before, NoColor);
        padded = true;
    }
    colors->NewLength(before);
    colors->NewLength(points->Count(), color);
}

void KoShape::PadColorsForDrawing() {
    KoInt64 n = points->Count();
    if (colors->Count() >= n) return;
    colors->NewLength(n, NoColor);
    padded = true;
}

// Points ---------------------------------------------------------------------------------

void KoShape::Add(KoUInt64 packed) {
    IncludePoint(Low(packed), High(packed));
    points->Add(packed);
}

void KoShape::Add(KoPoint* p) {
    if (p) Add(p->ToUInt64());
}

void KoShape::Add(KoPoint* p, KoUInt32 color) {
    if (!p) return;
    KoInt64 before = points->Count();
    Add(p->ToUInt64());
    ColorAfter(before, color);
}

// Lines ----------------------------------------------------------------------------------

void KoShape::AddLine(KoInt32 x1, KoInt32 y1, KoInt32 x2, KoInt32 y2, Target target) {
    x1 = Clamp0(x1);
    y1 = Clamp0(y1);
    x2 = Clamp0(x2);
    y2 = Clamp0(y2);
    IncludePoint(x1, y1);
    IncludePoint(x2, y2);
    // The stepped coordinate past these cannot land on the target (none is negative here).
    const KoInt64 lastX = target.on ? target.width - 1 : INT64_MAX;
    const KoInt64 lastY = target.on ? target.height - 1 : INT64_MAX;
    float dx = static_cast<float>(x1 > x2 ? x1 - x2 : x2 - x1);
    float dy = static_cast<float>(y1 > y2 ? y1 - y2 : y2 - y1);
    if (x1 == x2) {
        KoInt32 lo = y1 < y2 ? y1 : y2, hi = y1 < y2 ? y2 : y1;
        KoInt64 end = x1 > lastX ? -1 : std::min<KoInt64>(hi, lastY);
        if (end < lo) return;
        points->Reserve(end - lo + 1);
        for (KoInt64 y = lo; y <= end; y++) points->Add(x1, static_cast<KoInt32>(y));
        return;
    }
    if (y1 == y2) {
        KoInt32 lo = x1 < x2 ? x1 : x2, hi = x1 < x2 ? x2 : x1;
        KoInt64 end = y1 > lastY ? -1 : std::min<KoInt64>(hi, lastX);
        if (end < lo) return;
        points->Reserve(end - lo + 1);
        for (KoInt64 x = lo; x <= end; x++) points->Add(static_cast<KoInt32>(x), y1);
        return;
    }
    float slope = static_cast<float>(y1 - y2) / static_cast<float>(x1 - x2);
    float b = static_cast<float>(y2) - slope * static_cast<float>(x2);
    if (dx >= dy) {
        KoInt64 lo = x1 < x2 ? x1 : x2;
        KoInt64 hi = std::min(lo + TruncToInt(dx), lastX);
        if (hi < lo) return;
        points->Reserve(hi - lo + 1);
        for (KoInt64 x = lo; x <= hi; x++)
            points->Add(static_cast<KoInt32>(x), TruncToInt(static_cast<float>(x) * slope + b));
    } else {
        KoInt64 lo = y1 < y2 ? y1 : y2;
        KoInt64 hi = std::min(lo + TruncToInt(dy), lastY);
        if (hi < lo) return;
        points->Reserve(hi - lo + 1);
        for (KoInt64 y = lo; y <= hi; y++)
            points->Add(TruncToInt((static_cast<float>(y) - b) / slope), static_cast<KoInt32>(y));
    }
}

void KoShape::AddLineAcross(KoInt32 x1, KoInt32 y1, KoInt32 x2, KoInt32 y2, KoInt32 w, KoInt32 h) {
    x1 = Clamp0(x1);
    y1 = Clamp0(y1);
    x2 = Clamp0(x2);
    y2 = Clamp0(y2);
    w = Clamp0(w);
    h = Clamp0(h);
    IncludePoint(0, 0);
    IncludePoint(w - 1, h - 1);
    if (x1 == x2) {
        points->Reserve(static_cast<KoInt64>(h) + 1);
        for (KoInt64 y = 0; y <= h; y++) points->AppendRaw(Pack(x1, static_cast<KoInt32>(y)));
        return;
    }
    if (y1 == y2) {
        points->Reserve(static_cast<KoInt64>(w) + 1);
        for (KoInt64 x = 0; x <= w; x++) points->AppendRaw(Pack(static_cast<KoInt32>(x), y1));
        return;
    }
    float dx = static_cast<float>(x1 > x2 ? x1 - x2 : x2 - x1);
    float dy = static_cast<float>(y1 > y2 ? y1 - y2 : y2 - y1);
    float slope = static_cast<float>(y1 - y2) / static_cast<float>(x1 - x2);
    float b = static_cast<float>(y2) - slope * static_cast<float>(x2);
    if (dx >= dy) {
        points->Reserve(static_cast<KoInt64>(w) + 1);
        for (KoInt64 x = 0; x <= w; x++)
            points->AppendRaw(
                Pack(static_cast<KoInt32>(x), TruncToInt(static_cast<float>(x) * slope + b)));
    } else {
        points->Reserve(static_cast<KoInt64>(h) + 1);
        for (KoInt64 y = 0; y <= h; y++)
            points->AppendRaw(
                Pack(TruncToInt((static_cast<float>(y) - b) / slope), static_cast<KoInt32>(y)));
    }
}

void KoShape::Add(KoLine* line) {
    if (line) AddLine(line->GetX1(), line->GetY1(), line->GetX2(), line->GetY2());
}

void KoShape::Add(KoLine* line, KoUInt32 color) {
    if (!line) return;
    KoInt64 before = points->Count();
    Add(line);
    ColorAfter(before, color);
}

void KoShape::Add(KoLine* line, KoSize* size) {
    if (!line || !size) return;
    AddLineAcross(line->GetX1(), line->GetY1(), line->GetX2(), line->GetY2(), size->GetWidth(),
                  size->GetHeight());
}

void KoShape::Add(KoCrossMark* mark) {
    if (!mark) return;
    Add(mark->GetFirstLine());
    Add(mark->GetSecondLine());
}

void KoShape::Add(KoCrossMark* mark, KoUInt32 color) {
    if (!mark) return;
    KoInt64 before = points->Count();
    Add(mark);
    ColorAfter(before, color);
}

// Rectangles and circles -----------------------------------------------------------------

void KoShape::AddRectangle(KoInt32 x, KoInt32 y, KoInt32 w, KoInt32 h, bool fill, Target target) {
    if (!fill) {
        KoInt32 x2 = WrapSub(WrapAdd(x, w), 1), y2 = WrapSub(WrapAdd(y, h), 1);
        AddLine(x, y, x2, y, target);
        AddLine(x2, y, x2, y2, target);
        AddLine(x2, y2, x, y2, target);
        AddLine(x, y2, x, y, target);
        return;
    }
    if (w <= 0 || h <= 0) return;
    IncludeRect(x, y, w, h);
    // Columns [c0, c1) and rows [r0, r1) of the rectangle; a coordinate that wraps past the
    // top of the range turns negative, off every target.
    KoInt64 c0 = 0, c1 = w, r0 = 0, r1 = h;
    if (target.on) {
        c0 = std::max<KoInt64>(0, -static_cast<KoInt64>(x));
        c1 = std::min<KoInt64>(w, target.width - x);
        r0 = std::max<KoInt64>(0, -static_cast<KoInt64>(y));
        r1 = std::min<KoInt64>(h, target.height - y);
        if (c1 <= c0 || r1 <= r0) return;
    }
    points->Reserve((c1 - c0) * (r1 - r0));
    for (KoInt64 r = r0; r < r1; r++)
        for (KoInt64 c = c0; c < c1; c++)
            points->AppendRaw(
                Pack(WrapAdd(x, static_cast<KoInt32>(c)), WrapAdd(y, static_cast<KoInt32>(r))));
}

void KoShape::Add(KoRectangle* r) {
    if (r) AddRectangle(r->GetX(), r->GetY(), r->GetWidth(), r->GetHeight(), r->filled);
}

void KoShape::Add(KoRectangle* r, KoUInt32 color) {
    if (r) Add(r, color, r->filled);
}

void KoShape::Add(KoRectangle* r, KoUInt32 color, bool fill) {
    if (!r) return;
    KoInt64 before = points->Count();
    AddRectangle(r->GetX(), r->GetY(), r->GetWidth(), r->GetHeight(), fill);
    ColorAfter(before, color);
}

void KoShape::AddCircle(KoInt32 icx, KoInt32 icy, KoInt32 ir, bool fill, Target target) {
    float cx = static_cast<float>(icx), cy = static_cast<float>(icy), r = static_cast<float>(ir);
    auto s = [r](float d) { return KoMath::Sqrt(r * r - d * d); };
    IncludePoint(TruncToInt(cx - r - 1.0f), TruncToInt(cy - r - 1.0f));
    IncludePoint(TruncToInt(cx + r + 1.0f), TruncToInt(cy + r + 1.0f));
    if (ir < 0) return;
    // The steps are counted: past 2^24 adding 1.0 no longer moves a float.
    const KoInt64 last = ir;
    if (!fill) {
        ForSteps(last, target.on, icy, target.height, [&](KoInt64 k) {
            float y = cy + static_cast<float>(k), sd = s(static_cast<float>(k));
            KoInt32 ym = TruncToInt(cy + (cy - y)), yi = TruncToInt(y);
            KoInt32 right = TruncToInt(cx + sd), left = TruncToInt(cx - sd);
            points->Add(right, ym);
            points->Add(right, yi);
            points->Add(left, yi);
            points->Add(left, ym);
        });
        ForSteps(last, target.on, icx, target.width, [&](KoInt64 k) {
            float x = cx + static_cast<float>(k), sd = s(static_cast<float>(k));
            KoInt32 xm = TruncToInt(cx + (cx - x)), xi = TruncToInt(x);
            KoInt32 below = TruncToInt(cy + sd), above = TruncToInt(cy - sd);
            points->Add(xi, below);
            points->Add(xi, above);
            points->Add(xm, above);
            points->Add(xm, below);
        });
        return;
    }
    // On a target, a bar that lies inside the last one its side made in the same column adds
    // no pixel: only its ends go into the area.
    struct Bar {
        KoInt64 column = -1, top = 0, bottom = -1;
    };
    Bar lastBar[4];
    auto bar = [&](KoInt32 x, KoInt32 ya, KoInt32 yb, Bar& previous) {
        if (!target.on) return AddLine(x, ya, x, yb);
        x = Clamp0(x);
        ya = Clamp0(ya);
        yb = Clamp0(yb);
        IncludePoint(x, ya);
        IncludePoint(x, yb);
        KoInt64 top = std::min(ya, yb);
        KoInt64 bottom = std::min<KoInt64>(std::max(ya, yb), target.height - 1);
        if (x >= target.width || bottom < top) return;
        if (x == previous.column && top >= previous.top && bottom <= previous.bottom) return;
        previous = {x, top, bottom};
        points->Reserve(bottom - top + 1);
        for (KoInt64 row = top; row <= bottom; row++) points->Add(x, static_cast<KoInt32>(row));
    };
    DiscSteps steps(cx, cy, r, last, target.width);
    auto step = [&](KoInt64 k) {
        DiscSteps::Step at = steps.At(k);
        bar(TruncToInt(cx + at.s), at.ym, at.yi, lastBar[0]);
        bar(TruncToInt(cx - at.s), at.yi, at.ym, lastBar[1]);
        bar(at.xi, TruncToInt(cy + at.s), TruncToInt(cy - at.s), lastBar[2]);
        bar(at.xm, TruncToInt(cy - at.s), TruncToInt(cy + at.s), lastBar[3]);
    };
    // A disc with fewer steps than the target is wide and high is drawn step by step; a
    // larger one only where its steps can show, so its cost follows the target's size.
    if (!target.on || last <= static_cast<KoInt64>(target.width) + target.height) {
        for (KoInt64 k = 0; k <= last; k++) step(k);
        return;
    }
    for (KoInt64 k : steps.Chosen()) step(k);
}

void KoShape::Add(KoCircle* c) {
    if (c) AddCircle(c->GetX(), c->GetY(), c->GetRadius(), c->filled);
}

void KoShape::Add(KoCircle* c, KoUInt32 color) {
    if (!c) return;
    KoInt64 before = points->Count();
    Add(c);
    ColorAfter(before, color);
}

// Glyphs and texts -----------------------------------------------------------------------

void KoShape::Add(KoLattice* glyph) {
    if (!glyph) return;
    KoInt32 w = glyph->GetWidth(), h = glyph->GetHeight();
    if (w < 1 || w > 32 || h < 1 || h > 32) return;
    KoInt32 x0 = glyph->GetLocation()->GetX(), y0 = glyph->GetLocation()->GetY();
    IncludePoint(x0, y0);
    IncludePoint(WrapAdd(x0, w), WrapAdd(y0, h));
    if (glyph->GetCenterLine() != 0) y0 = WrapSub(glyph->GetCenterLine(), h >> 1);
    // Last dot first; each dot one pixel right of and below the location.
    for (KoInt32 i = h - 1; i >= 0; i--)
        for (KoInt32 j = w - 1; j >= 0; j--)
            if (glyph->GetDot(i * w + j)) points->Add(WrapAdd(x0, j + 1), WrapAdd(y0, i + 1));
}

void KoShape::Add(KoLattice* glyph, KoUInt32 color) {
    if (!glyph) return;
    KoInt64 before = points->Count();
    Add(glyph);
    ColorAfter(before, color);
}

void KoShape::AddText(KoInt32 x, KoInt32 y, const KoWChar* text, KoInt64 length) {
    if (!text || length <= 0) return;
    points->allowDuplicates = true;
    KoLattice glyph(0, 0, 0);
    glyph.keepsFont = true;  // a font switched meanwhile comes at the next text
    KoInt32 penX = x, penY = y;
    KoInt32 lineHeight = LineHeight(glyph, text, 0, length);
    for (KoInt64 i = 0; i < length; i++) {
        // A lone CR or LF is an ordinary character: it has no glyph and draws the missing one.
        if (text[i] == 13 && i + 1 < length && text[i + 1] == 10) {
            penX = x;
            penY = WrapAdd(penY, lineHeight + 3);
            i++;
            lineHeight = LineHeight(glyph, text, i + 1, length);
            continue;
        }
        glyph.Set(penX, penY, text[i]);
        glyph.SetCenterLine(WrapAdd(penY, lineHeight >> 1));
        penX = WrapAdd(penX, glyph.GetWidth() + 1);
        Add(&glyph);
    }
}

void KoShape::Add(KoInt32 x, KoInt32 y, KoString* text) {
    if (text) AddText(x, y, text->GetPointer(), text->GetLength());
}

void KoShape::Add(KoInt32 x, KoInt32 y, KoString* text, KoUInt32 color) {
    if (!text) return;
    KoInt64 before = points->Count();
    Add(x, y, text);
    ColorAfter(before, color);
}

void KoShape::Add(KoString* text) { Add(0, 0, text); }
void KoShape::Add(KoString* text, KoUInt32 color) { Add(0, 0, text, color); }

// Other shapes ---------------------------------------------------------------------------

void KoShape::Add(KoShape* other) {
    if (!other) return;
    if (other == this) {
        KoShape* copy = KoGraphicsFactory::CreateShape();
        copy->points->allowDuplicates = true;
        copy->points->KoStack::Set(points);
        copy->colors->KoStack::Set(colors);
        if (area)
            copy->IncludeRect(area->GetX(), area->GetY(), area->GetWidth(), area->GetHeight());
        Add(copy);
        KoGraphicsFactory::Recycle(&copy);
        return;
    }
    if (other->colors->Count() > 0) {
        if (colors->Count() < points->Count()) colors->NewLength(points->Count(), NoColor);
        colors->Append(other->colors);
    }
    points->Append(other->points);
    if (KoRectangle* a = other->area) {
        IncludePoint(a->GetX(), a->GetY());
        IncludePoint(WrapAdd(a->GetX(), a->GetWidth()), WrapAdd(a->GetY(), a->GetHeight()));
    }
}

// Editing and placing --------------------------------------------------------------------

void KoShape::Fill(KoUInt32 color) {
    colors->Clear();
    colors->NewLength(points->Count(), color);
}

void KoShape::RemovePoint(KoInt64 index) { points->RemoveElement(index); }

void KoShape::SetLocation(KoInt32 x, KoInt32 y) { location->Set(x, y); }
void KoShape::SetLocation(KoPoint* p) {
    if (p) location->Set(p);
}

void KoShape::MoveTo(KoInt32 x, KoInt32 y) {
    KoInt32 dx = WrapSub(x, location->GetX()), dy = WrapSub(y, location->GetY());
    KoInt64 n = points->Count();
    for (KoInt64 i = 0; i < n; i++) {
        KoUInt64 p = points->GetElement(i);
        points->KoCollection::SetElement(i, Pack(WrapAdd(Low(p), dx), WrapAdd(High(p), dy)));
    }
    location->Set(x, y);
    if (area) area->SetLocation(WrapAdd(area->GetX(), dx), WrapAdd(area->GetY(), dy));
}

void KoShape::MoveTo(KoPoint* p) {
    if (p) MoveTo(p->GetX(), p->GetY());
}

void KoShape::Center(KoRectangle* r) {
    if (!area || !r) return;
    MoveTo(WrapAdd(r->GetX(), WrapSub(r->GetWidth(), area->GetWidth()) >> 1),
           WrapAdd(r->GetY(), WrapSub(r->GetHeight(), area->GetHeight()) >> 1));
}

void KoShape::MoveToCenterOf(KoRectangle* r) {
    if (!area || !r) return;
    KoInt32 rcx = WrapAdd(r->GetX(), r->GetWidth() >> 1);
    KoInt32 rcy = WrapAdd(r->GetY(), r->GetHeight() >> 1);
    KoInt32 acx = WrapAdd(area->GetX(), area->GetWidth() >> 1);
    KoInt32 acy = WrapAdd(area->GetY(), area->GetHeight() >> 1);
    MoveTo(WrapAdd(area->GetX(), WrapSub(rcx, acx)), WrapAdd(area->GetY(), WrapSub(rcy, acy)));
}

KoInt32 KoShape::GetWidth() const { return area ? area->GetWidth() : 0; }
KoInt32 KoShape::GetHeight() const { return area ? area->GetHeight() : 0; }

void KoShape::Recycle(KoRectangle** r) {
    if (!r || !*r) return KorvaAssert(false);
    if (*r == area) *r = nullptr;
}

void KoShape::Recycle(KoShape** s) { KoGraphicsFactory::Recycle(s); }

KoShape* KoShape::Intersection(KoShape* a, KoShape* b) {
    KoShape* result = KoGraphicsFactory::CreateShape();
    if (a && b) KoPointCollection::Intersection(result->points, a->points, b->points);
    return result;
}

KoShape* KoShape::Union(KoShape* a, KoShape* b) {
    KoShape* result = KoGraphicsFactory::CreateShape();
    KoPointCollection::Union(result->points, a ? a->points : nullptr, b ? b->points : nullptr);
    return result;
}

KoInt32 KoShape::MinDistancePoint(KoPoint* p) {
    KoInt64 n = points->Count();
    if (n == 0) throw KoExceptionFactory::CreateException(KoExceptionCode::MemoryInaccessible);
    KoInt32 best = 0;
    float bestDistance = 0;
    for (KoInt64 i = 0; i < n; i++) {
        KoUInt64 v = points->GetElement(i);
        float d = KoMath::GetDistanceFromPointToPoint(Low(v), High(v), p->GetX(), p->GetY());
        if (i == 0 || d < bestDistance) {
            best = static_cast<KoInt32>(i);
            bestDistance = d;
        }
    }
    return best;
}

// Drawing on a target ---------------------------------------------------------------------

void KoShapeClipper::Add(KoShape* shape, KoLine* line, KoInt32 width, KoInt32 height) {
    if (shape && line)
        shape->AddLine(line->GetX1(), line->GetY1(), line->GetX2(), line->GetY2(),
                       {true, width, height});
}

void KoShapeClipper::Add(KoShape* shape, KoRectangle* r, KoInt32 width, KoInt32 height) {
    if (shape && r)
        shape->AddRectangle(r->GetX(), r->GetY(), r->GetWidth(), r->GetHeight(), r->filled,
                            {true, width, height});
}

void KoShapeClipper::Add(KoShape* shape, KoCircle* c, KoInt32 width, KoInt32 height) {
    if (shape && c)
        shape->AddCircle(c->GetX(), c->GetY(), c->GetRadius(), c->filled, {true, width, height});
}

void KoShapeClipper::Add(KoShape* shape, KoCrossMark* mark, KoInt32 width, KoInt32 height) {
    if (!shape || !mark) return;
    Add(shape, mark->GetFirstLine(), width, height);
    Add(shape, mark->GetSecondLine(), width, height);
}

void KoShapeClipper::Add(KoShape* shape, KoCrossMark* mark, KoUInt32 color, KoInt32 width,
                         KoInt32 height) {
    if (!shape || !mark) return;
    KoInt64 before = shape->points->Count();
    Add(shape, mark, width, height);
    shape->ColorAfter(before, color);
}
