// Glyph records: any 128 bytes stored as the record of a code (as a font file may hold
// them) are looked up, unpacked into the documented 1026-byte buffer and drawn as text
// without reading or writing outside the record, the buffer or the table. A record that
// unpacks is packed back unchanged.
//
// Input: two bytes of code (little-endian), then up to 128 bytes of record.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "korva/core/ko_data.h"
#include "korva/graphics/ko_lattice.h"
#include "korva/graphics/ko_pixel_block.h"
#include "korva/graphics/ko_point_collection.h"
#include "korva/graphics/ko_shape.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::StartLibrary();
    KoLatticeInit(nullptr);
    if (size < 2) return 0;
    auto code = static_cast<KoUInt16>(data[0] | (data[1] << 8));
    KoByte* record = korva::LatticeBuffer() + code * 128;
    std::vector<KoByte> saved(record, record + 128);
    std::memset(record, 0, 128);
    std::memcpy(record, data + 2, size - 2 < 128 ? size - 2 : 128);

    KoLattice glyph(0, 0, code);
    FUZZ_CHECK(glyph.GetWidth() * glyph.GetHeight() < 1008);

    std::vector<KoByte> unpacked(1026, 0xEE);
    FUZZ_CHECK(KoLattice::Load(unpacked.data(), code) == 1026);
    KoInt32 dots = record[0] * record[1];
    if (dots < 1008) {
        FUZZ_CHECK(unpacked[0] == record[0] && unpacked[1] == record[1]);
        for (KoInt32 i = 0; i < dots; i++)
            FUZZ_CHECK(unpacked[2 + i] == ((record[2 + (i >> 3)] >> (7 - (i & 7))) & 1));
    } else {
        FUZZ_CHECK(unpacked[0] == 0xEE);  // not unpacked at all
    }

    KoString text(std::u16string(1, static_cast<char16_t>(code)).c_str());
    KoShape shape(&text);
    KoPixelBlock block(48, 48);
    block.Draw(&shape);
    FUZZ_CHECK(shape.GetPoints()->Count() <= 32 * 32);

    // A readable record of at most 31 x 31 dots survives an unpack and a pack.
    if (dots < 1008 && record[0] <= 31 && record[1] <= 31) {
        KoData copy(unpacked.data(), 1026);
        KoLattice::Save(code, &copy, false);
        std::vector<KoByte> again(1026, 0);
        KoLattice::Load(again.data(), code);
        FUZZ_CHECK(std::memcmp(again.data(), unpacked.data(), 2 + static_cast<size_t>(dots)) == 0);
    }
    std::memcpy(record, saved.data(), 128);
    return 0;
}
