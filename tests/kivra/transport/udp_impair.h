#pragma once
// Impaired links for transport tests: seeded loss, duplication, reordering and delay.
// ImpairedEngine decorates an engine's own datagram sends in-process; UdpImpairProxy is
// a loopback UDP relay between one client and one server with the same impairments.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "kivra/transport/ko_dp_p2p_engine.h"
#include "kivra/transport/ko_dp_packet.h"
#include "korva/net/ko_datagram.h"

namespace kivra_test {

struct Impairment {
    double loss = 0;       // share of datagrams dropped
    double duplicate = 0;  // share sent twice
    double reorder = 0;    // share held back behind the next datagram
    int delayMs = 0;       // every datagram held this long (plus up to as much jitter)
    unsigned seed = 1;
};

inline std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Decides the fate of datagrams and holds the delayed ones; `send` puts one on the wire.
class Impairer {
public:
    struct Datagram {
        std::vector<KoByte> bytes;
        std::uint32_t address;
        std::uint16_t port;
        std::int64_t due;
    };
    using Sender = void (*)(void* context, const Datagram& d);

    Impairer(const Impairment& i, Sender send, void* context)
        : config(i), random(i.seed), send(send), context(context), flusher([this] {
              FlushLoop();
          }) {}
    ~Impairer() { Stop(); }
    // Ends the thread that sends the delayed datagrams; an owner whose sender uses its own
    // socket calls it before closing that socket.
    void Stop() {
        stop = true;
        if (flusher.joinable()) flusher.join();
    }

    void Offer(const KoByte* bytes, std::int64_t n, std::uint32_t address, std::uint16_t port) {
        std::lock_guard<std::mutex> l(mutex);
        if (Chance(config.loss)) return;
        int copies = Chance(config.duplicate) ? 2 : 1;
        bool hold = Chance(config.reorder);
        std::int64_t delay =
            config.delayMs > 0
                ? config.delayMs + static_cast<std::int64_t>(random() % (config.delayMs + 1))
                : 0;
        for (int c = 0; c < copies; ++c) {
            Datagram d{std::vector<KoByte>(bytes, bytes + n), address, port, NowMs() + delay};
            if (hold) {
                held.push_back(std::move(d));
                continue;
            }
            if (delay > 0)
                delayed.push_back(std::move(d));
            else
                send(context, d);
            // What was held back leaves behind this one: swapped order.
            for (auto& h : held) {
                h.due = d.due;
                if (delay > 0)
                    delayed.push_back(std::move(h));
                else
                    send(context, h);
            }
            held.clear();
        }
    }

private:
    bool Chance(double p) {
        return p > 0 && std::uniform_real_distribution<double>(0, 1)(random) < p;
    }

    void FlushLoop() {
        while (!stop) {
            {
                std::lock_guard<std::mutex> l(mutex);
                std::int64_t now = NowMs();
                for (auto it = delayed.begin(); it != delayed.end();) {
                    if (it->due <= now) {
                        send(context, *it);
                        it = delayed.erase(it);
                    } else {
                        ++it;
                    }
                }
                // A datagram held for reordering waits at most 20 ms for a successor.
                for (auto& h : held) {
                    if (now - h.due > 20) {
                        send(context, h);
                        h.bytes.clear();
                    }
                }
                std::erase_if(held, [](const Datagram& d) { return d.bytes.empty(); });
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    Impairment config;
    std::mt19937 random;
    Sender send;
    void* context;
    std::mutex mutex;
    std::deque<Datagram> delayed;
    std::vector<Datagram> held;
    std::atomic<bool> stop{false};
    std::thread flusher;
};

// An engine whose outgoing datagrams pass an Impairer.
class ImpairedEngine : public KoDPP2PEngine {
public:
    ImpairedEngine(const Impairment& i) : KoDPP2PEngine(0), impairer(i, &Emit, this) {}
    ~ImpairedEngine() override { Stop(); }

protected:
    KoInt64 SendTo(KoInt64, KoDPPacket* p) override {
        const KoByte* a = p->GetAddress();
        impairer.Offer(p->GetHeader(), p->GetSize(), KoDPPacket::AddressValue(a),
                       KoDPPacket::AddressPort(a));
        return p->GetSize();
    }

private:
    static void Emit(void* self, const Impairer::Datagram& d) {
        auto* e = static_cast<ImpairedEngine*>(self);
        KoDatagram::SendTo(e->GetSocketHandle(), d.bytes.data(),
                           static_cast<KoInt64>(d.bytes.size()), d.address, d.port);
    }
    Impairer impairer;
};

inline int BindLoopbackUdp(std::uint16_t* port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    if (port) *port = ntohs(a.sin_port);
    return fd;
}

// Relays datagrams between one client (whoever writes first) and a server port on
// 127.0.0.1, impairing both directions.
class UdpImpairProxy {
public:
    UdpImpairProxy(std::uint16_t serverPort, const Impairment& i)
        : server(serverPort),
          fd(BindLoopbackUdp(&proxyPort)),
          impairer(i, &Emit, this),
          relay([this] { RelayLoop(); }) {}
    ~UdpImpairProxy() {
        stop = true;
        relay.join();
        impairer.Stop();  // it sends delayed datagrams on fd
        close(fd);
    }
    std::uint16_t Port() const { return proxyPort; }

private:
    static void Emit(void* self, const Impairer::Datagram& d) {
        auto* p = static_cast<UdpImpairProxy*>(self);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = d.address;
        to.sin_port = htons(d.port);
        sendto(p->fd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
    }

    void RelayLoop() {
        KoByte buffer[2048];
        std::uint32_t loopback = htonl(INADDR_LOOPBACK);
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t n = sizeof from;
            ssize_t got =
                recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &n);
            if (got < 0) continue;
            if (ntohs(from.sin_port) == server) {
                if (clientPort != 0) impairer.Offer(buffer, got, loopback, clientPort);
            } else {
                clientPort = ntohs(from.sin_port);
                impairer.Offer(buffer, got, loopback, server);
            }
        }
    }

    std::uint16_t server;
    std::uint16_t proxyPort = 0;
    int fd;
    std::atomic<std::uint16_t> clientPort{0};
    Impairer impairer;
    std::atomic<bool> stop{false};
    std::thread relay;
};

}  // namespace kivra_test
