#pragma once
// A TCP peer on 127.0.0.1 (port 0) that plays a script of exact bytes on its own thread:
// accept, read a request, write bytes (a write per step, so a pause between two writes
// splits them), close, reset, or hold the connection silently. What it reads is kept for
// the test to check. Stopping it (or its destructor) ends every wait at once. Beside it, a
// peer that tells its connections apart.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peertest {

// A socket listening on 127.0.0.1 at a free port, which goes into *port.
inline int ListenOnLoopback(int backlog, std::uint16_t* port) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, backlog);
    socklen_t n = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
    *port = ntohs(a.sin_port);
    return listener;
}

class ScriptedPeer {
public:
    ScriptedPeer() {
        listener = ListenOnLoopback(16, &port);
        if (pipe2(stopPipe, O_CLOEXEC) != 0) stopPipe[0] = stopPipe[1] = -1;
    }
    ~ScriptedPeer() { Stop(); }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    // Script steps, played in order by Start.
    ScriptedPeer& Accept() { return Add({Kind::Accept, {}, 0}); }
    // Reads one request: its head and, when it gives a Content-Length, its body.
    ScriptedPeer& ReadRequest() { return Add({Kind::ReadRequest, {}, 0}); }
    ScriptedPeer& Write(std::string bytes) { return Add({Kind::Write, std::move(bytes), 0}); }
    ScriptedPeer& Pause(int ms) { return Add({Kind::Pause, {}, ms}); }
    ScriptedPeer& Close() { return Add({Kind::Close, {}, 0}); }
    // Closes with a reset (RST) instead of an orderly end.
    ScriptedPeer& Reset() { return Add({Kind::Reset, {}, 0}); }
    // Keeps the connection open and says nothing until the peer stops.
    ScriptedPeer& Hold() { return Add({Kind::Hold, {}, 0}); }
    // Accept, then per request: read it and write the reply, times count.
    ScriptedPeer& Serve(int count, const std::string& reply) {
        Accept();
        for (int i = 0; i < count; i++) ReadRequest().Write(reply);
        return *this;
    }

    void Start() {
        thread = std::thread([this] { Play(); });
    }
    void Stop() {
        if (stopPipe[1] >= 0) {
            char c = 0;
            (void)!write(stopPipe[1], &c, 1);
        }
        if (thread.joinable()) thread.join();
        if (conn >= 0) close(conn);
        conn = -1;
        if (listener >= 0) close(listener);
        listener = -1;
        for (int& fd : stopPipe)
            if (fd >= 0) close(fd), fd = -1;
    }
    // Waits (up to a wide bound) for the script to end.
    bool WaitDone() {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::seconds(60), [this] { return done; });
    }

    // Waits (up to a wide bound) for count requests read: a client that gave up may do so
    // before the peer's thread has read what it sent.
    bool WaitRequests(std::size_t count) {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::seconds(60),
                                [&] { return requests.size() >= count; });
    }

    std::uint16_t Port() const { return port; }
    int Accepted() const { return accepted.load(); }
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> g(lock);
        return requests;
    }

private:
    enum class Kind { Accept, ReadRequest, Write, Pause, Close, Reset, Hold };
    struct Step {
        Kind kind;
        std::string bytes;
        int ms;
    };
    ScriptedPeer& Add(Step s) {
        script.push_back(std::move(s));
        return *this;
    }

    // Waits for fd to be readable; false when the peer is stopped first.
    bool WaitReadable(int fd, int timeoutMs = -1) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        for (;;) {
            int rc = poll(p, 2, timeoutMs);
            if (rc < 0 && errno == EINTR) continue;
            if (rc <= 0) return false;
            if (p[1].revents) return false;
            return true;
        }
    }

    bool ReadOne() {
        std::string got;
        char buf[4096];
        std::size_t want = std::string::npos;
        for (;;) {
            std::size_t end = got.find("\r\n\r\n");
            if (end != std::string::npos && want == std::string::npos) {
                want = end + 4 + BodyLength(got.substr(0, end));
            }
            if (want != std::string::npos && got.size() >= want) break;
            if (!WaitReadable(conn)) return false;
            ssize_t n = recv(conn, buf, sizeof buf, 0);
            if (n <= 0) return false;
            got.append(buf, static_cast<std::size_t>(n));
        }
        std::lock_guard<std::mutex> g(lock);
        requests.push_back(got);
        changed.notify_all();
        return true;
    }

    static std::size_t BodyLength(const std::string& head) {
        std::string lower;
        for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t at = lower.find("\r\ncontent-length:");
        if (at == std::string::npos) return 0;
        return static_cast<std::size_t>(std::strtoull(head.c_str() + at + 17, nullptr, 10));
    }

    void Play() {
        for (const Step& s : script) {
            bool ok = true;
            switch (s.kind) {
                case Kind::Accept:
                    if (conn >= 0) close(conn);
                    conn = -1;
                    ok = WaitReadable(listener);
                    if (ok) conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                    ok = ok && conn >= 0;
                    if (ok) accepted++;
                    break;
                case Kind::ReadRequest:
                    ok = ReadOne();
                    break;
                case Kind::Write:
                    ok = send(conn, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL) ==
                         static_cast<ssize_t>(s.bytes.size());
                    break;
                case Kind::Pause:
                    WaitReadable(stopPipe[0], s.ms);
                    break;
                case Kind::Close:
                    close(conn);
                    conn = -1;
                    break;
                case Kind::Reset: {
                    linger l{1, 0};
                    setsockopt(conn, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                    close(conn);
                    conn = -1;
                    break;
                }
                case Kind::Hold:
                    WaitReadable(stopPipe[0]);
                    break;
            }
            if (!ok) break;
        }
        std::lock_guard<std::mutex> g(lock);
        done = true;
        changed.notify_all();
    }

    int listener = -1;
    int conn = -1;
    int stopPipe[2] = {-1, -1};
    std::uint16_t port = 0;
    std::vector<Step> script;
    std::thread thread;
    std::atomic<int> accepted{0};
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    std::vector<std::string> requests;
};

// A peer on 127.0.0.1 (port 0) that keeps every connection it accepts and answers each
// request (a head without a body) with the number of its connection, 1 for the first
// accepted, on its own thread until it is destroyed.
class NumberingPeer {
public:
    NumberingPeer() {
        listener = ListenOnLoopback(16, &port);
        if (pipe2(stopPipe, O_CLOEXEC) != 0) stopPipe[0] = stopPipe[1] = -1;
        thread = std::thread([this] { Run(); });
    }
    ~NumberingPeer() {
        char c = 0;
        (void)!write(stopPipe[1], &c, 1);
        thread.join();
        for (const Connection& c : connections)
            if (c.fd >= 0) close(c.fd);
        for (int fd : {listener, stopPipe[0], stopPipe[1]})
            if (fd >= 0) close(fd);
    }
    NumberingPeer(const NumberingPeer&) = delete;
    NumberingPeer& operator=(const NumberingPeer&) = delete;

    std::uint16_t Port() const { return port; }

private:
    struct Connection {
        int fd;
        std::string got;
    };

    void Run() {
        for (;;) {
            std::vector<pollfd> p{{stopPipe[0], POLLIN, 0}, {listener, POLLIN, 0}};
            for (const Connection& c : connections) p.push_back({c.fd, POLLIN, 0});
            if (poll(p.data(), p.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[0].revents) return;
            for (std::size_t i = 2; i < p.size(); i++)
                if (p[i].revents) Read(connections[i - 2], static_cast<int>(i - 1));
            if (p[1].revents) {
                int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) connections.push_back({fd, {}});
            }
        }
    }

    void Read(Connection& c, int number) {
        char buffer[4096];
        ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            close(c.fd);
            c.fd = -1;  // poll passes over it
            return;
        }
        c.got.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = c.got.find("\r\n\r\n")) != std::string::npos;) {
            c.got.erase(0, end + 4);
            std::string body = std::to_string(number);
            std::string reply("HTTP/1.1 200 OK\r\nContent-Length: ");
            reply += std::to_string(body.size());
            reply += "\r\n\r\n";
            reply += body;
            (void)!send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
    }

    int listener = -1;
    int stopPipe[2] = {-1, -1};
    std::uint16_t port = 0;
    std::vector<Connection> connections;  // the peer's thread only
    std::thread thread;
};

}  // namespace peertest
