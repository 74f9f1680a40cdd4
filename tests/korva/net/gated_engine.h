#pragma once
// A server engine whose page can be held in its handler until the test lets it go, and plain
// keep-alive clients on 127.0.0.1 for it: the stop and fork tests of the engine share them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korva/net/ko_http_factory.h"
#include "korva/net/ko_http_request.h"
#include "korva/net/ko_http_response.h"
#include "korva/net/ko_http_server.h"
#include "korva/net/ko_http_server_engine.h"
#include "korva/net/ko_url.h"
#include "tests/korva/net/ko_http_test_support.h"

namespace gated {

constexpr int WaitMs = 20000;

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
// "hello" once its gate is open. Started by its making unless asked not to be.
class Engine : public KoHttpServerEngine {
public:
    explicit Engine(std::string file = "", Gate* gate = nullptr, bool start = true)
        : KoHttpServerEngine(nullptr, 0), file(std::move(file)), gate(gate) {
        if (start) Start();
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

inline int Connect(KoUInt16 port) {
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
inline bool Ask(int fd, const std::string& path) {
    std::string request("GET ");
    request += path;
    request += " HTTP/1.1\r\nHost: t\r\n\r\n";
    return send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(request.size());
}

// True when the answer came as far as the text.
inline bool Answered(int fd, const std::string& text = "\r\n\r\nhello") {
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
inline bool Exchange(int fd) { return Ask(fd, "/") && Answered(fd); }

// Clients that send requests back to back, each on its connection, connecting again when
// it closes (or, with oneEach, after every answer), until they are told to end.
class Traffic {
public:
    Traffic(KoUInt16 port, int clients, bool oneEach = false) {
        for (int i = 0; i < clients; i++)
            threads.emplace_back([this, port, oneEach] {
                int fd = -1;
                while (!end) {
                    if (fd < 0) fd = Connect(port);
                    if (fd >= 0 && Exchange(fd)) {
                        answered++;
                        if (oneEach) {
                            close(fd);
                            fd = -1;
                        }
                        continue;
                    }
                    if (fd >= 0) close(fd);
                    fd = -1;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                if (fd >= 0) close(fd);
            });
    }
    ~Traffic() {
        end = true;
        for (auto& t : threads) t.join();
    }
    Traffic(const Traffic&) = delete;
    Traffic& operator=(const Traffic&) = delete;
    std::atomic<int> answered{0};

    // Whether n more requests are answered within a minute.
    bool AnswersMore(int n) {
        int goal = answered + n;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (answered < goal && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return answered >= goal;
    }

private:
    std::atomic<bool> end{false};
    std::vector<std::thread> threads;
};

}  // namespace gated
