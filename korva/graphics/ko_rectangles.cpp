/*
 * Builds all the square cells of a grid up front and stores them in a map under text keys made
 * from column and row. A lookup by point is reduced to a column and row and then takes the same
 * keyed path. Both ways of selecting keep the pointer that lookup returned, so the selection is a
 * cell the grid owns and is valid only while the grid lives.
 */
#include "korva/graphics/ko_rectangles.h"

#include "korva/core/ko_key_value_collection.h"
#include "korva/core/ko_string.h"
#include "korva/graphics/ko_raster_internal.h"

using namespace korva;

const KoInt64 KoRectangles::Type = 0x81ffff4;

KoRectangles::KoRectangles(KoInt32 x, KoInt32 y, KoInt32 c, KoInt32 r, KoInt32 s)
    : origin(new KoPoint(x, y)),
      cellSize(new KoSize(s, s)),
      cells(new KoKeyValueCollection()),
      columns(c),
      rows(r),
      side(s) {
    for (KoInt32 row = 0; row < rows; row++) {
        for (KoInt32 col = 0; col < columns; col++) {
            // Unsigned arithmetic makes an oversized grid wrap, where signed overflow would be
            // undefined.
            KoInt32 cx = static_cast<KoInt32>(
                static_cast<KoUInt32>(x) + static_cast<KoUInt32>(col) * static_cast<KoUInt32>(s));
            KoInt32 cy = static_cast<KoInt32>(
                static_cast<KoUInt32>(y) + static_cast<KoUInt32>(row) * static_cast<KoUInt32>(s));
            auto* cell = new KoRectangle(cx, cy, s, s);
            KoString* key = CreateKey(col, row);
            cells->Add(key, cell);
            delete key;
        }
    }
}

KoRectangles::~KoRectangles() {
    // The map locks its cells: take them out before deleting them.
    KoInt64 n = cells->Count();
    // The pointers are saved first because they can't be read by index once Clear has emptied the
    // map.
    KoRectangle** all = new KoRectangle*[static_cast<size_t>(n)];
    for (KoInt64 i = 0; i < n; i++) all[i] = static_cast<KoRectangle*>(cells->GetElement(i));
    cells->Clear();
    for (KoInt64 i = 0; i < n; i++) delete all[i];
    delete[] all;
    delete cells;
    delete origin;
    delete cellSize;
}

KoInt64 KoRectangles::GetType() const { return Type; }

// The separator keeps keys distinct: 1, 12 and 11, 2 would both read "112" without it.
KoString* KoRectangles::CreateKey(KoInt32 a, KoInt32 b) {
    auto* key = new KoString();
    key->Append(static_cast<KoInt64>(a));
    key->Append(u"_");
    key->Append(static_cast<KoInt64>(b));
    return key;
}

KoRectangle* KoRectangles::GetRect(KoInt32 column, KoInt32 row) {
    KoString* key = CreateKey(column, row);
    auto* cell = static_cast<KoRectangle*>(cells->GetElement(key));
    delete key;
    return cell;
}

KoRectangle* KoRectangles::GetRect(KoPoint* p) {
    if (!p || p->GetY() < 1 || p->GetX() < 1 || columns < 1 || rows < 1 || side < 1) return nullptr;
    // Widening to 64 bits keeps the subtraction from overflowing. With origin 10 and side 20, x =
    // 75 gives 65 / 20 = 3, which becomes 2 in a grid of three columns.
    KoInt64 column = (static_cast<KoInt64>(p->GetX()) - origin->GetX()) / side;
    KoInt64 row = (static_cast<KoInt64>(p->GetY()) - origin->GetY()) / side;
    if (column < 0) column = 0;
    if (row < 0) row = 0;
    if (column >= columns) column = columns - 1;
    if (row >= rows) row = rows - 1;
    return GetRect(static_cast<KoInt32>(column), static_cast<KoInt32>(row));
}

bool KoRectangles::Select(KoInt32 column, KoInt32 row) {
    KoRectangle* cell = GetRect(column, row);
    if (!cell) return false;
    selected = cell;
    return true;
}

// A point past the right or bottom edge selects the nearest border cell, since the lookup clamps.
bool KoRectangles::Select(KoPoint* p) {
    KoRectangle* cell = GetRect(p);
    if (!cell) return false;
    selected = cell;
    return true;
}
