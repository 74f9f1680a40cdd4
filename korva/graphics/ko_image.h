#pragma once
// Pixel-format converters between the library's ARGB pixels (memory bytes b0 blue, b1
// green, b2 red, b3 alpha) and the byte layouts of cameras, displays and image files,
// plus a rotation entry point. The buffer forms take (destination, source, size), size
// counting source bytes, convert whole input units only and return the output byte
// count; a null destination writes nothing and only measures (exceptions noted).
// A short tail that is no whole unit is neither converted nor counted: the result is
// always the number of bytes written, so a caller that reads that many reads nothing
// unwritten, and a measured buffer is exactly as large as the conversion fills.

#include "korva/core/ko_types.h"

class KoPixelBlock;

class KORVA_API KoImage {
public:
    KoImage() = delete;

    static KoInt64 ABGR2RGBA(void* destination, const void* source, KoInt64 size);  // b3 b2 b1 b0
    static KoInt64 ARGB2ABGR(void* destination, const void* source, KoInt64 size);  // b2 b1 b0 b3
    static KoInt64 ABGR2ARGB(void* destination, const void* source, KoInt64 size);  // the same
    static KoInt64 ABGR2BGRA(void* destination, const void* source, KoInt64 size);  // b3 b0 b1 b2
    static KoInt64 RGB2ABGR(void* destination, const void* source, KoInt64 size);   // b2 b1 b0 FF
    static KoInt64 ABGR2RGB(void* destination, const void* source, KoInt64 size);   // b2 b1 b0
    static KoInt64 BMP32ToBMP24(void* destination, const void* source, KoInt64 size);
    static KoInt64 BMP24ToBMP32(void* destination, const void* source, KoInt64 size);
    // In place: packing toward the start, or (the buffer holding size / 3 x 4 bytes)
    // spreading from the last pixel back.
    static KoInt64 BMP32ToBMP24(void* buffer, KoInt64 size);
    static KoInt64 BMP24ToBMP32(void* buffer, KoInt64 size);
    static KoInt64 ARGBToRGB555(void* destination, const void* source, KoInt64 size);
    static KoInt64 ARGBToRGB565(void* destination, const void* source, KoInt64 size);
    static KoInt64 RGB565ToARGB(void* destination, const void* source, KoInt64 size);
    static KoInt64 RGB555ToARGB(void* destination, const void* source, KoInt64 size);
    // Two pixels per [Y0 U Y1 V]; a null source gives 0.
    static KoInt64 YUYV2ARGB(void* destination, const void* source, KoInt64 size);
    // [Y0 Y1] per group; 0 when either buffer is null or size is 0 (no measuring).
    static KoInt64 YUYV2GRAY(void* destination, const void* source, KoInt64 size);
    static KoInt64 GRAY2ARGB(void* destination, const void* source, KoInt64 size);
    static KoInt64 ARGB2GRAY(void* destination, const void* source, KoInt64 size);  // (r+2g+b)>>2
    static KoInt64 GRAY2YUYV(void* destination, const void* source, KoInt64 size);  // g 0x80

    static KoUInt32 ARGB2ABGR(KoUInt32 argb);  // red and blue swapped
    static KoUInt16 ARGBToRGB555(KoUInt32 argb);
    static KoUInt16 ARGBToRGB565(KoUInt32 argb);
    static KoUInt32 RGB565ToARGB(KoUInt16 v);
    static KoUInt32 RGB555ToARGB(KoUInt16 v);

    // A new block rotated by the pixel block's rotation rule; free it with Recycle.
    static KoPixelBlock* Rotate(KoPixelBlock* block, float degrees);
    static void Recycle(KoPixelBlock** block);  // null asserts false
};
