/*
 * Records where a layer is touched and then lets the base pixel block do the painting. Two lists
 * are fed together but emptied at different times: the drawn areas tell Clear what to erase, while
 * the pending areas wait for the compositor, which takes and empties them. Lines, rectangles,
 * circles, crosses and text become a pooled shape that passes through DrawTemporary to Draw
 * (KoShape*), where the recording happens. Marks are kept in a keyed list, freed with the layer,
 * and painted through the same Draw when Update finds something pending.
 */
#include "korva/graphics/ko_graphics.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "korva/core/ko_exception.h"
#include "korva/core/ko_key_value_collection.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/graphics/ko_circle.h"
#include "korva/graphics/ko_cross_mark.h"
#include "korva/graphics/ko_graphics_factory.h"
#include "korva/graphics/ko_line.h"
#include "korva/graphics/ko_point_collection.h"
#include "korva/graphics/ko_raster_internal.h"
#include "korva/graphics/ko_rectangle.h"
#include "korva/graphics/ko_rectangle_collection.h"
#include "korva/graphics/ko_rectangles.h"
#include "korva/graphics/ko_shape.h"
#include "korva/graphics/ko_shape_internal.h"

using namespace korva;

const KoInt64 KoGraphics::Type = 0x81ffff5;

KoGraphics::KoGraphics(KoInt32 w, KoInt32 h) : KoPixelBlock(w, h), key(new KoString()) { Init(); }

KoGraphics::KoGraphics(KoInt32 w, KoInt32 h, KoString* k)
    : KoPixelBlock(w, h), key(new KoString(k)) {
    Init();
}

// Runs after the base and the key are set up. Both area lists are made non-disposable under this
// layer's object id, and the destructor has to lift that under the same id before it deletes them.
void KoGraphics::Init() {
    SetColor(0xFFFFFFFF);
    drawn = new KoRectangleCollection();
    pending = new KoRectangleCollection();
    drawn->plain = false;
    pending->plain = false;
    drawn->SetDisposable(GetObjectID(), false);
    pending->SetDisposable(GetObjectID(), false);
    marks = new KoKeyValueCollection();
}

KoGraphics::~KoGraphics() {
    drawn->SetDisposable(GetObjectID(), true);
    pending->SetDisposable(GetObjectID(), true);
    delete drawn;
    delete pending;
    // The shapes are gathered first because emptying the list does not free them and afterwards
    // there would be no way to reach them. They are deleted only once the list has let go of them.
    std::vector<KoObject*> shapes;
    for (KoInt64 i = 0; i < marks->Count(); i++) shapes.push_back(marks->GetElement(i));
    marks->Clear();
    for (KoObject* s : shapes) delete static_cast<KoShape*>(s);
    delete marks;
    delete key;
}

KoInt64 KoGraphics::GetType() const { return Type; }

bool KoGraphics::SetKey(KoString* text) {
    // The text goes into the existing string object, so a pointer obtained from GetKey stays valid
    // after a rename.
    key->Set(text);
    return true;
}

bool KoGraphics::SetKey(const KoWChar* text) {
    key->Set(text);
    return true;
}

KoSize* KoGraphics::GetSize() const { return new KoSize(GetWidth(), GetHeight()); }
KoInt64 KoGraphics::GetPointerInt64() const { return reinterpret_cast<KoInt64>(GetPointer()); }
KoInt64 KoGraphics::GetPointerIntPtr() const { return reinterpret_cast<KoInt64>(GetPointer()); }
KoInt32 KoGraphics::GetPointerKoInt32() const {
    // A block smaller than one 4-byte pixel has nothing to read at (0, 0) and gives 0.
    if (GetDataSize() < 4) return 0;
    return static_cast<KoInt32>(*static_cast<KoUInt32*>(GetPointer()));
}

bool KoGraphics::NewSize(KoInt32 w, KoInt32 h) {
    if (w == GetWidth() && h == GetHeight()) return true;
    // A refused size throws before the area lists are touched: what is pending stays.
    KoPixelBlock::NewSize(w, h);
    // The scaled pixels are the layer's content: they show wherever it reaches now, and the
    // frame is recomposed where it reached before. Forgetting them would leave the old
    // pixels in an incremental frame and nothing in a full one.
    pending->Add(drawn);
    // Growing a 100 x 50 layer to 200 x 100 leaves one drawn area, (0, 0, 200, 100), while pending
    // also holds the old ones. The base must have been resized by now, since UpdateAreaInclude
    // cuts to the current size.
    drawn->Clear();
    UpdateAreaInclude(0, 0, w, h);
    return true;
}

void KoGraphics::UpdateAreaInclude(KoInt32 x, KoInt32 y, KoInt32 w, KoInt32 h) {
    // Zero is tested before negative, so a width of 0 with a height of -5 returns quietly instead
    // of throwing.
    if (w == 0 || h == 0) return;
    if (w < 0 || h < 0)
        throw KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange);
    // A rectangle wholly outside the layer is dropped here, and neither list grows.
    if (!CutToLayer(&x, &y, &w, &h)) return;
    pending->Add(x, y, w, h);
    drawn->Add(x, y, w, h);
}

// Works in place, and leaves the four values untouched when it returns false. On a 100 x 80 layer,
// (-10, 70, 30, 20) becomes (0, 70, 20, 10).
bool KoGraphics::CutToLayer(KoInt32* x, KoInt32* y, KoInt32* w, KoInt32* h) const {
    KoInt64 x0 = std::max<KoInt64>(*x, 0), y0 = std::max<KoInt64>(*y, 0);
    // The sums are made in 64 bits, so a rectangle starting near the largest 32-bit value cannot
    // wrap round to a negative right or bottom edge.
    KoInt64 x1 = std::min<KoInt64>(static_cast<KoInt64>(*x) + *w, GetWidth());
    KoInt64 y1 = std::min<KoInt64>(static_cast<KoInt64>(*y) + *h, GetHeight());
    if (x1 <= x0 || y1 <= y0) return false;
    *x = static_cast<KoInt32>(x0);
    *y = static_cast<KoInt32>(y0);
    *w = static_cast<KoInt32>(x1 - x0);
    *h = static_cast<KoInt32>(y1 - y0);
    return true;
}

// Pixels and fills -----------------------------------------------------------------------

void KoGraphics::SetPixel(KoInt32 x, KoInt32 y) { SetPixel(x, y, GetColor()); }

void KoGraphics::SetPixel(KoInt32 x, KoInt32 y, KoUInt32 argb) {
    UpdateAreaInclude(x, y, 1, 1);
    // The base must be named here: an unqualified call would enter this same override again
    // without end. The other painting methods name it for the same reason.
    KoPixelBlock::SetPixel(x, y, argb);
}

void KoGraphics::SetPixel(KoPoint* p) {
    if (p) SetPixel(p->GetX(), p->GetY());
}

KoUInt32 KoGraphics::GetPixel(KoInt32 x, KoInt32 y) { return KoPixelBlock::GetPixel(x, y); }

void KoGraphics::Fill(KoUInt32 argb) {
    UpdateAreaInclude(0, 0, GetWidth(), GetHeight());
    KoPixelBlock::Fill(argb);
}

void KoGraphics::Fill(KoUInt8 r, KoUInt8 g, KoUInt8 b) {
    // The alpha is set to 255: (255, 128, 0) becomes 0xFFFF8000.
    Fill(0xFF000000u | (static_cast<KoUInt32>(r) << 16) | (static_cast<KoUInt32>(g) << 8) | b);
}

void KoGraphics::Fill(KoRectangle* r, KoUInt32 argb) {
    if (!r) return;
    // A negative width or height throws here, before any pixel has changed.
    UpdateAreaInclude(r->GetX(), r->GetY(), r->GetWidth(), r->GetHeight());
    KoPixelBlock::Fill(r->GetX(), r->GetY(), r->GetWidth(), r->GetHeight(), argb);
}

void KoGraphics::Fill(KoRectangleCollection* list, KoUInt32 argb) {
    if (!list) return;
    for (KoInt64 i = 0; i < list->GetLength(); i++) {
        KoInt32 x = list->GetElementX(i), y = list->GetElementY(i);
        KoInt32 w = list->GetElementWidth(i), h = list->GetElementHeight(i);
        // Each rectangle is recorded just before it is filled, so if a negative size throws part
        // of the way through, the ones already painted are also recorded.
        UpdateAreaInclude(x, y, w, h);
        KoPixelBlock::Fill(x, y, w, h, argb);
    }
}

bool KoGraphics::Paste(KoInt32 x, KoInt32 y, KoPixelBlock* block, bool opaque) {
    if (!block) return false;
    // The area is taken from the block's own size and is recorded before the result of the paste
    // is known, so it stays recorded even when the paste returns false.
    UpdateAreaInclude(x, y, block->GetWidth(), block->GetHeight());
    return KoPixelBlock::Paste(x, y, block, opaque);
}

bool KoGraphics::Paste(KoRectangle* r, KoSize* s, void* pixels, bool opaque) {
    if (!r) return false;
    UpdateAreaInclude(r->GetX(), r->GetY(), r->GetWidth(), r->GetHeight());
    return KoPixelBlock::Paste(r, s, pixels, opaque);
}

// With clear colour 0x00000000 the drawn list ends up empty and a second Clear has nothing to do.
// With 0x80000000 the alpha is 128, the list stays, and the next Clear repaints the same places.
void KoGraphics::Clear() {
    // The drawn list is only read on the way: adding to it could grow an area not yet
    // repainted. Reading it in place, with no copy, lets a layer be cleared every frame
    // without allocating.
    for (KoInt64 i = 0; i < drawn->GetLength(); i++) {
        KoInt32 x = drawn->GetElementX(i), y = drawn->GetElementY(i);
        KoInt32 w = drawn->GetElementWidth(i), h = drawn->GetElementHeight(i);
        // GetDrawnAreas hands out the list itself, so an entry may not have been cut to the layer.
        // The cut works on the local copies and leaves the list as it is.
        if (!CutToLayer(&x, &y, &w, &h)) continue;
        pending->Add(x, y, w, h);
        KoPixelBlock::Fill(x, y, w, h, clearColor);
    }
    // A clear colour that shows must stay in the drawn areas, or a full refresh would paste
    // it where an incremental one left the layer out.
    if ((clearColor >> 24) == 0) drawn->Clear();
}

// Drawing --------------------------------------------------------------------------------

namespace {

// The box of a shape's points that land on a w x h layer outside the shape's area: the line
// rule's single-precision steps and centred glyphs can put a point just beside the area.
// False when every drawn point lies inside it.
bool StrayBox(KoShape* shape, KoRectangle* area, KoInt32 w, KoInt32 h, KoInt32 box[4]) {
    KoPointCollection* points = shape->GetPoints();
    KoInt64 n = points->Count();
    // The points begin 8 bytes into the buffer and take 8 bytes each, x in the low half and y in
    // the high half.
    const KoByte* list = reinterpret_cast<const KoByte*>(points->GetPointer()) + 8;
    // The edges are kept in 64 bits so that position plus size cannot overflow.
    KoInt64 ax = area->GetX(), ay = area->GetY();
    KoInt64 ax2 = ax + area->GetWidth(), ay2 = ay + area->GetHeight();
    bool any = false;
    for (KoInt64 i = 0; i < n; i++) {
        KoUInt64 p;
        // Copying the bytes avoids reading the buffer through a pointer of another type or
        // alignment.
        std::memcpy(&p, list + 8 * i, 8);
        KoInt32 x = Low(p), y = High(p);
        if (x < 0 || y < 0 || x >= w || y >= h) continue;  // not drawn
        // The right and bottom edges are exclusive: an area at x = 10 with width 5 covers 10 to
        // 14, so a point at 15 is a stray.
        if (x >= ax && x < ax2 && y >= ay && y < ay2) continue;
        if (!any) {
            // The first stray point sets both corners. When there is none the box is never
            // written, so the caller may read it only after a true result.
            box[0] = box[2] = x;
            box[1] = box[3] = y;
            any = true;
        }
        box[0] = std::min(box[0], x);
        box[1] = std::min(box[1], y);
        box[2] = std::max(box[2], x);
        box[3] = std::max(box[3], y);
    }
    return any;
}

}  // namespace

void KoGraphics::Draw(KoShape* shape) {
    if (!shape) return;
    if (KoRectangle* a = shape->GetArea()) {
        UpdateAreaInclude(a->GetX(), a->GetY(), a->GetWidth(), a->GetHeight());
        // What is drawn is recorded too, or Clear would leave it on the layer.
        KoInt32 box[4];
        // Visibility is tested first, so the points of a hidden shape are not scanned. The box
        // corners are inclusive, hence the + 1: strays at (15, 3) and (17, 4) record an area of 3
        // x 2 at (15, 3).
        if (shape->IsVisible() && StrayBox(shape, a, GetWidth(), GetHeight(), box))
            UpdateAreaInclude(box[0], box[1], box[2] - box[0] + 1, box[3] - box[1] + 1);
    }
    KoPixelBlock::Draw(shape);
}

// Takes the shape over: the caller must not use it afterwards. The guard is set before the
// drawing, so the shape also goes back when Draw throws.
void KoGraphics::DrawTemporary(KoShape* shape) {
    // Temporary shapes come from the pool and go back to it, so drawing every frame
    // allocates nothing.
    Finally giveBack([&shape] { KoGraphicsFactory::Recycle(&shape); });
    Draw(shape);
}

void KoGraphics::Draw(KoInt32 x, KoInt32 y, KoShape* shape) {
    if (!shape) return;
    // A copy by the copy rule (its area one pixel larger), made and deleted here: given to
    // the pool, it would grow the pool's idle list by one shape with every call.
    auto moved = std::make_unique<KoShape>(shape);
    // Only the copy is moved, so the caller's shape keeps its place.
    moved->MoveTo(x, y);
    Draw(moved.get());
}

// Primitives are made only where they can land on the layer: a far-away end costs nothing.
void KoGraphics::Draw(KoLine* line) {
    // The line is only a source for the pooled shape, so it may live on the caller's stack, as it
    // does in DrawLine. Rectangles, circles and crosses take the same path.
    KoShape* s = KoGraphicsFactory::CreateShape();
    KoShapeClipper::Add(s, line, GetWidth(), GetHeight());
    DrawTemporary(s);
}

void KoGraphics::Draw(KoRectangle* r) {
    KoShape* s = KoGraphicsFactory::CreateShape();
    KoShapeClipper::Add(s, r, GetWidth(), GetHeight());
    DrawTemporary(s);
}

void KoGraphics::Draw(KoCircle* c) {
    KoShape* s = KoGraphicsFactory::CreateShape();
    KoShapeClipper::Add(s, c, GetWidth(), GetHeight());
    DrawTemporary(s);
}

void KoGraphics::Draw(KoCrossMark* mark) {
    KoShape* s = KoGraphicsFactory::CreateShape();
    KoShapeClipper::Add(s, mark, GetWidth(), GetHeight());
    DrawTemporary(s);
}

void KoGraphics::Draw(KoInt32 x, KoInt32 y, KoString* text) {
    KoShape* s = KoGraphicsFactory::CreateShape();
    // Text skips the clipper and is added whole; what lies outside the layer is cut away when the
    // area is recorded.
    s->Add(x, y, text);
    DrawTemporary(s);
}

// Pooled strings, as the shapes: labels redrawn every frame allocate nothing.
void KoGraphics::Draw(KoInt32 x, KoInt32 y, const char* text) {
    KoString* s = KoStringFactory::CreateString(text);
    Finally giveBack([&s] { KoStringFactory::Recycle(&s); });
    // The string has to last until this call returns, and the guard gives it back on the way out.
    Draw(x, y, s);
}

void KoGraphics::Draw(KoInt32 x, KoInt32 y, KoInt64 n) {
    KoString* s = KoStringFactory::CreateString();
    Finally giveBack([&s] { KoStringFactory::Recycle(&s); });
    s->Append(n);
    Draw(x, y, s);
}

void KoGraphics::Draw(KoPoint* p, KoString* text) {
    if (p) Draw(p->GetX(), p->GetY(), text);
}

void KoGraphics::Draw(KoRectangles* grid) {
    if (!grid) return;
    // GetRect takes the column first, then the row. Null cells are skipped, and where cells
    // overlap the later one is painted over the earlier.
    for (KoInt32 r = 0; r < grid->GetHeight(); r++)
        for (KoInt32 c = 0; c < grid->GetWidth(); c++)
            if (KoRectangle* cell = grid->GetRect(c, r)) Draw(cell);
}

void KoGraphics::DrawLine(KoInt32 x1, KoInt32 y1, KoInt32 x2, KoInt32 y2) {
    KoLine line(x1, y1, x2, y2);
    Draw(&line);
}

void KoGraphics::DrawCross(KoInt32 x, KoInt32 y) {
    // At (20, 20) the arms run from (15, 20) to (25, 20) and from (20, 15) to (20, 25).
    KoCrossMark mark(x, y, 5);
    Draw(&mark);
}

// The colour travels with the shape, so the layer's current colour is left alone. A plain int as
// third argument would be ambiguous between this overload and the angle one: write 0xFF00FF00u or
// 45.0f.
void KoGraphics::DrawCross(KoInt32 x, KoInt32 y, KoUInt32 argb) {
    KoCrossMark mark(x, y, 5);
    KoShape* s = KoGraphicsFactory::CreateShape();
    KoShapeClipper::Add(s, &mark, argb, GetWidth(), GetHeight());
    DrawTemporary(s);
}

void KoGraphics::DrawCross(KoInt32 x, KoInt32 y, float angle) {
    KoCrossMark mark(x, y, 5, angle);
    Draw(&mark);
}

void KoGraphics::DrawCrossRed(KoInt32 x, KoInt32 y) { DrawCross(x, y, 0xFFFF0000u); }
void KoGraphics::DrawCrossGreen(KoInt32 x, KoInt32 y) { DrawCross(x, y, 0xFF00FF00u); }
void KoGraphics::DrawCrossBlue(KoInt32 x, KoInt32 y) { DrawCross(x, y, 0xFF0000FFu); }

KoUInt32 KoGraphics::SetColorRound() {
    // Calls give red, green, blue, then red again. The counter is unsigned and may wrap:
    // 4294967295 divides by 3 and gives red, and the 0 after it gives red once more.
    switch (colorCounter % 3) {
        case 0:
            KoPixelBlock::SetColor(255, 0, 0);
            break;
        case 1:
            KoPixelBlock::SetColor(0, 255, 0);
            break;
        default:
            KoPixelBlock::SetColor(0, 0, 255);
            break;
    }
    colorCounter++;
    return GetColor();
}

// Marks ----------------------------------------------------------------------------------

void KoGraphics::MarkAdd(KoString* k, KoShape* shape) { marks->Add(k, shape); }

void KoGraphics::MarkAdd(const KoWChar* k, KoShape* shape) {
    KoString text(k);
    MarkAdd(&text, shape);
}

KoShape* KoGraphics::MarkSet(KoString* k, KoShape* shape) {
    // A null key counts as absent and goes on to MarkAdd.
    KoInt64 i = k ? marks->GetIndex(k) : -1;
    if (i < 0) {
        MarkAdd(k, shape);
        return nullptr;
    }
    // Refused before the old mark is taken out, so a failure changes nothing.
    if (!shape) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
    if (!shape->IsDisposable())
        throw KoExceptionFactory::CreateException(KoExceptionCode::ObjectIsLocked);
    auto* old = static_cast<KoShape*>(marks->GetElement(i));
    // The key is copied before its entry is removed. The copy keeps the stored spelling, so a mark
    // held as "Low" and replaced through "low" is still called "Low".
    KoString name(marks->ToKey(i));
    marks->RemoveElement(i);
    marks->Add(&name, shape);
    return old;
}

KoShape* KoGraphics::MarkSet(const KoWChar* k, KoShape* shape) {
    KoString text(k);
    return MarkSet(&text, shape);
}

KoShape* KoGraphics::MarkGet(KoString* k) { return static_cast<KoShape*>(marks->GetElement(k)); }

KoShape* KoGraphics::MarkGet(const KoWChar* k) {
    KoString text(k);
    return MarkGet(&text);
}

// The search runs in drawing order, so where two marks overlap it finds the one underneath, drawn
// first. Visibility is not tested: hidden marks are found too.
KoShape* KoGraphics::MarkGet(KoInt32 x, KoInt32 y) {
    for (KoInt64 i = 0; i < marks->Count(); i++) {
        auto* s = static_cast<KoShape*>(marks->GetElement(i));
        if (s->GetArea() && s->GetArea()->Intersects(x, y)) return s;
    }
    return nullptr;
}

KoShape* KoGraphics::MarkGet(KoPoint* p) { return p ? MarkGet(p->GetX(), p->GetY()) : nullptr; }
KoString* KoGraphics::MarkToKey(KoShape* shape) { return marks->ToKey(shape); }
KoInt64 KoGraphics::GetIndex(KoString* k) { return marks->GetIndex(k); }
KoInt64 KoGraphics::GetIndex(const KoWChar* k) {
    if (!k) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
    KoString text(k);
    return GetIndex(&text);
}
KoInt64 KoGraphics::MarkCount() { return marks->Count(); }
KoStringCollection* KoGraphics::MarkGetKeys() { return marks->GetKeyCollection(); }

void KoGraphics::MarkRemove(KoString* k) {
    KoInt64 i = k ? marks->GetIndex(k) : -1;
    if (i < 0) return;
    auto* shape = static_cast<KoShape*>(marks->GetElement(i));
    // The list has to release the shape before it is deleted. No area is recorded here, so the
    // pixels the mark left stay until they are cleared or painted over.
    marks->RemoveElement(i);
    delete shape;
}

void KoGraphics::MarkRemove(const KoWChar* k) {
    KoString text(k);
    MarkRemove(&text);
}

// Positive steps go towards the end of the list. Only the order changes: it shows when Update next
// redraws the marks.
void KoGraphics::MarkMove(KoString* k, KoInt64 steps) {
    if (k) marks->MoveElement(k, steps);
}

void KoGraphics::MarkMoveUp(KoString* k) { MarkMove(k, 1); }
void KoGraphics::MarkMoveDown(KoString* k) { MarkMove(k, -1); }
// The count is always enough steps to reach the end: with 4 marks, one at index 1 needs 2 and asks
// for 4. MarkMoveFirst does the same with the sign turned.
void KoGraphics::MarkMoveLast(KoString* k) { MarkMove(k, marks->Count()); }
void KoGraphics::MarkMoveFirst(KoString* k) { MarkMove(k, -marks->Count()); }

void KoGraphics::MarkMoveUp(const KoWChar* k) {
    KoString text(k);
    MarkMoveUp(&text);
}
void KoGraphics::MarkMoveDown(const KoWChar* k) {
    KoString text(k);
    MarkMoveDown(&text);
}
void KoGraphics::MarkMoveLast(const KoWChar* k) {
    KoString text(k);
    MarkMoveLast(&text);
}
void KoGraphics::MarkMoveFirst(const KoWChar* k) {
    KoString text(k);
    MarkMoveFirst(&text);
}

void KoGraphics::Update() {
    if (pending->GetLength() == 0) return;
    for (KoInt64 i = 0; i < marks->Count(); i++) {
        auto* s = static_cast<KoShape*>(marks->GetElement(i));
        // Draw records each mark's area as well, so the pending list comes out longer than it went
        // in. The compositor therefore calls this before it takes the list.
        if (s->IsVisible()) Draw(s);
    }
}
