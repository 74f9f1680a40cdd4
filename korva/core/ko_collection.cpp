/*
 * Works on one block of 64-bit words: word 0 holds the count and value i sits in word 1 + i, at
 * byte 8 + 8 * i. Append and NewLength grow it in a fixed order: LengthMax makes room, the values
 * are written, then SetCount takes them in. The searches and RemoveByValue share findPosition, the
 * byte offset behind the last hit, where FindNextElement goes on. Both sorts take their order from
 * OutOfOrder, which compares signed, while GetMax and GetMin compare unsigned.
 */
#include "korva/core/ko_collection.h"

#include <cstdint>
#include <cstring>

#include "korva/core/ko_allocator_internal.h"
#include "korva/core/ko_exception.h"
#include "korva/korva.h"
#include "korva/korva_internal.h"

using namespace korva;

const KoInt64 KoCollection::Type = 0x8111100;

namespace {
KoException* Error(KoInt64 code) { return KoExceptionFactory::CreateException(code); }
}  // namespace

KoCollection::KoCollection() = default;

KoCollection::KoCollection(KoCollection* other) {
    if (!other) return;
    KoStack::Set(other);
    allowDuplicates = other->allowDuplicates;
}

KoInt64 KoCollection::GetType() const { return Type; }
void KoCollection::Clear() { KoStack::Clear(); }
KoInt64 KoCollection::Count() const { return KoStack::Count(); }

KoInt64 KoCollection::CheckedIndex(KoInt64 index, KoInt64 code) const {
    if (index < 0 || index >= Count()) throw Error(code);
    return index;
}

bool KoCollection::Push(KoUInt64 value) {
    // A refused value also moves the find cursor, because FindElement records its hit.
    if (!allowDuplicates && FindElement(value) != -1) return false;
    return KoStack::Push(value);
}

bool KoCollection::Append(const KoUInt64* p) {
    if (!p) return true;
    KoInt64 m;
    std::memcpy(&m, p, 8);
    if (m < 0) throw Error(KoExceptionCode::MemoryInaccessible);
    if (m == 0) return true;
    // Values that lie in this collection's own area may move while it grows.
    const KoByte* own = KoData::GetPointer();
    const KoByte* src = reinterpret_cast<const KoByte*>(p);
    if (src >= own && src < own + GetSize()) {
        // The values must fit between the count word at src and the end of the area: with src at
        // its start and a size of 40 bytes, m may be at most (40 - 8) / 8 = 4.
        if (m > (own + GetSize() - src - 8) / 8) throw Error(KoExceptionCode::MemoryInaccessible);
        KoCollection copy;
        copy.LengthMax(m);
        memCopy(copy.KoData::GetPointer(), p, 8 + 8 * m);
        // The copy lies outside this collection's area, so the second call takes the ordinary path
        // below.
        return Append(copy.GetPointer());
    }
    if (!allowDuplicates) {
        bool all = true;
        for (KoInt64 i = 1; i <= m; i++) {
            KoUInt64 v;
            std::memcpy(&v, src + 8 * i, 8);
            // Push stands before the && so that it still runs after a refusal. Appending 5, 7, 7
            // to a collection holding 5 stores one 7 and returns false.
            all = Push(v) && all;
        }
        return all;
    }
    KoInt64 n = Count();
    // A count no collection can hold is refused before the sum could wrap.
    if (m > INT64_MAX - n) throw Error(KoExceptionCode::OutOfMemory);
    LengthMax(n + m);
    memCopy(KoData::GetPointer() + 8 + 8 * n, src + 8, 8 * m);
    SetCount(n + m);
    return true;
}

bool KoCollection::Append(KoCollection* other) {
    if (!other) return true;
    other->Count();  // refuses a malformed source
    return Append(other->GetPointer());
}

KoUInt64 KoCollection::GetElement(KoInt64 index) {
    return Word(1 + CheckedIndex(index, KoExceptionCode::MemoryInaccessible));
}

bool KoCollection::SetElement(KoInt64 index, KoUInt64 value) {
    SetWord(1 + CheckedIndex(index, KoExceptionCode::MemoryInaccessible), value);
    return true;
}

bool KoCollection::RemoveElement(KoInt64 index) {
    KoInt64 n = Count();
    CheckedIndex(index, KoExceptionCode::MemoryInaccessible);
    KoByte* values = KoData::GetPointer() + 8;
    // Source and target overlap, hence memMove. With 5 values and index 1, the three behind it (24
    // bytes) move down one place; removing the last value moves nothing.
    if (index < n - 1) memMove(values + 8 * index, values + 8 * (index + 1), 8 * (n - 1 - index));
    SetCount(n - 1);
    return true;
}

KoInt64 KoCollection::RemoveByValue(KoUInt64 value) {
    // One pass, each kept value moved once; the find cursor ends where a search from the
    // start after each removal leaves it: behind the last hit's place among the kept ones.
    KoInt64 n = Count(), kept = 0, lastHit = -1;
    for (KoInt64 i = 0; i < n; i++) {
        KoUInt64 v = Word(1 + i);
        if (v == value) {
            lastHit = kept;
            continue;
        }
        if (kept != i) SetWord(1 + kept, v);
        kept++;
    }
    if (lastHit < 0) return 0;
    SetCount(kept);
    // Same form as in FindElement. Removing 7 from 7, 3, 7, 4 keeps 3, 4 with lastHit 1, so the
    // cursor becomes 24 and the next search starts at index 2.
    findPosition = 8 * (lastHit + 2);
    return n - kept;
}

bool KoCollection::Equals(KoCollection* other) {
    if (!other) return false;
    KoInt64 n = Count();
    if (other->Count() != n) return false;
    return MemoryEquals(KoData::GetPointer(), other->KoData::GetPointer(), 8 + 8 * n);
}

KoInt64 KoCollection::FindElement(KoUInt64 value) {
    KoInt64 n = Count();
    for (KoInt64 i = 0; i < n; i++) {
        if (Word(1 + i) == value) {
            // A hit at index 2 stores 32, the byte offset of value 3; FindNextElement turns it
            // back into an index with 32 / 8 - 1 = 3.
            findPosition = 8 * (i + 2);
            return i;
        }
    }
    return -1;
}

KoInt64 KoCollection::FindNextElement(KoUInt64 value) {
    if (findPosition < 0) return -1;
    KoInt64 n = Count();
    // The cursor is the offset of the value after the last hit; it may lie beyond a
    // collection that shrank since.
    KoInt64 start = findPosition / 8 - 1;
    for (KoInt64 i = start < 0 ? 0 : start; i < n; i++) {
        if (Word(1 + i) == value) {
            findPosition = 8 * (i + 2);
            return i;
        }
    }
    // A failed search leaves the cursor alone, so a value pushed later can still be found from the
    // same place.
    return -1;
}

KoInt64 KoCollection::GetMax() {
    KoInt64 n = Count();
    if (n == 0) throw Error(KoExceptionCode::ObjectWasNotFound);
    KoUInt64 best = Word(1);
    for (KoInt64 i = 1; i < n; i++)
        if (Word(1 + i) > best) best = Word(1 + i);
    // A stored -1 is the largest unsigned number, so for -1 and 5 the result is -1, although
    // MaxToMin would put 5 first.
    return static_cast<KoInt64>(best);
}

KoInt64 KoCollection::GetMin() {
    KoInt64 n = Count();
    if (n == 0) throw Error(KoExceptionCode::ObjectWasNotFound);
    KoUInt64 best = Word(1);
    for (KoInt64 i = 1; i < n; i++)
        if (Word(1 + i) < best) best = Word(1 + i);
    return static_cast<KoInt64>(best);
}

namespace {
// Equal values are never out of order. ShellSort's inner loop relies on this to stop at an equal
// neighbour.
bool OutOfOrder(KoUInt64 a, KoUInt64 b, bool descending) {
    KoInt64 x = static_cast<KoInt64>(a), y = static_cast<KoInt64>(b);
    return descending ? x < y : x > y;
}
}  // namespace

void KoCollection::ShellSort(bool descending) {
    KoInt64 n = Count();
    // The gap halves down to 1 (10 values give 5, 2, 1), and the last round is a plain insertion
    // sort that completes the order. Fewer than two values give gap 0 and no round.
    for (KoInt64 gap = n / 2; gap > 0; gap /= 2) {
        for (KoInt64 i = gap; i < n; i++) {
            for (KoInt64 j = i - gap;
                 j >= 0 && OutOfOrder(Word(1 + j), Word(1 + j + gap), descending); j -= gap) {
                KoUInt64 t = Word(1 + j);
                SetWord(1 + j, Word(1 + j + gap));
                SetWord(1 + j + gap, t);
            }
        }
    }
}

void KoCollection::CompanionSort(KoCollection* companion, bool descending) {
    if (!companion) throw Error(KoExceptionCode::NullPointer);
    KoInt64 n = Count();
    if (n == 0) return;
    // Exchanging both sides of one collection would undo every exchange.
    if (companion == this) return ShellSort(descending);
    if (companion->Count() < n) companion->NewLength(n, 0);
    // After round i, place i holds its final value. Sorting 3, 1, 2 upwards with companion 30, 10,
    // 20 takes two exchanges and leaves the companion as 10, 20, 30. Companion values beyond the
    // first n stay where they are.
    for (KoInt64 i = 0; i + 1 < n; i++) {
        for (KoInt64 j = i + 1; j < n; j++) {
            if (!OutOfOrder(Word(1 + i), Word(1 + j), descending)) continue;
            KoUInt64 t = Word(1 + i);
            SetWord(1 + i, Word(1 + j));
            SetWord(1 + j, t);
            t = companion->Word(1 + i);
            companion->SetWord(1 + i, companion->Word(1 + j));
            companion->SetWord(1 + j, t);
        }
    }
}

void KoCollection::MaxToMin(KoCollection* companion) { CompanionSort(companion, true); }
void KoCollection::MaxToMin() { ShellSort(true); }
void KoCollection::MinToMax(KoCollection* companion) { CompanionSort(companion, false); }
void KoCollection::MinToMax() { ShellSort(false); }

void KoCollection::MoveElement(KoInt64 from, KoInt64 to) {
    CheckedIndex(from, KoExceptionCode::ArgumentOutOfRange);
    CheckedIndex(to, KoExceptionCode::ArgumentOutOfRange);
    KoUInt64 v = Word(1 + from);
    if (from <= to) {
        // Shifts the values between down one place, lowest first, so each is read before it is
        // overwritten. Moving index 0 to 2 in 1, 2, 3, 4 gives 2, 3, 1, 4.
        for (KoInt64 k = from + 1; k <= to; k++) SetWord(k, Word(1 + k));
    } else {
        // The opposite direction runs from the top for the same reason: moving index 3 to 1 in 1,
        // 2, 3, 4 gives 1, 4, 2, 3.
        for (KoInt64 k = from - 1; k >= to; k--) SetWord(2 + k, Word(1 + k));
    }
    SetWord(1 + to, v);
}

void KoCollection::NewLength(KoInt64 n, KoUInt64 fill) {
    if (n < 0) throw Error(KoExceptionCode::ArgumentOutOfRange);
    KoInt64 count = Count();
    if (n > count) {
        LengthMax(n);
        for (KoInt64 i = count; i < n; i++) SetWord(1 + i, fill);
    }
    SetCount(n);
}

void KoCollection::NewLength(KoInt64 n) { NewLength(n, 0); }
