/*
 * Lays out packets field by field in plain byte vectors, so a test can make one that is cut short
 * or contradicts itself. Header writes the start that the other builders share, and they put their
 * own fields on top. Fill copies the result into a packet object and sets its address, while
 * TestClock replaces the monotonic clock for as long as one is in scope.
 */
#pragma once
// Hand-made KoDP datagrams and a test clock for the transport tests.

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "kivra/transport/ko_dp_packet.h"
#include "korva/os/os_system.h"

namespace kivra_test {

using Bytes = std::vector<KoByte>;

inline Bytes Header(KoInt16 type, KoUInt64 transferId, KoInt64 length) {
    // The zero fill gives unset fields a known value. The length must at least hold the magic and
    // the type, which are written unchecked.
    Bytes b(static_cast<size_t>(length), 0);
    std::memcpy(b.data(), "KoDP", 4);
    KoDPWire::Put(b.data(), KoDPWire::TypeAt, static_cast<KoUInt16>(type), 2);
    if (length >= KoDPWire::FieldAt) KoDPWire::Put(b.data(), KoDPWire::TransferIdAt, transferId, 8);
    return b;
}

inline Bytes Announce(KoUInt64 id, KoUInt64 total, KoUInt64 segment, KoInt64 length = 372) {
    Bytes b = Header(KoDPPacketType::Announce, id, length);
    if (length >= 70) {
        KoDPWire::Put(b.data(), KoDPWire::FieldAt, total, 8);
        KoDPWire::Put(b.data(), KoDPWire::SegmentSizeAt, segment, 8);
    }
    return b;
}

// A negative count stands for the true number of entries; another value, such as 50 with two
// numbers, makes the count field lie.
inline Bytes Request(KoUInt64 id, std::initializer_list<KoUInt64> numbers, KoInt64 count = -1,
                     KoInt64 length = 456) {
    Bytes b = Header(KoDPPacketType::Request, id, length);
    if (length >= KoDPWire::NumbersAt)
        KoDPWire::Put(
            b.data(), KoDPWire::FieldAt,
            static_cast<KoUInt64>(count < 0 ? static_cast<KoInt64>(numbers.size()) : count), 2);
    KoInt64 at = KoDPWire::NumbersAt;
    for (KoUInt64 k : numbers) {
        if (at + 8 <= length) KoDPWire::Put(b.data(), at, k, 8);
        at += 8;
    }
    return b;
}

inline Bytes Data(KoUInt64 id, KoUInt64 segment, KoInt64 n, KoByte fill = 0x5A,
                  KoInt64 length = 576) {
    Bytes b = Header(KoDPPacketType::Data, id, length);
    if (length < KoDPWire::DataAt) return b;
    KoDPWire::Put(b.data(), KoDPWire::FieldAt, segment, 8);
    KoDPWire::Put(b.data(), KoDPWire::CountAt, static_cast<KoUInt64>(n), 2);
    // Stops at the buffer's end while the count field keeps n, so a packet can claim more bytes
    // than it carries.
    for (KoInt64 i = 0; i < n && KoDPWire::DataAt + i < length; ++i) b[KoDPWire::DataAt + i] = fill;
    return b;
}

inline Bytes Done(KoUInt64 id, KoUInt64 field = 0) {
    Bytes b = Header(KoDPPacketType::Done, id, 62);
    KoDPWire::Put(b.data(), KoDPWire::FieldAt, field, 8);
    return b;
}

inline Bytes Ping(KoUInt64 stamp, const char* senderId) {
    Bytes b = Header(KoDPPacketType::Alive, stamp, 62);
    std::memcpy(b.data() + KoDPWire::SenderIdAt, senderId, std::strlen(senderId));
    return b;
}

inline void Fill(KoDPPacket* p, const Bytes& b, const KoByte* from) {
    p->SetSize(static_cast<KoInt64>(b.size()));
    if (!b.empty()) std::memcpy(p->GetHeader(), b.data(), b.size());
    p->SetAddress(from);
}

// 127.0.0.1 unless another host byte is given.
inline Bytes LoopbackAddress(KoUInt16 port, KoUInt32 host = 1) {
    Bytes a(128);
    // Host 1 gives 0x0100007f, which a little-endian machine holds in memory as 127, 0, 0, 1.
    KoDPPacket::MakeAddress(a.data(), 0x7fu | (host << 24), port);
    return a;
}

// The monotonic clock, moved by hand while a TestClock lives.
class TestClock {
public:
    TestClock() { before = korva::os::SetMonotonicClock(&Read); }
    ~TestClock() { korva::os::SetMonotonicClock(before); }
    void Advance(KoInt64 ms) { now += ms; }

private:
    static KoInt64 Read() { return now.load(); }
    // Shared by all instances and not reset, so a later TestClock goes on from where the last one
    // stopped.
    static inline std::atomic<KoInt64> now{1000000};
    korva::os::ClockFn before;
};

}  // namespace kivra_test
