#pragma once
// The point list behind every shape: one packed point (x | y << 32) per value, with set
// operations and nearest-point searches. Element access outside the list throws
// MemoryInaccessible.

#include "korva/core/ko_collection.h"
#include "korva/graphics/ko_point.h"

class KORVA_API KoPointCollection : public KoCollection {
public:
    static const KoInt64 Type;  // 0x81ffff0

    KoPointCollection() = default;

    KoInt64 GetType() const override;
    KoUInt64* GetPointer() const override;
    bool Append(const KoUInt64* p) override;
    bool SetElement(KoInt64 index, KoUInt64 value) override;
    KoInt64 FindElement(KoUInt64 value) override;
    KoInt64 FindNextElement(KoUInt64 value) override;
    using KoCollection::Append;

    // True when the point was appended (a list without duplicates refuses a present one).
    bool Add(KoInt32 x, KoInt32 y);
    bool Add(KoUInt64 packed);
    bool Add(KoPoint* p);
    bool Append(KoPointCollection* other);

    bool SetElement(KoInt64 index, KoInt32 x, KoInt32 y);
    bool SetElement(KoInt64 index, KoPoint* p);
    KoUInt64 GetElementUInt64(KoInt64 index);
    KoInt32 GetElementX(KoInt64 index);
    KoInt32 GetElementY(KoInt64 index);

    KoInt64 FindElement(KoInt32 x, KoInt32 y);
    KoInt64 FindElement(KoPoint* p);
    KoInt64 FindNextElement(KoInt32 x, KoInt32 y);
    KoInt64 FindNextElement(KoPoint* p);
    // Removes every equal point; the number removed.
    KoInt64 RemoveElementByValue(KoInt32 x, KoInt32 y);
    KoInt64 RemoveElementByValue(KoUInt64 packed);
    // Every point of the other list, from its last to its first.
    KoInt64 RemoveElementByValue(KoPointCollection* other);

    // The nearest point (ties: the highest index); 0 for an empty list.
    KoUInt64 MinDistance(KoUInt64 packed);
    // A new point (free it with Recycle), or null for an empty list.
    KoPoint* MinDistance(KoPoint* p);

    // New lists from the ordinary allocator; free them with Recycle.
    static KoPointCollection* Union(KoPointCollection* a, KoPointCollection* b);
    static void Union(KoPointCollection* result, KoPointCollection* a, KoPointCollection* b);
    // a's points, in a's order and with a's repetitions, that occur anywhere in b.
    static KoPointCollection* Intersection(KoPointCollection* a, KoPointCollection* b);
    static void Intersection(KoPointCollection* result, KoPointCollection* a, KoPointCollection* b);
    // The closest pair: the point from a, then the one from b (nothing for an empty list).
    static KoPointCollection* MinDistance(KoPointCollection* a, KoPointCollection* b);
    static void MinDistance(KoPointCollection* result, KoPointCollection* a, KoPointCollection* b);
    static void Recycle(KoPointCollection** list);
    static void Recycle(KoPoint** point);

    // Library-internal fast paths: room for n more points, and appending a point
    // without the duplicate rule (after Reserve).
    void Reserve(KoInt64 more);
    void AppendRaw(KoUInt64 packed);
};
