/*
 * Exercises request dispatch without a network: payloads are handed straight to ProcessRecvData,
 * and a capturing engine collects the answers in place of sending them. A request goes from its
 * 16-byte head to the method it names, which may run on another thread, and the answer comes back
 * through Send, so tests wait for a number of answers before they look at them. Calls are taken
 * only between OpenCalls and CloseCalls, and CloseCalls returns once those under way have ended.
 * Methods stay owned by the tests, which remove them from the engine before they go out of scope.
 */
#include "kivra/transport/kotp_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kivra/transport/ko_dp_trans_buffer.h"
#include "kivra/transport/kotp_method.h"
#include "kivra/transport/kotp_request.h"
#include "kivra/transport/kotp_response.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "tests/kivra/transport/kotp_engine_support.h"
#include "tests/kivra/transport/kotp_test_support.h"

using kotp_test::Bytes;
using kotp_test::CapturingEngine;
using kotp_test::EchoMethod;
using kotp_test::Payload;
using kotp_test::Sent;
using namespace std::chrono_literals;

namespace {

using kotp_test::Call;
using kotp_test::Patience;

std::u16string Text(KoString* s) {
    return s ? std::u16string(s->GetPointer(), static_cast<std::size_t>(s->GetLength()))
             : u"<null>";
}

// Fails in one of two ways: with the library's own exception, thrown by pointer from its factory,
// or with a standard one, so that both catch paths are reached.
class ThrowingMethod : public KotpMethod {
public:
    ThrowingMethod(const KoWChar* name, bool pooled) : KotpMethod(name), pooled(pooled) {}
    KotpResponse* Execute(KotpRequest*) override {
        if (pooled) throw KoExceptionFactory::CreateException(KoExceptionCode::InvalidArgument);
        throw std::runtime_error("not one of ours");
    }
    bool pooled;
};

using kotp_test::CodeOf;

// TearDown closes the calls even when a test has already done so, so CloseCalls has to bear being
// called twice.
class KotpEngineTest : public ::testing::Test {
protected:
    void SetUp() override { engine.OpenCalls(); }
    void TearDown() override { engine.CloseCalls(); }
    void Deliver(const Bytes& message, KoByte peer = 1) {
        // The payload dies when this function returns, while the call may still be waiting to run,
        // so the engine must not hold on to it past ProcessRecvData.
        Payload p(message, peer);
        engine.ProcessRecvData(&p.data);
    }
    CapturingEngine engine;
};

}  // namespace

TEST_F(KotpEngineTest, StatusRequestRunsTheMethodAndAnswersItsCaller) {
    EchoMethod status(u"Status");
    ASSERT_TRUE(engine.AddMethod(&status));
    Bytes request = kotp_test::StatusRequest(0x1122334455667788ull);
    ASSERT_EQ(request.size(), 166u);
    // The peer number shapes both the address and the id of the payload, so an answer sent to a
    // default or mixed-up peer would show.
    Deliver(request, 9);
    ASSERT_TRUE(engine.WaitFor(1));
    EXPECT_EQ(status.runs, 1);
    Sent s = engine.Taken()[0];
    EXPECT_EQ(kotp_test::GetU64(s.message, 8), 0x1122334455667788ull);
    // Building the payload a second time with the same peer gives the address and id to expect.
    Payload from(request, 9);
    EXPECT_EQ(s.address, Bytes(from.data.GetAddress(), from.data.GetAddress() + 128));
    Bytes id(16);
    from.data.GetId(id.data(), 16);
    EXPECT_EQ(s.id, id);
    // The method is a local that dies before TearDown runs, so it has to leave the engine here.
    EXPECT_TRUE(engine.RemoveMethod(&status));
}

// Three kinds of outcome are told apart. A readable request without a known method gets one pair,
// "return"; an unreadable image gets two, with "errorno" at 512; a served call gets just the
// method's own pair. The caller hears back in each case and need not wait for a timeout.
TEST_F(KotpEngineTest, RequestsThatCannotBeServedAreAnswered) {
    EchoMethod known(u"known");
    ASSERT_TRUE(engine.AddMethod(&known));
    Bytes pastEnd = kotp_test::PairsImage({{"method", "known"}});
    kotp_test::PutU64(pastEnd, 72 + 56, pastEnd.size() + 1);
    Bytes odd = kotp_test::PairsImage({{"method", "known"}});
    kotp_test::PutU64(odd, 0, 1);
    struct {
        const char* what;
        Bytes message;
        std::u16string returned, errorno;
        KoInt64 pairs;
    } cases[] = {
        {"no method", Call(1, {{"x", "1"}}), u"unknown method", u"<null>", 1},
        {"unregistered", Call(2, {{"method", "other"}}), u"unknown method", u"<null>", 1},
        {"empty package", Call(3, {}), u"unknown method", u"<null>", 1},
        {"end past image", kotp_test::Message(kotp_test::RequestKind, 4, pastEnd), u"<null>",
         u"512", 2},
        {"lone name", kotp_test::Message(kotp_test::RequestKind, 5, odd), u"<null>", u"512", 2},
        {"head only", kotp_test::Message(kotp_test::RequestKind, 6, {}), u"<null>", u"512", 2},
        {"known, any case", Call(7, {{"method", "KNOWN"}, {"x", "hi"}}), u"<null>", u"<null>", 1},
    };
    for (std::size_t i = 0; i < std::size(cases); i++) {
        const auto& k = cases[i];
        SCOPED_TRACE(k.what);
        Deliver(k.message);
        // Waiting for each answer before the next delivery makes answer i belong to case i.
        ASSERT_TRUE(engine.WaitFor(i + 1));
        KotpResponse r;
        engine.Read(i, r);
        // Even when the image cannot be read, the sequence number from the head comes back, so the
        // caller can match the answer.
        EXPECT_EQ(r.GetSequence(), kotp_test::GetU64(k.message, 8));
        EXPECT_EQ(r.Count(), k.pairs);
        KoString* s = r.GetString(u"return");
        EXPECT_EQ(Text(s), k.returned);
        if (s) KotpContext::Recycle(&s);
        s = r.GetString(u"errorno");
        EXPECT_EQ(Text(s), k.errorno);
        if (s) KotpContext::Recycle(&s);
    }
    // Only the last case may have reached the method, although several images carry its name.
    EXPECT_EQ(known.runs, 1);
    engine.RemoveMethod(&known);
}

TEST_F(KotpEngineTest, PayloadsThatAreNoMessagesThrow) {
    KoDPTransBuffer plain;
    EXPECT_EQ(CodeOf([&] { engine.ProcessRecvData(&plain); }), KoExceptionCode::UnknownType);
    EXPECT_EQ(CodeOf([&] { engine.ProcessRecvData(nullptr); }), KoExceptionCode::UnknownType);
    // One byte less than the 16-byte head.
    EXPECT_EQ(CodeOf([&] { Deliver(Bytes(15, 0)); }), KoExceptionCode::MemoryInaccessible);
    // This is the type id of a plain KotpContext, which is neither a request nor a response.
    EXPECT_EQ(CodeOf([&] { Deliver(kotp_test::Message(0x831000A, 1, {})); }),
              KoExceptionCode::UnknownType);
    // A response is read and dropped: nobody waits for it.
    EXPECT_EQ(CodeOf([&] { Deliver(kotp_test::Message(kotp_test::ResponseKind, 1, {})); }), 0);
    EXPECT_EQ(engine.PendingCalls(), 0);
}

// A subclass's handlers get the package image alone, with the sequence number read from
// the head; the caller's payload holds the whole message again afterwards.
class HandlerSeesTheImage : public KotpEngine {
public:
    void OnRecvRequest(KoDPTransBuffer* payload, KoUInt64 sequence) override {
        Keep(payload, sequence, u'q');
    }
    void OnRecvResponse(KoDPTransBuffer* payload, KoUInt64 sequence) override {
        Keep(payload, sequence, u'r');
    }
    void Keep(KoDPTransBuffer* payload, KoUInt64 sequence, char16_t kind) {
        // The cast holds because the test delivers nothing but Payload objects, whose data is a
        // KoDPTransData.
        KoData* bytes = static_cast<KoDPTransData*>(payload);
        seen.push_back(
            {kind, sequence, Bytes(bytes->GetPointer(), bytes->GetPointer() + bytes->GetSize())});
    }
    struct Seen {
        char16_t kind;
        KoUInt64 sequence;
        Bytes image;
    };
    std::vector<Seen> seen;
};

// The handlers run inside ProcessRecvData on the calling thread, so the test needs neither
// OpenCalls nor a wait, and can read the records without a lock.
TEST(KotpEngineHandlers, GetThePackageImageWithoutTheHead) {
    HandlerSeesTheImage engine;
    Bytes image = kotp_test::PairsImage({{"method", "Status"}, {"x", "1"}});
    for (KoUInt64 kind : {kotp_test::RequestKind, kotp_test::ResponseKind}) {
        Bytes message = kotp_test::Message(kind, 77, image);
        Payload p(message, 1);
        engine.ProcessRecvData(&p.data);
        KoData* bytes = &p.data;
        // The head is hidden from the handler only for the length of the call; the payload must be
        // whole again for its owner.
        EXPECT_EQ(Bytes(bytes->GetPointer(), bytes->GetPointer() + bytes->GetSize()), message);
    }
    ASSERT_EQ(engine.seen.size(), 2u);
    EXPECT_EQ(engine.seen[0].kind, u'q');
    EXPECT_EQ(engine.seen[1].kind, u'r');
    for (const auto& s : engine.seen) {
        EXPECT_EQ(s.sequence, 77u);
        EXPECT_EQ(s.image, image);
    }
}

// A method that throws produces no answer at all, and neither exception may reach the other calls
// or the engine's threads.
TEST_F(KotpEngineTest, FailingMethodsEndOnlyTheirCall) {
    ThrowingMethod pooled(u"pooled", true), foreign(u"foreign", false);
    EchoMethod echo(u"echo");
    engine.AddMethod(&pooled);
    engine.AddMethod(&foreign);
    engine.AddMethod(&echo);
    Deliver(Call(1, {{"method", "pooled"}}));
    Deliver(Call(2, {{"method", "foreign"}}));
    Deliver(Call(3, {{"method", "echo"}, {"x", "still here"}}));
    ASSERT_TRUE(engine.WaitFor(1));
    // Without this, the count below could be taken before a wrong answer from a failing call had
    // arrived.
    engine.CloseCalls();  // every call has ended
    auto sent = engine.Taken();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(kotp_test::GetU64(sent[0].message, 8), 3u);
    for (KotpMethod* m : {static_cast<KotpMethod*>(&pooled), static_cast<KotpMethod*>(&foreign),
                          static_cast<KotpMethod*>(&echo)})
        engine.RemoveMethod(m);
}

TEST_F(KotpEngineTest, AddingTwiceOrNullIsRefused) {
    EchoMethod a(u"same"), b(u"SAME");
    ASSERT_TRUE(engine.AddMethod(&a));
    EXPECT_EQ(CodeOf([&] { engine.AddMethod(&b); }), KoExceptionCode::KeyIsExists);
    EXPECT_EQ(CodeOf([&] { engine.AddMethod(nullptr); }), KoExceptionCode::NullPointer);
    // Removal goes by the object, not by its name: b shares a's name but was not registered, so a
    // stays in place.
    EXPECT_FALSE(engine.RemoveMethod(&b));
    EXPECT_TRUE(engine.RemoveMethod(&a));
    EXPECT_FALSE(engine.RemoveMethod(&a));
    EXPECT_TRUE(engine.AddMethod(&b));  // the name is free again
    engine.RemoveMethod(&b);
}

// Calls under way are bounded; the ones beyond are dropped, and closing waits for the rest.
TEST_F(KotpEngineTest, CallsUnderWayAreBoundedAndDrainedOnClose) {
    EchoMethod slow(u"slow");
    // The closed gate keeps accepted calls from ending, so the pending count can only climb to the
    // bound and stay there.
    slow.gate = true;
    engine.AddMethod(&slow);
    const int extra = 10;
    // Deliveries beyond the bound return at once and do not wait for a free place, or this loop
    // would stall on the gate.
    for (int i = 0; i < KotpEngine::MaxPendingCalls + extra; i++)
        Deliver(Call(static_cast<KoUInt64>(i), {{"method", "slow"}}));
    EXPECT_EQ(engine.PendingCalls(), KotpEngine::MaxPendingCalls);
    // Closing blocks until the gated methods finish, so it needs a thread of its own while this
    // one opens the gate.
    std::thread closer([&] { engine.CloseCalls(); });
    slow.Release();
    closer.join();
    EXPECT_EQ(engine.PendingCalls(), 0);
    EXPECT_EQ(slow.running, 0);
    // One answer for each accepted call, and none for the ten that were dropped.
    EXPECT_EQ(engine.Taken().size(), static_cast<std::size_t>(KotpEngine::MaxPendingCalls));
    // Closed: nothing more is taken.
    Deliver(Call(1000, {{"method", "slow"}}));
    EXPECT_EQ(engine.PendingCalls(), 0);
    EXPECT_EQ(slow.runs, KotpEngine::MaxPendingCalls);
    engine.RemoveMethod(&slow);
}

// Methods come and go while calls arrive: a removed method is never run after RemoveMethod
// returned, so its owner may delete it at once.
TEST_F(KotpEngineTest, RegisteringWhileDispatchingIsSafe) {
    std::atomic<bool> stop{false};
    std::atomic<int> violations{0};
    std::thread churn([&] {
        while (!stop) {
            auto* m = new EchoMethod(u"m");
            engine.AddMethod(m);
            std::this_thread::yield();
            engine.RemoveMethod(m);
            // RemoveMethod has to wait for a call already inside the method, so the running count
            // must be zero by the time it returns.
            if (m->running != 0) violations++;
            delete m;  // a call still inside would be a use after free
        }
    });
    const int total = 400;
    for (int i = 0; i < total; i++) {
        // This is the only thread that delivers, so the pending count cannot grow between the
        // check below and the next delivery.
        Deliver(Call(static_cast<KoUInt64>(i), {{"method", "m"}, {"x", "v"}}));
        // Keep within the bound so that no call is dropped.
        while (engine.PendingCalls() >= KotpEngine::MaxPendingCalls / 2) std::this_thread::yield();
    }
    // Each call is answered whether or not the method was registered at that moment, so the total
    // is exact even though the mix is not.
    ASSERT_TRUE(engine.WaitFor(total));
    // Set only after the last answer, so the churn goes on through all the deliveries.
    stop = true;
    churn.join();
    EXPECT_EQ(violations, 0);
    for (std::size_t i = 0; i < total; i++) {
        KotpResponse r;
        engine.Read(i, r);
        KoString* echo = r.GetString(u"echo");
        KoString* ret = r.GetString(u"return");
        // Which of the two answers a call gets depends on timing; anything else, such as an empty
        // response, is wrong.
        EXPECT_TRUE((echo && Text(echo) == u"v") || (ret && Text(ret) == u"unknown method"));
        if (echo) KotpContext::Recycle(&echo);
        if (ret) KotpContext::Recycle(&ret);
    }
}
