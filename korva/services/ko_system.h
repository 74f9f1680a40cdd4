#pragma once
// Questions about the host: processor time in use, memory and the free space of a volume.

#include "korva/core/ko_types.h"

class KoString;

class KORVA_API KoSystem {
public:
    // Percent of processor time in use from the end of the previous call (or, at the first,
    // from this call's own start) to now; always takes at least 500 ms. Calls of several
    // threads run side by side, each from the end it finds at its start. -1 when the times
    // cannot be read.
    static KoInt32 GetCPUInUse();

    // Bytes of physical memory; 0 when it cannot be read.
    static KoUInt64 GetMemoryAvailPhys();
    static KoUInt64 GetMemoryTotalPhys();
    // Bytes that can be committed: physical memory plus swap.
    static KoUInt64 GetMemoryAvailSwap();
    static KoUInt64 GetMemoryTotalSwap();
    // The share of physical memory in use, 0 to 100 (a percentage, not bytes).
    static KoUInt64 GetMemoryInUse();

    // All free bytes of the volume that holds the path (quota or not); the length is not
    // used. Failure throws UnknownType (5888) with the system error.
    static KoUInt64 GetDiskFreeBytes(const KoWChar* path, KoInt64 unused);

    // Gives a string back to the string factory and nulls the pointer; a locked string is
    // only forgotten; null asserts false.
    static void Recycle(KoString** text);
};
