#include "kivra/transport/kotp_p2p_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "kivra/transport/kotp_method.h"
#include "kivra/transport/kotp_request.h"
#include "kivra/transport/kotp_response.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "tests/kivra/transport/kotp_test_caller.h"

using kotp_test::Bytes;

namespace {

constexpr auto Patience = std::chrono::seconds(30);

class CountingMethod : public KotpMethod {
public:
    explicit CountingMethod(const KoWChar* name) : KotpMethod(name) {}
    KotpResponse* Execute(KotpRequest*) override {
        runs++;
        if (gate) {
            std::unique_lock<std::mutex> g(m);
            started = true;
            cv.notify_all();
            cv.wait_for(g, Patience, [&] { return released; });
        }
        auto* r = new KotpResponse();
        r->Set(u"state", u"ok");
        return r;
    }
    void WaitStarted() {
        std::unique_lock<std::mutex> g(m);
        cv.wait_for(g, Patience, [&] { return started; });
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

Bytes Sub(const Bytes& b, std::size_t at, std::size_t n) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at),
                 b.begin() + static_cast<std::ptrdiff_t>(at + n));
}

const char ServerId[17] = "PV-MODULE-000001";
const char CallerId[17] = "CALLER-000000042";

class KotpP2PEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.SetId(ServerId, 16);
        server.AddMethod(&status);
        server.Start();
        caller.Start();
    }
    void TearDown() override {
        caller.Stop();
        server.Stop();
        server.RemoveMethod(&status);
    }
    KotpP2PEngine server{0};
    kotp_test::Caller caller{CallerId};
    CountingMethod status{u"status"};
};

}  // namespace

TEST_F(KotpP2PEngineTest, StatusCallIsAnsweredToTheCaller) {
    EXPECT_EQ(server.GetType(), 0x831000F);
    caller.Call(kotp_test::StatusRequest(77), server.GetPort(), ServerId);
    ASSERT_TRUE(caller.WaitFor(1));
    kotp_test::Received r = caller.Responses()[0];
    EXPECT_EQ(kotp_test::GetU64(r.message, 0), kotp_test::ResponseKind);
    EXPECT_EQ(kotp_test::GetU64(r.message, 8), 77u);
    EXPECT_EQ(Sub(r.message, 16, r.message.size() - 16), kotp_test::PairsImage({{"state", "ok"}}));
    EXPECT_EQ(r.peerId, Bytes(ServerId, ServerId + 16));
    EXPECT_EQ(status.runs, 1);
    // Every packet of the answer names the caller as its receiver.
    int data = 0;
    for (const auto& p : caller.In()) {
        if (p.type != 0x0100 && p.type != 0x0300) continue;
        data++;
        EXPECT_EQ(Sub(p.bytes, 30, 16), Bytes(CallerId, CallerId + 16));
        EXPECT_EQ(Sub(p.bytes, 14, 16), Bytes(ServerId, ServerId + 16));
    }
    EXPECT_GT(data, 0);
}

// A late copy of a request's Announce, while the caller's transfer is still alive, must not
// run the method again: the engine remembers the finished transfer and answers Done.
TEST_F(KotpP2PEngineTest, DelayedDuplicateAnnounceRunsNothingTwice) {
    caller.ignoreDone = true;  // the sending transfer stays and would serve segments again
    caller.Call(kotp_test::StatusRequest(1), server.GetPort(), ServerId);
    ASSERT_TRUE(caller.WaitFor(1));
    kotp_test::SeenPacket announce{};
    for (const auto& p : caller.Out())
        if (p.type == 0x0100) announce = p;
    ASSERT_EQ(announce.type, 0x0100);
    KoUInt64 id = kotp_test::GetU64(announce.bytes, 46);
    auto dones = [&] {
        int n = 0;
        for (const auto& p : caller.seenIn)
            if (p.type == 0x0400 &&
                static_cast<KoUInt32>(kotp_test::GetU64(p.bytes, 46)) == static_cast<KoUInt32>(id))
                n++;
        return n;
    };
    ASSERT_TRUE(caller.WaitUntil([&] { return dones() >= 1; }));
    int before = caller.Locked(dones);

    KoDPPacket* copy = caller.AllocPacket();
    ASSERT_NE(copy, nullptr);
    copy->SetSize(static_cast<KoInt64>(announce.bytes.size()));
    std::memcpy(copy->GetHeader(), announce.bytes.data(), announce.bytes.size());
    copy->SetAddress(announce.address.data());
    caller.SendPacket(copy);
    ASSERT_TRUE(caller.WaitUntil([&] { return dones() > before; }));

    // A fresh call after the copy: answered, and the method ran once per distinct call.
    caller.Call(kotp_test::StatusRequest(2), server.GetPort(), ServerId);
    ASSERT_TRUE(caller.WaitFor(2));
    EXPECT_EQ(status.runs, 2);
    EXPECT_EQ(caller.Responses().size(), 2u);
}

TEST_F(KotpP2PEngineTest, TransfersThatAreNoMessagesLeaveTheEngineWorking) {
    Bytes wrongKind = kotp_test::Message(0x12345678, 5, kotp_test::PairsImage({{"a", "b"}}));
    caller.Call(Bytes(7, 0xAB), server.GetPort(), ServerId);
    caller.Call(wrongKind, server.GetPort(), ServerId);
    caller.Call(kotp_test::StatusRequest(9), server.GetPort(), ServerId);
    ASSERT_TRUE(caller.WaitFor(1));
    auto responses = caller.Responses();
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(kotp_test::GetU64(responses[0].message, 8), 9u);
}

// Stop waits for the call under way; afterwards nothing of the call runs any more.
TEST_F(KotpP2PEngineTest, StopDrainsCallsUnderWay) {
    CountingMethod slow(u"slow");
    slow.gate = true;
    server.AddMethod(&slow);
    caller.Call(
        kotp_test::Message(kotp_test::RequestKind, 3, kotp_test::PairsImage({{"method", "slow"}})),
        server.GetPort(), ServerId);
    slow.WaitStarted();
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        server.Stop();
        stopped = true;
    });
    // Stop cannot return while the method still runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(stopped);
    slow.Release();
    stopper.join();
    EXPECT_EQ(server.PendingCalls(), 0);
    EXPECT_FALSE(server.IsRunning());
    server.RemoveMethod(&slow);
}

TEST(KotpP2PEngine, ResponsesToAStoppedTransportAreRefusedAndFreed) {
    KotpP2PEngine engine(0);
    KoData message(Bytes(20, 1).data(), 20);
    KoByte address[128];
    KoDPPacket::MakeAddress(address, kotp_test::Loopback, 9);
    KoInt64 code = 0;
    try {
        engine.Send(&message, address, "id", 2);
    } catch (KoException* e) {
        code = e->GetCode();
        KoExceptionFactory::Recycle(&e);
    }
    EXPECT_EQ(code, KoExceptionCode::OperationFailed);
    KotpRequest* q = new KotpRequest();
    engine.RecycleRequest(q);
    EXPECT_EQ(q, nullptr);
}
