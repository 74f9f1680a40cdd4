// Bitmap codec: any bytes given to the decoder either decode within the buffer's capacity
// or are refused with one of the codec's codes; and any bitmap made from the input comes
// back unchanged through the encoder and the decoder.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "korva/services/ko_compression.h"

namespace {

constexpr std::size_t Guard = 64;  // bytes past the capacity that must stay untouched

bool Expected(KoInt64 code) {
    return code == KoExceptionCode::StructuralFailure || code == KoExceptionCode::UnknownType ||
           code == KoExceptionCode::ArgumentOutOfRange;
}

void Decode(const uint8_t* data, size_t size) {
    std::size_t capacity = std::max<std::size_t>(size, 4 * size + 1024);
    std::vector<KoByte> buffer(capacity + Guard, 0xA5);
    std::copy(data, data + size, buffer.begin());
    KoCompression codec;
    try {
        KoUInt32 n = codec.BitmapBitsDecompress32(buffer.data(), static_cast<KoUInt32>(size),
                                                  static_cast<KoUInt32>(capacity));
        FUZZ_CHECK(n <= capacity);
    } catch (KoException* e) {
        FUZZ_CHECK(Expected(e->GetCode()));
        fuzz::Drop(e);
    }
    for (std::size_t i = capacity; i < buffer.size(); i++) FUZZ_CHECK(buffer[i] == 0xA5);
}

void RoundTrip(const uint8_t* data, size_t size) {
    if (size < 3) return;
    KoInt32 width = data[0] % 40, height = data[1] % 40;
    bool tiled = data[2] & 1;
    std::size_t pixelBytes = static_cast<std::size_t>(width) * height * 4;
    std::vector<KoByte> pixels(pixelBytes);
    for (std::size_t i = 0; i < pixelBytes; i++)
        pixels[i] = size > 3 ? data[3 + i % (size - 3)] : 0;
    std::size_t capacity = 3 * pixelBytes + 256;
    std::vector<KoByte> buffer(capacity);
    std::copy(pixels.begin(), pixels.end(), buffer.begin());
    KoCompression codec;
    KoUInt32 n = codec.BitmapBitsCompress32(width, height, buffer.data(), tiled,
                                            static_cast<KoUInt32>(capacity));
    FUZZ_CHECK(codec.DecompressGetSourceLength(buffer.data(), n) != 0xFFFFFFFFu);
    KoUInt32 back = codec.BitmapBitsDecompress32(buffer.data(), n, static_cast<KoUInt32>(capacity));
    FUZZ_CHECK(back == pixelBytes);
    FUZZ_CHECK(std::equal(pixels.begin(), pixels.end(), buffer.begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::StartLibrary();
    Decode(data, size);
    RoundTrip(data, size);
    return 0;
}
