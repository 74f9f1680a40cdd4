/*
 * Runs engines on real loopback sockets and checks what they deliver, refuse and survive. A
 * typical test binds engines to port 0, starts them, sends random payloads and blocks in WaitFor
 * until the receiver's hook, on an engine thread, has recorded them in delivered under the
 * receiver's mutex. Where a test must choose the exact datagram, plain sockets play the peer.
 * Subclasses of PlainReceiver change one hook to record, throw or stop, and the parameterized test
 * at the end repeats the delivery check over impaired links.
 */
#include "kivra/transport/ko_dp_p2p_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "kivra/transport/ko_dp_packet.h"
#include "kivra/transport/ko_dp_trans_buffer.h"
#include "korva/core/ko_exception.h"
#include "korva/net/ko_ip_address.h"
#include "korva/net/ko_socket_exception.h"
#include "tests/child_support.h"
#include "tests/kivra/transport/inherited_socket.h"
#include "tests/kivra/transport/kodp_packets.h"
#include "tests/kivra/transport/p2p_test_support.h"
#include "tests/kivra/transport/udp_impair.h"

namespace {

using namespace kivra_test;
using W = KoDPWire;
using kivra_test::Bytes;
using namespace p2ptest;

// The port is in host order, as GetPort returns it. An empty b still goes out as a datagram of
// zero length, which the table of raw datagrams below uses.
void SendRaw(int fd, const Bytes& b, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// One datagram within the time-out, or an empty one.
Bytes ReceiveRaw(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    // poll gives 0 on a time-out and -1 on an error; both become an empty result, which the
    // callers' size checks then catch.
    if (poll(&p, 1, timeoutMs) <= 0) return Bytes();
    Bytes b(2048);
    ssize_t n = recv(fd, b.data(), b.size(), 0);
    // A datagram of zero length therefore looks the same to the caller as a time-out.
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
}

// Empties the socket's queue without blocking: once nothing is left, recv returns -1 and the loop
// ends.
void DrainRaw(int fd) {
    KoByte b[2048];
    while (recv(fd, b, sizeof b, MSG_DONTWAIT) > 0) {
    }
}

TEST(KoDPP2PEngine, SecondEngineOnTakenPortFailsToBind) {
    KoDPP2PEngine first(0);
    // The constructor has already bound the socket, so the port the system chose is known before
    // Start.
    ASSERT_NE(first.GetPort(), 0);
    try {
        KoDPP2PEngine second(first.GetPort());
        ADD_FAILURE() << "bound twice";
    } catch (KoSocketException* e) {
        EXPECT_EQ(e->GetCode(), KoSocketExceptionCode::SocketBindFailed);
        // Recycle takes the address of a KoException pointer, and a KoSocketException** does not
        // convert to that, hence the base pointer.
        KoException* base = e;
        KoExceptionFactory::Recycle(&base);
    }
}

TEST(KoDPP2PEngine, DeliversOnceAndCarriesIds) {
    PlainReceiver receiver(0);
    KoDPP2PEngine sender(0);
    receiver.SetId("receiver", 8);
    // Exactly 16 characters, the full width of an id, so the memcmp below covers all of it with no
    // terminator or padding.
    sender.SetId("sender-engine-id", 16);
    receiver.Start();
    sender.Start();
    auto bytes = RandomBytes(1000, 7);
    Send(sender, bytes, receiver.GetPort());
    ASSERT_TRUE(receiver.WaitFor(1));
    EXPECT_EQ(receiver.delivered[0], bytes);
    EXPECT_EQ(std::memcmp(receiver.lastPeerId, "sender-engine-id", 16), 0);
    // The sender hears Done and forgets the transfer; the receiver keeps none either.
    std::int64_t start = NowMs();
    // WaitFor returns once the payload is recorded, while the closing packets may still be on
    // their way. Both counts are therefore polled, and after WaitMs the checks below report what
    // is left.
    while ((sender.TransferCount() > 0 || receiver.TransferCount() > 0) && NowMs() - start < WaitMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(sender.TransferCount(), 0);
    EXPECT_EQ(receiver.TransferCount(), 0);
    EXPECT_EQ(receiver.delivered.size(), 1u);
}

// SendTransfer that throws must leave the payload with the caller. The same payload is refused
// before Start and again after Stop, then checked and deleted here.
TEST(KoDPP2PEngine, RefusedPayloadStaysTheCallers) {
    KoDPP2PEngine engine(0);
    KoDPTransData* payload = Payload(Bytes(100, 1), 9, "x");
    auto refused = [&](KoDPTransBuffer* p, KoInt64 code) {
        try {
            engine.SendTransfer(p);
            ADD_FAILURE() << "accepted";
        } catch (KoException* e) {
            EXPECT_EQ(e->GetCode(), code);
            KoExceptionFactory::Recycle(&e);
        }
    };
    refused(payload, KoExceptionCode::OperationFailed);  // not started
    refused(nullptr, KoExceptionCode::NullPointer);
    engine.Start();
    engine.Stop();
    refused(payload, KoExceptionCode::OperationFailed);  // stopped
    // Still whole and still ours: freeing it is neither a double free nor a leak.
    EXPECT_EQ(payload->KoData::GetSize(), 100);
    delete payload;
}

TEST(KoDPP2PEngine, PingCountsOnlyItsOwnPongsFromThePingedPeer) {
    KoDPP2PEngine engine(0);
    engine.Start();
    std::uint16_t peerPort = 0;
    int peer = BindLoopbackUdp(&peerPort);
    int stranger = BindLoopbackUdp(nullptr);
    auto peerAddress = Address(peerPort);
    auto pong = [](KoUInt64 stamp) {
        // A pong is an Alive packet that brings back the stamp of the ping it answers, in the
        // transfer id field.
        Bytes b = kivra_test::Header(KoDPPacketType::Alive, stamp, 62);
        W::Put(b.data(), W::FieldAt, 12345, 8);
        return b;
    };

    // Nobody answers: all lost.
    float loss = -1;
    KoInt64 roundTrip = 0;
    engine.Ping(peerAddress.data(), &loss, &roundTrip, 300, 100);
    EXPECT_EQ(loss, 1.0f);
    // With no answer there is no time to report, and -1 says so.
    EXPECT_EQ(roundTrip, -1);
    // The pings of the lost run still wait in the peer's socket. One is kept so that its stamp can
    // come back too late, during the next run.
    Bytes earlier = ReceiveRaw(peer, 10000);
    ASSERT_EQ(earlier.size(), 62u);
    // Any other old pings must go, or the next run would read them as its first and second.
    DrainRaw(peer);

    // Ping blocks until its run is over, so it gets a thread of its own while this one plays the
    // peer. loss and roundTrip may be read again only after the join.
    std::thread pinging([&] { engine.Ping(peerAddress.data(), &loss, &roundTrip, 3000, 2); });
    Bytes first = ReceiveRaw(peer, 10000);
    Bytes second = ReceiveRaw(peer, 10000);
    ASSERT_EQ(first.size(), 62u);
    ASSERT_EQ(second.size(), 62u);
    // Each ping has its own stamp; without that, an answer could not be matched to one ping of the
    // run.
    EXPECT_NE(W::Get(first.data(), W::TransferIdAt, 8), W::Get(second.data(), W::TransferIdAt, 8));
    KoUInt64 stamp = W::Get(first.data(), W::TransferIdAt, 8);
    SendRaw(stranger, pong(stamp), engine.GetPort());  // right stamp, wrong peer
    SendRaw(stranger, pong(stamp), engine.GetPort());
    SendRaw(peer, pong(W::Get(earlier.data(), W::TransferIdAt, 8)), engine.GetPort());  // late
    for (int i = 0; i < 3; ++i) SendRaw(peer, pong(stamp), engine.GetPort());  // duplicates
    pinging.join();
    // Two pings went out and one stamp was answered by the right peer: 1 - 1/2 = 0.5. Counting the
    // late pong or the copies as further answers would give a lower loss.
    EXPECT_EQ(loss, 0.5f);
    EXPECT_GE(roundTrip, 0);
    close(peer);
    close(stranger);
}

// Records the Custom packets that reach the engine.
class CustomRecorder : public PlainReceiver {
public:
    using PlainReceiver::PlainReceiver;
    // The engine threads call its hook until Stop returns: it stops before its members go.
    ~CustomRecorder() override { Stop(); }
    // Runs on an engine thread while the test thread waits, so it records under the mutex and then
    // wakes the waiter.
    void OnCustomPacket(KoDPPacket* p) override {
        std::lock_guard<std::mutex> l(mutex);
        customSizes.push_back(p->GetSize());
        arrived.notify_all();
    }
    bool WaitForCustom(KoInt64 size) {
        std::unique_lock<std::mutex> l(mutex);
        // Searches the whole list, because packets of other sizes may arrive before or after the
        // wanted one. The wait releases the mutex while it sleeps, so the hook can record, and it
        // gives false after WaitMs.
        return arrived.wait_for(l, std::chrono::milliseconds(WaitMs), [&] {
            return std::find(customSizes.begin(), customSizes.end(), size) != customSizes.end();
        });
    }
    // Sizes in the order they were handled, guarded by the mutex.
    std::vector<KoInt64> customSizes;
};

TEST(KoDPP2PEngine, RawDatagramsOfAnyShapeNeverHurtTheEngine) {
    CustomRecorder engine(0);
    engine.Start();
    int raw = BindLoopbackUdp(nullptr);
    std::uint16_t port = engine.GetPort();
    using namespace kivra_test;
    // Each entry probes an edge: Custom packets on both sides of the 600-byte limit, an empty
    // datagram, one of 61 bytes, segment sizes of 0 and 4096, a total of 2^63 - 1, segment numbers
    // 0 and 2^64 - 1, a Data count of 65535 in a 600-byte datagram, and an odd packet type.
    std::vector<Bytes> table = {
        Header(KoDPPacketType::Custom, 1, 601),
        Header(KoDPPacketType::Custom, 1, 600),
        Bytes(),
        Bytes(61, 'K'),
        Announce(1, 10, 0),
        Announce(2, 10, 4096),
        Announce(3, ~0ull >> 1, 512),
        Announce(4, 1000, 512, 69),
        Request(5, {0, ~0ull}, 50),
        Request(6, {1}, 0xffff, 600),
        Data(7, 1, 0xffff, 1, 600),
        Data(8, 0, 512),
        Done(9),
        Header(KoDPPacketType::Alive, 1, 62),
        Header(0x7fff, 1, 200),
    };
    // The fixed seed makes the same junk on every run, so a failure can be repeated.
    std::mt19937 random(5);
    for (int i = 0; i < 200; ++i) {
        // Lengths run from 0 to 699, so some junk is also longer than 600 bytes.
        Bytes junk(random() % 700);
        for (auto& b : junk) b = static_cast<KoByte>(random());
        // Every other datagram, if long enough, starts with the letters KoDP and a small type
        // value, so that it looks like a packet and not just like noise. i is even here, so byte 5
        // becomes 1, 3 or 5.
        if (junk.size() >= 6 && i % 2 == 0) {
            std::memcpy(junk.data(), "KoDP", 4);
            junk[5] = static_cast<KoByte>(1 + i % 6);
            junk[4] = 0;
        }
        table.push_back(junk);
    }
    for (const Bytes& d : table) SendRaw(raw, d, port);
    SendRaw(raw, Header(KoDPPacketType::Custom, 1, 77), port);  // marker: all before it handled
    ASSERT_TRUE(engine.WaitForCustom(77));
    {
        // The engine threads are still running and may call the hook, so the list is read under
        // the lock.
        std::lock_guard<std::mutex> l(engine.mutex);
        // The 600-byte packet came through and the 601-byte one did not. The marker was sent after
        // both, so a missing 601 means dropped, not late.
        EXPECT_NE(std::find(engine.customSizes.begin(), engine.customSizes.end(), 600),
                  engine.customSizes.end());
        EXPECT_EQ(std::find(engine.customSizes.begin(), engine.customSizes.end(), 601),
                  engine.customSizes.end());
    }
    // Still a working endpoint.
    KoDPP2PEngine sender(0);
    sender.Start();
    auto bytes = RandomBytes(5000, 3);
    Send(sender, bytes, port);
    ASSERT_TRUE(engine.WaitFor(1));
    EXPECT_EQ(engine.delivered[0], bytes);
    close(raw);
}

// Throws from its hook on the first delivery.
class FaultyHandler : public PlainReceiver {
public:
    using PlainReceiver::PlainReceiver;
    // Stops the threads while this class's override is still in place; once this body ends, a hook
    // call would reach the base version.
    ~FaultyHandler() override { Stop(); }
    void OnTransferDone(KoDPTransBuffer* payload) override {
        // The base records the payload before anything is thrown, so the test still sees the first
        // delivery. The size is 1 only right after that one; the second makes it 2 and passes.
        PlainReceiver::OnTransferDone(payload);
        if (delivered.size() == 1)
            throw KoExceptionFactory::CreateException(KoExceptionCode::OperationFailed);
    }
};

TEST(KoDPP2PEngine, ProcessThreadOutlivesAThrowingHandler) {
    FaultyHandler receiver(0);
    KoDPP2PEngine sender(0);
    receiver.Start();
    sender.Start();
    Send(sender, RandomBytes(700, 1), receiver.GetPort());
    ASSERT_TRUE(receiver.WaitFor(1));
    auto second = RandomBytes(900, 2);
    Send(sender, second, receiver.GetPort());
    // The second payload can be recorded only if the thread that ran the throwing hook still
    // works.
    ASSERT_TRUE(receiver.WaitFor(2));
    EXPECT_EQ(receiver.delivered[1], second);
}

// An engine that sends to its own port holds the sending and the receiving transfer of
// each payload, under the same address and, once asked for, the same id.
TEST(KoDPP2PEngine, SelfAddressedTransfersAreDelivered) {
    PlainReceiver engine(0);
    engine.Start();
    std::vector<std::vector<KoByte>> sent;
    // With segments of 512 bytes these make 1, 2 and 137 segments, as 70000 = 136 * 512 + 368.
    for (size_t size : {1, 1000, 70000}) {
        sent.push_back(RandomBytes(size, static_cast<unsigned>(size)));
        Send(engine, sent.back(), engine.GetPort());
    }
    ASSERT_TRUE(engine.WaitFor(sent.size())) << engine.delivered.size() << " arrived";
    std::lock_guard<std::mutex> l(engine.mutex);
    for (const auto& s : sent) {
        size_t matches = 0;
        // Transfers may finish in any order, so each payload is looked up by content. A count of 1
        // rules out both a loss and a second delivery.
        for (const auto& d : engine.delivered) matches += d == s ? 1 : 0;
        EXPECT_EQ(matches, 1u) << "payload of " << s.size() << " bytes";
    }
}

// Stops itself from its transfer hook, on the process thread.
class SelfStopping : public PlainReceiver {
public:
    using PlainReceiver::PlainReceiver;
    ~SelfStopping() override { Stop(); }
    void OnTransferDone(KoDPTransBuffer* payload) override {
        // Stays 0 if Stop returns normally, which the test would then see as a wrong code.
        KoInt64 code = 0;
        try {
            Stop();
        } catch (KoException* e) {
            code = e->GetCode();
            KoExceptionFactory::Recycle(&e);
        }
        {
            std::lock_guard<std::mutex> l(mutex);
            // Stored before the base hook records the delivery: once WaitFor(n) returns, codes
            // already holds n entries. The block also gives the mutex up before the base hook
            // runs.
            codes.push_back(code);
        }
        PlainReceiver::OnTransferDone(payload);
    }
    std::vector<KoInt64> codes;
};

// The stop would wait for the thread that asks for it: refused at once, the engine runs on.
TEST(KoDPP2PEngine, StopFromTheTransferHookIsRefusedAtOnce) {
    // On the heap so that the failure path can give it up with release. A local object would run
    // its destructor, whose Stop could hang on the stuck thread.
    auto receiver = std::make_unique<SelfStopping>(0);
    KoDPP2PEngine sender(0);
    receiver->Start();
    sender.Start();
    Send(sender, RandomBytes(300, 3), receiver->GetPort());
    if (!receiver->WaitFor(1)) {
        // Its process thread hangs in the hook: it cannot be stopped or deleted any more.
        ADD_FAILURE() << "the hook did not return";
        receiver.release();
        return;
    }
    Send(sender, RandomBytes(400, 4), receiver->GetPort());
    ASSERT_TRUE(receiver->WaitFor(2));
    // The second delivery and this flag show that the refused stops left the engine fully running.
    EXPECT_TRUE(receiver->IsRunning());
    std::lock_guard<std::mutex> l(receiver->mutex);
    EXPECT_EQ(receiver->codes, std::vector<KoInt64>(2, KoExceptionCode::OperationFailed));
}

// Twice as many transfers at once as a receiver takes from one peer, one way and both ways
// at once, on real sockets: each arrives once and whole, as those the receiver could not
// take yet are announced again. (The engine tests drive the lost cases step by step; here
// the payloads are kept small enough for the race checker's build.)
TEST(KoDPP2PEngine, MoreTransfersAtOnceThanAReceiverTakesAllArrive) {
    constexpr unsigned Transfers = 64;
    // 256 KiB is 512 segments of 512 bytes, and 64 such payloads make 16 MiB each way.
    constexpr size_t Size = 256 << 10;
    for (bool bothWays : {false, true}) {
        SCOPED_TRACE(bothWays ? "both ways" : "one way");
        PlainReceiver a(0), b(0);
        a.Start();
        b.Start();
        std::vector<std::vector<KoByte>> toB, toA;
        for (unsigned i = 0; i < Transfers; i++) {
            toB.push_back(RandomBytes(Size, i + 1));
            Send(a, toB.back(), b.GetPort());
            if (!bothWays) continue;
            // Seeds 1001 to 1064 here and 1 to 64 above keep the two directions' payloads
            // different, so one that reached the wrong engine could not pass for a right one.
            toA.push_back(RandomBytes(Size, i + 1001));
            Send(b, toA.back(), a.GetPort());
        }
        // In the one-way round toA is empty, so the second pair checks that the sending engine
        // delivered nothing to itself.
        for (auto [engine, sent] : {std::pair{&b, &toB}, std::pair{&a, &toA}}) {
            EXPECT_TRUE(engine->WaitFor(sent->size())) << engine->delivered.size() << " arrived";
            std::lock_guard<std::mutex> l(engine->mutex);
            EXPECT_EQ(engine->delivered.size(), sent->size());
            for (const auto& one : *sent)
                EXPECT_EQ(std::count(engine->delivered.begin(), engine->delivered.end(), one), 1);
        }
    }
}

struct LossCase {
    const char* name;
    // Applied by the sending engine or by the proxy. The receiving engine gets the same impairment
    // in both cases, with another seed.
    Impairment link;
    std::vector<size_t> sizes;
    // True puts the proxy between the engines and leaves the sending engine's own link clean.
    bool viaProxy;
};

class KoDPLossyTransfer : public ::testing::TestWithParam<LossCase> {};

TEST_P(KoDPLossyTransfer, DeliversEveryPayloadExactlyOnceAndIntact) {
    const LossCase& c = GetParam();
    Impairment back = c.link;
    // Another seed, so that the receiver's losses do not follow the same random sequence as the
    // sender's.
    back.seed = c.link.seed + 100;
    Receiver<ImpairedEngine> receiver(back);
    ImpairedEngine sender(c.viaProxy ? Impairment{} : c.link);
    receiver.Start();
    sender.Start();
    // Declared after the engines, so it is destroyed before them. It can be made only once the
    // receiver's port is known.
    std::unique_ptr<UdpImpairProxy> proxy;
    std::uint16_t target = receiver.GetPort();
    if (c.viaProxy) {
        proxy = std::make_unique<UdpImpairProxy>(receiver.GetPort(), c.link);
        target = proxy->Port();
    }
    std::vector<std::vector<KoByte>> sent;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
        sent.push_back(RandomBytes(c.sizes[i], static_cast<unsigned>(i + 1)));
        Send(sender, sent.back(), target);
    }
    ASSERT_TRUE(receiver.WaitFor(sent.size())) << receiver.delivered.size() << " arrived";
    // One more transfer behind them: late duplicates of the earlier ones would show by now.
    sent.push_back(RandomBytes(100, 99));
    Send(sender, sent.back(), target);
    ASSERT_TRUE(receiver.WaitFor(sent.size()));
    std::lock_guard<std::mutex> l(receiver.mutex);
    // Checked under the lock and after the extra transfer: a late duplicate would make the list
    // longer than what was sent.
    ASSERT_EQ(receiver.delivered.size(), sent.size());
    for (const auto& s : sent) {
        size_t matches = 0;
        for (const auto& d : receiver.delivered) matches += d == s ? 1 : 0;
        EXPECT_EQ(matches, 1u) << "payload of " << s.size() << " bytes";
    }
}

// 511, 512 and 513 bytes lie around the edge of one segment, and 32 MiB makes 65536 segments. The
// cases with loss use smaller payloads, since lost segments have to be asked for again. The name
// becomes part of the test's name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Links, KoDPLossyTransfer,
    ::testing::Values(
        LossCase{"clean", {}, {1, 511, 512, 513, 1000, 65536, 32u << 20}, false},
        LossCase{"loss5", {0.05, 0.02, 0.02, 0, 5}, {1, 1000, 100000, 4u << 20}, false},
        LossCase{"loss30", {0.30, 0.05, 0.05, 2, 6}, {1, 1000, 200000, 1u << 20}, false},
        LossCase{"proxy5", {0.05, 0.02, 0.02, 1, 7}, {1, 70000, 1u << 20}, true},
        LossCase{"proxy30", {0.30, 0.02, 0.05, 0, 8}, {513, 300000}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
