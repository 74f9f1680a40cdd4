// The vehicle HTTP API's request targets from outside: any path and query reach the page
// without a throw; every API reply is a 200 with a strict JSON envelope whose "errorno" is
// one of the API's codes; and whatever the values, the vehicle's stored controls stay in
// their ranges (no value wraps).
//
// Input: the request target (path and query), as the request line carries it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "console/vehicle/td7.h"
#include "console/vehicle/td7_server.h"
#include "fuzz/fuzz_common.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_string_factory.h"
#include "korva/net/ko_http_factory.h"
#include "korva/net/ko_http_request.h"
#include "korva/net/ko_http_response.h"

namespace {

struct Page : TD7Server {
    using TD7Server::CreatePage;
    using TD7Server::TD7Server;
};

std::string Body(KoHttpResponse* r) {
    KoData* d = r->GetContent();
    if (!d || d->GetSize() == 0) return {};
    return std::string(reinterpret_cast<const char*>(d->GetPointer()),
                       static_cast<size_t>(d->GetSize()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::StartLibrary();
    // One vehicle without a device and one server on it, never started: the page alone.
    static TD7* vehicle = new TD7();
    static Page* server = new Page(vehicle, 0);

    KoString* target = KoEncoding::GetString(
        KoEncodingType::UTF8, reinterpret_cast<const char*>(data), static_cast<KoInt64>(size));
    KoHttpRequest* request = KoHttpFactory::CreateRequest();
    try {
        request->SetMethod(u"GET");
        request->SetUrl(target);
    } catch (KoException* e) {
        fuzz::Drop(e);
        KoHttpFactory::Recycle(&request);
        KoStringFactory::Recycle(&target);
        return 0;
    }
    KoHttpResponse* response = server->CreatePage(request);
    FUZZ_CHECK(response != nullptr);
    KoString* type = response->GetHeaderValue(u"Content-Type");
    if (type && type->Equals(u"application/json")) {
        FUZZ_CHECK(fuzz::Units(response->GetStatus()) == u"200 OK");
        std::string body = Body(response);
        KoString* text = KoEncoding::GetString(KoEncodingType::UTF8, body.data(),
                                               static_cast<KoInt64>(body.size()));
        FUZZ_CHECK(fuzz::StrictJson(fuzz::Units(text), true).Valid());
        KoStringFactory::Recycle(&text);
        bool known = false;
        for (const char* code : {"0", "256", "404", "503"})
            known |= body.rfind(std::string("{\"errorno\":\"") + code + "\"", 0) == 0;
        FUZZ_CHECK(known);
    }
    FUZZ_CHECK(vehicle->GetDirection() >= -39.0f && vehicle->GetDirection() <= 39.0f);
    FUZZ_CHECK(vehicle->GetSwitch() >= 0 && vehicle->GetSwitch() <= 100);
    FUZZ_CHECK(vehicle->GetBreak() >= 0 && vehicle->GetBreak() <= 100);
    FUZZ_CHECK(vehicle->GetGear() >= -1 && vehicle->GetGear() <= 1);
    KoHttpFactory::Recycle(&response);
    KoHttpFactory::Recycle(&request);
    KoStringFactory::Recycle(&target);
    return 0;
}
