#pragma once
// A factory's pool of one class: made at library start, deleted at stop. Outside that span
// objects are made and destroyed directly, so that an exception thrown before the start or
// after the stop still gets its strings, and an object handed out before the stop may
// still be given back after it.

#include <atomic>

#include "korva/core/ko_exception.h"
#include "korva/core/ko_object_cache.h"

template <class T>
class KoPoolSlot {
public:
    void Make() {
        if (!cache.load()) cache.store(new KoCache<T>(-1, -1));
    }
    // Trims fully, then deletes the pool.
    void Drop() {
        KoCache<T>* c = cache.exchange(nullptr);
        if (!c) return;
        c->Collect(false);
        delete c;
    }
    KoObjectCache* Pool() const { return cache.load(); }

    T* Take() {
        KoCache<T>* c = cache.load();
        return c ? c->Out() : new T();
    }
    // Nulls the pointer. A locked object throws ObjectIsLocked and stays with the caller.
    void Give(T** o);

private:
    std::atomic<KoCache<T>*> cache{nullptr};
};

template <class T>
void KoPoolSlot<T>::Give(T** o) {
    if (KoCache<T>* c = cache.load()) return c->In(o);
    if (!(*o)->IsDisposable())
        throw KoExceptionFactory::CreateException(KoExceptionCode::ObjectIsLocked);
    delete *o;
    *o = nullptr;
}
