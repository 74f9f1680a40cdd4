// The server's request reader: any bytes, cut into chunks and fed to a connection record
// in any order, either give requests that begin with a letter and are slices of the input
// in order, or a refusal; never more bytes than came in, and the record's lock is always
// given back (the next call would hang otherwise).
//
// The first input byte chooses the chunk size and whether the peer may send a PROXY line;
// the second whether the chunks arrive last-first.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "korva/core/ko_data.h"
#include "korva/net/ko_http_connect.h"
#include "korva/net/ko_http_factory.h"
#include "korva/net/ko_http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::StartLibrary();
    if (size < 2) return 0;
    std::size_t chunk = 1 + (data[0] & 0x3F) * 7;
    bool trusted = data[0] & 0x40;
    bool reversed = data[1] & 1;
    std::string bytes(reinterpret_cast<const char*>(data + 2), size - 2);

    KoHttpConnect* c = KoHttpFactory::CreateConnect();
    c->SetProxyTrusted(trusted);
    c->SetHeadSizeLimit(512);
    c->SetBodySizeLimit(4096);
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    for (std::size_t at = 0; at < bytes.size(); at += chunk)
        pieces.push_back({at, std::min(chunk, bytes.size() - at)});
    if (reversed) std::reverse(pieces.begin(), pieces.end());

    std::size_t handedOut = 0;
    bool refused = false;
    for (std::size_t i = 0; i < pieces.size() && !refused; i++) {
        KoHttpRequest* r = nullptr;
        KoInt64 rc;
        const void* at = bytes.data() + pieces[i].first;
        KoInt64 offset = static_cast<KoInt64>(pieces[i].first);
        KoInt64 n = static_cast<KoInt64>(pieces[i].second);
        for (;;) {
            try {
                rc = c->AppendRequestData(at, offset, n, &r);
            } catch (KoException* e) {
                fuzz::Drop(e);
                refused = true;
                break;
            }
            if (rc != 0) {
                refused = true;
                break;
            }
            if (!r) break;
            KoData* source = r->GetSource();
            std::string got(reinterpret_cast<const char*>(source->GetPointer()),
                            static_cast<std::size_t>(source->GetSize()));
            FUZZ_CHECK(!got.empty());
            FUZZ_CHECK((got[0] >= 'A' && got[0] <= 'Z') || (got[0] >= 'a' && got[0] <= 'z'));
            FUZZ_CHECK(bytes.compare(handedOut, got.size(), got) == 0);
            handedOut += got.size();
            c->Recycle(&r);
            at = nullptr;
            n = 0;  // then what is left of the chunk
        }
    }
    FUZZ_CHECK(handedOut <= bytes.size());
    FUZZ_CHECK(c->GetCacheSize() + static_cast<KoInt64>(handedOut) <=
               static_cast<KoInt64>(bytes.size()));
    KoHttpFactory::Recycle(&c);
    return 0;
}
