#pragma once
// The paged block cache: a byte store addressed by 64-bit offsets and cut into equal
// blocks, of which at most memory limit / block size live in memory. When one more block
// would pass the limit, the least recently used one is written back (when it has a
// backing) and reused. A plain KoBuffer has no backing: bytes of an evicted block read
// back as zero. One thread at a time per buffer; even Read changes the block lists.
//
// Failures: a negative offset or length, or a range past the end of the last whole block
// below 2^63, ArgumentOutOfRange (256). A block that cannot be written back stays in
// memory, modified: Sync and Collect then answer false (the code in KoLastError,
// WriteFailed 4352 for a write error), and an eviction inside Read or Write throws the
// write error.

#include <vector>

#include "korva/core/ko_object.h"

class KoData;
class KoException;

// One block: its data and the range of it that was modified since the last write-back.
class KORVA_API KoBlock : public KoObject {
public:
    static const KoInt64 Type;  // 0x81FF300

    // A zero-filled block of size bytes at position; OutOfMemory when there is no memory.
    KoBlock(KoInt64 spaceId, KoInt64 position, KoInt64 size);
    ~KoBlock() override;
    KoBlock(const KoBlock&) = delete;
    KoBlock& operator=(const KoBlock&) = delete;
    KoInt64 GetType() const override;

    // Moves the block to another place and makes it clean. A new size gives new zeroed
    // data; the same size keeps the data as it was.
    virtual void Set(KoInt64 spaceId, KoInt64 position, KoInt64 size);
    // Copies length bytes between the block at offset and buffer + bufferOffset; returns
    // length. A range outside the block throws ArgumentOutOfRange. Write widens the
    // modified range.
    virtual KoInt64 Read(KoInt64 offset, void* buffer, KoInt64 bufferOffset, KoInt64 length);
    virtual KoInt64 Write(KoInt64 offset, const void* buffer, KoInt64 bufferOffset, KoInt64 length);
    // Writes the modified range back and makes the block clean; a memory block has nowhere
    // to write and only becomes clean. False or a throw leaves it modified.
    virtual bool Sync();
    virtual KoInt64 GetSize();

    KoInt64 GetSpaceID() const;
    // The modified range: its absolute start, its data and its length, from the lowest to
    // the highest modified byte. A clean block gives its position and a length of 0.
    void GetModifyPosition(KoInt64* start, KoByte** bytes, KoInt64* length);
    void Reset();  // clean, data kept
    void Clear();  // zeroed and clean

protected:
    virtual void Init(KoInt64 spaceId, KoInt64 position, KoInt64 size);

    KoInt64 spaceId = 0;
    KoByte* data = nullptr;
    KoInt64 position = 0;
    KoInt64 size = 0;
    bool modified = false;
    KoInt64 modifiedStart = 0;  // absolute
    KoInt64 modifiedEnd = 0;    // relative to the block, one past the last modified byte
};

class KORVA_API KoBuffer : public KoObject {
public:
    static const KoInt64 Type;           // 0x81FF700
    static const KoInt64 BlockSize512K;  // 0x80000
    static const KoInt64 BlockSize1M;    // 0x100000
    static const KoInt64 BlockSize2M;    // 0x200000
    static const KoInt64 BlockSize8M;    // 0x800000
    static const KoInt64 BlockSize16M;   // 0x1000000
    static const KoInt64 BlockSize32M;   // 0x2000000

    // The block size is fitted to the next of the six sizes (-1, up to 512 KiB and above
    // 32 MiB give 512 KiB); the limit is raised to two blocks when smaller.
    KoBuffer(KoInt64 memoryLimit, KoInt64 blockSize);
    // Writes back what it can; a failure is not reported here (file buffers and streams
    // report it from their Close).
    ~KoBuffer() override;
    KoBuffer(const KoBuffer&) = delete;
    KoBuffer& operator=(const KoBuffer&) = delete;
    KoInt64 GetType() const override;

    // Evicts the least recently used block when one more would pass the limit.
    virtual void RemoveBlock();
    // The block holding the byte at offset, loaded as needed and made most recent. It
    // stays owned by the buffer.
    virtual KoBlock* GetBlockByOffset(KoInt64 offset);
    // Copy length bytes out of or into the cache; they return length. Nothing reaches a
    // backing before its block is written back (Sync, eviction, Collect, Close).
    virtual KoInt64 Read(KoInt64 offset, void* buffer, KoInt64 length);
    virtual KoData* Read(KoInt64 offset, KoInt64 length);  // given back with Recycle
    virtual KoInt64 Write(KoInt64 offset, const void* buffer, KoInt64 length);
    virtual KoInt64 Write(KoInt64 offset, KoData* data);
    static void Recycle(KoData** data);
    // Writes back every block, most recent first, and keeps them; every block is tried.
    // False when a block could not be written back; nothing throws.
    virtual bool Sync();
    // Writes back and frees every block; blocks that could not be written stay (modified,
    // in use) and make the answer false; nothing throws.
    virtual bool Collect();
    virtual KoInt64 GetMemorySizeUsed();    // blocks in use times the block size
    virtual KoInt64 GetMemorySizeUseMax();  // the memory limit

protected:
    virtual KoBlock* NewBlock();  // a memory block (0, 0, 0)
    virtual void DeleteBlock(KoBlock* block);
    // Makes every block clean without writing it; the bytes that were still unwritten.
    KoInt64 DiscardChanges();
    // Sync and Collect that hand the first write error (null when none was thrown) to
    // the caller, who throws or gives it back: the closing operations report it whole.
    bool SyncBlocks(KoException** first);
    bool CollectBlocks(KoException** first);

private:
    void Evict(KoBlock* block);
    // False with KoLastError set from the failure, which is given back.
    static bool Answer(bool all, KoException* failure);

    KoInt64 memoryLimit;
    KoInt64 blockSize;
    std::vector<KoBlock*> inUse;       // most recently used first
    std::vector<KoBlock*> freeBlocks;  // cleared, reused from the end
};
