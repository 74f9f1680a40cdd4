#pragma once
// A list of double values: the readings a sensor filters and averages. Each value is kept
// by its 64-bit pattern in a KoCollection, so finding and removing compare patterns (NaN
// finds itself, -0 is not 0) while sorting, GetMax and GetMin compare as doubles. Indexes
// are 0-based; an invalid one throws MemoryInaccessible. No lock: one thread uses a list.

#include "kivra/kivra_api.h"
#include "korva/core/ko_object.h"

class KoCollection;

class KIVRA_API KoValueCollection : public KoObject {
public:
    static const KoInt64 Type;  // 0x8111101

    KoValueCollection();
    // A new list with the other's values.
    KoValueCollection(const KoValueCollection& other);
    KoValueCollection& operator=(const KoValueCollection&) = delete;
    ~KoValueCollection() override;
    KoInt64 GetType() const override;

    virtual void Append(KoValueCollection* other);
    virtual void Push(double value);
    // Removes and returns the last value; an empty list gives what KoCollection::Pop gives.
    virtual double Pop();
    virtual void RemoveElement(KoInt64 index);
    // Removes every value with the same pattern.
    virtual void RemoveByValue(double value);
    virtual void Clear();
    virtual bool Equals(KoValueCollection* other);
    virtual double GetElement(KoInt64 index);
    virtual void SetElement(KoInt64 index, double value);
    // First index holding the pattern, or -1; FindNextElement goes on after the last find.
    virtual KoInt64 FindElement(double value);
    virtual KoInt64 FindNextElement(double value);
    // Shell sorts in place, largest or smallest first.
    virtual void MaxToMin();
    virtual void MinToMax();
    // The largest and smallest value; an empty list throws ObjectWasNotFound.
    virtual double GetMax();
    virtual double GetMin();
    virtual void MoveElement(KoInt64 from, KoInt64 to);
    // Cuts to count values or grows to count, filling with fill (or 0).
    virtual void NewLength(KoInt64 count, double fill);
    virtual void NewLength(KoInt64 count);
    virtual KoInt64 Count();

private:
    void ShellSort(bool largestFirst);

    KoCollection* values;
};
