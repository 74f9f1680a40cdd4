/*
 * Exercises an object pool that lends objects through Out and takes them back through In, checking
 * its limit on objects alive, its limit on idle objects, its waiting rules and its trimming.
 * CountingCache overrides the pool's creation and destruction hooks, so the tests can compare what
 * the pool made and destroyed with what Count reports. In clears the caller's pointer, so tests
 * that must recognise an object later keep a second copy of its address. The process-wide abort
 * test comes last in a suite of its own, because it has to stop and restart the library
 * afterwards.
 */
#include "korva/core/ko_object_cache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/korva.h"
#include "korva/services/ko_thread.h"
#include "tests/korva/services/thread_sleeps.h"

namespace {
// Turns a thrown KoException into its code. Exceptions are thrown by pointer, so the handler reads
// the code first and then recycles the object. 0 stands for no exception, which works only while
// no expected code is 0.
template <class F>
KoInt64 ThrownCode(F&& f) {
    try {
        f();
    } catch (KoException* e) {
        KoInt64 code = e->GetCode();
        KoExceptionFactory::Recycle(&e);
        return code;
    }
    return 0;
}

// The reported size can be changed so that a test can make an object look grown. users counts the
// threads that hold the object at one moment and must never pass 1.
struct Item : KoObject {
    KoInt64 size = 8;
    std::atomic<int> users{0};
    KoInt64 GetMemorySize() override { return size; }
};

// Counts what the pool makes and destroys, and the most it ever had alive at once.
class CountingCache : public KoCache<Item> {
public:
    using KoCache<Item>::KoCache;
    // Empties the pool while the counters and the DeleteObject override still exist. During the
    // base destructor a virtual call no longer reaches this class, so those objects would go
    // uncounted.
    ~CountingCache() override { Collect(false); }
    std::atomic<KoInt64> live{0}, made{0}, peak{0};

protected:
    // live rises before the object is built, so peak may run slightly ahead of the real number but
    // never behind it, which suits the upper-bound checks.
    KoObject* NewObject() override {
        KoInt64 now = ++live;
        made++;
        KoInt64 p = peak.load();
        // A failed exchange reloads p, so the loop ends when this value is stored or another
        // thread has stored one at least as high. With now 3 and p 1, a rival's 2 leads to another
        // try, while a rival's 4 ends the loop.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        return KoCache<Item>::NewObject();
    }
    void DeleteObject(KoObject* o) override {
        // A null is passed on to the base without lowering the count.
        if (o) live--;
        KoCache<Item>::DeleteObject(o);
    }
};

// Lives at namespace scope because the assert hook is a plain function pointer and cannot carry a
// capture.
std::atomic<int> assertFalse{0};
void CountAssert(bool condition) {
    if (!condition) assertFalse++;
}
}  // namespace

TEST(KoObjectCacheTest, TypesAndDefaults) {
    KoObjectCache plain(-1, -1);
    KoCache<Item> typed(-1, -1);
    EXPECT_EQ(plain.GetType(), 0x85f0000);
    EXPECT_EQ(KoObjectCache::Type, 0x85f0000);
    EXPECT_EQ(typed.GetType(), 0x85f7001);
    EXPECT_EQ(KoCache<Item>::Type, 0x85f7001);
    EXPECT_EQ(plain.GetTimeout(), -1);
    plain.SetTimeout(250);
    EXPECT_EQ(plain.GetTimeout(), 250);
    EXPECT_EQ(plain.Count(), 0);
    EXPECT_EQ(plain.GetMemorySize(), 8);
}

TEST(KoObjectCacheTest, UnboundedPoolMakesThenReusesTheLastReturned) {
    CountingCache pool(-1, -1);
    Item* a = pool.Out();
    Item* b = pool.Out();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_EQ(pool.made, 2);
    // In sets the caller's pointer to null, so these copies are the only way to recognise the
    // objects afterwards.
    Item* keepA = a;
    Item* keepB = b;
    pool.In(&a);
    pool.In(&b);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(pool.Count(), 2);
    EXPECT_FALSE(keepA->IsDisposable());  // idle objects are locked by the pool
    keepB->size = 100;
    // 8 for the pool, 8 for keepA and 100 for keepB. The new size was set after keepB went back,
    // so the pool has to ask its idle objects at the time of the call.
    EXPECT_EQ(pool.GetMemorySize(), 8 + 8 + 100);
    // keepB went back last and therefore comes out first. Nothing new is made while idle objects
    // remain, so made stays at 2.
    EXPECT_EQ(pool.Out(), keepB);
    Item* again = pool.Out();
    EXPECT_EQ(again, keepA);
    EXPECT_TRUE(again->IsDisposable());
    EXPECT_EQ(pool.made, 2);
    EXPECT_EQ(pool.Count(), 0);
    pool.In(&again);
    Item* last = keepB;
    pool.In(&last);
}

TEST(KoObjectCacheTest, IdleLimitDestroysTheSurplus) {
    struct {
        // Three objects are out together and then come back one by one. With a limit of 2 the
        // third return finds the list full and is destroyed; -1 sets no limit and keeps all 3.
        KoInt64 idleLimit;
        KoInt64 idleLeft;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {-1, 3}};
    for (const auto& c : cases) {
        CountingCache pool(-1, c.idleLimit);
        Item* items[3];
        for (Item*& i : items) i = pool.Out();
        for (Item*& i : items) pool.In(&i);
        EXPECT_EQ(pool.Count(), c.idleLeft) << c.idleLimit;
        // live must fall as well, which shows that the surplus was destroyed and not just left off
        // the list.
        EXPECT_EQ(pool.live, c.idleLeft) << c.idleLimit;
    }
}

TEST(KoObjectCacheTest, ObjectLimitWithTimeoutZeroGivesNullThenTheReturnedObject) {
    CountingCache pool(1, -1);
    // With a time-out of 0, Out answers null at once when the limit is reached, so this
    // single-threaded test cannot block.
    pool.SetTimeout(0);
    Item* first = pool.Out();
    ASSERT_NE(first, nullptr);
    Item* keep = first;
    EXPECT_EQ(pool.Out(), nullptr);
    pool.In(&first);
    Item* second = pool.Out();
    EXPECT_EQ(second, keep);
    EXPECT_EQ(pool.made, 1);
    pool.In(&second);
}

TEST(KoObjectCacheTest, TimedOutWaitLastsAtLeastTheTimeout) {
    KoObjectCache pool(1, -1);
    pool.SetTimeout(30);
    KoObject* first = pool.Out();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(pool.Out(), nullptr);
    // Only the lower bound is checked, since a busy machine can stretch the wait by any amount.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
    pool.In(&first);
}

// An endless or very long wait ends as soon as an object comes back, or is destroyed
// beyond the idle limit (which frees room to make one).
TEST(KoObjectCacheTest, WaitEndsWhenAnObjectComesBack) {
    struct {
        KoInt64 idleLimit;
        // The largest value is here because adding it to the current time would overflow; such a
        // wait must behave like a very long one and not like one that has already run out.
        KoInt64 timeout;
    } cases[] = {{-1, -1}, {0, -1}, {-1, std::numeric_limits<KoInt64>::max()}};
    for (const auto& c : cases) {
        CountingCache pool(1, c.idleLimit);
        pool.SetTimeout(c.timeout);
        Item* first = pool.Out();
        std::thread giver([&] {
            // The pause lets the main thread reach Out and start waiting, so the return has to
            // wake it.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            pool.In(&first);
        });
        Item* second = pool.Out();
        // The join comes before any further use of the pool, so In has fully returned on the other
        // thread.
        giver.join();
        ASSERT_NE(second, nullptr) << c.idleLimit << " " << c.timeout;
        // With an idle limit of 0 the returned object is destroyed and a second one made, and the
        // two must not be counted alive together.
        EXPECT_LE(pool.peak, 1);
        pool.In(&second);
    }
}

TEST(KoObjectCacheTest, EndlessWaitEndsOnTheThreadsAbort) {
    struct Shared {
        KoObjectCache pool{1, -1};
        std::atomic<bool> started{false}, done{false};
        // Starts as a non-null marker, so a null found later can only have come from Out.
        KoObject* got = reinterpret_cast<KoObject*>(1);
    } s;
    KoObject* first = s.pool.Out();
    // The thread function takes one untyped pointer, so the lambda captures nothing and reaches
    // the shared state through p.
    KoInt64 handle = KoThread::Create(
        [](void* p) {
            auto* sh = static_cast<Shared*>(p);
            sh->started = true;
            sh->got = sh->pool.Out();
            sh->done = true;
        },
        &s);
    ASSERT_NE(handle, 0);
    while (!s.started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // started is set just before Out is called; the pause gives the thread time to get into the
    // wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(s.done);
    EXPECT_TRUE(KoThread::Terminate(handle));
    // The abort needs some time to reach the waiter, so this polls for up to 60 seconds and leaves
    // as soon as done is set.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !s.done && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(s.done);
    EXPECT_EQ(s.got, nullptr);
    // The thread writes into s, which lives on this stack frame, so it has to end before the test
    // returns.
    KoThread::WaitForThreadsEnd();
    KoThread::Close(handle);
    s.pool.In(&first);
}

// An endless wait sleeps until something happens; a new time-out is one such thing.
TEST(KoObjectCacheTest, EndlessWaitSleepsUntilWoken) {
    threadtest::SleepCounter counter;
    struct Shared {
        KoObjectCache pool{1, -1};
        std::atomic<bool> started{false}, done{false};
        KoObject* got = reinterpret_cast<KoObject*>(1);
    } s;
    KoObject* first = s.pool.Out();
    KoInt64 handle = KoThread::Create(
        [](void* p) {
            auto* sh = static_cast<Shared*>(p);
            sh->started = true;
            sh->got = sh->pool.Out();
            sh->done = true;
        },
        &s);
    ASSERT_NE(handle, 0);
    while (!s.started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Exactly one counted thread means that the sleeps measured next belong to the waiter.
    ASSERT_EQ(counter.Threads(), 1u);
    // Waking every 50 ms to look at the abort flag it made about 20.
    EXPECT_LE(counter.SleepsDuring(std::chrono::milliseconds(1000)), 5);
    EXPECT_FALSE(s.done);
    // Taken before the new time-out is set, so the span checked below covers the whole 30 ms.
    KoInt64 start = KoEnvironment::GetTickCount();
    s.pool.SetTimeout(30);
    for (int i = 0; i < 30000 && !s.done; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool woken = s.done;
    if (!woken) s.pool.In(&first);  // a wait left asleep fails the test instead of hanging it
    KoThread::WaitForThreadsEnd();
    KoThread::Close(handle);
    EXPECT_TRUE(woken);
    EXPECT_GE(KoEnvironment::GetTickCount() - start, 30);
    EXPECT_EQ(s.got, nullptr);
    // first is already null if the fallback above gave the object back. In that case the waiter
    // may have received it, and the next line returns it from got.
    if (first) s.pool.In(&first);
    if (s.got) s.pool.In(&s.got);
}

TEST(KoObjectCacheTest, SmartTrimKeepsWhatTheBusiestMomentNeeded) {
    CountingCache pool(-1, -1);
    Item* items[3];
    for (Item*& i : items) i = pool.Out();
    for (Item*& i : items) pool.In(&i);
    pool.Collect(true);  // never trimmed: the low-water count is 0
    EXPECT_EQ(pool.Count(), 3);
    items[0] = pool.Out();
    items[1] = pool.Out();
    pool.In(&items[0]);
    pool.In(&items[1]);
    // Taking two of the three left one idle, so the low-water count is 1: one object is dropped
    // and 2 stay.
    pool.Collect(true);
    EXPECT_EQ(pool.Count(), 2);
    EXPECT_EQ(pool.live, 2);
    // The previous trim left the low-water count at the 2 objects then idle, so both now count as
    // unneeded.
    pool.Collect(true);  // nothing was taken since
    EXPECT_EQ(pool.Count(), 0);
    EXPECT_EQ(pool.live, 0);
}

TEST(KoObjectCacheTest, SmartTrimDropsGrownObjectsFirst) {
    CountingCache pool(-1, -1);
    Item* items[4];
    for (Item*& i : items) i = pool.Out();
    // The returns below clear the entries of items, so the addresses are copied first. Index 3 is
    // the last one returned and the first to come out.
    Item* all[4];
    std::copy(std::begin(items), std::end(items), all);
    for (Item*& i : items) pool.In(&i);
    pool.Collect(true);  // sets the low-water count to 4
    // Three taken at once leave one idle object that was not needed; the grown one goes
    // back in the middle, where a plain drop from the tail would miss it.
    Item* out[3];
    for (Item*& o : out) o = pool.Out();
    all[1]->size = 4096;
    // Out gave objects 3, 2 and 1, leaving 0 idle. Returning them in reverse order rebuilds the
    // list as 0, 1, 2, 3 with the grown object 1 inside it.
    for (int k = 2; k >= 0; k--) pool.In(&out[k]);
    ASSERT_EQ(pool.Count(), 4);
    pool.Collect(true);
    EXPECT_EQ(pool.Count(), 3);
    EXPECT_EQ(pool.live, 3);
    // Count is tested before Out, because an unbounded pool would make a new object once the idle
    // list is empty.
    std::set<Item*> left;
    while (pool.Count() > 0) left.insert(pool.Out());
    EXPECT_EQ(left, (std::set<Item*>{all[0], all[2], all[3]}));
    for (Item* i : left) pool.In(&i);
}

TEST(KoObjectCacheTest, FullTrimEmptiesTheIdleListAndFreesTheLimit) {
    CountingCache pool(2, -1);
    pool.SetTimeout(0);
    Item* a = pool.Out();
    Item* b = pool.Out();
    EXPECT_EQ(pool.Out(), nullptr);
    pool.In(&a);
    pool.In(&b);
    // Both objects count towards the limit of 2 even when idle. Destroying them has to free that
    // room, so the two calls to Out below make two more and made reaches 4.
    pool.Collect(false);
    EXPECT_EQ(pool.Count(), 0);
    EXPECT_EQ(pool.live, 0);
    a = pool.Out();
    b = pool.Out();
    EXPECT_TRUE(a && b);
    EXPECT_EQ(pool.made, 4);
    pool.In(&a);
    pool.In(&b);
}

TEST(KoObjectCacheTest, LockedObjectIsRefusedAndStaysWithTheCaller) {
    KoObjectCache pool(-1, -1);
    KoObject o;
    KoContainer other;
    other.Push(&o);
    KoObject* p = &o;
    // The container's lock makes In throw before it clears p or lists the object, so the caller
    // still has it.
    EXPECT_EQ(ThrownCode([&] { pool.In(&p); }), KoExceptionCode::ObjectIsLocked);
    EXPECT_EQ(p, &o);
    EXPECT_EQ(pool.Count(), 0);
    // Taking the object out of the container also releases the lock, so o is not destroyed while
    // locked.
    EXPECT_EQ(other.DeQueue(), &o);
}

TEST(KoObjectCacheTest, NullGivenBackAssertsFalse) {
    KoObjectCache pool(-1, -1);
    assertFalse = 0;
    KorvaSetFunctionAssert(&CountAssert);
    KoObject* none = nullptr;
    // Both forms of null have to reach the assert: a pointer that holds null and a missing pointer
    // address. Together they give the count of 2.
    pool.In(&none);
    pool.In(nullptr);
    KorvaSetFunctionAssert(nullptr);
    EXPECT_EQ(assertFalse, 2);
    EXPECT_EQ(pool.Count(), 0);
}

// Destroying objects it never made must not let the pool make more than its limit.
TEST(KoObjectCacheTest, ForeignObjectsDoNotWidenTheObjectLimit) {
    CountingCache pool(1, 0);
    pool.SetTimeout(0);
    Item* foreign = new Item();
    // The pool never made this object, so its own count must not fall below 0; at -1 it would
    // allow two objects under a limit of 1. The live counter does drop to -1 here, so the test
    // judges by Out alone.
    pool.In(&foreign);  // destroyed at once: idle limit 0
    Item* a = pool.Out();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(pool.Out(), nullptr);
    pool.In(&a);
}

TEST(KoObjectCacheTest, SharedPoolNeverHandsOneObjectToTwoThreads) {
    struct {
        KoInt64 objectLimit;
        KoInt64 idleLimit;
        KoInt64 timeout;
    } cases[] = {{3, -1, -1}, {3, 1, -1}, {2, 0, 0}, {-1, 2, -1}};
    constexpr int Threads = 6;
    constexpr int Rounds = 400;
    for (const auto& c : cases) {
        CountingCache pool(c.objectLimit, c.idleLimit);
        pool.SetTimeout(c.timeout);
        std::atomic<int> shared{0}, got{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; t++)
            threads.emplace_back([&] {
                for (int r = 0; r < Rounds; r++) {
                    Item* o = pool.Out();
                    // Happens with the time-out of 0, where Out may find the limit reached. The
                    // round is then skipped, so got can stay below the number of rounds.
                    if (!o) continue;
                    got++;
                    // A previous value other than 0 means that another thread holds the same
                    // object right now. The yield below widens the window in which such an overlap
                    // would show.
                    if (o->users.fetch_add(1) != 0) shared++;
                    std::this_thread::yield();
                    o->users.fetch_sub(1);
                    pool.In(&o);
                }
            });
        for (auto& t : threads) t.join();
        SCOPED_TRACE(testing::Message() << c.objectLimit << " " << c.idleLimit << " " << c.timeout);
        EXPECT_EQ(shared, 0);
        EXPECT_GT(got, 0);
        // An endless wait yields an object every time, so all 6 * 400 = 2400 rounds must count.
        if (c.timeout == -1) {
            EXPECT_EQ(got, Threads * Rounds);
        }
        if (c.objectLimit >= 0) {
            EXPECT_LE(pool.peak, c.objectLimit);
        }
        if (c.idleLimit >= 0) {
            EXPECT_LE(pool.Count(), c.idleLimit);
        }
        // All threads have given back what they took, so whatever is still alive must be idle in
        // the pool.
        EXPECT_EQ(pool.live, pool.Count());
    }
}

// Last: the abort stays set until the library starts again. It ends the wait of a thread
// that KoThread did not start too.
TEST(KoObjectCacheAbortTest, EndlessWaitEndsOnTheProcessWideAbort) {
    KoObjectCache pool(1, -1);
    KoObject* first = pool.Out();
    std::atomic<bool> started{false}, done{false};
    // Starts non-null so that the null expected at the end must come from Out.
    KoObject* got = first;
    std::thread waiter([&] {
        started = true;
        got = pool.Out();
        done = true;
    });
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done);
    KoThread::ThreadsAbort();
    for (int i = 0; i < 30000 && !done; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool woken = done;
    if (!woken) pool.In(&first);  // a wait left asleep fails the test instead of hanging it
    waiter.join();
    EXPECT_TRUE(woken);
    EXPECT_EQ(got, nullptr);
    if (first) pool.In(&first);
    if (got) pool.In(&got);
    // Stopping and starting the library clears the abort, so code that runs afterwards can wait
    // again.
    KorvaDispose();
    KorvaInit();
}
