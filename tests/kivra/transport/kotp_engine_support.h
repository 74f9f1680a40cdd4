#pragma once
// The remote-call engine tests' helpers: an engine that keeps what it would send, a payload
// as a finished transfer hands it over, and a method that echoes after an optional wait.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kivra/transport/ko_dp_trans_buffer.h"
#include "kivra/transport/kotp_engine.h"
#include "kivra/transport/kotp_method.h"
#include "kivra/transport/kotp_request.h"
#include "kivra/transport/kotp_response.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_string.h"
#include "tests/kivra/transport/kotp_test_support.h"

namespace kotp_test {

inline constexpr auto Patience = std::chrono::seconds(30);  // generous: the machine may be busy

struct Sent {
    Bytes message;
    Bytes address;
    Bytes id;
};

// An engine that keeps what it would send, and lets the test open and close calls.
class CapturingEngine : public KotpEngine {
public:
    using KotpEngine::CloseCalls;
    using KotpEngine::OpenCalls;

    void Send(KoData* message, const KoByte* address, const void* id, KoInt64 n) override {
        std::lock_guard<std::mutex> g(m);
        const auto* idBytes = static_cast<const KoByte*>(id);
        sent.push_back({Bytes(message->GetPointer(), message->GetPointer() + message->GetSize()),
                        Bytes(address, address + 128), Bytes(idBytes, idBytes + n)});
        cv.notify_all();
    }
    bool WaitFor(std::size_t count) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, Patience, [&] { return sent.size() >= count; });
    }
    std::vector<Sent> Taken() {
        std::lock_guard<std::mutex> g(m);
        return sent;
    }
    // Reads a sent response back.
    void Read(std::size_t i, KotpResponse& into) {
        Bytes b = Taken().at(i).message;
        EXPECT_EQ(GetU64(b, 0), ResponseKind);
        into.SetSequence(GetU64(b, 8));
        KoData image(b.data() + 16, static_cast<KoInt64>(b.size() - 16));
        into.Set(&image);
    }

private:
    std::mutex m;
    std::condition_variable cv;
    std::vector<Sent> sent;
};

// A payload as a finished transfer hands it over, from a given peer.
struct Payload {
    KoDPTransData data;
    Payload(const Bytes& message, KoByte peer) {
        static_cast<KoData&>(data).Set(message.data(), static_cast<KoInt64>(message.size()));
        KoByte address[128] = {2, 0, 0x4e, 0x20, 127, 0, 0, peer};
        data.SetAddress(address);
        KoByte id[16];
        for (int i = 0; i < 16; i++) id[i] = static_cast<KoByte>('a' + i + peer);
        data.SetId(id, 16);
    }
};

// Answers with "echo" = the request's "x" after an optional wait.
class EchoMethod : public KotpMethod {
public:
    explicit EchoMethod(const KoWChar* name) : KotpMethod(name) {}
    KotpResponse* Execute(KotpRequest* request) override {
        running++;
        runs++;
        if (gate) {
            std::unique_lock<std::mutex> g(m);
            cv.wait_for(g, Patience, [&] { return released; });
        }
        auto* response = new KotpResponse();
        KoString* x = request->GetString(u"x");
        if (x) {
            response->Set(u"echo", x);
            KotpContext::Recycle(&x);
        }
        running--;
        return response;
    }
    void Release() {
        std::lock_guard<std::mutex> g(m);
        released = true;
        cv.notify_all();
    }
    std::atomic<int> running{0};
    std::atomic<int> runs{0};
    bool gate = false;

private:
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
};

inline Bytes Call(KoUInt64 sequence,
                  const std::vector<std::pair<std::string, std::string>>& pairs) {
    return Message(RequestKind, sequence, PairsImage(pairs));
}

}  // namespace kotp_test
