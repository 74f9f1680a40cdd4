/*
 * Draws an address range as a horizontal ruler on one layer of a collection, with movable markers,
 * a selection and text labels on a second layer. Two ranges are kept: begin and length, which the
 * setters change at once, and shownBegin and shownLength, the ruler's scale, which Reset copies
 * from them. Markers and the mouse address use the shown range, while Mark and the pixel
 * conversions use length. Set begin before length, which is cut against it, then call Reset to
 * rescale. Without a collection there are no layers and nothing is drawn.
 */
#include "korva/graphics/ko_linear_graph.h"

#include <memory>

#include "korva/core/ko_convert.h"
#include "korva/core/ko_string.h"
#include "korva/graphics/ko_graphics.h"
#include "korva/graphics/ko_graphics_collection.h"
#include "korva/graphics/ko_line.h"
#include "korva/graphics/ko_raster_internal.h"
#include "korva/graphics/ko_rectangle.h"
#include "korva/graphics/ko_shape.h"

using namespace korva;

const KoInt64 KoLinearGraph::Type = 0x81ffff9;

namespace {

// Exclusive upper limit of a range; SetLength cuts the length to end here.
constexpr KoUInt32 AddressEnd = 0xFF000000u;
constexpr KoUInt32 Shown = 0xCFFFFFFF;
constexpr KoUInt32 Hidden = 0x0FFFFFFF;

// The caller owns the returned string.
KoString* HexText(KoInt64 value) {
    KoString* digits = KoConvert::Int64ToStringHex(value);
    auto* text = new KoString("0x");
    text->Append(digits);
    KoConvert::Recycle(&digits);
    return text;
}

KoInt32 Clip(double v) { return TruncToInt(v); }

}  // namespace

// Dividing before multiplying rounds down in steps: an 800 x 600 collection gives origin (100,
// 240) and size 600 x 120, but a width of 100 gives 72, not 75.
KoLinearGraph::KoLinearGraph(KoGraphicsCollection* c, KoUInt32 b, KoUInt32 n) : compositor(c) {
    const KoInt32 w = c ? c->GetWidth() : 0, h = c ? c->GetHeight() : 0;
    origin = new KoPoint(w / 8, h / 5 * 2);
    size = new KoSize(w / 8 * 6, h / 5);
    if (c) {
        const KoInt32 ox = origin->GetX(), oy = origin->GetY(), sh = size->GetHeight();
        auto layer = [&](const KoWChar* key) {
            auto g = std::make_unique<KoGraphics>(w, h);
            g->SetClearColor(0x00000000);
            g->SetKey(key);
            return g;
        };
        auto rulerLayer = layer(u"DwLayer");
        // The unique_ptr keeps the layer until Add returns, so a throw there frees it; after that
        // only a plain pointer is kept.
        c->Add(rulerLayer.get());
        ruler = rulerLayer.release();
        // Filled once listed: adding empties a layer's area lists, and the markers are
        // redrawn only where the marks layer has areas to repaint.
        ruler->Fill(0x00000000u);

        KoShape line;
        KoLine l(ox + 1, oy + 1, ox + 1, oy + sh - 3);
        line.Add(&l);
        line.MoveTo(ox, line.GetLocation()->GetY());
        auto marksLayer = layer(u"Marks");
        marksLayer->MarkAdd(u"SelectedAddr", new KoShape());
        marksLayer->MarkMoveFirst(u"SelectedAddr");
        for (const KoWChar* key : {u"Mouse", u"Begin", u"End"}) {
            auto* marker = new KoShape(&line);
            marker->Fill(0xFF00FF00);
            marksLayer->MarkAdd(key, marker);
        }
        c->Add(marksLayer.get());
        marks = marksLayer.release();
        marks->Fill(0x00000000u);
        marks->changed = true;
    }
    SetBegin(b);
    SetLength(n);
    Reset();
}

// The two layers are not deleted here, as they were handed to the collection.
KoLinearGraph::~KoLinearGraph() {
    delete origin;
    delete size;
}

KoInt64 KoLinearGraph::GetType() const { return Type; }

KoShape* KoLinearGraph::Marker(const KoWChar* key) { return marks ? marks->MarkGet(key) : nullptr; }

// Multiplies in 64 bits before dividing, so large offsets do not overflow: width 600, offset 0x400
// and shownLength 0x1000 give 150. An empty range, as before the first Reset, gives 0.
KoInt32 KoLinearGraph::ShownPixel(KoUInt64 offset) const {
    if (shownLength == 0) return 0;
    return static_cast<KoInt32>(static_cast<KoUInt64>(size->GetWidth()) * offset / shownLength);
}

void KoLinearGraph::SetBegin(KoUInt32 b) {
    if (marks) {
        KoShape* m = Marker(u"Begin");
        // Both ends of the shown range count as inside, and the sum is 64-bit so that it cannot
        // wrap. Testing the lower bound first keeps b - shownBegin from wrapping below.
        if (b < shownBegin ||
            static_cast<KoUInt64>(b) > static_cast<KoUInt64>(shownBegin) + shownLength) {
            m->Fill(Hidden);
        } else {
            m->MoveTo(ShownPixel(b - shownBegin), m->GetLocation()->GetY());
            m->Fill(Shown);
        }
        marks->changed = true;
        // The end marker still stands for the old length, so only the begin marker is covered
        // until SetLength runs.
        Select(false);
    }
    begin = b;
}

void KoLinearGraph::SetLength(KoUInt32 n) {
    // A begin at or past the end leaves no room (the subtraction would wrap).
    const KoUInt32 room = begin < AddressEnd ? AddressEnd - begin : 0;
    // With begin 0xFEFFFFF0 and n 0x100 the room is 0x10, so length becomes 0x10.
    length = n < room ? n : room;
    if (!marks) return;
    KoShape* m = Marker(u"End");
    // Wraps when begin lies before shownBegin; the first half of the test below rejects that case.
    const KoUInt64 end = static_cast<KoUInt64>(begin) - shownBegin + length;
    if (shownBegin <= begin && end <= shownLength) {
        m->MoveTo(ShownPixel(end), m->GetLocation()->GetY());
        m->Fill(Shown);
    } else {
        m->Fill(Hidden);
    }
    marks->changed = true;
    Select(true);
}

// "SelectedAddr": one filled rectangle over the begin marker, or over both markers.
void KoLinearGraph::Select(bool withEnd) {
    KoShape* selected = Marker(u"SelectedAddr");
    selected->Clear();
    KoRectangle* a = Marker(u"Begin")->GetArea();
    if (!a) return;
    KoRectangle area(a);
    if (withEnd)
        if (KoRectangle* e = Marker(u"End")->GetArea()) area.Include(e);
    area.filled = true;
    selected->Add(&area, selectionColor);
}

void KoLinearGraph::Reset() {
    if (ruler) {
        const KoInt32 ox = origin->GetX(), oy = origin->GetY();
        const KoInt32 sw = size->GetWidth(), sh = size->GetHeight();
        ruler->Clear();
        ruler->SetColor(0xFF000000);
        KoRectangle frame(ox + 1, oy + 1, sw + 1, sh - 1);
        ruler->Draw(&frame);
        std::unique_ptr<KoString> first(HexText(begin));
        std::unique_ptr<KoString> last(HexText(static_cast<KoInt64>(begin) + length));
        ruler->Draw(ox, oy + sh + 3, first.get());
        ruler->Draw(ox + sw, oy + sh + 3, last.get());
    }
    if (marks) {
        // Colour 0 makes the markers invisible until a setter or the mouse fills them again.
        for (const KoWChar* key : {u"Begin", u"End", u"Mouse"}) Marker(key)->Fill(0x00000000);
        Marker(u"SelectedAddr")->Clear();
    }
    shownBegin = begin;
    shownLength = length;
}

// Gives a distance, with begin not added: length 1200 over 600 pixels makes pixel 150 into 300.
// The cap is needed because converting an out-of-range double to an integer is undefined.
KoUInt32 KoLinearGraph::PixelToLength(KoUInt32 px) const {
    const KoInt32 sw = size->GetWidth();
    if (sw <= 0) return 0;
    double v = static_cast<double>(length) / sw * px;
    return v >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<KoUInt32>(v);
}

KoUInt32 KoLinearGraph::LengthToPixel(KoUInt32 n) const {
    if (length == 0) return 0;
    double v = size->GetWidth() * (static_cast<double>(n) / length);
    if (v <= 0) return 0;
    return v >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<KoUInt32>(v);
}

void KoLinearGraph::SetMousePoint(KoInt32 x) {
    if (!marks) return;
    const KoInt32 ox = origin->GetX(), oy = origin->GetY(), sw = size->GetWidth();
    if (x < ox) x = ox;
    if (x > WrapAdd(ox, sw)) x = WrapAdd(ox, sw);
    KoShape* m = Marker(u"Mouse");
    m->MoveTo(x - ox, m->GetLocation()->GetY());
    m->Fill(Shown);
    // With origin x 100, width 600 and a shown range of 0x1000 from 0x1000, x 250 reads 0x1400; x
    // 900 was clamped to 700 and reads 0x2000.
    KoUInt64 address = shownBegin;
    if (sw > 0) address += static_cast<KoUInt64>(static_cast<double>(x - ox) / sw * shownLength);
    std::unique_ptr<KoString> text(HexText(static_cast<KoInt64>(address)));
    auto info = std::make_unique<KoShape>(text.get());
    info->MoveTo(x, oy - 11);
    info->Fill(0xDF00FF00);
    // MarkSet hands back the shape it displaced, which is freed here; the new one is released only
    // once the layer has it.
    delete marks->MarkSet(u"MousePointInfo", info.get());
    info.release();
    marks->changed = true;
}

// Divides by length, so callers must first rule out 0.
KoInt32 KoLinearGraph::RangePixel(KoUInt32 address) const {
    return Clip(static_cast<double>(size->GetWidth()) * address / length);
}

void KoLinearGraph::Label(KoString* name, KoInt64 number, KoInt32 x, KoInt32 y, KoUInt32 color) {
    if (!marks || !name) return;
    // A copy, so the number does not end up in the caller's string. The key stays the bare name,
    // so a later label of the same name replaces this one.
    KoString text(name);
    text.Append(number);
    auto label = std::make_unique<KoShape>(&text);
    label->MoveTo(x, y);
    label->Fill(color);
    delete marks->MarkSet(name, label.get());
    label.release();
    marks->changed = true;
}

void KoLinearGraph::Mark(KoUInt32 start, KoUInt32 count, KoUInt32 color, KoString* name) {
    if (!ruler || length == 0) return;
    const KoInt32 ox = origin->GetX(), oy = origin->GetY(), sh = size->GetHeight();
    KoInt32 x = WrapAdd(WrapAdd(ox, RangePixel(start)), 1);
    KoInt32 w = Clip(size->GetWidth() * (static_cast<double>(count) / length));
    // Keeps a tiny range visible: at length 1200 and width 600, a count of 1 is half a pixel and
    // would vanish.
    if (w < 1) w = 1;
    KoRectangle r(x, oy + 1, w, sh - 3);
    r.filled = true;
    ruler->SetColor(color);
    ruler->Draw(&r);
    ruler->changed = true;
    Label(name, static_cast<KoInt64>(start) + count, WrapAdd(x, w), oy - 10, color);
}

void KoLinearGraph::Mark(KoUInt32 start, KoUInt32 count, KoUInt32 color) {
    Mark(start, count, color, nullptr);
}

void KoLinearGraph::Mark(KoUInt32 address, KoUInt32 color, KoString* name) {
    if (!ruler || length == 0) return;
    const KoInt32 ox = origin->GetX(), oy = origin->GetY(), sh = size->GetHeight();
    KoInt32 x = WrapAdd(WrapAdd(ox, RangePixel(address)), 1);
    KoRectangle r(x, oy + 1, 1, sh - 3);
    r.filled = true;
    ruler->SetColor(color);
    ruler->Draw(&r);
    ruler->changed = true;
    Label(name, address, WrapAdd(x, 1), oy - 10, color);
}

void KoLinearGraph::Update() {
    if (ruler && ruler->changed) {
        KoRectangle r(origin->GetX(), origin->GetY(), size->GetWidth(), size->GetHeight());
        // The compositor needs no null check, since a ruler exists only when a collection was
        // given.
        compositor->Refersh(&r);
    }
    if (marks && marks->changed) marks->Clear();
}
