// Remote-call messages as a finished transfer hands them over: any bytes are either refused
// (UnknownType or MemoryInaccessible) or, as a request, answered exactly once with a
// response that carries the request's sequence number and reads back as a package.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "kivra/transport/ko_dp_trans_buffer.h"
#include "kivra/transport/kotp_engine.h"
#include "kivra/transport/kotp_method.h"
#include "kivra/transport/kotp_request.h"
#include "kivra/transport/kotp_response.h"
#include "korva/core/ko_data.h"

namespace {

KoUInt64 U64(const std::vector<KoByte>& b, std::size_t at) {
    KoUInt64 v = 0;
    for (int i = 0; i < 8; i++) v |= static_cast<KoUInt64>(b[at + i]) << (8 * i);
    return v;
}

// Answers with the request's "x", so that reading values is exercised on the way back.
class Echo : public KotpMethod {
public:
    explicit Echo(const KoWChar* name) : KotpMethod(name) {}
    KotpResponse* Execute(KotpRequest* request) override {
        auto* response = new KotpResponse();
        KoData* x = request->GetData(u"x");
        if (x) {
            response->SetData(u"echo", x);
            KotpContext::Recycle(&x);
        }
        return response;
    }
};

class Engine : public KotpEngine {
public:
    using KotpEngine::CloseCalls;
    using KotpEngine::OpenCalls;
    void Send(KoData* message, const KoByte*, const void*, KoInt64) override {
        std::lock_guard<std::mutex> g(m);
        sent.emplace_back(message->GetPointer(), message->GetPointer() + message->GetSize());
    }
    std::vector<std::vector<KoByte>> Take() {
        std::lock_guard<std::mutex> g(m);
        return std::move(sent);
    }

private:
    std::mutex m;
    std::vector<std::vector<KoByte>> sent;
};

Engine& TheEngine() {
    static Engine* engine = [] {
        auto* e = new Engine();
        e->AddMethod(new Echo(u"status"));
        e->AddMethod(new Echo(u"GetKey"));
        return e;
    }();
    return *engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::StartLibrary();
    Engine& engine = TheEngine();
    engine.OpenCalls();
    KoDPTransData payload;
    static_cast<KoData&>(payload).Set(data, static_cast<KoInt64>(size));
    bool taken = true;
    try {
        engine.ProcessRecvData(&payload);
    } catch (KoException* e) {
        FUZZ_CHECK(e->GetCode() == KoExceptionCode::UnknownType ||
                   e->GetCode() == KoExceptionCode::MemoryInaccessible);
        fuzz::Drop(e);
        taken = false;
    }
    engine.CloseCalls();  // every call answered
    std::vector<std::vector<KoByte>> sent = engine.Take();
    std::vector<KoByte> in(data, data + size);
    bool request = size >= 16 && U64(in, 0) == KotpEngine::RequestKind;
    FUZZ_CHECK(taken == (size >= 16 && (request || U64(in, 0) == KotpEngine::ResponseKind)));
    FUZZ_CHECK(sent.size() == (request ? 1u : 0u));
    if (request) {
        const std::vector<KoByte>& out = sent[0];
        FUZZ_CHECK(out.size() >= 16);
        FUZZ_CHECK(U64(out, 0) == KotpEngine::ResponseKind);
        FUZZ_CHECK(U64(out, 8) == U64(in, 8));
        KoData image(out.data() + 16, static_cast<KoInt64>(out.size() - 16));
        KotpResponse back;
        back.Set(&image);  // throws, and so fails the run, when the image is not sound
    }
    return 0;
}
