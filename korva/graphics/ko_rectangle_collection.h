#pragma once
// The update-area list of layers and the compositor: two values per rectangle, the packed
// location and the packed size. With plain cleared, Add merges a new rectangle into the
// most recent stored one that overlaps or touches it, once and without cascading; that
// rule decides how much of a frame is recomposed. Never throws.

#include "korva/core/ko_collection.h"
#include "korva/graphics/ko_rectangle.h"

class KORVA_API KoRectangleCollection : public KoCollection {
public:
    static const KoInt64 Type;  // 0x81ffff2

    KoRectangleCollection() = default;
    explicit KoRectangleCollection(KoRectangleCollection* other);  // rectangles and plain flag

    KoInt64 GetType() const override;
    void Clear() override;
    KoInt64 GetLength() const { return length; }

    // False only for a negative width or height; zero sizes are accepted.
    bool Add(KoInt32 x, KoInt32 y, KoInt32 width, KoInt32 height);
    bool Add(KoUInt64 location, KoUInt64 size);
    bool Add(KoRectangle* r);
    // True when every rectangle of the other list was accepted.
    bool Add(KoRectangleCollection* other);

    // 0 outside the range.
    KoInt32 GetElementX(KoInt64 index);
    KoInt32 GetElementY(KoInt64 index);
    KoInt32 GetElementWidth(KoInt64 index);
    KoInt32 GetElementHeight(KoInt64 index);
    KoUInt64 GetElementLocation(KoInt64 index);
    KoUInt64 GetElementSize(KoInt64 index);
    // Any stored rectangle overlapping or touching, scanned from the last.
    bool Intersects(KoInt32 x, KoInt32 y, KoInt32 width, KoInt32 height);
    bool Intersects(KoRectangle* r);
    // False outside the range.
    bool SetElement(KoInt32 index, KoInt32 x, KoInt32 y, KoInt32 width, KoInt32 height);
    bool SetElement(KoInt32 index, KoUInt64 location, KoUInt64 size);
    using KoCollection::SetElement;

    // While set, Add appends without merging. Owners that want merged areas clear it.
    bool plain = true;

private:
    KoUInt64 Value(KoInt64 i) const { return Word(1 + i); }
    bool InRange(KoInt64 index) const { return index >= 0 && index < length; }

    KoInt32 length = 0;
};
