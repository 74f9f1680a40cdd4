/*
 * Plays the client in remote-call tests. Call wraps a ready-made message in a transfer and sends
 * it over loopback; answers come back through the OnTransferDone hook, which copies them into
 * received and wakes the waiting test. The packet hooks record traffic in both directions the same
 * way, under one mutex and condition variable. CountingMethod is the server-side counterpart: a
 * method that a test can hold inside Execute to keep a call under way. A test sets gate, makes the
 * call, waits with WaitStarted and ends it with Release.
 */
#pragma once
// The calling side that the system itself lacks: a KoDP endpoint that sends request
// messages and keeps the response messages (and the packets) it receives.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "kivra/transport/ko_dp_p2p_engine.h"
#include "kivra/transport/ko_dp_packet.h"
#include "kivra/transport/ko_dp_trans_buffer.h"
#include "kivra/transport/kotp_method.h"
#include "kivra/transport/kotp_response.h"
#include "korva/core/ko_data.h"
#include "tests/kivra/transport/kotp_test_support.h"

namespace kotp_test {

constexpr KoUInt32 Loopback = 0x0100007F;  // 127.0.0.1, first octet in the lowest byte

struct Received {
    Bytes message;
    Bytes peerId;
};

struct SeenPacket {
    KoInt16 type;
    Bytes bytes;
    Bytes address;
};

class Caller : public KoDPP2PEngine {
public:
    explicit Caller(const char* id) : KoDPP2PEngine(0) { SetId(id, 16); }
    // The hooks write to members of this class, so the engine has to stop here, before those
    // members are destroyed; a stop in the base destructor would come too late.
    ~Caller() override { Stop(); }

    // Sends one message as a transfer to the engine at the port, addressed to its id.
    void Call(const Bytes& message, KoUInt16 port, const char* peerId) {
        KoDPTransBuffer* payload = CreatePayload();
        // The cast is unchecked: it relies on CreatePayload giving a KoDPTransData.
        static_cast<KoData*>(static_cast<KoDPTransData*>(payload))
            ->Set(message.data(), static_cast<KoInt64>(message.size()));
        KoByte address[128];
        KoDPPacket::MakeAddress(address, Loopback, port);
        payload->SetAddress(address);
        payload->SetId(peerId, 16);
        SendTransfer(payload);
    }

    void OnTransferDone(KoDPTransBuffer* payload) override {
        auto* data = static_cast<KoData*>(static_cast<KoDPTransData*>(payload));
        // Message and peer id are copied out before the lock is taken, so nothing kept points into
        // the payload.
        Received r{Bytes(data->GetPointer(), data->GetPointer() + data->GetSize()), Bytes(16)};
        payload->GetId(r.peerId.data(), 16);
        std::lock_guard<std::mutex> g(m);
        received.push_back(std::move(r));
        cv.notify_all();
    }
    void OnPacketReceived(KoDPPacket* p) override { Keep(p, seenIn); }
    void OnPacketSend(KoDPPacket* p) override { Keep(p, seenOut); }
    // Done packets can be ignored, so that a sending transfer stays alive.
    bool Accept(KoDPPacket* p) override {
        // Type reads header bytes 4 and 5, hence the minimum of 6 bytes.
        if (ignoreDone && p->GetSize() >= 6 && Type(p) == 0x0400) return false;
        return KoDPP2PEngine::Accept(p);
    }

    bool WaitFor(std::size_t count, std::chrono::seconds patience = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, patience, [&] { return received.size() >= count; });
    }
    // The condition runs with the mutex held, at first and after each wake-up. It must read the
    // vectors directly: calling Responses, In, Out or Locked from it would lock the same mutex
    // again and hang. False means the time ran out with the condition still unmet.
    template <class P>
    bool WaitUntil(P condition, std::chrono::seconds patience = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, patience, [&] { return condition(); });
    }
    template <class F>
    auto Locked(F f) {
        std::lock_guard<std::mutex> g(m);
        return f();
    }
    // Read under the lock (inside WaitUntil or Locked) or after the traffic has ended.
    std::vector<Received> received;
    std::vector<SeenPacket> seenIn, seenOut;
    bool ignoreDone = false;

    std::vector<Received> Responses() {
        std::lock_guard<std::mutex> g(m);
        return received;
    }
    std::vector<SeenPacket> In() {
        std::lock_guard<std::mutex> g(m);
        return seenIn;
    }
    std::vector<SeenPacket> Out() {
        std::lock_guard<std::mutex> g(m);
        return seenOut;
    }

    // Low byte first: h[4] = 0x00 and h[5] = 0x04 give 0x0400. The packet must hold at least 6
    // bytes.
    static KoInt16 Type(KoDPPacket* p) {
        const KoByte* h = p->GetHeader();
        return static_cast<KoInt16>(h[4] | (h[5] << 8));
    }

private:
    void Keep(KoDPPacket* p, std::vector<SeenPacket>& into) {
        // Packets under 62 bytes are left out of the record, so a test can index that far into any
        // kept packet.
        if (p->GetSize() < 62) return;
        SeenPacket s{Type(p), Bytes(p->GetHeader(), p->GetHeader() + p->GetSize()),
                     Bytes(p->GetAddress(), p->GetAddress() + 128)};
        std::lock_guard<std::mutex> g(m);
        into.push_back(std::move(s));
        cv.notify_all();
    }

    std::mutex m;
    std::condition_variable cv;
};

// A method that counts its runs and, gated, waits until released.
class CountingMethod : public KotpMethod {
public:
    explicit CountingMethod(const KoWChar* name) : KotpMethod(name) {}
    KotpResponse* Execute(KotpRequest*) override {
        {
            std::lock_guard<std::mutex> g(m);
            // Counted before the gate, so WaitRuns sees a run that is still held.
            runs++;
            cv.notify_all();
        }
        if (gate) {
            std::unique_lock<std::mutex> g(m);
            started = true;
            cv.notify_all();
            // Gives up after 30 seconds and answers anyway, so a forgotten Release cannot hold the
            // thread forever. Since released stays true, later runs pass straight through.
            cv.wait_for(g, std::chrono::seconds(30), [&] { return released; });
        }
        auto* r = new KotpResponse();
        r->Set(u"state", u"ok");
        return r;
    }
    void WaitStarted() {
        std::unique_lock<std::mutex> g(m);
        cv.wait_for(g, std::chrono::seconds(30), [&] { return started; });
    }
    bool WaitRuns(int n) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(30), [&] { return runs >= n; });
    }
    void Release() {
        std::lock_guard<std::mutex> g(m);
        released = true;
        cv.notify_all();
    }
    std::atomic<int> runs{0};
    bool gate = false;

private:
    std::mutex m;
    std::condition_variable cv;
    bool started = false, released = false;
};

// Sixteen characters plus the terminator; SetId is given 16, so the terminator is not part of the
// id.
inline const char ServerId[17] = "PV-MODULE-000001";
inline const char CallerId[17] = "CALLER-000000042";

}  // namespace kotp_test
