/*
 * Keeps a stack of 64-bit values in a KoData payload whose first word is the count. Push and Pop
 * first validate that word against the payload size, and Push then has LengthMax make room before
 * it writes. Words are copied with memcpy, so the payload needs no alignment.
 */
#include "korva/core/ko_stack.h"

#include <cstring>

#include "korva/core/ko_data_block_internal.h"
#include "korva/core/ko_exception.h"

using namespace korva;

const KoInt64 KoStack::Type = 0x8111000;

namespace {
// Far below the point where 8 + 8 * n overflows the block arithmetic.
constexpr KoInt64 MaxValues = (static_cast<KoInt64>(1) << 56);
}  // namespace

KoStack::KoStack() : KoData(static_cast<KoInt64>(8)) {}

KoInt64 KoStack::GetType() const { return Type; }

KoUInt64 KoStack::Word(KoInt64 w) const {
    KoUInt64 v;
    std::memcpy(&v, KoData::GetPointer() + 8 * w, 8);
    return v;
}

void KoStack::SetWord(KoInt64 w, KoUInt64 v) { std::memcpy(KoData::GetPointer() + 8 * w, &v, 8); }

void KoStack::LengthMax(KoInt64 n) {
    if (n < 0 || n > MaxValues)
        throw KoExceptionFactory::CreateException(KoExceptionCode::OutOfMemory);
    // Three values need 8 + 24 = 32 bytes. The block member changes after a successful resize, so
    // a failure keeps the old block.
    KoInt64 needed = 8 + 8 * n;
    if (GetSize() >= needed) return;
    KoDataBlock* grown = DataBlockResize(block, needed);
    if (!grown) throw KoExceptionFactory::CreateException(LastErrorCode());
    block = grown;
}

KoInt64 KoStack::Count() const {
    KoInt64 size = GetSize();
    // A payload too short for the word is not read; -1 sends it to the throw below. A payload of
    // 24 bytes allows a count of at most 2.
    KoInt64 n = size < 8 ? -1 : static_cast<KoInt64>(Word(0));
    if (n < 0 || n > (size - 8) / 8)
        throw KoExceptionFactory::CreateException(KoExceptionCode::MemoryInaccessible);
    return n;
}

void KoStack::Clear() {
    LengthMax(0);
    SetCount(0);
}

KoUInt64* KoStack::GetPointer() const { return reinterpret_cast<KoUInt64*>(KoData::GetPointer()); }

bool KoStack::Push(KoUInt64 value) {
    KoInt64 n = KoStack::Count();
    LengthMax(n + 1);
    SetWord(n + 1, value);
    // The count rises last, so a growth that throws leaves the old stack in force.
    SetCount(n + 1);
    return true;
}

KoUInt64 KoStack::Pop() {
    KoInt64 n = KoStack::Count();
    if (n == 0) throw KoExceptionFactory::CreateException(KoExceptionCode::MemoryInaccessible);
    KoUInt64 v = Word(n);
    SetCount(n - 1);
    return v;
}

void KoStack::Set(KoStack* other) {
    if (!other || other == this) return;
    other->KoStack::Count();  // refuses a malformed source before anything changes
    KoInt64 size = other->GetSize();
    KoData::Set(static_cast<KoData*>(other));
    if (GetSize() != size) throw KoExceptionFactory::CreateException(LastErrorCode());
}
