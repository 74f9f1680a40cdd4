// The transport engines in a child forked while the parent's threads use them: run in the
// unsanitized build only.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kivra/transport/ko_dp_p2p_engine.h"
#include "kivra/transport/ko_dp_trans_buffer.h"
#include "kivra/transport/kotp_p2p_engine.h"
#include "korva/core/ko_exception.h"
#include "tests/child_support.h"
#include "tests/kivra/transport/inherited_socket.h"
#include "tests/kivra/transport/kotp_engine_support.h"
#include "tests/kivra/transport/kotp_test_caller.h"
#include "tests/kivra/transport/p2p_test_support.h"

namespace {

using namespace kivra_test;
using namespace p2ptest;
using namespace std::chrono_literals;
using kotp_test::Bytes;
using kotp_test::CallerId;
using kotp_test::CapturingEngine;
using kotp_test::CountingMethod;
using kotp_test::EchoMethod;
using kotp_test::ServerId;

// Where a hook waits, once closed, until the test opens it. It lives apart from the engine:
// a forked child that deletes the engine must not destroy what a parent thread waits on.
struct HookGate {
    std::mutex m;
    std::condition_variable changed;
    bool closed = false, waited = false;

    void Pass() {
        std::unique_lock<std::mutex> l(m);
        if (!closed) return;
        waited = true;
        changed.notify_all();
        changed.wait(l, [&] { return !closed; });
    }
    void Close() {
        std::lock_guard<std::mutex> l(m);
        closed = true;
    }
    bool WaitForOne() {
        std::unique_lock<std::mutex> l(m);
        return changed.wait_for(l, std::chrono::milliseconds(WaitMs), [&] { return waited; });
    }
    void Open() {
        std::lock_guard<std::mutex> l(m);
        closed = false;
        changed.notify_all();
    }
};

// Holds its transfer hook at a gate.
class HoldingReceiver : public PlainReceiver {
public:
    HoldingReceiver(KoUInt16 port, HookGate* gate) : PlainReceiver(port), gate(gate) {}
    ~HoldingReceiver() override { Stop(); }
    void OnTransferDone(KoDPTransBuffer* payload) override {
        gate->Pass();
        PlainReceiver::OnTransferDone(payload);
    }

private:
    HookGate* gate;
};

// The code of the library exception the step throws (given back), or 0.
template <class F>
KoInt64 CodeOf(F&& step) {
    try {
        step();
    } catch (KoException* e) {
        KoInt64 code = e->GetCode();
        KoExceptionFactory::Recycle(&e);
        return code;
    }
    return 0;
}

}  // namespace

// A child made by fork stops or deletes the running engine it inherited. The engine's three
// loops are the parent's and do not run in the child: neither waits for them, idle or with
// the process thread inside the transfer hook, and the child keeps no copy of the engine's
// socket. The parent's engine delivers on, also once the child has ended.
TEST(KoDPP2PEngine, AForkedChildDropsTheEngineItInheritedAtOnce) {
    struct {
        const char* name;
        bool inHook;
        bool stopFirst;
    } cases[] = {
        {"idle", false, false},
        {"stopped, then deleted", false, true},
        {"a delivery in the hook", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HookGate gate;
        auto* receiver = new HoldingReceiver(0, &gate);
        KoDPP2PEngine sender(0);
        receiver->Start();
        sender.Start();
        std::uint16_t port = receiver->GetPort();
        if (c.inHook) {
            gate.Close();
            Send(sender, RandomBytes(800, 1), port);
            ASSERT_TRUE(gate.WaitForOne());
        }
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            if (!HoldsPort(port)) _exit(2);
            if (c.stopFirst) {
                receiver->Stop();
                if (receiver->IsRunning()) _exit(3);
            }
            delete receiver;
            _exit(HoldsPort(port) ? 4 : 0);
        }
        ASSERT_GT(pid, 0);
        EXPECT_EQ(childtest::EndOf(pid), 0);
        gate.Open();
        std::size_t before = c.inHook ? 1 : 0;
        auto bytes = RandomBytes(3000, 2);
        Send(sender, bytes, port);
        ASSERT_TRUE(receiver->WaitFor(before + 1));
        EXPECT_EQ(receiver->delivered.back(), bytes);
        EXPECT_TRUE(receiver->IsRunning());
        delete receiver;
    }
}

// In a child made by fork, the engine it inherited running does no work: its loops run in
// the parent only. A start, a transfer and a ping are refused or end at once there, instead
// of succeeding silently or waiting for loops that never come. The parent's engine runs on.
TEST(KoDPP2PEngine, AnInheritedEngineRefusesWorkInTheChild) {
    PlainReceiver engine(0);
    engine.Start();
    std::uint16_t port = engine.GetPort();
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (engine.IsRunning()) _exit(2);
        if (CodeOf([&] { engine.Start(); }) != KoExceptionCode::InitFailed) _exit(3);
        KoDPTransData* payload = Payload(Bytes(100, 1), port, "x");
        if (CodeOf([&] { engine.SendTransfer(payload); }) != KoExceptionCode::OperationFailed)
            _exit(4);
        delete payload;  // refused: still the caller's
        float loss = 0;
        KoInt64 roundTrip = 0;
        engine.Ping(Address(port).data(), &loss, &roundTrip, 60000, 3);  // no loop answers
        if (loss != 1.0f || roundTrip != -1) _exit(5);
        if (engine.TransferCount() != 0) _exit(6);
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(childtest::EndOf(pid), 0);
    auto bytes = RandomBytes(2000, 4);
    Send(engine, bytes, port);
    ASSERT_TRUE(engine.WaitFor(1));
    EXPECT_EQ(engine.delivered[0], bytes);
}

// A child made by fork deletes the running engine it inherited: the transport's loops and the
// call workers are the parent's and do not run in the child, so the deletion waits for none
// of them, idle or with a call under way, and the child keeps no copy of the engine's socket.
// The parent answers on: the call under way once released, and a new call after the child
// has ended.
TEST(KotpP2PEngineFork, AForkedChildDeletesTheEngineItInheritedAtOnce) {
    struct {
        const char* name;
        bool callUnderWay;
    } cases[] = {{"idle", false}, {"a call under way", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CountingMethod status(u"status"), slow(u"slow");
        slow.gate = true;
        auto* server = new KotpP2PEngine(0);
        server->SetId(ServerId, 16);
        server->AddMethod(&status);
        server->AddMethod(&slow);
        server->Start();
        kotp_test::Caller caller(CallerId);
        caller.Start();
        KoUInt16 port = server->GetPort();
        caller.Call(kotp_test::StatusRequest(1), port, ServerId);
        ASSERT_TRUE(caller.WaitFor(1));
        if (c.callUnderWay) {
            caller.Call(kotp_test::Message(kotp_test::RequestKind, 2,
                                           kotp_test::PairsImage({{"method", "slow"}})),
                        port, ServerId);
            slow.WaitStarted();
        }
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            if (!kivra_test::HoldsPort(port)) _exit(2);
            delete server;
            _exit(kivra_test::HoldsPort(port) ? 3 : 0);
        }
        ASSERT_GT(pid, 0);
        EXPECT_EQ(childtest::EndOf(pid), 0);
        slow.Release();
        std::size_t answered = c.callUnderWay ? 2 : 1;
        EXPECT_TRUE(caller.WaitFor(answered));
        caller.Call(kotp_test::StatusRequest(3), port, ServerId);
        EXPECT_TRUE(caller.WaitUntil([&] {
            for (const auto& r : caller.received)
                if (kotp_test::GetU64(r.message, 8) == 3) return true;
            return false;
        }));
        delete server;  // before the caller, which takes the answers' last packets
        caller.Stop();
    }
}

// A child made by fork deletes the engine it inherited while calls were open: its workers
// are the parent's and do not run in the child. The deletion waits for none of them, nor
// for a call that a parent worker runs, and so does a removal of that call's method; the
// child's engine takes no call and no method of its own. The parent answers on: the call
// under way once released, and a new one after the child has ended.
TEST(KotpEngineFork, AForkedChildDeletesTheEngineItInheritedAtOnce) {
    struct {
        const char* name;
        bool callUnderWay;
    } cases[] = {{"an idle worker", false}, {"a call under way", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* engine = new CapturingEngine();
        engine->OpenCalls();
        EchoMethod echo(u"echo"), slow(u"slow");
        slow.gate = true;
        engine->AddMethod(&echo);
        engine->AddMethod(&slow);
        kotp_test::Payload first(kotp_test::Call(1, {{"method", "echo"}, {"x", "one"}}), 1);
        engine->ProcessRecvData(&first.data);
        ASSERT_TRUE(engine->WaitFor(1));  // a worker made, now idle
        if (c.callUnderWay) {
            kotp_test::Payload held(kotp_test::Call(2, {{"method", "slow"}}), 1);
            engine->ProcessRecvData(&held.data);
            auto deadline = std::chrono::steady_clock::now() + kotp_test::Patience;
            while (slow.running == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            ASSERT_EQ(slow.running, 1);
        }
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            if (engine->PendingCalls() != 0) _exit(2);
            kotp_test::Payload refused(kotp_test::Call(3, {{"method", "echo"}}), 1);
            engine->ProcessRecvData(&refused.data);  // no worker would run it here
            if (engine->PendingCalls() != 0) _exit(3);
            if (!engine->RemoveMethod(&slow)) _exit(4);
            EchoMethod late(u"late");
            if (kotp_test::CodeOf([&] { engine->AddMethod(&late); }) !=
                KoExceptionCode::OperationFailed)
                _exit(5);
            delete engine;
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        EXPECT_EQ(childtest::EndOf(pid), 0);
        slow.Release();
        std::size_t answered = c.callUnderWay ? 2 : 1;
        ASSERT_TRUE(engine->WaitFor(answered));
        kotp_test::Payload after(kotp_test::Call(4, {{"method", "echo"}, {"x", "four"}}), 1);
        engine->ProcessRecvData(&after.data);
        ASSERT_TRUE(engine->WaitFor(answered + 1));
        EXPECT_EQ(kotp_test::GetU64(engine->Taken().back().message, 8), 4u);
        engine->CloseCalls();
        engine->RemoveMethod(&echo);
        engine->RemoveMethod(&slow);
        delete engine;
    }
}

namespace {

// Sends one payload from a fresh endpoint to a fresh receiver, both made in the calling
// process: whether it was delivered intact.
bool FreshEndpointsDeliver() {
    PlainReceiver sender(0), receiver(0);
    sender.Start();
    receiver.Start();
    auto bytes = RandomBytes(1500, 9);
    Send(sender, bytes, receiver.GetPort());
    return receiver.WaitFor(1) && receiver.delivered[0] == bytes;
}

// Calls a fresh remote-call engine from a fresh caller, both made in the calling process:
// whether the call was answered.
bool FreshEngineAnswers() {
    CountingMethod status(u"status");
    KotpP2PEngine server(0);
    server.SetId(ServerId, 16);
    server.AddMethod(&status);
    server.Start();
    kotp_test::Caller caller(CallerId);
    caller.Start();
    caller.Call(kotp_test::StatusRequest(1), server.GetPort(), ServerId);
    bool answered = caller.WaitFor(1);
    server.Stop();  // before the caller, which takes the answer's last packets
    caller.Stop();
    server.RemoveMethod(&status);
    return answered;
}

}  // namespace

// An engine of each kind that a child made by fork inherited running, while a parent thread
// was inside it (a delivery in its hook, a call in its method) or kept taking its locks
// (transfers sent, methods added and removed, over and over). In the child the engine
// refuses its operations at once with its not-running errors, its deletion ends at once and
// leaves no copy of its socket, and an engine of the same kind that the child makes works.
// The parent's engine works on.
TEST(TransportFork, AnInheritedEngineRefusesAndGoesAndANewOneWorks) {
    enum class Busy { Hook, Sending, Call, Methods };
    struct {
        const char* name;
        bool remoteCalls;
        Busy busy;
    } cases[] = {
        {"KoDP endpoint, a delivery in the hook", false, Busy::Hook},
        {"KoDP endpoint, transfers sent over and over", false, Busy::Sending},
        {"remote-call engine, a call in its method", true, Busy::Call},
        {"remote-call engine, methods added and removed over and over", true, Busy::Methods},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HookGate gate;
        CountingMethod status(u"status"), slow(u"slow");
        slow.gate = true;
        KoDPP2PEngine* engine;
        if (c.remoteCalls) {
            auto* server = new KotpP2PEngine(0);
            server->SetId(ServerId, 16);
            server->AddMethod(&status);
            server->AddMethod(&slow);
            engine = server;
        } else {
            engine = new HoldingReceiver(0, &gate);
        }
        engine->Start();
        KoUInt16 port = engine->GetPort();
        PlainReceiver peer(0);
        peer.Start();
        kotp_test::Caller caller(CallerId);
        caller.Start();
        std::atomic<bool> busy{true};
        std::atomic<int> rounds{0};
        std::thread worker;
        switch (c.busy) {
            case Busy::Hook:
                gate.Close();
                Send(peer, RandomBytes(800, 1), port);
                ASSERT_TRUE(gate.WaitForOne());
                break;
            case Busy::Sending:
                worker = std::thread([&] {
                    while (busy) {
                        Send(*engine, RandomBytes(100, 2), peer.GetPort());
                        rounds++;
                    }
                });
                break;
            case Busy::Call:
                caller.Call(kotp_test::Message(kotp_test::RequestKind, 1,
                                               kotp_test::PairsImage({{"method", "slow"}})),
                            port, ServerId);
                slow.WaitStarted();
                break;
            case Busy::Methods:
                worker = std::thread([&] {
                    auto* server = static_cast<KotpP2PEngine*>(engine);
                    while (busy) {
                        CountingMethod passing(u"passing");
                        server->AddMethod(&passing);
                        server->RemoveMethod(&passing);
                        rounds++;
                    }
                });
                break;
        }
        while (worker.joinable() && rounds < 3) std::this_thread::sleep_for(1ms);
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            if (engine->IsRunning()) _exit(2);
            if (CodeOf([&] { engine->Start(); }) != KoExceptionCode::InitFailed) _exit(3);
            if (CodeOf([&] { engine->CreatePayload(); }) != KoExceptionCode::OperationFailed)
                _exit(4);
            KoDPTransData* payload = Payload(Bytes(10, 1), peer.GetPort(), "x");
            if (CodeOf([&] { engine->SendTransfer(payload); }) != KoExceptionCode::OperationFailed)
                _exit(5);
            delete payload;
            if (engine->TransferCount() != 0 || engine->AllocPacket() != nullptr) _exit(6);
            if (c.remoteCalls) {
                auto* server = static_cast<KotpP2PEngine*>(engine);
                CountingMethod late(u"late");
                if (CodeOf([&] { server->AddMethod(&late); }) != KoExceptionCode::OperationFailed)
                    _exit(7);
                if (server->PendingCalls() != 0) _exit(8);
            }
            if (!HoldsPort(port)) _exit(9);
            delete engine;
            if (HoldsPort(port)) _exit(10);
            bool works = c.remoteCalls ? FreshEngineAnswers() : FreshEndpointsDeliver();
            _exit(works ? 0 : 11);
        }
        ASSERT_GT(pid, 0);
        EXPECT_EQ(childtest::EndOf(pid), 0);
        busy = false;
        if (worker.joinable()) worker.join();
        gate.Open();
        slow.Release();
        if (c.remoteCalls) {
            caller.Call(kotp_test::StatusRequest(2), port, ServerId);
            EXPECT_TRUE(caller.WaitUntil([&] {
                for (const auto& r : caller.received)
                    if (kotp_test::GetU64(r.message, 8) == 2) return true;
                return false;
            }));
        } else {
            auto* receiver = static_cast<HoldingReceiver*>(engine);
            std::size_t before = c.busy == Busy::Hook ? 1 : 0;
            auto bytes = RandomBytes(3000, 3);
            Send(peer, bytes, port);
            ASSERT_TRUE(receiver->WaitFor(before + 1));
            EXPECT_EQ(receiver->delivered.back(), bytes);
        }
        EXPECT_TRUE(engine->IsRunning());
        if (c.remoteCalls) {
            auto* server = static_cast<KotpP2PEngine*>(engine);
            server->Stop();  // before the caller, which takes the answers' last packets
            server->RemoveMethod(&status);
            server->RemoveMethod(&slow);
        }
        caller.Stop();
        peer.Stop();
        delete engine;
    }
}
