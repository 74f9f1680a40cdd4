/*
 * Blends a list of colours along a bar, either for one distance (GetColor) or as a shape of lines
 * handed to the target in a single call (Draw). Both rely on Step for the segment length, where 0
 * means there is nothing to blend. GetColor works out its blend directly from the distance, while
 * Draw adds a fixed increment per line.
 */
#include "korva/graphics/ko_color_palette.h"

#include <cstdlib>
#include <memory>

#include "korva/core/ko_collection.h"
#include "korva/graphics/ko_graphics.h"
#include "korva/graphics/ko_line.h"
#include "korva/graphics/ko_point.h"
#include "korva/graphics/ko_raster_internal.h"
#include "korva/graphics/ko_shape.h"

using namespace korva;

const KoInt64 KoColorPalette::Type = 0x81ffff7;

namespace {

KoUInt32 Red(KoUInt32 c) { return (c >> 16) & 255; }
KoUInt32 Green(KoUInt32 c) { return (c >> 8) & 255; }
KoUInt32 Blue(KoUInt32 c) { return c & 255; }

// The mask keeps a channel from spilling into its neighbour, but it wraps and does not clamp: a
// truncated 256 would become 0.
KoUInt32 Opaque(float r, float g, float b) {
    auto low8 = [](float v) { return static_cast<KoUInt32>(TruncToInt(v)) & 255; };
    return 0xFF000000u | low8(r) << 16 | low8(g) << 8 | low8(b);
}

}  // namespace

KoColorPalette::KoColorPalette(KoCollection* c, KoInt32 x, KoInt32 y, KoInt32 w, KoInt32 h) {
    Init(c, x, y, w, h);
}

KoColorPalette::KoColorPalette(KoCollection* c, KoPoint* o, KoSize* s) {
    // A null size becomes 0 by 0, which makes Step 0, so nothing is drawn.
    Init(c, o ? o->GetX() : 0, o ? o->GetY() : 0, s ? s->GetWidth() : 0, s ? s->GetHeight() : 0);
}

void KoColorPalette::Init(KoCollection* c, KoInt32 x, KoInt32 y, KoInt32 w, KoInt32 h) {
    size = new KoSize(w, h);
    origin = new KoPoint(x, y);
    // The destructor sets both flags back to true with the same id before it deletes the objects.
    size->SetDisposable(GetObjectID(), false);
    origin->SetDisposable(GetObjectID(), false);
    colors = new KoCollection();
    if (c) colors->Append(c);
}

KoColorPalette::~KoColorPalette() {
    size->SetDisposable(GetObjectID(), true);
    origin->SetDisposable(GetObjectID(), true);
    delete size;
    delete origin;
    delete colors;
}

KoInt64 KoColorPalette::GetType() const { return Type; }

KoUInt32 KoColorPalette::ColorAt(KoInt64 i) { return static_cast<KoUInt32>(colors->GetElement(i)); }

KoUInt32 KoColorPalette::Step() const {
    KoInt64 n = colors->Count();
    // Also keeps the divisor n - 1 below from being zero.
    if (n < 2) return 0;
    KoInt64 w = std::llabs(size->GetWidth()), h = std::llabs(size->GetHeight());
    KoInt64 longer = h > w ? h : w;
    return static_cast<KoUInt32>(longer / (n - 1));
}

KoUInt32 KoColorPalette::GetColor(KoInt32 value) {
    KoInt64 n = colors->Count();
    if (n == 0) return 0;
    KoUInt32 step = Step();
    // Must come before the division and remainder by step.
    if (step == 0) return ColorAt(n - 1);
    KoUInt32 v = value < 0 ? 0 : static_cast<KoUInt32>(value);
    KoInt64 seg = v / step, r = v % step;
    // Segment seg needs colours seg and seg + 1. With 3 colours over 100 pixels step is 50: value
    // 75 gives seg 1, halfway to the last colour, and value 100 gives seg 2, which has no end
    // colour.
    if (seg + 2 > n) return ColorAt(n - 1);
    KoUInt32 c0 = ColorAt(seg), c1 = ColorAt(seg + 1);
    auto channel = [&](KoUInt32 a, KoUInt32 b) {
        // Signed, so that a falling channel gets a negative delta: 200 to 100 at r 25 of step 50
        // gives 150.
        float delta = static_cast<float>(static_cast<KoInt32>(b) - static_cast<KoInt32>(a));
        return static_cast<float>(a) + delta / static_cast<float>(step) * static_cast<float>(r);
    };
    return Opaque(channel(Red(c0), Red(c1)), channel(Green(c0), Green(c1)),
                  channel(Blue(c0), Blue(c1)));
}

void KoColorPalette::Draw(KoGraphics* target) {
    KoUInt32 step = Step();
    if (!target || step == 0) return;
    const KoInt32 x = origin->GetX(), y = origin->GetY();
    const KoInt32 w = size->GetWidth(), h = size->GetHeight();
    const bool tall = h > w;
    auto shape = std::make_unique<KoShape>();
    KoLine line;
    KoInt32 k = 0;
    for (KoInt64 i = 1; i < colors->Count(); i++) {
        KoUInt32 from = ColorAt(i - 1), to = ColorAt(i);
        auto delta = [&](KoUInt32 a, KoUInt32 b) {
            return static_cast<float>(static_cast<KoInt32>(b) - static_cast<KoInt32>(a)) /
                   static_cast<float>(step);
        };
        float r = static_cast<float>(Red(from)), g = static_cast<float>(Green(from)),
              b = static_cast<float>(Blue(from));
        const float dr = delta(Red(from), Red(to)), dg = delta(Green(from), Green(to)),
                    db = delta(Blue(from), Blue(to));
        // s restarts with each segment while k runs on as the position along the bar. In total (n
        // - 1) * step lines are made, so 3 colours over 101 pixels give 100 lines.
        for (KoUInt32 s = 0; s < step; s++, k++) {
            r += dr;
            g += dg;
            b += db;
            if (tall)
                line.Set(x, WrapAdd(y, k), WrapAdd(x, w), WrapAdd(y, k));
            else
                line.Set(WrapAdd(x, k), y, WrapAdd(x, k), WrapAdd(y, h));
            shape->Add(&line, Opaque(r, g, b));
        }
    }
    target->Draw(shape.get());
}
