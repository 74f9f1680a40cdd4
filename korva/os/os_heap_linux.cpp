// The runtime heap: small blocks from the C heap, large ones on pages of their own. The
// pages of a freed large block are kept a while for the next large block, so that a steady
// workload takes no fresh pages per operation (each costs a fault, the system's zeroing
// and, at its unmap, a flush of every thread's address cache), and are given back once the
// work that freed them is over.

#include <pthread.h>
#include <sys/mman.h>
#include <time.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "korva/os/os_fork.h"
#include "korva/os/os_heap_internal.h"
#include "korva/os/os_process.h"
#include "korva/os/os_system.h"

namespace korva::os {

namespace {
std::atomic<HeapFailHook> heapFailHook{nullptr};

bool HeapFails() {
    HeapFailHook hook = heapFailHook.load(std::memory_order_relaxed);
    return hook && hook();
}

// Every block starts with its head: the payload's size and, for a block on pages of its
// own, the length of its pages (0 for one of the C heap). 16 bytes keep the payload
// 16-aligned.
struct BlockHead {
    std::size_t size;
    std::size_t mapped;
};
constexpr std::size_t HeadBytes = 16;
static_assert(sizeof(BlockHead) == HeadBytes);

BlockHead* HeadOf(void* payload) {
    return reinterpret_cast<BlockHead*>(static_cast<char*>(payload) - HeadBytes);
}
void* PayloadOf(void* head, std::size_t size, std::size_t mapped) {
    auto* h = static_cast<BlockHead*>(head);
    h->size = size;
    h->mapped = mapped;
    return static_cast<char*>(head) + HeadBytes;
}

// Where the head of a block on pages of its own lies in its first page: its payload begins
// HeapLargeHeadRoom bytes before the second page, the first page holding little else.
std::size_t Lead() { return PageBytes() - HeapLargeHeadRoom - HeadBytes; }
std::size_t MappingFor(std::size_t n) {
    return (n + Lead() + HeadBytes + PageBytes() - 1) / PageBytes() * PageBytes();
}
char* MappingOf(BlockHead* head) { return reinterpret_cast<char*>(head) - Lead(); }
void* MappedPayload(char* mapping, std::size_t size, std::size_t length) {
    return PayloadOf(mapping + Lead(), size, length);
}

// The leak checker reads no mapping of ours by itself: a live block may hold the only
// pointer to another. Kept pages are poisoned, so that a use after free is still caught.
void Watch(void* start, std::size_t n) {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_register_root_region(start, n);
#else
    (void)start;
    (void)n;
#endif
}
void Unwatch(void* start, std::size_t n) {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_unregister_root_region(start, n);
#else
    (void)start;
    (void)n;
#endif
}
void Poison(void* start, std::size_t n) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_POISON_MEMORY_REGION(start, n);
#else
    (void)start;
    (void)n;
#endif
}
void Unpoison(void* start, std::size_t n) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(start, n);
#else
    (void)start;
    (void)n;
#endif
}

// The heap's own clock: tests that move the library's clock must not move its decay.
std::int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// What is kept of freed pages. Kept pages are given back once they have gone unused for a
// while: what is kept never passes what was freed over the last DecayMs (the work's own
// recent turnover, which the next operations take again), and never passes KeptMax; the
// pages used least recently go first. When the work stops, its turnover falls to nothing
// within DecayMs and every kept page goes back. A second is long against any operation
// that repeats (a request, a row, a text built again) and short against anyone watching
// the process's memory; the cap bounds what a burst can leave for that second.
constexpr std::int64_t DecayMs = 1000;
constexpr std::int64_t TickMs = 100;
constexpr int Ticks = static_cast<int>(DecayMs / TickMs);
constexpr std::size_t KeptMax = std::size_t{128} << 20;
constexpr std::size_t SpansMax = 64;

struct Span {
    char* at;
    std::size_t length;
    std::int64_t usedMs;  // when its pages were last freed
};
struct Range {
    char* at;
    std::size_t length;
};

struct Kept {
    // guards: everything below but `leaving`. A leaf: no other lock is taken under it, and
    // no system call but the purger's wait runs under it; the fork's hook takes it last, and
    // under it waits for the unmaps under way, which need no lock to end.
    std::mutex lock;
    Span spans[SpansMax] = {};  // by address, none adjacent to another
    std::size_t count = 0;
    std::size_t bytes = 0;
    std::size_t freed[Ticks] = {};  // bytes freed per tick, the tick's number beside
    std::int64_t freedTick[Ticks] = {};
    // The purger of the process that made it: a child's is made anew, and the parent's
    // waiting one is never signalled there.
    std::condition_variable* wake = nullptr;
    std::int64_t purgerProcess = 0;
    bool purgerWaits = false;  // with no deadline: only a free wakes it
    bool purgerFailed = false;
    // Ranges taken off the list (under the lock) whose unmap has not ended (counted down
    // without it). A fork waits for none to be left: a child must find each range either
    // kept or gone, for a range it inherits half given back is one it never gives back.
    std::atomic<int> leaving{0};
};
// Made at compile time, for a program's static constructor may make a block first, and never
// destroyed: blocks are freed during exit, and the purger waits on it to the end.
constinit Lasting<Kept> kept;
Kept& TheKept() { return *kept; }

// Until no range taken off the list is left to unmap.
void WaitUnmapped(Kept& k) {
    for (int n; (n = k.leaving.load(std::memory_order_acquire)) > 0;)
        k.leaving.wait(n, std::memory_order_acquire);
}

// Ranges to unmap once the lock is given back: added under it, run after it.
struct Unmaps {
    Range ranges[SpansMax + 2];
    int count = 0;
    void Add(char* at, std::size_t length) {
        if (length == 0) return;
        ranges[count++] = {at, length};
        TheKept().leaving.fetch_add(1, std::memory_order_relaxed);
    }
    void Run() {
        if (count == 0) return;
        // Whatever the system maps there next (a thread's stack) starts unpoisoned.
        for (int i = 0; i < count; i++) {
            Unpoison(ranges[i].at, ranges[i].length);
            munmap(ranges[i].at, ranges[i].length);
        }
        Kept& k = TheKept();
        k.leaving.fetch_sub(count, std::memory_order_release);
        k.leaving.notify_all();
        count = 0;
    }
};

// Under the lock. Drops span i.
void Forget(Kept& k, std::size_t i) {
    k.bytes -= k.spans[i].length;
    std::memmove(&k.spans[i], &k.spans[i + 1], (k.count - i - 1) * sizeof(Span));
    k.count--;
}

// Under the lock. Takes the first `length` bytes of span i, the whole span when that is all.
void TakeHead(Kept& k, std::size_t i, std::size_t length) {
    Span& s = k.spans[i];
    if (s.length == length) {
        Forget(k, i);
        return;
    }
    s.at += length;
    s.length -= length;
    k.bytes -= length;
}

// Under the lock, with spans kept. The span used least recently.
std::size_t Oldest(const Kept& k) {
    std::size_t oldest = 0;
    for (std::size_t i = 1; i < k.count; i++)
        if (k.spans[i].usedMs < k.spans[oldest].usedMs) oldest = i;
    return oldest;
}

// Under the lock. Gives back the least recently used pages until at most `keep` bytes stay.
void TrimTo(Kept& k, std::size_t keep, Unmaps& out) {
    while (k.bytes > keep && k.count > 0) {
        std::size_t oldest = Oldest(k);
        Span& s = k.spans[oldest];
        std::size_t excess = (k.bytes - keep + PageBytes() - 1) / PageBytes() * PageBytes();
        if (excess >= s.length) {
            out.Add(s.at, s.length);
            Forget(k, oldest);
        } else {
            // Its head stays: that is what a block taken from it uses first.
            s.length -= excess;
            k.bytes -= excess;
            out.Add(s.at + s.length, excess);
        }
    }
}

// Under the lock. What was freed over the last DecayMs, counting the tick under way.
std::size_t Turnover(const Kept& k, std::int64_t now) {
    std::int64_t tick = now / TickMs;
    std::size_t sum = 0;
    for (int i = 0; i < Ticks; i++)
        if (k.freedTick[i] > tick - Ticks) sum += k.freed[i];
    return sum;
}

void Purge() {
    Kept& k = TheKept();
    std::unique_lock<std::mutex> g(k.lock);
    std::condition_variable* wake = k.wake;
    Unmaps unmaps;
    for (;;) {
        TrimTo(k, Turnover(k, NowMs()), unmaps);
        if (unmaps.count > 0) {
            g.unlock();
            unmaps.Run();
            g.lock();
            continue;
        }
        k.purgerWaits = k.bytes == 0;
        if (k.purgerWaits)
            wake->wait(g);
        else
            wake->wait_for(g, std::chrono::milliseconds(TickMs));
        k.purgerWaits = false;
    }
}

// Under the lock: whether this process has its purger, has none for good, or should start
// one now (a forked child starts its own).
enum class Purger { Runs, Start, None };
Purger PurgerState(const Kept& k) {
    if (k.purgerProcess != CurrentProcessId()) return Purger::Start;
    return k.purgerFailed ? Purger::None : Purger::Runs;
}

void StartPurger() {
    Kept& k = TheKept();
    {
        std::lock_guard<std::mutex> g(k.lock);
        if (PurgerState(k) != Purger::Start) return;
        // The previous process's variable may count a waiter that does not exist here.
        k.wake = new std::condition_variable;
        k.purgerProcess = CurrentProcessId();
        k.purgerFailed = false;
        k.purgerWaits = false;
    }
    try {
        std::thread t(&Purge);
        pthread_setname_np(t.native_handle(), "korva-heap");
        t.detach();
        return;
    } catch (const std::system_error&) {
    }
    // No thread: nothing is kept, every free gives its pages back at once.
    Unmaps unmaps;
    {
        std::lock_guard<std::mutex> g(k.lock);
        k.purgerFailed = true;
        TrimTo(k, 0, unmaps);
    }
    unmaps.Run();
}

// Keeps the pages [at, at + length) of a freed block.
void Keep(char* at, std::size_t length) {
    Poison(at, length);
    Kept& k = TheKept();
    Unmaps unmaps;
    bool start = false;
    {
        std::lock_guard<std::mutex> g(k.lock);
        std::int64_t now = NowMs();
        int slot = static_cast<int>((now / TickMs) % Ticks);
        if (k.freedTick[slot] != now / TickMs) {
            k.freedTick[slot] = now / TickMs;
            k.freed[slot] = 0;
        }
        k.freed[slot] += length;
        // Joined with the kept pages on either side.
        std::size_t i = 0;
        while (i < k.count && k.spans[i].at < at) i++;
        Span mine{at, length, now};
        if (i > 0 && k.spans[i - 1].at + k.spans[i - 1].length == at) {
            mine.at = k.spans[i - 1].at;
            mine.length += k.spans[i - 1].length;
            Forget(k, --i);
        }
        if (i < k.count && mine.at + mine.length == k.spans[i].at) {
            mine.length += k.spans[i].length;
            Forget(k, i);
        }
        if (k.count == SpansMax) {
            std::size_t oldest = Oldest(k);
            unmaps.Add(k.spans[oldest].at, k.spans[oldest].length);
            Forget(k, oldest);
            if (oldest < i) i--;
        }
        std::memmove(&k.spans[i + 1], &k.spans[i], (k.count - i) * sizeof(Span));
        k.spans[i] = mine;
        k.count++;
        k.bytes += mine.length;
        Purger p = PurgerState(k);
        TrimTo(k, p == Purger::None ? 0 : KeptMax, unmaps);
        start = p == Purger::Start;
        if (p == Purger::Runs && k.purgerWaits) k.wake->notify_one();
    }
    unmaps.Run();
    if (start) StartPurger();
}

// Kept pages for a block of `length` bytes of pages: the head of the smallest span that
// holds them. Null when none does.
char* TakeKept(std::size_t length) {
    Kept& k = TheKept();
    char* at = nullptr;
    {
        std::lock_guard<std::mutex> g(k.lock);
        std::size_t best = k.count;
        for (std::size_t i = 0; i < k.count; i++)
            if (k.spans[i].length >= length &&
                (best == k.count || k.spans[i].length < k.spans[best].length))
                best = i;
        if (best == k.count) return nullptr;
        at = k.spans[best].at;
        TakeHead(k, best, length);
    }
    Unpoison(at, length);
    return at;
}

// Joins `more` bytes of kept pages that begin at `end` to the block that ends there.
bool TakeKeptAt(char* end, std::size_t more) {
    Kept& k = TheKept();
    {
        std::lock_guard<std::mutex> g(k.lock);
        std::size_t i = 0;
        while (i < k.count && k.spans[i].at < end) i++;
        if (i == k.count || k.spans[i].at != end || k.spans[i].length < more) return false;
        TakeHead(k, i, more);
    }
    Unpoison(end, more);
    return true;
}

// Gives back every kept page, and waits for those other threads are giving back: whether
// there were any.
bool GiveBackKept() {
    Kept& k = TheKept();
    Unmaps unmaps;
    bool any;
    {
        std::lock_guard<std::mutex> g(k.lock);
        any = k.count > 0 || k.leaving.load(std::memory_order_relaxed) > 0;
        TrimTo(k, 0, unmaps);
    }
    unmaps.Run();
    WaitUnmapped(k);
    return any;
}

// What is kept is never a reason to fail: pages the system refuses for want of room (an
// address-space limit, no memory left) are asked for again once the kept ones have gone back.
template <class Ask>
void* Mapped(Ask ask) {
    void* at = ask();
    if (at == MAP_FAILED && errno == ENOMEM && GiveBackKept()) at = ask();
    return at == MAP_FAILED ? nullptr : at;
}

void* MapBlock(std::size_t n, bool zeroed) {
    if (n > PTRDIFF_MAX - 2 * PageBytes()) return nullptr;
    std::size_t length = MappingFor(n);
    char* at = TakeKept(length);
    if (at) {
        if (zeroed) std::memset(at + Lead() + HeadBytes, 0, n);
    } else {
        // Fresh pages, which the system zeroes.
        at = static_cast<char*>(Mapped([length] {
            return mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                        0);
        }));
        if (!at) return nullptr;
    }
    Watch(at, length);
    return MappedPayload(at, n, length);
}

void FreeMapped(BlockHead* head) {
    std::size_t length = head->mapped;
    char* at = MappingOf(head);
    Unwatch(at, length);
    Keep(at, length);
}

void* HeapBlock(std::size_t n, bool zeroed) {
    if (n >= HeapMappedFrom) return MapBlock(n, zeroed);
    void* head = zeroed ? std::calloc(n + HeadBytes, 1) : std::malloc(n + HeadBytes);
    return head ? PayloadOf(head, n, 0) : nullptr;
}

// A block on pages of its own that stays so: shrunk by keeping its tail, grown by the kept
// pages behind it, else moved to kept pages that hold it (a copy costs less than faulting in
// fresh ones), else by the system (moving its pages, the new ones fresh).
void* ResizeMapped(BlockHead* head, std::size_t n) {
    char* at = MappingOf(head);
    void* payload = reinterpret_cast<char*>(head) + HeadBytes;
    std::size_t was = head->mapped, length = MappingFor(n);
    if (length == was) return MappedPayload(at, n, was);
    if (length < was) {
        Unwatch(at, was);
        Watch(at, length);
        Keep(at + length, was - length);
        return MappedPayload(at, n, length);
    }
    if (TakeKeptAt(at + was, length - was)) {
        Unwatch(at, was);
        Watch(at, length);
        return MappedPayload(at, n, length);
    }
    if (char* other = TakeKept(length)) {
        void* moved = MappedPayload(other, n, length);
        std::memcpy(moved, payload, head->size);
        Watch(other, length);
        FreeMapped(head);
        return moved;
    }
    void* moved = Mapped([at, was, length] { return mremap(at, was, length, MREMAP_MAYMOVE); });
    if (!moved) {
        // Joined kept pages may lie in two of the system's mappings, which it does not move
        // as one.
        void* other = MapBlock(n, false);
        if (!other) return nullptr;
        std::memcpy(other, payload, head->size);
        FreeMapped(head);
        return other;
    }
    Unwatch(at, was);
    Watch(moved, length);
    return MappedPayload(static_cast<char*>(moved), n, length);
}

}  // namespace

void* HeapAlloc(std::size_t n) { return HeapFails() ? nullptr : HeapBlock(n, false); }
void* HeapAllocZeroed(std::size_t n) { return HeapFails() ? nullptr : HeapBlock(n, true); }

void HeapFree(void* p) {
    if (!p) return;
    BlockHead* head = HeadOf(p);
    if (head->mapped == 0) return std::free(head);
    FreeMapped(head);
}

void* HeapRealloc(void* p, std::size_t n) {
    if (!p) return HeapAlloc(n);
    if (HeapFails()) return nullptr;
    BlockHead* head = HeadOf(p);
    bool mapped = head->mapped != 0;
    if (!mapped && n < HeapMappedFrom) {
        void* grown = std::realloc(head, n + HeadBytes);
        return grown ? PayloadOf(grown, n, 0) : nullptr;
    }
    if (mapped && n >= HeapMappedFrom && n <= PTRDIFF_MAX - 2 * PageBytes())
        return ResizeMapped(head, n);
    // From the C heap to pages of its own, or back.
    void* other = HeapBlock(n, false);
    if (!other) return nullptr;
    std::memcpy(other, p, head->size < n ? head->size : n);
    HeapFree(p);
    return other;
}

HeapFailHook SetHeapFailHook(HeapFailHook hook) { return heapFailHook.exchange(hook); }

std::size_t HeapKeptBytes() {
    Kept& k = TheKept();
    std::lock_guard<std::mutex> g(k.lock);
    return k.bytes;
}

// No range leaves the list while the lock is held, and those already off it end their unmap
// without it.
void HeapBeforeFork() {
    Kept& k = TheKept();
    k.lock.lock();
    WaitUnmapped(k);
}
void HeapAfterFork() { TheKept().lock.unlock(); }

// The child gives back at once what its parent kept: the parent's work is not the child's,
// and the pages are shared with the parent until written, so a child's block takes no fewer
// faults from them than from fresh ones. Only this thread runs here.
void HeapAfterForkInChild() {
    Kept& k = TheKept();
    Unmaps unmaps;
    TrimTo(k, 0, unmaps);
    std::fill(std::begin(k.freed), std::end(k.freed), 0);
#if defined(__SANITIZE_THREAD__)
    // The race checker ends a forked child of a threaded process that starts a thread:
    // there a child keeps nothing.
    k.purgerProcess = CurrentProcessId();
    k.purgerFailed = true;
#endif
    k.lock.unlock();
    unmaps.Run();
}

}  // namespace korva::os
