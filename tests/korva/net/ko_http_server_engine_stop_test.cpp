// The server engine's stop as users meet it: clients sending requests while the process-wide
// abort and the engine's delete run, a download to a peer that reads nothing, and the abort
// and the engine's delete in a child made by fork. The abort is process-wide: each case starts
// the library again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korva/korva.h"
#include "korva/net/ko_http_factory.h"
#include "korva/net/ko_http_request.h"
#include "korva/net/ko_http_response.h"
#include "korva/net/ko_http_server.h"
#include "korva/net/ko_http_server_engine.h"
#include "korva/net/ko_url.h"
#include "korva/services/ko_thread.h"
#include "tests/child_support.h"
#include "tests/korva/net/ko_http_test_support.h"
#include "tests/korva/net/stalled_download.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A stop is meant to end within a second; this leaves a loaded machine a wide margin.
constexpr auto EndWithin = 10s;
// Longer than that, a stop hangs: nothing after it can run, so the test process ends.
constexpr auto Hang = 60s;
constexpr int WaitMs = 20000;

void Restart() {
    KorvaDispose();
    KorvaInit();
}

// How long step took; a step that never returns ends the test process as failed.
std::chrono::milliseconds Timed(const char* what, std::function<void()> step) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    auto start = std::chrono::steady_clock::now();
    std::thread([step = std::move(step), done] {
        step();
        done->set_value();
    }).detach();
    if (ended.wait_for(Hang) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not return within %lld s\n", what,
                     static_cast<long long>(Hang.count()));
        std::fflush(nullptr);
        std::_Exit(1);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

template <class F>
bool Eventually(F ready) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Where a page waits until the test lets it go.
class Gate {
public:
    void Pass() {
        std::unique_lock<std::mutex> l(m);
        waiting++;
        changed.notify_all();
        changed.wait(l, [&] { return open; });
    }
    bool WaitForOne() {
        std::unique_lock<std::mutex> l(m);
        return changed.wait_for(l, std::chrono::milliseconds(WaitMs), [&] { return waiting > 0; });
    }
    void Open() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        changed.notify_all();
    }

private:
    std::mutex m;
    std::condition_variable changed;
    int waiting = 0;
    bool open = false;
};

// "hello" on every path but /file, which serves the file named, and /hold, which answers
// "hello" once its gate is open.
class Engine : public KoHttpServerEngine {
public:
    explicit Engine(std::string file = "", Gate* gate = nullptr)
        : KoHttpServerEngine(nullptr, 0), file(std::move(file)), gate(gate) {
        Start();
    }
    ~Engine() override { Stop(); }

protected:
    KoHttpResponse* CreatePage(KoHttpRequest* request) override {
        std::u16string path = httptest::U(request->GetUrl()->GetPath());
        if (path == u"/file") {
            KoString name(file.c_str());
            return KoHttpServer::ResponseFile(&name);
        }
        if (path == u"/hold" && gate) gate->Pass();
        KoHttpResponse* r = KoHttpFactory::CreateResponse();
        r->SetContent("hello", 5);
        return r;
    }

private:
    std::string file;
    Gate* gate;
};

int Connect(KoUInt16 port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval patience{5, 0};  // a client never waits long on a server that is going away
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends a keep-alive "GET" of the path.
bool Ask(int fd, const std::string& path) {
    std::string request("GET ");
    request += path;
    request += " HTTP/1.1\r\nHost: t\r\n\r\n";
    return send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(request.size());
}

// True when the answer came as far as the text.
bool Answered(int fd, const std::string& text = "\r\n\r\nhello") {
    std::string got;
    char buffer[4096];
    while (got.find(text) == std::string::npos) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// One keep-alive exchange of "GET /".
bool Exchange(int fd) { return Ask(fd, "/") && Answered(fd); }

// Clients that send requests back to back, each on its connection, connecting again when
// it closes, until they are told to end.
class Traffic {
public:
    Traffic(KoUInt16 port, int clients) {
        for (int i = 0; i < clients; i++)
            threads.emplace_back([this, port] {
                int fd = -1;
                while (!end) {
                    if (fd < 0) fd = Connect(port);
                    if (fd >= 0 && Exchange(fd)) {
                        answered++;
                        continue;
                    }
                    if (fd >= 0) close(fd);
                    fd = -1;
                    std::this_thread::sleep_for(1ms);
                }
                if (fd >= 0) close(fd);
            });
    }
    ~Traffic() {
        end = true;
        for (auto& t : threads) t.join();
    }
    std::atomic<int> answered{0};

private:
    std::atomic<bool> end{false};
    std::vector<std::thread> threads;
};

// Every request counted in flight ends, whether it ran or was refused at the abort: the
// engine's delete after the abort (as KIVRAAP_Dispose does) returns, round after round.
TEST(EngineStopTest, StopUnderTrafficEnds) {
    struct {
        const char* name;
        bool abortFirst;
    } cases[] = {{"abort, then delete", true}, {"delete alone", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 8; round++) {
            auto* engine = new Engine();
            Traffic traffic(engine->GetPort(), 4);
            ASSERT_TRUE(Eventually([&] { return traffic.answered >= 40; }));
            if (c.abortFirst) KoThread::ThreadsAbort();
            EXPECT_LT(Timed("the engine's delete", [&] { delete engine; }), EndWithin);
            if (c.abortFirst) Restart();
        }
    }
}

// A 64 MiB file to a client with a 4 KiB receive buffer that reads nothing: neither the
// abort nor the engine's delete waits for it.
TEST(EngineStopTest, ADownloadToAPeerThatDoesNotReadHoldsNoStop) {
    const char* tmp = std::getenv("KORVA_TEST_TMP");
    fs::path base = tmp ? fs::path(tmp) : fs::temp_directory_path();
    fs::create_directories(base);
    std::string pattern = (base / "korva-stop-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    fs::path file = fs::path(pattern) / "big.bin";
    ASSERT_TRUE(stalled::MakeBigFile(file.string()));
    struct {
        const char* name;
        std::function<void(Engine*&)> end;
    } cases[] = {
        {"the abort ends the engine's threads",
         [](Engine*&) {
             KoThread::ThreadsAbort();
             KoThread::WaitForThreadsEnd();
         }},
        {"the engine's delete, without the abort",
         [](Engine*& e) {
             delete e;
             e = nullptr;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* engine = new Engine(file.string());
        int fd = stalled::StartDownload(engine->GetPort(), "/file");
        ASSERT_GE(fd, 0);
        EXPECT_LT(Timed(c.name, [&] { c.end(engine); }), EndWithin);
        Timed("the engine's delete", [&] { delete engine; });
        close(fd);
        Restart();
    }
    std::error_code ignored;
    fs::remove_all(pattern, ignored);
}

// The threads of this process now.
int ThreadCount() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) n++;
    return n;
}

// A client that pipelines 2 MB of requests and never reads an answer: the server reads it
// only as fast as it answers, so it starts no thread per piece read, and the engine's delete
// ends at once, however much the client sent.
TEST(EngineStopTest, APipeliningClientThatNeverReadsHoldsNoStop) {
    auto* engine = new Engine();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(engine->GetPort());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string requests;
    while (requests.size() < 2 * 1024 * 1024) requests += "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
    int before = ThreadCount();
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        // Until all is sent, or the server takes nothing for a while.
        std::size_t at = 0;
        while (at < requests.size()) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 2000) != 1) break;
            ssize_t n =
                send(fd, requests.data() + at, requests.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EAGAIN) continue;
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        sending = false;
    });
    int most = before;
    auto settled = std::chrono::steady_clock::now() + 24h;
    while (std::chrono::steady_clock::now() < settled) {
        most = std::max(most, ThreadCount());
        if (sending) settled = std::chrono::steady_clock::now() + 1s;
        std::this_thread::sleep_for(5ms);
    }
    sender.join();
    // One piece in hand per connection: a thread or two, not one for each read.
    EXPECT_LE(most - before, 6);
    EXPECT_LT(Timed("the engine's delete", [&] { delete engine; }), EndWithin);
    close(fd);
}

// A child made by fork without exec aborts: the abort is the child's alone. Its own waits
// end and it does not wait for the parent's threads; the parent's engine stays idle and
// serves on.
TEST(EngineStopTest, AForkedChildsAbortIsItsOwn) {
    Engine engine;
    int fd = Connect(engine.GetPort());
    ASSERT_TRUE(fd >= 0 && Exchange(fd));
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        alarm(30);  // a child that hangs ends by the signal, and the test fails
        KoThread::ThreadsAbort();
        KoThread::WaitForThreadsEnd();  // the parent's threads are not the child's
        pollfd p{korva::AbortWakeDescriptor(), POLLIN, 0};
        _exit(poll(&p, 1, 0) == 1 ? 0 : 3);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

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

// Whether this process holds a socket whose own port is this one: a server's listening
// socket on it, or a connection accepted there.
bool HoldsPort(KoUInt16 port) {
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        int fd = std::atoi(e.path().filename().c_str());
        sockaddr_in a{};
        socklen_t n = sizeof a;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0 && a.sin_family == AF_INET &&
            ntohs(a.sin_port) == port)
            return true;
    }
    return false;
}

// A child made by fork deletes the running engine it inherited. The engine's threads are the
// parent's and do not run in the child: the delete waits for none of them and ends at once,
// idle or with a request in flight. It closes the child's copies of the engine's sockets,
// never shutting them down, so the child keeps none, and the parent serves on with its
// connections and its port as they were.
TEST(EngineForkTest, AChildDeletesTheEngineItInheritedAtOnce) {
    struct {
        const char* name;
        bool inFlight;
    } cases[] = {{"idle", false}, {"a request in flight", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Gate gate;
        auto* engine = new Engine("", &gate);
        KoUInt16 port = engine->GetPort();
        int kept = Connect(port);
        ASSERT_TRUE(kept >= 0 && Exchange(kept));
        int held = -1;
        if (c.inFlight) {
            held = Connect(port);
            ASSERT_TRUE(held >= 0 && Ask(held, "/hold"));
            ASSERT_TRUE(gate.WaitForOne());
        }
        int deleted[2], end[2];
        ASSERT_EQ(pipe2(deleted, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(end, O_CLOEXEC), 0);
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            close(deleted[0]);
            close(end[1]);
            if (!HoldsPort(port)) _exit(2);
            delete engine;
            if (HoldsPort(port)) _exit(3);
            char b = 0;
            (void)!write(deleted[1], &b, 1);
            (void)!read(end[0], &b, 1);  // lives on until the parent has looked
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        close(deleted[1]);
        close(end[0]);
        pollfd p{deleted[0], POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, WaitMs), 1) << "the child's delete has not returned";
        // While the child lives: the request in flight is answered, and so is a new one.
        gate.Open();
        if (c.inFlight) {
            EXPECT_TRUE(Answered(held));
        }
        int fresh = Connect(port);
        EXPECT_TRUE(fresh >= 0 && Exchange(fresh));
        close(end[1]);
        EXPECT_EQ(childtest::EndOf(pid), 0);
        // Once it has ended: the connection it inherited and the port are the parent's still.
        EXPECT_TRUE(Exchange(kept));
        int after = Connect(port);
        EXPECT_TRUE(after >= 0 && Exchange(after));
        for (int fd : {kept, held, fresh, after, deleted[0]})
            if (fd >= 0) close(fd);
        delete engine;
    }
}

// Whether the step throws a library exception.
template <class F>
bool Throws(F&& step) {
    try {
        step();
    } catch (KoException* e) {
        KoExceptionFactory::Recycle(&e);
        return true;
    }
    return false;
}

// An engine that its making does not start.
class Unstarted : public KoHttpServerEngine {
public:
    Unstarted() : KoHttpServerEngine(nullptr, 0) {}
    ~Unstarted() override { Stop(); }
};

// In a child made by fork, the engine it inherited running serves nothing, with a request in
// flight in the parent: each operation ends at once and none touches the parent's
// connections, which a shutdown from the child would end for the parent too.
TEST(EngineForkTest, AnInheritedEngineServesNothingInTheChild) {
    Gate gate;
    auto* engine = new Engine("", &gate);
    int kept = Connect(engine->GetPort());
    ASSERT_TRUE(kept >= 0 && Exchange(kept));
    int held = Connect(engine->GetPort());
    ASSERT_TRUE(held >= 0 && Ask(held, "/hold"));
    ASSERT_TRUE(gate.WaitForOne());
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        engine->ConnectClose(-1);
        engine->CloseAll();
        engine->ConnectCloseFree();
        engine->ConnectCheck();
        engine->TaskReset();
        engine->Collect();
        if (!Throws([&] { engine->Start(); })) _exit(2);
        if (engine->ConnectCount() != 0 || engine->ConnectCloseWaitCount() != 0 ||
            engine->ThreadPoolCount() != 0 || engine->ThreadPoolWorkingCount() != 0)
            _exit(3);
        engine->Stop();
        delete engine;
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(childtest::EndOf(pid), 0);
    gate.Open();
    EXPECT_TRUE(Answered(held));
    EXPECT_TRUE(Exchange(kept));
    EXPECT_TRUE(Exchange(held));
    close(kept);
    close(held);
    delete engine;
}

// A child's Start of an engine it inherited unstarted is refused at once: the engine's
// workers run in the parent, and the child would take the parent's socket and port. The
// parent starts it afterwards and serves.
TEST(EngineForkTest, AChildsStartOfAnEngineItInheritedIsRefused) {
    auto* engine = new Unstarted();
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (!Throws([&] { engine->Start(); })) _exit(2);
        delete engine;
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(childtest::EndOf(pid), 0);
    EXPECT_FALSE(Throws([&] { engine->Start(); }));
    int fd = Connect(engine->GetPort());
    EXPECT_TRUE(fd >= 0 && Ask(fd, "/") && Answered(fd, "HTTP/1.1 200"));
    if (fd >= 0) close(fd);
    delete engine;
}

}  // namespace
