#include "korva/core/ko_object_cache.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <new>
#include <optional>
#include <vector>

#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/korva.h"
#include "korva/os/os_fork.h"
#include "korva/os/os_system.h"
#include "korva/services/ko_thread.h"
#include "korva/services/ko_thread_internal.h"

const KoInt64 KoObjectCache::Type = 0x85f0000;

namespace {
// Longest single timed wait; a longer time-out waits again. It keeps the clock sums of a
// huge time-out from overflowing.
constexpr KoInt64 LongestWaitMs = 86400000;

// The pools' locks: a fixed set of leaves that every pool shares by its address (held while
// nothing else is taken or waited for; objects are made and destroyed without them). The
// library's pools serve every process, a forked child included: the fork's hook holds every
// one of them across the fork, so the child finds each pool whole, and their number stays
// small whatever the number of pools.
constexpr std::size_t LockCount = 16;
constexpr std::size_t WaitLockCount = 4;  // only pools with an object limit wait

struct Locks {
    std::mutex lists[LockCount];
    std::mutex waits[WaitLockCount];
    // Shared as the wait locks are, so that a forked child can make each anew: the waiters
    // it counts were parent threads, which never leave in the child, and a wake-up there
    // would wait for them to.
    std::condition_variable waitChanged[WaitLockCount];
};

Locks& TheLocks() {
    static constinit Locks* locks = nullptr;  // never destroyed: pools may outlive static objects
    static constinit korva::os::Once made;
    made.Call([] { locks = new Locks; });
    return *locks;
}

std::size_t Slot(const void* pool, std::size_t count) {
    return (reinterpret_cast<std::uintptr_t>(pool) >> 6) % count;
}
}  // namespace

KoObjectCache::KoObjectCache(KoInt64 objectLimit, KoInt64 idleLimit)
    : lock(TheLocks().lists[Slot(this, LockCount)]),
      objectLimit(objectLimit),
      idleLimit(idleLimit),
      waitMutex(TheLocks().waits[Slot(this, WaitLockCount)]),
      waitChanged(TheLocks().waitChanged[Slot(this, WaitLockCount)]) {
    static constinit korva::os::Once hooked;
    hooked.Call([] { korva::os::OnFork(&BeforeFork, &AfterForkInParent, &AfterForkInChild); });
}

KoObjectCache::~KoObjectCache() { Collect(false); }

void KoObjectCache::BeforeFork() {
    Locks& l = TheLocks();
    for (std::mutex& m : l.lists) m.lock();
    for (std::mutex& m : l.waits) m.lock();
}

void KoObjectCache::AfterForkInParent() {
    Locks& l = TheLocks();
    for (std::mutex& m : l.waits) m.unlock();
    for (std::mutex& m : l.lists) m.unlock();
}

// The forking thread took the locks; every waiter of the variables was another thread.
void KoObjectCache::AfterForkInChild() {
    for (std::condition_variable& cv : TheLocks().waitChanged) new (&cv) std::condition_variable();
    AfterForkInParent();
}

KoInt64 KoObjectCache::GetType() const { return Type; }
KoInt64 KoObjectCache::Count() const { return idleCount.load(std::memory_order_relaxed); }
// A wait under way takes the new time-out at once: it has no slices to see it in.
void KoObjectCache::SetTimeout(KoInt64 milliseconds) {
    timeout.store(milliseconds);
    if (objectLimit >= 0) WakeWaiters();
}
KoInt64 KoObjectCache::GetTimeout() const { return timeout.load(); }

KoObject* KoObjectCache::NewObject() { return new KoObject(); }
void KoObjectCache::DeleteObject(KoObject* o) { delete o; }

KoObject* KoObjectCache::TakeOrMake(bool& atLimit) {
    atLimit = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (idle.Count() > 0) {
            KoObject* o = idle.Pop();
            KoInt64 left = idle.Count();
            RefreshCount();
            lowWater = std::min(lowWater, left);
            return o;
        }
        if (objectLimit >= 0 && madeCount.load() >= objectLimit) {
            atLimit = true;
            return nullptr;
        }
        // Counted before it is made, so that the limit holds while the lock is free.
        madeCount++;
    }
    // Made without the pool's lock: making an object takes other pools (its strings), and
    // a failure there makes an exception from a third; holding this lock meanwhile would
    // order the pools' locks both ways.
    KoObject* o = nullptr;
    try {
        o = NewObject();
    } catch (...) {
        Unmade();
        throw;
    }
    if (!o) {
        Unmade();
        return nullptr;
    }
    KoInt64 none = 0;
    if (freshSize.load() == 0) freshSize.compare_exchange_strong(none, o->GetMemorySize());
    return o;
}

// A count taken for an object that could not be made goes back, and frees a waiter's turn.
void KoObjectCache::Unmade() {
    Destroyed();
    if (objectLimit >= 0) WakeWaiters();
}

// Objects given back that this pool did not make may be destroyed here too; the count
// stays at 0 then, so that they cannot open the object limit wider.
void KoObjectCache::Destroyed() {
    KoInt64 n = madeCount.load();
    while (n > 0 && !madeCount.compare_exchange_weak(n, n - 1)) {
    }
}

void KoObjectCache::WakeWaiters() {
    {
        std::lock_guard<std::mutex> l(waitMutex);
        generation++;
    }
    waitChanged.notify_all();
}

KoObject* KoObjectCache::Out() {
    return korva::Traced("KoObjectCache", "Out", [&]() -> KoObject* {
        KoInt64 start = 0;
        bool timing = false;
        // Made at the first wait only: a take that need not wait stays cheap.
        std::optional<korva::AbortListener> abort;
        for (;;) {
            // Read before looking, so that a return or destruction right after the look
            // still ends the wait below.
            KoUInt64 seen = generation.load();
            bool atLimit;
            KoObject* o = TakeOrMake(atLimit);
            if (!atLimit) return o;
            if (KoThread::IsThreadsAbort()) return nullptr;
            KoInt64 wait = -1;
            KoInt64 limit = timeout.load();
            if (limit != -1) {
                KoInt64 now = KoEnvironment::GetTickCount();
                if (!timing) {
                    start = now;
                    timing = true;
                }
                // Elapsed against the limit, so that a huge time-out cannot overflow.
                KoInt64 elapsed = now - start;
                if (elapsed > limit) return nullptr;
                KoInt64 left = limit - elapsed;
                wait = left < LongestWaitMs ? left + 1 : LongestWaitMs;
            }
            if (!abort) abort.emplace(waitMutex, waitChanged);
            auto woken = [&] { return generation.load() != seen || KoThread::IsThreadsAbort(); };
            std::unique_lock<std::mutex> l(waitMutex);
            if (wait < 0)
                waitChanged.wait(l, woken);
            else
                waitChanged.wait_for(l, std::chrono::milliseconds(wait), woken);
        }
    });
}

void KoObjectCache::In(KoObject** o) {
    if (!o || !*o) {
        KorvaAssert(false);
        return;
    }
    korva::Traced("KoObjectCache", "In", [&] {
        KoObject* object = *o;
        if (!object->IsDisposable())
            throw KoExceptionFactory::CreateException(KoExceptionCode::ObjectIsLocked);
        bool destroy;
        {
            std::lock_guard<std::mutex> guard(lock);
            destroy = idleLimit >= 0 && idle.Count() >= idleLimit;
            if (!destroy) {
                idle.Push(object);
                RefreshCount();
            }
        }
        *o = nullptr;
        if (destroy) {
            DeleteObject(object);
            Destroyed();
        }
        if (objectLimit >= 0) WakeWaiters();
    });
}

void KoObjectCache::Collect(bool smart) {
    korva::Traced(
        "KoObjectCache", "Collect",
        [&] {
            // Destroyed after the lock is given back: a destruction may give objects back.
            std::vector<KoObject*> dropped;
            {
                std::lock_guard<std::mutex> guard(lock);
                KoInt64 drop = smart ? std::min(lowWater, idle.Count()) : idle.Count();
                dropped.reserve(static_cast<std::size_t>(drop));
                if (smart) {
                    // One pass from the head: grown objects go first, the rest move to
                    // the tail.
                    for (KoInt64 n = idle.Count(); n > 0 && drop > 0; n--) {
                        bool grown = idle.GetFirst()->GetMemorySize() > freshSize.load();
                        KoObject* o = idle.DeQueue();
                        if (grown) {
                            dropped.push_back(o);
                            drop--;
                        } else {
                            idle.Push(o);
                        }
                    }
                }
                for (; drop > 0; drop--) dropped.push_back(idle.Pop());
                lowWater = idle.Count();
                RefreshCount();
            }
            for (KoObject* o : dropped) {
                DeleteObject(o);
                Destroyed();
            }
            if (objectLimit >= 0) WakeWaiters();
        },
        korva::Arg("bool", smart));
}

KoInt64 KoObjectCache::GetMemorySize() {
    std::lock_guard<std::mutex> guard(lock);
    KoInt64 sum = 8;
    // A full turn through the list keeps its order.
    for (KoInt64 n = idle.Count(); n > 0; n--) {
        sum += idle.GetFirst()->GetMemorySize();
        idle.Push(idle.DeQueue());
    }
    return sum;
}
