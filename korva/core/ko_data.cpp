/*
 * Implements a byte buffer object that owns a single KoDataBlock and leaves the layout of header,
 * head-room, payload and guard to the DataBlock functions. A call that may grow the block hands
 * back its new address, or null on failure, so the member is replaced only by a non-null result
 * and a failed call leaves the old content usable. Constructors, Append and Prepend report failure
 * by throwing, while NewSize and Set only set KoLastError, so code that builds on those two
 * compares the resulting size. The search methods share findPosition, the offset of the last match
 * or -1. Replace and Split build their results in factory buffers and give these back before an
 * exception leaves.
 */
#include "korva/core/ko_data.h"

#include <cstring>
#include <utility>

#include "korva/core/ko_allocator_internal.h"
#include "korva/core/ko_data_block_internal.h"
#include "korva/core/ko_data_factory.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_object_collection.h"
#include "korva/core/ko_pooled_internal.h"
#include "korva/korva.h"
#include "korva/korva_internal.h"

using namespace korva;

const KoInt64 KoData::Type = 0x2000000;

namespace {

// Turns a null from DataBlockCreate into an exception, so no constructor finishes without a block.
KoDataBlock* NewBlock(KoInt64 size) {
    KoDataBlock* b = DataBlockCreate(DataTag, DataBlockHeadroom, size);
    if (!b) throw KoExceptionFactory::CreateException(LastErrorCode());
    return b;
}

// The clone takes over the tag, head-room and payload of the source. DataBlockClone checks the
// source first, so a damaged block ends in an exception here instead of being copied.
KoDataBlock* CloneOrThrow(const KoDataBlock* source) {
    KoDataBlock* b = DataBlockClone(source);
    if (!b) throw KoExceptionFactory::CreateException();
    return b;
}

}  // namespace

KoData::KoData() : block(NewBlock(0)) {}

KoData::KoData(KoInt64 size) : block(nullptr) {
    // Thrown before a block exists: ~KoData does not run for a constructor that throws, so nothing
    // may be left to free.
    if (size < 0) throw KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange);
    block = NewBlock(size);
}

KoData::KoData(const void* bytes, KoInt64 len) : block(nullptr) {
    // Null bytes are accepted together with length 0 and give an empty buffer.
    if (len < 0 || (!bytes && len > 0))
        throw KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange);
    block = NewBlock(len);
    if (len > 0) memCopy(DataBlockPayload(block), bytes, len);
}

// A null source gives an empty buffer. The search position is not taken over; it starts at -1.
KoData::KoData(KoData* other) : block(other ? CloneOrThrow(other->block) : NewBlock(0)) {}
KoData::KoData(const KoData& other) : KoObject(other), block(CloneOrThrow(other.block)) {}
KoData::KoData(const KoDataBlock* source) : block(source ? CloneOrThrow(source) : NewBlock(0)) {}

KoData& KoData::operator=(const KoData& other) {
    if (this == &other) return *this;
    // The clone is made before the old block is freed, so a throw leaves this buffer as it was.
    KoDataBlock* copy = CloneOrThrow(other.block);
    DataBlockFree(block);
    block = copy;
    findPosition = -1;
    return *this;
}

// A destructor must not throw, so damage is reported through KoLastError and an assertion.
KoData::~KoData() {
    if (!block) {
        KorvaAssert(false);
    } else if (!DataBlockCheck(block)) {
        // A damaged block is never freed.
        KoLastError = static_cast<KoInt32>(KoExceptionCode::StructuralFailure);
        KorvaAssert(false);
    } else {
        DataBlockFree(block);
    }
}

void KoData::Recycle(KoData** data) { KoDataFactory::Recycle(data); }

void KoData::Recycle(KoDataCollection** collection) {
    if (!collection || !*collection) return KorvaAssert(false);
    KoDataCollection* c = *collection;
    // A collection or a buffer that another owner holds is refused before anything is
    // given back; a refused buffer stays listed.
    auto refuseLocked = [](KoObject* o) {
        if (o && !o->IsDisposable())
            throw KoExceptionFactory::CreateException(KoExceptionCode::ObjectIsLocked);
    };
    refuseLocked(c);
    // Works from the last element down. With buffers 0, 1 and 2 and number 1 locked, buffer 2 has
    // already been given back when the exception comes, and 0 and 1 are still listed.
    while (c->Count() > 0) {
        KoData* piece = c->GetElement(c->Count() - 1);
        refuseLocked(piece);
        // Taken off the list before it is recycled, so the collection never lists a buffer that
        // was already given back.
        c->Pop();
        if (piece) KoDataFactory::Recycle(&piece);
    }
    KoDataFactory::Recycle(collection);
}

// The address holds only until the next call that changes size or offset, because the block may
// move and the payload may start elsewhere.
KoByte* KoData::GetPointer() const { return DataBlockPayload(block); }
KoInt64 KoData::GetSize() const { return DataBlockSize(block); }
KoInt64 KoData::GetOffset() const { return DataBlockOffset(block); }
KoDataBlock* KoData::GetStructPointer() const { return block; }
// Counts from the header through the guard, which is also what a clone copies; spare room behind
// the guard is left out.
KoInt64 KoData::GetStructSize() const { return DataBlockUsedSize(block); }
bool KoData::Check() const { return DataBlockCheck(block); }
KoInt64 KoData::GetMemorySize() { return DataBlockMemorySize(block) + 8; }
KoInt64 KoData::GetType() const { return Type; }

// Null means the resize failed and the old block is still valid, so it is kept.
void KoData::Adopt(KoDataBlock* grown) {
    if (grown) block = grown;
}

// Only whole elements count: 10 bytes at width 4 give 10 / 4 - 1 = 1 as the last index, and bytes
// 8 and 9 are out of reach. Comparing the index, not i * width, keeps a huge i from overflowing.
void KoData::CheckElement(KoInt64 i, KoInt64 width) const {
    if (i < 0 || i > (GetSize() / width) - 1)
        throw KoExceptionFactory::CreateException(KoExceptionCode::MemoryInaccessible);
}

namespace {
// Copies through memcpy because the payload can start at any address after a prepend or SetOffset,
// where a cast pointer could be misaligned.
template <class T>
T Read(const KoByte* p, KoInt64 i) {
    T v;
    std::memcpy(&v, p + i * static_cast<KoInt64>(sizeof(T)), sizeof(T));
    return v;
}
template <class T>
void Write(KoByte* p, KoInt64 i, T v) {
    std::memcpy(p + i * static_cast<KoInt64>(sizeof(T)), &v, sizeof(T));
}
}  // namespace

// Defines a getter and setter pair per type; sizeof(T) serves as both the checked width and the
// byte stride, so the two cannot drift apart.
#define KORVA_DATA_ELEMENT(Name, T)               \
    T KoData::GetValue##Name(KoInt64 i) const {   \
        CheckElement(i, sizeof(T));               \
        return Read<T>(GetPointer(), i);          \
    }                                             \
    void KoData::SetValue##Name(KoInt64 i, T v) { \
        CheckElement(i, sizeof(T));               \
        Write<T>(GetPointer(), i, v);             \
    }
KORVA_DATA_ELEMENT(Byte, KoUInt8)
KORVA_DATA_ELEMENT(Int16, KoInt16)
KORVA_DATA_ELEMENT(UInt16, KoUInt16)
KORVA_DATA_ELEMENT(Int32, KoInt32)
KORVA_DATA_ELEMENT(UInt32, KoUInt32)
KORVA_DATA_ELEMENT(Int64, KoInt64)
KORVA_DATA_ELEMENT(UInt64, KoUInt64)
KORVA_DATA_ELEMENT(Double, double)
#undef KORVA_DATA_ELEMENT

bool KoData::Equals(KoData* other) const {
    return other && DataBlockTag(block) == DataBlockTag(other->block) &&
           Equals(other->GetPointer(), other->GetSize());
}

// Compares bytes only; the tag plays no part in this overload.
bool KoData::Equals(const void* bytes, KoInt64 len) const {
    if (len != GetSize()) return false;
    return len == 0 ||
           (bytes && std::memcmp(GetPointer(), bytes, static_cast<std::size_t>(len)) == 0);
}

void KoData::NewSize(KoInt64 n) {
    if (n < 0) {
        KoLastError = static_cast<KoInt32>(KoExceptionCode::ArgumentOutOfRange);
        return;
    }
    // Growth within the block's capacity and shrinking keep the allocation. Bytes that join the
    // payload read as zero.
    Adopt(DataBlockResize(block, n));
}

void KoData::NewSize(KoInt64 n, KoUInt8 fill) {
    KoInt64 old = GetSize();
    NewSize(n);
    // The size tells whether the resize worked. Only the added bytes are filled: going from 4 to
    // 10 writes bytes 4 to 9.
    if (GetSize() == n && n > old) MemoryFill(GetPointer() + old, n - old, fill);
}

// Moves the start of the payload while its end stays put. With offset 64 and size 10, an offset of
// 70 drops the first 6 bytes and leaves 4, and an offset of 60 exposes 4 head-room bytes for a
// size of 14. A negative offset is ignored, and one past the end leaves an empty payload.
void KoData::SetOffset(KoInt64 n) { DataBlockSetOffset(block, n); }

// Also restores the full head-room that earlier prepends may have used up.
void KoData::Clear() { Adopt(DataBlockClear(block)); }

void KoData::Fill(KoUInt8 b) { MemoryFill(GetPointer(), GetSize(), b); }

void KoData::Fill(KoInt32 v) {
    if (GetSize() <= 4) return;
    MemoryFill32(GetPointer(), GetSize(), static_cast<KoUInt32>(v));
}

void KoData::Set(KoData* other) {
    if (!other || other == this) return;
    Set(other->GetPointer(), other->GetSize());
}

void KoData::Set(const KoDataBlock* source) {
    if (!source || source == block) return;
    // Its header places the payload: a damaged one is not read from.
    if (!DataBlockCheck(source)) {
        KoLastError = static_cast<KoInt32>(KoExceptionCode::StructuralFailure);
        return;
    }
    Set(DataBlockPayload(source), DataBlockSize(source));
}

void KoData::Set(const void* bytes, KoInt64 len) {
    // Reset before the checks, so even a refused call makes FindNext start over.
    findPosition = -1;
    if (len < 0 || (!bytes && len > 0)) {
        KoLastError = static_cast<KoInt32>(KoExceptionCode::ArgumentOutOfRange);
        return;
    }
    KoDataBlock* sized = DataBlockResize(block, len);
    if (!sized) return;
    block = sized;
    if (len > 0) memMove(GetPointer(), bytes, len);
}

void KoData::Append(KoData* other) {
    if (other) Append(other->GetPointer(), other->GetSize());
}
void KoData::Append(const KoData& other) { Append(other.GetPointer(), other.GetSize()); }

void KoData::Append(const void* bytes, KoInt64 len) {
    if (len == 0) return;
    if (len < 0) throw KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange);
    // The source may lie inside this buffer: DataBlockAppend reads it from a clone then, since
    // growing can move the block. Existing offsets stay valid, so findPosition is kept.
    KoDataBlock* grown = DataBlockAppend(block, bytes, len);
    if (!grown) throw KoExceptionFactory::CreateException(LastErrorCode());
    block = grown;
}

void KoData::Prepend(KoData* other) {
    if (other) Prepend(other->GetPointer(), other->GetSize());
}
void KoData::Prepend(const KoData& other) { Prepend(other.GetPointer(), other.GetSize()); }

void KoData::Prepend(const void* bytes, KoInt64 len) {
    if (len == 0) return;
    if (len < 0) throw KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange);
    // Existing content shifts by len, so a remembered match offset would point at the wrong bytes.
    findPosition = -1;
    // While the head-room exceeds len, the payload start just moves back and the old bytes stay in
    // place: 10 bytes into a head-room of 64 leave 54. Otherwise, a len of 64 included, the block
    // is resized and the old content moved up.
    KoDataBlock* grown = DataBlockPrepend(block, bytes, len);
    if (!grown) throw KoExceptionFactory::CreateException(LastErrorCode());
    block = grown;
}

KoInt64 KoData::Find(KoData* pattern) {
    if (!pattern) return findPosition = -1;
    return Find(pattern->GetPointer(), pattern->GetSize());
}

KoInt64 KoData::Find(const void* bytes, KoInt64 len) {
    // An empty or null pattern is never found and stores -1.
    return findPosition = MemorySearch(GetPointer(), GetSize(), bytes, len);
}

KoInt64 KoData::FindNext(KoData* pattern) {
    if (!pattern) return findPosition = -1;
    // Steps over the whole last match, so matches do not overlap: "aa" in "aaaa" gives 0, 2, -1
    // and then 0 again. The step is the length of the pattern passed now, whichever pattern
    // matched last.
    KoInt64 start = findPosition < 0 ? 0 : findPosition + pattern->GetSize();
    // The start can lie past the end when the buffer has shrunk or a longer pattern is passed; the
    // search length below would then be negative.
    if (start > GetSize()) return findPosition = -1;
    KoInt64 hit = MemorySearch(GetPointer() + start, GetSize() - start, pattern->GetPointer(),
                               pattern->GetSize());
    return findPosition = hit < 0 ? -1 : start + hit;
}

KoData* KoData::Replace(KoData* oldPattern, KoData* newPattern) {
    findPosition = -1;
    KoData* result = KoDataFactory::CreateData();
    if (!oldPattern || oldPattern->GetSize() == 0 || GetSize() == 0) return result;
    const void* repl = newPattern ? newPattern->GetPointer() : nullptr;
    KoInt64 replLen = newPattern ? newPattern->GetSize() : 0;
    // The first pass has no output and only yields the length; the second writes into the buffer
    // sized from it. Replacing "," by "--" in "a,b,c" gives 5 - 2 + 4 = 7. A null newPattern has
    // length 0 and so removes the matches.
    KoInt64 n = MemoryReplace(GetPointer(), GetSize(), oldPattern->GetPointer(),
                              oldPattern->GetSize(), repl, replLen, nullptr, nullptr);
    result->NewSize(n);
    // NewSize does not throw, so a size other than n is the sign of failure. The result is
    // recycled first, as the caller will never receive it.
    if (result->GetSize() != n) {
        KoDataFactory::Recycle(&result);
        throw Frame(KoExceptionFactory::CreateException(LastErrorCode()), "KoData", "Replace",
                    ArgBytes("KoData*", oldPattern->GetPointer(), oldPattern->GetSize()),
                    ArgBytes("KoData*", repl, replLen));
    }
    MemoryReplace(GetPointer(), GetSize(), oldPattern->GetPointer(), oldPattern->GetSize(), repl,
                  replLen, result->GetPointer(), nullptr);
    return result;
}

KoData* KoData::Replace(const void* oldBytes, KoInt64 oldLen, const void* newBytes,
                        KoInt64 newLen) {
    findPosition = -1;
    KoData* result = KoDataFactory::CreateData();
    if (GetSize() == 0) return result;
    // Bad arguments set KoLastError and return an empty buffer instead of throwing.
    if ((!oldBytes && oldLen != 0) || (!newBytes && newLen != 0) || oldLen < 0 || newLen < 0) {
        KoLastError = static_cast<KoInt32>(KoExceptionCode::ArgumentOutOfRange);
        return result;
    }
    // An empty old pattern returns a copy of the content here, whereas the KoData* overload
    // returns an empty buffer.
    if (oldLen == 0) {
        result->Set(GetPointer(), GetSize());
        return result;
    }
    KoInt64 n = MemoryReplace(GetPointer(), GetSize(), oldBytes, oldLen, newBytes, newLen, nullptr,
                              nullptr);
    result->NewSize(n);
    if (result->GetSize() != n) {
        KoDataFactory::Recycle(&result);
        throw Frame(KoExceptionFactory::CreateException(LastErrorCode()), "KoData", "Replace",
                    Arg("KoPBuf", reinterpret_cast<KoInt64>(oldBytes)), Arg("KoInt64", oldLen),
                    Arg("KoPBuf", reinterpret_cast<KoInt64>(newBytes)), Arg("KoInt64", newLen));
    }
    MemoryReplace(GetPointer(), GetSize(), oldBytes, oldLen, newBytes, newLen, result->GetPointer(),
                  nullptr);
    return result;
}

KoDataCollection* KoData::Split(KoData* separator) {
    const KoByte* sep = separator ? separator->GetPointer() : nullptr;
    KoInt64 sepLen = separator ? separator->GetSize() : 0;
    KoDataCollection* pieces = KoDataFactory::CreateDataCollection();
    try {
        KoInt64 start = 0, size = GetSize();
        while (true) {
            KoInt64 hit =
                sepLen > 0 ? MemorySearch(GetPointer() + start, size - start, sep, sepLen) : -1;
            // Without a further hit the piece runs to the end of the buffer. Splitting "a,b,"
            // gives "a", "b" and, with start equal to size, a last empty piece.
            KoInt64 end = hit < 0 ? size : start + hit;
            KoData* piece = KoDataFactory::CreateData();
            try {
                piece->Set(GetPointer() + start, end - start);
                if (piece->GetSize() != end - start)
                    throw KoExceptionFactory::CreateException(LastErrorCode());
                pieces->Push(piece);
            } catch (KoException*) {
                // The piece is not in the collection yet, so the outer handler would not reach it.
                KoDataFactory::Recycle(&piece);
                throw;
            }
            if (hit < 0) break;
            start = end + sepLen;
        }
    } catch (KoException* e) {
        // Gives back the pieces collected so far along with the collection.
        Recycle(&pieces);
        throw Frame(e, "KoData", "Split", ArgBytes("KoData*", sep, sepLen));
    }
    return pieces;
}

namespace {
// Reaches the block of any buffer, for the exchange below.
struct BlockAccess : KoData {
    // A derived class may name the protected member through its own type, yet the pointer's type
    // is a member of KoData, so it can be applied to any buffer without a friend declaration.
    static constexpr KoDataBlock* KoData::*Block = &BlockAccess::block;
};
}  // namespace

// Exchanges the contents without copying by swapping the block pointers; tag and head-room travel
// with the block. Addresses taken from one buffer belong to the other afterwards.
void korva::SwapBytes(KoData* a, KoData* b) {
    if (a && b && a != b) std::swap(a->*BlockAccess::Block, b->*BlockAccess::Block);
}
