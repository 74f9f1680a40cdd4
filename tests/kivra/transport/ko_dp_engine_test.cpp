#include "kivra/transport/ko_dp_engine.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "kivra/transport/ko_dp_packet.h"
#include "kivra/transport/ko_dp_trans_buffer.h"
#include "kivra/transport/ko_dp_trans_collection.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "tests/kivra/transport/kodp_packets.h"

namespace {

using namespace kivra_test;
using W = KoDPWire;

struct Datagram {
    Bytes bytes;
    Bytes to;
};

Bytes Cut(Bytes b, size_t n) {
    b.resize(n);
    return b;
}

KoUInt64 IdOf(const Bytes& b) { return W::Get(b.data(), W::TransferIdAt, 8); }
KoInt16 TypeOf(const Bytes& b) { return static_cast<KoInt16>(W::Get(b.data(), W::TypeAt, 2)); }

// Runs datagrams through an engine's Process as if they came from `from`; gives what the
// engine sends and collects finished payloads.
std::vector<Datagram> Feed(KoDPEngine& e, const std::vector<Bytes>& in, const Bytes& from,
                           std::vector<Bytes>* delivered = nullptr,
                           KoDPTransBuffer* newPayload = nullptr) {
    KoList<KoDPPacket> received, outgoing;
    for (const Bytes& d : in) {
        KoDPPacket* p = e.AllocPacket();
        Fill(p, d, from.data());
        received.AddLast(p);
    }
    do {
        KoDPTransBuffer* f = e.Process(&received, &outgoing, newPayload);
        newPayload = nullptr;
        if (f) {
            auto* data = dynamic_cast<KoDPTransData*>(f);
            if (delivered && data)
                delivered->emplace_back(data->GetPointer(), data->GetPointer() + data->GetSize());
            e.DeletePayload(f);
        }
    } while (received.Count() > 0);
    std::vector<Datagram> out;
    while (KoDPPacket* p = outgoing.DeQueue()) {
        out.push_back({Bytes(p->GetHeader(), p->GetHeader() + p->GetSize()),
                       Bytes(p->GetAddress(), p->GetAddress() + 128)});
        e.RecyclePacket(p);
    }
    return out;
}

std::vector<Datagram> OfType(const std::vector<Datagram>& all, KoInt16 type) {
    std::vector<Datagram> r;
    for (const auto& d : all)
        if (TypeOf(d.bytes) == type) r.push_back(d);
    return r;
}

std::vector<Bytes> BytesOf(const std::vector<Datagram>& all) {
    std::vector<Bytes> r;
    for (const auto& d : all) r.push_back(d.bytes);
    return r;
}

// Engine A sends to engine B over a perfect in-memory link; the clock is the test's.
class EngineLink : public ::testing::Test {
protected:
    void SetUp() override {
        a.SetId("engine-A", 8);
        b.SetId("engine-B", 8);
        a.Start();
        b.Start();
    }
    void TearDown() override {
        a.Stop();
        b.Stop();
    }

    KoDPTransData* Payload(size_t n) {
        auto* p = new KoDPTransData();
        sent.resize(n);
        for (size_t i = 0; i < n; ++i) sent[i] = static_cast<KoByte>(i * 7 + 3);
        p->KoData::Set(sent.data(), static_cast<KoInt64>(n));
        p->SetAddress(addrB.data());
        p->SetId("engine-B", 8);
        return p;
    }

    // Steps of 5 ms: what each engine sends reaches the other on the next step.
    void Run(int steps) {
        for (int i = 0; i < steps; ++i) {
            clock.Advance(5);
            auto outA = Feed(a, toA, addrB);
            auto outB = Feed(b, toB, addrA, &delivered);
            toB = BytesOf(outA);
            toA = BytesOf(outB);
            logA.insert(logA.end(), outA.begin(), outA.end());
            logB.insert(logB.end(), outB.begin(), outB.end());
        }
    }

    // Lets A announce one transfer and gives the Announce.
    Bytes AnnounceFromA(size_t n) {
        Feed(a, {}, addrB, nullptr, Payload(n));
        clock.Advance(101);
        auto out = OfType(Feed(a, {}, addrB), KoDPPacketType::Announce);
        EXPECT_EQ(out.size(), 1u);
        return out.empty() ? Bytes() : out[0].bytes;
    }

    TestClock clock;
    KoDPEngine a, b;
    Bytes addrA = LoopbackAddress(1000), addrB = LoopbackAddress(2000),
          addrC = LoopbackAddress(3000, 3);
    Bytes sent;
    std::vector<Bytes> toA, toB, delivered;
    std::vector<Datagram> logA, logB;
};

TEST_F(EngineLink, ThousandBytesTravelInTwoSegmentsAndEndWithDone) {
    Feed(a, {}, addrB, nullptr, Payload(1000));
    Run(60);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], sent);

    auto requests = OfType(logB, KoDPPacketType::Request);
    ASSERT_FALSE(requests.empty());
    const Bytes& r = requests[0].bytes;
    EXPECT_EQ(r.size(), 456u);
    EXPECT_EQ(W::Get(r.data(), W::FieldAt, 2), 2u);
    EXPECT_EQ(W::Get(r.data(), W::NumbersAt, 8), 1u);
    EXPECT_EQ(W::Get(r.data(), W::NumbersAt + 8, 8), 2u);
    EXPECT_EQ(std::memcmp(r.data() + W::SenderIdAt, "engine-B", 8), 0);

    auto data = OfType(logA, KoDPPacketType::Data);
    ASSERT_EQ(data.size(), 2u);
    for (const auto& d : data) EXPECT_EQ(d.bytes.size(), 576u);
    EXPECT_EQ(W::Get(data[0].bytes.data(), W::CountAt, 2), 512u);
    const Bytes& last = data[1].bytes;
    EXPECT_EQ(W::Get(last.data(), W::FieldAt, 8), 2u);
    EXPECT_EQ(W::Get(last.data(), W::CountAt, 2), 488u);
    for (size_t i = 64 + 488; i < 576; ++i) EXPECT_EQ(last[i], 0) << i;
    EXPECT_EQ(std::memcmp(last.data() + W::SenderIdAt, "engine-A", 8), 0);

    auto done = OfType(logB, KoDPPacketType::Done);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].bytes.size(), 62u);
    EXPECT_EQ(IdOf(done[0].bytes), IdOf(last));
    EXPECT_EQ(a.TransferCount(), 0);
    EXPECT_EQ(b.TransferCount(), 0);
}

TEST_F(EngineLink, SeveralTransfersWithTheSameLocalNumbersStayApart) {
    // Both engines send each other transfers; their ids meet in the other's table.
    Feed(a, {}, addrB, nullptr, Payload(3000));
    Bytes fromA = sent;
    auto* back = new KoDPTransData();
    Bytes fromB(5000, 0x77);
    back->KoData::Set(fromB.data(), 5000);
    back->SetAddress(addrA.data());
    std::vector<Bytes> atA;
    Feed(b, {}, addrA, nullptr, back);
    for (int i = 0; i < 100 && (delivered.empty() || atA.empty()); ++i) {
        clock.Advance(5);
        auto outA = Feed(a, toA, addrB, &atA);
        auto outB = Feed(b, toB, addrA, &delivered);
        toB = BytesOf(outA);
        toA = BytesOf(outB);
    }
    ASSERT_EQ(delivered.size(), 1u);
    ASSERT_EQ(atA.size(), 1u);
    EXPECT_EQ(delivered[0], fromA);
    EXPECT_EQ(atA[0], fromB);
}

TEST_F(EngineLink, DuplicateAnnounceMakesOneTransferAndIsAnsweredDoneOnceComplete) {
    Bytes announce = Announce(7, 1000, 512);
    Feed(b, {announce, announce}, addrA);
    EXPECT_EQ(b.TransferCount(), 1);
    clock.Advance(10);
    auto request = OfType(Feed(b, {}, addrA), KoDPPacketType::Request);
    ASSERT_EQ(request.size(), 1u);
    KoUInt64 id = IdOf(request[0].bytes);
    EXPECT_EQ(id & 0xffffffffu, 7u);
    auto out = Feed(b, {Data(id, 1, 512), Data(id, 2, 488)}, addrA, &delivered);
    ASSERT_EQ(delivered.size(), 1u);
    ASSERT_EQ(OfType(out, KoDPPacketType::Done).size(), 1u);
    EXPECT_EQ(b.TransferCount(), 0);

    // A delayed copy of the Announce must not deliver the message again.
    out = Feed(b, {announce}, addrA, &delivered);
    auto done = OfType(out, KoDPPacketType::Done);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(IdOf(done[0].bytes), id);
    EXPECT_EQ(W::Get(done[0].bytes.data(), W::FieldAt, 8), 0u);
    EXPECT_EQ(b.TransferCount(), 0);
    // So is a delayed copy of a Data packet: the transfer is complete.
    done = OfType(Feed(b, {Data(id, 2, 488)}, addrA, &delivered), KoDPPacketType::Done);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(W::Get(done[0].bytes.data(), W::FieldAt, 8), 0u);
    clock.Advance(50);
    Feed(b, {}, addrA, &delivered);
    EXPECT_EQ(delivered.size(), 1u);
    // The same number from another peer is another transfer.
    Feed(b, {announce}, addrC);
    EXPECT_EQ(b.TransferCount(), 1);
}

TEST_F(EngineLink, EmptyTransferIsDeliveredOnceAndEnds) {
    Feed(a, {}, addrB, nullptr, Payload(0));
    Run(60);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_TRUE(delivered[0].empty());
    EXPECT_EQ(a.TransferCount(), 0);
    EXPECT_EQ(b.TransferCount(), 0);
    EXPECT_EQ(OfType(logA, KoDPPacketType::Announce).size(), 1u);
}

// A Request's Done ends the receiver's side; a Data packet's says that this side holds no
// such transfer, which is no completion.
TEST_F(EngineLink, PacketsForUnknownTransfersAreAnsweredDoneWithTheirId) {
    struct {
        const char* name;
        Bytes datagram;
        KoUInt64 field;
    } cases[] = {
        {"request", Request(0x1234567800000042ull, {1}), 0},
        {"data", Data(0x99, 1, 10), W::NotHeld},
    };
    for (const auto& c : cases) {
        auto out = Feed(b, {c.datagram}, addrA);
        ASSERT_EQ(out.size(), 1u) << c.name;
        EXPECT_EQ(out[0].bytes.size(), 62u) << c.name;
        EXPECT_EQ(TypeOf(out[0].bytes), KoDPPacketType::Done) << c.name;
        EXPECT_EQ(IdOf(out[0].bytes), IdOf(c.datagram)) << c.name;
        EXPECT_EQ(W::Get(out[0].bytes.data(), W::FieldAt, 8), c.field) << c.name;
        EXPECT_EQ(out[0].to, addrA) << c.name;
    }
}

// Only a Done that reports the transfer complete ends it; one saying the receiver holds no
// such transfer sends it back to announcing, so that the receiver takes it anew.
TEST_F(EngineLink, SendingTransferEndsOnlyWhenItsReceiverHasItAll) {
    struct {
        const char* name;
        KoUInt64 field;
        KoInt64 left;
        size_t announces;
    } cases[] = {
        {"complete", 0, 0, 0},
        {"not held", W::NotHeld, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KoUInt64 id = IdOf(AnnounceFromA(1000)) | (5ull << 32);
        ASSERT_EQ(OfType(Feed(a, {Request(id, {1})}, addrB), KoDPPacketType::Data).size(), 1u);
        Feed(a, {Done(id, c.field)}, addrB);
        clock.Advance(101);
        auto announces = OfType(Feed(a, {}, addrB), KoDPPacketType::Announce);
        EXPECT_EQ(a.TransferCount(), c.left);
        ASSERT_EQ(announces.size(), c.announces);
        // Announced again under the sender's own number, as at first.
        for (const auto& d : announces) EXPECT_EQ(IdOf(d.bytes), id & 0xffffffffu);
        a.ClearTransfers();
    }
}

// The receiver ends a transfer whose Data stay away past its idle time-out, while its
// Requests still reach the sender (a sender far behind). The sender learns of it from the
// answer to its late Data, or, when nothing more reaches the receiver, from the Requests
// that stop; either way it announces again and the payload arrives.
TEST_F(EngineLink, TransferItsReceiverEndedIsAnnouncedAgainAndArrives) {
    struct {
        const char* name;
        bool lateDataArrive;
    } cases[] = {
        {"the late Data reach the receiver", true},
        {"nothing more reaches the receiver", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delivered.clear();
        Feed(a, {}, addrB, nullptr, Payload(100000));
        for (int i = 0; i < 100 && b.TransferCount() == 0; ++i) Run(1);
        ASSERT_EQ(b.TransferCount(), 1);
        std::vector<Bytes> late;
        for (int i = 0; i < 100 && b.TransferCount() > 0; ++i) {
            clock.Advance(100);
            auto outA = BytesOf(Feed(a, toA, addrB));
            late.insert(late.end(), outA.begin(), outA.end());
            toA = BytesOf(Feed(b, {}, addrA));
        }
        ASSERT_EQ(b.TransferCount(), 0);
        ASSERT_FALSE(late.empty());
        toB = c.lateDataArrive ? late : std::vector<Bytes>();
        toA.clear();
        Run(1400);
        EXPECT_EQ(delivered.size(), 1u);
        EXPECT_TRUE(delivered.size() == 1 && delivered[0] == sent);
        EXPECT_EQ(a.TransferCount(), 0);
        EXPECT_EQ(b.TransferCount(), 0);
    }
}

// A sender whose Done of completion was lost hears no more Requests: it announces again,
// and the receiver, which remembers the transfer, answers with the Done it missed.
TEST_F(EngineLink, SenderThatMissedItsDoneEndsOnItsNextAnnounce) {
    Feed(a, {}, addrB, nullptr, Payload(1000));
    for (int i = 0; i < 100 && delivered.empty(); ++i) Run(1);
    ASSERT_EQ(delivered.size(), 1u);
    toA.clear();
    ASSERT_EQ(a.TransferCount(), 1);
    clock.Advance(KoDPTransCollection::ReceiveIdleTimeout + 100);
    Run(20);
    EXPECT_EQ(a.TransferCount(), 0);
    EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(EngineLink, RequestIsTakenOnlyFromTheTransfersPeer) {
    Bytes announce = AnnounceFromA(1000);
    KoUInt64 id = IdOf(announce) | (5ull << 32);
    EXPECT_TRUE(OfType(Feed(a, {Request(id, {1, 2})}, addrC), KoDPPacketType::Data).empty());
    // Still announcing: the stranger's Request did not acknowledge it.
    clock.Advance(101);
    EXPECT_EQ(OfType(Feed(a, {}, addrB), KoDPPacketType::Announce).size(), 1u);
    EXPECT_EQ(OfType(Feed(a, {Request(id, {1, 2})}, addrB), KoDPPacketType::Data).size(), 2u);
    clock.Advance(101);
    EXPECT_TRUE(OfType(Feed(a, {}, addrB), KoDPPacketType::Announce).empty());
}

TEST_F(EngineLink, AnnounceLimits) {
    b.SetMaxTransferSize(1000);
    b.SetReceiveLimits(2, 3);
    auto out = Feed(b, {Announce(5, 1001, 512)}, addrA);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(TypeOf(out[0].bytes), KoDPPacketType::Done);
    EXPECT_EQ(IdOf(out[0].bytes), 5u);
    EXPECT_EQ(b.TransferCount(), 0);

    Feed(b, {Announce(1, 1000, 512), Announce(2, 10, 512), Announce(3, 10, 512)}, addrA);
    EXPECT_EQ(b.TransferCount(), 2);  // per source
    Feed(b, {Announce(4, 10, 512), Announce(6, 10, 512)}, addrC);
    EXPECT_EQ(b.TransferCount(), 3);  // in total
}

TEST_F(EngineLink, SilentSenderEndsTheReceivingTransferWithinSeconds) {
    Feed(b, {Announce(9, 100000, 512)}, addrA);
    EXPECT_EQ(b.TransferCount(), 1);
    clock.Advance(4000);
    Feed(b, {}, addrA);
    EXPECT_EQ(b.TransferCount(), 1);
    clock.Advance(1100);
    Feed(b, {}, addrA);
    EXPECT_EQ(b.TransferCount(), 0);
}

// A time-out set on started engines: the transfers that start afterwards take it, the ones
// under way keep theirs (60 s sending, the 5 s idle bound receiving) and their clocks. No
// peer answers: A's transfers send to nobody, B's have no more Data coming.
TEST_F(EngineLink, ATimeoutSetAfterStartTakesTheTransfersThatStartAfterIt) {
    Feed(a, {}, addrB, nullptr, Payload(1000));
    Feed(b, {Announce(7, 100000, 512)}, addrA);
    clock.Advance(1000);
    a.SetTimeout(3000);
    b.SetTimeout(3000);
    EXPECT_EQ(a.GetTimeout(), 3000);
    Feed(a, {}, addrB, nullptr, Payload(1000));
    Feed(b, {Announce(8, 100000, 512)}, addrA);
    ASSERT_EQ(a.TransferCount(), 2);
    ASSERT_EQ(b.TransferCount(), 2);
    struct {
        KoInt64 at;  // ms since the first two started
        KoInt64 sending, receiving;
    } steps[] = {
        {3900, 2, 2},   // the new ones within their 3 s
        {4100, 1, 1},   // the new ones ended; the old ones on their own clocks
        {5100, 1, 0},   // the old receiving one at its 5 s
        {59900, 1, 0},  // the old sending one keeps its minute
        {60100, 0, 0},
    };
    KoInt64 now = 1000;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at);
        clock.Advance(s.at - now);
        now = s.at;
        Feed(a, {}, addrB);
        Feed(b, {}, addrA);
        EXPECT_EQ(a.TransferCount(), s.sending);
        EXPECT_EQ(b.TransferCount(), s.receiving);
    }
}

// A sending transfer first announces after 100 ms, timed from its start: a time-out of
// 100 ms or less would end it unheard. Such values are refused and the old one stays.
TEST(KoDPEngine, TimeoutsNoTransferOutlivesAreRefused) {
    KoDPEngine e;
    e.Start();
    struct {
        KoInt64 ms;
        bool taken;
    } cases[] = {{0, false}, {50, false}, {100, false}, {101, true}, {-1, true}, {60000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ms);
        e.SetTimeout(30000);
        KoInt64 code = 0;
        try {
            e.SetTimeout(c.ms);
        } catch (KoException* x) {
            code = x->GetCode();
            KoExceptionFactory::Recycle(&x);
        }
        EXPECT_EQ(code, c.taken ? 0 : KoExceptionCode::ArgumentOutOfRange);
        EXPECT_EQ(e.GetTimeout(), c.taken ? c.ms : 30000);
    }
    e.Stop();
}

TEST_F(EngineLink, MalformedDatagramsAreDroppedWithoutEffect) {
    Bytes announce = AnnounceFromA(1000);
    KoUInt64 sending = IdOf(announce) | (3ull << 32);
    Feed(b, {Announce(7, 1000, 512)}, addrA);
    clock.Advance(10);
    auto first = OfType(Feed(b, {}, addrA), KoDPPacketType::Request);
    ASSERT_EQ(first.size(), 1u);
    KoUInt64 receiving = IdOf(first[0].bytes);
    Bytes wrongMagic = Announce(8, 10, 512);
    wrongMagic[0] = 'X';
    Bytes shortHeader = Cut(Announce(8, 10, 512), 61);

    struct {
        const char* name;
        bool toSender;
        Bytes datagram;
    } cases[] = {
        {"empty", false, Bytes()},
        {"magic only", false, Bytes{'K', 'o', 'D', 'P'}},
        {"short header", false, shortHeader},
        {"wrong magic", false, wrongMagic},
        {"unknown type", false, Header(0x0700, 8, 62)},
        {"negative type", false, Header(-2, 8, 62)},
        {"announce without segment size", false, Announce(8, 10, 512, 69)},
        {"announce segment 0", false, Announce(8, 10, 0)},
        {"announce segment 513 of known size", false, Announce(8, 10, 513)},
        {"announce segment 537 of a stream", false, Announce(8, ~0ull, 537)},
        {"request short", true, Request(sending, {1}, -1, 55)},
        {"request count 51", true, Request(sending, {1}, 51, 600)},
        {"request count beyond datagram", true, Request(sending, {1, 2}, 10, 100)},
        {"request segment 0", true, Request(sending, {1, 0})},
        {"request segment past end", true, Request(sending, {3})},
        {"request huge segment", true, Request(sending, {~0ull})},
        {"data short", false, Data(receiving, 1, 0, 0, 63)},
        {"data count above segment", false, Data(receiving, 1, 513, 1, 600)},
        {"data count beyond datagram", false, Data(receiving, 1, 100, 1, 100)},
        {"data segment 0", false, Data(receiving, 0, 512)},
        {"data segment past end", false, Data(receiving, 3, 512)},
        {"data last segment past total", false, Data(receiving, 2, 489)},
        {"data short middle segment", false, Data(receiving, 1, 100)},
        {"done short", false, Cut(Done(receiving), 61)},
    };
    for (const auto& c : cases) {
        auto out = c.toSender ? Feed(a, {c.datagram}, addrB) : Feed(b, {c.datagram}, addrA);
        EXPECT_TRUE(out.empty()) << c.name;
        EXPECT_EQ(a.TransferCount(), 1) << c.name;
        EXPECT_EQ(b.TransferCount(), 1) << c.name;
    }
    // Both transfers still work.
    EXPECT_EQ(OfType(Feed(a, {Request(sending, {2})}, addrB), KoDPPacketType::Data).size(), 1u);
    Feed(b, {Data(receiving, 1, 512), Data(receiving, 2, 488)}, addrA, &delivered);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].size(), 1000u);
}

class ThrowingEngine : public KoDPEngine {
public:
    void OnCustomPacket(KoDPPacket*) override {
        throw KoExceptionFactory::CreateException(KoExceptionCode::OperationFailed);
    }
    void OnPing(KoDPPacket*) override { throw std::runtime_error("hook"); }
};

TEST(KoDPEngine, HookThatThrowsLosesOnlyItsOwnPacket) {
    TestClock clock;
    ThrowingEngine e;
    e.Start();
    Bytes from = LoopbackAddress(1000);
    auto out =
        Feed(e, {Header(KoDPPacketType::Custom, 1, 80), Ping(5, "p"), Announce(3, 10, 512)}, from);
    EXPECT_EQ(OfType(out, KoDPPacketType::Alive).size(), 1u);
    EXPECT_EQ(e.TransferCount(), 1);
    e.Stop();
}

TEST(KoDPEngine, PingIsAnsweredWithPong) {
    TestClock clock;
    KoDPEngine e;
    e.SetId("answering", 9);
    e.Start();
    Bytes from = LoopbackAddress(1234);
    auto out = Feed(e, {Ping(0x1122334455ull, "pinger")}, from);
    ASSERT_EQ(out.size(), 1u);
    const Bytes& pong = out[0].bytes;
    EXPECT_EQ(pong.size(), 62u);
    EXPECT_EQ(TypeOf(pong), KoDPPacketType::Alive);
    EXPECT_EQ(IdOf(pong), 0x1122334455ull);
    EXPECT_NE(W::Get(pong.data(), W::FieldAt, 8), 0u);
    EXPECT_EQ(std::memcmp(pong.data() + W::ReceiverIdAt, "pinger\0\0", 8), 0);
    EXPECT_EQ(std::memcmp(pong.data() + W::SenderIdAt, "answering", 9), 0);
    EXPECT_EQ(out[0].to, from);
    e.Stop();
}

TEST(KoDPEngine, AllowListThroughTheAcceptHook) {
    TestClock clock;
    KoDPEngine e;
    e.Start();
    e.AllowAddress(0x0200007fu);  // 127.0.0.2
    Feed(e, {Announce(1, 10, 512)}, LoopbackAddress(1000));
    EXPECT_EQ(e.TransferCount(), 0);
    e.ClearAllowedAddresses();
    Feed(e, {Announce(1, 10, 512)}, LoopbackAddress(1000));
    EXPECT_EQ(e.TransferCount(), 1);
    e.Stop();
}

// Follows the rule of the engine's header: an override of DeleteTransCollection is reached
// only through Stop, so the subclass stops in its own destructor.
class CountingEngine : public KoDPEngine {
public:
    explicit CountingEngine(int* deletions = nullptr) : deletions(deletions) {}
    ~CountingEngine() override { Stop(); }
    bool Accept(KoDPPacket* packet) override {
        seen.emplace_back(packet->GetHeader(), packet->GetHeader() + packet->GetSize());
        return KoDPEngine::Accept(packet);
    }
    void DeleteTransCollection(KoDPTransCollection* collection) override {
        if (deletions) ++*deletions;
        KoDPEngine::DeleteTransCollection(collection);
    }
    std::vector<Bytes> seen;

private:
    int* deletions;
};

TEST(KoDPEngine, AcceptSeesForeignDatagramsFirst) {
    TestClock clock;
    CountingEngine e;
    e.Start();
    Bytes foreign = {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '2', '0', '0'};
    Bytes tiny = {'K', 'o'};
    auto out = Feed(e, {foreign, tiny, Ping(1, "p")}, LoopbackAddress(1000));
    ASSERT_EQ(e.seen.size(), 3u);
    EXPECT_EQ(e.seen[0], foreign);
    EXPECT_EQ(e.seen[1], tiny);
    // Only the ping is answered: the others are dropped after the hook.
    EXPECT_EQ(out.size(), 1u);
}

TEST(KoDPEngine, TheTransferTableGoesOnceWhicheverWayTheEngineEnds) {
    int deletions = 0;
    {
        CountingEngine e(&deletions);
        e.Start();
        e.Stop();
        EXPECT_EQ(deletions, 1);
        e.Start();
    }
    EXPECT_EQ(deletions, 2);  // through the subclass's own Stop
    // Without a Stop the base frees the table itself (the leak checker watches).
    KoDPEngine plain;
    plain.Start();
}

TEST(KoDPEngine, IdsAndTransferCounters) {
    KoDPEngine e, other;
    KoByte id[16];
    e.SetId("a-long-engine-id-that-is-cut", 28);
    e.SetId("short", 5);
    EXPECT_EQ(e.GetId(nullptr, 0), 16);
    EXPECT_EQ(e.GetId(id, 40), 16);
    EXPECT_EQ(std::memcmp(id, "short\0\0\0\0\0\0\0\0\0\0\0", 16), 0);
    EXPECT_EQ(e.GetId(id, 3), 3);
    KoString* text = KoStringFactory::CreateString(u"text-id");
    e.SetId(text);
    KoStringFactory::Recycle(&text);
    e.GetId(id, 16);
    EXPECT_EQ(std::memcmp(id, "text-id\0\0\0\0\0\0\0\0\0", 16), 0);

    KoUInt32 first = e.NextTransferId();
    EXPECT_EQ(e.NextTransferId(), first + 1);
    // Each engine starts its numbers at a random place.
    EXPECT_NE(other.NextTransferId(), first);
}

TEST(KoDPEngine, PayloadsOnlyBetweenStartAndStop) {
    KoDPEngine e;
    try {
        e.CreatePayload();
        ADD_FAILURE() << "payload before Start";
    } catch (KoException* x) {
        EXPECT_EQ(x->GetCode(), KoExceptionCode::OperationFailed);
        KoExceptionFactory::Recycle(&x);
    }
    e.Start();
    KoDPTransBuffer* p = e.CreatePayload();
    EXPECT_EQ(p->GetType(), KoDPTransData::Type);
    e.DeletePayload(p);
    e.Stop();
}

}  // namespace
