#pragma once
// Raw memory services of the library and the allocator's block pool controls.
//
// Blocks of 1 MiB or more are pages of the library's own. A freed one's pages are kept for the
// next large block while work goes on, and go back to the system once unused: what is kept
// never passes what was freed over the last second, nor 128 MiB. A steady workload takes no
// fresh pages per operation, and the memory is back within about a second of its end.

#include "korva/core/ko_types.h"

enum KoMemoryOptions : KoInt32 { ReadWrite = 1, ReadOnly = 2, NoAccess = 3 };

class KORVA_API KoMemory {
public:
    static void Copy(void* destination, const void* source, KoInt64 count);
    static void Clean(void* start, KoInt64 count);
    static bool Equals(const void* a, const void* b, KoInt64 count);
    // A zeroed block of the library allocator; null on failure (KoLastError tells why).
    static void* CreateBuffer(KoInt64 size);
    static void RecycleBuffer(void* buffer);
    // Throws ArgumentOutOfRange for a null start, a negative count or an unknown option;
    // a refusal by the system is ignored.
    static void Protect(KoInt64 option, void* start, KoInt64 count);
    static KoInt64 BigendianToLittleendian(void* destination, const void* source, KoInt64 count);
    static void OccupiedInfo(KoUInt64* blocks, KoUInt64* bytes);
    static void AllocInfo(KoUInt64* blocks, KoUInt64* bytes);

    // While set, every block taken from the heap is pattern-tested first.
    static bool MemoryTest;
};

class KORVA_API KoMemManager {
public:
    static KoInt64 GetMemPoolCacheLayer1Size();
    static KoInt64 GetMemPoolCacheLayer2Size();
    static KoInt64 GetMemPoolCacheLayer3Size();
    static KoInt64 GetMemPoolCacheLayer1ArrSizeMax();
    static KoInt64 GetMemPoolCacheLayer2ArrSizeMax();
    static KoInt64 GetMemPoolCacheLayer3ArrSizeMax();
    // Maxima are clamped to 1..65536; setting one flushes the pool.
    static void SetMemPoolCacheLayer1ArrSizeMax(KoInt64 max);
    static void SetMemPoolCacheLayer2ArrSizeMax(KoInt64 max);
    static void SetMemPoolCacheLayer3ArrSizeMax(KoInt64 max);
    static void Collect();
    static void Collect(bool smart);
};
