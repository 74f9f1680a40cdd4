#include "korva/os/os_system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "korva/os/os_heap_internal.h"
#include "korva/os/os_process.h"
#include "tests/child_support.h"
#include "tests/memory_support.h"

namespace os = korva::os;

namespace {

using memtest::Faults;
using memtest::Resident;

void Fill(void* p, std::size_t n, unsigned char seed) {
    auto* b = static_cast<unsigned char*>(p);
    for (std::size_t i = 0; i < n; i++) b[i] = static_cast<unsigned char>(seed + i * 7);
}

bool Holds(const void* p, std::size_t n, unsigned char seed) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; i++)
        if (b[i] != static_cast<unsigned char>(seed + i * 7)) return false;
    return true;
}

// A block keeps its bytes and its alignment when it grows or shrinks across the size from
// which blocks have pages of their own, either way, and within either kind; a large one
// places what follows a caller's head at the start of a page.
TEST(HeapTest, ResizeKeepsTheBytesAcrossTheMappedSize) {
    constexpr std::size_t M = os::HeapMappedFrom;
    struct {
        std::size_t from, to;
    } cases[] = {
        {100, 5000}, {100, M}, {M - 1, M + 1}, {3 * M, 100}, {3 * M, 5 * M}, {5 * M, M}, {M, M - 1},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(std::to_string(t.from) + " to " + std::to_string(t.to));
        void* p = os::HeapAlloc(t.from);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
        Fill(p, t.from, 3);
        void* q = os::HeapRealloc(p, t.to);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(q) % 16, 0u);
        // A caller's head of HeapLargeHeadRoom bytes ends where a page starts.
        if (t.to >= M) {
            EXPECT_EQ((reinterpret_cast<std::uintptr_t>(q) + os::HeapLargeHeadRoom) % 4096, 0u);
        }
        EXPECT_TRUE(Holds(q, t.from < t.to ? t.from : t.to, 3));
        std::memset(q, 0, t.to);  // all of it is the caller's
        os::HeapFree(q);
    }
    void* z = os::HeapAllocZeroed(2 * M);
    ASSERT_NE(z, nullptr);
    std::vector<unsigned char> zeros(2 * M, 0);
    EXPECT_EQ(std::memcmp(z, zeros.data(), zeros.size()), 0);
    os::HeapFree(z);
    os::HeapFree(nullptr);
}

// Large blocks made again and again, as a steady workload makes them, take the pages freed
// before them: after the first round, no round faults in fresh pages, whether a block is made
// at its size, grown a page at a time (in place, by the pages freed behind it), shrunk and
// grown again, or made at its size beside another.
TEST(HeapTest, LargeBlocksMadeAgainTakeNoFreshPages) {
    constexpr std::size_t M = os::HeapMappedFrom;
    constexpr std::size_t Page = 4096;
    auto touch = [](void* p, std::size_t n) { std::memset(p, 1, n); };
    struct {
        const char* name;
        void (*round)(void (*touch)(void*, std::size_t));
    } cases[] = {
        {"made at 8 MiB",
         [](auto touch) {
             void* p = os::HeapAlloc(8 * M);
             touch(p, 8 * M);
             os::HeapFree(p);
         }},
        {"grown from 1 to 16 MiB a page at a time",
         [](auto touch) {
             std::size_t n = M;
             void* p = os::HeapAlloc(n);
             touch(p, n);
             for (; n < 16 * M; n += Page) {
                 p = os::HeapRealloc(p, n + Page);
                 touch(static_cast<char*>(p) + n, Page);
             }
             os::HeapFree(p);
         }},
        {"grown by half again, shrunk, grown",
         [](auto touch) {
             std::size_t n = M;
             void* p = os::HeapAlloc(n);
             touch(p, n);
             for (; n < 12 * M; n += n / 2) {
                 p = os::HeapRealloc(p, n + n / 2);
                 touch(p, n + n / 2);
             }
             p = os::HeapRealloc(p, 2 * M);
             p = os::HeapRealloc(p, 6 * M);
             touch(p, 6 * M);
             os::HeapFree(p);
         }},
        {"two made at different sizes",
         [](auto touch) {
             void* a = os::HeapAlloc(3 * M);
             void* b = os::HeapAlloc(5 * M);
             touch(a, 3 * M);
             touch(b, 5 * M);
             os::HeapFree(a);
             os::HeapFree(b);
         }},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        t.round(touch);
        long before = Faults();
        for (int i = 0; i < 4; i++) t.round(touch);
        // A fresh round of the old heap faulted in every page: 2,000 to 4,000 of them.
        EXPECT_LT(Faults() - before, 4 * 16) << "faults in four rounds";
    }
}

// Pages kept of freed blocks never pass the cap, and go back to the system once they have
// gone unused for a while, with no further call of the heap.
TEST(HeapTest, FreedLargeBlocksGoBackOnceUnused) {
    constexpr std::size_t Large = 4 << 20;
    constexpr int Count = 64;  // 256 MiB
    constexpr std::size_t Cap = std::size_t{128} << 20;
    std::int64_t before = Resident();
    std::vector<void*> large, small;
    for (int i = 0; i < Count; i++) {
        large.push_back(os::HeapAlloc(Large));
        small.push_back(os::HeapAlloc(64));
        ASSERT_NE(large.back(), nullptr);
        std::memset(large.back(), 2, Large);
    }
    EXPECT_GT(Resident() - before, static_cast<std::int64_t>(Count / 2 * Large));
    for (void* p : large) os::HeapFree(p);
    EXPECT_LE(os::HeapKeptBytes(), Cap);
    EXPECT_LT(Resident() - before, static_cast<std::int64_t>(Cap + 4 * Large));
    // About a second; a loaded machine may take longer. What else stays is the test's own
    // (its code paged in, and under the address checker its shadow of the blocks).
    constexpr std::int64_t Rest = 32 << 20;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((os::HeapKeptBytes() > 0 || Resident() - before >= Rest) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(os::HeapKeptBytes(), 0u);
    std::int64_t after = Resident();
    EXPECT_LT(after - before, Rest) << "resident " << ((after - before) >> 20) << " MiB more";
    for (void* p : small) os::HeapFree(p);
}

}  // namespace

// The kept process id is the child's own in a forked child, already in the fork's child
// steps, and stays the parent's in the parent.
TEST(ProcessIdTest, AForkedChildReadsItsOwnIdInItsForkSteps) {
    static std::atomic<std::int64_t> inChildStep{0};
    const std::int64_t parent = os::CurrentProcessId();
    EXPECT_EQ(parent, getpid());
    ASSERT_EQ(os::OnFork(nullptr, nullptr, [] { inChildStep = os::CurrentProcessId(); }), 0);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(os::CurrentProcessId() == getpid() && inChildStep == getpid() ? 0 : 1);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(childtest::EndOf(pid), 0);
    EXPECT_EQ(os::CurrentProcessId(), parent);
}
