#pragma once
// Intrusive doubly linked list of objects, chained through the links every KoObject
// carries. A listed member is locked with the container's own id, so an object is in at
// most one container at a time and cannot be recycled while listed. Push/Pop make a
// stack, EnQueue/DeQueue a queue over the same list.

#include <type_traits>

#include "korva/core/ko_object.h"

class KORVA_API KoContainer : public KoObject {
public:
    static const KoInt64 Type;  // 0x81f0000

    KoContainer();
    // Releases nothing: members still listed stay linked and locked, so owners empty a
    // container before they destroy it.
    ~KoContainer() override;
    KoContainer(const KoContainer&) = delete;
    KoContainer& operator=(const KoContainer&) = delete;

    KoInt64 GetType() const override;
    virtual KoInt64 Count() const;

    // Lock, then link. Null throws NullPointer, a locked object (by any owner, this one
    // included) ObjectIsLocked; the list is unchanged then.
    void Push(KoObject* o);
    void AddLast(KoObject* o);
    void EnQueue(KoObject* o);
    void AddFirst(KoObject* o);

    // Unlink, then unlock; null when empty.
    KoObject* DeQueue();  // the head
    KoObject* Pop();      // the tail

    KoObject* GetFirst() const;
    KoObject* GetLast() const;
    // The element after o in the list (null at the end): a walk without indexes.
    static KoObject* GetNext(const KoObject* o);
    // Walks from the nearer end; outside 0 <= i < Count throws ArgumentOutOfRange.
    KoObject* GetElement(KoInt64 i) const;
    // Steps back from o to the start of its list (0 for the head); it does not test that o
    // is listed here. Null gives -1.
    KoInt64 GetElementIndex(KoObject* o) const;

    // False (the list unchanged) for null, an unlocked object and one held by another
    // owner. The index form throws ArgumentOutOfRange as GetElement.
    bool RemoveElement(KoObject* o);
    bool RemoveElement(KoInt64 i);
    // A literal 0 is an index, and a character is no index at all.
    bool RemoveElement(int i) { return RemoveElement(static_cast<KoInt64>(i)); }
    bool RemoveElement(char) = delete;
    bool RemoveElement(char16_t) = delete;

private:
    void Unlink(KoObject* o);

    KoObject* head = nullptr;
    KoObject* tail = nullptr;
    KoInt64 count = 0;
};

// The typed list on KoContainer; every instance reports one type id. Destroying the list
// neither destroys nor unlocks its members, so an owner empties it first.
template <class T>
class KoList : public KoContainer {
public:
    static constexpr KoInt64 Type = 0x81f7000;

    KoInt64 GetType() const override { return Type; }
    KoInt64 Count() const override { return KoContainer::Count(); }
    virtual void Push(T* o) { KoContainer::Push(o); }
    virtual T* Pop() { return Cast(KoContainer::Pop()); }
    virtual void AddLast(T* o) { KoContainer::Push(o); }
    virtual void AddFirst(T* o) { KoContainer::AddFirst(o); }
    virtual T* GetFirst() const { return Cast(KoContainer::GetFirst()); }
    virtual T* GetLast() const { return Cast(KoContainer::GetLast()); }
    static T* GetNext(const T* o) { return Cast(KoContainer::GetNext(o)); }
    virtual T* GetElement(KoInt64 i) const { return Cast(KoContainer::GetElement(i)); }
    virtual bool RemoveElement(T* o) { return KoContainer::RemoveElement(o); }
    virtual bool RemoveElement(KoInt64 i) { return KoContainer::RemoveElement(i); }
    bool RemoveElement(int i) { return RemoveElement(static_cast<KoInt64>(i)); }
    bool RemoveElement(char) = delete;
    bool RemoveElement(char16_t) = delete;
    virtual void EnQueue(T* o) { KoContainer::EnQueue(o); }
    virtual T* DeQueue() { return Cast(KoContainer::DeQueue()); }

private:
    static T* Cast(KoObject* o) {
        static_assert(std::is_base_of_v<KoObject, T>, "KoList holds KoObject classes");
        return static_cast<T*>(o);
    }
};
