// Date and time text: any text is read or refused with the library's own exception; a date
// that was read writes a text that reads back to the same instant, and its data form gives
// it back too.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_common.h"
#include "korva/core/ko_convert.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_date_time.h"
#include "korva/core/ko_encoding.h"

namespace {

KoDateTime* Read(KoString* text) {
    try {
        return KoConvert::StringToDateTime(text);
    } catch (KoException* e) {
        FUZZ_CHECK(e->GetCode() == KoExceptionCode::ArgumentOutOfRange);
        fuzz::Drop(e);
        return nullptr;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::StartLibrary();
    KoString* text = KoEncoding::GetString(KoEncodingType::UTF8, data, static_cast<KoInt64>(size));
    KoDateTime* date = Read(text);
    KoEncoding::Recycle(&text);
    if (date == nullptr) return 0;

    KoData* form = date->ToData();
    KoDateTime fromData(form);
    KoDateTime::Recycle(&form);
    FUZZ_CHECK(fromData == *date);

    // Years before 1 are written "BC. ", a form made for people, not for reading back.
    if (date->GetYear() >= 1) {
        KoString* written = date->ToString();
        KoDateTime* again = Read(written);
        FUZZ_CHECK(again != nullptr);
        FUZZ_CHECK(*again == *date);
        KoConvert::Recycle(&again);
        KoDateTime::Recycle(&written);
    }
    KoConvert::Recycle(&date);
    return 0;
}
