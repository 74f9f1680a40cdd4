#pragma once
// In-process recursive lock and the system mutex object, with a scope guard.

#include "korva/core/ko_object.h"

// The in-process lock of every shared object. Its state lives in a block of the library
// allocator; the constructor throws OutOfMemory when that block cannot be had.
class KORVA_API KoCriticalSection : public KoObject {
public:
    static const KoInt64 Type;  // 0x81ffe00
    KoCriticalSection();
    // Does not wait for holders.
    ~KoCriticalSection() override;
    KoCriticalSection(const KoCriticalSection&) = delete;
    KoCriticalSection& operator=(const KoCriticalSection&) = delete;
    KoInt64 GetType() const override;
    // Recursive for the holding thread, which unlocks as often as it locked; no time-out.
    virtual void Lock();
    virtual void Unlock();
    // Takes the lock when it is free or the caller's, and never waits: false when another
    // thread holds it.
    bool TryLock();

private:
    KoInt64 handle;
};

// A system mutex, recursive for its owner. When an owner thread ends without unlocking,
// the next waiter still gets it.
class KORVA_API KoMutex : public KoObject {
public:
    static const KoInt64 Type;  // 0x81ffd00
    KoMutex();
    // Waits until no other thread holds it; returns at once when the caller holds it.
    ~KoMutex() override;
    KoMutex(const KoMutex&) = delete;
    KoMutex& operator=(const KoMutex&) = delete;
    KoInt64 GetType() const override;
    // No time-out; the wait's result is not passed on.
    void Lock();
    void Unlock();

private:
    KoUInt64 handle;
};

// Holds a lock for a scope.
template <class L>
class KoLockGuard {
public:
    explicit KoLockGuard(L& lock) : lock(lock) { lock.Lock(); }
    explicit KoLockGuard(L* lock) : KoLockGuard(*lock) {}
    ~KoLockGuard() { lock.Unlock(); }
    KoLockGuard(const KoLockGuard&) = delete;
    KoLockGuard& operator=(const KoLockGuard&) = delete;

private:
    L& lock;
};
