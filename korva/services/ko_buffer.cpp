/*
 * Keeps a large byte range in memory as equal blocks, each recording which of its bytes were
 * modified. Read and Write split a transfer at block borders and get each block from
 * GetBlockByOffset, which moves it to the front of the in-use list. On a miss that method prepares
 * a free or new block and lets RemoveBlock sync and evict the one at the back if the limit
 * requires it. Evicted blocks are cleared and wait in a free list, and a block whose Sync fails
 * stays in use.
 */
#include "korva/services/ko_buffer.h"

#include <algorithm>
#include <cstdint>

#include "korva/core/ko_data.h"
#include "korva/core/ko_data_factory.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_memory.h"
#include "korva/korva.h"
#include "korva/korva_internal.h"

const KoInt64 KoBlock::Type = 0x81FF300;
const KoInt64 KoBuffer::Type = 0x81FF700;
// FitBlockSize repeats these six sizes as literals, so the two places have to change together.
const KoInt64 KoBuffer::BlockSize512K = 0x80000;
const KoInt64 KoBuffer::BlockSize1M = 0x100000;
const KoInt64 KoBuffer::BlockSize2M = 0x200000;
const KoInt64 KoBuffer::BlockSize8M = 0x800000;
const KoInt64 KoBuffer::BlockSize16M = 0x1000000;
const KoInt64 KoBuffer::BlockSize32M = 0x2000000;

namespace {

[[noreturn]] void ThrowRange() {
    throw KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange);
}

KoByte* NewData(KoInt64 size) {
    // An empty block therefore has null data, which is why the code below tests data before
    // releasing it and skips copies of length zero.
    if (size <= 0) return nullptr;
    auto* bytes = static_cast<KoByte*>(KoMemory::CreateBuffer(size));
    if (!bytes) throw KoExceptionFactory::CreateException(KoExceptionCode::OutOfMemory);
    return bytes;
}

// A block's range must end within the int64 range: a block running past it would have no
// end position, and neither would a transfer into it.
void CheckPlace(KoInt64 position, KoInt64 size) {
    // The position > 0 test comes first because INT64_MAX minus a negative position would itself
    // overflow.
    if (size < 0 || (position > 0 && size > INT64_MAX - position)) ThrowRange();
}

// The end of the last whole block: bytes from here up have no block.
KoInt64 SpaceEnd(KoInt64 blockSize) { return INT64_MAX / blockSize * blockSize; }

KoInt64 FitBlockSize(KoInt64 requested) {
    // Requests outside the range fall back to the smallest size; others round up, so 0x90000
    // becomes 0x100000 and 0x300000 becomes 0x800000.
    if (requested <= 0x80000 || requested > 0x2000000) return 0x80000;
    for (KoInt64 size : {0x100000, 0x200000, 0x800000, 0x1000000, 0x2000000})
        if (size >= requested) return size;
    return 0x80000;
}

// The first failure of a pass over several blocks; later ones are given back.
struct FirstFailure {
    // Nothing here frees the kept exception, so whoever runs the pass must hand it on or recycle
    // it.
    KoException* e = nullptr;
    void Note(KoException* failure) {
        if (!e)
            e = failure;
        else
            KoExceptionFactory::Recycle(&failure);
    }
};

}  // namespace

// ---- KoBlock

KoBlock::KoBlock(KoInt64 id, KoInt64 at, KoInt64 n) { Init(id, at, n); }

KoBlock::~KoBlock() {
    if (data) KoMemory::RecycleBuffer(data);
}

KoInt64 KoBlock::GetType() const { return Type; }

// Overwrites data without releasing it, so it suits only a block that holds none yet; Set is the
// way to move an existing one. Called from the constructor, it runs this version even when a
// derived class overrides it.
void KoBlock::Init(KoInt64 id, KoInt64 at, KoInt64 n) {
    CheckPlace(at, n);
    spaceId = id;
    position = at;
    data = NewData(n);
    size = n;
    Reset();
}

void KoBlock::Set(KoInt64 id, KoInt64 at, KoInt64 n) {
    CheckPlace(at, n);
    if (n != size) {
        // The new memory is obtained before the old is released, so a failed allocation leaves the
        // block with its former data, size and place.
        KoByte* fresh = NewData(n);
        if (data) KoMemory::RecycleBuffer(data);
        data = fresh;
        size = n;
    }
    spaceId = id;
    position = at;
    Reset();
}

KoInt64 KoBlock::Read(KoInt64 offset, void* buffer, KoInt64 bufferOffset, KoInt64 length) {
    // Comparing with size - offset avoids the overflow offset + length could cause; an offset past
    // the end makes the difference negative and throws too.
    if (offset < 0 || bufferOffset < 0 || length < 0 || length > size - offset) ThrowRange();
    if (length > 0)
        korva::memCopy(static_cast<KoByte*>(buffer) + bufferOffset, data + offset, length);
    return length;
}

KoInt64 KoBlock::Write(KoInt64 offset, const void* buffer, KoInt64 bufferOffset, KoInt64 length) {
    if (offset < 0 || bufferOffset < 0 || length < 0 || length > size - offset) ThrowRange();
    // The start is absolute and the end relative to the block. In a block at 0x80000, writing 4
    // bytes at offset 16 gives start 0x80010 and end 20; 10 more at offset 100 move only the end,
    // to 110.
    modifiedStart = std::min(modifiedStart, position + offset);
    modifiedEnd = std::max(modifiedEnd, offset + length);
    modified = true;
    if (length > 0)
        korva::memCopy(data + offset, static_cast<const KoByte*>(buffer) + bufferOffset, length);
    return length;
}

// RemoveBlock and CollectBlocks take true as leave to clear or delete the block, so an override
// must return it only once the bytes no longer need this copy.
bool KoBlock::Sync() {
    Reset();
    return true;
}

KoInt64 KoBlock::GetSize() { return size; }
KoInt64 KoBlock::GetSpaceID() const { return spaceId; }

void KoBlock::GetModifyPosition(KoInt64* start, KoByte** bytes, KoInt64* length) {
    // If the block is modified but its range does not fit it, the whole block is reported, so no
    // modified byte is left out. Otherwise the length is position + end - start, 94 for the two
    // writes traced in Write.
    if (!modified || modifiedStart < position || modifiedEnd > size ||
        position + modifiedEnd < modifiedStart) {
        // A clean block has nothing to write back.
        *start = position;
        *bytes = data;
        *length = modified ? size : 0;
        return;
    }
    *start = modifiedStart;
    *bytes = data + (modifiedStart - position);
    *length = position + modifiedEnd - modifiedStart;
}

void KoBlock::Reset() {
    // An inverted range, from the block's end down to 0, lets the min and max in the next Write
    // take that write's range as it is. Position and size must already be set.
    modifiedStart = position + size;
    modifiedEnd = 0;
    modified = false;
}

void KoBlock::Clear() {
    if (data) KoMemory::Clean(data, size);
    Reset();
}

// ---- KoBuffer

KoBuffer::KoBuffer(KoInt64 limit, KoInt64 requested)
    : memoryLimit(limit), blockSize(FitBlockSize(requested)) {
    // With room for two blocks, a second one can always join the first without an eviction.
    if (memoryLimit < 2 * blockSize) memoryLimit = 2 * blockSize;
}

KoBuffer::~KoBuffer() {
    KoException* failure = nullptr;
    // In a destructor, virtual calls on the buffer reach KoBuffer's own DeleteBlock, not an
    // override, while each block still runs its own Sync. Blocks that could not be synced are
    // deleted by the loop below.
    CollectBlocks(&failure);
    if (failure) KoExceptionFactory::Recycle(&failure);
    for (KoBlock* b : inUse) DeleteBlock(b);
    inUse.clear();
}

KoInt64 KoBuffer::GetType() const { return Type; }

// The size of 0 allocates nothing; GetBlockByOffset gives the block its real place and size
// through Set.
KoBlock* KoBuffer::NewBlock() { return new KoBlock(0, 0, 0); }

void KoBuffer::DeleteBlock(KoBlock* block) { delete block; }

void KoBuffer::Evict(KoBlock* block) {
    // Clearing matters for reuse: Set keeps the data when the size is unchanged, so old bytes
    // would otherwise appear at the new place.
    block->Clear();
    freeBlocks.push_back(block);
}

void KoBuffer::RemoveBlock() {
    // The + 1 stands for the block about to be added. With a 2 MiB limit and 512 KiB blocks, three
    // in use leave room for a fourth; with four, one is evicted. One eviction per call is enough
    // because blocks are added singly.
    if (inUse.empty() || static_cast<KoInt64>(inUse.size() + 1) * blockSize <= memoryLimit) return;
    KoBlock* last = inUse.back();
    // A block that cannot be written back stays, modified: its bytes are not dropped.
    if (!last->Sync()) throw KoExceptionFactory::CreateIOException(KoIOExceptionCode::WriteFailed);
    inUse.pop_back();
    Evict(last);
}

KoBlock* KoBuffer::GetBlockByOffset(KoInt64 offset) {
    if (offset < 0 || offset >= SpaceEnd(blockSize)) ThrowRange();
    KoInt64 id = offset / blockSize;
    for (std::size_t i = 0; i < inUse.size(); ++i) {
        if (inUse[i]->GetSpaceID() != id) continue;
        KoBlock* found = inUse[i];
        // Moves the found block to the front and shifts those before it back by one: A B C D with
        // i = 2 becomes C A B D. The pointer is taken first because index i then holds another
        // block.
        std::rotate(inUse.begin(), inUse.begin() + static_cast<std::ptrdiff_t>(i),
                    inUse.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        return found;
    }
    KoBlock* block;
    if (!freeBlocks.empty()) {
        block = freeBlocks.back();
        freeBlocks.pop_back();
    } else {
        block = NewBlock();
    }
    try {
        // The new block is prepared before anything is evicted, and joins the in-use list only
        // after both steps succeed. If either throws, it goes to the free list and the blocks in
        // use remain.
        block->Set(id, id * blockSize, blockSize);
        RemoveBlock();
    } catch (KoException*) {
        Evict(block);
        throw;
    }
    inUse.insert(inUse.begin(), block);
    return block;
}

KoInt64 KoBuffer::Read(KoInt64 offset, void* buffer, KoInt64 length) {
    if (offset < 0 || length < 0 || (!buffer && length > 0)) ThrowRange();
    // The whole range is checked before the first copy, and subtracting from the space end cannot
    // overflow since offset is not negative.
    if (length > SpaceEnd(blockSize) - offset) ThrowRange();
    KoBlock* block = GetBlockByOffset(offset);
    KoInt64 inBlock = offset % blockSize, done = 0;
    while (true) {
        // done is both the count so far and the position in the caller's buffer. With 512 KiB
        // blocks, 0x20 bytes at 0x7FFF0 are copied as 0x10 from block 0 and 0x10 from block 1.
        KoInt64 n = std::min(length - done, blockSize - inBlock);
        done += block->Read(inBlock, buffer, done, n);
        // Tested before the next block is fetched, so a read ending exactly on a border does not
        // load, or evict for, a block it does not need.
        if (done >= length) return done;
        inBlock = 0;
        block = GetBlockByOffset(offset + done);
    }
}

KoData* KoBuffer::Read(KoInt64 offset, KoInt64 length) {
    if (length < 0) ThrowRange();
    KoData* out = KoDataFactory::CreateData();
    try {
        out->NewSize(length, 0);
        // NewSize shows a failure by leaving another size, so this check must come before the
        // copy.
        if (out->GetSize() != length)
            throw KoExceptionFactory::CreateException(KoExceptionCode::OutOfMemory);
        Read(offset, out->GetPointer(), length);
    } catch (KoException*) {
        KoDataFactory::Recycle(&out);
        throw;
    }
    return out;
}

KoInt64 KoBuffer::Write(KoInt64 offset, const void* buffer, KoInt64 length) {
    if (offset < 0 || length < 0 || (!buffer && length > 0)) ThrowRange();
    if (length > SpaceEnd(blockSize) - offset) ThrowRange();
    KoBlock* block = GetBlockByOffset(offset);
    KoInt64 inBlock = offset % blockSize, done = 0;
    while (true) {
        KoInt64 n = std::min(length - done, blockSize - inBlock);
        done += block->Write(inBlock, buffer, done, n);
        if (done >= length) return done;
        inBlock = 0;
        // Fetching the next block may evict one and throw; bytes already copied into earlier
        // blocks then stay in the cache.
        block = GetBlockByOffset(offset + done);
    }
}

KoInt64 KoBuffer::Write(KoInt64 offset, KoData* data) {
    if (!data) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
    return Write(offset, data->GetPointer(), data->GetSize());
}

void KoBuffer::Recycle(KoData** data) {
    if (!data || !*data) return KorvaAssert(false);
    KoDataFactory::Recycle(data);
}

bool KoBuffer::Sync() {
    KoException* failure = nullptr;
    bool all = SyncBlocks(&failure);
    return Answer(all, failure);
}

bool KoBuffer::Collect() {
    KoException* failure = nullptr;
    bool all = CollectBlocks(&failure);
    return Answer(all, failure);
}

bool KoBuffer::Answer(bool all, KoException* failure) {
    // A noted exception always comes with all set to false, so this early return leaves none
    // behind. A false answer without an exception means a Sync returned false, reported below as
    // WriteFailed.
    if (all) return true;
    // The caller gets false; the reason stays readable in KoLastError.
    KoLastError =
        static_cast<KoInt32>(failure ? failure->GetCode() : KoIOExceptionCode::WriteFailed);
    if (failure) KoExceptionFactory::Recycle(&failure);
    return false;
}

bool KoBuffer::SyncBlocks(KoException** first) {
    bool all = true;
    FirstFailure failure;
    for (KoBlock* block : inUse) {
        // Each block has its own try, so one failure does not keep the rest from being synced.
        try {
            if (!block->Sync()) all = false;
        } catch (KoException* e) {
            all = false;
            failure.Note(e);
        }
    }
    *first = failure.e;
    return all;
}

bool KoBuffer::CollectBlocks(KoException** first) {
    bool all = true;
    FirstFailure failure;
    std::vector<KoBlock*> kept;
    while (!inUse.empty()) {
        KoBlock* block = inUse.back();
        inUse.pop_back();
        bool synced = false;
        try {
            synced = block->Sync();
        } catch (KoException* e) {
            failure.Note(e);
        }
        if (synced) {
            DeleteBlock(block);
        } else {
            all = false;
            // Blocks are taken from the back, so kept fills in reverse: if B and D fail out of A B
            // C D, it holds D B, and the reversed copy below restores B D.
            kept.push_back(block);
        }
    }
    // The failed blocks keep their relative order.
    inUse.assign(kept.rbegin(), kept.rend());
    // Free blocks were cleared on eviction and hold nothing to write, so they are deleted without
    // a Sync.
    for (KoBlock* block : freeBlocks) DeleteBlock(block);
    freeBlocks.clear();
    *first = failure.e;
    return all;
}

KoInt64 KoBuffer::DiscardChanges() {
    KoInt64 unwritten = 0;
    for (KoBlock* block : inUse) {
        KoInt64 start = 0, length = 0;
        KoByte* bytes = nullptr;
        // The range must be read before Reset erases it. It runs from the lowest to the highest
        // modified byte, so untouched bytes between two writes count as well.
        block->GetModifyPosition(&start, &bytes, &length);
        unwritten += length;
        block->Reset();
    }
    return unwritten;
}

// Counts only blocks in use; cleared ones waiting in the free list are not included.
KoInt64 KoBuffer::GetMemorySizeUsed() { return static_cast<KoInt64>(inUse.size()) * blockSize; }
KoInt64 KoBuffer::GetMemorySizeUseMax() { return memoryLimit; }
