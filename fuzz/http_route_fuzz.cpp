// Page routing by path: for any request target, a page answers only when its path equals
// the URL's path ignoring ASCII letter case, and the first such page in order answers.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_common.h"
#include "korva/core/ko_data.h"
#include "korva/net/ko_http_factory.h"
#include "korva/net/ko_http_page.h"
#include "korva/net/ko_http_request.h"
#include "korva/net/ko_http_response.h"
#include "korva/net/ko_url.h"

namespace {

class Marked : public KoHttpPage {
public:
    Marked(const KoWChar* path, KoInt32 code) : KoHttpPage(path), code(code) {}
    KoHttpResponse* ToResponse(KoHttpRequest*) override {
        KoHttpResponse* r = KoHttpFactory::CreateResponse();
        r->SetStatus(code);
        return r;
    }

private:
    KoInt32 code;
};

bool SameIgnoringCase(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); i++) {
        char16_t x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char16_t>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char16_t>(y + 32);
        if (x != y) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::StartLibrary();
    // Made once and kept for the process: the container holds its pages locked, and a
    // locked object must never meet a destructor at exit.
    static KoHttpPageContainer* pages = [] {
        auto* c = new KoHttpPageContainer();
        c->AddPage(new Marked(u"/", 200));
        c->AddPage(new Marked(u"/status", 204));
        c->AddPage(new Marked(u"/a/B", 301));
        c->AddPage(new Marked(u"/STATUS", 302));
        return c;
    }();

    std::string raw = "GET " + std::string(reinterpret_cast<const char*>(data), size) +
                      " HTTP/1.1\r\nHost: a\r\n\r\n";
    KoData bytes(raw.data(), static_cast<KoInt64>(raw.size()));
    KoHttpRequest* request;
    try {
        request = KoHttpFactory::CreateRequest(&bytes);
    } catch (KoException* e) {
        fuzz::Drop(e);
        return 0;
    }
    std::u16string path = fuzz::Units(request->GetUrl()->GetPath());
    KoHttpResponse* r = pages->ToResponse(request);
    KoInt32 expected = SameIgnoringCase(path, u"/")         ? 200
                       : SameIgnoringCase(path, u"/status") ? 204
                       : SameIgnoringCase(path, u"/a/b")    ? 301
                                                            : 0;
    if (expected == 0) {
        FUZZ_CHECK(r == nullptr);
    } else {
        FUZZ_CHECK(r != nullptr);
        std::u16string s = fuzz::Units(r->GetStatus());
        FUZZ_CHECK(s.size() >= 3 && s[0] - u'0' == expected / 100 && s[2] - u'0' == expected % 10);
        KoHttpFactory::Recycle(&r);
    }
    KoHttpFactory::Recycle(&request);
    return 0;
}
