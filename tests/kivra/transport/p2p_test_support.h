/*
 * Supplies both ends of a loopback transfer for the endpoint tests. Send builds a payload for a
 * local port and hands it to an engine; a Receiver on that port copies what arrives into delivered
 * and wakes WaitFor. Receiver is a template over its engine class, so the same collecting works on
 * top of a derived engine.
 */
#pragma once
// The KoDP endpoint tests' helpers: loopback addresses, random payloads, and an engine that
// collects what it is delivered.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "kivra/transport/ko_dp_p2p_engine.h"
#include "kivra/transport/ko_dp_packet.h"
#include "kivra/transport/ko_dp_trans_buffer.h"
#include "korva/net/ko_ip_address.h"

namespace p2ptest {

inline constexpr std::int64_t WaitMs = 60000;  // generous: the machine may be busy

inline std::vector<KoByte> Address(std::uint16_t port) {
    std::vector<KoByte> a(128);
    KoDPPacket::MakeAddress(a.data(), KoIPAddress(127, 0, 0, 1).GetValue(), port);
    return a;
}

// The same seed gives the same bytes, so a failing run can be repeated.
inline std::vector<KoByte> RandomBytes(size_t n, unsigned seed) {
    std::vector<KoByte> v(n);
    std::mt19937 r(seed);
    for (auto& b : v) b = static_cast<KoByte>(r());
    return v;
}

// Collects what arrives through OnTransferDone.
template <class Base>
class Receiver : public Base {
public:
    using Base::Base;
    // Stops the engine while the members its hook uses still exist. A subclass that overrides the
    // hook with state of its own needs the same call in its own destructor.
    ~Receiver() override { this->Stop(); }

    void OnTransferDone(KoDPTransBuffer* payload) override {
        // A payload of another type is still counted, as an empty entry.
        auto* data = dynamic_cast<KoDPTransData*>(payload);
        std::vector<KoByte> bytes;
        if (data) bytes.assign(data->GetPointer(), data->GetPointer() + data->KoData::GetSize());
        KoByte id[16];
        payload->GetId(id, 16);
        std::lock_guard<std::mutex> l(mutex);
        delivered.push_back(std::move(bytes));
        std::memcpy(lastPeerId, id, 16);
        arrived.notify_all();
    }

    bool WaitFor(size_t count, std::int64_t ms = WaitMs) {
        std::unique_lock<std::mutex> l(mutex);
        return arrived.wait_for(l, std::chrono::milliseconds(ms),
                                [&] { return delivered.size() >= count; });
    }

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::vector<KoByte>> delivered;
    // Holds the id from the latest delivery only.
    KoByte lastPeerId[16] = {};
};

using PlainReceiver = Receiver<KoDPP2PEngine>;

inline KoDPTransData* Payload(const std::vector<KoByte>& bytes, std::uint16_t port,
                              const char* id) {
    auto* p = new KoDPTransData();
    p->KoData::Set(bytes.data(), static_cast<KoInt64>(bytes.size()));
    p->SetAddress(Address(port).data());
    // The id's length is that of the string, so "receiver" sets 8 bytes.
    p->SetId(id, static_cast<KoInt64>(std::strlen(id)));
    return p;
}

inline void Send(KoDPP2PEngine& engine, const std::vector<KoByte>& bytes, std::uint16_t port) {
    engine.SendTransfer(Payload(bytes, port, "receiver"));
}

}  // namespace p2ptest
