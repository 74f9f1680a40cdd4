/*
 * Converts pixel buffers between byte layouts. Most functions hand Units a small lambda for one
 * pixel or pixel pair, together with the unit sizes; Units walks the buffer and returns the number
 * of output bytes. Sizes are in bytes, and 32-bit ARGB pixels lie in memory as blue, green, red,
 * alpha. The forms for a single 16-bit colour share the packing helpers with the buffer forms.
 */
#include "korva/graphics/ko_image.h"

#include "korva/graphics/ko_pixel_block.h"
#include "korva/korva.h"

namespace {

using Byte = KoByte;

// Applies one conversion to every whole input unit of `in` bytes, writing `out` bytes each.
template <class F>
KoInt64 Units(void* destination, const void* source, KoInt64 size, KoInt64 in, KoInt64 out, F f) {
    // A negative size counts as empty, and a partial unit at the end is ignored: 10 bytes at 4 in
    // and 3 out make 2 units and return 6.
    if (size < 0) size = 0;
    KoInt64 n = size / in;
    // With either pointer null nothing is written but the size is still returned, so a caller can
    // ask how much room the output needs.
    if (destination && source) {
        auto* d = static_cast<Byte*>(destination);
        auto* s = static_cast<const Byte*>(source);
        for (KoInt64 i = 0; i < n; i++) f(d + i * out, s + i * in);
    }
    return n * out;
}

// Low byte first, put together bytewise, so neither the host's byte order nor the buffer's
// alignment matters.
KoUInt16 Read16(const Byte* p) { return static_cast<KoUInt16>(p[0] | (p[1] << 8)); }
void Write16(Byte* p, KoUInt16 v) {
    p[0] = static_cast<Byte>(v);
    p[1] = static_cast<Byte>(v >> 8);
}

// Keeps the top 5 bits of each channel and drops alpha: blue 255, green 128, red 8 give 31 + (16
// << 5) + (1 << 10) = 0x061F.
KoUInt16 To555(const Byte* s) {
    return static_cast<KoUInt16>(((s[2] >> 3) << 10) + ((s[1] >> 3) << 5) + (s[0] >> 3));
}
// Green keeps 6 bits here, which moves red up to bit 11: the same colour gives 0x0C1F.
KoUInt16 To565(const Byte* s) {
    return static_cast<KoUInt16>(((s[2] >> 3) << 11) + ((s[1] >> 2) << 5) + (s[0] >> 3));
}
// The dropped low bits come back as zeros, so full red or blue returns as 248 and full green as
// 252. Alpha is set opaque.
void From565(Byte* d, KoUInt16 v) {
    d[0] = static_cast<Byte>((v & 0x1F) << 3);
    d[1] = static_cast<Byte>(((v >> 5) & 0x3F) << 2);
    d[2] = static_cast<Byte>(((v >> 11) & 0x1F) << 3);
    d[3] = 0xFF;
}
// The top bit of the value is ignored.
void From555(Byte* d, KoUInt16 v) {
    d[0] = static_cast<Byte>((v & 0x1F) << 3);
    d[1] = static_cast<Byte>(((v >> 5) & 0x1F) << 3);
    d[2] = static_cast<Byte>(((v >> 10) & 0x1F) << 3);
    d[3] = 0xFF;
}

// Takes a value scaled by 1024 and cuts it to 0..255. 261121 is 255 * 1024 + 1, from where on the
// result is 255 anyway; negative values are caught before the shift.
Byte Clip(KoInt32 v) { return v < 0 ? 0 : v < 261121 ? static_cast<Byte>(v >> 10) : 255; }

// The factors are scaled by 1024, which Clip takes out again. With u and v at 128 the colour terms
// vanish: y 16 gives black, y 235 gives 219 * 1192 >> 10 = 254 in each channel.
void YuvPixel(Byte* d, KoInt32 y, KoInt32 u, KoInt32 v) {
    KoInt32 c = (y - 16) * 1192;
    d[0] = Clip(c + (u - 128) * 2066);
    d[1] = Clip(c - (v - 128) * 833 - (u - 128) * 403);
    d[2] = Clip(c + (v - 128) * 1634);
    d[3] = 0xFF;
}

// The top byte is made unsigned before its shift, as it would otherwise run into the sign bit of
// an int.
KoUInt32 Word(const Byte* b) {
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<KoUInt32>(b[3]) << 24);
}

}  // namespace

// The pixel is read whole into t before writing, so source and destination may be the same buffer.
// The other 4-to-4 conversions work alike.
KoInt64 KoImage::ABGR2RGBA(void* d, const void* s, KoInt64 size) {
    return Units(d, s, size, 4, 4, [](Byte* o, const Byte* i) {
        Byte t[4] = {i[3], i[2], i[1], i[0]};
        for (int k = 0; k < 4; k++) o[k] = t[k];
    });
}

// Swaps the first and third byte, which is its own inverse; ABGR2ARGB can therefore call it.
KoInt64 KoImage::ARGB2ABGR(void* d, const void* s, KoInt64 size) {
    return Units(d, s, size, 4, 4, [](Byte* o, const Byte* i) {
        Byte t[4] = {i[2], i[1], i[0], i[3]};
        for (int k = 0; k < 4; k++) o[k] = t[k];
    });
}

KoInt64 KoImage::ABGR2ARGB(void* d, const void* s, KoInt64 size) { return ARGB2ABGR(d, s, size); }

// Moves the last byte to the front and the others up by one.
KoInt64 KoImage::ABGR2BGRA(void* d, const void* s, KoInt64 size) {
    return Units(d, s, size, 4, 4, [](Byte* o, const Byte* i) {
        Byte t[4] = {i[3], i[0], i[1], i[2]};
        for (int k = 0; k < 4; k++) o[k] = t[k];
    });
}

// The output grows, so the buffers must not be the same: the fourth byte written would overwrite
// the next pixel before it is read.
KoInt64 KoImage::RGB2ABGR(void* d, const void* s, KoInt64 size) {
    return Units(d, s, size, 3, 4, [](Byte* o, const Byte* i) {
        Byte t[4] = {i[2], i[1], i[0], 0xFF};
        for (int k = 0; k < 4; k++) o[k] = t[k];
    });
}

KoInt64 KoImage::ABGR2RGB(void* d, const void* s, KoInt64 size) {
    return Units(d, s, size, 4, 3, [](Byte* o, const Byte* i) {
        Byte t[3] = {i[2], i[1], i[0]};
        for (int k = 0; k < 3; k++) o[k] = t[k];
    });
}

KoInt64 KoImage::BMP32ToBMP24(void* d, const void* s, KoInt64 size) {
    return Units(d, s, size, 4, 3, [](Byte* o, const Byte* i) {
        Byte t[3] = {i[0], i[1], i[2]};
        for (int k = 0; k < 3; k++) o[k] = t[k];
    });
}

KoInt64 KoImage::BMP24ToBMP32(void* d, const void* s, KoInt64 size) {
    return Units(d, s, size, 3, 4, [](Byte* o, const Byte* i) {
        Byte t[4] = {i[0], i[1], i[2], 0xFF};
        for (int k = 0; k < 4; k++) o[k] = t[k];
    });
}

KoInt64 KoImage::BMP32ToBMP24(void* buffer, KoInt64 size) {
    // Front to back: each pixel lands at or before where it was read.
    return BMP32ToBMP24(buffer, buffer, size);
}

// The buffer needs room for n * 4 bytes, although size counts only the 3-byte pixels.
KoInt64 KoImage::BMP24ToBMP32(void* buffer, KoInt64 size) {
    if (size < 0) size = 0;
    KoInt64 n = size / 3;
    if (buffer) {
        auto* b = static_cast<Byte*>(buffer);
        // Back to front: each pixel lands at or after where it was read.
        for (KoInt64 i = n - 1; i >= 0; i--) {
            // Neighbouring places overlap, so the pixel is copied first: pixel 1 is read from
            // bytes 3 to 5 and written to bytes 4 to 7.
            Byte t[4] = {b[3 * i], b[3 * i + 1], b[3 * i + 2], 0xFF};
            for (int k = 0; k < 4; k++) b[4 * i + k] = t[k];
        }
    }
    return n * 4;
}

KoInt64 KoImage::ARGBToRGB555(void* d, const void* s, KoInt64 size) {
    return Units(d, s, size, 4, 2, [](Byte* o, const Byte* i) { Write16(o, To555(i)); });
}

KoInt64 KoImage::ARGBToRGB565(void* d, const void* s, KoInt64 size) {
    return Units(d, s, size, 4, 2, [](Byte* o, const Byte* i) { Write16(o, To565(i)); });
}

KoInt64 KoImage::RGB565ToARGB(void* d, const void* s, KoInt64 size) {
    return Units(d, s, size, 2, 4, [](Byte* o, const Byte* i) { From565(o, Read16(i)); });
}

KoInt64 KoImage::RGB555ToARGB(void* d, const void* s, KoInt64 size) {
    return Units(d, s, size, 2, 4, [](Byte* o, const Byte* i) { From555(o, Read16(i)); });
}

// Four bytes hold two pixels, each with its own brightness (bytes 0 and 2) and a shared colour
// (bytes 1 and 3). A null source returns 0 here, while a null destination still returns the size.
KoInt64 KoImage::YUYV2ARGB(void* d, const void* s, KoInt64 size) {
    if (!s) return 0;
    return Units(d, s, size, 4, 8, [](Byte* o, const Byte* i) {
        YuvPixel(o, i[0], i[1], i[3]);
        YuvPixel(o + 4, i[2], i[1], i[3]);
    });
}

// Keeps only the brightness bytes. Here either null pointer returns 0, so the call cannot be used
// to ask for the size.
KoInt64 KoImage::YUYV2GRAY(void* d, const void* s, KoInt64 size) {
    if (!d || !s || size == 0) return 0;
    return Units(d, s, size, 4, 2, [](Byte* o, const Byte* i) {
        o[0] = i[0];
        o[1] = i[2];
    });
}

KoInt64 KoImage::GRAY2ARGB(void* d, const void* s, KoInt64 size) {
    return Units(d, s, size, 1, 4, [](Byte* o, const Byte* i) {
        o[0] = o[1] = o[2] = i[0];
        o[3] = 0xFF;
    });
}

// Green counts double: blue 10, green 100, red 50 give (50 + 200 + 10) >> 2 = 65.
KoInt64 KoImage::ARGB2GRAY(void* d, const void* s, KoInt64 size) {
    return Units(d, s, size, 4, 1, [](Byte* o, const Byte* i) {
        o[0] = static_cast<Byte>((i[2] + 2 * i[1] + i[0]) >> 2);
    });
}

KoInt64 KoImage::GRAY2YUYV(void* d, const void* s, KoInt64 size) {
    return Units(d, s, size, 1, 2, [](Byte* o, const Byte* i) {
        o[0] = i[0];
        // 0x80 is the neutral colour value, which YuvPixel subtracts as 128, so the result stays
        // grey.
        o[1] = 0x80;
    });
}

// Alpha and green stay in place while the outer two channels trade: 0x11223344 becomes 0x11443322.
KoUInt32 KoImage::ARGB2ABGR(KoUInt32 argb) {
    return (argb & 0xFF00FF00) | ((argb >> 16) & 0xFF) | ((argb & 0xFF) << 16);
}

// Splits the word by shifts into the byte order To555 reads, whatever the host's byte order.
KoUInt16 KoImage::ARGBToRGB555(KoUInt32 argb) {
    Byte b[4] = {static_cast<Byte>(argb), static_cast<Byte>(argb >> 8),
                 static_cast<Byte>(argb >> 16), static_cast<Byte>(argb >> 24)};
    return To555(b);
}

KoUInt16 KoImage::ARGBToRGB565(KoUInt32 argb) {
    Byte b[4] = {static_cast<Byte>(argb), static_cast<Byte>(argb >> 8),
                 static_cast<Byte>(argb >> 16), static_cast<Byte>(argb >> 24)};
    return To565(b);
}

KoUInt32 KoImage::RGB565ToARGB(KoUInt16 v) {
    Byte b[4];
    From565(b, v);
    return Word(b);
}

KoUInt32 KoImage::RGB555ToARGB(KoUInt16 v) {
    Byte b[4];
    From555(b, v);
    return Word(b);
}

// A null block gives null.
KoPixelBlock* KoImage::Rotate(KoPixelBlock* block, float degrees) {
    return block ? block->Rotate(degrees) : nullptr;
}

// Deletes the block outright instead of giving it to a factory pool, then nulls the caller's
// pointer.
void KoImage::Recycle(KoPixelBlock** block) {
    if (!block || !*block) return KorvaAssert(false);
    delete *block;
    *block = nullptr;
}
