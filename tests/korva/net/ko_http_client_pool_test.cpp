#include "korva/net/ko_http_client_pool.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// A server on 127.0.0.1 (port 0) for many connections at once, played on one thread. It
// answers each request by its path: "/reset" resets the connection, "/close" closes it
// without a word, "/held" waits for ReleaseHeld, any other path gets Ok. The pool's
// requests here carry no body.
class PathServer {
public:
    PathServer() {
        listener = peertest::ListenOnLoopback(128, &port);
        if (pipe2(wake, O_CLOEXEC) != 0) wake[0] = wake[1] = -1;
        thread = std::thread([this] { Run(); });
    }
    ~PathServer() {
        stopping = true;
        Wake();
        thread.join();
        for (auto& c : conns) close(c.first);
        close(listener);
        for (int fd : wake) close(fd);
    }
    PathServer(const PathServer&) = delete;
    PathServer& operator=(const PathServer&) = delete;

    std::uint16_t Port() const { return port; }
    // Waits (up to a wide bound) until `count` "/held" requests have arrived.
    bool WaitHeld(int count) {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::seconds(60), [&] { return held >= count; });
    }
    // Answers the held requests, and later ones at once.
    void ReleaseHeld() {
        released = true;
        Wake();
    }

private:
    void Wake() {
        char c = 0;
        (void)!write(wake[1], &c, 1);
    }
    void Drop(int fd, bool reset) {
        if (reset) {
            linger l{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        close(fd);
        conns.erase(fd);
        std::erase(waiting, fd);
    }
    // Answers the requests `fd` has sent so far.
    void Answer(int fd) {
        std::string& in = conns[fd];
        for (std::size_t end; (end = in.find("\r\n\r\n")) != std::string::npos;) {
            std::string line = in.substr(0, in.find("\r\n"));
            in.erase(0, end + 4);
            if (line.find(" /reset ") != std::string::npos) return Drop(fd, true);
            if (line.find(" /close ") != std::string::npos) return Drop(fd, false);
            if (line.find(" /held ") != std::string::npos && !released) {
                waiting.push_back(fd);
                {
                    std::lock_guard<std::mutex> g(lock);
                    held++;
                }
                changed.notify_all();
                continue;
            }
            if (send(fd, Ok.data(), Ok.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(Ok.size()))
                return Drop(fd, true);
        }
    }
    void Run() {
        while (!stopping) {
            std::vector<pollfd> p = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
            for (auto& c : conns) p.push_back({c.first, POLLIN, 0});
            if (poll(p.data(), p.size(), -1) < 0) continue;
            if (p[1].revents) {
                char c[64];
                (void)!read(wake[0], c, sizeof c);
                if (released) {
                    for (int fd : waiting)
                        if (conns.count(fd)) (void)!send(fd, Ok.data(), Ok.size(), MSG_NOSIGNAL);
                    waiting.clear();
                }
            }
            for (std::size_t i = 2; i < p.size(); i++) {
                if (!p[i].revents) continue;
                char buf[4096];
                ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    Drop(p[i].fd, false);
                    continue;
                }
                conns[p[i].fd].append(buf, static_cast<std::size_t>(n));
                Answer(p[i].fd);
            }
            if (p[0].revents) {
                int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) conns[fd];
            }
        }
    }

    int listener = -1;
    int wake[2] = {-1, -1};
    std::uint16_t port = 0;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> released{false};
    std::map<int, std::string> conns;  // the server thread's own: each connection's input
    std::vector<int> waiting;          // the server thread's own: held connections
    std::mutex lock;                   // guards: held
    std::condition_variable changed;
    int held = 0;
};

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
    // A port past 65535 names none, rather than the port of its low 16 bits.
    EXPECT_EQ(Send(pool, "http://127.0.0.1:65617/x"),
              httptest::Failed(KoHttpExceptionCode::UrlError));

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

// Counts the clients it makes and frees, so a test can see that each was freed once.
class CountingPool : public KoHttpClientPool {
public:
    std::atomic<int> made{0};
    std::atomic<int> freed{0};
    ~CountingPool() override { CloseAll(); }

protected:
    KoHttpClient* CreateClient() override {
        made++;
        return KoHttpClientPool::CreateClient();
    }
    void RecycleClient(KoHttpClient* client) override {
        freed++;
        KoHttpClientPool::RecycleClient(client);
    }
};

// Requests of each kind on their threads, with a side thread beside them, for about 3 s on
// one pool: each request whose answer is not what its kind expects counts as wrong.
struct Traffic {
    const char* path;
    int threads;
    bool good;
};
struct TrafficResult {
    int wrong, answered;
};
TrafficResult RunTraffic(PathServer& server, KoHttpClientPool& pool,
                         std::initializer_list<Traffic> kinds,
                         const std::function<void(const std::function<bool()>&)>& beside) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::function<bool()> running = [&] { return std::chrono::steady_clock::now() < end; };
    std::atomic<int> wrong{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (const auto& kind : kinds)
        for (int i = 0; i < kind.threads; i++)
            threads.emplace_back([&, kind] {
                std::string url = httptest::LocalUrl(server.Port(), kind.path);
                do {
                    std::string got = Send(pool, url);
                    if ((got == "ok") != kind.good)
                        wrong++;
                    else if (kind.good)
                        answered++;
                } while (running());
            });
    threads.emplace_back([&] { beside(running); });
    for (std::thread& t : threads) t.join();
    return {wrong, answered};
}

// Requests that fail, good ones and Collect, for a few seconds on one pool and one address
// and port: a failed client is reused by nobody before it is freed, and neither Collect nor
// another request takes a client its request has not yet begun on. Faults show as a
// sanitizer report or a crash, or as a good request without its answer.
TEST_F(KoHttpClientPoolTest, FailuresGoodRequestsAndCollectShareOnePool) {
    PathServer server;
    CountingPool pool;
    pool.SetTimeout(60000);
    TrafficResult r =
        RunTraffic(server, pool, {{"/reset", 20, false}, {"/close", 20, false}, {"/ok", 8, true}},
                   [&](const std::function<bool()>& running) {
                       while (running()) pool.Collect();
                   });
    EXPECT_EQ(r.wrong, 0);
    EXPECT_GT(r.answered, 0);
    pool.CloseAll();
    EXPECT_EQ(pool.Count(), 0);
    EXPECT_EQ(pool.freed, pool.made);
}

// SetTimeout in a loop beside requests for a few seconds, half of them to a path whose peer
// resets, so that their clients keep making new connections: every good request is
// answered, and a client's connection is never reached while its request replaces it (a
// fault shows as a sanitizer report or a crash).
TEST_F(KoHttpClientPoolTest, SetTimeoutBesideRequestsThatReconnect) {
    PathServer server;
    CountingPool pool;
    pool.SetTimeout(60000);
    std::atomic<int> timeouts{0};
    TrafficResult r =
        RunTraffic(server, pool, {{"/reset", 3, false}, {"/ok", 3, true}},
                   [&](const std::function<bool()>& running) {
                       for (KoInt32 ms = 30000; running(); ms = ms == 30000 ? 60000 : 30000) {
                           pool.SetTimeout(ms);
                           timeouts++;
                       }
                   });
    EXPECT_EQ(r.wrong, 0);
    EXPECT_GT(r.answered, 0);
    EXPECT_GT(timeouts, 0);
    pool.CloseAll();
    EXPECT_EQ(pool.freed, pool.made);
}

// CloseAll while a request waits for its answer: the busy client leaves the pool at once,
// the request still gets its answer, and then frees the client itself.
TEST_F(KoHttpClientPoolTest, CloseAllLeavesABusyClientToItsRequest) {
    PathServer server;
    CountingPool pool;
    pool.SetTimeout(60000);
    std::string got;
    std::thread request([&] { got = Send(pool, httptest::LocalUrl(server.Port(), "/held")); });
    EXPECT_TRUE(server.WaitHeld(1));
    pool.CloseAll();
    EXPECT_EQ(pool.Count(), 0);
    EXPECT_EQ(pool.freed, 0);
    server.ReleaseHeld();
    request.join();
    EXPECT_EQ(got, "ok");
    EXPECT_EQ(pool.Count(), 0);
    EXPECT_EQ(pool.made, 1);
    EXPECT_EQ(pool.freed, 1);
}

}  // namespace
