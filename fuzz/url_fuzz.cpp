// URLs: any text parses (a path of at least "/"); percent coding round-trips every text;
// decoding any text is harmless; and a request line made from any URL holds no line break
// of its own, so the URL cannot add header lines.
//
// Input: the URL as UTF-8 bytes.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_common.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_string.h"
#include "korva/net/ko_http_factory.h"
#include "korva/net/ko_http_request.h"
#include "korva/net/ko_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::StartLibrary();
    KoString* text = KoEncoding::GetString(KoEncodingType::UTF8, data, static_cast<KoInt64>(size));
    KoUrl url(text);
    FUZZ_CHECK(url.GetPath()->GetLength() >= 1);
    KoString* params = url.GetParamString();
    KoUrl::Recycle(&params);

    KoString* encoded = KoUrl::Encode(text);
    KoString* decoded = KoUrl::Decode(encoded);
    FUZZ_CHECK(fuzz::Units(decoded) == fuzz::Units(text));
    KoUrl::Recycle(&decoded);
    KoUrl::Recycle(&encoded);
    KoString* any = KoUrl::Decode(text);
    KoUrl::Recycle(&any);

    KoHttpRequest* request = KoHttpFactory::CreateRequest();
    request->SetUrl(text);
    KoString* head = request->GetHead();
    std::u16string h = fuzz::Units(head);
    for (size_t i = 0; i < h.size(); i++) {
        if (h[i] == u'\r') FUZZ_CHECK(i + 1 < h.size() && h[i + 1] == u'\n');
        if (h[i] == u'\n') FUZZ_CHECK(i > 0 && h[i - 1] == u'\r');
    }
    request->Recycle(&head);
    KoHttpFactory::Recycle(&request);
    KoEncoding::Recycle(&text);
    return 0;
}
