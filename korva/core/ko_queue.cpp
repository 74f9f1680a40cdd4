/*
 * Runs a fixed ring of 64-bit values inside one data block, with its bookkeeping words kept in the
 * same block. Each operation loads and checks the words, works on the local copy and, if something
 * changed, stores them back. The constructor must write the words before the block offset is moved
 * past them.
 */
#include "korva/core/ko_queue.h"

#include <cstring>

#include "korva/core/ko_data_block_internal.h"
#include "korva/core/ko_exception.h"
#include "korva/korva.h"

using namespace korva;

const KoInt64 KoQueue::Type = 0x8120000;

namespace {
constexpr KoInt64 Words = 32;  // capacity, count, read index, write index
}

KoQueue::KoQueue(KoInt32 capacity) : block(nullptr) {
    if (capacity < 1) throw KoExceptionFactory::CreateException();
    // For capacity 4 this asks for 32 + 32 = 64 bytes. Once the offset is 32 the payload is the 32
    // bytes of slots, which is why Load expects capacity to equal size / 8.
    block = DataBlockCreate(QueueTag, 0, Words + 8 * static_cast<KoInt64>(capacity));
    if (!block) throw KoExceptionFactory::CreateException(LastErrorCode());
    Store({static_cast<KoUInt64>(capacity), 0, 0, 0});
    DataBlockSetOffset(block, Words);
}

KoQueue::~KoQueue() {
    if (!DataBlockFree(block)) KorvaAssert(false);
}

KoInt64 KoQueue::GetType() const { return Type; }

// The words lie in the payload at first, in the head-room in front of it afterwards.
KoQueue::Ring KoQueue::Load() const {
    auto damaged = [] {
        return KoExceptionFactory::CreateException(KoExceptionCode::StructuralFailure);
    };
    if (!DataBlockCheck(block) || DataBlockOffset(block) != Words) throw damaged();
    Ring r;
    std::memcpy(&r, DataBlockPayload(block) - Words, sizeof r);
    KoInt64 size = DataBlockSize(block);
    if (r.capacity < 1 || size % 8 != 0 || r.capacity != static_cast<KoUInt64>(size / 8) ||
        r.count > r.capacity || r.read >= r.capacity || r.write >= r.capacity)
        throw damaged();
    return r;
}

void KoQueue::Store(const Ring& r) {
    std::memcpy(DataBlockPayload(block) - DataBlockOffset(block), &r, sizeof r);
}

bool KoQueue::EnQueue(KoUInt64 value) {
    Ring r = Load();
    if (r.count == r.capacity) return false;
    std::memcpy(DataBlockPayload(block) + 8 * r.write, &value, 8);
    // Wraps at the end: with capacity 4, index 3 is followed by 0. Equal indexes mean either full
    // or empty, so the count decides.
    r.write = (r.write + 1) % r.capacity;
    r.count++;
    Store(r);
    return true;
}

bool KoQueue::DeQueue(KoUInt64* value) {
    Ring r = Load();
    if (r.count == 0) return false;
    // A null target drops the value.
    if (value) std::memcpy(value, DataBlockPayload(block) + 8 * r.read, 8);
    r.read = (r.read + 1) % r.capacity;
    r.count--;
    Store(r);
    return true;
}

bool KoQueue::IsQueueFull() const {
    Ring r = Load();
    return r.count == r.capacity;
}

KoInt64 KoQueue::Count() const { return static_cast<KoInt64>(Load().count); }
