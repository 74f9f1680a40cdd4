#pragma once
// A KoStack that is also an indexed vector of 64-bit values: plain numbers, or pointers
// stored as numbers by the object collections built on it. Indexes are 0-based; an
// invalid index throws MemoryInaccessible and changes nothing.

#include "korva/core/ko_stack.h"

class KORVA_API KoCollection : public KoStack {
public:
    static const KoInt64 Type;  // 0x8111100

    KoCollection();
    // A copy of the other's values and allowDuplicates flag; null gives an empty one.
    explicit KoCollection(KoCollection* other);

    KoInt64 GetType() const override;
    void Clear() override;
    // Without duplicates a value already present is refused (false).
    bool Push(KoUInt64 value) override;
    KoInt64 Count() const override;

    // p: a count m, then m values (the form GetPointer gives). True when all were stored.
    // A negative count throws MemoryInaccessible; null adds nothing.
    virtual bool Append(const KoUInt64* p);
    // A collection appended to itself appends a copy of its values.
    virtual bool Append(KoCollection* other);
    virtual bool RemoveElement(KoInt64 index);
    // Removes every occurrence; the number removed.
    virtual KoInt64 RemoveByValue(KoUInt64 value);
    // Same count and values, byte for byte.
    virtual bool Equals(KoCollection* other);
    virtual KoUInt64 GetElement(KoInt64 index);
    virtual bool SetElement(KoInt64 index, KoUInt64 value);

    // The lowest index holding value, or -1. FindNextElement goes on behind the last
    // success and is -1 before the first one.
    virtual KoInt64 FindElement(KoUInt64 value);
    virtual KoInt64 FindNextElement(KoUInt64 value);

    // Sorts as signed numbers. The companion forms apply every exchange to the
    // companion too (lengthened with zeros first when shorter), keeping parallel values
    // aligned; a null companion throws NullPointer and nothing is sorted.
    virtual void MaxToMin(KoCollection* companion);
    virtual void MaxToMin();
    virtual void MinToMax(KoCollection* companion);
    virtual void MinToMax();
    // Compared as unsigned numbers (a negative value counts as the largest); the empty
    // collection throws ObjectWasNotFound.
    virtual KoInt64 GetMax();
    virtual KoInt64 GetMin();

    // Takes the value at from out and reinserts it at to; an invalid index throws
    // ArgumentOutOfRange.
    virtual void MoveElement(KoInt64 from, KoInt64 to);
    // Cuts to n values, or grows to n filling the new places; a negative n throws
    // ArgumentOutOfRange.
    virtual void NewLength(KoInt64 n, KoUInt64 fill);
    virtual void NewLength(KoInt64 n);

    // While false, Push and Append refuse values already present. Owners that need
    // unique values clear it right after construction.
    bool allowDuplicates = true;

private:
    KoInt64 CheckedIndex(KoInt64 index, KoInt64 code) const;
    void ShellSort(bool descending);
    void CompanionSort(KoCollection* companion, bool descending);
};
