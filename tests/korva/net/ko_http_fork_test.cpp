// The server engine and the HTTP clients in a child made by fork while the parent's threads
// run. An engine the child inherited is inert there: its operations are refused or do
// nothing, its deletion ends at once and closes the child's copies of its sockets (never a
// shutdown), and the parent serves on; an engine the child makes is its own and serves. A
// client the child inherited makes a connection of its own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "korva/net/ko_http_client.h"
#include "korva/net/ko_http_client_pool.h"
#include "korva/net/ko_http_factory.h"
#include "korva/net/ko_http_request.h"
#include "korva/net/ko_http_response.h"
#include "korva/net/ko_ip_address.h"
#include "korva/net/ko_url.h"
#include "korva/services/ko_thread.h"
#include "tests/child_support.h"
#include "tests/korva/net/gated_engine.h"
#include "tests/korva/net/ko_http_test_support.h"
#include "tests/korva/net/scripted_peer.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using gated::Answered;
using gated::Ask;
using gated::Connect;
using gated::Exchange;

// Whether this process holds a socket whose own port is this one: the server's listening
// socket on it or, unless listeningOnly, a connection accepted there.
bool HoldsPort(KoUInt16 port, bool listeningOnly) {
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        int fd = std::atoi(e.path().filename().c_str());
        sockaddr_in a{};
        socklen_t n = sizeof a;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0 || a.sin_family != AF_INET ||
            ntohs(a.sin_port) != port)
            continue;
        int listening = 0;
        socklen_t size = sizeof listening;
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size);
        if (listening || !listeningOnly) return true;
    }
    return false;
}

// The message of the library exception the step throws; empty when it throws none.
template <class F>
std::string Refusal(F&& step) {
    try {
        step();
    } catch (KoException* e) {
        std::string text = "!";
        for (char16_t ch : httptest::U(e->GetMsg())) text += static_cast<char>(ch);
        KoExceptionFactory::Recycle(&e);
        return text;
    }
    return "";
}

bool IsNotInitialized(const std::string& refusal) {
    return refusal.rfind("!not initialized", 0) == 0;
}

// What a child does with the engine it inherited, which the parent's threads may be using:
// 0 when every step goes as the engine promises, else the number of the step that did not.
int InheritedInChild(KoHttpServerEngine* engine, bool connectionsChecked) {
    KoUInt16 port = engine->GetPort();
    if (!IsNotInitialized(Refusal([&] { engine->Start(); }))) return 2;
    KoHttpResponse* response = KoHttpFactory::CreateResponse();
    bool sendRefused = IsNotInitialized(Refusal([&] { engine->SendResponse(-1, response); }));
    KoHttpFactory::Recycle(&response);
    if (!sendRefused) return 3;
    if (engine->ConnectCount() != 0 || engine->ConnectCloseWaitCount() != 0 ||
        engine->ThreadPoolCount() != 0 || engine->ThreadPoolWorkingCount() != 0 ||
        engine->GetHandle() != -1)
        return 4;
    // Each would shut the parent's connections down or wait for the parent's threads.
    engine->ConnectClose(-1);
    engine->CloseAll();
    engine->ConnectCloseFree();
    engine->ConnectCheck();
    engine->TaskReset();
    engine->Stop();
    delete engine;
    // An engine never started has no port of its own to look for.
    if (port != 0 && HoldsPort(port, !connectionsChecked)) return 5;
    // One of the child's own serves, on threads of the child's.
    gated::Engine own;
    int fd = Connect(own.GetPort());
    bool served = fd >= 0 && Exchange(fd);
    if (fd >= 0) close(fd);
    return served ? 0 : 6;
}

// The engine forks from inside the page of "/fork", in the pool thread that runs it.
class ForkingEngine : public gated::Engine {
public:
    ForkingEngine(gated::Gate* gate, bool start) : gated::Engine("", gate, start) {}
    std::atomic<pid_t> child{0};
    bool connectionsChecked = true;

protected:
    KoHttpResponse* CreatePage(KoHttpRequest* request) override {
        if (httptest::U(request->GetUrl()->GetPath()) != u"/fork")
            return gated::Engine::CreatePage(request);
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) _exit(InheritedInChild(this, connectionsChecked));
        child = pid;
        return gated::Engine::CreatePage(request);
    }
};

enum class Situation { Unstarted, Idle, RequestInHandler, Traffic, Reconnecting, ForkInHandler };

// An inherited engine in each situation of the parent's threads at the fork; the parent's
// connections, the request held in its handler and the traffic are served on after the
// child has deleted its copy and ended.
TEST(EngineForkTest, AnInheritedEngineIsInertAndItsDeletionEndsAtOnce) {
    struct {
        const char* name;
        Situation situation;
    } cases[] = {
        {"made, not started: its workers wait", Situation::Unstarted},
        {"idle, a connection kept", Situation::Idle},
        {"a pool thread inside a request's handler", Situation::RequestInHandler},
        {"clients sending requests back to back", Situation::Traffic},
        {"clients connecting anew for every request", Situation::Reconnecting},
        {"forked by a request's handler", Situation::ForkInHandler},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gated::Gate gate;
        bool started = c.situation != Situation::Unstarted;
        auto* engine = new ForkingEngine(&gate, started);
        KoUInt16 port = engine->GetPort();
        int kept = -1, held = -1;
        std::unique_ptr<gated::Traffic> traffic;
        if (started) {
            kept = Connect(port);
            ASSERT_TRUE(kept >= 0 && Exchange(kept));
        }
        if (c.situation == Situation::RequestInHandler) {
            held = Connect(port);
            ASSERT_TRUE(held >= 0 && Ask(held, "/hold"));
            ASSERT_TRUE(gate.WaitForOne());
        }
        if (c.situation == Situation::Traffic || c.situation == Situation::Reconnecting) {
            traffic =
                std::make_unique<gated::Traffic>(port, 4, c.situation == Situation::Reconnecting);
            ASSERT_TRUE(traffic->AnswersMore(20));
            // A connection the parent's threads were adding, moving or freeing at the fork
            // may stay with the child: the listening socket is looked for alone.
            engine->connectionsChecked = false;
        }
        pid_t pid;
        if (c.situation == Situation::ForkInHandler) {
            held = Connect(port);
            ASSERT_TRUE(held >= 0 && Ask(held, "/fork") && Answered(held));
            pid = engine->child;
        } else {
            std::fflush(nullptr);
            pid = fork();
            if (pid == 0) _exit(InheritedInChild(engine, engine->connectionsChecked));
        }
        ASSERT_GT(pid, 0);
        EXPECT_EQ(childtest::EndOf(pid), 0);

        if (!started) {
            EXPECT_EQ(Refusal([&] { engine->Start(); }), "");
        }
        gate.Open();
        if (c.situation == Situation::RequestInHandler) {
            EXPECT_TRUE(Answered(held));
        }
        if (traffic) {
            EXPECT_TRUE(traffic->AnswersMore(20));
            traffic.reset();
        }
        if (kept >= 0) {
            EXPECT_TRUE(Exchange(kept));
        }
        if (held >= 0) {
            EXPECT_TRUE(Exchange(held));
        }
        int fresh = Connect(engine->GetPort());
        EXPECT_TRUE(fresh >= 0 && Exchange(fresh));
        for (int fd : {kept, held, fresh})
            if (fd >= 0) close(fd);
        delete engine;
    }
}

// A child made by fork without exec aborts: the abort is the child's alone. Its own waits
// end and it does not wait for the parent's threads; the parent's engine stays idle and
// serves on.
TEST(EngineForkTest, AForkedChildsAbortIsItsOwn) {
    gated::Engine engine;
    int fd = Connect(engine.GetPort());
    ASSERT_TRUE(fd >= 0 && Exchange(fd));
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        KoThread::ThreadsAbort();
        KoThread::WaitForThreadsEnd();  // the parent's threads are not the child's
        pollfd p{korva::AbortWakeDescriptor(), POLLIN, 0};
        _exit(poll(&p, 1, 0) == 1 ? 0 : 3);
    }
    ASSERT_GT(child, 0);
    EXPECT_EQ(childtest::EndOf(child), 0);

    EXPECT_FALSE(KoThread::IsThreadsAbort());
    pollfd p{korva::AbortWakeDescriptor(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    // Threads that spun on a shared wake-up would take a processor each.
    double before = httptest::CpuSeconds();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(httptest::CpuSeconds() - before, 0.5);
    EXPECT_TRUE(Exchange(fd));
    close(fd);
}

// The receive time-out of this process's connection to the port, in ms; -1 when it has none.
int ReceiveTimeoutTo(std::uint16_t port) {
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        int fd = std::atoi(e.path().filename().c_str());
        sockaddr_in a{};
        socklen_t n = sizeof a;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0 || ntohs(a.sin_port) != port)
            continue;
        timeval t{};
        socklen_t size = sizeof t;
        getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, &size);
        return static_cast<int>(t.tv_sec * 1000 + t.tv_usec / 1000);
    }
    return -1;
}

// The body of a response, or "!" and the failure's code.
std::string BodyOf(const std::function<KoHttpResponse*()>& request) {
    std::string out;
    try {
        KoHttpResponse* response = request();
        out = httptest::Bytes(response->GetContent());
        KoHttpFactory::Recycle(&response);
    } catch (KoException* e) {
        out = httptest::Failed(e->GetCode());
        KoExceptionFactory::Recycle(&e);
    }
    return out;
}

// A client or a pool with one client in it, sending "GET /" to the peer.
class Sender {
public:
    virtual ~Sender() = default;
    virtual void SetTimeout(KoInt32 ms) = 0;
    virtual std::string Send() = 0;
};

class ClientSender : public Sender {
public:
    explicit ClientSender(std::uint16_t port) {
        KoIPAddress lo(127, 0, 0, 1);
        client.Connect(&lo, port);
    }
    void SetTimeout(KoInt32 ms) override { client.SetTimeout(ms); }
    std::string Send() override {
        KoHttpRequest* r = KoHttpFactory::CreateRequest();
        KoString url(u"/");
        r->SetUrl(&url);
        std::string body = BodyOf([&] { return client.Request(r); });
        KoHttpFactory::Recycle(&r);
        return body;
    }

private:
    KoHttpClient client;
};

class PoolSender : public Sender {
public:
    explicit PoolSender(std::uint16_t port) : url(httptest::LocalUrl(port, "/")) {}
    void SetTimeout(KoInt32 ms) override { pool.SetTimeout(ms); }
    std::string Send() override {
        KoHttpRequest* r = KoHttpFactory::CreateRequest();
        KoString text(url.c_str());
        r->SetUrl(&text);
        std::string body = BodyOf([&] { return pool.SendRequest(r); });
        KoHttpFactory::Recycle(&r);
        return body;
    }

private:
    std::string url;
    KoHttpClientPool pool;
};

// A client that a child made by fork inherited connected holds its parent's connection to
// the parent's server: the child's requests go on a connection of its own, never beside the
// parent's on the parent's stream, a time-out set in the child reaches the parent's
// connection neither, and the child's deletion of it leaves the parent's connection open.
TEST(HttpClientForkTest, AForkedChildsRequestsGoOnAConnectionOfItsOwn) {
    struct {
        const char* name;
        std::function<std::unique_ptr<Sender>(std::uint16_t)> make;
    } cases[] = {
        {"client", [](std::uint16_t port) { return std::make_unique<ClientSender>(port); }},
        {"pool", [](std::uint16_t port) { return std::make_unique<PoolSender>(port); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Answers each request with the number of its connection, on a thread of its own.
        peertest::NumberingPeer peer;
        std::unique_ptr<Sender> sender = c.make(peer.Port());
        sender->SetTimeout(10000);
        ASSERT_EQ(sender->Send(), "1");
        ASSERT_EQ(ReceiveTimeoutTo(peer.Port()), 10000);
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            sender->SetTimeout(5000);
            bool own = sender->Send() == "2";
            sender.reset();
            _exit(own ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        EXPECT_EQ(childtest::EndOf(pid), 0);
        EXPECT_EQ(ReceiveTimeoutTo(peer.Port()), 10000);
        EXPECT_EQ(sender->Send(), "1");
    }
}

}  // namespace
