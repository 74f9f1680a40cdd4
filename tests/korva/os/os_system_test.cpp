#include "korva/os/os_system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "korva/os/os_process.h"
#include "tests/child_support.h"

namespace os = korva::os;

namespace {

// Resident bytes of the process, from /proc/self/statm.
std::int64_t Resident() {
    std::ifstream in("/proc/self/statm");
    std::int64_t size = 0, pages = 0;
    in >> size >> pages;
    return pages * sysconf(_SC_PAGESIZE);
}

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
// which blocks have pages of their own, either way, and within either kind.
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

// Freed large blocks go back to the system at once, whatever was freed before them and
// whatever small blocks lie between them: the C heap keeps such blocks resident once a
// larger one has been freed, and a sanitizer's heap keeps them in its quarantine.
TEST(HeapTest, FreedLargeBlocksLeaveNothingResident) {
    constexpr std::size_t Large = 4 << 20;
    constexpr int Count = 32;  // 128 MiB
    void* first = os::HeapAlloc(8 * Large);
    ASSERT_NE(first, nullptr);
    std::memset(first, 1, 8 * Large);
    os::HeapFree(first);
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
    EXPECT_LT(Resident() - before, static_cast<std::int64_t>(4 * Large))
        << "resident " << ((Resident() - before) >> 20) << " MiB more than before";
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
