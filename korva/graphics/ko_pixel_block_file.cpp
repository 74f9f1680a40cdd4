// The byte forms of the two image files of a pixel block.

#include <algorithm>
#include <cstring>

#include "korva/core/ko_exception.h"
#include "korva/graphics/ko_pixel_block.h"

namespace {

constexpr KoInt64 BmpHeader = 54;
constexpr KoInt64 BinHeader = 56;
constexpr KoInt64 BinFormat = 0x08000100;
constexpr KoInt64 MaxPixelBytes = 0x7FFFFFFF;

void Put16(KoByte* p, KoUInt32 v) {
    p[0] = static_cast<KoByte>(v);
    p[1] = static_cast<KoByte>(v >> 8);
}
void Put32(KoByte* p, KoUInt32 v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<KoByte>(v >> (8 * i));
}
void Put64(KoByte* p, KoUInt64 v) {
    for (int i = 0; i < 8; i++) p[i] = static_cast<KoByte>(v >> (8 * i));
}
KoUInt32 Get16(const KoByte* p) { return p[0] | (static_cast<KoUInt32>(p[1]) << 8); }
KoUInt32 Get32(const KoByte* p) {
    KoUInt32 v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}
KoUInt64 Get64(const KoByte* p) {
    KoUInt64 v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

KoException* Malformed() {
    return KoExceptionFactory::CreateException(KoExceptionCode::WrongFormat);
}

// Pixels copied row by row in the byte order of the block (blue, green, red, alpha).
void CopyRow(KoUInt32* to, const KoByte* from, KoInt32 n) {
    for (KoInt32 c = 0; c < n; c++) to[c] = Get32(from + 4 * static_cast<KoInt64>(c));
}
void StoreRow(KoByte* to, const KoUInt32* from, KoInt32 n) {
    for (KoInt32 c = 0; c < n; c++) Put32(to + 4 * static_cast<KoInt64>(c), from[c]);
}

}  // namespace

KoData* KoPixelBlock::ToFileBitmap() {
    KoInt64 pixelBytes = GetDataSize();
    auto* file = new KoData(BmpHeader + pixelBytes);
    KoByte* p = file->KoData::GetPointer();
    p[0] = 0x42;
    p[1] = 0x4D;
    Put32(p + 2, static_cast<KoUInt32>(BmpHeader + pixelBytes));
    Put32(p + 10, BmpHeader);
    Put32(p + 14, 40);
    Put32(p + 18, static_cast<KoUInt32>(width));
    Put32(p + 22, static_cast<KoUInt32>(height));
    Put16(p + 26, 1);
    Put16(p + 28, 32);
    // The bottom row first.
    for (KoInt32 r = 0; r < height; r++)
        StoreRow(p + BmpHeader + static_cast<KoInt64>(height - 1 - r) * width * 4, rows[r], width);
    return file;
}

KoPixelBlock* KoPixelBlock::FromBitmap32(const KoByte* bytes, KoInt64 length) {
    if (!bytes || length < BmpHeader) throw Malformed();
    auto w = static_cast<KoInt32>(Get32(bytes + 18));
    auto h = static_cast<KoInt32>(Get32(bytes + 22));
    KoInt64 offset = Get32(bytes + 10);
    // A negative height stores the rows top-down.
    bool topDown = h < 0;
    KoInt64 rowsCount = topDown ? -static_cast<KoInt64>(h) : h;
    if (w <= 0 || h == 0 || Get16(bytes + 28) != 32) throw Malformed();
    KoInt64 pixelBytes = static_cast<KoInt64>(w) * rowsCount * 4;
    if (pixelBytes > MaxPixelBytes || offset < BmpHeader || offset > length ||
        pixelBytes > length - offset)
        throw Malformed();
    auto* block = new KoPixelBlock(w, static_cast<KoInt32>(rowsCount));
    for (KoInt64 r = 0; r < rowsCount; r++) {
        KoInt64 fileRow = topDown ? r : rowsCount - 1 - r;
        CopyRow(block->rows[r], bytes + offset + fileRow * w * 4, w);
    }
    return block;
}

KoData* KoPixelBlock::ToBin() {
    KoInt64 pixelBytes = GetDataSize();
    auto* file = new KoData(BinHeader + pixelBytes);
    KoByte* p = file->KoData::GetPointer();
    Put64(p, BinFormat);
    Put64(p + 32, static_cast<KoUInt64>(static_cast<KoInt64>(width)));
    Put64(p + 40, static_cast<KoUInt64>(static_cast<KoInt64>(height)));
    Put64(p + 48, static_cast<KoUInt64>(pixelBytes));
    for (KoInt32 r = 0; r < height; r++)
        StoreRow(p + BinHeader + static_cast<KoInt64>(r) * width * 4, rows[r], width);
    return file;
}

KoPixelBlock* KoPixelBlock::FromBin(const KoByte* bytes, KoInt64 length) {
    if (!bytes || length < BinHeader) throw Malformed();
    auto w = static_cast<KoInt64>(Get64(bytes + 32));
    auto h = static_cast<KoInt64>(Get64(bytes + 40));
    auto count = static_cast<KoInt64>(Get64(bytes + 48));
    if (w <= 0 || h <= 0 || count < 0 || w > MaxPixelBytes || h > MaxPixelBytes ||
        w * h > MaxPixelBytes / 4)
        throw Malformed();
    auto* block = new KoPixelBlock(static_cast<KoInt32>(w), static_cast<KoInt32>(h));
    // At most the stated count, the block's pixels and what the file holds; whole pixels.
    KoInt64 n = std::min({count, w * h * 4, length - BinHeader}) / 4;
    for (KoInt64 i = 0; i < n; i++) block->pixels[i] = Get32(bytes + BinHeader + 4 * i);
    return block;
}
