/*
 * Chains objects through their own previous and next links, so adding a member allocates no node
 * here. Adding locks the object with this container's id before any link changes; DeQueue and Pop
 * unlink first and unlock last. Unlink is the shared way out and keeps head, tail and count in
 * step.
 */
#include "korva/core/ko_container.h"

#include "korva/core/ko_exception.h"

const KoInt64 KoContainer::Type = 0x81f0000;

KoContainer::KoContainer() = default;
KoContainer::~KoContainer() = default;

KoInt64 KoContainer::GetType() const { return Type; }
KoInt64 KoContainer::Count() const { return count; }

void KoContainer::Push(KoObject* o) {
    if (!o) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
    // Must come before the link writes: an object locked by another container may be linked there,
    // and overwriting its links would break that list. The throw leaves both lists as they were.
    o->SetDisposable(GetObjectID(), false);
    o->previous = tail;
    o->next = nullptr;
    if (tail)
        tail->next = o;
    else
        head = o;
    tail = o;
    count++;
}

void KoContainer::AddLast(KoObject* o) { Push(o); }
void KoContainer::EnQueue(KoObject* o) { Push(o); }

void KoContainer::AddFirst(KoObject* o) {
    if (!o) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
    o->SetDisposable(GetObjectID(), false);
    o->next = head;
    o->previous = nullptr;
    if (head)
        head->previous = o;
    else
        tail = o;
    head = o;
    count++;
}

// Expects a member of this list, which the callers ensure. A missing neighbour means o was the
// tail or the head, so that end moves; for the only member both become null.
void KoContainer::Unlink(KoObject* o) {
    if (o->next)
        o->next->previous = o->previous;
    else
        tail = o->previous;
    if (o->previous)
        o->previous->next = o->next;
    else
        head = o->next;
    o->previous = nullptr;
    o->next = nullptr;
    count--;
}

KoObject* KoContainer::DeQueue() {
    KoObject* o = head;
    if (!o) return nullptr;
    Unlink(o);
    // A list taken apart from one end (a pool's idle objects, a list given back) is
    // touched in link order: the one after the next is fetched while this one is used.
    if (head) __builtin_prefetch(head->next, 1);
    // Unlocked only once its links are cleared, so the object is never free while the list still
    // reaches it.
    o->SetDisposable(GetObjectID(), true);
    return o;
}

KoObject* KoContainer::Pop() {
    KoObject* o = tail;
    if (!o) return nullptr;
    Unlink(o);
    if (tail) __builtin_prefetch(tail->previous, 1);
    o->SetDisposable(GetObjectID(), true);
    return o;
}

KoObject* KoContainer::GetFirst() const { return head; }
KoObject* KoContainer::GetNext(const KoObject* o) { return o ? o->next : nullptr; }
KoObject* KoContainer::GetLast() const { return tail; }

KoObject* KoContainer::GetElement(KoInt64 i) const {
    if (i < 0 || i >= count)
        throw KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange);
    // From the nearer end: the last few cost a few steps, as the first few do.
    if (i >= count / 2) {
        KoObject* o = tail;
        // With 10 members, index 7 takes two steps back from the tail, while index 4 takes four
        // steps from the head.
        for (KoInt64 k = count - 1; k > i; k--) o = o->previous;
        return o;
    }
    KoObject* o = head;
    while (i-- > 0) o = o->next;
    return o;
}

KoInt64 KoContainer::GetElementIndex(KoObject* o) const {
    if (!o) return -1;
    KoInt64 i = 0;
    for (KoObject* p = o->previous; p; p = p->previous) i++;
    return i;
}

bool KoContainer::RemoveElement(KoObject* o) {
    if (!o || o->IsDisposable()) return false;
    // Unlocking with this container's id doubles as the membership test: it fails for an object
    // held by another owner, before Unlink could touch a foreign list.
    if (!o->SetDisposable(GetObjectID(), true)) return false;
    Unlink(o);
    return true;
}

bool KoContainer::RemoveElement(KoInt64 i) { return RemoveElement(GetElement(i)); }
