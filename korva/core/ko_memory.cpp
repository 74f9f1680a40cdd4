#include "korva/core/ko_memory.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "korva/core/ko_allocator_internal.h"
#include "korva/core/ko_data_factory.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string_factory.h"
#include "korva/korva.h"
#include "korva/korva_internal.h"
#include "korva/net/ko_http_factory.h"
#include "korva/net/ko_json_factory.h"
#include "korva/os/os_fork.h"
#include "korva/os/os_system.h"

bool KoMemory::MemoryTest = false;

namespace korva {

namespace {

constexpr KoUInt64 BlockMagic = 0xFFFF;
constexpr KoUInt64 BlockGuard = 0xFFFF000000000000ull;
constexpr KoInt64 HeaderBytes = 32;
static_assert(HeaderBytes == os::HeapLargeHeadRoom, "a large block's payload starts a page");
constexpr KoInt64 FreshFrom = 1 << 20;  // blocks grown to this size move to pages of their own

KoInt64 Load64(const void* p) {
    KoInt64 v;
    std::memcpy(&v, p, 8);
    return v;
}
void Store64(void* p, KoUInt64 v) { std::memcpy(p, &v, 8); }

KoByte* BlockOf(const void* payload) {
    return static_cast<KoByte*>(const_cast<void*>(payload)) - HeaderBytes;
}
KoInt64 GuardOffset(KoInt64 size) { return RoundUp(size + HeaderBytes, 8); }
KoInt64 CapacityFor(KoInt64 size) { return RoundUp(size + 64, 4096); }

bool Intact(const KoByte* block) {
    if (static_cast<KoUInt64>(Load64(block + 8)) != BlockMagic) return false;
    KoInt64 size = Load64(block);
    KoInt64 capacity = Load64(block + 16);
    if (size < 0 || size > MemorySizeMax || GuardOffset(size) + 8 > capacity) return false;
    return static_cast<KoUInt64>(Load64(block + GuardOffset(size))) == BlockGuard;
}

void* Finish(KoByte* block, KoInt64 size, KoInt64 capacity) {
    Store64(block, static_cast<KoUInt64>(size));
    Store64(block + 8, BlockMagic);
    Store64(block + 16, static_cast<KoUInt64>(capacity));
    Store64(block + GuardOffset(size), BlockGuard);
    return block + HeaderBytes;
}

// Heap counters and the quarantine of blocks that failed the pattern test.
std::atomic<KoUInt64> liveBlocks{0};
std::atomic<KoInt64> bytesInUse{0};
std::atomic<KoUInt64> heapOperations{0};
std::mutex quarantineLock;
std::vector<std::pair<void*, KoInt64>> quarantine;
KoUInt64 quarantineBytes = 0;
constexpr std::size_t QuarantineMax = 500;
constexpr KoUInt64 QuarantineBytesMax = 50000000;

bool Quarantine(void* block, KoInt64 size) {
    std::lock_guard<std::mutex> g(quarantineLock);
    if (quarantine.size() >= QuarantineMax ||
        quarantineBytes + static_cast<KoUInt64>(size) >= QuarantineBytesMax)
        return false;
    quarantine.emplace_back(block, size);
    quarantineBytes += static_cast<KoUInt64>(size);
    return true;
}

// A heap block; with the memory test on, failing blocks are set aside until the
// quarantine is full, and the last one is then used although it failed.
void* TestedHeapBlock(KoInt64 size) {
    for (;;) {
        void* block = os::HeapAlloc(static_cast<std::size_t>(size));
        if (!block || !KoMemory::MemoryTest || MemoryPatternTest(block, size)) return block;
        if (!Quarantine(block, size)) return block;
    }
}

void* MemoryHeapGet(KoInt64 size) {
    void* block = TestedHeapBlock(size);
    if (block) {
        liveBlocks++;
        bytesInUse += size;
        heapOperations++;
    }
    return block;
}

void* MemoryHeapResize(void* block, KoInt64 newCapacity, KoInt64 oldCapacity) {
    void* resized;
    if (KoMemory::MemoryTest) {
        resized = TestedHeapBlock(newCapacity);
        if (resized) {
            std::memcpy(
                resized, block,
                static_cast<std::size_t>(oldCapacity < newCapacity ? oldCapacity : newCapacity));
            os::HeapFree(block);
        }
    } else {
        resized = os::HeapRealloc(block, static_cast<std::size_t>(newCapacity));
    }
    if (resized) {
        bytesInUse += newCapacity - oldCapacity;
        heapOperations++;
    }
    return resized;
}

void MemoryHeapPut(void* block, KoInt64 capacity) {
    bytesInUse -= capacity;
    liveBlocks--;
    heapOperations++;
    os::HeapFree(block);
}

// The three-layer block pool, used only while KoEnvironment::UseMemPoolCache is on.
struct Layer {
    KoInt64 blockSize;
    KoInt64 arrSizeMax;
    std::vector<void*> blocks;
};
Layer layers[3] = {{512, 256, {}}, {131072, 512, {}}, {8388608, 25, {}}};
constexpr KoInt64 LayerTableSize = 65536;
// guards: layers. Held around a take or a give back, which may get or free a heap block
// (and, under the memory test, take the quarantine's lock, which holds nothing else), and
// never while another lock is waited for: the fork's hook takes it, so that a forked child
// finds the layers whole. Constant-initialised, so it is there before any start.
std::mutex poolMutex;
using PoolGuard = std::lock_guard<std::mutex>;

Layer* LayerFor(KoInt64 capacity) {
    for (auto& l : layers)
        if (capacity <= l.blockSize) return &l;
    return nullptr;
}

// Under the pool's lock.
void* PoolGetHeld(KoInt64 capacity) {
    Layer* l = LayerFor(capacity);
    if (!l) return MemoryHeapGet(capacity);
    if (!l->blocks.empty()) {
        void* b = l->blocks.back();
        l->blocks.pop_back();
        return b;
    }
    return MemoryHeapGet(l->blockSize);
}

void PoolPutHeld(void* block, KoInt64 capacity) {
    Layer* l = LayerFor(capacity);
    if (l && static_cast<KoInt64>(l->blocks.size()) < l->arrSizeMax - 1) {
        l->blocks.push_back(block);
        return;
    }
    MemoryHeapPut(block, l ? l->blockSize : capacity);
}

void* MemoryPoolGet(KoInt64 capacity) {
    PoolGuard g(poolMutex);
    return PoolGetHeld(capacity);
}

void MemoryPoolPut(void* block, KoInt64 capacity) {
    PoolGuard g(poolMutex);
    PoolPutHeld(block, capacity);
}

void* MemoryPoolResize(void* block, KoInt64 oldCapacity, KoInt64 newCapacity) {
    PoolGuard g(poolMutex);
    Layer* from = LayerFor(oldCapacity);
    if (newCapacity <= oldCapacity || (from && from == LayerFor(newCapacity))) return block;
    void* fresh = PoolGetHeld(newCapacity);
    if (!fresh) return nullptr;
    std::memcpy(fresh, block, static_cast<std::size_t>(from ? from->blockSize : oldCapacity));
    PoolPutHeld(block, oldCapacity);
    return fresh;
}

// The reserved header word records how a block was made: its real size in the heap, and
// in the low bit whether it came from the pool. A block made while the pool was off must
// not enter a layer after a switch of UseMemPoolCache, and the page-rounded capacity is
// only the recorded figure: a heap block takes what its payload and guard need.
constexpr KoUInt64 FromPool = 1;
KoInt64 Footprint(KoInt64 size) { return RoundUp(GuardOffset(size) + 8, 16); }
bool Pooled(const KoByte* block) {
    return (static_cast<KoUInt64>(Load64(block + 24)) & FromPool) != 0;
}
KoInt64 RealSize(const KoByte* block) {
    return static_cast<KoInt64>(static_cast<KoUInt64>(Load64(block + 24)) & ~FromPool);
}
KoInt64 LayerSize(KoInt64 capacity) {
    Layer* l = LayerFor(capacity);
    return l ? l->blockSize : capacity;
}

}  // namespace

void* MemoryAlloc(KoInt64 size) {
    if (size < 0) {
        KoLastError = static_cast<KoInt32>(KoExceptionCode::ArgumentOutOfRange);
        return nullptr;
    }
    if (size > MemorySizeMax) {
        KoLastError = static_cast<KoInt32>(KoExceptionCode::OutOfMemory);
        return nullptr;
    }
    KoInt64 capacity = CapacityFor(size);
    bool pooled = KoEnvironment::UseMemPoolCache;
    KoInt64 real = pooled ? LayerSize(capacity) : Footprint(size);
    auto* block = static_cast<KoByte*>(pooled ? MemoryPoolGet(capacity) : MemoryHeapGet(real));
    if (!block) {
        KoLastError = static_cast<KoInt32>(KoExceptionCode::OutOfMemory);
        return nullptr;
    }
    Store64(block + 24, static_cast<KoUInt64>(real) | (pooled ? FromPool : 0));
    return Finish(block, size, capacity);
}

void* MemoryAllocZeroed(KoInt64 size) {
    void* payload = MemoryAlloc(size);
    if (!payload) return nullptr;
    KoByte* block = BlockOf(payload);
    KoUInt64 origin = static_cast<KoUInt64>(Load64(block + 24));
    memClean(block, RealSize(block));
    Store64(block + 24, origin);
    return Finish(block, size, CapacityFor(size));
}

bool MemoryFree(void* payload) {
    if (!payload) {
        KoLastError = static_cast<KoInt32>(KoExceptionCode::ArgumentOutOfRange);
        return false;
    }
    KoByte* block = BlockOf(payload);
    if (!Intact(block)) {
        KoLastError = static_cast<KoInt32>(KoExceptionCode::StructuralFailure);
        return false;
    }
    KoInt64 capacity = Load64(block + 16);
    Store64(block + 8, 0);  // a second free of the same block is refused
    if (Pooled(block))
        MemoryPoolPut(block, capacity);
    else
        MemoryHeapPut(block, RealSize(block));
    return true;
}

void* MemoryRealloc(void* payload, KoInt64 newSize) {
    if (!payload || newSize < 0) {
        KoLastError = static_cast<KoInt32>(KoExceptionCode::ArgumentOutOfRange);
        return nullptr;
    }
    if (newSize > MemorySizeMax) {
        KoLastError = static_cast<KoInt32>(KoExceptionCode::OutOfMemory);
        return nullptr;
    }
    KoByte* block = BlockOf(payload);
    if (!Intact(block)) {
        KoLastError = static_cast<KoInt32>(KoExceptionCode::StructuralFailure);
        return nullptr;
    }
    KoInt64 oldSize = Load64(block);
    KoInt64 oldCapacity = Load64(block + 16);
    KoInt64 capacity = CapacityFor(newSize);
    KoInt64 oldReal = RealSize(block);
    bool pooled = Pooled(block);
    KoInt64 real =
        pooled ? (capacity > oldCapacity ? LayerSize(capacity) : oldReal) : Footprint(newSize);
    bool grow = pooled ? capacity > oldCapacity : real > oldReal;
    // A heap block that must grow takes half as much again as it had: a block grown step
    // by step (a collection pushed one value at a time) is copied O(log n) times, not
    // once per recorded step. The recorded size and capacity stay what was asked for.
    if (grow && !pooled && real < oldReal + oldReal / 2) real = RoundUp(oldReal + oldReal / 2, 16);
    bool ownPages = !pooled && oldReal >= static_cast<KoInt64>(os::HeapMappedFrom);
    if (grow && ownPages && !KoMemory::MemoryTest) {
        // A block on pages of its own grows by its pages (kept ones, or moved by the system):
        // nothing past its used part is copied. The bytes that join are zeroed; those past
        // them are zeroed when they join.
        auto* moved = static_cast<KoByte*>(MemoryHeapResize(block, real, oldReal));
        if (!moved) {
            KoLastError = static_cast<KoInt32>(KoExceptionCode::OutOfMemory);
            return nullptr;
        }
        block = moved;
        memClean(block + HeaderBytes + oldSize, newSize - oldSize);
    } else if (grow && real >= FreshFrom && !KoMemory::MemoryTest) {
        // A block that becomes large moves to pages of its own with only its used part
        // copied, and only the bytes that join zeroed.
        auto* fresh = static_cast<KoByte*>(MemoryHeapGet(real));
        if (!fresh) {
            KoLastError = static_cast<KoInt32>(KoExceptionCode::OutOfMemory);
            return nullptr;
        }
        std::memcpy(fresh, block, static_cast<std::size_t>(HeaderBytes + oldSize));
        memClean(fresh + HeaderBytes + oldSize, newSize - oldSize);
        if (pooled)
            MemoryPoolPut(block, oldCapacity);
        else
            MemoryHeapPut(block, oldReal);
        block = fresh;
        pooled = false;
    } else if (grow) {
        auto* resized = static_cast<KoByte*>(pooled ? MemoryPoolResize(block, oldCapacity, capacity)
                                                    : MemoryHeapResize(block, real, oldReal));
        if (!resized) {
            KoLastError = static_cast<KoInt32>(KoExceptionCode::OutOfMemory);
            return nullptr;
        }
        block = resized;
        if (pooled && resized == BlockOf(payload)) real = oldReal;  // kept within its layer
        memClean(block + HeaderBytes + oldSize, real - HeaderBytes - oldSize);
    } else {
        real = oldReal;  // the block has room: it stays where it is
        // Bytes joining the block never show an old guard or what a shrink left behind.
        if (newSize > oldSize) memClean(block + HeaderBytes + oldSize, newSize - oldSize);
    }
    Store64(block + 24, static_cast<KoUInt64>(real) | (pooled ? FromPool : 0));
    return Finish(block, newSize, capacity);
}

KoInt64 MemoryBlockSize(const void* payload) {
    if (!payload) {
        KoLastError = static_cast<KoInt32>(KoExceptionCode::ArgumentOutOfRange);
        return -1;
    }
    const KoByte* block = BlockOf(payload);
    if (!Intact(block)) {
        KoLastError = static_cast<KoInt32>(KoExceptionCode::StructuralFailure);
        return -1;
    }
    return Load64(block);
}

KoInt64 MemoryBlockRequest(const void* payload) { return Load64(BlockOf(payload)); }

KoInt64 MemoryBlockCapacity(const void* payload) {
    if (!payload) {
        KoLastError = static_cast<KoInt32>(KoExceptionCode::ArgumentOutOfRange);
        return -1;
    }
    const KoByte* block = BlockOf(payload);
    if (static_cast<KoUInt64>(Load64(block + 8)) != BlockMagic) {
        KoLastError = static_cast<KoInt32>(KoExceptionCode::StructuralFailure);
        return -1;
    }
    return Load64(block + 16);
}

bool MemoryEquals(const void* a, const void* b, KoInt64 n) {
    if (!a || !b) {
        KoLastError = static_cast<KoInt32>(KoExceptionCode::ArgumentOutOfRange);
        return false;
    }
    return n < 1 || std::memcmp(a, b, static_cast<std::size_t>(n)) == 0;
}

KoInt64 MemoryFill(void* start, KoInt64 n, KoUInt8 byte) {
    if (!start) {
        KoLastError = static_cast<KoInt32>(KoExceptionCode::ArgumentOutOfRange);
        return 0;
    }
    if (n > 0) std::memset(start, byte, static_cast<std::size_t>(n));
    return n;
}

KoInt64 MemoryFill32(void* start, KoInt64 n, KoUInt32 value) {
    if (!start) {
        KoLastError = static_cast<KoInt32>(KoExceptionCode::ArgumentOutOfRange);
        return 0;
    }
    // Only whole 32-bit words at a 4-aligned start; the bytes after the last word stay.
    if (reinterpret_cast<std::uintptr_t>(start) % 4 != 0 || n < 4) return 0;
    auto* p = static_cast<KoByte*>(start);
    for (KoInt64 i = 0; i < n / 4; i++) std::memcpy(p + i * 4, &value, 4);
    return n;
}

KoInt64 MemoryReplace(const void* src, KoInt64 srcLen, const void* pattern, KoInt64 patLen,
                      const void* repl, KoInt64 replLen, void* out, KoInt64* matched) {
    if (!src || !pattern || (!repl && replLen != 0) || srcLen < 0 || patLen < 0 || replLen < 0) {
        KoLastError = static_cast<KoInt32>(KoExceptionCode::ArgumentOutOfRange);
        return 0;
    }
    if (srcLen == 0 || patLen == 0) return 0;
    auto* s = static_cast<const KoByte*>(src);
    auto* pat = static_cast<const KoByte*>(pattern);
    auto* o = static_cast<KoByte*>(out);
    KoInt64 written = 0, count = 0, copied = 0;
    auto put = [&](const void* bytes, KoInt64 len) {
        if (o && len > 0) memCopy(o + written, bytes, len);
        written += len;
    };
    for (KoInt64 p = 0; p <= srcLen - patLen;) {
        if (s[p] == pat[0] && s[p + patLen - 1] == pat[patLen - 1] &&
            std::memcmp(s + p, pat, static_cast<std::size_t>(patLen)) == 0) {
            put(s + copied, p - copied);
            put(repl, replLen);
            p += patLen;
            copied = p;
            count += patLen;
        } else {
            p++;
        }
    }
    put(s + copied, srcLen - copied);
    if (matched) *matched = count;
    return written;
}

bool MemoryPatternTest(void* block, KoInt64 n) {
    if (!block) {
        KoLastError = static_cast<KoInt32>(KoExceptionCode::ArgumentOutOfRange);
        return false;
    }
    if (n < 0) return false;
    auto* p = static_cast<KoByte*>(block);
    auto check = [&](KoUInt64 word, KoByte tail) {
        KoInt64 words = reinterpret_cast<std::uintptr_t>(block) % 8 == 0 && n >= 33 ? n / 8 : 0;
        for (KoInt64 i = 0; i < words; i++) std::memcpy(p + i * 8, &word, 8);
        for (KoInt64 i = words * 8; i < n; i++) p[i] = tail;
        for (KoInt64 i = 0; i < words; i++)
            if (static_cast<KoUInt64>(Load64(p + i * 8)) != word) return false;
        for (KoInt64 i = words * 8; i < n; i++)
            if (p[i] != tail) return false;
        return true;
    };
    if (reinterpret_cast<std::uintptr_t>(block) % 8 == 0 && n >= 33)
        return check(0x000000001E2F3E4Full, 0x1E) && check(0xFFFFFFFFE1D0C1B0ull, 0xE1);
    return check(0x0F0F0F0F0F0F0F0Full, 0x0F) && check(0xF0F0F0F0F0F0F0F0ull, 0xF0);
}

void FastCopy(void* dst, const void* src, KoInt64 n) {
    if (n > 0) std::memcpy(dst, src, static_cast<std::size_t>(n));
}
void FastMove(void* dst, const void* src, KoInt64 n) {
    if (n > 0) std::memmove(dst, src, static_cast<std::size_t>(n));
}
void FastZero(void* start, KoInt64 n) {
    if (n > 0) std::memset(start, 0, static_cast<std::size_t>(n));
}

void PoolBeforeFork() { poolMutex.lock(); }
void PoolAfterFork() { poolMutex.unlock(); }  // in a child too: taken by this thread

void MemoryPoolInit() {
    static constinit os::Once hooked;
    hooked.Call([] { os::OnFork(&PoolBeforeFork, &PoolAfterFork, &PoolAfterFork); });
}

void MemoryPoolDispose() {}

void MemoryPoolFlush() {
    PoolGuard g(poolMutex);
    for (auto& l : layers) {
        for (void* b : l.blocks) MemoryHeapPut(b, l.blockSize);
        l.blocks.clear();
    }
}

KoInt64 PoolArrSizeMax(int layer) {
    PoolGuard g(poolMutex);  // another thread may be setting it
    return layers[layer].arrSizeMax;
}

void SetPoolArrSizeMax(int layer, KoInt64 max) {
    {
        PoolGuard g(poolMutex);
        layers[layer].arrSizeMax = max < 1 ? 1 : max > LayerTableSize ? LayerTableSize : max;
    }
    MemoryPoolFlush();
}

}  // namespace korva

using namespace korva;

void KoMemory::Copy(void* destination, const void* source, KoInt64 count) {
    memCopy(destination, source, count);
}
void KoMemory::Clean(void* start, KoInt64 count) { memClean(start, count); }
bool KoMemory::Equals(const void* a, const void* b, KoInt64 count) {
    return MemoryEquals(a, b, count);
}
void* KoMemory::CreateBuffer(KoInt64 size) { return MemoryAllocZeroed(size); }

void KoMemory::RecycleBuffer(void* buffer) {
    if (!buffer) return KorvaAssert(false);
    MemoryFree(buffer);
}

void KoMemory::Protect(KoInt64 option, void* start, KoInt64 count) {
    if (!start || count < 0)
        throw KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange);
    if (count == 0) return;
    if (option < 1 || option > 3)
        throw KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange);
    os::PageProtect(start, count, static_cast<int>(option));
}

KoInt64 KoMemory::BigendianToLittleendian(void* destination, const void* source, KoInt64 count) {
    auto* d = static_cast<KoByte*>(destination);
    auto* s = static_cast<const KoByte*>(source);
    for (KoInt64 i = 0; i < count; i++) d[count - 1 - i] = s[i];
    return count;
}

void KoMemory::OccupiedInfo(KoUInt64* blocks, KoUInt64* bytes) {
    std::lock_guard<std::mutex> g(quarantineLock);
    if (blocks) *blocks = quarantine.size();
    if (bytes) *bytes = quarantineBytes;
}

void KoMemory::AllocInfo(KoUInt64* blocks, KoUInt64* bytes) {
    KoUInt64 workingSet = 0;
    if (heapOperations > 10000 && os::ProcessWorkingSet(&workingSet)) {
        heapOperations = 0;
        bytesInUse = static_cast<KoInt64>(workingSet);
    }
    if (blocks) *blocks = liveBlocks;
    if (bytes) *bytes = static_cast<KoUInt64>(bytesInUse.load());
}

KoInt64 KoMemManager::GetMemPoolCacheLayer1Size() { return 512; }
KoInt64 KoMemManager::GetMemPoolCacheLayer2Size() { return 131072; }
KoInt64 KoMemManager::GetMemPoolCacheLayer3Size() { return 8388608; }
KoInt64 KoMemManager::GetMemPoolCacheLayer1ArrSizeMax() { return PoolArrSizeMax(0); }
KoInt64 KoMemManager::GetMemPoolCacheLayer2ArrSizeMax() { return PoolArrSizeMax(1); }
KoInt64 KoMemManager::GetMemPoolCacheLayer3ArrSizeMax() { return PoolArrSizeMax(2); }
void KoMemManager::SetMemPoolCacheLayer1ArrSizeMax(KoInt64 max) { SetPoolArrSizeMax(0, max); }
void KoMemManager::SetMemPoolCacheLayer2ArrSizeMax(KoInt64 max) { SetPoolArrSizeMax(1, max); }
void KoMemManager::SetMemPoolCacheLayer3ArrSizeMax(KoInt64 max) { SetPoolArrSizeMax(2, max); }
void KoMemManager::Collect() { Collect(false); }
void KoMemManager::Collect(bool smart) {
    KoDataFactory::Collect(smart);
    KoExceptionFactory::Collect(smart);
    KoStringFactory::Collect(smart);
    KoHttpFactory::Collect(smart);
    KoJsonFactory::Collect(smart);
}
