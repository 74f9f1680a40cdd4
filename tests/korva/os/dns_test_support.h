#pragma once
// A scripted DNS server for the tests of name lookups, and the messages its scripts send: a
// real UDP socket on a loopback address, which answers each query with the datagrams its
// script gives for the name asked (none: silence), and keeps the names asked in order.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dnstest {

inline std::uint32_t Address(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

class ScriptedServer {
public:
    using Script =
        std::function<std::vector<std::string>(const std::string& query, const std::string& name)>;
    // At a free port of 127.0.0.1 unless told where; Listening() tells whether the bind held.
    explicit ScriptedServer(Script script, const char* address = "127.0.0.1",
                            std::uint16_t atPort = 0)
        : script(std::move(script)) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(atPort);
        a.sin_addr.s_addr = Address(address);
        listening = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
        self = a;
        serving = std::thread([this] { Serve(); });
    }
    ~ScriptedServer() {
        stop = true;
        serving.join();
        close(fd);
    }
    bool Listening() const { return listening; }
    std::uint16_t Port() const { return port; }
    std::vector<std::string> Asked() {
        std::lock_guard<std::mutex> l(m);
        return asked;
    }
    // A lookup that ends in silence may end before the server's thread has read its last
    // query. Waits (up to a wide bound) for count names asked.
    bool WaitAsked(std::size_t count) {
        std::unique_lock<std::mutex> l(m);
        return changed.wait_for(l, std::chrono::seconds(60), [&] { return asked.size() >= count; });
    }
    // Waits (up to a wide bound) until the server has read every query sent to it before
    // the call: a marker sent now, shorter than any query, comes out of its socket after them.
    bool Settle() {
        std::unique_lock<std::mutex> l(m);
        const std::size_t want = markers + 1;
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const char marker = 0;
        sendto(s, &marker, 1, 0, reinterpret_cast<const sockaddr*>(&self), sizeof self);
        close(s);
        return changed.wait_for(l, std::chrono::seconds(60), [&] { return markers >= want; });
    }

private:
    void Serve() {
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            char buffer[1024];
            sockaddr_in from{};
            socklen_t n = sizeof from;
            ssize_t got =
                recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &n);
            if (got < 12) {
                std::lock_guard<std::mutex> l(m);
                markers += got == 1;
                changed.notify_all();
                continue;
            }
            std::string query(buffer, static_cast<std::size_t>(got));
            std::string name;
            for (std::size_t at = 12; at < query.size() && query[at] != 0; at += query[at] + 1) {
                if (!name.empty()) name += '.';
                name.append(query, at + 1, static_cast<std::size_t>(query[at]));
            }
            {
                std::lock_guard<std::mutex> l(m);
                asked.push_back(name);
                changed.notify_all();
            }
            for (const std::string& reply : script(query, name))
                sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), n);
        }
    }

    Script script;
    int fd = -1;
    bool listening = false;
    std::uint16_t port = 0;
    sockaddr_in self{};
    std::atomic<bool> stop{false};
    std::mutex m;  // guards: asked, markers
    std::condition_variable changed;
    std::vector<std::string> asked;
    std::size_t markers = 0;
    std::thread serving;
};

inline std::string Encoded(const std::string& name) {
    std::string out;
    for (std::size_t at = 0; at <= name.size();) {
        std::size_t dot = std::min(name.find('.', at), name.size());
        out += static_cast<char>(dot - at) + name.substr(at, dot - at);
        at = dot + 1;
    }
    return out + '\0';
}

struct Record {
    std::string owner;  // wire form
    int type;           // 1 A, 5 CNAME
    std::string data;
    int kind = 1;  // the class: 1 Internet, 3 Chaos
};
inline Record A(const std::string& owner, const char* address) {
    std::uint32_t a = Address(address);
    return {Encoded(owner), 1, std::string(reinterpret_cast<const char*>(&a), 4)};
}
inline Record Alias(const std::string& owner, const std::string& target) {
    return {Encoded(owner), 5, Encoded(target)};
}

inline std::string Be16(int v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

// An answer to the query: its id and question, this code, these records; counted as
// stated (the records' own count unless given).
inline std::string Answer(const std::string& query, int code, const std::vector<Record>& records,
                          bool truncated = false, int stated = -1) {
    std::size_t questionEnd = query.find('\0', 12) + 5;
    std::string out = query.substr(0, 2);
    out += static_cast<char>(0x81 | (truncated ? 0x02 : 0));
    out += static_cast<char>(0x80 | code);
    out += Be16(1) + Be16(stated < 0 ? static_cast<int>(records.size()) : stated) + Be16(0) +
           Be16(0) + query.substr(12, questionEnd - 12);
    for (const Record& r : records)
        out += r.owner + Be16(r.type) + Be16(r.kind) + std::string(4, '\0') +
               Be16(static_cast<int>(r.data.size())) + r.data;
    return out;
}

// A compression pointer to an offset of the message.
inline std::string Pointer(std::size_t to) {
    return {static_cast<char>(0xC0 | to >> 8), static_cast<char>(to)};
}

// An answer with records but none an address of the name: "alias-only" an alias whose
// address is not there; "aaaa" an IPv6 address; "chaos" an address of another class; "txt"
// a text. Empty for another action.
inline std::string Addressless(const std::string& q, const std::string& n,
                               const std::string& action) {
    Record chaos = A(n, "10.1.2.3");
    chaos.kind = 3;
    if (action == "alias-only") return Answer(q, 0, {Alias(n, "x.test")});
    if (action == "aaaa") return Answer(q, 0, {{Encoded(n), 28, std::string(16, '\1')}});
    if (action == "chaos") return Answer(q, 0, {chaos});
    if (action == "txt") return Answer(q, 0, {{Encoded(n), 16, "\2hi"}});
    return "";
}

// Replies a sound server never sends, each with the name's address: its owner reached
// through 40 chained pointers ("chain"), after an alias of another class whose name points
// past the end ("chaos-alias"), or under a question that points to it ("packed-question");
// or a datagram of 3 bytes before it ("short"). Empty for another action.
inline std::vector<std::string> Hostile(const std::string& q, const std::string& n,
                                        const std::string& action) {
    const std::size_t first = q.size();  // where the first answer starts
    Record address = A(n, "10.1.2.3");
    if (action == "chain") {
        // A record of no known type holds the chain; the address's owner points to its start.
        constexpr std::size_t Links = 40, ChainAt = 12;  // past the first record's owner and head
        std::string chain;
        for (std::size_t i = 1; i < Links; i++) chain += Pointer(first + ChainAt + 2 * i);
        chain += Pointer(12);
        Record holder{Pointer(12), 10, chain};
        address.owner = Pointer(first + ChainAt);
        return {Answer(q, 0, {holder, address})};
    }
    if (action == "chaos-alias") {
        Record alias = Alias(n, "x.test");
        alias.data = Pointer(0x3FFF);
        alias.kind = 3;
        return {Answer(q, 0, {alias, address})};
    }
    if (action == "packed-question") {
        // The owner of the answer follows the question's 6 bytes.
        std::string head = Answer(q, 0, {}, false, 1).substr(0, 12);
        return {head + Pointer(12 + 6) + Be16(1) + Be16(1) + address.owner + Be16(1) + Be16(1) +
                std::string(4, '\0') + Be16(4) + address.data};
    }
    if (action == "short") return {std::string(3, '\0'), Answer(q, 0, {address})};
    return {};
}

}  // namespace dnstest
