/*
 * Packs and unpacks bitmap bytes in place by adding or peeling layers that each end in a marker.
 * BitmapBitsCompress32 chains tiling or a plain end marker, then plane splitting, then run coding;
 * BitmapBitsDecompress32 rereads the last four bytes after each step to pick the next layer to
 * undo. The layer steps build their result in a Scratch block and copy it back once their checks
 * have passed, so a failed check leaves that step's input as it was. Encoders and decoders share
 * the tile walk, the plane sizes and the record tags, so both sides must change together.
 */
#include "korva/services/ko_compression.h"

#include <algorithm>

#include "korva/core/ko_exception.h"
#include "korva/core/ko_memory.h"
#include "korva/korva.h"
#include "korva/korva_internal.h"

namespace {

// A record stores its count in one byte, so this must not pass 255.
constexpr KoUInt32 SegmentMax = 225;   // bytes a run record may cover
// KindOf packs any segment longer than 8 bytes, so a literal segment adds at most 8. A pending
// literal of 223 bytes can thus reach 231 before it is written, which still fits the one-byte
// count.
constexpr KoUInt32 LiteralMax = 224;   // a pending literal is written once it passes this
constexpr KoUInt64 TrailerBytes = 12;  // the u64 length and the marker of the coded layer
// A run-coded layer can decode to more bytes than it holds, so shrinking lengths alone would not
// end the loop. Output of BitmapBitsCompress32 needs three rounds.
constexpr int LayerLimit = 16;         // layers a decoder peels before calling it a loop

// First byte of each record. For the packed kinds the tag equals the number of values in one byte:
// 2, 4 or 8. The tags are part of the stored format, so changing one makes existing data
// unreadable.
constexpr KoByte TagEnd = 0, TagLiteral = 1, TagNibbles = 2, TagPairs = 4, TagBits = 8,
                 TagRepeat = 255;

// Building the value byte by byte keeps the format little-endian on any host and needs no
// alignment of p. The casts come before the shifts so that a high top byte is not shifted into the
// sign bit of an int.
KoUInt32 ReadU32(const KoByte* p) {
    return static_cast<KoUInt32>(p[0]) | static_cast<KoUInt32>(p[1]) << 8 |
           static_cast<KoUInt32>(p[2]) << 16 | static_cast<KoUInt32>(p[3]) << 24;
}

void WriteU32(KoByte* p, KoUInt32 v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<KoByte>(v >> (8 * i));
}

KoUInt64 ReadU64(const KoByte* p) {
    return static_cast<KoUInt64>(ReadU32(p)) | static_cast<KoUInt64>(ReadU32(p + 4)) << 32;
}

void WriteU64(KoByte* p, KoUInt64 v) {
    WriteU32(p, static_cast<KoUInt32>(v));
    WriteU32(p + 4, static_cast<KoUInt32>(v >> 32));
}

// Data shorter than a marker yields 0, which equals none of the four markers, so callers need no
// length check of their own before comparing.
KoUInt32 LastMarker(const KoByte* p, KoUInt32 length) {
    return length < 4 ? 0 : ReadU32(p + length - 4);
}

[[noreturn]] void Fail(KoInt64 code) { throw KoExceptionFactory::CreateException(code); }

void Require(bool condition, KoInt64 code) {
    if (!condition) Fail(code);
}

KoByte* Bytes(void* buffer) {
    if (!buffer) Fail(KoExceptionCode::NullPointer);
    return static_cast<KoByte*>(buffer);
}

// A zeroed scratch block of the library allocator, freed with the scope.
class Scratch {
public:
    // Size 0 still asks for one byte, so empty layers get a real block and a null result can only
    // mean failure. The throw leaves the object unconstructed, so the destructor does not run on a
    // null block.
    explicit Scratch(KoUInt64 size) {
        block = static_cast<KoByte*>(KoMemory::CreateBuffer(static_cast<KoInt64>(size ? size : 1)));
        if (!block) Fail(korva::LastErrorCode());
    }
    ~Scratch() { KoMemory::RecycleBuffer(block); }
    // A copy would hand the same block to two destructors.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    KoByte* get() const { return block; }

private:
    KoByte* block;
};

// Visits the pixel indexes of a width x height rectangle in tile order: whole tiles row
// by row, then the right strip column by column, then the bottom strip column by column.
// An empty side leaves nothing to visit: the other side, up to 2^31, is never walked.
template <class F>
void ForEachInTileOrder(KoUInt64 width, KoUInt64 height, KoUInt64 tile, F&& visit) {
    if (width == 0 || height == 0) return;
    // A 10 x 9 rectangle with tile 8 gives w = 8 and h = 8: one tile of 64 pixels, a right strip
    // of 2 x 8 = 16 and a bottom strip of 10 x 1 = 10, together 90. The tile must not be 0; both
    // callers check that first.
    KoUInt64 w = width - width % tile, h = height - height % tile;
    for (KoUInt64 y0 = 0; y0 < h; y0 += tile)
        for (KoUInt64 x0 = 0; x0 < w; x0 += tile)
            for (KoUInt64 y = y0; y < y0 + tile; y++)
                for (KoUInt64 x = x0; x < x0 + tile; x++) visit(y * width + x);
    for (KoUInt64 x = w; x < width; x++)
        for (KoUInt64 y = 0; y < h; y++) visit(y * width + x);
    // The bottom strip spans the full width while the right strip stops at h, so the corner is
    // visited exactly once. When the tile is larger than both sides, w and h are 0 and this loop
    // visits everything.
    for (KoUInt64 x = 0; x < width; x++)
        for (KoUInt64 y = h; y < height; y++) visit(y * width + x);
}

// Bytes of plane p (0-based) of k planes over n bytes.
KoUInt64 PlaneSize(KoUInt64 n, KoUInt64 k, KoUInt64 p) { return n > p ? (n - p + k - 1) / k : 0; }

// The run coder's writer; the scratch it writes to is sized for the worst case.
struct RunWriter {
    KoByte* out;
    KoUInt64 at = 0;

    // The count is one byte, so to - from must stay at or below 255; RunCode's limit on pending
    // literals ensures it.
    void Literal(const KoByte* s, KoUInt64 from, KoUInt64 to) {  // [from, to)
        out[at++] = TagLiteral;
        out[at++] = static_cast<KoByte>(to - from);
        for (KoUInt64 i = from; i < to; i++) out[at++] = s[i];
    }

    // Writes tag, base and count, then the differences from the base, packed with the first value
    // in the highest bits. The base must be the segment's minimum and the range must fit the tag's
    // bit width, or differences would spill into their neighbours. A repeat needs no differences
    // and ends after three bytes.
    void Packed(KoByte tag, const KoByte* s, KoUInt64 from, KoUInt64 n, KoByte base) {
        out[at++] = tag;
        if (tag == TagRepeat) {
            out[at++] = base;
            out[at++] = static_cast<KoByte>(n);
            return;
        }
        int bits = tag == TagNibbles ? 4 : tag == TagPairs ? 2 : 1;
        int perByte = 8 / bits;
        out[at++] = base;
        out[at++] = static_cast<KoByte>(n);
        for (KoUInt64 i = 0; i < n; i += static_cast<KoUInt64>(perByte)) {
            KoByte packed = 0;
            for (int j = 0; j < perByte; j++) {
                // The last byte may have unused places; they are filled with 0, and the decoder
                // skips them because it stops at the count.
                KoByte v = i + static_cast<KoUInt64>(j) < n
                               ? static_cast<KoByte>(s[from + i + static_cast<KoUInt64>(j)] - base)
                               : 0;
                // With base 10 and 4-bit values, the bytes 12 and 15 become 2 and 5 and are packed
                // as 0x25.
                packed = static_cast<KoByte>(packed | v << (8 - bits * (j + 1)));
            }
            out[at++] = packed;
        }
    }
};

// Measures the segment starting at pos; returns its end and sets its minimum and range.
KoUInt64 MeasureSegment(const KoByte* s, KoUInt64 pos, KoUInt64 length, KoByte* minimum,
                        int* range) {
    KoByte lo = s[pos], hi = s[pos];
    KoUInt64 taken = 1;
    pos++;
    while (pos < length && taken < SegmentMax) {
        KoByte newLo = std::min(lo, s[pos]), newHi = std::max(hi, s[pos]);
        int current = hi - lo, next = newHi - newLo;
        // A wider range would not fit the 4 bits of the widest packed kind.
        if (next > 15) break;
        // Seven bytes within a range of 3 already earn a 2-bit record, so a byte that would force
        // wider values starts a new segment instead. The next two tests guard 1-bit and repeat
        // records from six bytes on. Shorter segments may still widen: five 5s followed by a 9
        // stay together, six 5s do not.
        if (taken >= 7 && current <= 3 && next > 3) break;
        if (taken >= 6 && current == 1 && next > 1) break;
        if (taken >= 6 && current == 0 && next > 0) break;
        lo = newLo;
        hi = newHi;
        taken++;
        pos++;
    }
    *minimum = lo;
    *range = hi - lo;
    return pos;
}

// Later tests override earlier ones, so the order runs from the widest packing to the tightest. A
// packed record has 3 bytes of overhead, and the minimum lengths make it pay: 9 bytes as nibbles
// take 3 + 5 = 8, 7 as pairs take 3 + 2 = 5, and 6 as bits take 3 + 1 = 4.
KoByte KindOf(KoUInt64 n, int range) {
    KoByte kind = TagLiteral;
    if (n > 8) kind = TagNibbles;
    if (n > 6 && range < 4) kind = TagPairs;
    if (n > 5 && range == 1) kind = TagBits;
    if (n > 5 && range == 0) kind = TagRepeat;
    return kind;
}

// Cuts the input into segments, joins neighbouring literal ones into one record and packs the
// rest. For 1 followed by six 50s, the first segment is the lone 1, since 49 exceeds the range
// limit; the output is 1 1 1, then 255 50 6, then the end tag 0. Empty input gives the end tag
// alone.
KoUInt64 RunCode(const KoByte* s, KoUInt64 length, KoByte* out) {
    RunWriter writer{out};
    KoUInt64 pos = 0, lit = 0;
    bool pending = false;
    while (pos < length) {
        KoUInt64 seg = pos;
        KoByte minimum;
        int range;
        pos = MeasureSegment(s, pos, length, &minimum, &range);
        KoByte kind = KindOf(pos - seg, range);
        if (kind == TagLiteral) {
            // True once the literal including this segment holds 224 bytes or more. lit then moves
            // to pos, so no byte is written twice.
            if (pending && pos - lit + 1 > LiteralMax) {
                writer.Literal(s, lit, pos);
                lit = pos;
                pending = false;
            } else {
                pending = true;
            }
            continue;
        }
        // The waiting literal covers the bytes before this segment, so it must go out first to
        // keep the order.
        if (pending) writer.Literal(s, lit, seg);
        pending = false;
        lit = pos;
        writer.Packed(kind, s, seg, pos - seg, minimum);
    }
    if (pending) writer.Literal(s, lit, length);
    out[writer.at++] = TagEnd;
    return writer.at;
}

// Decodes the records of in[0, end) into out, which holds exactly `expected` bytes.
void RunDecode(const KoByte* in, KoUInt64 end, KoByte* out, KoUInt64 expected) {
    KoUInt64 at = 0, produced = 0;
    // at never passes end and produced never passes expected, so neither subtraction can wrap.
    // Each check must come before the read or write it covers.
    auto need = [&](KoUInt64 n) { Require(n <= end - at, KoExceptionCode::StructuralFailure); };
    auto room = [&](KoUInt64 n) {
        Require(n <= expected - produced, KoExceptionCode::StructuralFailure);
    };
    while (at < end) {
        KoByte tag = in[at++];
        // Running out of input ends the loop as well; in both cases the final length test decides
        // whether the data was complete.
        if (tag == TagEnd) break;
        if (tag == TagLiteral) {
            need(1);
            KoUInt64 n = in[at++];
            need(n);
            room(n);
            korva::memCopy(out + produced, in + at, static_cast<KoInt64>(n));
            at += n;
            produced += n;
            continue;
        }
        need(2);
        KoByte base = in[at++];
        KoUInt64 n = in[at++];
        room(n);
        if (tag == TagRepeat) {
            std::fill(out + produced, out + produced + n, base);
            produced += n;
            continue;
        }
        int bits = tag == TagNibbles ? 4 : tag == TagPairs ? 2 : tag == TagBits ? 1 : 0;
        Require(bits != 0, KoExceptionCode::StructuralFailure);  // an unknown tag
        KoUInt64 perByte = static_cast<KoUInt64>(8 / bits);
        // Rounds up to whole bytes, as the writer does: 9 nibbles occupy 5 bytes.
        KoUInt64 packed = (n + perByte - 1) / perByte;
        need(packed);
        KoByte mask = static_cast<KoByte>((1 << bits) - 1);
        for (KoUInt64 i = 0; i < n; i++) {
            KoByte b = in[at + i / perByte];
            // Mirrors the writer's order, highest bits first. For nibbles in 0x25 with base 10,
            // the shifts 4 and 0 give 2 and 5, hence 12 and 15.
            int shift = 8 - bits * static_cast<int>(i % perByte + 1);
            out[produced++] = static_cast<KoByte>(base + ((b >> shift) & mask));
        }
        at += packed;
    }
    // Each record was kept from overrunning the output; this refuses data that stops short of the
    // stated length.
    Require(produced == expected, KoExceptionCode::StructuralFailure);
}

}  // namespace

KoUInt32 KoCompression::BitmapBitsCompress32(KoInt32 width, KoInt32 height, void* buffer,
                                             bool tiled, KoUInt32 capacity) {
    return korva::Traced(
        "KoCompression", "BitmapBitsCompress32",
        [&] {
            KoByte* p = Bytes(buffer);
            Require(width >= 0 && height >= 0, KoExceptionCode::ArgumentOutOfRange);
            // Computed in 64 bits: even two sides of 2^31 - 1 keep four bytes a pixel plus the
            // markers below 2^64, so the capacity test sees the true size.
            KoUInt64 pixels = static_cast<KoUInt64>(width) * static_cast<KoUInt64>(height) * 4;
            KoUInt32 length;
            if (tiled) {
                length = RectToLine(p, width, height, 8, capacity);
            } else {
                Require(pixels + 4 <= capacity, KoExceptionCode::ArgumentOutOfRange);
                WriteU32(p + pixels, MarkEnd);
                length = static_cast<KoUInt32>(pixels + 4);
            }
            // The tiled header is 12 bytes and a pixel is 4, so each plane collects the same byte
            // of every pixel. That puts similar values side by side for the run coder, which is
            // why splitting comes before Compress.
            length = Divide(p, length, 4, capacity);
            return Compress(p, length, capacity);
        },
        korva::Arg("KoInt32", width), korva::Arg("KoInt32", height),
        korva::Arg("KoUInt32", capacity));
}

KoUInt32 KoCompression::BitmapBitsDecompress32(void* buffer, KoUInt32 length, KoUInt32 capacity) {
    return korva::Traced(
        "KoCompression", "BitmapBitsDecompress32",
        [&] {
            KoByte* p = Bytes(buffer);
            for (int layer = 0; layer < LayerLimit; layer++) {
                switch (LastMarker(p, length)) {
                    case MarkEnd:
                        return length - 4;
                    case MarkDivided:
                        // Takes no capacity because removing this layer always shortens the data.
                        length = UnDivide(p, length);
                        break;
                    case MarkCompressed:
                        length = Decompress(p, length, capacity);
                        break;
                    case MarkTiled:
                        // Tiling is the innermost layer, so decoding ends here. LineToRect checks
                        // and drops the MarkEnd beneath MarkTiled itself.
                        return LineToRect(p, length);
                    default:
                        Fail(KoExceptionCode::UnknownType);
                }
            }
            Fail(KoExceptionCode::StructuralFailure);
        },
        korva::Arg("KoUInt32", length), korva::Arg("KoUInt32", capacity));
}

KoUInt32 KoCompression::RectToLine(void* buffer, KoInt32 width, KoInt32 height, KoUInt32 tile,
                                   KoUInt32 capacity) {
    return korva::Traced(
        "KoCompression", "RectToLine",
        [&] {
            KoByte* p = Bytes(buffer);
            Require(width >= 0 && height >= 0 && tile > 0, KoExceptionCode::ArgumentOutOfRange);
            KoUInt64 w = static_cast<KoUInt64>(width), h = static_cast<KoUInt64>(height);
            KoUInt64 total = 12 + 4 * w * h + 8;
            Require(total <= capacity, KoExceptionCode::ArgumentOutOfRange);
            Scratch out(total);
            KoByte* o = out.get();
            WriteU32(o, static_cast<KoUInt32>(width));
            WriteU32(o + 4, static_cast<KoUInt32>(height));
            WriteU32(o + 8, tile);
            KoByte* next = o + 12;
            // Only the order of the pixels changes, so they go to scratch: writing into p directly
            // would overwrite pixels not yet read.
            ForEachInTileOrder(w, h, tile, [&](KoUInt64 i) {
                korva::memCopy(next, p + 4 * i, 4);
                next += 4;
            });
            WriteU32(next, MarkEnd);
            WriteU32(next + 4, MarkTiled);
            korva::memCopy(p, o, static_cast<KoInt64>(total));
            return static_cast<KoUInt32>(total);
        },
        korva::Arg("KoInt32", width), korva::Arg("KoInt32", height), korva::Arg("KoUInt32", tile));
}

KoUInt32 KoCompression::LineToRect(void* buffer, KoUInt32 length) {
    return korva::Traced(
        "KoCompression", "LineToRect",
        [&] {
            KoByte* p = Bytes(buffer);
            if (LastMarker(p, length) != MarkTiled) return length;
            // 20 bytes is the size of an empty bitmap: a 12-byte header and two markers.
            Require(length >= 20 && ReadU32(p + length - 8) == MarkEnd,
                    KoExceptionCode::StructuralFailure);
            KoUInt32 width = ReadU32(p), height = ReadU32(p + 4), tile = ReadU32(p + 8);
            Require(tile > 0 && width <= 0x7FFFFFFFu && height <= 0x7FFFFFFFu,
                    KoExceptionCode::StructuralFailure);
            KoUInt64 pixels = 4 * static_cast<KoUInt64>(width) * height;
            // The sizes must account for the whole layer, so the walk below reads exactly the
            // pixels between header and markers.
            Require(pixels + 20 == length, KoExceptionCode::StructuralFailure);
            Scratch rect(pixels);
            const KoByte* next = p + 12;
            ForEachInTileOrder(width, height, tile, [&](KoUInt64 i) {
                korva::memCopy(rect.get() + 4 * i, next, 4);
                next += 4;
            });
            korva::memCopy(p, rect.get(), static_cast<KoInt64>(pixels));
            return static_cast<KoUInt32>(pixels);
        },
        korva::Arg("KoUInt32", length));
}

KoUInt32 KoCompression::Divide(void* buffer, KoUInt32 length, KoUInt32 planes, KoUInt32 capacity) {
    return korva::Traced(
        "KoCompression", "Divide",
        [&] {
            KoByte* p = Bytes(buffer);
            Require(planes > 0, KoExceptionCode::ArgumentOutOfRange);
            KoUInt64 k = planes, n = length;
            KoUInt64 header = 4 + 8 * k, total = header + n + 4;
            Require(total <= capacity, KoExceptionCode::ArgumentOutOfRange);
            Scratch out(total);
            KoByte* o = out.get();
            WriteU32(o, planes);
            KoUInt64 at = header;
            for (KoUInt64 plane = 0; plane < k; plane++) {
                // Planes differ by at most one byte when n is no multiple of k: 10 bytes in 4
                // planes give 3, 3, 2 and 2.
                KoUInt64 size = PlaneSize(n, k, plane);
                WriteU32(o + 4 + 8 * plane, static_cast<KoUInt32>(at));
                // The end offset is inclusive, so an empty plane ends one before its start. Two
                // bytes in four planes start after a 36-byte header: 36 to 36, 37 to 37, then
                // twice 38 to 37.
                WriteU32(o + 8 + 8 * plane, static_cast<KoUInt32>(at + size - 1));
                for (KoUInt64 i = plane; i < n; i += k) o[at++] = p[i];
            }
            WriteU32(o + at, MarkDivided);
            korva::memCopy(p, o, static_cast<KoInt64>(total));
            return static_cast<KoUInt32>(total);
        },
        korva::Arg("KoUInt32", length), korva::Arg("KoUInt32", planes));
}

KoUInt32 KoCompression::UnDivide(void* buffer, KoUInt32 length) {
    return korva::Traced(
        "KoCompression", "UnDivide",
        [&] {
            KoByte* p = Bytes(buffer);
            if (LastMarker(p, length) != MarkDivided)
                throw KoExceptionFactory::CreateException("It's not Divided data!\n",
                                                          KoExceptionCode::UnknownType);
            Require(length >= 8, KoExceptionCode::StructuralFailure);
            KoUInt64 k = ReadU32(p);
            // Bounds k before it is used, so the offset table fits in the layer and the
            // subtraction for n cannot wrap.
            Require(k <= (length - 8u) / 8u, KoExceptionCode::StructuralFailure);
            KoUInt64 header = 4 + 8 * k, n = length - 8 - 8 * k, areaEnd = length - 4u;
            // With no planes, nothing would supply the n bytes.
            Require(k > 0 || n == 0, KoExceptionCode::StructuralFailure);
            // Every plane must hold exactly its share and lie between the header and the
            // marker.
            for (KoUInt64 plane = 0; plane < k; plane++) {
                KoUInt64 first = ReadU32(p + 4 + 8 * plane);
                KoUInt64 last = ReadU32(p + 8 + 8 * plane);
                KoUInt64 size = PlaneSize(n, k, plane);
                // last + 1 is taken in 64 bits, so it cannot wrap, and last + 1 == first admits
                // the empty plane that Divide writes.
                Require(first >= header && last + 1 >= first && last + 1 - first == size &&
                            first + size <= areaEnd,
                        KoExceptionCode::StructuralFailure);
            }
            Scratch out(n);
            for (KoUInt64 plane = 0; plane < k; plane++) {
                // The loop takes exactly PlaneSize steps, the size checked above, so from stays
                // within its plane.
                const KoByte* from = p + ReadU32(p + 4 + 8 * plane);
                for (KoUInt64 i = plane; i < n; i += k) out.get()[i] = *from++;
            }
            korva::memCopy(p, out.get(), static_cast<KoInt64>(n));
            return static_cast<KoUInt32>(n);
        },
        korva::Arg("KoUInt32", length));
}

KoUInt32 KoCompression::Compress(void* buffer, KoUInt32 length, KoUInt32 capacity) {
    return korva::Traced(
        "KoCompression", "Compress",
        [&] {
            KoByte* p = Bytes(buffer);
            // Literal records cost 2 bytes per 224 at worst; runs never cost more than
            // their bytes.
            Scratch out(2 * static_cast<KoUInt64>(length) + 16);
            // 300 equal bytes become two repeat records, of 225 and 75, and the end tag: 7 bytes,
            // or 19 with the trailer. Empty input gives 1 + 12 = 13, the least Decompress accepts.
            KoUInt64 coded = RunCode(p, length, out.get());
            KoUInt64 total = coded + TrailerBytes;
            Require(total <= capacity, KoExceptionCode::ArgumentOutOfRange);
            korva::memCopy(p, out.get(), static_cast<KoInt64>(coded));
            WriteU64(p + coded, length);
            WriteU32(p + coded + 8, MarkCompressed);
            return static_cast<KoUInt32>(total);
        },
        korva::Arg("KoUInt32", length), korva::Arg("KoUInt32", capacity));
}

KoUInt32 KoCompression::Decompress(void* buffer, KoUInt32 length, KoUInt32 capacity) {
    return korva::Traced(
        "KoCompression", "Decompress",
        [&] {
            KoByte* p = Bytes(buffer);
            // Without its marker this is no coded data: refused, never read as empty.
            Require(LastMarker(p, length) == MarkCompressed && length >= TrailerBytes + 1,
                    KoExceptionCode::StructuralFailure);
            KoUInt64 expected = ReadU64(p + length - TrailerBytes);
            Require(expected <= 0xFFFFFFFFu, KoExceptionCode::StructuralFailure);
            // Checked before the scratch is allocated, so a stated length beyond the caller's
            // buffer costs no memory.
            Require(expected <= capacity, KoExceptionCode::ArgumentOutOfRange);
            Scratch out(expected);
            RunDecode(p, length - TrailerBytes, out.get(), expected);
            korva::memCopy(p, out.get(), static_cast<KoInt64>(expected));
            return static_cast<KoUInt32>(expected);
        },
        korva::Arg("KoUInt32", length), korva::Arg("KoUInt32", capacity));
}

// Lets a caller size a buffer before Decompress. It reads only the trailer and leaves the records
// unchecked, and it reports null or unsuitable data through the return value instead of throwing.
KoUInt32 KoCompression::DecompressGetSourceLength(const void* buffer, KoUInt32 length) {
    auto* p = static_cast<const KoByte*>(buffer);
    if (!p || length < TrailerBytes || LastMarker(p, length) != MarkCompressed) return 0xFFFFFFFFu;
    // A length past 32 bits, which Decompress refuses, is none: its low bits would size a
    // buffer for data of another length.
    KoUInt64 stated = ReadU64(p + length - TrailerBytes);
    return stated > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<KoUInt32>(stated);
}
