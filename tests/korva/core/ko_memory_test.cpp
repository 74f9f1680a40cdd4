#include "korva/core/ko_memory.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "korva/core/ko_allocator_internal.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/net/ko_json_factory.h"
#include "korva/net/ko_json_value.h"
#include "tests/child_support.h"

using namespace korva;

namespace {
KoInt64 Header(void* payload, int field) {
    KoInt64 v;
    std::memcpy(&v, static_cast<KoByte*>(payload) - 32 + field * 8, 8);
    return v;
}
}  // namespace

TEST(AllocatorTest, CapacityAndGuardPlacement) {
    struct {
        KoInt64 size, capacity, guardAt;
    } cases[] = {{0, 4096, 32}, {4032, 4096, 4064}, {4033, 8192, 4072}, {5, 4096, 40}};
    for (auto& c : cases) {
        void* p = MemoryAlloc(c.size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(MemoryBlockCapacity(p), c.capacity) << c.size;
        EXPECT_EQ(MemoryBlockSize(p), c.size);
        EXPECT_EQ(Header(p, 1), 0xFFFF);
        KoUInt64 guard;
        std::memcpy(&guard, static_cast<KoByte*>(p) - 32 + c.guardAt, 8);
        EXPECT_EQ(guard, 0xFFFF000000000000ull) << c.size;
        EXPECT_TRUE(MemoryFree(p));
    }
}

TEST(AllocatorTest, DamagedBlocksAreRefusedAndNotFreed) {
    auto* p = static_cast<KoByte*>(MemoryAlloc(10));
    p[16] ^= 0xFF;  // the guard sits right behind the 10 bytes, rounded to 8
    KoLastError = 0;
    EXPECT_FALSE(MemoryFree(p));
    EXPECT_EQ(KoLastError, 512);
    EXPECT_EQ(MemoryBlockSize(p), -1);
    p[16] ^= 0xFF;
    // A size word near 2^63 is damage too, found without summing it.
    for (KoInt64 size : {INT64_MAX, INT64_MAX - 20}) {
        std::memcpy(p - 32, &size, 8);
        EXPECT_EQ(MemoryBlockSize(p), -1) << size;
        EXPECT_FALSE(MemoryFree(p)) << size;
    }
    KoInt64 ten = 10;
    std::memcpy(p - 32, &ten, 8);
    EXPECT_TRUE(MemoryFree(p));

    KoLastError = 0;
    EXPECT_FALSE(MemoryFree(nullptr));
    EXPECT_EQ(KoLastError, 256);
    EXPECT_EQ(MemoryAlloc(-1), nullptr);
    EXPECT_EQ(MemoryBlockCapacity(nullptr), -1);
}

// A request no process can address is refused before its header and rounding sums, in
// the pool and out of it; a block that cannot grow keeps its bytes.
TEST(AllocatorTest, SizesNoBlockCanHoldAreRefused) {
    for (bool pooled : {false, true}) {
        KoEnvironment::UseMemPoolCache = pooled;
        auto* kept = static_cast<KoByte*>(MemoryAlloc(10));
        ASSERT_NE(kept, nullptr);
        kept[9] = 0x5A;
        for (KoInt64 n : {INT64_MAX, INT64_MAX - 63, KoInt64{1} << 62}) {
            KoLastError = 0;
            EXPECT_EQ(MemoryAlloc(n), nullptr) << n;
            EXPECT_EQ(KoLastError, 4352) << n;
            EXPECT_EQ(KoMemory::CreateBuffer(n), nullptr) << n;
            KoLastError = 0;
            EXPECT_EQ(MemoryRealloc(kept, n), nullptr) << n;
            EXPECT_EQ(KoLastError, 4352) << n;
            EXPECT_EQ(kept[9], 0x5A);
            EXPECT_EQ(MemoryBlockSize(kept), 10);
        }
        EXPECT_TRUE(MemoryFree(kept));
    }
    KoEnvironment::UseMemPoolCache = false;
}

TEST(AllocatorTest, ReallocKeepsBytesAndZeroesGrowth) {
    auto* p = static_cast<KoByte*>(MemoryAlloc(100));
    std::memset(p, 0xAB, 100);
    EXPECT_EQ(MemoryRealloc(p, 50), p);  // shrinking keeps the address
    auto* q = static_cast<KoByte*>(MemoryRealloc(p, 20000));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q[0], 0xAB);
    EXPECT_EQ(q[49], 0xAB);
    EXPECT_EQ(q[60], 0);  // beyond the old size after a real resize
    EXPECT_EQ(q[19999], 0);
    EXPECT_EQ(MemoryBlockSize(q), 20000);
    EXPECT_EQ(MemoryRealloc(nullptr, 5), nullptr);
    EXPECT_TRUE(MemoryFree(q));
}

// A block grown in small steps (a collection pushed value by value) moves O(log n) times,
// not at every step, and every byte that joins it reads zero, also after a shrink.
TEST(AllocatorTest, StepwiseGrowthMovesRarelyAndExposesZeros) {
    auto* p = static_cast<KoByte*>(MemoryAlloc(512));
    std::memset(p, 0xCD, 512);
    int moves = 0;
    for (KoInt64 size = 1024; size <= (1 << 20); size += 512) {
        auto* q = static_cast<KoByte*>(MemoryRealloc(p, size));
        ASSERT_NE(q, nullptr);
        if (q != p) moves++;
        p = q;
        EXPECT_EQ(MemoryBlockSize(p), size);
        EXPECT_EQ(MemoryBlockCapacity(p), RoundUp(size + 64, 4096));
        EXPECT_EQ(p[size - 1], 0) << size;
        std::memset(p + size - 512, 0xCD, 512);
    }
    EXPECT_LT(moves, 60);  // 2047 steps; half as much again each time is about 20 moves
    EXPECT_EQ(MemoryRealloc(p, 100), p);
    p = static_cast<KoByte*>(MemoryRealloc(p, 5000));
    for (KoInt64 i = 100; i < 5000; i++) ASSERT_EQ(p[i], 0) << i;
    EXPECT_EQ(p[99], 0xCD);
    EXPECT_TRUE(MemoryFree(p));
}

namespace {
// Pages kept of freed large blocks, all of them dirty: a block that takes them must still
// show zeros where it grows.
void DirtyTheKeptPages() {
    void* d = MemoryAlloc(24 << 20);
    std::memset(d, 0x5A, 24 << 20);
    MemoryFree(d);
}
}  // namespace

// Growth to a large block copies only the used part: the bytes kept, and everything that
// joins, pooled or not, read as before, also on pages a freed block left dirty.
TEST(AllocatorTest, LargeGrowthKeepsTheBytesAndExposesZeros) {
    struct Case {
        bool pooled;
        KoInt64 from, to;
    } cases[] = {{false, 5000, 3 << 20},
                 {true, 5000, 3 << 20},
                 {false, 2 << 20, 5 << 20},
                 {true, 100, 1 << 20}};
    for (const Case& c : cases) {
        DirtyTheKeptPages();
        KoEnvironment::UseMemPoolCache = c.pooled;
        auto* p = static_cast<KoByte*>(MemoryAlloc(c.from));
        std::memset(p, 0xEE, static_cast<std::size_t>(c.from));
        auto* q = static_cast<KoByte*>(MemoryRealloc(p, c.to));
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(MemoryBlockSize(q), c.to);
        for (KoInt64 i = 0; i < c.from; i++) ASSERT_EQ(q[i], 0xEE) << i;
        for (KoInt64 i = c.from; i < c.to; i++) ASSERT_EQ(q[i], 0) << i;
        EXPECT_TRUE(MemoryFree(q));
    }
    KoEnvironment::UseMemPoolCache = false;
}

// A block on pages of its own grows by its pages, not by copying: what it held stays, and
// every byte that joins reads zero, also bytes a shrink left behind in its old pages and
// pages a freed block left dirty.
TEST(AllocatorTest, ALargeBlockGrowsWithoutCopyingAndExposesZeros) {
    struct {
        KoInt64 from, shrunk, to;
    } cases[] = {{3 << 20, 3 << 20, 8 << 20}, {3 << 20, 1 << 20, 8 << 20}, {6 << 20, 100, 7 << 20}};
    for (const auto& t : cases) {
        SCOPED_TRACE(std::to_string(t.from) + " " + std::to_string(t.shrunk));
        DirtyTheKeptPages();
        auto* p = static_cast<KoByte*>(MemoryAlloc(t.from));
        ASSERT_NE(p, nullptr);
        std::memset(p, 0xAB, static_cast<std::size_t>(t.from));
        p = static_cast<KoByte*>(MemoryRealloc(p, t.shrunk));
        ASSERT_NE(p, nullptr);
        auto* q = static_cast<KoByte*>(MemoryRealloc(p, t.to));
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(MemoryBlockSize(q), t.to);
        for (KoInt64 i = 0; i < t.shrunk; i++) ASSERT_EQ(q[i], 0xAB) << i;
        for (KoInt64 i = t.shrunk; i < t.to; i++) ASSERT_EQ(q[i], 0) << i;
        EXPECT_TRUE(MemoryFree(q));
    }
}

TEST(AllocatorTest, PoolHandsBackTheSameBlock) {
    KoEnvironment::UseMemPoolCache = true;
    void* p = MemoryAlloc(4000);
    EXPECT_TRUE(MemoryFree(p));
    void* q = MemoryAlloc(100);
    EXPECT_EQ(p, q);
    // Growing inside a layer costs nothing: every block of a layer has its full size.
    EXPECT_EQ(MemoryRealloc(q, 100000), q);
    EXPECT_TRUE(MemoryFree(q));
    KoEnvironment::UseMemPoolCache = false;
    // A block made with the pool on still goes back to the pool after a switch.
    MemoryPoolFlush();
}

TEST(AllocatorTest, PoolMaximaAreClampedAndFlush) {
    KoInt64 old = KoMemManager::GetMemPoolCacheLayer2ArrSizeMax();
    EXPECT_EQ(old, 512);
    KoMemManager::SetMemPoolCacheLayer2ArrSizeMax(1 << 20);
    EXPECT_EQ(KoMemManager::GetMemPoolCacheLayer2ArrSizeMax(), 65536);
    KoMemManager::SetMemPoolCacheLayer2ArrSizeMax(old);
    EXPECT_EQ(KoMemManager::GetMemPoolCacheLayer1Size(), 512);
    EXPECT_EQ(KoMemManager::GetMemPoolCacheLayer3Size(), 8388608);
}

// A maximum set while other threads read the maxima and use the pool: every read gives a
// value that was set, and blocks still come and go.
TEST(AllocatorTest, PoolMaximaSetWhileOtherThreadsUseThePool) {
    constexpr int kSets = 2000;
    const KoInt64 old = KoMemManager::GetMemPoolCacheLayer2ArrSizeMax();
    KoEnvironment::UseMemPoolCache = true;
    std::atomic<bool> done{false};
    std::atomic<int> rounds{0}, bad{0};
    auto reader = [&] {
        for (; !done.load(); ++rounds) {
            KoInt64 max = KoMemManager::GetMemPoolCacheLayer2ArrSizeMax();
            if (max != 4 && max != old) ++bad;
        }
    };
    auto user = [&] {
        for (; !done.load(); ++rounds) {
            void* p = MemoryAlloc(100000);
            if (!p || !MemoryFree(p)) ++bad;
        }
    };
    std::thread threads[] = {std::thread(reader), std::thread(reader), std::thread(user)};
    while (rounds.load() < 3) std::this_thread::yield();
    for (int i = 0; i < kSets; ++i)
        KoMemManager::SetMemPoolCacheLayer2ArrSizeMax(i % 2 == 0 ? 4 : old);
    done = true;
    for (auto& t : threads) t.join();
    KoEnvironment::UseMemPoolCache = false;
    MemoryPoolFlush();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(KoMemManager::GetMemPoolCacheLayer2ArrSizeMax(), old);
}

TEST(RawMemoryTest, Replace) {
    struct {
        const char *src, *pat, *repl, *expected;
        KoInt64 matched;
    } cases[] = {
        {"aaa", "aa", "b", "ba", 2},
        {"ab", "abc", "x", "ab", 0},
        {"xabyab", "ab", "", "xy", 4},
        {"abab", "ab", "cde", "cdecde", 4},
    };
    for (auto& c : cases) {
        KoInt64 srcLen = std::strlen(c.src), patLen = std::strlen(c.pat),
                replLen = std::strlen(c.repl);
        KoInt64 n = MemoryReplace(c.src, srcLen, c.pat, patLen, c.repl, replLen, nullptr, nullptr);
        std::vector<char> out(n + 1);
        KoInt64 matched = -1;
        EXPECT_EQ(
            MemoryReplace(c.src, srcLen, c.pat, patLen, c.repl, replLen, out.data(), &matched), n);
        EXPECT_EQ(std::string(out.data(), n), c.expected) << c.src;
        EXPECT_EQ(matched, c.matched) << c.src;
    }
    KoLastError = 0;
    EXPECT_EQ(MemoryReplace(nullptr, 3, "a", 1, "b", 1, nullptr, nullptr), 0);
    EXPECT_EQ(KoLastError, 256);
}

TEST(RawMemoryTest, Fill32WritesWholeAlignedWordsOnly) {
    alignas(8) KoByte buf[16];
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(MemoryFill32(buf, 4, 0x11223344), 4);
    EXPECT_EQ(buf[0], 0x44);
    EXPECT_EQ(buf[4], 0xEE);
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(MemoryFill32(buf, 7, 0x11223344), 7);
    EXPECT_EQ(buf[3], 0x11);
    EXPECT_EQ(buf[4], 0xEE);  // three bytes left alone
    EXPECT_EQ(MemoryFill32(buf + 1, 8, 1), 0);
    EXPECT_EQ(buf[1], 0x33);  // untouched
}

TEST(RawMemoryTest, EqualsFillPatternAndByteOrder) {
    std::vector<KoByte> a(200, 7), b(200, 7);
    EXPECT_TRUE(MemoryEquals(a.data(), b.data(), 200));
    b[150] = 8;
    EXPECT_FALSE(MemoryEquals(a.data(), b.data(), 200));
    EXPECT_TRUE(MemoryEquals(a.data(), b.data(), 0));
    EXPECT_FALSE(MemoryEquals(nullptr, b.data(), 1));
    EXPECT_EQ(MemoryFill(a.data(), 10, 3), 10);
    EXPECT_EQ(a[9], 3);
    EXPECT_TRUE(MemoryPatternTest(a.data(), 200));
    EXPECT_TRUE(MemoryPatternTest(a.data() + 1, 5));

    KoByte in[] = {1, 2, 3, 4}, out[4];
    EXPECT_EQ(KoMemory::BigendianToLittleendian(out, in, 4), 4);
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(out[3], 1);
}

TEST(RawMemoryTest, ProtectChecksItsArguments) {
    void* page = KoMemory::CreateBuffer(8192);
    for (KoInt64 option : {0, 4}) {
        try {
            KoMemory::Protect(option, page, 1);
            FAIL() << option;
        } catch (KoException* e) {
            EXPECT_EQ(e->GetCode(), 256);
            KoExceptionFactory::Recycle(&e);
        }
    }
    KoMemory::Protect(4, page, 0);  // a zero count does nothing, whatever the option
    KoMemory::Protect(2, page, 0);
    KoMemory::RecycleBuffer(page);
}

TEST(RawMemoryTest, CountersFollowTheHeap) {
    KoUInt64 blocks0, bytes0, blocks1, bytes1;
    KoMemory::AllocInfo(&blocks0, &bytes0);
    void* p = KoMemory::CreateBuffer(100);
    KoMemory::AllocInfo(&blocks1, &bytes1);
    EXPECT_EQ(blocks1, blocks0 + 1);
    KoMemory::RecycleBuffer(p);
    KoMemory::OccupiedInfo(&blocks1, &bytes1);
    EXPECT_EQ(blocks1, 0u);
}

TEST(KoMemManagerTest, CollectTrimsTheJsonPools) {
    // A status object and its numbers go back to their pools and stay there idle.
    KoJsonObject* status = KoJsonFactory::GetStatus();
    KoJsonFactory::Recycle(&status);
    KoMemManager::Collect();
    status = KoJsonFactory::GetStatus();
    ASSERT_EQ(status->AttrCount(), 7);
    for (KoInt64 i = 0; i < 7; i++) {
        KoString* idle = status->GetAttrValue(i)->Val();
        EXPECT_EQ(std::u16string(idle->GetPointer(), static_cast<std::size_t>(idle->GetLength())),
                  u"0")
            << i;
    }
    KoJsonFactory::Recycle(&status);
}
