// KoDP datagrams fed to an engine's packet processing, as a peer would send them: whatever
// arrives, the engine reads and writes only inside its packets and transfers, answers with
// well-formed packets and delivers no payload larger than its limit.
//
// Input: records of [length (2 bytes LE)][flags][datagram]. Flags: bit 0 sends from a
// second peer; bit 1 puts the engine's own sending transfer's id into the datagram, bit 2
// the id of its latest receiving transfer (so Requests and Data reach live transfers);
// bits 3-7 move the clock on by that many 8 ms steps first.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_common.h"
#include "kivra/transport/ko_dp_engine.h"
#include "kivra/transport/ko_dp_packet.h"
#include "kivra/transport/ko_dp_trans_buffer.h"
#include "korva/os/os_system.h"

namespace {

using W = KoDPWire;

constexpr KoInt64 MaxTransfer = 1 << 20;

KoInt64 clockNow = 1000000;
KoInt64 FakeClock() { return clockNow; }

struct Harness {
    KoDPEngine engine;
    KoByte peerA[128];
    KoByte peerB[128];
    KoUInt64 sendingId = 0;
    KoUInt64 receivingId = 0;

    Harness() {
        KoDPPacket::MakeAddress(peerA, 0x0100007fu, 1000);
        KoDPPacket::MakeAddress(peerB, 0x0200007fu, 2000);
        engine.SetId("fuzzed-engine", 13);
        engine.SetMaxTransferSize(MaxTransfer);
        engine.Start();
        auto* payload = new KoDPTransData();
        KoByte bytes[3000];
        std::memset(bytes, 0x61, sizeof bytes);
        payload->KoData::Set(bytes, sizeof bytes);
        payload->SetAddress(peerA);
        KoList<KoDPPacket> none;
        Run(none, payload);
        clockNow += 101;
        Run(none, nullptr);  // its Announce names the sending id
    }
    ~Harness() { engine.Stop(); }

    void Run(KoList<KoDPPacket>& received, KoDPTransBuffer* payload) {
        KoList<KoDPPacket> outgoing;
        do {
            KoDPTransBuffer* done = engine.Process(&received, &outgoing, payload);
            payload = nullptr;
            if (done) {
                FUZZ_CHECK(done->GetSize() <= MaxTransfer);
                engine.DeletePayload(done);
            }
        } while (received.Count() > 0);
        while (KoDPPacket* p = outgoing.DeQueue()) {
            const KoByte* h = p->GetHeader();
            KoInt64 n = p->GetSize();
            FUZZ_CHECK(n >= W::HeaderSize && n <= W::DataSize);
            FUZZ_CHECK(std::memcmp(h, "KoDP", 4) == 0);
            FUZZ_CHECK(std::memcmp(h + W::SenderIdAt, "fuzzed-engine", 13) == 0);
            auto type = static_cast<KoInt16>(W::Get(h, W::TypeAt, 2));
            if (type == KoDPPacketType::Announce) sendingId = W::Get(h, W::TransferIdAt, 8);
            if (type == KoDPPacketType::Request) {
                receivingId = W::Get(h, W::TransferIdAt, 8);
                FUZZ_CHECK(W::Get(h, W::FieldAt, 2) <= 50);
            }
            if (type == KoDPPacketType::Data)
                FUZZ_CHECK(W::Get(h, W::CountAt, 2) + W::DataAt <= static_cast<KoUInt64>(n));
            engine.RecyclePacket(p);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::StartLibrary();
    static const auto realClock = korva::os::SetMonotonicClock(&FakeClock);
    (void)realClock;
    Harness h;
    size_t at = 0;
    while (at + 3 <= size) {
        size_t n = data[at] | (data[at + 1] << 8);
        KoByte flags = data[at + 2];
        at += 3;
        if (n > size - at) n = size - at;
        if (n > W::MaxDatagram) n = W::MaxDatagram;
        clockNow += 8 * (flags >> 3);
        KoDPPacket* p = h.engine.AllocPacket();
        p->SetSize(static_cast<KoInt64>(n));
        if (n > 0) std::memcpy(p->GetHeader(), data + at, n);
        at += n;
        p->SetAddress(flags & 1 ? h.peerB : h.peerA);
        if (n >= W::TransferIdAt + 8) {
            KoByte* id = p->GetHeader() + W::TransferIdAt;
            if (flags & 2) W::Put(id, 0, h.sendingId | (W::Get(id, 0, 8) & ~0xffffffffull), 8);
            if (flags & 4) W::Put(id, 0, h.receivingId, 8);
        }
        KoList<KoDPPacket> received;
        received.AddLast(p);
        h.Run(received, nullptr);
    }
    return 0;
}
