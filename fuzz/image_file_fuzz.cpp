// BMP and raw pixel files: the readers take any bytes and either refuse them with
// WrongFormat or build a block of a sound size from pixels inside the input, so that the
// block costs no more than the input holds. An accepted image written back and read again
// gives the same pixels.
//
// Input: one byte choosing the reader (even: BMP, odd: raw), then the file.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_common.h"
#include "korva/core/ko_data.h"
#include "korva/graphics/ko_pixel_block.h"

namespace {

KoPixelBlock* Read(bool bmp, const KoByte* bytes, KoInt64 n) {
    try {
        return bmp ? KoPixelBlock::FromBitmap32(bytes, n) : KoPixelBlock::FromBin(bytes, n);
    } catch (KoException* e) {
        FUZZ_CHECK(e->GetCode() == KoExceptionCode::WrongFormat);
        fuzz::Drop(e);
        return nullptr;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::StartLibrary();
    if (size < 1) return 0;
    bool bmp = (data[0] & 1) == 0;
    // A copy of exactly the file, so that a read past its end is caught.
    auto* file = new KoByte[size - 1];
    if (size > 1) std::memcpy(file, data + 1, size - 1);
    KoPixelBlock* block = Read(bmp, file, static_cast<KoInt64>(size - 1));
    delete[] file;
    if (!block) return 0;
    // An empty block (a side of 0) is what the writers make of one, so it reads back too.
    FUZZ_CHECK(block->GetWidth() >= 0 && block->GetHeight() >= 0);
    // The pixels, and the table of rows (none without columns), within the input's bytes.
    FUZZ_CHECK(block->GetDataSize() <= static_cast<KoInt64>(size));
    FUZZ_CHECK(block->GetMemorySize() <= 3 * static_cast<KoInt64>(size) + 8192);

    KoData* written = bmp ? block->ToFileBitmap() : block->ToBin();
    KoPixelBlock* again = Read(bmp, written->GetPointer(), written->GetSize());
    FUZZ_CHECK(again != nullptr);
    FUZZ_CHECK(again->GetDataSize() == block->GetDataSize());
    FUZZ_CHECK(block->GetDataSize() == 0 ||
               std::memcmp(again->GetPointer(), block->GetPointer(),
                           static_cast<size_t>(block->GetDataSize())) == 0);
    KoPixelBlock::Recycle(&again);
    KoPixelBlock::Recycle(&written);
    KoPixelBlock::Recycle(&block);
    return 0;
}
