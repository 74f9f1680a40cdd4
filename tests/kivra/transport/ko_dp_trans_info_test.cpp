/*
 * Drives single transfers by hand, with no engine, socket or real waiting. A test moves the clock
 * on, lets NextPacket make the Request or Announce that is due, and feeds hand-made Data or
 * Request packets back through OnData and OnRequest. The receiving tests cover repeated requests,
 * the window, refused data, memory use and the adapting limits; the sending tests cover the
 * Announce, the answers to a Request and the end. Segment numbers on the wire start at 1, while
 * GetSegmentState counts from 0.
 */
#include "kivra/transport/ko_dp_trans_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "kivra/transport/ko_dp_packet.h"
#include "kivra/transport/ko_dp_trans_buffer.h"
#include "tests/kivra/transport/kodp_packets.h"

namespace {

using namespace kivra_test;
using W = KoDPWire;

// What this process holds in memory, in bytes.
KoInt64 Resident() {
    // The first two numbers in statm are the total and the resident size, both in pages, hence the
    // page size below.
    std::ifstream statm("/proc/self/statm");
    KoInt64 size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

class TransInfo : public ::testing::Test {
protected:
    ~TransInfo() override {
        for (auto* p : payloads) delete p;
    }

    // A receiving transfer over its own payload.
    KoDPTransInfo* Receiving(KoInt64 total, KoInt64 segment = 512) {
        // After this call payloads.back() is the new transfer's payload, which the tests use to
        // look at the result. The returned pointer stays valid as the vector grows, because the
        // vector holds unique_ptrs, but not after transfers is cleared.
        auto* payload = new KoDPTransData();
        payloads.push_back(payload);
        transfers.push_back(
            std::make_unique<KoDPTransInfo>(0x500000007ull, total, segment, peer.data(), payload));
        return transfers.back().get();
    }

    // The numbers of the Request this pass makes, or none.
    std::vector<KoUInt64> Pass(KoDPTransInfo* t, KoInt64 step = 20) {
        // Time moves before the packet is asked for, so a step is the wait since the previous
        // pass, in milliseconds.
        clock.Advance(step);
        KoDPPacket p;
        std::vector<KoUInt64> numbers;
        if (!t->NextPacket(&p)) return numbers;
        // A Request has one fixed size however many numbers it holds; the count field tells how
        // many of them are real.
        EXPECT_EQ(p.GetSize(), W::RequestSize);
        KoUInt64 count = W::Get(p.GetHeader(), W::FieldAt, 2);
        for (KoUInt64 i = 0; i < count; ++i)
            numbers.push_back(W::Get(p.GetHeader(), W::NumbersAt + 8 * i, 8));
        return numbers;
    }

    // Passes the datagram in as if it came from the peer. In these tests the result is true for
    // the segment that completes the payload and false for the others.
    bool Deliver(KoDPTransInfo* t, const Bytes& datagram) {
        KoDPPacket p;
        Fill(&p, datagram, peer.data());
        return t->OnData(&p);
    }

    // Declared first, so it exists before the transfers are made and outlives them.
    TestClock clock;
    Bytes peer = LoopbackAddress(4000);
    std::vector<KoDPTransData*> payloads;
    std::vector<std::unique_ptr<KoDPTransInfo>> transfers;
};

TEST_F(TransInfo, LostSegmentIsAskedAgainOnTheSixthWalkAfterItsRequest) {
    // 1000 bytes make segment 1 with 512 bytes and segment 2 with 488.
    KoDPTransInfo* t = Receiving(1000);
    EXPECT_EQ(t->GetSegmentCount(), 2);
    EXPECT_EQ(Pass(t), (std::vector<KoUInt64>{1, 2}));
    // The low four bits count the requests made for a segment: 1 here, 2 after it is asked for
    // again.
    EXPECT_EQ(t->GetSegmentState(0) & 0xf, 1);
    EXPECT_FALSE(Deliver(t, Data(0x500000007ull, 2, 488)));
    // Five passes leave the missing segment alone, which gives its Data time to arrive; the sixth
    // asks again.
    for (int walk = 1; walk <= 5; ++walk) EXPECT_TRUE(Pass(t).empty()) << walk;
    EXPECT_EQ(Pass(t), (std::vector<KoUInt64>{1}));
    EXPECT_EQ(t->GetSegmentState(0) & 0xf, 2);
    EXPECT_TRUE(Deliver(t, Data(0x500000007ull, 1, 512)));
    EXPECT_TRUE(t->IsDone());
    EXPECT_EQ(payloads.back()->KoData::GetSize(), 1000);
}

TEST_F(TransInfo, SegmentPastTheWindowWaitsForTheWindowToMove) {
    // One segment more than a window holds.
    KoInt64 total = KoDPTransInfo::KnownCapacity * 512 + 1;
    KoDPTransInfo* t = Receiving(total);
    const KoUInt64 id = 0x500000007ull;
    // This segment comes too early and is not kept: below, it is asked for although it has already
    // arrived once.
    EXPECT_FALSE(Deliver(t, Data(id, KoDPTransInfo::KnownCapacity + 1, 1)));  // first byte after
    for (KoInt64 k = 1; k <= KoDPTransInfo::KnownCapacity; ++k)
        ASSERT_FALSE(Deliver(t, Data(id, static_cast<KoUInt64>(k), 512))) << k;
    // The window is full: the next pass moves on and asks for the last segment.
    EXPECT_EQ(Pass(t), (std::vector<KoUInt64>{KoDPTransInfo::KnownCapacity + 1}));
    // The fill byte 0x33 shows in the last check that the payload's final byte comes from this
    // copy.
    EXPECT_TRUE(Deliver(t, Data(id, KoDPTransInfo::KnownCapacity + 1, 1, 0x33)));
    EXPECT_EQ(payloads.back()->KoData::GetSize(), total);
    EXPECT_EQ(payloads.back()->GetPointer()[total - 1], 0x33);
}

TEST_F(TransInfo, DataThatBreaksTheTransferIsRefused) {
    const KoUInt64 id = 0x500000007ull;
    // Each datagram breaks one rule of a 1000-byte transfer with segments of 512. Segment 2 may
    // carry 488 bytes, for example, so 489 would end at 1001.
    struct {
        const char* name;
        Bytes datagram;
    } cases[] = {
        {"last segment past the total", Data(id, 2, 489)},
        {"short middle segment", Data(id, 1, 10)},
        {"count above the segment size", Data(id, 1, 513, 1, 600)},
        {"count beyond the datagram", Data(id, 1, 512, 1, 300)},
        {"segment 0", Data(id, 0, 512)},
        {"segment past the end", Data(id, 3, 512)},
        {"shorter than a Data header", Data(id, 1, 0, 0, 63)},
    };
    for (const auto& c : cases) {
        // A fresh transfer for each case, so that one refusal cannot affect the next.
        KoDPTransInfo* t = Receiving(1000);
        EXPECT_FALSE(Deliver(t, c.datagram)) << c.name;
        // A refused datagram must not mark a segment: bit 0x8000 stays clear in both states.
        EXPECT_EQ(t->GetSegmentState(0) & 0x8000, 0) << c.name;
        EXPECT_EQ(t->GetSegmentState(1) & 0x8000, 0) << c.name;
        EXPECT_LE(payloads.back()->KoData::GetSize(), 1000) << c.name;
    }
}

// An Announce's total costs nothing until segments come, and a segment costs about what it
// carries wherever in the window it lands.
TEST_F(TransInfo, WhatAReceivingTransferHoldsFollowsWhatArrived) {
    const KoUInt64 id = 0x500000007ull;
    const KoInt64 window = KoDPTransInfo::KnownCapacity * 512;
    struct {
        const char* name;
        KoInt64 total;  // -1: a stream
        KoInt64 segment;
        KoUInt64 number;  // the one segment that arrives
    } cases[] = {
        {"first segment", window, 512, 1},
        {"last segment of the window", window, 512, KoDPTransInfo::KnownCapacity},
        {"first segment of a stream", -1, 536, 1},
        {"last segment of a stream's window", -1, 536, KoDPTransInfo::StreamCapacity},
    };
    for (const auto& c : cases) {
        // Read anew for each case, as the payloads of earlier cases stay in memory until the
        // fixture goes.
        KoInt64 before = Resident();
        for (int i = 0; i < 8; ++i)
            EXPECT_FALSE(Deliver(Receiving(c.total, c.segment),
                                 Data(id, c.number, c.segment, 0x5A, W::DataAt + c.segment)));
        // The limit of 16 MiB covers eight transfers, about 2 MiB each. Memory set aside for a
        // whole announced total or window would add up over the eight.
        EXPECT_LT(Resident() - before, 16 << 20) << c.name;
        transfers.clear();
    }
}

TEST_F(TransInfo, SegmentsArrivingInAnyOrderMakeThePayload) {
    const KoUInt64 id = 0x500000007ull;
    const KoInt64 total = 4 * 512 + 100;
    Bytes expected;
    // Segment k is filled with the byte k, four times 512 bytes and then 100, so a segment written
    // to the wrong place changes the result.
    for (KoUInt64 k = 1; k <= 5; ++k) expected.insert(expected.end(), k < 5 ? 512 : 100, KoByte(k));
    struct {
        const char* name;
        std::vector<KoUInt64> order;
    } cases[] = {
        {"in order", {1, 2, 3, 4, 5}},
        {"reversed", {5, 4, 3, 2, 1}},
        {"gaps filled later", {1, 3, 5, 2, 4}},
        {"repeated", {2, 2, 4, 1, 4, 3, 5}},
    };
    for (const auto& c : cases) {
        KoDPTransInfo* t = Receiving(total);
        // The results are not checked here, as the completing segment differs from case to case;
        // IsDone decides after the last one.
        for (KoUInt64 k : c.order) Deliver(t, Data(id, k, k < 5 ? 512 : 100, KoByte(k)));
        EXPECT_TRUE(t->IsDone()) << c.name;
        KoDPTransData* p = payloads.back();
        EXPECT_EQ(Bytes(p->GetPointer(), p->GetPointer() + p->KoData::GetSize()), expected)
            << c.name;
    }
}

TEST_F(TransInfo, NothingArrivingSlowsTheRequestsDown) {
    KoDPTransInfo* t = Receiving(10 << 20);
    EXPECT_EQ(t->GetInterval(), 3);
    KoInt64 highest = 0;
    // 400 passes of 10 ms make four seconds without any Data. The interval has to grow from its
    // starting 3 but never pass 300.
    for (int i = 0; i < 400; ++i) {
        Pass(t, 10);
        highest = std::max(highest, t->GetInterval());
    }
    EXPECT_GT(t->GetInterval(), 3);
    EXPECT_LE(highest, 300);
}

TEST_F(TransInfo, DataArrivingKeepsTheIntervalWithinBounds) {
    KoDPTransInfo* t = Receiving(10 << 20);
    const KoUInt64 id = 0x500000007ull;
    for (int i = 0; i < 200; ++i) {
        // Every segment asked for arrives at once, the opposite of the test above; here the
        // interval may even fall to 0.
        for (KoUInt64 k : Pass(t, 10)) Deliver(t, Data(id, k, 512));
        EXPECT_GE(t->GetInterval(), 0);
        EXPECT_LE(t->GetInterval(), 300);
    }
}

TEST_F(TransInfo, SenderAnnouncesUntilTheFirstRequest) {
    auto* payload = new KoDPTransData();
    payloads.push_back(payload);
    Bytes bytes(1000, 0x42);
    payload->KoData::Set(bytes.data(), 1000);
    KoDPTransInfo t(9, payload, peer.data());
    KoDPPacketsCache cache(-1, 100);
    KoDPPacket p;
    clock.Advance(100);
    // After exactly 100 ms nothing is due; the Announce goes out at 101.
    EXPECT_FALSE(t.NextPacket(&p));  // not more than 100 ms yet
    clock.Advance(1);
    ASSERT_TRUE(t.NextPacket(&p));
    EXPECT_EQ(p.GetSize(), W::AnnounceSize);
    EXPECT_EQ(W::Get(p.GetHeader(), W::FieldAt, 8), 1000u);
    EXPECT_EQ(W::Get(p.GetHeader(), W::SegmentSizeAt, 8), 512u);

    KoList<KoDPPacket> out;
    KoDPPacket request;
    // The id has the sender's 9 in its low 32 bits and 3 above them. The Data must come back under
    // this whole id, not under 9 alone.
    Fill(&request, Request(0x300000009ull, {2}), peer.data());
    t.OnRequest(&request, &cache, &out);
    ASSERT_EQ(out.Count(), 1);
    KoDPPacket* data = out.DeQueue();
    // Segment 2 is the rest of the payload: 1000 - 512 = 488.
    EXPECT_EQ(W::Get(data->GetHeader(), W::CountAt, 2), 488u);
    EXPECT_EQ(W::Get(data->GetHeader(), W::TransferIdAt, 8), 0x300000009ull);
    // Packets in the list come from the cache and go back to it once they are checked.
    cache.Recycle(data);
    clock.Advance(500);
    // Even 500 ms later there is no new Announce, as the Request has shown that the receiver knows
    // the transfer.
    EXPECT_FALSE(t.NextPacket(&p));

    // A Request of count 0 ends the transfer with a Done.
    Fill(&request, Request(0x300000009ull, {}), peer.data());
    t.OnRequest(&request, &cache, &out);
    ASSERT_EQ(out.Count(), 1);
    KoDPPacket* done = out.DeQueue();
    EXPECT_EQ(W::Get(done->GetHeader(), W::TypeAt, 2), static_cast<KoUInt64>(KoDPPacketType::Done));
    cache.Recycle(done);
    EXPECT_TRUE(t.IsDone());
}

// A stream source that has nothing yet.
class EmptyStream : public KoDPTransBuffer {
public:
    // 0 says that nothing is there yet, while the base class's -1 says that it holds no bytes at
    // all.
    KoInt64 Read(KoInt64, void*, KoInt64) override { return 0; }
};

TEST_F(TransInfo, StreamDataNotYetAvailableIsShortened) {
    EmptyStream stream;
    KoDPTransInfo t(4, &stream, peer.data());
    // The stream's size is the base class's -1, and the transfer takes that as a total not known
    // in advance.
    EXPECT_EQ(t.GetTotalSize(), -1);
    EXPECT_EQ(t.GetLookahead(), 24);
    KoDPPacketsCache cache(-1, 100);
    KoList<KoDPPacket> out;
    KoDPPacket request;
    Fill(&request, Request(0x100000004ull, {1}), peer.data());
    t.OnRequest(&request, &cache, &out);
    ASSERT_EQ(out.Count(), 1);
    KoDPPacket* data = out.DeQueue();
    // The Data still goes out, cut down to its 64-byte header with a count of 0, so the receiver
    // gets an answer.
    EXPECT_EQ(data->GetSize(), 64);
    EXPECT_EQ(W::Get(data->GetHeader(), W::CountAt, 2), 0u);
    cache.Recycle(data);
    // The payload is a local object, so the transfer lets go of it before either is destroyed.
    t.SetPayload(nullptr);
}

// A stream's receiving end: what its transfer hands on.
class StreamSink : public KoDPTransBuffer {
public:
    // Appends without looking at any position, so the bytes come out right only if the segments
    // are handed on in order.
    KoInt64 Write(const void* buffer, KoInt64 n) override {
        auto* b = static_cast<const KoByte*>(buffer);
        bytes.insert(bytes.end(), b, b + n);
        return n;
    }
    Bytes bytes;
};

TEST_F(TransInfo, StreamHandsOnItsSegmentsInOrder) {
    const KoUInt64 id = 0x500000007ull;
    StreamSink sink;
    KoDPTransInfo t(id, -1, 512, peer.data(), &sink);
    Bytes expected;
    for (KoUInt64 k = 1; k <= 16; ++k) {
        // Each pair the wrong way round; the window moves on once the front is whole.
        KoUInt64 number = k % 2 == 1 ? k + 1 : k - 1;
        Deliver(&t, Data(id, number, 512, KoByte(number)));
        expected.insert(expected.end(), 512, KoByte(k));
        Pass(&t);
    }
    EXPECT_EQ(sink.bytes, expected);
    t.SetPayload(nullptr);
}

TEST_F(TransInfo, StreamReceiverKeepsItsLimits) {
    KoDPTransInfo* t = Receiving(-1, 512);
    // Both limits start at their lowest value, 8, so the loop below can only move them up from
    // here and back.
    EXPECT_EQ(t->GetCountLimit(), 8);
    EXPECT_EQ(t->GetLookahead(), 8);
    const KoUInt64 id = 0x500000007ull;
    for (int i = 0; i < 300; ++i) {
        // Every other answer is empty, so both directions of the adaptation run.
        bool empty = (i / 50) % 2 == 1;
        for (KoUInt64 k : Pass(t, 10)) Deliver(t, Data(id, k, empty ? 0 : 512));
        EXPECT_GE(t->GetCountLimit(), 8);
        EXPECT_LE(t->GetCountLimit(), 48);
        EXPECT_GE(t->GetLookahead(), 8);
        EXPECT_LE(t->GetLookahead(), 8192);
        EXPECT_GE(t->GetInterval(), 1);
        EXPECT_LE(t->GetInterval(), 300);
        EXPECT_LE(t->GetWaitReload(), 255);
    }
}

}  // namespace
