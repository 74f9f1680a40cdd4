#pragma once
// Object pools: idle objects kept for reuse, so that frequently used classes are not made
// and destroyed each time. An object is either out with a caller (unlocked, the caller's)
// or idle in the pool (locked by the idle list). The most recently returned object is
// handed out first. A child made by fork keeps its parent's idle objects: the fork waits for
// a take or a give back under way, so the child finds every pool whole. Objects out with
// parent threads stay counted against the limit there; a take waiting at the limit in the
// child is woken by what the child gives back, whatever parent threads were waiting.

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "korva/core/ko_container.h"
#include "korva/services/ko_critical_section.h"

class KORVA_API KoObjectCache : public KoObject {
public:
    static const KoInt64 Type;  // 0x85f0000

    // A negative limit means no limit.
    KoObjectCache(KoInt64 objectLimit, KoInt64 idleLimit);
    // Trims fully. Objects still out must not come back afterwards.
    ~KoObjectCache() override;
    KoObjectCache(const KoObjectCache&) = delete;
    KoObjectCache& operator=(const KoObjectCache&) = delete;

    // An idle object, else a new one while the object limit allows. At the limit it waits
    // for an object to come back: up to the time-out, or without end at -1, which only
    // the abort of the calling thread (KoThread::IsThreadsAbort) ends. Null when the wait
    // ended without an object.
    KoObject* Out();
    // Takes the object back and nulls the caller's pointer; beyond the idle limit it is
    // destroyed. A locked object throws ObjectIsLocked and stays with the caller; null
    // asserts false. The pool does not clear what it gets back.
    void In(KoObject** o);
    // Smart: drops the idle objects that no take needed since the last trim, grown ones
    // first. Otherwise drops every idle object.
    void Collect(bool smart);

    KoInt64 Count() const;  // idle objects, without the lock
    // Milliseconds Out waits at the object limit; -1 (the start value) waits without end.
    // A wait under way follows a change.
    void SetTimeout(KoInt64 milliseconds);
    KoInt64 GetTimeout() const;

    KoInt64 GetMemorySize() override;  // the idle objects' sizes, plus 8
    KoInt64 GetType() const override;

protected:
    // Runs without the pool's lock (making may take other pools); the object is counted
    // against the limit meanwhile. The base makes a plain KoObject.
    virtual KoObject* NewObject();
    // Destroys through the virtual destructor; null is ignored. A derived pool whose
    // DeleteObject does more than that trims in its own destructor, since the base's
    // destructor can only reach the base's DeleteObject.
    virtual void DeleteObject(KoObject* o);

private:
    // Takes the pool's lock itself; makes a new object without it.
    KoObject* TakeOrMake(bool& atLimit);
    void Destroyed();
    void Unmade();
    void WakeWaiters();
    // Under the lock; readers without it see a recent figure. A full fence here would make
    // every take wait for the stores to the cold objects it just unlinked.
    void RefreshCount() { idleCount.store(idle.Count(), std::memory_order_relaxed); }

    // Fork steps: the pools' shared locks held across the fork, and their shared condition
    // variables made anew in the child.
    static void BeforeFork();
    static void AfterForkInParent();
    static void AfterForkInChild();

    KoContainer idle;
    // guards: idle, lowWater. Nothing is made or destroyed under it. One of a few locks the
    // pools share, so that a fork holds a bounded number of them.
    std::mutex& lock;
    KoInt64 lowWater = 0;               // fewest idle objects after a take since the last trim
    std::atomic<KoInt64> madeCount{0};  // made here and not yet destroyed here
    const KoInt64 objectLimit;
    const KoInt64 idleLimit;
    std::atomic<KoInt64> freshSize{0};  // GetMemorySize of the first object made
    std::atomic<KoInt64> timeout{-1};
    std::atomic<KoInt64> idleCount{0};

    // Out waits here for an object to come back or be destroyed; each such event raises
    // the generation. Only pools with an object limit ever wait.
    std::mutex& waitMutex;                 // shared as the lock is
    std::condition_variable& waitChanged;  // shared with waitMutex: a wake-up tests its pool
    std::atomic<KoUInt64> generation{0};
};

// A pool of one class with a public constructor without arguments.
template <class T>
class KoCache : public KoObjectCache {
public:
    static constexpr KoInt64 Type = 0x85f7001;

    KoCache(KoInt64 objectLimit, KoInt64 idleLimit) : KoObjectCache(objectLimit, idleLimit) {}
    ~KoCache() override { Collect(false); }

    KoInt64 GetType() const override { return Type; }

    T* Out() { return static_cast<T*>(KoObjectCache::Out()); }
    void In(T** o) {
        if (!o) return KoObjectCache::In(nullptr);
        KoObject* object = *o;
        KoObjectCache::In(&object);
        *o = static_cast<T*>(object);
    }
    using KoObjectCache::In;

protected:
    KoObject* NewObject() override {
        static_assert(std::is_base_of_v<KoObject, T>, "KoCache holds KoObject classes");
        return new T();
    }
    void DeleteObject(KoObject* o) override { delete static_cast<T*>(o); }
};
