/*
 * Runs the remote-call engine over real loopback transfers, with a test caller as the other peer.
 * A call leaves the caller as packets, is put together by the server's transport, runs a method
 * and returns as a transfer of its own, so most tests wait on the caller's records or on a
 * method's counters. Much of the file is about stopping: Stop must let calls under way finish and
 * their answers leave, yet must refuse to wait when it is called from a thread it would be waiting
 * for. Methods are registered by pointer and removed before they are destroyed.
 */
#include "kivra/transport/kotp_p2p_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kivra/transport/kotp_method.h"
#include "kivra/transport/kotp_request.h"
#include "kivra/transport/kotp_response.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "tests/kivra/transport/kotp_test_caller.h"

using kotp_test::Bytes;

namespace {

using kotp_test::CallerId;
using kotp_test::CountingMethod;
using kotp_test::ServerId;
constexpr auto Patience = std::chrono::seconds(30);

// Both ends must lie within b; nothing is checked here.
Bytes Sub(const Bytes& b, std::size_t at, std::size_t n) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at),
                 b.begin() + static_cast<std::ptrdiff_t>(at + n));
}

class KotpP2PEngineTest : public ::testing::Test {
protected:
    // The id is set before Start, so the first packets already find the server under the id that
    // callers address.
    void SetUp() override {
        server.SetId(ServerId, 16);
        server.AddMethod(&status);
        server.Start();
        caller.Start();
    }
    // The caller stops first so that nothing new arrives while the server drains. The method is a
    // member declared after the server and so destroyed before it, which is why it is removed
    // here. A test may already have stopped the server, so Stop has to bear a second call.
    void TearDown() override {
        caller.Stop();
        server.Stop();
        server.RemoveMethod(&status);
    }
    // Port 0 lets the system pick a free one, so tests ask GetPort for the real number once the
    // server has started.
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
    // The 16-byte head is dropped, and what is left must match the expected image byte for byte.
    EXPECT_EQ(Sub(r.message, 16, r.message.size() - 16), kotp_test::PairsImage({{"state", "ok"}}));
    EXPECT_EQ(r.peerId, Bytes(ServerId, ServerId + 16));
    EXPECT_EQ(status.runs, 1);
    // Every packet of the answer names the caller as its receiver.
    int data = 0;
    for (const auto& p : caller.In()) {
        if (p.type != 0x0100 && p.type != 0x0300) continue;
        data++;
        // A packet carries its sender's id at bytes 14 to 29 and its receiver's at 30 to 45, with
        // the transfer id at 46.
        EXPECT_EQ(Sub(p.bytes, 30, 16), Bytes(CallerId, CallerId + 16));
        EXPECT_EQ(Sub(p.bytes, 14, 16), Bytes(ServerId, ServerId + 16));
    }
    // Without this the loop could pass by having found no packet to check.
    EXPECT_GT(data, 0);
}

// A late copy of a request's Announce, while the caller's transfer is still alive, must not
// run the method again: the engine remembers the finished transfer and answers Done.
TEST_F(KotpP2PEngineTest, DelayedDuplicateAnnounceRunsNothingTwice) {
    caller.ignoreDone = true;  // the sending transfer stays and would serve segments again
    caller.Call(kotp_test::StatusRequest(1), server.GetPort(), ServerId);
    ASSERT_TRUE(caller.WaitFor(1));
    kotp_test::SeenPacket announce{};
    // Keeps the last Announce the caller sent, with its destination, to be replayed below.
    for (const auto& p : caller.Out())
        if (p.type == 0x0100) announce = p;
    ASSERT_EQ(announce.type, 0x0100);
    KoUInt64 id = kotp_test::GetU64(announce.bytes, 46);
    // Counts the Done packets for this transfer. It reads the caller's list directly, so it is run
    // through WaitUntil and Locked and not called bare. Only the low 32 bits of the ids are
    // compared, so a difference in the upper half is ignored.
    auto dones = [&] {
        int n = 0;
        for (const auto& p : caller.seenIn)
            if (p.type == 0x0400 &&
                static_cast<KoUInt32>(kotp_test::GetU64(p.bytes, 46)) == static_cast<KoUInt32>(id))
                n++;
        return n;
    };
    ASSERT_TRUE(caller.WaitUntil([&] { return dones() >= 1; }));
    // More than one Done may have come in already, so the test looks for growth over this number
    // and not for a fixed total.
    int before = caller.Locked(dones);

    KoDPPacket* copy = caller.AllocPacket();
    ASSERT_NE(copy, nullptr);
    copy->SetSize(static_cast<KoInt64>(announce.bytes.size()));
    std::memcpy(copy->GetHeader(), announce.bytes.data(), announce.bytes.size());
    copy->SetAddress(announce.address.data());
    caller.SendPacket(copy);
    // A further Done proves that the copy arrived and was dealt with, so the run count below is
    // not checked too early.
    ASSERT_TRUE(caller.WaitUntil([&] { return dones() > before; }));

    // A fresh call after the copy: answered, and the method ran once per distinct call.
    caller.Call(kotp_test::StatusRequest(2), server.GetPort(), ServerId);
    ASSERT_TRUE(caller.WaitFor(2));
    // Two calls with different sequence numbers give two runs; a rerun caused by the copy would
    // make it three.
    EXPECT_EQ(status.runs, 2);
    EXPECT_EQ(caller.Responses().size(), 2u);
}

TEST_F(KotpP2PEngineTest, TransfersThatAreNoMessagesLeaveTheEngineWorking) {
    Bytes wrongKind = kotp_test::Message(0x12345678, 5, kotp_test::PairsImage({{"a", "b"}}));
    // Seven bytes cannot hold the 16-byte head, and the next message has a whole head but a kind
    // that is neither request nor response.
    caller.Call(Bytes(7, 0xAB), server.GetPort(), ServerId);
    caller.Call(wrongKind, server.GetPort(), ServerId);
    caller.Call(kotp_test::StatusRequest(9), server.GetPort(), ServerId);
    ASSERT_TRUE(caller.WaitFor(1));
    auto responses = caller.Responses();
    // Sequence 9 must be the only answer: the two bad messages get no reply, and their failure
    // must not stop the transport's threads.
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
    // Makes sure the call is inside the method before Stop begins; otherwise Stop could find
    // nothing to wait for.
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
    // Slow is a local that dies before TearDown, so it has to leave the engine here.
    server.RemoveMethod(&slow);
}

// Every call under way when Stop begins is answered: Stop waits for the calls, and the
// transport runs on until their answers have left.
TEST_F(KotpP2PEngineTest, StopAnswersEveryCallReleasedDuringIt) {
    CountingMethod slow(u"slow");
    slow.gate = true;
    server.AddMethod(&slow);
    constexpr int Calls = 20;
    for (int i = 0; i < Calls; i++)
        caller.Call(kotp_test::Message(kotp_test::RequestKind, 100 + i,
                                       kotp_test::PairsImage({{"method", "slow"}})),
                    server.GetPort(), ServerId);
    auto deadline = std::chrono::steady_clock::now() + Patience;
    // Stop only owes an answer to calls that have reached the engine. A request still travelling
    // when it begins could be lost, so all 20 must be pending first.
    while (server.PendingCalls() < Calls && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(server.PendingCalls(), Calls);
    std::thread stopper([&] { server.Stop(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // mostly inside Stop by now
    slow.Release();
    stopper.join();
    EXPECT_TRUE(caller.WaitFor(Calls)) << caller.Responses().size() << " answered";
    // Marks each sequence number seen, 100 to 119 at places 0 to 19. Twenty answers with one sent
    // twice would leave a gap here, which a plain count would miss.
    std::vector<bool> answered(Calls, false);
    for (const auto& r : caller.Responses()) {
        KoUInt64 sequence = kotp_test::GetU64(r.message, 8);
        ASSERT_TRUE(sequence >= 100 && sequence < 100 + Calls) << sequence;
        answered[sequence - 100] = true;
    }
    EXPECT_EQ(answered, std::vector<bool>(Calls, true));
    server.RemoveMethod(&slow);
}

// A method whose Execute runs a given action.
class ActionMethod : public KotpMethod {
public:
    ActionMethod(const KoWChar* name, std::function<void()> action)
        : KotpMethod(name), action(std::move(action)) {}
    KotpResponse* Execute(KotpRequest*) override {
        action();
        // An empty response still counts as an answer, and the engine takes it over from here.
        return new KotpResponse();
    }

private:
    std::function<void()> action;
};

// An engine whose transfer hook runs a given action before reading the message.
class HookedEngine : public KotpP2PEngine {
public:
    HookedEngine() : KotpP2PEngine(0) { SetId(ServerId, 16); }
    // Stops here and not in the base class, because by then the hook and this override would be
    // gone while transfer threads could still call them.
    ~HookedEngine() override { Stop(); }
    void OnTransferDone(KoDPTransBuffer* payload) override {
        if (onDone) onDone();
        KotpP2PEngine::OnTransferDone(payload);
    }
    std::function<void()> onDone;
};

// Records what each of several actions ended with, for a waiting test.
class Outcomes {
public:
    // The action runs without the lock held, and its code is recorded only once it has returned.
    // An action that hangs therefore leaves the count short, and WaitFor reports it by timing out.
    void Run(const std::function<void()>& action) {
        KoInt64 code = kotp_test::CodeOf(action);
        std::lock_guard<std::mutex> g(m);
        codes.push_back(code);
        cv.notify_all();
    }
    bool WaitFor(std::size_t n) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, Patience, [&] { return codes.size() >= n; });
    }
    std::vector<KoInt64> Codes() {
        std::lock_guard<std::mutex> g(m);
        return codes;
    }

private:
    std::mutex m;
    std::condition_variable cv;
    std::vector<KoInt64> codes;
};

// Calls that would wait for the thread that makes them: a stop from a method or from the
// transfer hook, and two running methods that remove each other. Each returns at once (a
// stop refused); the engine serves on. On a hang the engine and its methods are left alone.
TEST(KotpP2PEngine, CallsFromTheEnginesOwnThreadsReturnAtOnce) {
    enum class From { Method, Hook, EachOther };
    struct Case {
        const char* name;
        From from;
        std::vector<KoInt64> codes;
    } cases[] = {
        {"stop from a method", From::Method, {KoExceptionCode::OperationFailed}},
        {"stop from the hook", From::Hook, {KoExceptionCode::OperationFailed}},
        {"methods removing each other", From::EachOther, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Everything the engine's threads may touch sits in one heap object, so that it can be
        // left alive as a whole if one of them hangs.
        struct Setup {
            HookedEngine engine;
            Outcomes outcomes;
            std::unique_ptr<ActionMethod> first, second;
            CountingMethod status{u"status"};
            std::mutex m;
            std::condition_variable cv;
            int arrived = 0;
            std::atomic<bool> hooked{false};
        };
        auto s = std::make_unique<Setup>();
        // The lambdas hold this plain pointer and not the unique_ptr, so they stay valid after the
        // object is released.
        Setup* at = s.get();
        // Both methods run before either removes the other.
        auto meet = [at] {
            std::unique_lock<std::mutex> g(at->m);
            at->arrived++;
            at->cv.notify_all();
            // The time limit keeps a method from waiting for ever when its partner never starts.
            at->cv.wait_for(g, Patience, [at] { return at->arrived >= 2; });
        };
        std::vector<std::string> names;
        switch (c.from) {
            case From::Method:
                s->first = std::make_unique<ActionMethod>(
                    u"stop", [at] { at->outcomes.Run([at] { at->engine.Stop(); }); });
                names = {"stop"};
                break;
            case From::Hook:
                s->engine.onDone = [at] {
                    // Only the first transfer tries to stop the engine. The later status call
                    // passes through the same hook, and must be served without adding a second
                    // outcome.
                    if (!at->hooked.exchange(true)) at->outcomes.Run([at] { at->engine.Stop(); });
                };
                names = {"status"};
                break;
            case From::EachOther:
                // Each method removes the other while both are running. If each removal waited for
                // the other method to end, neither would return.
                s->first = std::make_unique<ActionMethod>(u"a", [at, meet] {
                    meet();
                    at->outcomes.Run([at] { at->engine.RemoveMethod(at->second.get()); });
                });
                s->second = std::make_unique<ActionMethod>(u"b", [at, meet] {
                    meet();
                    at->outcomes.Run([at] { at->engine.RemoveMethod(at->first.get()); });
                });
                names = {"a", "b"};
                break;
        }
        s->engine.AddMethod(&s->status);
        if (s->first) s->engine.AddMethod(s->first.get());
        if (s->second) s->engine.AddMethod(s->second.get());
        s->engine.Start();
        kotp_test::Caller caller(CallerId);
        caller.Start();
        KoUInt64 sequence = 1;
        for (const auto& name : names)
            caller.Call(kotp_test::Message(kotp_test::RequestKind, sequence++,
                                           kotp_test::PairsImage({{"method", name}})),
                        s->engine.GetPort(), ServerId);
        // Must come before any Stop from this thread, which would itself hang behind a call that
        // never ends.
        if (!s->outcomes.WaitFor(c.codes.size())) {
            ADD_FAILURE() << "a call did not return";
            // Given up on purpose: destroying the engine would free memory in use by the threads
            // that hang.
            s.release();  // its threads still run in it
            continue;
        }
        EXPECT_EQ(s->outcomes.Codes(), c.codes);
        // The refused stop must leave the engine as it was, not half shut down.
        EXPECT_TRUE(s->engine.IsRunning());
        // Still serving: one more call is answered.
        caller.Call(kotp_test::StatusRequest(99), s->engine.GetPort(), ServerId);
        EXPECT_TRUE(caller.WaitUntil([&] {
            // Looks for sequence 99 and not for a number of answers, since the answers to the
            // earlier calls arrive in the same list and their number differs by case.
            for (const auto& r : caller.received)
                if (kotp_test::GetU64(r.message, 8) == 99) return true;
            return false;
        }));
        caller.Stop();
        // From the test's own thread the stop is accepted, and it lets the last calls end before
        // their methods are removed.
        s->engine.Stop();
        // The list holds a null for a method that the case did not create, and RemoveMethod is
        // relied on to take it.
        for (KotpMethod* m :
             {static_cast<KotpMethod*>(&s->status), static_cast<KotpMethod*>(s->first.get()),
              static_cast<KotpMethod*>(s->second.get())})
            s->engine.RemoveMethod(m);
    }
}

// A method that calls its own engine: the request travels to the engine's own address and
// runs the method it names.
TEST_F(KotpP2PEngineTest, AMethodCallingItsOwnEngineIsServed) {
    KoByte self[128];
    KoDPPacket::MakeAddress(self, kotp_test::Loopback, server.GetPort());
    // Starts at 1000 to keep clear of the caller's own numbers, 0 to 4. It is atomic because
    // several relay calls may run at the same time.
    std::atomic<KoUInt64> sequence{1000};
    ActionMethod relay(u"relay", [&] {
        Bytes request = kotp_test::StatusRequest(sequence++);
        KoData message(request.data(), static_cast<KoInt64>(request.size()));
        // The server is both sender and receiver, so this must not wait for the inner call, which
        // needs the same engine to run it.
        server.Send(&message, self, ServerId, 16);
    });
    server.AddMethod(&relay);
    constexpr int Calls = 5;
    for (int i = 0; i < Calls; i++)
        caller.Call(kotp_test::Message(kotp_test::RequestKind, i,
                                       kotp_test::PairsImage({{"method", "relay"}})),
                    server.GetPort(), ServerId);
    // Counts runs of the inner method, since the caller only gets relay's own empty responses and
    // cannot see the status calls.
    EXPECT_TRUE(status.WaitRuns(Calls)) << status.runs << " of " << Calls << " served";
    server.RemoveMethod(&relay);
}

TEST(KotpP2PEngine, ResponsesToAStoppedTransportAreRefusedAndFreed) {
    // Start is not called, so there is no running transport to carry the message.
    KotpP2PEngine engine(0);
    KoData message(Bytes(20, 1).data(), 20);
    KoByte address[128];
    KoDPPacket::MakeAddress(address, kotp_test::Loopback, 9);
    KoInt64 code = 0;
    try {
        engine.Send(&message, address, "id", 2);
    } catch (KoException* e) {
        code = e->GetCode();
        // The exception comes from the library's factory and is handed back once its code has been
        // read.
        KoExceptionFactory::Recycle(&e);
    }
    EXPECT_EQ(code, KoExceptionCode::OperationFailed);
    KotpRequest* q = new KotpRequest();
    engine.RecycleRequest(q);
    // The call takes the pointer by reference and clears it, so the caller is not left holding a
    // recycled request.
    EXPECT_EQ(q, nullptr);
}
