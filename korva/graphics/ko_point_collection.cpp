/*
 * Keeps a list of packed points and answers set and nearest-point questions about it. Overloads
 * that take coordinates or a KoPoint first reduce them to one packed word, then leave storage,
 * search and removal to KoCollection. Two words are equal exactly when both coordinates are, so
 * one 64-bit comparison identifies a point. The static set and closest-pair operations come in
 * pairs: one fills a list passed by the caller, the other allocates a list and hands it to the
 * first.
 */
#include "korva/graphics/ko_point_collection.h"

#include <cstring>

#include "korva/core/ko_exception.h"
#include "korva/core/ko_math.h"
#include "korva/korva.h"

using namespace korva;

const KoInt64 KoPointCollection::Type = 0x81ffff0;

namespace {
float Distance(KoUInt64 a, KoUInt64 b) {
    return KoMath::GetDistanceFromPointToPoint(Low(a), High(a), Low(b), High(b));
}
}  // namespace

KoInt64 KoPointCollection::GetType() const { return Type; }
KoUInt64* KoPointCollection::GetPointer() const { return KoCollection::GetPointer(); }
bool KoPointCollection::Append(const KoUInt64* p) { return KoCollection::Append(p); }
// The base class is named explicitly because an unqualified call would come straight back to this
// override and recurse without end. The coordinate and KoPoint overloads below end up here.
bool KoPointCollection::SetElement(KoInt64 index, KoUInt64 value) {
    return KoCollection::SetElement(index, value);
}
KoInt64 KoPointCollection::FindElement(KoUInt64 value) { return KoCollection::FindElement(value); }
KoInt64 KoPointCollection::FindNextElement(KoUInt64 value) {
    return KoCollection::FindNextElement(value);
}

bool KoPointCollection::Add(KoInt32 x, KoInt32 y) { return Push(Pack(x, y)); }
bool KoPointCollection::Add(KoUInt64 packed) { return Push(packed); }
// The pointer is read without a check, so p must not be null; the SetElement and Find overloads
// that take a KoPoint have the same precondition.
bool KoPointCollection::Add(KoPoint* p) { return Push(p->ToUInt64()); }
bool KoPointCollection::Append(KoPointCollection* other) {
    return KoCollection::Append(static_cast<KoCollection*>(other));
}

bool KoPointCollection::SetElement(KoInt64 index, KoInt32 x, KoInt32 y) {
    return SetElement(index, Pack(x, y));
}
bool KoPointCollection::SetElement(KoInt64 index, KoPoint* p) {
    return SetElement(index, p->ToUInt64());
}
KoUInt64 KoPointCollection::GetElementUInt64(KoInt64 index) { return GetElement(index); }
KoInt32 KoPointCollection::GetElementX(KoInt64 index) { return Low(GetElement(index)); }
KoInt32 KoPointCollection::GetElementY(KoInt64 index) { return High(GetElement(index)); }

KoInt64 KoPointCollection::FindElement(KoInt32 x, KoInt32 y) { return FindElement(Pack(x, y)); }
KoInt64 KoPointCollection::FindElement(KoPoint* p) { return FindElement(p->ToUInt64()); }
KoInt64 KoPointCollection::FindNextElement(KoInt32 x, KoInt32 y) {
    return FindNextElement(Pack(x, y));
}
KoInt64 KoPointCollection::FindNextElement(KoPoint* p) { return FindNextElement(p->ToUInt64()); }

KoInt64 KoPointCollection::RemoveElementByValue(KoInt32 x, KoInt32 y) {
    return RemoveByValue(Pack(x, y));
}
KoInt64 KoPointCollection::RemoveElementByValue(KoUInt64 packed) { return RemoveByValue(packed); }
KoInt64 KoPointCollection::RemoveElementByValue(KoPointCollection* other) {
    if (!other) return 0;
    KoPointCollection copy;  // the other list may be this one
    copy.Append(other);
    KoInt64 removed = 0;
    // One call removes all points equal to the value, so a value repeated in the copy counts only
    // once: removing P, P from the list P, P, Q returns 2.
    for (KoInt64 i = copy.Count() - 1; i >= 0; i--) removed += RemoveByValue(copy.GetElement(i));
    return removed;
}

KoUInt64 KoPointCollection::MinDistance(KoUInt64 p) {
    KoInt64 n = Count();
    if (n == 0) return 0;
    // The search starts from the last point and replaces it only on a strictly smaller distance,
    // which is what lets the highest index win a tie. For (0, 0), (4, 0) and p = (2, 0) both
    // distances are 2, so (4, 0) stays.
    KoUInt64 best = GetElement(n - 1);
    float bestDistance = Distance(best, p);
    for (KoInt64 i = n - 2; i >= 0; i--) {
        KoUInt64 v = GetElement(i);
        float d = Distance(v, p);
        if (d < bestDistance) {
            best = v;
            bestDistance = d;
        }
    }
    return best;
}

KoPoint* KoPointCollection::MinDistance(KoPoint* p) {
    if (!p) return nullptr;
    return new KoPoint(MinDistance(p->ToUInt64()));
}

KoPointCollection* KoPointCollection::Union(KoPointCollection* a, KoPointCollection* b) {
    auto* result = new KoPointCollection();
    Union(result, a, b);
    return result;
}

void KoPointCollection::Union(KoPointCollection* result, KoPointCollection* a,
                              KoPointCollection* b) {
    if (!result) return;
    // Points are added behind whatever result already holds, a's before b's; a null input simply
    // contributes nothing.
    if (a) result->Append(a);
    if (b) result->Append(b);
}

KoPointCollection* KoPointCollection::Intersection(KoPointCollection* a, KoPointCollection* b) {
    auto* result = new KoPointCollection();
    Intersection(result, a, b);
    return result;
}

void KoPointCollection::Intersection(KoPointCollection* result, KoPointCollection* a,
                                     KoPointCollection* b) {
    if (!result || !a || !b) return;
    KoInt64 n = a->Count(), m = b->Count();
    for (KoInt64 i = 0; i < n; i++) {
        KoUInt64 v = a->GetElement(i);
        for (KoInt64 j = 0; j < m; j++) {
            // Stopping at the first match pushes a's point once however often b repeats it: a = P,
            // Q, P and b = P, P give P, P.
            if (b->GetElement(j) == v) {
                result->Push(v);
                break;
            }
        }
    }
}

KoPointCollection* KoPointCollection::MinDistance(KoPointCollection* a, KoPointCollection* b) {
    auto* result = new KoPointCollection();
    MinDistance(result, a, b);
    return result;
}

void KoPointCollection::MinDistance(KoPointCollection* result, KoPointCollection* a,
                                    KoPointCollection* b) {
    if (!result || !a || !b) return;
    KoInt64 n = a->Count(), m = b->Count();
    if (n == 0 || m == 0) return;
    // The last pair seeds the search, so both lists must be non-empty by here. The strict
    // comparison below keeps the first pair met on a tie, that is the highest index in a, then the
    // highest in b.
    KoUInt64 bestA = a->GetElement(n - 1), bestB = b->GetElement(m - 1);
    float best = Distance(bestA, bestB);
    for (KoInt64 i = n - 1; i >= 0; i--) {
        KoUInt64 va = a->GetElement(i);
        for (KoInt64 j = m - 1; j >= 0; j--) {
            KoUInt64 vb = b->GetElement(j);
            float d = Distance(va, vb);
            if (d < best) {
                best = d;
                bestA = va;
                bestB = vb;
            }
        }
    }
    result->Push(bestA);
    result->Push(bestB);
}

void KoPointCollection::Recycle(KoPointCollection** list) {
    // The caller's variable is cleared after the delete, so a second call with the same variable
    // takes this assert path instead of deleting twice.
    if (!list || !*list) return KorvaAssert(false);
    delete *list;
    *list = nullptr;
}

void KoPointCollection::Recycle(KoPoint** point) {
    if (!point || !*point) return KorvaAssert(false);
    delete *point;
    *point = nullptr;
}

void KoPointCollection::Reserve(KoInt64 more) {
    KoInt64 n = Count();
    // The room is counted from the points present: 3 points and more = 5 ask for 8. Zero or a
    // negative number changes nothing.
    if (more > 0) LengthMax(n + more);
}

void KoPointCollection::AppendRaw(KoUInt64 packed) {
    KoInt64 n = Count();
    // Point n lives in word n + 1. Room is made before the write and the count is raised last, so
    // it does not cover the new word until that is filled.
    LengthMax(n + 1);
    SetWord(n + 1, packed);
    SetCount(n + 1);
}
