// The converter core. Narrow text is UTF-8 here and the library converts it itself, so
// nothing depends on the process locale.

#include "korva/core/ko_encoding.h"

#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "korva/core/ko_encoding_internal.h"

// Converts text between UTF-8, UTF-16 and UTF-32 buffers, measures the room needed when the target
// is null, and checks UTF-8 for well-formedness. Both converting entry points call ConvertAny,
// which turns away unknown types and tries a direct converter first; a pair without one is
// converted into a temporary UTF-16LE buffer and from there to the target. Apart from the plain
// copy between equal types, a converter stops before the first character that does not fit, so the
// target never ends in half a character. Results are byte counts of output, and no state is kept
// between calls.
const KoInt64 KoEncodingType::ANSI = 0x2010100;
const KoInt64 KoEncodingType::UTF16LE = 0x2010200;
const KoInt64 KoEncodingType::UTF16BE = 0x2010300;
const KoInt64 KoEncodingType::UTF8 = 0x2010400;
const KoInt64 KoEncodingType::UTF32LE = 0x2010500;
const KoInt64 KoEncodingType::UTF32BE = 0x2010600;

namespace {

// Stands in for whatever cannot be decoded. It takes 3 bytes in UTF-8 and one unit in UTF-16, and
// the measuring loops rely on those sizes.
constexpr KoUInt32 kReplacement = 0xFFFD;
constexpr KoUInt32 kBom = 0xFEFF;

// Output cursor. A null base only counts, so measuring and writing share one code path.
class Sink {
public:
    // A negative capacity counts as 0. With a null base the given capacity is ignored and the
    // limit is the largest KoInt64, so that measuring does not stop early.
    Sink(void* base, KoInt64 capacity)
        : base_(static_cast<KoByte*>(base)),
          capacity_(base ? (capacity > 0 ? capacity : 0) : std::numeric_limits<KoInt64>::max()) {}

    // Writes the whole character or nothing: a partial character would corrupt the text.
    bool Put(const KoByte* bytes, KoInt64 n) {
        // Compared by subtraction because count_ never exceeds capacity_; count_ + n could
        // overflow when the capacity is the 64-bit maximum.
        if (capacity_ - count_ < n) return false;
        if (base_ && n > 0) std::memcpy(base_ + count_, bytes, static_cast<size_t>(n));
        count_ += n;
        return true;
    }

    // Picks the shortest form by range and returns false, with nothing written, when it does not
    // fit. U+20AC takes the three-byte branch and gives E2 82 AC. The caller must already have
    // replaced surrogates and values above 0x10FFFF, since they are not checked here.
    bool PutUtf8(KoUInt32 cp) {
        KoByte b[4];
        if (cp < 0x80) {
            b[0] = static_cast<KoByte>(cp);
            return Put(b, 1);
        }
        if (cp < 0x800) {
            b[0] = static_cast<KoByte>(0xC0 | (cp >> 6));
            b[1] = static_cast<KoByte>(0x80 | (cp & 0x3F));
            return Put(b, 2);
        }
        if (cp < 0x10000) {
            b[0] = static_cast<KoByte>(0xE0 | (cp >> 12));
            b[1] = static_cast<KoByte>(0x80 | ((cp >> 6) & 0x3F));
            b[2] = static_cast<KoByte>(0x80 | (cp & 0x3F));
            return Put(b, 3);
        }
        b[0] = static_cast<KoByte>(0xF0 | (cp >> 18));
        b[1] = static_cast<KoByte>(0x80 | ((cp >> 12) & 0x3F));
        b[2] = static_cast<KoByte>(0x80 | ((cp >> 6) & 0x3F));
        b[3] = static_cast<KoByte>(0x80 | (cp & 0x3F));
        return Put(b, 4);
    }

    // Writes low byte first. Above 0xFFFF the value less 0x10000 is split into two 10-bit halves:
    // U+1F600 leaves 0xF600, whose halves 0x3D and 0x200 give D83D DE00, stored as 3D D8 00 DE.
    // Both units go through one Put, so a pair is never split.
    bool PutUtf16(KoUInt32 cp) {
        KoByte b[4];
        if (cp < 0x10000) {
            b[0] = static_cast<KoByte>(cp);
            b[1] = static_cast<KoByte>(cp >> 8);
            return Put(b, 2);
        }
        KoUInt32 v = cp - 0x10000;
        KoUInt32 hi = 0xD800 | (v >> 10);
        KoUInt32 lo = 0xDC00 | (v & 0x3FF);
        b[0] = static_cast<KoByte>(hi);
        b[1] = static_cast<KoByte>(hi >> 8);
        b[2] = static_cast<KoByte>(lo);
        b[3] = static_cast<KoByte>(lo >> 8);
        return Put(b, 4);
    }

    bool PutUtf32(KoUInt32 cp) {
        KoByte b[4] = {static_cast<KoByte>(cp), static_cast<KoByte>(cp >> 8),
                       static_cast<KoByte>(cp >> 16), static_cast<KoByte>(cp >> 24)};
        return Put(b, 4);
    }

    KoInt64 Count() const { return count_; }

private:
    // Borrowed from the caller and never freed; null means count only.
    KoByte* base_;
    KoInt64 capacity_;
    // Bytes accepted so far, which is also the offset of the next write.
    KoInt64 count_ = 0;
};

bool IsHigh(KoUInt32 u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(KoUInt32 u) { return u >= 0xDC00 && u <= 0xDFFF; }
bool IsSurrogate(KoUInt32 u) { return u >= 0xD800 && u <= 0xDFFF; }

// Sources may sit at any address, so units are assembled from bytes.
KoUInt32 Unit16(const KoByte* s, KoInt64 i) {
    return static_cast<KoUInt32>(s[2 * i]) | (static_cast<KoUInt32>(s[2 * i + 1]) << 8);
}
// Takes a unit index, not a byte offset, and reads little-endian on every host; the caller must
// make sure that all four bytes exist.
KoUInt32 Unit32(const KoByte* s, KoInt64 i) {
    const KoByte* p = s + 4 * i;
    return static_cast<KoUInt32>(p[0]) | (static_cast<KoUInt32>(p[1]) << 8) |
           (static_cast<KoUInt32>(p[2]) << 16) | (static_cast<KoUInt32>(p[3]) << 24);
}

// Truncated means that the bytes seen so far fit a sequence but the source ended; IllFormed means
// that a byte is wrong whatever may follow. Only the first can be cured by more input.
enum class Utf8Step { Ok, IllFormed, Truncated };

// One sequence at s[i] per the Unicode well-formedness table, which rules out overlong
// forms, surrogates and values above U+10FFFF without further checks. An ill-formed or cut
// sequence gives in len its maximal subpart (the lead and the continuation bytes that fit
// it, at least 1), which becomes one U+FFFD.
Utf8Step DecodeUtf8(const KoByte* s, KoInt64 n, KoInt64 i, KoUInt32* cp, int* len) {
    KoUInt32 b0 = s[i];
    if (b0 < 0x80) {
        *cp = b0;
        *len = 1;
        return Utf8Step::Ok;
    }
    int need;
    // The allowed range of the first continuation byte. The narrowed cases below keep out overlong
    // forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4). ED A0 80 therefore fails at
    // A0 with length 1, and the two stray bytes after it fail on their own, giving three
    // replacements.
    KoUInt32 lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        *len = 1;
        // Reached by 80..C1 and F5..FF: stray continuation bytes, leads that could only begin
        // overlong forms, and leads beyond the Unicode range.
        return Utf8Step::IllFormed;
    }
    // Keeps the payload bits of the lead, one fewer for each continuation byte. For E2 82 AC the
    // mask is 0x0F and v goes 0x2, 0x82, 0x20AC.
    KoUInt32 v = b0 & (0x3F >> need);
    for (int k = 1; k <= need; ++k) {
        *len = k;
        // The length is set before this test, so a cut sequence reports the bytes that are
        // present: E2 82 at the end of the source gives Truncated with length 2, and in a whole
        // text becomes one replacement, not two.
        if (i + k >= n) return Utf8Step::Truncated;
        KoUInt32 b = s[i + k];
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return Utf8Step::IllFormed;
        v = (v << 6) | (b & 0x3F);
    }
    *cp = v;
    *len = need + 1;
    return Utf8Step::Ok;
}

// A sequence cut off by the end of the source stops a stream's conversion (the rest may
// come with the next chunk); in a whole text it is ill-formed.
Utf8Step CutSequence(bool whole) { return whole ? Utf8Step::IllFormed : Utf8Step::Truncated; }

// The generic loop from UTF-8: put encodes one code point into out and returns false when there is
// no room. The position moves on only after a successful put. The result counts output bytes and
// does not tell how much of the source was used.
template <typename PutFn>
KoInt64 FromUtf8(const KoByte* s, KoInt64 n, bool whole, Sink& out, PutFn put) {
    KoInt64 i = 0;
    while (i < n) {
        KoUInt32 cp = 0;
        int len = 0;
        Utf8Step step = DecodeUtf8(s, n, i, &cp, &len);
        if (step == Utf8Step::Truncated) step = CutSequence(whole);
        if (step == Utf8Step::Truncated) break;
        if (step == Utf8Step::IllFormed) cp = kReplacement;
        if (!put(out, cp)) break;
        i += len;
    }
    return out.Count();
}

// The two hot pairs (UTF-8 <-> UTF-16LE) have their own loops: text is mostly ASCII, which
// goes through eight at a time, and the measuring pass does no writing at all. They give
// exactly what the generic character-at-a-time path gives.

constexpr bool kLittle = std::endian::native == std::endian::little;
// The top bit of each byte. The mask is the same in either byte order, so AsciiBytes needs no
// endian test, unlike the UTF-16 helpers.
constexpr KoUInt64 kHigh8 = 0x8080808080808080ull;
constexpr KoUInt64 kHigh16 = 0xFF80FF80FF80FF80ull;  // a unit of 0x80 or more, little-endian

// The copy through memcpy allows any address; the caller guarantees 8 readable bytes.
KoUInt64 Load64(const KoByte* p) {
    KoUInt64 w;
    std::memcpy(&w, p, 8);
    return w;
}

// Leading bytes below 0x80 in s[0..lim).
KoInt64 AsciiBytes(const KoByte* s, KoInt64 lim) {
    // Goes by eights until a block holds a byte of 0x80 or more, then by single bytes, which finds
    // the exact end of the run inside that block or in the tail. Nothing at or past lim is read.
    KoInt64 k = 0;
    for (; k + 8 <= lim; k += 8)
        if (Load64(s + k) & kHigh8) break;
    while (k < lim && s[k] < 0x80) ++k;
    return k;
}

// Leading units below 0x80 in units [0..lim) of s.
KoInt64 AsciiUnits(const KoByte* s, KoInt64 lim) {
    KoInt64 k = 0;
    if constexpr (kLittle) {
        // A block of four units is 8 bytes. On a big-endian host the mask would test the wrong
        // halves, so only the unit loop below runs there.
        for (; k + 4 <= lim; k += 4)
            if (Load64(s + 2 * k) & kHigh16) break;
    }
    while (k < lim && Unit16(s, k) < 0x80) ++k;
    return k;
}

// k ASCII bytes widened to UTF-16LE units.
void WidenAscii(const KoByte* s, KoByte* t, KoInt64 k) {
    KoInt64 j = 0;
    if constexpr (kLittle) {
        for (; j + 8 <= k; j += 8) {
            // Each half of the word is spread in two steps, first to pairs of bytes and then to
            // single ones. The bytes 61 62 63 64 load as 0x64636261, become 0x0000646300006261 and
            // then 0x0064006300620061, which is four units in little-endian memory.
            KoUInt64 w = Load64(s + j);
            KoUInt64 lo = w & 0xFFFFFFFFull, hi = w >> 32;
            lo = (lo | (lo << 16)) & 0x0000FFFF0000FFFFull;
            lo = (lo | (lo << 8)) & 0x00FF00FF00FF00FFull;
            hi = (hi | (hi << 16)) & 0x0000FFFF0000FFFFull;
            hi = (hi | (hi << 8)) & 0x00FF00FF00FF00FFull;
            std::memcpy(t + 2 * j, &lo, 8);
            std::memcpy(t + 2 * j + 8, &hi, 8);
        }
    }
    for (; j < k; ++j) {
        t[2 * j] = s[j];
        t[2 * j + 1] = 0;
    }
}

// k ASCII UTF-16LE units narrowed to bytes.
void NarrowAscii(const KoByte* s, KoByte* t, KoInt64 k) {
    KoInt64 j = 0;
    if constexpr (kLittle) {
        for (; j + 4 <= k; j += 4) {
            // The reverse of the widening: 0x0064006300620061 packs to 0x0000646300006261 and then
            // to 0x64636261. This holds only while every high byte is 0, so the run must have been
            // checked by AsciiUnits first.
            KoUInt64 w = Load64(s + 2 * j);
            w = (w | (w >> 8)) & 0x0000FFFF0000FFFFull;
            w = (w | (w >> 16)) & 0xFFFFFFFFull;
            auto v = static_cast<KoUInt32>(w);
            std::memcpy(t + j, &v, 4);
        }
    }
    for (; j < k; ++j) t[j] = s[2 * j];
}

void Store16(KoByte* t, KoUInt32 u) {
    t[0] = static_cast<KoByte>(u);
    t[1] = static_cast<KoByte>(u >> 8);
}

// UTF-8 to UTF-16LE; a null target measures.
KoInt64 Utf8ToUtf16(const KoByte* s, KoInt64 n, bool whole, KoByte* t, KoInt64 capacity) {
    // i is the read position in source bytes and o the output size in bytes, whether or not
    // anything is written.
    KoInt64 i = 0, o = 0;
    if (!t) {
        while (i < n) {
            KoInt64 k = AsciiBytes(s + i, n - i);
            i += k;
            o += 2 * k;
            if (i >= n) break;
            KoUInt32 cp = 0;
            int len = 0;
            Utf8Step step = DecodeUtf8(s, n, i, &cp, &len);
            if (step == Utf8Step::Truncated) step = CutSequence(whole);
            if (step == Utf8Step::Truncated) break;
            // A four-byte sequence becomes a surrogate pair; everything else, a replacement
            // included, takes one unit. This has to match the writing loop below, or a buffer
            // sized by the measuring pass would not fit.
            o += step == Utf8Step::Ok && len == 4 ? 4 : 2;
            i += len;
        }
        return o;
    }
    if (capacity < 0) capacity = 0;
    while (i < n) {
        // Room in whole units, so an odd last byte of the capacity stays unused. Limiting the
        // ASCII scan by it keeps WidenAscii inside the target.
        KoInt64 room = (capacity - o) / 2;
        KoInt64 k = AsciiBytes(s + i, n - i < room ? n - i : room);
        WidenAscii(s + i, t + o, k);
        i += k;
        o += 2 * k;
        // Every character takes at least one unit.
        if (i >= n || capacity - o < 2) break;
        KoUInt32 cp = 0;
        int len = 0;
        Utf8Step step = DecodeUtf8(s, n, i, &cp, &len);
        if (step == Utf8Step::Truncated) step = CutSequence(whole);
        if (step == Utf8Step::Truncated) break;
        if (step == Utf8Step::IllFormed) cp = kReplacement;
        if (cp < 0x10000) {
            Store16(t + o, cp);
            o += 2;
        } else {
            // With room for only one unit the pair is left out altogether and conversion ends
            // here, even if a shorter character follows.
            if (capacity - o < 4) break;
            KoUInt32 v = cp - 0x10000;
            Store16(t + o, 0xD800 | (v >> 10));
            Store16(t + o + 2, 0xDC00 | (v & 0x3FF));
            o += 4;
        }
        i += len;
    }
    return o;
}

// UTF-16LE to UTF-8; a null target measures. A lone surrogate becomes U+FFFD: a 3-byte
// surrogate encoding is not UTF-8, and readers would reject it.
KoInt64 Utf16ToUtf8(const KoByte* s, KoInt64 n, KoByte* t, KoInt64 capacity, bool skipBom) {
    // An odd last byte is not a unit and is ignored.
    KoInt64 units = n / 2;
    KoInt64 i = 0, o = 0;
    // Drops only a mark in the first unit, and does so before the passes split, so the measured
    // and the written size agree. ConvertDirect asks for this only when the target is ANSI.
    if (skipBom && units > 0 && Unit16(s, 0) == kBom) i = 1;
    if (!t) {
        while (i < units) {
            KoInt64 k = AsciiUnits(s + 2 * i, units - i);
            i += k;
            o += k;
            if (i >= units) break;
            KoUInt32 u = Unit16(s, i);
            // The ASCII run has ended, so u is at least 0x80 and two bytes is the least it can
            // take.
            if (u < 0x800) {
                o += 2;
            } else if (IsHigh(u) && i + 1 < units && IsLow(Unit16(s, i + 1))) {
                o += 4;
                // A pair uses two units; this steps over the second, and the common increment
                // below steps over the other.
                ++i;
            } else {
                // Covers the rest of the 16-bit range and lone surrogates alike, since the
                // replacement written for those also takes three bytes.
                o += 3;
            }
            ++i;
        }
        return o;
    }
    if (capacity < 0) capacity = 0;
    while (i < units) {
        KoInt64 room = capacity - o;
        // An ASCII unit gives one byte, so the remaining capacity in bytes is also the limit in
        // units.
        KoInt64 k = AsciiUnits(s + 2 * i, units - i < room ? units - i : room);
        NarrowAscii(s + 2 * i, t + o, k);
        i += k;
        o += k;
        if (i >= units || o >= capacity) break;
        KoUInt32 u = Unit16(s, i);
        KoUInt32 cp = u;
        KoInt64 used = 1;
        if (IsHigh(u) && i + 1 < units && IsLow(Unit16(s, i + 1))) {
            // Joins the two 10-bit halves: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((u - 0xD800) << 10) + (Unit16(s, i + 1) - 0xDC00);
            used = 2;
        } else if (IsSurrogate(u)) {
            cp = kReplacement;
        }
        KoByte* p = t + o;
        if (cp < 0x800) {
            // Each branch tests its full length before the first store, and i has not moved yet,
            // so a character that does not fit leaves no trace.
            if (capacity - o < 2) break;
            p[0] = static_cast<KoByte>(0xC0 | (cp >> 6));
            p[1] = static_cast<KoByte>(0x80 | (cp & 0x3F));
            o += 2;
        } else if (cp < 0x10000) {
            if (capacity - o < 3) break;
            p[0] = static_cast<KoByte>(0xE0 | (cp >> 12));
            p[1] = static_cast<KoByte>(0x80 | ((cp >> 6) & 0x3F));
            p[2] = static_cast<KoByte>(0x80 | (cp & 0x3F));
            o += 3;
        } else {
            if (capacity - o < 4) break;
            p[0] = static_cast<KoByte>(0xF0 | (cp >> 18));
            p[1] = static_cast<KoByte>(0x80 | ((cp >> 12) & 0x3F));
            p[2] = static_cast<KoByte>(0x80 | ((cp >> 6) & 0x3F));
            p[3] = static_cast<KoByte>(0x80 | (cp & 0x3F));
            o += 4;
        }
        i += used;
    }
    return o;
}

KoInt64 Utf16ToUtf32(const KoByte* s, KoInt64 n, Sink& out) {
    KoInt64 units = n / 2;
    KoInt64 i = 0;
    while (i < units) {
        KoUInt32 u = Unit16(s, i);
        KoInt64 used = 1;
        KoUInt32 cp = u;
        if (IsHigh(u)) {
            // The low half may arrive with the next chunk.
            if (i + 1 >= units) break;
            KoUInt32 next = Unit16(s, i + 1);
            if (IsLow(next)) {
                cp = 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00);
                used = 2;
            }
        }
        if (!out.PutUtf32(cp)) break;
        i += used;
    }
    return out.Count();
}

// Every unit is a whole character here, so one bad value costs one replacement and the loop
// carries on. Up to three bytes left over at the end are ignored.
template <typename PutFn>
KoInt64 FromUtf32(const KoByte* s, KoInt64 n, Sink& out, PutFn put) {
    KoInt64 units = n / 4;
    for (KoInt64 i = 0; i < units; ++i) {
        KoUInt32 cp = Unit32(s, i);
        if (cp > 0x10FFFF || IsSurrogate(cp)) cp = kReplacement;
        if (!put(out, cp)) break;
    }
    return out.Count();
}

// Swaps each unit; a surrogate pair is written whole or not at all, like every character.
KoInt64 SwapUtf16(const KoByte* s, KoInt64 n, bool sourceBigEndian, Sink& out) {
    KoInt64 units = n / 2;
    // Reads a unit in the source's own byte order. Only the pair test needs the value; the swap
    // itself is the same in both directions.
    auto unit = [&](KoInt64 i) -> KoUInt32 {
        const KoByte* p = s + 2 * i;
        return sourceBigEndian ? (KoUInt32{p[0]} << 8) | p[1] : (KoUInt32{p[1]} << 8) | p[0];
    };
    KoInt64 i = 0;
    while (i < units) {
        // An unpaired surrogate counts as a single unit and is swapped as it stands, without a
        // replacement.
        KoInt64 used = (IsHigh(unit(i)) && i + 1 < units && IsLow(unit(i + 1))) ? 2 : 1;
        KoByte b[4];
        for (KoInt64 k = 0; k < used; ++k) {
            b[2 * k] = s[2 * (i + k) + 1];
            b[2 * k + 1] = s[2 * (i + k)];
        }
        if (!out.Put(b, 2 * used)) break;
        i += used;
    }
    return out.Count();
}

// The types ConvertAny accepts on either side; for any other value it returns -1.
bool IsKnown(KoInt64 type) {
    return type == KoEncodingType::ANSI || type == KoEncodingType::UTF16LE ||
           type == KoEncodingType::UTF16BE || type == KoEncodingType::UTF8 ||
           type == KoEncodingType::UTF32LE;
}

// Both names share the same decoder and encoder; they differ only in the leading mark, which is
// dropped on the way from UTF-16LE to ANSI.
bool IsUtf8Like(KoInt64 type) {
    return type == KoEncodingType::UTF8 || type == KoEncodingType::ANSI;
}

// The converters that exist without a detour; -2 when the pair has none.
KoInt64 ConvertDirect(KoInt64 sourceType, const KoByte* s, KoInt64 n, bool whole,
                      KoInt64 targetType, void* target, KoInt64 targetBytes) {
    Sink out(target, targetBytes);
    // Tested first, so equal types are copied without any decoding and ill-formed input comes
    // through unchanged.
    if (sourceType == targetType) {
        // A plain copy may cut a character; the caller asked for raw bytes.
        KoInt64 k = n;
        // Cut to size before the call because Put refuses outright what does not fit whole. A null
        // target skips this and measures the full n.
        if (target && k > targetBytes) k = targetBytes > 0 ? targetBytes : 0;
        out.Put(s, k);
        return out.Count();
    }
    const KoInt64 LE16 = KoEncodingType::UTF16LE;
    const KoInt64 BE16 = KoEncodingType::UTF16BE;
    const KoInt64 LE32 = KoEncodingType::UTF32LE;
    if ((sourceType == LE16 && targetType == BE16) || (sourceType == BE16 && targetType == LE16))
        return SwapUtf16(s, n, sourceType == BE16, out);
    if (IsUtf8Like(sourceType) && targetType == LE16)
        return Utf8ToUtf16(s, n, whole, static_cast<KoByte*>(target), targetBytes);
    if (IsUtf8Like(sourceType) && targetType == LE32)
        return FromUtf8(s, n, whole, out, [](Sink& o, KoUInt32 cp) { return o.PutUtf32(cp); });
    if (sourceType == LE16 && IsUtf8Like(targetType))
        return Utf16ToUtf8(s, n, static_cast<KoByte*>(target), targetBytes,
                           targetType == KoEncodingType::ANSI);
    if (sourceType == LE16 && targetType == LE32) {
        // Twice the source is enough for any input; the exact size would need a full pass.
        if (!target) return 2 * n;
        return Utf16ToUtf32(s, n, out);
    }
    if (sourceType == LE32 && targetType == KoEncodingType::UTF8)
        return FromUtf32(s, n, out, [](Sink& o, KoUInt32 cp) { return o.PutUtf8(cp); });
    if (sourceType == LE32 && targetType == LE16)
        return FromUtf32(s, n, out, [](Sink& o, KoUInt32 cp) { return o.PutUtf16(cp); });
    // Negative so that it cannot be mistaken for a size, and different from the -1 for an unknown
    // type. The target has not been touched at this point, so the caller is free to try the
    // detour.
    return -2;
}

KoInt64 ConvertAny(KoInt64 sourceType, const void* source, KoInt64 sourceBytes, bool whole,
                   KoInt64 targetType, void* target, KoInt64 targetBytes) {
    if (!IsKnown(sourceType) || !IsKnown(targetType)) return -1;
    // A negative size, or a null source with a size, counts as empty text and gives 0. A null
    // source of size 0 goes on to the converters, which read nothing from it.
    if (sourceBytes < 0 || (!source && sourceBytes != 0)) return 0;
    const KoByte* s = static_cast<const KoByte*>(source);
    KoInt64 direct =
        ConvertDirect(sourceType, s, sourceBytes, whole, targetType, target, targetBytes);
    if (direct != -2) return direct;

    // Every other pair goes through UTF-16LE, the library's own text form.
    KoInt64 middleBytes =
        ConvertDirect(sourceType, s, sourceBytes, whole, KoEncodingType::UTF16LE, nullptr, 0);
    if (middleBytes <= 0) return 0;
    std::vector<KoByte> middle;
    try {
        middle.resize(static_cast<size_t>(middleBytes));
    } catch (const std::bad_alloc&) {
        // Running out of memory gives 0, the same result as for empty text.
        return 0;
    }
    middleBytes = ConvertDirect(sourceType, s, sourceBytes, whole, KoEncodingType::UTF16LE,
                                middle.data(), middleBytes);
    return ConvertDirect(KoEncodingType::UTF16LE, middle.data(), middleBytes, whole, targetType,
                         target, targetBytes);
}

}  // namespace

// For text that arrives in chunks: a UTF-8 sequence cut off at the end is left unconverted. The
// bytes 41 E2 82 give 2 bytes of UTF-16LE here and 4 from ConvertWhole, which adds a replacement.
KoInt64 KoEncoding::Convert(KoInt64 sourceType, const void* source, KoInt64 sourceBytes,
                            KoInt64 targetType, void* target, KoInt64 targetBytes) {
    return ConvertAny(sourceType, source, sourceBytes, false, targetType, target, targetBytes);
}

KoInt64 korva::ConvertWhole(KoInt64 sourceType, const void* source, KoInt64 sourceBytes,
                            KoInt64 targetType, void* target, KoInt64 targetBytes) {
    return ConvertAny(sourceType, source, sourceBytes, true, targetType, target, targetBytes);
}

// Checks and narrows in one pass and returns how many units were done, which is where the caller
// has to take over. There is no capacity argument: the target must have room for as many bytes as
// there are units.
KoInt64 korva::Utf16NarrowAsciiPrefix(const void* source, KoInt64 units, void* target) {
    const auto* s = static_cast<const KoByte*>(source);
    auto* t = static_cast<KoByte*>(target);
    KoInt64 j = 0;
    if constexpr (kLittle) {
        for (; j + 4 <= units; j += 4) {
            KoUInt64 w = Load64(s + 2 * j);
            // Tested before the store, so a mixed block is written by the loop below, which still
            // takes the up to three ASCII units ahead of the first other one.
            if (w & kHigh16) break;
            w = (w | (w >> 8)) & 0x0000FFFF0000FFFFull;
            w = (w | (w >> 16)) & 0xFFFFFFFFull;
            auto v = static_cast<KoUInt32>(w);
            std::memcpy(t + j, &v, 4);
        }
    }
    for (; j < units; ++j) {
        KoUInt32 u = Unit16(s, j);
        if (u >= 0x80) break;
        t[j] = static_cast<KoByte>(u);
    }
    return j;
}

bool KoEncoding::IsLegalUTF8(const void* bytes, KoInt64 len) {
    // Empty text is legal whatever the pointer; a negative length is not.
    if (len <= 0) return len == 0;
    if (!bytes) return false;
    const KoByte* s = static_cast<const KoByte*>(bytes);
    KoInt64 i = 0;
    if (len >= 3 && s[0] == 0xEF && s[1] == 0xBB && s[2] == 0xBF) i = 3;
    while (i < len) {
        i += AsciiBytes(s + i, len - i);
        if (i >= len) break;
        KoUInt32 cp = 0;
        int len1 = 0;
        // A sequence cut off by the end counts as illegal too, since the bytes are judged as a
        // complete text.
        if (DecodeUtf8(s, len, i, &cp, &len1) != Utf8Step::Ok) return false;
        i += len1;
    }
    return true;
}
