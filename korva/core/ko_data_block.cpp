#include <algorithm>
#include <cstring>

#include "korva/core/ko_allocator_internal.h"
#include "korva/core/ko_data_block_internal.h"
#include "korva/core/ko_exception.h"
#include "korva/korva.h"
#include "korva/korva_internal.h"

namespace korva {

namespace {

constexpr KoUInt64 Magic = 0xFFFF;
constexpr KoUInt64 Guard = 0xFFFF000000000000ull;

enum Field { MagicField = 0, TagField = 8, SizeField = 16, HeadroomField = 24, ExtraField = 32 };

KoByte* Bytes(const KoDataBlock* b) {
    return reinterpret_cast<KoByte*>(const_cast<KoDataBlock*>(b));
}
KoInt64 Get(const KoDataBlock* b, Field f) {
    KoInt64 v;
    std::memcpy(&v, Bytes(b) + f, 8);
    return v;
}
void Put(KoDataBlock* b, Field f, KoInt64 v) { std::memcpy(Bytes(b) + f, &v, 8); }

KoInt64 GuardAt(KoInt64 extra, KoInt64 headroom, KoInt64 size) {
    return RoundUp(DataBlockHeader + extra + headroom + size, 8);
}
KoInt64 GuardAt(const KoDataBlock* b) {
    return GuardAt(Get(b, ExtraField), Get(b, HeadroomField), Get(b, SizeField));
}
void WriteGuard(KoDataBlock* b) {
    KoUInt64 g = Guard;
    std::memcpy(Bytes(b) + GuardAt(b), &g, 8);
}
void SetArgumentError() { KoLastError = static_cast<KoInt32>(KoExceptionCode::ArgumentOutOfRange); }
void SetMemoryError() { KoLastError = static_cast<KoInt32>(KoExceptionCode::OutOfMemory); }

// The most that extra area, head-room and payload may take together: with the header, the
// guard and the rounding the block is still a request the allocator can take.
constexpr KoInt64 LayoutMax = MemorySizeMax - 1024;

// Each part is checked before they are summed, so a size near the top of the range is
// refused instead of wrapping.
bool LayoutFits(KoInt64 extra, KoInt64 headroom, KoInt64 size) {
    return extra <= LayoutMax && headroom <= LayoutMax - extra &&
           size <= LayoutMax - extra - headroom;
}

// Makes room for the given layout; the block may move. `zeroFrom`, when given, is where
// the bytes the allocator has zeroed begin (its earlier size when it grew the block).
KoDataBlock* Reserve(KoDataBlock* b, KoInt64 extra, KoInt64 headroom, KoInt64 size,
                     KoInt64* zeroFrom = nullptr) {
    if (!LayoutFits(extra, headroom, size)) {
        SetMemoryError();
        return nullptr;
    }
    KoInt64 needed = GuardAt(extra, headroom, size) + 8;
    KoInt64 capacity = DataBlockCapacity(b);
    if (zeroFrom) *zeroFrom = -1;
    if (needed <= capacity) return b;
    if (zeroFrom) *zeroFrom = capacity;
    void* grown = MemoryRealloc(b, RoundUp(needed, 512));
    if (!grown) SetMemoryError();
    return static_cast<KoDataBlock*>(grown);
}

}  // namespace

KoDataBlock* DataBlockCreate(KoInt64 tag, KoInt64 headroom, KoInt64 size, KoInt64 extra) {
    if (size < 0 || headroom < 0 || extra < 0) {
        SetArgumentError();
        return nullptr;
    }
    if (!LayoutFits(extra, headroom, size)) {
        SetMemoryError();
        return nullptr;
    }
    // Only the bytes up to the guard are zeroed: the room behind it is zeroed when a resize
    // exposes it.
    KoInt64 guard = GuardAt(extra, headroom, size);
    auto* b = static_cast<KoDataBlock*>(MemoryAlloc(RoundUp(guard + 8, 512)));
    if (!b) return nullptr;
    memClean(b, guard);
    Put(b, MagicField, static_cast<KoInt64>(Magic));
    Put(b, TagField, tag);
    Put(b, SizeField, size);
    Put(b, HeadroomField, headroom);
    Put(b, ExtraField, extra);
    WriteGuard(b);
    return b;
}

bool DataBlockCheck(const KoDataBlock* b) {
    if (!b) return false;
    if (static_cast<KoUInt64>(Get(b, MagicField)) != Magic) return false;
    KoInt64 size = Get(b, SizeField), head = Get(b, HeadroomField), extra = Get(b, ExtraField);
    KoInt64 capacity = MemoryBlockSize(b);
    if (size < 0 || head < 0 || extra < 0 || capacity < 0) return false;
    if (size > capacity || head > capacity || extra > capacity) return false;
    KoInt64 at = GuardAt(extra, head, size);
    if (at + 8 > capacity) return false;
    KoUInt64 g;
    std::memcpy(&g, Bytes(b) + at, 8);
    return g == Guard;
}

bool DataBlockFree(KoDataBlock* b) {
    if (!DataBlockCheck(b)) {
        KoLastError = static_cast<KoInt32>(b ? KoExceptionCode::StructuralFailure
                                             : KoExceptionCode::ArgumentOutOfRange);
        return false;
    }
    return MemoryFree(b);
}

KoDataBlock* DataBlockClone(const KoDataBlock* b) {
    if (!DataBlockCheck(b)) {
        KoLastError = static_cast<KoInt32>(KoExceptionCode::StructuralFailure);
        return nullptr;
    }
    KoInt64 used = DataBlockUsedSize(b);
    // Every byte it uses is copied: nothing to zero first (the allocator zeroes what joins
    // a block when it grows).
    auto* c = static_cast<KoDataBlock*>(MemoryAlloc(used));
    if (!c) {
        KoLastError = static_cast<KoInt32>(KoExceptionCode::OutOfMemory);
        return nullptr;
    }
    memCopy(c, b, used);
    return c;
}

namespace {
KoDataBlock* Resize(KoDataBlock* b, KoInt64 size, bool zeroGrowth) {
    if (size < 0) {
        SetArgumentError();
        return nullptr;
    }
    KoInt64 old = Get(b, SizeField);
    if (size == old) return b;
    KoInt64 extra = Get(b, ExtraField), head = Get(b, HeadroomField);
    KoInt64 zeroFrom;
    b = Reserve(b, extra, head, size, &zeroFrom);
    if (!b) return nullptr;
    // Bytes that join the payload never show an old guard or earlier content. What lies past
    // the block's earlier size the allocator has zeroed already (and left untouched when it
    // took fresh pages).
    if (size > old && zeroGrowth) {
        KoByte* payload = DataBlockPayload(b);
        KoInt64 end = zeroFrom < 0 ? size : std::clamp(zeroFrom - (payload - Bytes(b)), old, size);
        memClean(payload + old, end - old);
    }
    Put(b, SizeField, size);
    WriteGuard(b);
    return b;
}
}  // namespace

KoDataBlock* DataBlockResize(KoDataBlock* b, KoInt64 size) { return Resize(b, size, true); }
KoDataBlock* DataBlockResizeToFill(KoDataBlock* b, KoInt64 size) { return Resize(b, size, false); }

namespace {
// Bytes to add may lie inside the block itself, which can move while it grows: such a
// source is read from a clone. Null when the arguments are bad or no clone can be had.
struct AddSource {
    const KoByte* bytes = nullptr;
    KoDataBlock* copy = nullptr;
    ~AddSource() {
        if (copy) DataBlockFree(copy);
    }
};

bool TakeSource(AddSource& s, const KoDataBlock* b, const void* bytes, KoInt64 n) {
    if (n < 0 || (!bytes && n > 0)) {
        SetArgumentError();
        return false;
    }
    if (n > LayoutMax - DataBlockSize(b)) {
        SetMemoryError();
        return false;
    }
    s.bytes = static_cast<const KoByte*>(bytes);
    if (n > 0 && s.bytes >= Bytes(b) && s.bytes < Bytes(b) + DataBlockUsedSize(b)) {
        s.copy = DataBlockClone(b);
        if (!s.copy) return false;
        s.bytes = Bytes(s.copy) + (s.bytes - Bytes(b));
    }
    return true;
}
}  // namespace

KoDataBlock* DataBlockAppend(KoDataBlock* b, const void* bytes, KoInt64 n) {
    AddSource src;
    if (!TakeSource(src, b, bytes, n)) return nullptr;
    if (n == 0) return b;
    KoInt64 old = Get(b, SizeField);
    KoDataBlock* grown = DataBlockResize(b, old + n);
    if (grown) memCopy(DataBlockPayload(grown) + old, src.bytes, n);
    return grown;
}

KoDataBlock* DataBlockPrepend(KoDataBlock* b, const void* bytes, KoInt64 n) {
    AddSource src;
    if (!TakeSource(src, b, bytes, n)) return nullptr;
    if (n == 0) return b;
    KoInt64 head = Get(b, HeadroomField), old = Get(b, SizeField);
    if (head > n) {
        Put(b, HeadroomField, head - n);
        Put(b, SizeField, old + n);
        memCopy(DataBlockPayload(b), src.bytes, n);
        return b;
    }
    KoDataBlock* grown = DataBlockResize(b, old + n);
    if (grown) {
        memMove(DataBlockPayload(grown) + n, DataBlockPayload(grown), old);
        memCopy(DataBlockPayload(grown), src.bytes, n);
    }
    return grown;
}

void DataBlockSetOffset(KoDataBlock* b, KoInt64 n) {
    if (n < 0) return;
    KoInt64 end = Get(b, HeadroomField) + Get(b, SizeField);
    if (n > end) n = end;
    Put(b, HeadroomField, n);
    Put(b, SizeField, end - n);
}

KoDataBlock* DataBlockClear(KoDataBlock* b) {
    KoInt64 extra = Get(b, ExtraField);
    b = Reserve(b, extra, DataBlockHeadroom, 0);
    if (!b) return nullptr;
    Put(b, HeadroomField, DataBlockHeadroom);
    Put(b, SizeField, 0);
    WriteGuard(b);
    return b;
}

KoByte* DataBlockPayload(const KoDataBlock* b) {
    return Bytes(b) + DataBlockHeader + Get(b, ExtraField) + Get(b, HeadroomField);
}
KoInt64 DataBlockSize(const KoDataBlock* b) { return Get(b, SizeField); }
KoInt64 DataBlockOffset(const KoDataBlock* b) { return Get(b, HeadroomField); }
KoInt64 DataBlockTag(const KoDataBlock* b) { return Get(b, TagField); }
KoInt64 DataBlockUsedSize(const KoDataBlock* b) { return GuardAt(b) + 8; }
KoInt64 DataBlockCapacity(const KoDataBlock* b) { return MemoryBlockRequest(b); }
KoInt64 DataBlockMemorySize(const KoDataBlock* b) { return MemoryBlockCapacity(b); }

KoInt64 MemorySearch(const void* haystack, KoInt64 hayLen, const void* needle, KoInt64 needleLen) {
    if (!haystack || !needle || hayLen <= 0 || needleLen <= 0 || needleLen > hayLen) return -1;
    auto* h = static_cast<const KoByte*>(haystack);
    auto* n = static_cast<const KoByte*>(needle);
    for (KoInt64 p = 0; p <= hayLen - needleLen; p++) {
        const void* hit =
            std::memchr(h + p, n[0], static_cast<std::size_t>(hayLen - needleLen - p + 1));
        if (!hit) return -1;
        p = static_cast<const KoByte*>(hit) - h;
        if (std::memcmp(h + p, n, static_cast<std::size_t>(needleLen)) == 0) return p;
    }
    return -1;
}

}  // namespace korva
