#pragma once
// The data block (internal): one allocator block with a 40-byte header (magic 0xFFFF, type
// tag, size, head-room offset, extra size), the extra area, the head-room, the payload,
// zero bytes to the next multiple of 8 and the guard 0xFFFF000000000000. It carries the
// bytes of KoData, the text of KoString, the rings of KoQueue and package images.
// Operations that can move a block return its new address; null means failure with
// KoLastError set, the old block staying as it was.

#include "korva/core/ko_types.h"

namespace korva {

constexpr KoInt64 DataBlockHeader = 40;
constexpr KoInt64 DataBlockHeadroom = 64;
constexpr KoInt64 DataTag = 0xFF000000;   // KoData, typed values, KoStack
constexpr KoInt64 StringTag = 0x2010200;  // KoString
constexpr KoInt64 QueueTag = 0x100101;    // KoQueue

KoDataBlock* DataBlockCreate(KoInt64 tag, KoInt64 headroom, KoInt64 size, KoInt64 extra = 0);
bool DataBlockCheck(const KoDataBlock* b);
// Frees an intact block; a damaged one is left alone (KoLastError 512).
bool DataBlockFree(KoDataBlock* b);
KoDataBlock* DataBlockClone(const KoDataBlock* b);
KoDataBlock* DataBlockResize(KoDataBlock* b, KoInt64 size);
// The same for a caller that writes every byte that joins the payload at once: they are
// not zeroed first.
KoDataBlock* DataBlockResizeToFill(KoDataBlock* b, KoInt64 size);
KoDataBlock* DataBlockAppend(KoDataBlock* b, const void* bytes, KoInt64 n);
KoDataBlock* DataBlockPrepend(KoDataBlock* b, const void* bytes, KoInt64 n);
// Moves the payload start to head-room offset n, keeping the payload end; past the end
// the payload becomes empty at the old end.
void DataBlockSetOffset(KoDataBlock* b, KoInt64 n);
// Empty payload at head-room 64 (growing the block when it has not that much room).
KoDataBlock* DataBlockClear(KoDataBlock* b);

KoByte* DataBlockPayload(const KoDataBlock* b);
KoInt64 DataBlockSize(const KoDataBlock* b);
KoInt64 DataBlockOffset(const KoDataBlock* b);
KoInt64 DataBlockTag(const KoDataBlock* b);
KoInt64 DataBlockUsedSize(const KoDataBlock* b);
KoInt64 DataBlockCapacity(const KoDataBlock* b);    // the size it was requested at
KoInt64 DataBlockMemorySize(const KoDataBlock* b);  // the allocator's real size

// First offset of needle in haystack: -1 for an empty or longer needle or no match,
// and -1 for a null pointer.
KoInt64 MemorySearch(const void* haystack, KoInt64 hayLen, const void* needle, KoInt64 needleLen);

}  // namespace korva
