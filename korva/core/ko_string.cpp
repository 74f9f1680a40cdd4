/*
 * Holds text as UTF-16LE in a tagged data block that ends in a two-byte zero. The public methods
 * are thin: they check arguments, work out byte lengths and call a few cores inside Traced, which
 * receives the method name and arguments for the trace of a failure. SetText replaces the text,
 * InsertText serves appending, prepending and inserting, and SetBlock clones a whole block. Sizes
 * and offsets inside the cores are bytes, while public indexes are 16-bit units. A core measures
 * the converted text first, secures the room, then fills it and rewrites the terminator.
 */
#include "korva/core/ko_string.h"

#include <cstring>
#include <utility>

#include "korva/core/ko_allocator_internal.h"
#include "korva/core/ko_data_block_internal.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_encoding_internal.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_object_collection.h"
#include "korva/core/ko_string_factory.h"
#include "korva/core/ko_string_internal.h"
#include "korva/korva.h"
#include "korva/korva_internal.h"

const KoInt64 KoString::Type = 0x8130000;

using korva::Arg;
using korva::Traced;

namespace {

// The two forms a text arrives in. References, so that they are ready before any
// dynamic initialisation that might make a string.
const KoInt64& Narrow = KoEncodingType::ANSI;
const KoInt64& Wide = KoEncodingType::UTF16LE;

[[noreturn]] void Fail(KoInt64 code) { throw KoExceptionFactory::CreateException(code); }
// Throws with the last recorded error code. Code here that finds the fault itself sets KoLastError
// just before the call.
[[noreturn]] void Fail() { Fail(korva::LastErrorCode()); }

// A text with a length need not end in a zero, so failures trace its bytes, not a string.
korva::TraceArg<korva::TraceBytes> TextArg(const char* type, const void* text, KoInt64 bytes) {
    return korva::ArgBytes(type, text, bytes > 0 ? bytes : 0);
}

KoInt64 Len(const char* text) { return text ? static_cast<KoInt64>(std::strlen(text)) : 0; }
// The result is in bytes, as for the narrow form: a wide "abc" gives 6. Null gives 0.
KoInt64 Len(const KoWChar* text) { return 2 * KoWStrLen(text); }

// Units are read by bytes: after an odd prepend the text sits at an odd address.
KoUInt32 UnitAt(const KoByte* p, KoInt64 i) {
    return static_cast<KoUInt32>(p[2 * i]) | (static_cast<KoUInt32>(p[2 * i + 1]) << 8);
}
// Folds ASCII letters alone, 'A' (65) to 'a' (97); other units compare as they stand.
KoUInt32 Fold(KoUInt32 u) { return u >= 'A' && u <= 'Z' ? u + 32 : u; }

// A text longer than any block can be is refused before it is measured or read.
void CheckTextSize(KoInt64 n) {
    if (n <= korva::MemorySizeMax) return;
    KoLastError = static_cast<KoInt32>(KoExceptionCode::OutOfMemory);
    Fail();
}

// The converted size of n source bytes (a cut sequence at the end is U+FFFD).
KoInt64 Measure(KoInt64 encoding, const void* bytes, KoInt64 n) {
    // Wide text keeps its byte count, an odd last byte included. For narrow text the conversion
    // runs without a target, to count: "abc" gives 6. A failed count becomes 0, so callers have
    // one value to test for no output.
    if (encoding == Wide) return n;
    KoInt64 m = korva::ConvertWhole(Narrow, bytes, n, Wide, nullptr, 0);
    return m > 0 ? m : 0;
}

// The target must have room for m bytes, where m comes from Measure with the same encoding and
// source.
void Fill(KoByte* target, KoInt64 encoding, const void* bytes, KoInt64 n, KoInt64 m) {
    if (encoding == Wide)
        korva::memCopy(target, bytes, n);
    else
        korva::ConvertWhole(Narrow, bytes, n, Wide, target, m);
}

bool IsStringBlock(const KoDataBlock* b) {
    // The lower bound of 2 is the terminator. Without it GetSize, which subtracts 2, would go
    // negative.
    return korva::DataBlockCheck(b) && korva::DataBlockTag(b) == korva::StringTag &&
           korva::DataBlockSize(b) >= 2;
}

void CheckStringBlock(const KoDataBlock* b) {
    if (IsStringBlock(b)) return;
    KoLastError = static_cast<KoInt32>(KoExceptionCode::StructuralFailure);
    Fail();
}

// Byte offset of code unit index, which may be the end of the text.
KoInt64 ByteAt(KoInt64 index, KoInt64 length) {
    // With 5 units, index 5 gives byte 10 and index 6 throws. If an odd byte follows the last
    // unit, inserting at the end index puts the text in front of that byte.
    if (index < 0 || index > length) Fail(KoExceptionCode::ArgumentOutOfRange);
    return 2 * index;
}

// A source inside the string's own block would move or be overwritten while the block
// changes; it is read from a clone of the block instead.
class Detached {
public:
    // Redirects the caller's source pointer through the reference. It must be constructed before
    // the block is resized or its offset moved, and must live until the text has been filled in.
    Detached(const KoDataBlock* b, const void*& source, KoInt64 n) {
        auto base = reinterpret_cast<KoIntPtr>(b);
        auto at = reinterpret_cast<KoIntPtr>(source);
        if (!b || n <= 0 || at < base || at >= base + korva::DataBlockUsedSize(b)) return;
        copy = korva::DataBlockClone(b);
        if (!copy) Fail();
        // The clone has the same layout, so the same distance from its start leads to the same
        // bytes.
        source = reinterpret_cast<const KoByte*>(copy) + (at - base);
    }
    ~Detached() {
        if (copy) korva::DataBlockFree(copy);
    }
    Detached(const Detached&) = delete;
    Detached& operator=(const Detached&) = delete;

private:
    KoDataBlock* copy = nullptr;
};

// A factory string given back when the scope ends, unless released.
struct Temporary {
    // The destructor returns the string on an exception too. An owner that wants to keep the
    // string sets text to null first.
    KoString* text = KoStringFactory::CreateString();
    ~Temporary() {
        if (text) KoStringFactory::Recycle(&text);
    }
};

}  // namespace

// Cores

void KoString::Terminate() {
    // The block size counts the terminator: in a payload of 6 bytes the text has 4 and the zero
    // goes into bytes 4 and 5. The payload must hold at least 2 bytes.
    KoByte* end = korva::DataBlockPayload(block) + korva::DataBlockSize(block) - 2;
    end[0] = end[1] = 0;
}

// Replaces the whole text. The block is null while a constructor runs, and that case creates it;
// otherwise the existing block is reused. The source may lie inside the string's own text.
void KoString::SetText(KoInt64 encoding, const void* bytes, KoInt64 n) {
    CheckTextSize(n);
    KoInt64 m = n > 0 ? Measure(encoding, bytes, n) : 0;
    // A text given but yielding no unit fails as if its room could not be had.
    if (n > 0 && m == 0) {
        KoLastError = static_cast<KoInt32>(KoExceptionCode::OutOfMemory);
        Fail();
    }
    Detached source(block, bytes, n);
    if (!block) {
        // The extra 2 bytes are for the terminator, so a narrow "abc" needs 6 + 2 = 8. The
        // head-room in front lets later prepends avoid moving the text.
        KoDataBlock* b = korva::DataBlockCreate(korva::StringTag, korva::DataBlockHeadroom, m + 2);
        if (!b) Fail();
        block = b;
    } else if (m == 0) {
        KoDataBlock* b = korva::DataBlockClear(block);
        if (!b) Fail();
        // Block calls may return a different block, so the result is tested and then stored at
        // once. Storing it untested would lose the old block on a failure.
        block = b;
        // An empty text still keeps a block of 2 bytes, so GetPointer has a terminator to point
        // at.
        if (!(b = korva::DataBlockResize(block, 2))) Fail();
        block = b;
    } else {
        // Fill writes all m bytes (m was measured by the same conversion) and Terminate the
        // zero.
        KoDataBlock* b = korva::DataBlockResizeToFill(block, m + 2);
        if (!b) Fail();
        block = b;
    }
    if (m > 0) Fill(korva::DataBlockPayload(block), encoding, bytes, n, m);
    Terminate();
}

struct korva::StringAccess {
    static KoByte* SizeText(KoString* text, KoInt64 bytes);
};

KoByte* korva::StringSizeText(KoString* text, KoInt64 bytes) {
    return StringAccess::SizeText(text, bytes);
}

// Sizes the text to the given number of bytes and returns the payload for the caller to write
// into, with the terminator already in place. Unlike the other cores it reports failure by
// returning null instead of throwing, and the old block then stays in the string.
KoByte* korva::StringAccess::SizeText(KoString* text, KoInt64 bytes) {
    if (!text || bytes <= 0) return nullptr;
    if (bytes > korva::MemorySizeMax) {
        KoLastError = static_cast<KoInt32>(KoExceptionCode::OutOfMemory);
        return nullptr;
    }
    KoDataBlock* b =
        text->block ? korva::DataBlockResize(text->block, bytes + 2)
                    : korva::DataBlockCreate(korva::StringTag, korva::DataBlockHeadroom, bytes + 2);
    if (!b) return nullptr;
    text->block = b;
    text->Terminate();
    return korva::DataBlockPayload(b);
}

// Puts converted text at a byte offset, or at the front when at is Front. Null or empty input
// changes nothing. The offset is not checked here: callers pass GetSize() or a value from ByteAt.
void KoString::InsertText(KoInt64 at, KoInt64 encoding, const void* bytes, KoInt64 n) {
    if (!bytes || n <= 0) return;
    CheckTextSize(n);
    // Adding a text that yields no unit adds nothing; failing here would also fail the
    // trace of that failure, which appends the same text.
    KoInt64 m = Measure(encoding, bytes, n);
    // Comes before any change to the block, so the string stays exactly as it was.
    if (m == 0) return;
    Detached source(block, bytes, n);
    // Size and offset are read before the block changes, since both branches compute from the old
    // layout.
    KoInt64 size = GetSize();
    KoInt64 head = korva::DataBlockOffset(block);
    KoByte* gap;
    if (at == Front && head > m) {
        // Room in front: the payload start moves back, nothing else moves.
        korva::DataBlockSetOffset(block, head - m);
        gap = korva::DataBlockPayload(block);
    } else {
        if (at == Front) at = 0;
        KoDataBlock* b = korva::DataBlockResize(block, size + m + 2);
        if (!b) Fail();
        block = b;
        KoByte* p = korva::DataBlockPayload(block);
        // Opens a gap of m bytes. Inserting "XY" at index 1 of "abc" has at 2, m 4 and size 6, so
        // the 4 bytes of "bc" move from offset 2 to 6. The ranges can overlap, hence a move and
        // not a copy. The old zero is not moved; Terminate writes a new one.
        if (size > at) korva::memMove(p + at + m, p + at, size - at);
        gap = p + at;
    }
    Fill(gap, encoding, bytes, n, m);
    Terminate();
}

void KoString::SetBlock(const KoDataBlock* other) {
    CheckStringBlock(other);
    // The clone is made before the old block is freed, so a failure leaves the string with its
    // text. Each string ends up owning its own block.
    KoDataBlock* copy = korva::DataBlockClone(other);
    if (!copy) Fail();
    if (block) korva::DataBlockFree(block);
    block = copy;
}

bool KoString::EqualUnits(const void* bytes, KoInt64 n, bool ignoreCase) const {
    // Both lengths are in bytes, so a text with an odd last byte differs from the same text
    // without it.
    if (n != GetSize()) return false;
    if (n == 0) return true;
    const KoByte* a = korva::DataBlockPayload(block);
    const auto* b = static_cast<const KoByte*>(bytes);
    if (!ignoreCase) return std::memcmp(a, b, static_cast<std::size_t>(n)) == 0;
    for (KoInt64 i = 0; i < n / 2; i++) {
        KoUInt32 x = UnitAt(a, i), y = UnitAt(b, i);
        // Equal units skip the folding; 'A' and 'a' differ at first and match once folded.
        if (x != y && Fold(x) != Fold(y)) return false;
    }
    // The loop covers whole units, so an odd last byte is compared here, without folding.
    return n % 2 == 0 || a[n - 1] == b[n - 1];
}

void KoString::ChangeCase(bool upper) {
    KoByte* p = korva::DataBlockPayload(block);
    KoByte from = upper ? 'a' : 'A';
    for (KoInt64 i = 0; i < GetLength(); i++) {
        KoByte& low = p[2 * i];
        // Bit 0x20 is the difference between the ASCII cases: 'a' 0x61 becomes 'A' 0x41. The high
        // byte must be 0, or U+0161, whose low byte is also 0x61, would be changed by mistake.
        if (p[2 * i + 1] == 0 && low >= from && low < from + 26) low ^= 0x20;
    }
}

// Changes a factory string and leaves this one as it is. The result passes to the caller, who can
// give it back through Recycle.
KoString* KoString::ChangedCopy(bool upper) const {
    Temporary copy;
    copy.text->SetText(Wide, GetPointer(), GetSize());
    copy.text->ChangeCase(upper);
    // Nulls the member while returning its value, so the destructor of the temporary does not
    // recycle the result.
    return std::exchange(copy.text, nullptr);
}

// Construction

KoString::KoString() {
    Traced("KoString", "KoString", [&] { SetText(Wide, nullptr, 0); });
}

KoString::KoString(const KoString& other) : KoObject(other) {
    Traced(
        "KoString", "KoString", [&] { SetBlock(other.block); },
        Arg("KoString", const_cast<KoString*>(&other)));
}

KoString::KoString(KoString* other) {
    Traced(
        "KoString", "KoString", [&] { other ? SetBlock(other->block) : SetText(Wide, nullptr, 0); },
        Arg("KoString*", other));
}

KoString::KoString(const char* text) {
    Traced(
        "KoString", "KoString", [&] { SetText(Narrow, text, Len(text)); }, Arg("KoChar*", text));
}

KoString::KoString(const char* text, KoInt64 bytes) {
    Traced(
        "KoString", "KoString",
        [&] {
            // A null text is accepted with length 0 alone. Set is more lenient and clears the
            // string for a null text, whatever the length.
            if (bytes < 0 || (!text && bytes != 0)) Fail(KoExceptionCode::ArgumentOutOfRange);
            SetText(Narrow, text, bytes);
        },
        TextArg("KoChar*", text, bytes), Arg("KoInt64", bytes));
}

KoString::KoString(const KoWChar* text) {
    Traced(
        "KoString", "KoString", [&] { SetText(Wide, text, Len(text)); }, Arg("KoWChar*", text));
}

KoString::KoString(const KoWChar* text, KoInt64 bytes) {
    Traced(
        "KoString", "KoString",
        [&] {
            if (bytes < 0 || (!text && bytes != 0)) Fail(KoExceptionCode::ArgumentOutOfRange);
            SetText(Wide, text, bytes);
        },
        TextArg("KoWChar*", text, bytes), Arg("KoInt64", bytes));
}

KoString::KoString(const KoDataBlock* other) {
    Traced(
        "KoString", "KoString", [&] { other ? SetBlock(other) : SetText(Wide, nullptr, 0); },
        Arg("KoPString", other));
}

// Clones the other's block, where Set copies the text into the existing one.
KoString& KoString::operator=(const KoString& other) {
    if (this != &other)
        Traced(
            "KoString", "operator=", [&] { SetBlock(other.block); },
            Arg("KoString", const_cast<KoString*>(&other)));
    return *this;
}

KoString::~KoString() {
    // A damaged block is left alone (KoLastError 512): freeing it could spread the damage.
    if (block && !korva::DataBlockFree(block)) KorvaAssert(false);
}

void KoString::Recycle(KoString** text) { KoStringFactory::Recycle(text); }
void KoString::Recycle(KoStringCollection** collection) { KoStringFactory::Recycle(collection); }

// Access

KoInt64 KoString::GetSize() const { return korva::DataBlockSize(block) - 2; }
// Rounds down: 7 bytes are 3 units and an odd byte, which does not count as a unit.
KoInt64 KoString::GetLength() const { return GetSize() >> 1; }
// The pointer leads into the block, so a later change of the text can make it stale.
const KoWChar* KoString::GetPointer() const {
    return reinterpret_cast<const KoWChar*>(korva::DataBlockPayload(block));
}
KoDataBlock* KoString::GetStructPointer() const { return block; }
// Tests the block's integrity, not its tag; CheckStringBlock asks for a string block as well.
bool KoString::Check() const { return korva::DataBlockCheck(block); }
KoInt64 KoString::GetMemorySize() { return korva::DataBlockMemorySize(block) + 8; }
KoInt64 KoString::GetType() const { return Type; }

KoWChar KoString::CharAt(KoInt64 i) const {
    KoInt64 length = GetLength();
    // The end index is accepted: with 3 units, 0 to 3 pass and 4 throws.
    if (i < 0 || i > length)
        throw korva::Frame(KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange),
                           "KoString", "CharAt", Arg("KoInt64", i));
    // An odd last byte is not part of a unit: the end reads as the terminator.
    if (i == length) return 0;
    return static_cast<KoWChar>(UnitAt(korva::DataBlockPayload(block), i));
}

// Set

void KoString::Set(const char* text) {
    Traced(
        "KoString", "Set", [&] { SetText(Narrow, text, Len(text)); }, Arg("KoChar*", text));
}

void KoString::Set(const char* text, KoInt64 bytes) {
    Traced(
        "KoString", "Set",
        [&] {
            if (text && bytes < 0) Fail(KoExceptionCode::ArgumentOutOfRange);
            // For a null text the length is ignored and the string becomes empty.
            SetText(Narrow, text, text ? bytes : 0);
        },
        TextArg("KoChar*", text, bytes), Arg("KoInt64", bytes));
}

void KoString::Set(const KoWChar* text) {
    Traced(
        "KoString", "Set", [&] { SetText(Wide, text, Len(text)); }, Arg("KoWChar*", text));
}

void KoString::Set(const KoWChar* text, KoInt64 bytes) {
    Traced(
        "KoString", "Set",
        [&] {
            if (text && bytes < 0) Fail(KoExceptionCode::ArgumentOutOfRange);
            SetText(Wide, text, text ? bytes : 0);
        },
        TextArg("KoWChar*", text, bytes), Arg("KoInt64", bytes));
}

void KoString::Set(KoString* other) {
    // Setting a string to itself has nothing to do. A null other passes this test and empties the
    // string below.
    if (other && other->block == block) return;
    Traced(
        "KoString", "Set",
        [&] { SetText(Wide, other ? other->GetPointer() : nullptr, other ? other->GetSize() : 0); },
        Arg("KoString*", other));
}

void KoString::Set(const KoDataBlock* other) {
    if (other == block) return;
    Traced(
        "KoString", "Set",
        [&] {
            // The check precedes the use of the payload and size: the length passed on is the
            // block size less its terminator.
            if (other) CheckStringBlock(other);
            SetText(Wide, other ? korva::DataBlockPayload(other) : nullptr,
                    other ? korva::DataBlockSize(other) - 2 : 0);
        },
        Arg("KoPString", other));
}

void KoString::Clear() {
    Traced("KoString", "Clear", [&] { SetText(Wide, nullptr, 0); });
}

// Append and Prepend

void KoString::Append(KoString* text) {
    Traced(
        "KoString", "Append",
        [&] {
            // The text may be this very string. Its pointer and size are read before the block
            // changes and InsertText then reads from a clone, so "abc" becomes "abcabc".
            if (text) InsertText(GetSize(), Wide, text->GetPointer(), text->GetSize());
        },
        Arg("KoString*", text));
}

void KoString::Append(const char* text) {
    Traced(
        "KoString", "Append", [&] { InsertText(GetSize(), Narrow, text, Len(text)); },
        Arg("KoChar*", text));
}

void KoString::Append(const char* text, KoInt64 bytes) {
    Traced(
        "KoString", "Append", [&] { InsertText(GetSize(), Narrow, text, bytes); },
        TextArg("KoChar*", text, bytes), Arg("KoInt64", bytes));
}

void KoString::Append(const KoWChar* text) {
    Traced(
        "KoString", "Append", [&] { InsertText(GetSize(), Wide, text, Len(text)); },
        Arg("KoWChar*", text));
}

void KoString::Append(const KoWChar* text, KoInt64 bytes) {
    Traced(
        "KoString", "Append",
        [&] {
            // A null text passes with a negative length too, as InsertText ignores null.
            if (text && bytes < 0) Fail(KoExceptionCode::ArgumentOutOfRange);
            InsertText(GetSize(), Wide, text, bytes);
        },
        TextArg("KoWChar*", text, bytes), Arg("KoInt64", bytes));
}

void KoString::Prepend(KoString* text) {
    Traced(
        "KoString", "Prepend",
        [&] {
            // Front lets InsertText use the head-room; offset 0 would take the branch that moves
            // the text.
            if (text) InsertText(Front, Wide, text->GetPointer(), text->GetSize());
        },
        Arg("KoString*", text));
}

void KoString::Prepend(const char* text) {
    Traced(
        "KoString", "Prepend", [&] { InsertText(Front, Narrow, text, Len(text)); },
        Arg("KoChar*", text));
}

void KoString::Prepend(const char* text, KoInt64 bytes) {
    Traced(
        "KoString", "Prepend",
        [&] {
            if (text && bytes < 0) Fail(KoExceptionCode::ArgumentOutOfRange);
            InsertText(Front, Narrow, text, bytes);
        },
        TextArg("KoChar*", text, bytes), Arg("KoInt64", bytes));
}

void KoString::Prepend(const KoWChar* text) {
    Traced(
        "KoString", "Prepend", [&] { InsertText(Front, Wide, text, Len(text)); },
        Arg("KoWChar*", text));
}

void KoString::Prepend(const KoWChar* text, KoInt64 bytes) {
    Traced(
        "KoString", "Prepend",
        [&] {
            if (text && bytes < 0) Fail(KoExceptionCode::ArgumentOutOfRange);
            InsertText(Front, Wide, text, bytes);
        },
        TextArg("KoWChar*", text, bytes), Arg("KoInt64", bytes));
}

// Insert

void KoString::Insert(KoInt64 index, KoString* text) {
    Traced(
        "KoString", "Insert",
        [&] {
            // The index is checked before the text is looked at, so a bad index throws even when
            // there is nothing to insert.
            KoInt64 at = ByteAt(index, GetLength());
            if (text) InsertText(at, Wide, text->GetPointer(), text->GetSize());
        },
        Arg("KoInt64", index), Arg("KoString*", text));
}

void KoString::Insert(KoInt64 index, KoWChar unit) {
    // The unit is a by-value parameter, so its address lies outside the block and its 2 bytes
    // serve directly as a wide text.
    Traced(
        "KoString", "Insert", [&] { InsertText(ByteAt(index, GetLength()), Wide, &unit, 2); },
        Arg("KoInt64", index), Arg("KoWChar", unit));
}

void KoString::Insert(KoInt64 index, const char* text) {
    Traced(
        "KoString", "Insert",
        [&] { InsertText(ByteAt(index, GetLength()), Narrow, text, Len(text)); },
        Arg("KoInt64", index), Arg("KoChar*", text));
}

void KoString::Insert(KoInt64 index, const KoWChar* text) {
    Traced(
        "KoString", "Insert",
        [&] { InsertText(ByteAt(index, GetLength()), Wide, text, Len(text)); },
        Arg("KoInt64", index), Arg("KoWChar*", text));
}

// Comparison

bool KoString::Equals(KoString* other) const { return Equals(other, false); }
bool KoString::Equals(const KoWChar* text) const { return Equals(text, false); }
bool KoString::Equals(const char* text) const { return Equals(text, false); }

bool KoString::Equals(KoString* other, bool ignoreCase) const {
    // Null equals nothing, not even an empty string.
    return other && EqualUnits(other->GetPointer(), other->GetSize(), ignoreCase);
}

bool KoString::Equals(const KoWChar* text, bool ignoreCase) const {
    return text && EqualUnits(text, Len(text), ignoreCase);
}

// Traced, unlike the wide forms, because the conversion needs a factory string and can throw.
bool KoString::Equals(const char* text, bool ignoreCase) const {
    if (!text) return false;
    return Traced(
        "KoString", "Equals",
        [&]() -> bool {
            KoInt64 n = Len(text);
            // Counts the converted bytes without storing them: "abc" gives 6, so a string of 8
            // bytes is unequal at once. A text that yields nothing equals an empty string.
            KoInt64 m = n > 0 ? korva::ConvertWhole(Narrow, text, n, Wide, nullptr, 0) : 0;
            // Sizes tell most answers without converting.
            if (m <= 0 || m != GetSize()) return m <= 0 && GetSize() == 0;
            Temporary converted;
            converted.text->SetText(Narrow, text, n);
            // The converted size was already found equal, so this compares content alone.
            return EqualUnits(converted.text->GetPointer(), m, ignoreCase);
        },
        Arg("KoChar*", text), Arg("KoBool", ignoreCase));
}

// Case

void KoString::ToUpperThis() { ChangeCase(true); }
void KoString::ToLowerThis() { ChangeCase(false); }

KoString* KoString::ToUpper() const {
    return Traced("KoString", "ToUpper", [&] { return ChangedCopy(true); });
}

KoString* KoString::ToLower() const {
    return Traced("KoString", "ToLower", [&] { return ChangedCopy(false); });
}

// Counts 16-bit units up to the first zero, not characters: a surrogate pair counts as 2.
KoInt64 KoWStrLen(const KoWChar* text) {
    if (!text) return 0;
    KoInt64 n = 0;
    while (text[n]) n++;
    return n;
}
