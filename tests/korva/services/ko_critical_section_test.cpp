#include "korva/services/ko_critical_section.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "korva/os/os_system.h"

using namespace std::chrono_literals;

TEST(KoLockTest, TypeIds) {
    KoCriticalSection cs;
    KoMutex m;
    EXPECT_EQ(cs.GetType(), 0x81ffe00);
    EXPECT_EQ(KoCriticalSection::Type, 0x81ffe00);
    EXPECT_EQ(m.GetType(), 0x81ffd00);
    EXPECT_EQ(KoMutex::Type, 0x81ffd00);
}

// Both locks guard a plain counter against several hammering threads.
template <class L>
void Hammer() {
    L lock;
    KoInt64 counter = 0;
    constexpr int threads = 6, rounds = 20000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&] {
            for (int i = 0; i < rounds; i++) {
                KoLockGuard g(lock);
                KoLockGuard again(lock);  // recursive for the holder
                counter++;
            }
        });
    for (auto& t : pool) t.join();
    EXPECT_EQ(counter, KoInt64{threads} * rounds);
}

TEST(KoLockTest, CriticalSectionUnderContention) { Hammer<KoCriticalSection>(); }
TEST(KoLockTest, MutexUnderContention) { Hammer<KoMutex>(); }

// A waiter gets the lock only after the holder has let go of every hold.
template <class L>
void WaiterProceedsOnLastUnlock() {
    L lock;
    std::atomic<bool> released{false}, started{false}, sawReleased{false};
    lock.Lock();
    lock.Lock();
    std::thread waiter([&] {
        started = true;
        lock.Lock();
        sawReleased = released.load();
        lock.Unlock();
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);
    lock.Unlock();  // still held once
    std::this_thread::sleep_for(20ms);
    released = true;
    lock.Unlock();
    waiter.join();
    EXPECT_TRUE(sawReleased);
}

TEST(KoLockTest, CriticalSectionWaiterProceedsOnLastUnlock) {
    WaiterProceedsOnLastUnlock<KoCriticalSection>();
}
TEST(KoLockTest, MutexWaiterProceedsOnLastUnlock) { WaiterProceedsOnLastUnlock<KoMutex>(); }

TEST(KoLockTest, MutexOfAnOwnerThatEndedGoesToTheWaiter) {
    KoMutex m;
    std::atomic<bool> held{false};
    std::thread owner([&] {
        m.Lock();
        held = true;
        std::this_thread::sleep_for(20ms);
    });  // ends holding it
    while (!held) std::this_thread::yield();
    m.Lock();  // waits for the owner's end
    m.Unlock();
    owner.join();
    std::atomic<bool> got{false};
    std::thread([&] {
        m.Lock();
        got = true;
        m.Unlock();
    }).join();
    EXPECT_TRUE(got);

    // The system layer tells the new owner that the previous one ended holding it.
    std::uint64_t h = korva::os::MutexCreate();
    ASSERT_NE(h, 0u);
    std::thread([&] { EXPECT_EQ(korva::os::MutexLock(h), 0); }).join();
    EXPECT_EQ(korva::os::MutexLock(h), 0x80);
    EXPECT_NE(korva::os::MutexUnlock(h), 0);
    EXPECT_EQ(korva::os::MutexLock(h), 0);
    EXPECT_NE(korva::os::MutexUnlock(h), 0);
    EXPECT_EQ(korva::os::MutexUnlock(h), 0);  // not owned any more
    korva::os::MutexClose(h);
}

TEST(KoLockTest, MutexDestructionWaitsForAnotherHolder) {
    auto* m = new KoMutex();
    std::atomic<bool> held{false}, released{false};
    std::thread holder([&] {
        m->Lock();
        held = true;
        std::this_thread::sleep_for(30ms);
        released = true;
        m->Unlock();
    });
    while (!held) std::this_thread::yield();
    delete m;
    EXPECT_TRUE(released);
    holder.join();

    // Held by the destroying thread itself, even twice: returns at once.
    m = new KoMutex();
    m->Lock();
    m->Lock();
    delete m;
}

// A try never waits: it takes a free lock, and one the caller holds (once more, to be given
// back as often); another thread's hold refuses it.
TEST(KoLockTest, CriticalSectionTryTakesOnlyWhatNoOtherThreadHolds) {
    KoCriticalSection lock;
    ASSERT_TRUE(lock.TryLock());
    EXPECT_TRUE(lock.TryLock());
    lock.Unlock();
    lock.Unlock();
    std::mutex m;
    std::condition_variable changed;
    bool held = false, release = false;
    std::thread holder([&] {
        KoLockGuard g(lock);
        std::unique_lock<std::mutex> l(m);
        held = true;
        changed.notify_all();
        changed.wait(l, [&] { return release; });
    });
    {
        std::unique_lock<std::mutex> l(m);
        changed.wait(l, [&] { return held; });
    }
    EXPECT_FALSE(lock.TryLock());
    {
        std::lock_guard<std::mutex> l(m);
        release = true;
        changed.notify_all();
    }
    holder.join();
    EXPECT_TRUE(lock.TryLock());
    lock.Unlock();
}
