/*
 * Keeps doubles in an owned KoCollection of 64-bit words, bit-casting them on the way in and out.
 * Pushing, finding and removing hand the pattern to the collection, while sorting and the extremes
 * read each word back and compare numerically. Both constructors create the collection and the
 * destructor deletes it, so the methods use it without a null test.
 */
#include "kivra/module/ko_value_collection.h"

#include <bit>

#include "korva/core/ko_collection.h"
#include "korva/core/ko_exception.h"

namespace {

KoUInt64 Bits(double v) { return std::bit_cast<KoUInt64>(v); }
double Value(KoUInt64 bits) { return std::bit_cast<double>(bits); }

}  // namespace

const KoInt64 KoValueCollection::Type = 0x8111101;

KoValueCollection::KoValueCollection() : values(new KoCollection()) {}

// Fills a collection of its own from the other's, so that each destructor deletes a different one.
KoValueCollection::KoValueCollection(const KoValueCollection& other)
    : KoObject(), values(new KoCollection()) {
    values->Append(other.values);
}

KoValueCollection::~KoValueCollection() { delete values; }

KoInt64 KoValueCollection::GetType() const { return Type; }

void KoValueCollection::Append(KoValueCollection* other) {
    if (other) values->Append(other->values);
}

void KoValueCollection::Push(double value) { values->Push(Bits(value)); }
double KoValueCollection::Pop() { return Value(values->Pop()); }
void KoValueCollection::RemoveElement(KoInt64 index) { values->RemoveElement(index); }
void KoValueCollection::RemoveByValue(double value) { values->RemoveByValue(Bits(value)); }
void KoValueCollection::Clear() { values->Clear(); }

// A null other is unequal, not an error.
bool KoValueCollection::Equals(KoValueCollection* other) {
    return other && values->Equals(other->values);
}

double KoValueCollection::GetElement(KoInt64 index) { return Value(values->GetElement(index)); }

void KoValueCollection::SetElement(KoInt64 index, double value) {
    values->SetElement(index, Bits(value));
}

KoInt64 KoValueCollection::FindElement(double value) { return values->FindElement(Bits(value)); }

KoInt64 KoValueCollection::FindNextElement(double value) {
    return values->FindNextElement(Bits(value));
}

void KoValueCollection::MaxToMin() { ShellSort(true); }
void KoValueCollection::MinToMax() { ShellSort(false); }

// Insertion sort over shrinking gaps: 10 values use gaps 5, 2 and 1. With 0 or 1 values the first
// gap is 0 and nothing is touched.
void KoValueCollection::ShellSort(bool largestFirst) {
    KoInt64 n = values->Count();
    auto before = [&](double a, double b) { return largestFirst ? a > b : a < b; };
    for (KoInt64 gap = n / 2; gap >= 1; gap /= 2) {
        for (KoInt64 i = gap; i < n; i++) {
            for (KoInt64 j = i; j >= gap; j -= gap) {
                double here = GetElement(j), earlier = GetElement(j - gap);
                // The test is strict, so equal values end the walk without a swap; a NaN compares
                // false both ways and ends it too.
                if (!before(here, earlier)) break;
                values->SetElement(j, Bits(earlier));
                values->SetElement(j - gap, Bits(here));
            }
        }
    }
}

double KoValueCollection::GetMax() {
    KoInt64 n = values->Count();
    if (n == 0) throw KoExceptionFactory::CreateException(KoExceptionCode::ObjectWasNotFound);
    // Starting from the first value rather than 0 keeps negative lists right: -3, -1 gives -1. A
    // NaN in first place stays the answer, since no comparison with it is true; a later NaN is
    // passed over.
    double best = GetElement(0);
    for (KoInt64 i = 1; i < n; i++)
        if (GetElement(i) > best) best = GetElement(i);
    return best;
}

double KoValueCollection::GetMin() {
    KoInt64 n = values->Count();
    if (n == 0) throw KoExceptionFactory::CreateException(KoExceptionCode::ObjectWasNotFound);
    double best = GetElement(0);
    for (KoInt64 i = 1; i < n; i++)
        if (GetElement(i) < best) best = GetElement(i);
    return best;
}

void KoValueCollection::MoveElement(KoInt64 from, KoInt64 to) { values->MoveElement(from, to); }

void KoValueCollection::NewLength(KoInt64 count, double fill) {
    values->NewLength(count, Bits(fill));
}

void KoValueCollection::NewLength(KoInt64 count) { values->NewLength(count); }

KoInt64 KoValueCollection::Count() { return values->Count(); }
