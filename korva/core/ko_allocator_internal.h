#pragma once
// The library allocator (internal). Every block carries a 32-byte header (requested size,
// magic 0xFFFF, capacity) and a guard word behind the payload; the capacity is the
// requested size plus 64, rounded up to 4096. Failures set KoLastError and return
// null, false or -1; nothing here throws.

#include "korva/core/ko_types.h"

namespace korva {

// No process here can address more (48-bit virtual addresses). Larger requests are refused
// with OutOfMemory before any size arithmetic, so header, guard and rounding sums of a
// request up to this size never overflow.
constexpr KoInt64 MemorySizeMax = KoInt64{1} << 48;

void* MemoryAlloc(KoInt64 size);
void* MemoryAllocZeroed(KoInt64 size);
void* MemoryRealloc(void* payload, KoInt64 newSize);
bool MemoryFree(void* payload);
KoInt64 MemoryBlockSize(const void* payload);
KoInt64 MemoryBlockCapacity(const void* payload);
// The requested size of a block its owner has already checked: no guard read, so a hot
// path does not touch the far end of the block.
KoInt64 MemoryBlockRequest(const void* payload);

bool MemoryEquals(const void* a, const void* b, KoInt64 n);
KoInt64 MemoryFill(void* start, KoInt64 n, KoUInt8 byte);
KoInt64 MemoryFill32(void* start, KoInt64 n, KoUInt32 value);
KoInt64 MemoryReplace(const void* src, KoInt64 srcLen, const void* pattern, KoInt64 patLen,
                      const void* repl, KoInt64 replLen, void* out, KoInt64* matched);
bool MemoryPatternTest(void* block, KoInt64 n);

void FastCopy(void* dst, const void* src, KoInt64 n);
void FastMove(void* dst, const void* src, KoInt64 n);
void FastZero(void* start, KoInt64 n);

// The block pool's fork steps are set at KorvaInit; its lock lives as long as the process,
// so the stop has nothing to free.
void MemoryPoolInit();
void MemoryPoolDispose();
void MemoryPoolFlush();

// Round x up to a multiple of m (x itself when it already is one).
constexpr KoInt64 RoundUp(KoInt64 x, KoInt64 m) { return (x + m - 1) / m * m; }

}  // namespace korva
