// What the server keeps after large requests, in a process of its own so that the resident
// figure shows this server alone.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "korva/core/ko_data.h"
#include "korva/net/ko_http_factory.h"
#include "korva/net/ko_http_request.h"
#include "korva/net/ko_http_response.h"
#include "korva/net/ko_http_server_engine.h"
#include "tests/memory_support.h"

#if defined(__SANITIZE_ADDRESS__)
// The address checker holds freed blocks back (256 MiB of them by default) to catch late
// uses: with little held back, the figure shows what the server keeps.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "quarantine_size_mb=4";
}
#endif

namespace {

using namespace std::chrono_literals;

constexpr int WaitMs = 60000;  // wide: 600 MB go through a sanitized server

using memtest::Resident;

// Answers every request with its body's size; a one-byte body is held a while, so that
// parallel ones need as many of the engine's threads as the large uploads can.
class SizeEngine : public KoHttpServerEngine {
public:
    SizeEngine() : KoHttpServerEngine(nullptr, 0) {}
    ~SizeEngine() override { Stop(); }

protected:
    KoHttpResponse* CreatePage(KoHttpRequest* request) override {
        if (request->GetContent()->GetSize() == 1) std::this_thread::sleep_for(1s);
        KoHttpResponse* r = KoHttpFactory::CreateResponse();
        std::string size = std::to_string(request->GetContent()->GetSize());
        r->SetContent(size.data(), static_cast<KoInt64>(size.size()));
        return r;
    }
};

struct Upload {
    int fd = -1;
    std::size_t sent = 0;
    std::string got;
    bool done = false;
};

// Sends every request at once from one thread (no client thread's memory in the figure)
// and reads each answer; false when any did not come whole.
bool UploadAll(KoUInt16 port, const std::string& request, std::vector<Upload>& all) {
    for (Upload& u : all) {
        u.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        connect(u.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    std::size_t left = all.size();
    while (left > 0) {
        std::vector<pollfd> polls;
        for (Upload& u : all) {
            short events = u.done ? 0 : u.sent < request.size() ? POLLOUT : POLLIN;
            polls.push_back({u.fd, events, 0});
        }
        // Each wait is for any progress at all; a server that stalls fails the test.
        if (poll(polls.data(), polls.size(), WaitMs) <= 0) return false;
        for (std::size_t i = 0; i < all.size(); i++) {
            Upload& u = all[i];
            if (u.done || polls[i].revents == 0) continue;
            if (u.sent < request.size()) {
                ssize_t n =
                    send(u.fd, request.data() + u.sent, request.size() - u.sent, MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN && errno != EINPROGRESS) return false;
                if (n > 0) u.sent += static_cast<std::size_t>(n);
                continue;
            }
            char buf[4096];
            ssize_t n = recv(u.fd, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN)) return false;  // closed unanswered
            if (n > 0) u.got.append(buf, static_cast<std::size_t>(n));
            std::size_t end = u.got.find("\r\n\r\n");
            std::size_t length = u.got.find("Content-Length: ");
            if (end != std::string::npos && length < end &&
                u.got.size() >= end + 4 + std::stoul(u.got.substr(length + 16))) {
                u.done = true;
                left--;
            }
        }
    }
    return true;
}

// 40 clients send 15 MiB bodies at the same time; once all are answered and gone, the
// server soon holds no more than it did before, without any trim asked for.
TEST(EngineMemoryTest, LargeBodiesAreGivenBackOnceTheirConnectionsAreGone) {
#if defined(__SANITIZE_THREAD__)
    // The race checker's shadow of these bodies would take several GiB; the other builds
    // run it, and the engine's threads are checked by its other tests.
    GTEST_SKIP();
#endif
    constexpr std::size_t Clients = 40;
    constexpr std::size_t BodySize = 15 * 1024 * 1024;
    std::string request =
        "POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(BodySize) + "\r\n\r\n";
    request.append(BodySize, 'b');
    SizeEngine e;
    e.Start();
    // Small requests held in parallel first: the pools and threads that 40 clients at once
    // make are there before the figure is taken (each thread keeps its stack and, under the
    // address checker, caches of its own).
    {
        std::vector<Upload> warm(Clients);
        ASSERT_TRUE(UploadAll(e.GetPort(),
                              "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\nw", warm));
        for (Upload& u : warm) close(u.fd);
    }
    auto gone = [&] {
        for (int i = 0; i < WaitMs / 10; i++) {
            if (e.ConnectCount() == 0 && e.ConnectCloseWaitCount() == 0) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    ASSERT_TRUE(gone());
    std::int64_t before = Resident();

    std::vector<Upload> all(Clients);
    ASSERT_TRUE(UploadAll(e.GetPort(), request, all));
    for (Upload& u : all) {
        EXPECT_NE(u.got.find("200 OK"), std::string::npos);
        EXPECT_NE(u.got.find("\r\n\r\n" + std::to_string(BodySize)), std::string::npos);
        close(u.fd);
    }
    ASSERT_TRUE(gone());
    // The heap keeps freed pages for a second or so after their last use, then gives them
    // back by itself.
    std::int64_t after = Resident();
    for (int i = 0; i < WaitMs / 50 && after - before >= 64 * 1024 * 1024; i++) {
        std::this_thread::sleep_for(50ms);
        after = Resident();
    }
    EXPECT_LT(after - before, 64 * 1024 * 1024)
        << "resident before " << (before >> 20) << " MiB, after " << (after >> 20) << " MiB";
}

}  // namespace
