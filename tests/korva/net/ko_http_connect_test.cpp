#include "korva/net/ko_http_connect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "korva/core/ko_data.h"
#include "korva/net/ko_http_connect_internal.h"
#include "korva/net/ko_http_factory.h"
#include "korva/net/ko_http_header.h"
#include "korva/net/ko_http_request.h"
#include "korva/net/ko_url.h"
#include "korva/os/os_system.h"
#include "tests/korva/net/ko_http_test_support.h"

namespace {

using httptest::U;

std::atomic<std::int64_t> fakeTick{1000000};
std::int64_t FakeMonotonic() { return fakeTick.load(); }

class ConnectTest : public ::testing::Test {
protected:
    void SetUp() override { c = KoHttpFactory::CreateConnect(); }
    void TearDown() override {
        if (c) KoHttpFactory::Recycle(&c);
    }

    // Adds bytes at the connection offset; the result, and the request's raw bytes when
    // one came out (given back at once).
    KoInt64 Add(const std::string& bytes, KoInt64 offset, std::string* got = nullptr) {
        KoHttpRequest* r = nullptr;
        KoInt64 rc =
            c->AppendRequestData(bytes.data(), offset, static_cast<KoInt64>(bytes.size()), &r);
        if (got) *got = r ? httptest::Bytes(r->GetSource()) : "";
        if (r) c->Recycle(&r);
        return rc;
    }
    // Hands out a request left in the cache; its raw bytes or "".
    std::string Next() {
        KoHttpRequest* r = nullptr;
        EXPECT_EQ(c->AppendRequestData(nullptr, 0, 0, &r), 0);
        std::string got = r ? httptest::Bytes(r->GetSource()) : "";
        if (r) c->Recycle(&r);
        return got;
    }

    KoHttpConnect* c = nullptr;
};

std::string HeadOfLength(std::size_t emptyLineAt) {
    std::string h = "GET / HTTP/1.1\r\nX: ";
    h.append(emptyLineAt - h.size(), 'a');
    return h + "\r\n\r\n";
}

TEST_F(ConnectTest, HeadLimitAndFirstByte) {
    struct {
        std::string bytes;
        KoInt64 expected;
    } cases[] = {
        {HeadOfLength(4096), 0},
        {HeadOfLength(4097), KoHttpConnect::ResultHeadTooLarge},
        {"GET / HTTP/1.1\r\nX: " + std::string(4096 - 19, 'a'), 0},  // 4096 bytes, no end yet
        {"GET / HTTP/1.1\r\nX: " + std::string(4097 - 19, 'a'), KoHttpConnect::ResultHeadTooLarge},
        {" GET / HTTP/1.1\r\n\r\n", KoHttpConnect::ResultNotLetter},
        {"1GET / HTTP/1.1\r\n\r\n", KoHttpConnect::ResultNotLetter},
        {std::string("\x16\x03\x01\x02", 4), KoHttpConnect::ResultNotLetter},
    };
    for (auto& t : cases) {
        KoHttpFactory::Recycle(&c);
        c = KoHttpFactory::CreateConnect();
        std::string got;
        EXPECT_EQ(Add(t.bytes, 0, &got), t.expected) << t.bytes.size();
        if (t.expected == 0 && t.bytes.find("\r\n\r\n") != std::string::npos) {
            EXPECT_EQ(got, t.bytes);
        }
    }
}

// The limit does not depend on how the head's bytes arrive: an end split after each of its
// first three bytes is waited for while it can still begin within the limit.
TEST_F(ConnectTest, HeadLimitHoldsWhateverTheReadsBring) {
    for (std::size_t at : {4095, 4096, 4097}) {
        std::string head = HeadOfLength(at);
        for (std::size_t k = 1; k <= 3; k++) {
            KoHttpFactory::Recycle(&c);
            c = KoHttpFactory::CreateConnect();
            std::string first = head.substr(0, at + k), got;
            if (at > 4096) {
                EXPECT_EQ(Add(first, 0), KoHttpConnect::ResultHeadTooLarge) << at << " " << k;
                continue;
            }
            EXPECT_EQ(Add(first, 0, &got), 0) << at << " " << k;
            EXPECT_EQ(got, "");
            EXPECT_EQ(Add(head.substr(at + k), static_cast<KoInt64>(at + k), &got), 0);
            EXPECT_EQ(got, head) << at << " " << k;
        }
    }
}

TEST_F(ConnectTest, HeadsThatCannotBeFramedSafelyAreRefused) {
    struct {
        const char* head;
        KoInt64 expected;
    } cases[] = {
        {"POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", KoHttpConnect::ResultBadRequest},
        {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", KoHttpConnect::ResultBadRequest},
        {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", KoHttpConnect::ResultBadRequest},
        {"POST / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 2\r\n\r\nab",
         KoHttpConnect::ResultBadRequest},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n",
         KoHttpConnect::ResultBadRequest},
        {"GET\r\n\r\n", KoHttpConnect::ResultBadRequest},
        {"GET /\r\n\r\n", KoHttpConnect::ResultBadRequest},
        {"GET / FTP/1.0\r\n\r\n", KoHttpConnect::ResultBadRequest},
        {"PROXY TCP4 10.1.2.3 10.0.0.1 51000 80\r\nGET / HTTP/1.1\r\n\r\n",
         KoHttpConnect::ResultBadRequest},
        {"POST / HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n", KoHttpConnect::ResultBodyTooLarge},
        // The same length twice is one length; the name in the body counts for nothing.
        {"POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab", 0},
        {"POST / HTTP/1.1\r\nX-Content-Length: 9\r\n\r\n", 0},
    };
    for (auto& t : cases) {
        KoHttpFactory::Recycle(&c);
        c = KoHttpFactory::CreateConnect();
        EXPECT_EQ(Add(t.head, 0), t.expected) << t.head;
    }
}

TEST_F(ConnectTest, BodyByContentLength) {
    std::string head = "POST /a HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
    std::string got;
    EXPECT_EQ(Add(head + "123456789", 0, &got), 0);
    EXPECT_EQ(got, "");
    EXPECT_EQ(Add("0", static_cast<KoInt64>(head.size()) + 9, &got), 0);
    EXPECT_EQ(got, head + "1234567890");
    EXPECT_EQ(c->GetCacheSize(), 0);
}

TEST_F(ConnectTest, ChunksInReverseOrderAssembleInPlace) {
    // Over 128 KiB: the second chunk is handled first and does not begin with a letter.
    std::string body(200000, '7');
    std::string all = "POST /x HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" + body;
    std::size_t cut = 131072;
    std::string got;
    EXPECT_EQ(Add(all.substr(cut), static_cast<KoInt64>(cut), &got), 0);
    EXPECT_EQ(got, "");
    EXPECT_EQ(Add(all.substr(0, cut), 0, &got), 0);
    EXPECT_EQ(got, all);
}

TEST_F(ConnectTest, PipelinedRequestsInOneChunkAreEachHandedOut) {
    std::string one = "GET /1 HTTP/1.1\r\n\r\n";
    std::string two = "POST /2 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
    std::string three = "GET /3 HTTP/1.1\r\n";
    std::string got;
    EXPECT_EQ(Add(one + two + three, 0, &got), 0);
    EXPECT_EQ(got, one);
    EXPECT_EQ(Next(), two);
    EXPECT_EQ(Next(), "");  // the third is not complete yet
    KoInt64 at = static_cast<KoInt64>(one.size() + two.size() + three.size());
    EXPECT_EQ(Add("\r\n", at, &got), 0);
    EXPECT_EQ(got, three + "\r\n");
}

// Pipelined requests are taken from the front of what arrived without copying the rest
// behind each one: every byte is moved at most once, so 5,000 requests in a read cost per
// request what 500 do. Reads as the engine makes them (up to its buffer), and small ones
// that split requests.
TEST_F(ConnectTest, PipelinedRequestsAreTakenWithoutCopyingTheRest) {
    struct {
        int requests;
        std::size_t read;
    } cases[] = {
        {500, KoHttpConnect::ReceiveBufferSize},
        {5000, KoHttpConnect::ReceiveBufferSize},
        {5000, 1000},
        {20000, KoHttpConnect::ReceiveBufferSize},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(std::to_string(t.requests) + " requests, reads of " + std::to_string(t.read));
        KoHttpFactory::Recycle(&c);
        c = KoHttpFactory::CreateConnect();
        std::vector<std::string> sent;
        std::string all;
        for (int i = 0; i < t.requests; i++) {
            sent.push_back(i % 7 == 3 ? "POST /" + std::to_string(i) +
                                            " HTTP/1.1\r\nContent-Length: 2\r\n\r\nab"
                                      : "GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
            all += sent.back();
        }
        std::size_t taken = 0;
        for (std::size_t at = 0; at < all.size(); at += t.read) {
            std::string got;
            ASSERT_EQ(Add(all.substr(at, t.read), static_cast<KoInt64>(at), &got), 0);
            while (!got.empty()) {
                ASSERT_LT(taken, sent.size());
                ASSERT_EQ(got, sent[taken]);
                taken++;
                got = Next();
            }
        }
        EXPECT_EQ(taken, sent.size());
        EXPECT_EQ(c->GetCacheSize(), 0);
        EXPECT_LE(korva::HttpConnectProbe::BytesMoved(c), static_cast<KoInt64>(all.size()));
    }
}

// The part of a request left behind a taken one is moved to the front over the taken bytes,
// which it can overlap: a short request, then a long one cut in two.
TEST_F(ConnectTest, TheRestMovesToTheFrontWhole) {
    std::string first = "GET /a HTTP/1.1\r\n\r\n";
    std::string second = "GET /" + std::string(400, 'b') + " HTTP/1.1\r\n\r\n";
    std::string all = first + second;
    std::size_t cut = first.size() + 300;
    std::string got;
    ASSERT_EQ(Add(all.substr(0, cut), 0, &got), 0);
    EXPECT_EQ(got, first);
    EXPECT_EQ(Next(), "");
    ASSERT_EQ(Add(all.substr(cut), static_cast<KoInt64>(cut), &got), 0);
    EXPECT_EQ(got, second);
    EXPECT_EQ(Next(), "");
}

// A record goes back to the pool with buffers of ordinary size: what a large request made
// them grow is freed, whether the request was answered or was still arriving; an ordinary
// request's buffers are kept for the record's next connection.
TEST_F(ConnectTest, ARecordGoesBackToThePoolWithoutGrownBuffers) {
    struct {
        std::size_t body;
        bool kept;
    } cases[] = {{60 * 1024, true}, {2 * 1024 * 1024, false}};
    for (const auto& t : cases) {
        SCOPED_TRACE(t.body);
        std::string all = "POST /a HTTP/1.1\r\nContent-Length: " + std::to_string(t.body) +
                          "\r\n\r\n" + std::string(t.body, 'z');
        // As the engine reads it, a chunk at a time; the last byte only when `whole`.
        auto send = [&](bool whole) {
            KoHttpRequest* r = nullptr;
            std::size_t end = whole ? all.size() : all.size() - 1;
            for (std::size_t at = 0; at < end; at += KoHttpConnect::ReceiveBufferSize) {
                std::string chunk = all.substr(
                    at, std::min(KoHttpConnect::ReceiveBufferSize, static_cast<KoInt64>(end - at)));
                EXPECT_EQ(c->AppendRequestData(chunk.data(), static_cast<KoInt64>(at),
                                               static_cast<KoInt64>(chunk.size()), &r),
                          0);
            }
            return r;
        };
        // The pool hands out the record given back last.
        auto throughThePool = [&] {
            KoHttpConnect* old = c;
            KoHttpFactory::Recycle(&c);
            c = KoHttpFactory::CreateConnect();
            return c == old;
        };
        auto grown = [&](KoData* d) { return d->GetMemorySize() > static_cast<KoInt64>(t.body); };
        KoHttpRequest* r = send(true);
        ASSERT_NE(r, nullptr);
        KoHttpRequest* own = r;
        EXPECT_EQ(r->GetContent()->GetSize(), static_cast<KoInt64>(t.body));
        c->Recycle(&r);
        ASSERT_TRUE(throughThePool());
        EXPECT_EQ(grown(c->GetCache()), t.kept);
        EXPECT_EQ(grown(own->GetContent()), t.kept);
        EXPECT_EQ(grown(own->GetSource()), t.kept);
        EXPECT_EQ(send(false), nullptr);
        EXPECT_TRUE(grown(c->GetCache()));
        ASSERT_TRUE(throughThePool());
        EXPECT_EQ(grown(c->GetCache()), t.kept);
    }
}

TEST_F(ConnectTest, ProxyLineOnlyFromTrustedPeer) {
    std::string head = "PROXY TCP4 10.1.2.3 10.0.0.1 51000 80\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n";
    EXPECT_EQ(Add(head, 0), KoHttpConnect::ResultBadRequest);
    KoHttpFactory::Recycle(&c);
    c = KoHttpFactory::CreateConnect();
    c->SetProxyTrusted(true);
    KoHttpRequest* r = nullptr;
    ASSERT_EQ(c->AppendRequestData(head.data(), 0, static_cast<KoInt64>(head.size()), &r), 0);
    ASSERT_NE(r, nullptr);
    KoHttpHeader* xff = r->GetHeader(u"X-Forwarded-For");
    ASSERT_NE(xff, nullptr);
    EXPECT_EQ(U(xff->GetValue()), u"10.1.2.3");
    c->Recycle(&r);
}

TEST_F(ConnectTest, RecycleOfTheRequestReleasesTheReceiveLock) {
    std::string one = "GET /1 HTTP/1.1\r\n\r\n";
    KoHttpRequest* r = nullptr;
    ASSERT_EQ(c->AppendRequestData(one.data(), 0, static_cast<KoInt64>(one.size()), &r), 0);
    ASSERT_NE(r, nullptr);
    std::atomic<bool> added{false};
    std::thread other([&] {
        std::string two = "GET /2 HTTP/1.1\r\n\r\n";
        Add(two, static_cast<KoInt64>(one.size()));
        added = true;
    });
    // The other thread waits for the lock the handed-out request holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(added.load());
    c->Recycle(&r);
    other.join();
    EXPECT_TRUE(added.load());
}

TEST(ConnectCollectionTest, EnQueueRefusesAListedId) {
    KoHttpConnectCollection list;
    KoHttpConnect* a = KoHttpFactory::CreateConnect();
    KoHttpConnect* b = KoHttpFactory::CreateConnect();
    a->SetClientID(7);
    b->SetClientID(7);
    EXPECT_TRUE(list.EnQueue(a));
    EXPECT_FALSE(list.EnQueue(b));
    EXPECT_EQ(list.Count(), 1);
    KoHttpConnect* found = list.GetByClientID(7);
    EXPECT_EQ(found, a);
    EXPECT_FALSE(a->IsUseComplete());
    list.Recycle(&found);
    EXPECT_TRUE(a->IsUseComplete());
    EXPECT_EQ(list.RemoveByClientID(7), a);
    KoHttpFactory::Recycle(&a);
    KoHttpFactory::Recycle(&b);
}

TEST(ConnectCollectionTest, PopFreeConnectFollowsTheTestClock) {
    auto before = korva::os::SetMonotonicClock(&FakeMonotonic);
    KoHttpConnectCollection list;
    KoHttpConnect* c = KoHttpFactory::CreateConnect();
    c->SetClientID(9);
    c->InUse();
    list.EnQueue(c);
    fakeTick += 59000;
    EXPECT_EQ(list.PopFreeConnect(true), nullptr);
    fakeTick += 2000;  // nothing received for more than 60000 ms: freed although in use
    EXPECT_EQ(list.PopFreeConnect(true), c);
    c->UseComplete();

    // Idle records go after the free time; ended ones at once.
    c->Reset();
    list.EnQueue(c);
    std::string head = "GET / HTTP/1.1\r\n\r\n";
    KoHttpRequest* r = nullptr;
    c->AppendRequestData(head.data(), 0, static_cast<KoInt64>(head.size()), &r);
    c->Recycle(&r);
    EXPECT_EQ(list.PopFreeConnect(true), nullptr);
    EXPECT_EQ(list.PopFreeConnect(false), c);
    list.EnQueue(c);
    c->SetRecvEnded(true);
    EXPECT_EQ(list.PopFreeConnect(true), c);
    KoHttpFactory::Recycle(&c);
    korva::os::SetMonotonicClock(before);
}

// A request that has begun must be whole within the free time, head and body, whichever
// request of the connection it is; between requests a connection is idle, and a record in
// use is then never taken. The record is kept in use, so that only the rule on requests in
// progress can pick it. The clock starts at the first byte of a request, or, for bytes that
// came behind a request, once that request is given back.
TEST(ConnectCollectionTest, EveryRequestMustBeWholeWithinTheFreeTime) {
    auto before = korva::os::SetMonotonicClock(&FakeMonotonic);
    const std::string get = "GET /1 HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string post = "POST /2 HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
    struct {
        const char* name;
        std::string bytes;  // sent at once, at the start
        bool taken;         // by the free time after the last request was given back
    } cases[] = {
        {"between requests", get, false},
        {"between pipelined requests", get + get, false},
        {"the first head", "GET /1 HTTP/1.1\r\nHost:", true},
        {"the first body", post + "abc", true},
        {"a second head", get + "GET /1 HTTP/1.1\r\n", true},
        {"a second body", get + post + "a", true},
        {"a third head", get + get + "G", true},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        KoHttpConnectCollection list;
        KoHttpConnect* c = KoHttpFactory::CreateConnect();
        c->SetClientID(11);
        c->InUse();
        list.EnQueue(c);
        fakeTick += 30000;  // the connection's age counts for nothing once bytes came
        KoHttpRequest* r = nullptr;
        ASSERT_EQ(c->AppendRequestData(t.bytes.data(), 0, static_cast<KoInt64>(t.bytes.size()), &r),
                  0);
        while (r) {
            fakeTick += 5000;  // a page that takes its time
            c->Recycle(&r);
            ASSERT_EQ(c->AppendRequestData(nullptr, 0, 0, &r), 0);
        }
        fakeTick += 60000;
        EXPECT_EQ(list.PopFreeConnect(true), nullptr);
        fakeTick += 1;
        KoHttpConnect* taken = list.PopFreeConnect(true);
        EXPECT_EQ(taken, t.taken ? c : nullptr);
        if (!taken) list.Remove(c);
        c->UseComplete();
        KoHttpFactory::Recycle(&c);
    }
    korva::os::SetMonotonicClock(before);
}

}  // namespace
