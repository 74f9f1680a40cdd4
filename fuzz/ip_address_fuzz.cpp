// Dotted addresses and address records: any text either is refused with InvalidArgument
// (leaving 0.0.0.0 port 0) or gives an address whose text reads back to the same value;
// any record of bytes reads without harm.
//
// Input: the text as UTF-8 bytes (also read as a record).

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_common.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_string.h"
#include "korva/net/ko_ip_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::StartLibrary();
    KoString* text = KoEncoding::GetString(KoEncodingType::UTF8, data, static_cast<KoInt64>(size));
    KoIPAddress address;
    try {
        address.Set(text);
        KoString* written = address.ToString();
        KoIPAddress back(written);
        FUZZ_CHECK(back.GetValue() == address.GetValue());
        KoIPAddress::Recycle(&written);
        KoData* record = address.ToData();
        KoIPAddress fromRecord(record);
        FUZZ_CHECK(fromRecord.GetValue() == address.GetValue());
        FUZZ_CHECK(fromRecord.GetThePort() == address.GetThePort());
        KoIPAddress::Recycle(&record);
    } catch (KoException* e) {
        FUZZ_CHECK(e->GetCode() == KoExceptionCode::InvalidArgument);
        FUZZ_CHECK(address.GetValue() == 0 && address.GetThePort() == 0);
        fuzz::Drop(e);
    }
    KoData raw(data, static_cast<KoInt64>(size));
    KoIPAddress any(&raw);
    KoEncoding::Recycle(&text);
    return 0;
}
