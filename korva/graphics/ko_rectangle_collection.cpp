/*
 * Stores rectangles as pairs of words in KoCollection, location first and size second, and merges
 * overlapping ones on Add when plain is cleared. The base class counts words while length counts
 * rectangles, so code that adds or clears words must keep length in step. Reads and the overlap
 * scan go through Value, where rectangle i occupies values 2i and 2i + 1.
 */
#include "korva/graphics/ko_rectangle_collection.h"

using namespace korva;

const KoInt64 KoRectangleCollection::Type = 0x81ffff2;

KoRectangleCollection::KoRectangleCollection(KoRectangleCollection* other) {
    if (!other) return;
    // The base Append copies the words as they stand, without merging, and knows nothing of
    // length, which therefore has to be copied separately. A null source leaves an empty list with
    // plain set.
    KoCollection::Append(static_cast<KoCollection*>(other));
    length = other->length;
    plain = other->plain;
}

KoInt64 KoRectangleCollection::GetType() const { return Type; }

void KoRectangleCollection::Clear() {
    KoCollection::Clear();
    length = 0;
}

bool KoRectangleCollection::Add(KoInt32 x, KoInt32 y, KoInt32 w, KoInt32 h) {
    if (w < 0 || h < 0) return false;
    if (!plain) {
        // The first hit from the end absorbs the new rectangle and ends the search. With (0, 0,
        // 10, 10) and (30, 0, 10, 10) stored, adding (5, 0, 30, 10) turns the second into (5, 0,
        // 35, 10); it now overlaps the first, yet both stay.
        for (KoInt64 i = length - 1; i >= 0; i--) {
            KoUInt64 loc = Value(2 * i), size = Value(2 * i + 1);
            KoInt32 rx = Low(loc), ry = High(loc), rw = Low(size), rh = High(size);
            if (!KoRectangle::Intersects(rx, ry, rw, rh, x, y, w, h)) continue;
            KoRectangle::Include(&rx, &ry, &rw, &rh, x, y, w, h);
            // Values start at word 1, so rectangle 1 is rewritten in words 3 and 4. The merge
            // happens in place and length stays the same.
            SetWord(1 + 2 * i, Pack(rx, ry));
            SetWord(2 + 2 * i, Pack(rw, rh));
            return true;
        }
    }
    // Location must go in before size, since readers take the even value as the location.
    KoCollection::Push(Pack(x, y));
    KoCollection::Push(Pack(w, h));
    length++;
    return true;
}

bool KoRectangleCollection::Add(KoUInt64 location, KoUInt64 size) {
    return Add(Low(location), High(location), Low(size), High(size));
}

bool KoRectangleCollection::Add(KoRectangle* r) {
    if (!r) return false;
    return Add(r->GetX(), r->GetY(), r->GetWidth(), r->GetHeight());
}

bool KoRectangleCollection::Add(KoRectangleCollection* other) {
    if (!other) return true;
    if (plain) {
        KoInt32 added = other->length;
        KoCollection::Append(static_cast<KoCollection*>(other));
        length += added;
        return true;
    }
    // The other list may be this one: walk the count it had at the start.
    KoInt64 n = other->length;
    bool all = true;
    // Add stands before && so that it runs even after an earlier refusal; the other way round, one
    // refused rectangle would stop all later ones from being added.
    for (KoInt64 i = 0; i < n; i++) all = Add(other->Value(2 * i), other->Value(2 * i + 1)) && all;
    return all;
}

KoInt32 KoRectangleCollection::GetElementX(KoInt64 i) { return InRange(i) ? Low(Value(2 * i)) : 0; }
KoInt32 KoRectangleCollection::GetElementY(KoInt64 i) {
    return InRange(i) ? High(Value(2 * i)) : 0;
}
KoInt32 KoRectangleCollection::GetElementWidth(KoInt64 i) {
    return InRange(i) ? Low(Value(2 * i + 1)) : 0;
}
KoInt32 KoRectangleCollection::GetElementHeight(KoInt64 i) {
    return InRange(i) ? High(Value(2 * i + 1)) : 0;
}
KoUInt64 KoRectangleCollection::GetElementLocation(KoInt64 i) {
    return InRange(i) ? Value(2 * i) : 0;
}
KoUInt64 KoRectangleCollection::GetElementSize(KoInt64 i) {
    return InRange(i) ? Value(2 * i + 1) : 0;
}

bool KoRectangleCollection::Intersects(KoInt32 x, KoInt32 y, KoInt32 w, KoInt32 h) {
    // The scan ignores plain, and its test is the one Add merges by, so a hit here means Add would
    // merge the same non-negative rectangle if plain were cleared.
    for (KoInt64 i = length - 1; i >= 0; i--) {
        KoUInt64 loc = Value(2 * i), size = Value(2 * i + 1);
        if (KoRectangle::Intersects(Low(loc), High(loc), Low(size), High(size), x, y, w, h))
            return true;
    }
    return false;
}

bool KoRectangleCollection::Intersects(KoRectangle* r) {
    return r && Intersects(r->GetX(), r->GetY(), r->GetWidth(), r->GetHeight());
}

bool KoRectangleCollection::SetElement(KoInt32 index, KoInt32 x, KoInt32 y, KoInt32 w, KoInt32 h) {
    return SetElement(index, Pack(x, y), Pack(w, h));
}

bool KoRectangleCollection::SetElement(KoInt32 index, KoUInt64 location, KoUInt64 size) {
    if (!InRange(index)) return false;
    // The index is widened before doubling so the product is not formed in 32 bits. The pair is
    // overwritten as given, with no merging and no check for negative sizes.
    SetWord(1 + 2 * static_cast<KoInt64>(index), location);
    SetWord(2 + 2 * static_cast<KoInt64>(index), size);
    return true;
}
