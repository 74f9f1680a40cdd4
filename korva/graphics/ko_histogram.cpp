/*
 * Draws charts by gathering lines and texts in a temporary KoShape, filling it with one colour and
 * drawing it on the borrowed layer in one go; the palette form of DrawData sets single pixels
 * instead. Everything is placed relative to the locked origin, with rows growing downwards and
 * values upwards. The one-colour DrawData keeps a copy of its bytes, which GetValue reads later,
 * so a value appears only after such a call. Without a target the drawing calls do nothing.
 */
#include "korva/graphics/ko_histogram.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "korva/core/ko_data.h"
#include "korva/core/ko_string.h"
#include "korva/graphics/ko_color_palette.h"
#include "korva/graphics/ko_graphics.h"
#include "korva/graphics/ko_line.h"
#include "korva/graphics/ko_raster_internal.h"
#include "korva/graphics/ko_rectangle.h"
#include "korva/graphics/ko_shape.h"
#include "korva/graphics/ko_shape_internal.h"

using namespace korva;

const KoInt64 KoHistogram::Type = 0x81ffff8;

namespace {

constexpr KoUInt32 BarColor = 0xFF00DC00;
constexpr KoUInt32 PointColor = 0xFF008F00;
// Scale takes its colour as a signed number, and this one has the top bit set, hence the cast;
// Scale casts the same bits back before filling.
constexpr KoInt32 DefaultScaleColor = static_cast<KoInt32>(0x8F005F00);

void AddLine(KoShape* s, KoInt32 x1, KoInt32 y1, KoInt32 x2, KoInt32 y2) {
    KoLine line(x1, y1, x2, y2);
    s->Add(&line);
}

// The sign is passed apart from the number, so callers can count labels upwards from 1 on both
// sides of the origin.
void AddText(KoShape* s, KoInt32 x, KoInt32 y, KoInt64 n, bool minus) {
    KoString text;
    if (minus) text.Append("-");
    text.Append(n);
    s->Add(x, y, &text);
}

// Decimal digits of a number that is not negative: 7 gives 1, 42 gives 2. Scale uses it to place
// labels left of the axis.
KoInt32 Digits(KoInt64 k) {
    KoInt32 d = 1;
    while (k >= 10) {
        k /= 10;
        d++;
    }
    return d;
}

}  // namespace

// A null origin stands for (0, 0).
KoHistogram::KoHistogram(KoGraphics* t, KoPoint* o)
    : KoHistogram(t, o ? o->GetX() : 0, o ? o->GetY() : 0) {}

// The origin is locked under this object's ID, since GetOrigin hands the pointer out while the
// histogram still owns it.
KoHistogram::KoHistogram(KoGraphics* t, KoInt32 x, KoInt32 y)
    : origin(new KoPoint(x, y)), target(t) {
    origin->SetDisposable(GetObjectID(), false);
}

// The lock has to be lifted with the same ID before the origin is deleted. The target is borrowed
// and left alone.
KoHistogram::~KoHistogram() {
    origin->SetDisposable(GetObjectID(), true);
    delete origin;
    delete data;
}

KoInt64 KoHistogram::GetType() const { return Type; }

void KoHistogram::DrawData(KoData* bytes) { DrawData(bytes, true); }

// The kept copy is replaced even without a target. Null bytes clear it, yet the grid and scale are
// still drawn when table is set.
void KoHistogram::DrawData(KoData* bytes, bool table) {
    delete data;
    data = bytes ? new KoData(bytes) : nullptr;
    if (!target) return;
    // The table goes first so that the bars are painted over it.
    if (table) {
        Grid(16, 0xFF002000);
        target->SetColor(0, 96, 0);
        Scale(16);
    }
    if (!data) return;
    const KoInt32 ox = origin->GetX(), oy = origin->GetY();
    const KoInt32 w = target->GetWidth(), h = target->GetHeight();
    const KoInt64 n = data->GetSize();
    const auto* b = static_cast<const KoByte*>(data->GetPointer());
    auto column = [ox](KoInt64 i) { return static_cast<KoInt32>(ox + 1 + i); };
    // The row where bar i ends, cut at the layer's upper edge: with the origin at row 150, byte
    // 200 would end at -50 and gives 0.
    auto top = [oy, b](KoInt64 i) { return std::max(WrapSub(oy, b[i]), 0); };
    // Bars left of the layer all land on column 0 (lines start at 0), and each holds the
    // origin's row: the lowest and the highest reaching of them cover all the others.
    KoInt64 low = -1, high = -1;
    // low becomes the bar with the smallest end row (the tallest) and high the one with the
    // greatest (the shortest); of equal bars the first stays. Both remain -1 when no bar falls on
    // column 0 or left of it.
    for (KoInt64 i = 0; i + 2 < n; i++) {
        if (column(i) > 0) continue;
        if (low < 0 || top(i) < top(low)) low = i;
        if (high < 0 || top(i) > top(high)) high = i;
    }
    auto shape = std::make_unique<KoShape>();
    KoLine line;
    // Byte i at ox + 1 + i while that is left of ox + n - 1: the last two bytes stay out.
    // Bars are made only where the layer shows them; the rest only widen the area.
    for (KoInt64 i = 0; i + 2 < n; i++) {
        // With the origin at (10, 100), the bytes 5, 20, 7, 9 give two bars: column 11 from row
        // 100 to 95 and column 12 from row 100 to 80.
        KoInt32 x = column(i);
        if (x <= 0 && i != low && i != high) continue;
        line.Set(x, oy, x, WrapSub(oy, b[i]));
        KoShapeClipper::Add(shape.get(), &line, w, h);
    }
    // One Fill after all lines are in gives every bar the same colour.
    shape->Fill(BarColor);
    target->Draw(shape.get());
}

// Heights start at 1, so the origin's row stays free and a byte of 0 paints nothing; byte 3 paints
// the three rows above the origin in palette colours 1, 2 and 3. The bytes kept for GetValue stay
// those of the last one-colour call.
void KoHistogram::DrawData(KoData* bytes, KoColorPalette* palette) {
    if (!target || !bytes || !palette) return;
    const KoInt32 ox = origin->GetX(), oy = origin->GetY();
    const KoInt32 w = target->GetWidth(), rows = target->GetHeight();
    const KoInt64 n = bytes->GetSize();
    const auto* b = static_cast<const KoByte*>(bytes->GetPointer());
    // Pixels off the layer record and paint nothing: only those on it are set.
    for (KoInt64 i = 0; i + 2 < n; i++) {
        auto x = static_cast<KoInt32>(ox + 1 + i);
        if (x < 0 || x >= w) continue;
        for (KoInt32 h = 1; h <= b[i]; h++) {
            KoInt32 y = WrapSub(oy, h);
            if (y >= 0 && y < rows) target->SetPixel(x, y, palette->GetColor(h));
        }
    }
}

// The fill wipes the layer, so it has to come before the grid and scale.
void KoHistogram::DrawTable() {
    if (!target) return;
    target->Fill(0, 0, 0);
    Grid(16, 0xFF002000);
    target->SetColor(0, 96, 0);
    Scale(origin, 16, false, false);
}

void KoHistogram::Grid() { Grid(30, 0x5F003F00); }
void KoHistogram::Grid(KoInt32 step) { Grid(step, 0x5F003F00); }

// Lines run outwards from the origin in both directions, starting one step away, so of the axes
// only the crossing point is marked. Origin column 10, step 16 and width 50 give columns 26 and
// 42, and none to the left. The counters have 64 bits so that adding a step near the 32-bit limit
// cannot overflow.
void KoHistogram::Grid(KoInt32 step, KoUInt32 color) {
    if (!target || step < 1) return;
    const KoInt64 ox = origin->GetX(), oy = origin->GetY();
    const KoInt32 w = target->GetWidth(), h = target->GetHeight();
    auto shape = std::make_unique<KoShape>();
    shape->Add(origin);
    for (KoInt64 x = ox + step; x <= w; x += step)
        AddLine(shape.get(), static_cast<KoInt32>(x), 0, static_cast<KoInt32>(x), h);
    for (KoInt64 x = ox - step; x >= 0; x -= step)
        AddLine(shape.get(), static_cast<KoInt32>(x), 0, static_cast<KoInt32>(x), h);
    for (KoInt64 y = oy + step; y <= h; y += step)
        AddLine(shape.get(), 0, static_cast<KoInt32>(y), w, static_cast<KoInt32>(y));
    for (KoInt64 y = oy - step; y >= 0; y -= step)
        AddLine(shape.get(), 0, static_cast<KoInt32>(y), w, static_cast<KoInt32>(y));
    shape->Fill(color);
    target->Draw(shape.get());
}

void KoHistogram::Scale() { Scale(origin, 30, false, false, DefaultScaleColor); }
void KoHistogram::Scale(KoPoint* p) { Scale(p, 30, false, false, DefaultScaleColor); }
void KoHistogram::Scale(KoInt32 step) { Scale(origin, step, false, false, DefaultScaleColor); }

void KoHistogram::Scale(KoPoint* p, KoInt32 step, bool xLabels, bool yLabels) {
    Scale(p, step, xLabels, yLabels, DefaultScaleColor);
}

// p may differ from the origin; ticks and labels then count from p. A null p draws nothing.
void KoHistogram::Scale(KoPoint* p, KoInt32 step, bool xLabels, bool yLabels, KoInt32 color) {
    if (!target || !p || step < 1) return;
    const KoInt64 px = p->GetX(), py = p->GetY();
    const KoInt32 w = target->GetWidth(), h = target->GetHeight();
    const auto x32 = [](KoInt64 v) { return static_cast<KoInt32>(v); };
    auto shape = std::make_unique<KoShape>();
    shape->Add(p);
    // A 3 by 3 box centred on p marks the crossing.
    KoRectangle box(x32(px - 1), x32(py - 1), 3, 3);
    shape->Add(&box);
    AddLine(shape.get(), 0, x32(py), w, x32(py));
    AddLine(shape.get(), x32(px), 0, x32(px), h);
    // Each tick spans one pixel on either side of its axis.
    for (KoInt64 x = px + step; x <= w; x += step)
        AddLine(shape.get(), x32(x), x32(py - 1), x32(x), x32(py + 1));
    for (KoInt64 x = px - step; x >= 0; x -= step)
        AddLine(shape.get(), x32(x), x32(py - 1), x32(x), x32(py + 1));
    for (KoInt64 y = py + step; y <= h; y += step)
        AddLine(shape.get(), x32(px - 1), x32(y), x32(px + 1), x32(y));
    for (KoInt64 y = py - step; y >= 0; y -= step)
        AddLine(shape.get(), x32(px - 1), x32(y), x32(px + 1), x32(y));
    shape->Fill(static_cast<KoUInt32>(color));
    target->Draw(shape.get());

    // Labels in the layer's current colour: a shape without colours of its own.
    if (!xLabels && !yLabels) return;
    auto labels = std::make_unique<KoShape>();
    KoString o("O");
    labels->Add(x32(px - 7), x32(py + 5), &o);
    if (xLabels) {
        // k numbers the ticks and restarts for each side: with p at column 100 and step 30, 130 is
        // labelled 1, 160 is 2 and 70 is -1.
        KoInt64 k = 1;
        for (KoInt64 x = px + step; x <= w; x += step, k++)
            AddText(labels.get(), x32(x), x32(py + 5), k, false);
        k = 1;
        for (KoInt64 x = px - step; x >= 0; x -= step, k++)
            AddText(labels.get(), x32(x), x32(py + 5), k, true);
    }
    // Rows above p count as positive. Each label moves left by 5 pixels per character, the minus
    // sign included, plus 5 more: 12 starts at px - 15 and -12 at px - 20.
    if (yLabels) {
        KoInt64 k = 1;
        for (KoInt64 y = py - step; y >= 0; y -= step, k++)
            AddText(labels.get(), x32(px - 5 * Digits(k) - 5), x32(y), k, false);
        k = 1;
        for (KoInt64 y = py + step; y <= h; y += step, k++)
            AddText(labels.get(), x32(px - 5 * (Digits(k) + 1) - 5), x32(y), k, true);
    }
    target->Draw(labels.get());
}

void KoHistogram::GetPoint(KoInt32 x, KoInt32 y) { GetPoint(target, x, y, 1.0f); }

// The lines take their length from the target's size, even when g is another layer.
void KoHistogram::GetPoint(KoGraphics* g, KoInt32 x, KoInt32 y, float scale) {
    if (!g || !target) return;
    const KoInt32 w = target->GetWidth(), h = target->GetHeight();
    auto shape = std::make_unique<KoShape>();
    AddLine(shape.get(), 0, y, w, y);
    AddLine(shape.get(), x, 0, x, h);
    // A scale of 0 would turn the coordinates into infinities: no numbers then.
    const float dy = static_cast<float>(origin->GetY() - static_cast<KoInt64>(y)) / scale;
    // The differences are taken in 64 bits before dividing, and rows are turned round so that
    // points above the origin are positive: origin row 100, y 40 and scale 2 give 30.
    const float dx = static_cast<float>(static_cast<KoInt64>(x) - origin->GetX()) / scale;
    if (std::isfinite(dx) && std::isfinite(dy)) {
        // These numbers carry their own sign, so no minus is passed.
        AddText(shape.get(), 82, WrapAdd(y, 10), TruncToInt(dy), false);
        AddText(shape.get(), WrapAdd(x, 10), h - 48, TruncToInt(dx), false);
    }
    shape->Fill(PointColor);
    g->Draw(shape.get());
}

void KoHistogram::GetValue(KoPoint* p) {
    if (p) GetValue(p->GetX(), p->GetY());
}

// The cross-hair is drawn even when no bytes are kept or x lies outside them.
void KoHistogram::GetValue(KoInt32 x, KoInt32 y) {
    GetPoint(x, y);
    if (!data || !target) return;
    // The marker and text below name no colour and use the layer's current one, which stays
    // changed afterwards.
    target->SetColor(0, 96, 0);
    const KoInt64 i = static_cast<KoInt64>(x) - origin->GetX();
    const KoInt32 oy = origin->GetY();
    // The range covers all kept bytes, including the last two, which have no bar.
    if (i < 0 || i >= data->GetSize()) return;
    const KoInt32 v = static_cast<const KoByte*>(data->GetPointer())[i];
    // The row where a bar of this value ends: origin row 100 and value 20 give 80. The marker runs
    // from x - 3 to x + 3 there.
    const KoInt32 level = WrapSub(oy, v);
    target->DrawLine(WrapSub(x, 3), level, WrapAdd(x, 3), level);
    KoString text("Value=");
    text.Append(v);
    target->Draw(WrapAdd(x, 10), WrapSub(level, 3), &text);
}
