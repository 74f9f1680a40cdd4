// The byte forms of the two image files of a pixel block.

#include <algorithm>
#include <cstring>

#include "korva/core/ko_exception.h"
#include "korva/graphics/ko_pixel_block.h"
#include "korva/graphics/ko_raster_internal.h"
#include "korva/services/ko_file.h"
#include "korva/services/ko_file_internal.h"

using korva::IsBlockSize;

namespace {

constexpr KoInt64 BmpHeader = 54;
constexpr KoInt64 BinHeader = 56;
constexpr KoInt64 BinFormat = 0x08000100;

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

struct BmpLayout {
    KoInt32 width, height;
    bool topDown;  // a negative height stores the rows from the top
    KoInt64 offset, pixelBytes;
};

// The header of a file of `length` bytes, refused unless its pixels are 32-bit, of a sound
// size and inside the file. A width or height of 0 is the file of an empty block, which the
// writer makes too; such a block costs nothing, whatever its other side.
BmpLayout CheckBmp(const KoByte* header, KoInt64 length) {
    if (length < BmpHeader || header[0] != 0x42 || header[1] != 0x4D) throw Malformed();
    auto w = static_cast<KoInt32>(Get32(header + 18));
    auto h = static_cast<KoInt32>(Get32(header + 22));
    if (w < 0 || h == INT32_MIN || Get16(header + 28) != 32) throw Malformed();
    BmpLayout bmp{w, h < 0 ? -h : h, h < 0, Get32(header + 10), 0};
    if (!IsBlockSize(bmp.width, bmp.height)) throw Malformed();
    bmp.pixelBytes = static_cast<KoInt64>(bmp.width) * bmp.height * 4;
    if (bmp.offset < BmpHeader || bmp.offset > length || bmp.pixelBytes > length - bmp.offset)
        throw Malformed();
    return bmp;
}

struct BinLayout {
    KoInt64 width, height, bytes;  // bytes: what the file gives the block
};

BinLayout CheckBin(const KoByte* header, KoInt64 length) {
    if (length < BinHeader) throw Malformed();
    auto w = static_cast<KoInt64>(Get64(header + 32));
    auto h = static_cast<KoInt64>(Get64(header + 40));
    auto count = static_cast<KoInt64>(Get64(header + 48));
    // The block's pixels are in the file, so that what it costs is bounded by the file.
    if (count < 0 || !IsBlockSize(w, h) || w * h * 4 > length - BinHeader) throw Malformed();
    // At most the stated count and the block's pixels.
    return {w, h, std::min(count, w * h * 4)};
}

KoFile* OpenExisting(KoString* path) {
    if (!path || !KoFile::Exists(path))
        throw KoExceptionFactory::CreateIOException(KoIOExceptionCode::FileNotFound);
    return korva::OpenWholeFile(path);
}

// Creates the file (never over an existing one) and writes the bytes at offset 0.
KoInt64 WriteNew(KoString* path, KoData* bytes) {
    KoFile::Create(path);
    KoFile* file = KoFile::Open(path);
    try {
        KoInt64 n = file->Write(0, bytes);
        KoFile::Close(&file);
        return n;
    } catch (...) {
        KoFile::Close(&file);
        throw;
    }
}

// Reads the header, lets check measure what the file needs, reads that and decodes it.
template <class Check, class Decode>
KoPixelBlock* ReadFile(KoString* path, KoInt64 headerBytes, Check check, Decode decode) {
    KoFile* file = OpenExisting(path);
    KoData* bytes = nullptr;
    try {
        KoInt64 length = file->GetSize();
        KoByte header[BinHeader] = {};
        if (file->Read(0, header, std::min(length, headerBytes)) < headerBytes) throw Malformed();
        KoInt64 needed = check(header, length);
        bytes = new KoData(needed);
        if (file->Read(0, bytes->GetPointer(), needed) != needed) throw Malformed();
        KoPixelBlock* block = decode(bytes->GetPointer(), needed);
        delete bytes;
        KoFile::Close(&file);
        return block;
    } catch (...) {
        delete bytes;
        KoFile::Close(&file);
        throw;
    }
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
    // The bottom row first. Rows without columns write nothing.
    for (KoInt32 r = 0; width > 0 && r < height; r++)
        StoreRow(p + BmpHeader + static_cast<KoInt64>(height - 1 - r) * width * 4, rows[r], width);
    return file;
}

KoPixelBlock* KoPixelBlock::FromBitmap32(const KoByte* bytes, KoInt64 length) {
    if (!bytes) throw Malformed();
    BmpLayout bmp = CheckBmp(bytes, length);
    auto* block = new KoPixelBlock(bmp.width, bmp.height);
    for (KoInt32 r = 0; bmp.width > 0 && r < bmp.height; r++) {
        KoInt64 fileRow = bmp.topDown ? r : bmp.height - 1 - r;
        CopyRow(block->rows[r], bytes + bmp.offset + fileRow * bmp.width * 4, bmp.width);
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
    for (KoInt32 r = 0; width > 0 && r < height; r++)
        StoreRow(p + BinHeader + static_cast<KoInt64>(r) * width * 4, rows[r], width);
    return file;
}

KoPixelBlock* KoPixelBlock::FromBin(const KoByte* bytes, KoInt64 length) {
    if (!bytes) throw Malformed();
    BinLayout bin = CheckBin(bytes, length);
    auto* block =
        new KoPixelBlock(static_cast<KoInt32>(bin.width), static_cast<KoInt32>(bin.height));
    KoByte* to = reinterpret_cast<KoByte*>(block->pixels);
    for (KoInt64 i = 0; i < bin.bytes; i++) to[i] = bytes[BinHeader + i];
    return block;
}

KoInt32 KoPixelBlock::ToFileBitmap(KoString* path) {
    KoData* bytes = ToFileBitmap();
    try {
        auto n = static_cast<KoInt32>(WriteNew(path, bytes));
        delete bytes;
        return n;
    } catch (...) {
        delete bytes;
        throw;
    }
}

bool KoPixelBlock::ToFileBin(KoString* path) {
    KoData* bytes = ToBin();
    try {
        WriteNew(path, bytes);
        delete bytes;
        return true;
    } catch (...) {
        delete bytes;
        throw;
    }
}

KoPixelBlock* KoPixelBlock::FromFileBitmap32(KoString* path) {
    return ReadFile(
        path, BmpHeader,
        [](const KoByte* header, KoInt64 length) {
            BmpLayout bmp = CheckBmp(header, length);
            return bmp.offset + bmp.pixelBytes;
        },
        &FromBitmap32);
}

KoPixelBlock* KoPixelBlock::FromFileBin(KoString* path) {
    return ReadFile(
        path, BinHeader,
        [](const KoByte* header, KoInt64 length) {
            BinLayout bin = CheckBin(header, length);
            return BinHeader + bin.width * bin.height * 4;
        },
        &FromBin);
}
