#include "korva/net/ko_http_client_pool.h"

#include <gtest/gtest.h>

#include <string>

#include "korva/core/ko_data.h"
#include "korva/net/ko_http_client.h"
#include "korva/net/ko_http_client_internal.h"
#include "korva/net/ko_http_exception.h"
#include "korva/net/ko_http_factory.h"
#include "korva/net/ko_http_request.h"
#include "korva/net/ko_http_response.h"
#include "tests/korva/net/ko_http_test_support.h"
#include "tests/korva/net/scripted_peer.h"

using httptest::Bytes;
using httptest::CodeOf;
using peertest::ScriptedPeer;

namespace {

const std::string Ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

void NoPause(KoInt64) {}

std::u16string Text(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Sends a request for url (with an optional Host header); the body, or "!code".
std::string Send(KoHttpClientPool& pool, const std::string& url, const std::string& host = "") {
    KoHttpRequest* r = KoHttpFactory::CreateRequest();
    KoString text(url.c_str());
    r->SetUrl(&text);
    if (!host.empty()) r->SetHeader(u"Host", Text(host).c_str());
    std::string out;
    try {
        KoHttpResponse* response = pool.SendRequest(r);
        out = Bytes(response->GetContent());
        KoHttpFactory::Recycle(&response);
    } catch (KoException* e) {
        out = httptest::Failed(e->GetCode());
        KoExceptionFactory::Recycle(&e);
    }
    KoHttpFactory::Recycle(&r);
    return out;
}

class KoHttpClientPoolTest : public ::testing::Test {
protected:
    void SetUp() override { korva::SetHttpRetryPause(&NoPause); }
    void TearDown() override { korva::SetHttpRetryPause(nullptr); }
};

TEST_F(KoHttpClientPoolTest, ReusesOneClientPerAddressAndPort) {
    ScriptedPeer peer;
    peer.Serve(3, Ok).Hold();
    peer.Start();
    KoHttpClientPool pool;
    pool.SetTimeout(10000);
    std::string port = std::to_string(peer.Port());
    EXPECT_EQ(Send(pool, httptest::LocalUrl(peer.Port(), "/a")), "ok");
    // Another name of the same address shares the client and its connection.
    std::string other("http://localhost:");
    other += port;
    other += "/b";
    EXPECT_EQ(Send(pool, other), "ok");
    // No host in the URL: the Host header names host and port.
    std::string host("127.0.0.1:");
    host += port;
    EXPECT_EQ(Send(pool, "/c", host), "ok");
    EXPECT_EQ(pool.Count(), 1);
    EXPECT_EQ(peer.Accepted(), 1);
    EXPECT_EQ(pool.GetErrorCount(), 0);
}

TEST_F(KoHttpClientPoolTest, FailuresAndWhatTheyCost) {
    KoHttpClientPool pool;
    EXPECT_EQ(Send(pool, "/no-host"), httptest::Failed(KoHttpExceptionCode::NameNotResolved));
    EXPECT_EQ(pool.Count(), 0);
    EXPECT_EQ(pool.GetErrorCount(), 1);
    EXPECT_EQ(Send(pool, "https://127.0.0.1/x"), httptest::Failed(KoHttpExceptionCode::UrlError));

    ScriptedPeer peer;
    peer.Serve(1, Ok);
    for (int i = 0; i < 4; i++) peer.Accept().ReadRequest().Reset();
    peer.Hold();
    peer.Start();
    std::string url = httptest::LocalUrl(peer.Port(), "/x");
    pool.SetTimeout(10000);
    EXPECT_EQ(Send(pool, url), "ok");
    EXPECT_EQ(pool.Count(), 1);
    KoInt64 before = pool.GetErrorCount();
    EXPECT_EQ(Send(pool, url).substr(0, 1), "!");
    // The client failed all four attempts and left the pool.
    EXPECT_EQ(pool.Count(), 0);
    EXPECT_EQ(pool.GetErrorCount() - before, 4);
}

// Hands out the clients it makes, so a test can hold one busy.
class WatchedPool : public KoHttpClientPool {
public:
    KoHttpClient* last = nullptr;

protected:
    KoHttpClient* CreateClient() override { return last = KoHttpClientPool::CreateClient(); }
};

TEST_F(KoHttpClientPoolTest, CollectLeavesBusyClients) {
    ScriptedPeer peer;
    peer.Serve(1, Ok).Accept().Hold();
    peer.Start();
    WatchedPool pool;
    std::string url = httptest::LocalUrl(peer.Port(), "/x");
    EXPECT_EQ(Send(pool, url), "ok");
    pool.last->WorkNow();
    pool.Collect();
    EXPECT_EQ(pool.Count(), 1);
    pool.CloseAll();
    EXPECT_EQ(pool.Count(), 0);
}

}  // namespace
