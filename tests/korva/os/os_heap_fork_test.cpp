// The heap at its edges: a large block made before main, a forked child and the pages its
// parent kept, a large block the system refuses while pages are kept. Each row runs in a
// child of its own, forked while the heap's thread of this process runs. Unsanitized, as
// every fork test: there an address-space limit counts the heap's mappings, where a checker
// adds bookkeeping of its own to each.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "korva/core/ko_data.h"
#include "korva/os/os_heap_internal.h"
#include "korva/os/os_system.h"
#include "tests/child_support.h"

namespace os = korva::os;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

// This file is linked before the library, so its constructors run before the library's own
// start-up: the buffer is made by a heap that has not been set up by any code of its own.
KoData madeBeforeMain(static_cast<KoInt64>(2 * MiB));

// The pages of the block a row's parent made and freed, which its child inherits.
char* keptAt = nullptr;
std::size_t keptLength = 0;

// Unmaps of the heap come here first (an executable's own definition is the one its
// static library links to). An armed hold keeps the first unmap within the kept pages from
// starting until the parent has forked, or for a second: a child forked meanwhile inherits a
// range that its parent has taken off the kept list but not yet unmapped.
enum { Off, Armed, Holding, Done };
std::atomic<int> hold{Off};
std::atomic<bool> forked{false};

}  // namespace

extern "C" int munmap(void* at, std::size_t length) noexcept {
    char* start = static_cast<char*>(at);
    int armed = Armed;
    if (start >= keptAt && start < keptAt + keptLength &&
        hold.compare_exchange_strong(armed, Holding)) {
        // A fork that waits for the unmap waits for this second.
        auto until = Clock::now() + std::chrono::seconds(1);
        while (!forked && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        hold = Done;
    }
    return static_cast<int>(syscall(SYS_munmap, at, length));
}

namespace {

// Pages of [at, at + length) that are mapped in this process.
std::size_t PagesMapped(char* at, std::size_t length) {
    const std::size_t page = os::PageBytes();
    std::size_t mapped = 0;
    unsigned char resident;
    for (std::size_t off = 0; off < length; off += page)
        if (mincore(at + off, page, &resident) == 0) mapped++;
    return mapped;
}

// A block of 100 MiB made, written and freed: its pages are kept.
void KeepPages() {
    void* p = os::HeapAlloc(100 * MiB);
    ASSERT_NE(p, nullptr);
    std::memset(p, 7, 100 * MiB);
    // The pages it spans.
    const std::uintptr_t page = os::PageBytes();
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
    const std::uintptr_t end =
        (reinterpret_cast<std::uintptr_t>(p) + 100 * MiB + page - 1) & ~(page - 1);
    keptAt = reinterpret_cast<char*>(start);
    keptLength = end - start;
    os::HeapFree(p);
}

// The same, and the heap's thread caught inside its unmap of them once they have gone unused.
void KeepPagesUntilTheirUnmapHasBegun() {
    KeepPages();
    hold = Armed;
    auto until = Clock::now() + std::chrono::seconds(60);
    while (hold == Armed && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_NE(hold, Armed);
}

// The child holds none of the pages its parent kept, and keeps nothing, with no call of its
// heap: at once, or within a second; a loaded machine may take longer.
bool GivesBackWhatItInherited() {
    auto until = Clock::now() + std::chrono::seconds(20);
    while ((PagesMapped(keptAt, keptLength) > 0 || os::HeapKeptBytes() > 0) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::size_t pages = PagesMapped(keptAt, keptLength);
    std::size_t kept = os::HeapKeptBytes();
    if (pages > 0 || kept > 0)
        std::fprintf(stderr, "%zu pages mapped, %zu bytes kept\n", pages, kept);
    return pages == 0 && kept == 0;
}

// An address-space limit of what is mapped now plus 300 MiB, then 8 blocks of 16 MiB made
// and freed: their pages are kept, and what is kept and a block of 250 MiB do not fit at once.
void LimitAndKeep128MiB() {
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = static_cast<rlim_t>(childtest::StatusBytes("VmSize:")) + 300 * MiB;
    setrlimit(RLIMIT_AS, &limit);
    void* blocks[8];
    for (void*& b : blocks) b = os::HeapAlloc(16 * MiB);
    for (void* b : blocks) os::HeapFree(b);
}

bool Holds(const void* p, std::size_t n, unsigned char b) {
    const auto* bytes = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; i++)
        if (bytes[i] != b) return false;
    return true;
}

TEST(HeapEdgesFork, BlocksBeforeMainInForkedChildrenAndUnderALimitWork) {
    struct {
        const char* name;
        void (*beforeFork)();  // in this process
        bool (*inChild)();
    } rows[] = {
        {"a buffer made before main is used, grown and freed", nullptr,
         [] {
             if (madeBeforeMain.GetSize() != static_cast<KoInt64>(2 * MiB)) return false;
             if (!Holds(madeBeforeMain.GetPointer(), 2 * MiB, 0)) return false;
             std::memset(madeBeforeMain.GetPointer(), 5, 2 * MiB);
             madeBeforeMain.NewSize(static_cast<KoInt64>(6 * MiB));
             bool kept = Holds(madeBeforeMain.GetPointer(), 2 * MiB, 5);
             madeBeforeMain.NewSize(0);
             return kept && madeBeforeMain.GetSize() == 0;
         }},
        {"a child of a parent that keeps freed pages gives them back", &KeepPages,
         &GivesBackWhatItInherited},
        {"a child forked while its parent's heap thread unmaps kept pages holds none of them",
         &KeepPagesUntilTheirUnmapHasBegun, &GivesBackWhatItInherited},
        {"a large block asked for while pages are kept is made", nullptr,
         [] {
             LimitAndKeep128MiB();
             void* p = os::HeapAlloc(250 * MiB);
             os::HeapFree(p);
             return p != nullptr;
         }},
        {"a large block grown while pages are kept keeps its bytes", nullptr,
         [] {
             void* p = os::HeapAlloc(MiB);
             std::memset(p, 9, MiB);
             LimitAndKeep128MiB();
             void* grown = os::HeapRealloc(p, 250 * MiB);
             if (!grown) return false;
             bool kept = Holds(grown, MiB, 9);
             os::HeapFree(grown);
             return kept;
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        forked = false;
        if (row.beforeFork) row.beforeFork();
        if (HasFatalFailure()) return;
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) _exit(row.inChild() ? 0 : 1);
        forked = true;
        ASSERT_GT(pid, 0);
        EXPECT_EQ(childtest::EndOf(pid), 0);
    }
}

}  // namespace
