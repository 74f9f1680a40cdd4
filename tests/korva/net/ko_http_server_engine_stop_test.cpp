// The server engine's stop as users meet it: clients sending requests while the process-wide
// abort and the engine's delete run, a download to a peer that reads nothing, and a client
// that pipelines without reading. The abort is process-wide: each case starts the library
// again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "korva/korva.h"
#include "korva/net/ko_http_server_engine.h"
#include "korva/services/ko_thread.h"
#include "tests/korva/net/gated_engine.h"
#include "tests/korva/net/ko_http_test_support.h"
#include "tests/korva/net/stalled_download.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A stop is meant to end within a second; this leaves a loaded machine a wide margin.
constexpr auto EndWithin = 10s;
// Longer than that, a stop hangs: nothing after it can run, so the test process ends.
constexpr auto Hang = 60s;
using gated::Engine;
using gated::Traffic;
using gated::WaitMs;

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
    // Armed from the start: the socket may take all of it before the first look.
    auto settled = std::chrono::steady_clock::now() + 1s;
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

}  // namespace
