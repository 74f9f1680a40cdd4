/*
 * Keeps one pool for each kind of exception and hands out new exceptions from it. PooledException
 * picks the pool by type and goes through Take, which makes the exception directly while that
 * pool's pointer is null, so creation works before ExceptionCachesInit and after
 * ExceptionCachesDispose. Init, dispose and collect walk the same list of pools, and the atomic
 * pointers are the only state they share with Take.
 */
#include "korva/core/ko_exception_cache.h"

#include <atomic>

#include "korva/core/ko_exception_cache_internal.h"

KoExceptionCache::KoExceptionCache() = default;
KoExceptionCache::~KoExceptionCache() = default;
KoIOExceptionCache::KoIOExceptionCache() = default;
KoIOExceptionCache::~KoIOExceptionCache() = default;
KoTaskExceptionCache::KoTaskExceptionCache() = default;
KoTaskExceptionCache::~KoTaskExceptionCache() = default;
KoDatabaseExceptionCache::KoDatabaseExceptionCache() = default;
KoDatabaseExceptionCache::~KoDatabaseExceptionCache() = default;
KoSocketExceptionCache::KoSocketExceptionCache() = default;
KoSocketExceptionCache::~KoSocketExceptionCache() = default;
KoHttpExceptionCache::KoHttpExceptionCache() = default;
KoHttpExceptionCache::~KoHttpExceptionCache() = default;
KoJsonExceptionCache::KoJsonExceptionCache() = default;
KoJsonExceptionCache::~KoJsonExceptionCache() = default;

namespace {

// One pointer for each Pool type. constinit makes it null before any dynamic initializer runs, so
// an exception created by a static constructor already finds a valid null and is made directly.
template <class Pool>
constinit std::atomic<Pool*> pool{nullptr};

// A repeated init keeps the existing pool, with its counts.
template <class Pool>
void Make() {
    if (!pool<Pool>.load()) pool<Pool>.store(new Pool());
}

template <class Pool>
void Drop() {
    // The pointer is nulled before the pool is emptied, so a Take that starts during the teardown
    // makes its exception directly. A second dispose gets null and returns.
    Pool* p = pool<Pool>.exchange(nullptr);
    if (!p) return;
    p->Collect(false);
    delete p;
}

template <class Pool>
void Trim(bool smart) {
    if (Pool* p = pool<Pool>.load()) p->Collect(smart);
}

template <class Pool>
auto Take() {
    // Loaded once, so the test and the call use the same pointer.
    Pool* p = pool<Pool>.load();
    return p ? p->Take() : Pool::MakeDirect();
}

// The fixed order of making, trimming and deleting.
template <class... Pools>
struct Caches {
    // The comma fold runs left to right, so the order of the list in All is the order of work, for
    // Dispose too, which does not reverse it.
    static void Init() { (Make<Pools>(), ...); }
    static void Dispose() { (Drop<Pools>(), ...); }
    static void Collect(bool smart) { (Trim<Pools>(smart), ...); }
};
using All =
    Caches<KoExceptionCache, KoIOExceptionCache, KoTaskExceptionCache, KoDatabaseExceptionCache,
           KoSocketExceptionCache, KoHttpExceptionCache, KoJsonExceptionCache>;

}  // namespace

namespace korva {

void ExceptionCachesInit() { All::Init(); }
void ExceptionCachesDispose() { All::Dispose(); }
void ExceptionCachesCollect(bool smart) { All::Collect(smart); }

// A further kind needs its pool in All as well as a specialization here; without the entry its
// pointer stays null and Take makes every exception directly.
template <>
KoException* PooledException<KoException>() {
    return Take<KoExceptionCache>();
}
template <>
KoIOException* PooledException<KoIOException>() {
    return Take<KoIOExceptionCache>();
}
template <>
KoTaskException* PooledException<KoTaskException>() {
    return Take<KoTaskExceptionCache>();
}
template <>
KoDatabaseException* PooledException<KoDatabaseException>() {
    return Take<KoDatabaseExceptionCache>();
}
template <>
KoSocketException* PooledException<KoSocketException>() {
    return Take<KoSocketExceptionCache>();
}
template <>
KoHttpException* PooledException<KoHttpException>() {
    return Take<KoHttpExceptionCache>();
}
template <>
KoJsonException* PooledException<KoJsonException>() {
    return Take<KoJsonExceptionCache>();
}

}  // namespace korva
