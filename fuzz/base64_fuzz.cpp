// Base64: any text decodes without error to the size its whole groups give; any bytes
// encode to text that is Base64 and decodes back to them.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_common.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_encoding.h"
#include "korva/services/ko_base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::StartLibrary();

    KoString* text = KoEncoding::GetString(KoEncodingType::UTF8, data, static_cast<KoInt64>(size));
    KoData* decoded = KoBase64::DeCode(text);
    std::u16string units = fuzz::Units(text);
    KoInt64 groups = static_cast<KoInt64>(units.size() / 4);
    if (KoString::IsNullOrWhiteSpace(text)) groups = 0;
    FUZZ_CHECK(decoded->GetSize() <= 3 * groups && decoded->GetSize() >= 3 * groups - 2);
    if (KoBase64::IsBase64(text)) FUZZ_CHECK(units.size() % 4 == 0 && !units.empty());
    KoBase64::Recycle(&decoded);
    KoEncoding::Recycle(&text);

    KoData bytes(data, static_cast<KoInt64>(size));
    KoString* encoded = KoBase64::EnCode(&bytes);
    FUZZ_CHECK(encoded->GetLength() == static_cast<KoInt64>((size + 2) / 3 * 4));
    FUZZ_CHECK(size == 0 || KoBase64::IsBase64(encoded));
    KoData* back = KoBase64::DeCode(encoded);
    FUZZ_CHECK(back->Equals(data, static_cast<KoInt64>(size)));
    KoBase64::Recycle(&back);
    KoBase64::Recycle(&encoded);
    return 0;
}
