#pragma once
// A grid of square cells: columns x rows rectangles of one side, found by column and
// row or by a point inside the grid, with one selected cell.

#include "korva/core/ko_string.h"
#include "korva/graphics/ko_rectangle.h"

class KoKeyValueCollection;
class KoString;

class KORVA_API KoRectangles : public KoObject {
public:
    static const KoInt64 Type;  // 0x81ffff4

    KoRectangles(KoInt32 x, KoInt32 y, KoInt32 columns, KoInt32 rows, KoInt32 side);
    ~KoRectangles() override;
    KoRectangles(const KoRectangles&) = delete;
    KoRectangles& operator=(const KoRectangles&) = delete;

    KoInt64 GetType() const override;
    // "a_b" in decimal; a new string the caller deletes.
    static KoString* CreateKey(KoInt32 a, KoInt32 b);
    // The cell (owned by the grid), or null.
    KoRectangle* GetRect(KoInt32 column, KoInt32 row);
    // The cell holding the point, clamped into the grid. Null for a point with a
    // coordinate below 1, an empty grid, or a grid of side 0 or less (no cell to find).
    KoRectangle* GetRect(KoPoint* p);
    // False, the selection unchanged, when there is no such cell.
    bool Select(KoInt32 column, KoInt32 row);
    bool Select(KoPoint* p);
    KoRectangle* GetSelected() const { return selected; }
    KoInt32 GetWidth() const { return columns; }
    KoInt32 GetHeight() const { return rows; }

private:
    KoPoint* origin;
    KoSize* cellSize;
    KoRectangle* selected = nullptr;
    KoKeyValueCollection* cells;
    KoInt32 columns;
    KoInt32 rows;
    KoInt32 side;
};
