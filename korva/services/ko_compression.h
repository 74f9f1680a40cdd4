#pragma once
// Bitmap codec: packs 32-bit bitmaps (four bytes a pixel) in place through up to four
// layers, each closed by a 4-byte little-endian marker that names it; decoding peels them
// off from the end. Layers: optional 8 x 8 tiling (0x05010400 over 0x05010100, which ends
// the pixels), four byte planes (0x05010200), and a run coder for short runs of similar
// bytes (0x05010300).
//
// Every operation works on the caller's buffer and returns the new length. Operations that
// can grow the data take the buffer's capacity and throw ArgumentOutOfRange (256) when the
// result would not fit; nothing is written past the capacity. Decoders check every field
// and refuse malformed input with StructuralFailure (512). One object per thread.

#include "korva/core/ko_types.h"

class KORVA_API KoCompression {
public:
    static constexpr KoUInt32 MarkEnd = 0x05010100;
    static constexpr KoUInt32 MarkDivided = 0x05010200;
    static constexpr KoUInt32 MarkCompressed = 0x05010300;
    static constexpr KoUInt32 MarkTiled = 0x05010400;

    KoCompression() = default;
    ~KoCompression() = default;

    // buffer holds width x height x 4 bytes of pixels: tiled with tile size 8 (or closed
    // with MarkEnd), split into four planes, then run coded.
    KoUInt32 BitmapBitsCompress32(KoInt32 width, KoInt32 height, void* buffer, bool tiled,
                                  KoUInt32 capacity);
    // Undoes every layer; the pixels stay at the start of the buffer and their length is
    // returned. Data that ends in none of the markers throws UnknownType (5888).
    KoUInt32 BitmapBitsDecompress32(void* buffer, KoUInt32 length, KoUInt32 capacity);

    // The tiled layer: u32 width, height and tile size, the pixels in tile order, MarkEnd,
    // MarkTiled; it adds 20 bytes. A negative size or a tile size of 0 throws
    // ArgumentOutOfRange. LineToRect leaves data without MarkTiled as it is.
    KoUInt32 RectToLine(void* buffer, KoInt32 width, KoInt32 height, KoUInt32 tile,
                        KoUInt32 capacity);
    KoUInt32 LineToRect(void* buffer, KoUInt32 length);

    // The plane layer: u32 k, k pairs of offsets (first and last byte of each plane), the
    // planes, MarkDivided; it adds 8k + 8 bytes. k of 0 throws ArgumentOutOfRange. Data
    // without MarkDivided throws UnknownType (5888).
    KoUInt32 Divide(void* buffer, KoUInt32 length, KoUInt32 planes, KoUInt32 capacity);
    KoUInt32 UnDivide(void* buffer, KoUInt32 length);

    // The run-coded layer: records, tag 0, the u64 length before coding, MarkCompressed.
    // Run coding may exceed its input by about 2 bytes per 224 plus 13. Data without
    // MarkCompressed is refused with StructuralFailure.
    KoUInt32 Compress(void* buffer, KoUInt32 length, KoUInt32 capacity);
    KoUInt32 Decompress(void* buffer, KoUInt32 length, KoUInt32 capacity);
    // The length stored in a run-coded layer's trailer, or 0xFFFFFFFF when the data does
    // not end in MarkCompressed or the length does not fit 32 bits (Decompress refuses it).
    KoUInt32 DecompressGetSourceLength(const void* buffer, KoUInt32 length);
};
