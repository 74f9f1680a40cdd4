// Searching, rewriting, splitting, number text and the static tests of KoString.

#include <cstring>
#include <utility>

#include "korva/core/ko_convert.h"
#include "korva/core/ko_convert_internal.h"
#include "korva/core/ko_data_block_internal.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_object_collection.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/korva.h"
#include "korva/korva_internal.h"

using korva::Arg;
using korva::ArgBytes;
using korva::Traced;

namespace {

// A reference, so that it is ready before any dynamic initialisation that makes a string.
const KoInt64& Wide = KoEncodingType::UTF16LE;

// The factory builds the exception for the code. Being noreturn, the call can end a failing branch
// with no return after it.
[[noreturn]] void Fail(KoInt64 code) { throw KoExceptionFactory::CreateException(code); }
// For calls that report failure by a null or false result: the library's last error code becomes
// the exception.
[[noreturn]] void Fail() { Fail(korva::LastErrorCode()); }

// Size in bytes without the terminator, the measure that Search, Affix, SetReplaced and SplitBy
// expect: "ab" gives 4.
KoInt64 Len(const KoWChar* text) { return 2 * KoWStrLen(text); }

// Points straight into the string's block, so it must be taken again after anything that replaces
// or shifts the block, such as SetReplaced or CutThis.
const KoByte* Bytes(const KoString& s) { return reinterpret_cast<const KoByte*>(s.GetPointer()); }

// Units are read by bytes: after an odd prepend the text sits at an odd address.
KoUInt32 UnitAt(const KoByte* p, KoInt64 i) {
    // Low byte first: the bytes 41 00 read as 0x0041. Reading through a 16-bit pointer instead
    // would need an even address.
    return static_cast<KoUInt32>(p[2 * i]) | (static_cast<KoUInt32>(p[2 * i + 1]) << 8);
}
// Covers ASCII letters only: 'A' (65) becomes 'a' (97), while É stays as it is, so ignoreCase does
// not match accented letters of different case.
KoUInt32 Fold(KoUInt32 u) { return u >= 'A' && u <= 'Z' ? u + 32 : u; }

// A zero unit counts as white space, along with tab to carriage return and the space; wider
// Unicode spaces such as U+00A0 do not. The trims and IsNullOrWhiteSpace share this set.
bool IsTrimmed(KoUInt32 u) { return u == 0 || (u >= 0x09 && u <= 0x0D) || u == 0x20; }

// n bytes of a and b; with ignoreCase each pair of units may differ in ASCII case.
bool SameBytes(const KoByte* a, const KoByte* b, KoInt64 n, bool ignoreCase) {
    if (!ignoreCase) return std::memcmp(a, b, static_cast<std::size_t>(n)) == 0;
    for (KoInt64 i = 0; i < n / 2; i++) {
        KoUInt32 x = UnitAt(a, i), y = UnitAt(b, i);
        if (x != y && Fold(x) != Fold(y)) return false;
    }
    // For an odd n the loop stops before the last byte, since n / 2 rounds down. Half a unit has
    // no case, so it must match exactly: with n = 5 the loop covers bytes 0 to 3 and this compares
    // byte 4.
    return n % 2 == 0 || a[n - 1] == b[n - 1];
}

// First unit index at or after from where the n pattern bytes lie whole inside the text's
// size bytes; never a match that starts inside a unit. An empty pattern is found at from.
KoInt64 Find(const KoByte* text, KoInt64 size, KoInt64 from, const KoByte* pattern, KoInt64 n) {
    // Returns before pattern[0] is read, which an empty pattern does not have. A caller that loops
    // must rule out n == 0 first, because a hit that consumes nothing would be found again without
    // end.
    if (n == 0) return from;
    // Two bytes a step keeps to unit starts: in 41 00 42 00 the pattern 00 42 lies at byte 1 and
    // is not found. The condition also keeps memcmp inside the text.
    for (KoInt64 at = 2 * from; at + n <= size; at += 2) {
        if (text[at] == pattern[0] &&
            std::memcmp(text + at, pattern, static_cast<std::size_t>(n)) == 0)
            return at / 2;
    }
    return -1;
}

// The search every IndexOf form adapts to: a null pattern finds nothing, a start outside
// the text throws.
KoInt64 Search(const KoString& s, KoInt64 start, const void* pattern, KoInt64 n) {
    // Tested before the range, so a null pattern gives -1 even with a start that would otherwise
    // throw.
    if (!pattern) return -1;
    // A start equal to the length is allowed; there an empty pattern is found, and one of a unit
    // or more is not.
    if (start < 0 || start > s.GetLength()) Fail(KoExceptionCode::ArgumentOutOfRange);
    return Find(Bytes(s), s.GetSize(), start, static_cast<const KoByte*>(pattern), n);
}

// Prefix or suffix; a null one matches. A suffix must begin on a unit boundary.
bool Affix(const KoString& s, const void* pattern, KoInt64 n, bool atEnd, bool ignoreCase) {
    if (!pattern) return true;
    KoInt64 size = s.GetSize();
    // Must come before the subtraction: a suffix longer than the text would give a negative at and
    // a read before the text.
    if (n > size) return false;
    KoInt64 at = atEnd ? size - n : 0;
    // A 3-byte suffix of a 10-byte text would begin at byte 7, inside unit 3, and is refused even
    // if the bytes agree. A prefix has at 0 and passes.
    if (at % 2 != 0) return false;
    return SameBytes(Bytes(s) + at, static_cast<const KoByte*>(pattern), n, ignoreCase);
}

// A narrow argument as a temporary factory string; null stays null.
class Widened {
public:
    // The destructor does not run for an object whose constructor throws, so when Set fails the
    // string is recycled in the catch before the exception goes on.
    explicit Widened(const char* text) {
        if (!text) return;
        string = KoStringFactory::CreateString();
        try {
            string->Set(text);
        } catch (KoException*) {
            KoStringFactory::Recycle(&string);
            throw;
        }
    }
    ~Widened() {
        if (string) KoStringFactory::Recycle(&string);
    }
    // A copy would recycle the same string a second time.
    Widened(const Widened&) = delete;
    Widened& operator=(const Widened&) = delete;

    KoString* Get() const { return string; }
    // Null stands for a null argument, which each user treats its own way: Search finds nothing,
    // Affix matches, SetReplaced and SplitBy leave the text whole. The pointer must not outlive
    // this object.
    const void* Data() const { return string ? string->GetPointer() : nullptr; }
    KoInt64 Size() const { return string ? string->GetSize() : 0; }

private:
    KoString* string = nullptr;
};

// A narrow char is a whole character only when it is ASCII.
const KoWChar* UnitOf(char c, KoWChar& unit) {
    // The cast matters where char is signed: the byte 0xE9 would be negative there and slip under
    // the limit. The null result makes Search return -1.
    if (static_cast<unsigned char>(c) >= 0x80) return nullptr;
    // The unit is kept in the caller's variable, so the returned pointer stays valid after this
    // function ends.
    unit = static_cast<KoWChar>(c);
    return &unit;
}

// Writes the rewritten text to out (when not null) and returns its size in bytes.
KoInt64 Rewrite(const KoByte* text, KoInt64 size, const KoByte* old, KoInt64 oldBytes,
                const KoByte* with, KoInt64 withBytes, KoByte* out) {
    // written counts result bytes and done the source bytes dealt with. Replacing "-" by three
    // units in "a-b-c" finds hits at bytes 2 and 6 and puts 2 + 6 + 2 + 6 + 2 = 18 bytes.
    KoInt64 written = 0, done = 0;
    auto put = [&](const KoByte* p, KoInt64 n) {
        // With a null out the bytes are only counted, so one call sizes the block and a second
        // fills it. Both calls need the same texts and sizes, or the second could write past the
        // block.
        if (out && n > 0) korva::memCopy(out + written, p, n);
        written += n;
    };
    while (true) {
        // An odd done is rounded up to the next unit start. After a 3-byte pattern matched at byte
        // 0, done is 3 and the search resumes at unit 2; the put of the gap then copies the
        // skipped byte 3.
        KoInt64 hit = Find(text, size, (done + 1) / 2, old, oldBytes);
        if (hit < 0) break;
        put(text + done, 2 * hit - done);
        put(with, withBytes);
        // The search goes on behind the match in the source, so matches do not overlap and
        // inserted text is not searched: "aaa" with "aa" replaced by "b" becomes "ba".
        done = 2 * hit + oldBytes;
    }
    put(text + done, size - done);
    return written;
}

// Number text: the library's shared writers, widened to UTF-16.

struct NumberText {
    // Units past bytes are left unset and no terminator is added, so the array is to be used
    // together with bytes.
    KoWChar units[korva::NumberTextMax];
    KoInt64 bytes = 0;
};

NumberText Widen(const char* ascii, KoInt64 n) {
    NumberText t;
    // One char makes one unit, which holds because number text is ASCII; n must not exceed
    // NumberTextMax. "-5" becomes 2 units, 4 bytes.
    for (KoInt64 i = 0; i < n; i++) t.units[i] = static_cast<KoWChar>(ascii[i]);
    t.bytes = 2 * n;
    return t;
}

NumberText Integer(KoInt64 value) {
    char buffer[korva::NumberTextMax];
    // The writer fills the buffer and returns the count of chars. As an argument it finishes
    // before Widen's body starts to read the buffer.
    return Widen(buffer, korva::WriteDecimal(value, buffer));
}

// digits 0: automatic precision.
NumberText Fraction(double x, KoInt64 digits) {
    char buffer[korva::NumberTextMax];
    return Widen(buffer, korva::WriteDouble(x, digits, buffer));
}

}  // namespace

// Cores

KoString* KoString::CopyBytes(KoInt64 at, KoInt64 n) const {
    // Here at and n are bytes, not units. The caller owns the result and gives it back with
    // Recycle; if SetText throws, the new string is recycled here first.
    KoString* copy = KoStringFactory::CreateString();
    try {
        copy->SetText(Wide, Bytes(*this) + at, n);
    } catch (KoException*) {
        KoStringFactory::Recycle(&copy);
        throw;
    }
    return copy;
}

// Takes bytes that must lie inside the present text; SubStringThis checks this with CheckRange,
// and TrimThis gets it from TrimRange. SubStringThis(2, 3) arrives as 4 and 6: the offset advances
// by 4 and the block is sized to 8, the last 2 bytes being the terminator's.
void KoString::CutThis(KoInt64 at, KoInt64 n) {
    korva::DataBlockSetOffset(block, korva::DataBlockOffset(block) + at);
    // Shrinking stays inside the block: it neither moves nor fails.
    if (KoDataBlock* b = korva::DataBlockResize(block, n + 2)) block = b;
    Terminate();
}

void KoString::SetReplaced(const KoString& source, const void* old, KoInt64 oldBytes,
                           const void* with, KoInt64 withBytes) {
    // Replace passes another string as source and ReplaceThis passes this one. The two cases part
    // below because only the second would overwrite text it still has to read.
    const KoByte* text = Bytes(source);
    KoInt64 size = source.GetSize();
    // Nothing to look for leaves the text unchanged: a plain copy of the source, or no work at all
    // in place. It also keeps an empty pattern away from Rewrite's loop.
    if (!old || oldBytes <= 0) {
        if (this != &source) SetText(Wide, text, size);
        return;
    }
    auto* o = static_cast<const KoByte*>(old);
    auto* w = static_cast<const KoByte*>(with);
    // A null replacement removes the matches, whatever size came with it.
    if (!w) withBytes = 0;
    // Without a match the string keeps its block, and no second one is created.
    if (this == &source && Find(text, size, 0, o, oldBytes) < 0) return;
    // The measuring pass; the block needs m bytes and 2 more for the terminator.
    KoInt64 m = Rewrite(text, size, o, oldBytes, w, withBytes, nullptr);
    if (this != &source) {
        // A fresh factory string: its own block grows to the result.
        KoDataBlock* b = korva::DataBlockResize(block, m + 2);
        // The member is assigned only after this test, so on failure the string still holds its
        // former block.
        if (!b) Fail();
        block = b;
        Rewrite(text, size, o, oldBytes, w, withBytes, korva::DataBlockPayload(block));
        Terminate();
        return;
    }
    // In place the text is read while written: the result goes to a new block, and the old
    // one is released once the new one is in place.
    KoDataBlock* b = korva::DataBlockCreate(korva::StringTag, korva::DataBlockHeadroom, m + 2);
    if (!b) Fail();
    // The pattern or the replacement may point into this very text, as when a string is passed to
    // its own ReplaceThis. They stay readable here because the old block is freed last.
    Rewrite(text, size, o, oldBytes, w, withBytes, korva::DataBlockPayload(b));
    // From here b names the old block, which is the one freed at the end.
    std::swap(block, b);
    Terminate();
    korva::DataBlockFree(b);
}

KoStringCollection* KoString::SplitBy(const void* separator, KoInt64 bytes) const {
    KoStringCollection* pieces = KoStringFactory::CreateStringCollection();
    try {
        const KoByte* text = Bytes(*this);
        auto* sep = static_cast<const KoByte*>(separator);
        KoInt64 size = GetSize(), done = 0;
        // Without a usable separator nothing is searched, and the whole text becomes the single
        // piece.
        bool any = sep && bytes > 0;
        while (true) {
            KoInt64 hit = any ? Find(text, size, (done + 1) / 2, sep, bytes) : -1;
            KoInt64 end = hit < 0 ? size : 2 * hit;
            // For "a,b," (8 bytes) the pieces start at bytes 0, 4 and 8 with 2, 2 and 0 bytes:
            // "a", "b" and an empty one.
            KoString* piece = CopyBytes(done, end - done);
            // A successful Push hands the piece to the collection, so only a refused one is
            // recycled here. Fail then throws into the catch below, which recycles the collection.
            if (!pieces->Push(piece)) {
                KoStringFactory::Recycle(&piece);
                Fail();
            }
            // Leaving only after the push keeps the text behind the last separator, even when
            // empty; an empty text thus gives one empty piece.
            if (hit < 0) break;
            done = end + bytes;
        }
    } catch (KoException*) {
        KoStringFactory::Recycle(&pieces);
        throw;
    }
    return pieces;
}

// Searching

KoInt64 KoString::IndexOf(KoString* pattern) const { return IndexOf(0, pattern); }
KoInt64 KoString::IndexOf(const char* pattern) const { return IndexOf(0, pattern); }
KoInt64 KoString::IndexOf(const KoWChar* pattern) const { return IndexOf(0, pattern); }
KoInt64 KoString::IndexOf(KoWChar unit) const { return IndexOf(0, unit); }
KoInt64 KoString::IndexOf(char unit) const { return IndexOf(0, unit); }

KoInt64 KoString::IndexOf(KoInt64 start, KoString* pattern) const {
    return Traced(
        "KoString", "IndexOf",
        [&] {
            return Search(*this, start, pattern ? pattern->GetPointer() : nullptr,
                          pattern ? pattern->GetSize() : 0);
        },
        Arg("KoInt64", start), Arg("KoString*", pattern));
}

KoInt64 KoString::IndexOf(KoInt64 start, const char* pattern) const {
    return Traced(
        "KoString", "IndexOf",
        [&] {
            Widened p(pattern);
            return Search(*this, start, p.Data(), p.Size());
        },
        Arg("KoInt64", start), Arg("KoChar*", pattern));
}

KoInt64 KoString::IndexOf(KoInt64 start, const KoWChar* pattern) const {
    return Traced(
        "KoString", "IndexOf", [&] { return Search(*this, start, pattern, Len(pattern)); },
        Arg("KoInt64", start), Arg("KoWChar*", pattern));
}

KoInt64 KoString::IndexOf(KoInt64 start, KoWChar unit) const {
    // The unit's own storage serves as a 2-byte pattern. That works because ko_types.h insists on
    // a little-endian machine, where it has the byte order of the text.
    return Traced(
        "KoString", "IndexOf", [&] { return Search(*this, start, &unit, 2); },
        Arg("KoInt64", start), Arg("KoWChar", unit));
}

KoInt64 KoString::IndexOf(KoInt64 start, char unit) const {
    return Traced(
        "KoString", "IndexOf",
        [&] {
            KoWChar wide;
            // A char outside ASCII yields a null pattern and so -1, with no look at start.
            return Search(*this, start, UnitOf(unit, wide), 2);
        },
        Arg("KoInt64", start), Arg("KoChar", unit));
}

// A null pattern gives false and an empty one true. StartsWith and EndWith differ: for them a null
// argument matches.
bool KoString::Contains(KoString* pattern) const { return IndexOf(0, pattern) >= 0; }
bool KoString::Contains(const char* pattern) const { return IndexOf(0, pattern) >= 0; }
bool KoString::Contains(const KoWChar* pattern) const { return IndexOf(0, pattern) >= 0; }
bool KoString::Contains(KoWChar unit) const { return IndexOf(0, unit) >= 0; }
bool KoString::Contains(char unit) const { return IndexOf(0, unit) >= 0; }

bool KoString::StartsWith(KoString* prefix) const { return StartsWith(prefix, false); }
bool KoString::StartsWith(const KoWChar* prefix) const { return StartsWith(prefix, false); }
bool KoString::StartsWith(const char* prefix) const { return StartsWith(prefix, false); }
bool KoString::EndWith(KoString* suffix) const { return EndWith(suffix, false); }
bool KoString::EndWith(const KoWChar* suffix) const { return EndWith(suffix, false); }
bool KoString::EndWith(const char* suffix) const { return EndWith(suffix, false); }

bool KoString::StartsWith(KoString* prefix, bool ignoreCase) const {
    return Affix(*this, prefix ? prefix->GetPointer() : nullptr, prefix ? prefix->GetSize() : 0,
                 false, ignoreCase);
}

bool KoString::StartsWith(const KoWChar* prefix, bool ignoreCase) const {
    return Affix(*this, prefix, Len(prefix), false, ignoreCase);
}

bool KoString::StartsWith(const char* prefix, bool ignoreCase) const {
    // Answers a null prefix before any temporary string is made.
    if (!prefix) return true;
    return Traced(
        "KoString", "StartsWith",
        [&] {
            Widened p(prefix);
            return Affix(*this, p.Data(), p.Size(), false, ignoreCase);
        },
        Arg("KoChar*", prefix), Arg("KoBool", ignoreCase));
}

bool KoString::EndWith(KoString* suffix, bool ignoreCase) const {
    return Affix(*this, suffix ? suffix->GetPointer() : nullptr, suffix ? suffix->GetSize() : 0,
                 true, ignoreCase);
}

bool KoString::EndWith(const KoWChar* suffix, bool ignoreCase) const {
    return Affix(*this, suffix, Len(suffix), true, ignoreCase);
}

bool KoString::EndWith(const char* suffix, bool ignoreCase) const {
    if (!suffix) return true;
    return Traced(
        "KoString", "EndWith",
        [&] {
            Widened p(suffix);
            return Affix(*this, p.Data(), p.Size(), true, ignoreCase);
        },
        Arg("KoChar*", suffix), Arg("KoBool", ignoreCase));
}

// Replacing

KoString* KoString::Replace(KoString* old, KoString* with) const {
    // Read once up front, so the search and the traced arguments use the same pointers and sizes.
    const void* o = old ? old->GetPointer() : nullptr;
    const void* w = with ? with->GetPointer() : nullptr;
    KoInt64 on = old ? old->GetSize() : 0, wn = with ? with->GetSize() : 0;
    return Traced(
        "KoString", "Replace",
        [&] {
            KoString* result = KoStringFactory::CreateString();
            try {
                result->SetReplaced(*this, o, on, w, wn);
            } catch (KoException*) {
                KoStringFactory::Recycle(&result);
                throw;
            }
            return result;
        },
        ArgBytes("KoString*", o, on), ArgBytes("KoString*", w, wn));
}

KoString* KoString::Replace(const KoWChar* old, const KoWChar* with) const {
    return Traced(
        "KoString", "Replace",
        [&] {
            KoString* result = KoStringFactory::CreateString();
            try {
                result->SetReplaced(*this, old, Len(old), with, Len(with));
            } catch (KoException*) {
                KoStringFactory::Recycle(&result);
                throw;
            }
            return result;
        },
        Arg("KoWChar*", old), Arg("KoWChar*", with));
}

KoString* KoString::Replace(const char* old, const char* with) const {
    return Traced(
        "KoString", "Replace",
        [&] {
            // If the second conversion throws, unwinding recycles the first. Get passes a null on
            // as null, so a null old gives a plain copy and a null replacement deletes the
            // matches.
            Widened o(old), w(with);
            return Replace(o.Get(), w.Get());
        },
        Arg("KoChar*", old), Arg("KoChar*", with));
}

void KoString::ReplaceThis(KoString* old, KoString* with) {
    // Either argument may be this string. Its pointer and size are taken before SetReplaced
    // changes the block, which stays alive until the result is written.
    const void* o = old ? old->GetPointer() : nullptr;
    const void* w = with ? with->GetPointer() : nullptr;
    KoInt64 on = old ? old->GetSize() : 0, wn = with ? with->GetSize() : 0;
    Traced(
        "KoString", "Replace", [&] { SetReplaced(*this, o, on, w, wn); },
        ArgBytes("KoString*", o, on), ArgBytes("KoString*", w, wn));
}

void KoString::ReplaceThis(const KoWChar* old, const KoWChar* with) {
    Traced(
        "KoString", "Replace", [&] { SetReplaced(*this, old, Len(old), with, Len(with)); },
        Arg("KoWChar*", old), Arg("KoWChar*", with));
}

void KoString::ReplaceThis(const char* old, const char* with) {
    Traced(
        "KoString", "Replace",
        [&] {
            Widened o(old), w(with);
            SetReplaced(*this, o.Data(), o.Size(), w.Data(), w.Size());
        },
        Arg("KoChar*", old), Arg("KoChar*", with));
}

// Cutting

namespace {
// start + len is never formed, so a huge len cannot wrap past the check.
void CheckRange(KoInt64 start, KoInt64 len, KoInt64 length) {
    // The subtraction is reached only when start <= length, so it cannot go negative. With length
    // 5 and start 3 at most 2 units are left, and a larger len throws; start 5 with len 0 passes.
    if (start < 0 || len < 0 || start > length || len > length - start)
        Fail(KoExceptionCode::ArgumentOutOfRange);
}

// The units kept by a trim, as [first, last).
std::pair<KoInt64, KoInt64> TrimRange(const KoString& s) {
    const KoByte* p = Bytes(s);
    // "  ab " gives {2, 4}. In text of white space alone first runs up to last, the second loop
    // has nothing to do and the range is empty.
    KoInt64 first = 0, last = s.GetLength();
    while (first < last && IsTrimmed(UnitAt(p, first))) first++;
    while (last > first && IsTrimmed(UnitAt(p, last - 1))) last--;
    return {first, last};
}
}  // namespace

KoString* KoString::SubString(KoInt64 start, KoInt64 len) const {
    return Traced(
        "KoString", "SubString",
        [&] {
            CheckRange(start, len, GetLength());
            // Units become bytes only after the check, so the doubling cannot overflow.
            return CopyBytes(2 * start, 2 * len);
        },
        Arg("KoInt64", start), Arg("KoInt64", len));
}

void KoString::SubStringThis(KoInt64 start, KoInt64 len) {
    Traced(
        "KoString", "SubStringThis",
        [&] {
            CheckRange(start, len, GetLength());
            CutThis(2 * start, 2 * len);
        },
        Arg("KoInt64", start), Arg("KoInt64", len));
}

KoString* KoString::Trim() const {
    return Traced("KoString", "Trim", [&] {
        // Empty text records an error code but does not throw; the caller still gets an empty
        // string. Text made only of white space records nothing here.
        if (GetSize() == 0) KoLastError = static_cast<KoInt32>(KoExceptionCode::ArgumentOutOfRange);
        auto [first, last] = TrimRange(*this);
        return CopyBytes(2 * first, 2 * (last - first));
    });
}

void KoString::TrimThis() {
    if (GetSize() == 0) KoLastError = static_cast<KoInt32>(KoExceptionCode::ArgumentOutOfRange);
    auto [first, last] = TrimRange(*this);
    CutThis(2 * first, 2 * (last - first));
}

// Splitting

KoStringCollection* KoString::Split(KoWChar separator) const {
    // A zero separator means none: it is passed as null and the whole text comes back as one
    // piece, where its address would split at zero units.
    return Traced(
        "KoString", "Split", [&] { return SplitBy(separator ? &separator : nullptr, 2); },
        Arg("KoWChar", separator));
}

KoStringCollection* KoString::Split(const char* separator) const {
    return Traced(
        "KoString", "Split",
        [&] {
            Widened s(separator);
            return SplitBy(s.Data(), s.Size());
        },
        Arg("KoChar*", separator));
}

KoStringCollection* KoString::Split(const KoWChar* separator) const {
    return Traced(
        "KoString", "Split", [&] { return SplitBy(separator, Len(separator)); },
        Arg("KoWChar*", separator));
}

KoStringCollection* KoString::Split(KoString* separator) const {
    return Traced(
        "KoString", "Split",
        [&] {
            return SplitBy(separator ? separator->GetPointer() : nullptr,
                           separator ? separator->GetSize() : 0);
        },
        Arg("KoString*", separator));
}

// Number text: failures trace the value's bytes.

void KoString::AddNumber(bool front, const char* type, const void* value, KoInt64 size,
                         const KoWChar* units, KoInt64 bytes) {
    // Both appending and prepending end in one InsertText, at Front or at the current end. value
    // points to the caller's number and serves the trace alone; the text comes from units.
    Traced(
        "KoString", front ? "Prepend" : "Append",
        [&] { InsertText(front ? Front : GetSize(), Wide, units, bytes); },
        ArgBytes(type, value, size));
}

void KoString::Append(KoInt32 value) {
    NumberText t = Integer(value);
    AddNumber(false, "KoInt32", &value, sizeof value, t.units, t.bytes);
}

void KoString::Append(KoUInt32 value) {
    // The 32-bit value widens without a sign, so 4294967295 stays positive and takes 10 units, 20
    // bytes.
    NumberText t = Integer(value);
    AddNumber(false, "KoUInt32", &value, sizeof value, t.units, t.bytes);
}

void KoString::Append(KoInt64 value) {
    NumberText t = Integer(value);
    AddNumber(false, "KoInt64", &value, sizeof value, t.units, t.bytes);
}

void KoString::Append(KoUInt64 value) {
    NumberText t = Integer(static_cast<KoInt64>(value));
    AddNumber(false, "KoUInt64", &value, sizeof value, t.units, t.bytes);
}

void KoString::Append(KoFloat value) {
    // Widening float to double is exact. The trace still gets the 4 bytes of the float itself.
    NumberText t = Fraction(value, 0);
    AddNumber(false, "KoFloat", &value, sizeof value, t.units, t.bytes);
}

void KoString::Append(KoDouble value) {
    NumberText t = Fraction(value, 0);
    AddNumber(false, "KoDouble", &value, sizeof value, t.units, t.bytes);
}

void KoString::Prepend(KoInt32 value) {
    NumberText t = Integer(value);
    AddNumber(true, "KoInt32", &value, sizeof value, t.units, t.bytes);
}

void KoString::Prepend(KoUInt32 value) {
    NumberText t = Integer(value);
    AddNumber(true, "KoUInt32", &value, sizeof value, t.units, t.bytes);
}

void KoString::Prepend(KoInt64 value) {
    NumberText t = Integer(value);
    AddNumber(true, "KoInt64", &value, sizeof value, t.units, t.bytes);
}

void KoString::Prepend(KoUInt64 value) {
    NumberText t = Integer(static_cast<KoInt64>(value));
    AddNumber(true, "KoUInt64", &value, sizeof value, t.units, t.bytes);
}

void KoString::Prepend(KoFloat value) {
    // Passes 6 digits where Append asks for automatic precision, so the same number may read
    // differently at the front and at the end.
    NumberText t = Fraction(value, 6);
    AddNumber(true, "KoFloat", &value, sizeof value, t.units, t.bytes);
}

void KoString::Prepend(KoDouble value) {
    // As with float, the precision is fixed here, at 12 digits.
    NumberText t = Fraction(value, 12);
    AddNumber(true, "KoDouble", &value, sizeof value, t.units, t.bytes);
}

// Static tests

bool KoString::IsNullOrEmpty(KoString* text) { return !text || text->GetSize() == 0; }

bool KoString::IsNullOrWhiteSpace(KoString* text) {
    if (!text) return true;
    const KoByte* p = Bytes(*text);
    // Empty text skips the loop and counts as white space; the first unit outside the trimmed set
    // ends the search.
    for (KoInt64 i = 0; i < text->GetLength(); i++)
        if (!IsTrimmed(UnitAt(p, i))) return false;
    return true;
}

bool KoString::IsNumberic(KoString* text) {
    // Only null or empty text records an error code; text refused further down just gives false.
    if (!text || text->GetLength() == 0) {
        KoLastError = static_cast<KoInt32>(KoExceptionCode::ArgumentOutOfRange);
        return false;
    }
    const KoByte* p = Bytes(*text);
    KoInt64 n = text->GetLength();
    auto unit = [&](KoInt64 i) { return UnitAt(p, i); };
    auto digit = [](KoUInt32 u) { return u >= '0' && u <= '9'; };
    // The prefix needs a lower-case x and no sign: "0X1F" and "-0x1F" take the decimal path and
    // fail at the letter.
    if (n >= 2 && unit(0) == '0' && unit(1) == 'x') {
        for (KoInt64 i = 2; i < n; i++) {
            // Folding lets both cases of A to F pass: 'F' is tested as 'f', and digits are
            // unchanged by it.
            KoUInt32 u = Fold(unit(i));
            if (!digit(u) && !(u >= 'a' && u <= 'f')) return false;
        }
        return true;
    }
    // Checks characters without computing a value, so size is no limit. A minus is skipped only in
    // front; a plus sign, a space or an exponent gives false.
    for (KoInt64 i = unit(0) == '-' ? 1 : 0; i < n; i++)
        if (!digit(unit(i)) && unit(i) != '.') return false;
    return true;
}
