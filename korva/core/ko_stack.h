#pragma once
// Last-in-first-out stack of 64-bit values in the payload of a KoData block: a signed
// count word, then the values. The payload grows one value at a time and never shrinks.

#include "korva/core/ko_data.h"

class KORVA_API KoStack : public KoData {
public:
    static const KoInt64 Type;  // 0x8111000

    KoStack();

    KoInt64 GetType() const override;
    // Count 0; the payload keeps its size. A payload cut below the count word (a raw
    // NewSize(0) on the buffer) gets the word back instead of writing past its end.
    void Clear() override;
    // The value area: the count word, then the values. Also the input form of
    // KoCollection::Append.
    virtual KoUInt64* GetPointer() const;
    virtual bool Push(KoUInt64 value);
    // The empty stack throws MemoryInaccessible.
    virtual KoUInt64 Pop();
    // A count word that is missing or larger than the payload throws MemoryInaccessible.
    virtual KoInt64 Count() const;
    // Copies the other's whole value area (not a KoCollection's allowDuplicates).
    virtual void Set(KoStack* other);

protected:
    // Makes the payload hold at least n values; throws OutOfMemory, the stack unchanged,
    // when it cannot grow.
    virtual void LengthMax(KoInt64 n);

    // Word 0 is the count, word 1 + i value i. Read and written byte-wise, as the
    // payload start need not be 8-aligned.
    KoUInt64 Word(KoInt64 w) const;
    void SetWord(KoInt64 w, KoUInt64 v);
    void SetCount(KoInt64 n) { SetWord(0, static_cast<KoUInt64>(n)); }
};
