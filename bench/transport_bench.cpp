// Peer transport: goodput of one transfer (1, 32 and 100 MiB) over loopback at 0 and 5 %
// datagram loss, and the round trip of one small remote call, side by side with ENet's
// reliable channel and with plain TCP (no loss: a user-space shim cannot impair TCP).
// Loss is injected in-process, seeded, on every datagram each side sends (KoDP) or
// receives (ENet), in both directions. Beside them, a receiver's own work without sockets,
// on the test clock: a transfer and a stream driven by their Requests, what announced sizes
// cost, and Data of transfers the engine does not hold.
//
//   build/bench/bench/transport_bench --benchmark_counters_tabular=true

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "kivra/transport/ko_dp_p2p_engine.h"
#include "kivra/transport/ko_dp_packet.h"
#include "kivra/transport/ko_dp_trans_buffer.h"
#include "kivra/transport/ko_dp_trans_info.h"
#include "kivra/transport/kotp_method.h"
#include "kivra/transport/kotp_p2p_engine.h"
#include "kivra/transport/kotp_request.h"
#include "kivra/transport/kotp_response.h"
#include "korva/core/ko_data.h"
#include "korva/korva.h"
#include "tests/kivra/transport/kodp_packets.h"

#ifdef KORVA_HAVE_ENET
#include <enet/enet.h>
#endif

namespace {

constexpr KoUInt32 Loopback = 0x0100007F;
// The longest WaitDone waits, so that a transfer that never ends fails the benchmark instead of
// hanging the run.
constexpr auto Patience = std::chrono::seconds(600);

// Fills byte i with the low eight bits of i * 131 + i / 512. The second term shifts the sequence
// by one in each 512-byte block, so neighbouring blocks differ: byte 0 is 0, byte 1 is 131, byte 2
// is 6 (262 - 256), and byte 512 is 1.
std::vector<KoByte> Pattern(std::size_t n) {
    std::vector<KoByte> v(n);
    for (std::size_t i = 0; i < n; i++) v[i] = static_cast<KoByte>(i * 131 + (i >> 9));
    return v;
}

struct Library {
    Library() { KorvaInit(); }
    ~Library() { KorvaDispose(); }
};

// The function-local static initialises the library on the first call and disposes of it at
// process exit, however many benchmarks call this. Each benchmark that uses an engine or a
// transfer object calls it first.
void Start() { static Library library; }

// Drops datagrams with a seeded probability; remembers what it delivered.
class LossyEngine : public KoDPP2PEngine {
public:
    // The seed fixes the sequence of draws, so two engines with different seeds do not lose
    // datagrams in step.
    LossyEngine(double loss, unsigned seed) : KoDPP2PEngine(0), loss(loss), rng(seed) {}
    // Stops here and not only in the base class: the overrides below use m, cv and rng, which are
    // destroyed once this destructor has run. KotpCallLatency stops its caller itself, so this can
    // be a second Stop.
    ~LossyEngine() override { Stop(); }

    // Sets lastSize before it raises done, both under m, so a thread released by WaitDone reads
    // the size of the transfer it waited for.
    void OnTransferDone(KoDPTransBuffer* payload) override {
        std::lock_guard<std::mutex> g(m);
        lastSize = payload->GetSize();
        done++;
        cv.notify_all();
    }
    // Waits for a running total, not for further transfers: the third round passes 3. A transfer
    // that ended before the call satisfies the predicate at once, so no wake-up is missed. Returns
    // false when Patience runs out.
    bool WaitDone(KoInt64 count) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, Patience, [&] { return done >= count; });
    }
    KoInt64 Done() {
        std::lock_guard<std::mutex> g(m);
        return done;
    }
    void Send(const std::vector<KoByte>& bytes, KoUInt16 port) {
        KoDPTransBuffer* payload = CreatePayload();
        // The cast goes down to KoDPTransData and from there to its KoData part, whose Set takes
        // the bytes. It is unchecked, so it holds only while CreatePayload returns a
        // KoDPTransData.
        static_cast<KoData*>(static_cast<KoDPTransData*>(payload))
            ->Set(bytes.data(), static_cast<KoInt64>(bytes.size()));
        KoByte address[128];
        KoDPPacket::MakeAddress(address, Loopback, port);
        payload->SetAddress(address);
        SendTransfer(payload);
    }
    // Written under m but read by KoDPGoodput without it; this relies on the next transfer
    // starting only after the read.
    KoInt64 lastSize = 0;

    // The gaps between the Requests this engine sent (as a receiver), in ms, since the last
    // call: the transfer's pace as the receiver sets it.
    std::vector<double> TakeRequestGaps() {
        std::lock_guard<std::mutex> g(m);
        std::vector<double> gaps;
        // Starts at 1, so n times give n - 1 gaps and none or one gives an empty list. Requests at
        // 0, 1 and 3 ms give the gaps 1 and 2.
        for (std::size_t i = 1; i < requestTimes.size(); i++)
            gaps.push_back(
                std::chrono::duration<double, std::milli>(requestTimes[i] - requestTimes[i - 1])
                    .count());
        // Forgets the times of this transfer, so the pause before the next one is not taken for a
        // gap.
        requestTimes.clear();
        return gaps;
    }

protected:
    KoInt64 SendTo(KoInt64 handle, KoDPPacket* packet) override {
        // The size is tested first, so the two type bytes are read only from a datagram long
        // enough to hold them.
        if (packet->GetSize() >= KoDPWire::TypeAt + 2 &&
            KoDPWire::Get(packet->GetHeader(), KoDPWire::TypeAt, 2) ==
                static_cast<KoUInt64>(KoDPPacketType::Request)) {
            // The time is taken before the loss is drawn, so a Request that is then dropped still
            // counts: the gaps show when the receiver asked, not what arrived.
            std::lock_guard<std::mutex> g(m);
            requestTimes.push_back(std::chrono::steady_clock::now());
        }
        // Reports the full size for a dropped datagram, so the engine sees an ordinary send and
        // the protocol itself has to recover. At loss 0 the test stops early and draws no number.
        if (loss > 0 && drop(rng) < loss) return packet->GetSize();  // lost on the way
        return KoDPP2PEngine::SendTo(handle, packet);
    }

private:
    double loss;
    std::mt19937 rng;
    std::uniform_real_distribution<double> drop{0.0, 1.0};
    std::mutex m;
    std::condition_variable cv;
    KoInt64 done = 0;
    std::vector<std::chrono::steady_clock::time_point> requestTimes;  // under m
};

// Both engines live through all rounds, so only the first round meets fresh ones. A round runs
// from handing the bytes to the sender until the receiver reports the transfer done, and includes
// collecting the Request gaps.
void KoDPGoodput(benchmark::State& state) {
    Start();
    // The first argument counts MiB: 32 << 20 is 33554432 bytes. The second is a percentage: 5
    // becomes a probability of 0.05.
    std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
    double loss = static_cast<double>(state.range(1)) / 100.0;
    std::vector<KoByte> bytes = Pattern(size);
    LossyEngine sender(loss, 1), receiver(loss, 2);
    sender.Start();
    receiver.Start();
    KoInt64 count = 0;
    std::vector<double> gaps;
    for (auto _ : state) {
        sender.Send(bytes, receiver.GetPort());
        // The count is raised before the wait, so round one waits for 1. Only the size is
        // compared, not the content. After SkipWithError the loop has to be left by hand, as the
        // benchmark library does not end it.
        if (!receiver.WaitDone(++count) || receiver.lastSize != static_cast<KoInt64>(size)) {
            state.SkipWithError("transfer did not complete");
            break;
        }
        std::vector<double> g = receiver.TakeRequestGaps();
        gaps.insert(gaps.end(), g.begin(), g.end());
    }
    // The Requests' spacing: the receiver asks at most once a millisecond; a gap far above
    // that is a stall of the receiving side.
    std::sort(gaps.begin(), gaps.end());
    // Picks a value from the sorted gaps by rounding the rank down: with 200 gaps, q = 0.99 gives
    // 197.01 and so index 197. The empty case is taken out first, since size() - 1 would wrap
    // round.
    auto at = [&](double q) {
        return gaps.empty() ? 0.0 : gaps[static_cast<std::size_t>(q * (gaps.size() - 1))];
    };
    state.counters["req_gap_p50_ms"] = at(0.5);
    state.counters["req_gap_p99_ms"] = at(0.99);
    state.counters["req_gap_max_ms"] = gaps.empty() ? 0.0 : gaps.back();
    // An average per round: 6 long gaps over 3 rounds give 2.
    state.counters["req_gaps_over_50ms"] =
        static_cast<double>(
            std::count_if(gaps.begin(), gaps.end(), [](double d) { return d > 50; })) /
        static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    // kIsRate divides the total by the elapsed time, which is wall time because Sizes asks for
    // UseRealTime.
    state.counters["MiB/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * size) / (1 << 20), benchmark::Counter::kIsRate);
}

// Plain TCP: the sender writes the bytes, the receiver reads them all and answers one byte.
struct TcpPair {
    int listener = -1, client = -1, server = -1;
    // Builds both ends of a loopback connection on one thread.
    TcpPair() {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the zeroed address is 0, so the kernel picks a free one; getsockname below
        // reads it back for the connect.
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener, 1);
        socklen_t len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The kernel completes the handshake for a listening socket, so connect returns before
        // accept is called and a single thread can do both.
        connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
        server = accept(listener, nullptr, nullptr);
        // Turns off Nagle's algorithm on both ends. It can hold a small write back until earlier
        // data is acknowledged, which would distort the one-byte answer and the 64-byte round
        // trip.
        int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~TcpPair() {
        close(client);
        close(server);
        close(listener);
    }
    // Repeats send, which may take only part of the bytes, until n is used up. MSG_NOSIGNAL makes
    // a closed peer show as an error, and so as false, instead of a SIGPIPE that would end the
    // process.
    static bool WriteAll(int fd, const KoByte* p, std::size_t n) {
        while (n > 0) {
            ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
            if (k <= 0) return false;
            p += k;
            n -= static_cast<std::size_t>(k);
        }
        return true;
    }
    // Repeats recv until n bytes have come, since a stream keeps no message borders. The peer's
    // close (0) or an error gives false, with the buffer perhaps partly filled; TcpRoundTrip's
    // echo thread ends on this.
    static bool ReadAll(int fd, KoByte* p, std::size_t n) {
        while (n > 0) {
            ssize_t k = recv(fd, p, n, 0);
            if (k <= 0) return false;
            p += k;
            n -= static_cast<std::size_t>(k);
        }
        return true;
    }
};

void TcpGoodput(benchmark::State& state) {
    std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
    std::vector<KoByte> bytes = Pattern(size), in(size);
    TcpPair pair;
    for (auto _ : state) {
        // The reading needs a thread of its own: the kernel's socket buffers are limited, so a
        // large write blocks until the other end reads. Starting and joining the thread is part of
        // the measured time.
        std::thread reader([&] {
            TcpPair::ReadAll(pair.server, in.data(), size);
            KoByte ack = 1;
            TcpPair::WriteAll(pair.server, &ack, 1);
        });
        TcpPair::WriteAll(pair.client, bytes.data(), size);
        KoByte ack = 0;
        // Waits for the receiver's one byte, since a finished write only says that the kernel has
        // taken the data, not that it was read.
        TcpPair::ReadAll(pair.client, &ack, 1);
        reader.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["MiB/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * size) / (1 << 20), benchmark::Counter::kIsRate);
}

void TcpRoundTrip(benchmark::State& state) {
    TcpPair pair;
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        KoByte b[64];
        while (TcpPair::ReadAll(pair.server, b, 64) && TcpPair::WriteAll(pair.server, b, 64)) {
        }
    });
    KoByte msg[64] = {1};
    for (auto _ : state) {
        TcpPair::WriteAll(pair.client, msg, 64);
        TcpPair::ReadAll(pair.client, msg, 64);
    }
    // Shutdown wakes the echo thread out of its blocking recv, which then returns 0 and ends the
    // loop. The descriptors stay open until pair is destroyed, after the join, so the thread never
    // works on a closed number.
    shutdown(pair.client, SHUT_RDWR);
    shutdown(pair.server, SHUT_RDWR);
    echo.join();
}

// One remote call: a "status" request from a small caller, answered by the engine.
class StatusMethod : public KotpMethod {
public:
    StatusMethod() : KotpMethod(u"status") {}
    KotpResponse* Execute(KotpRequest*) override {
        auto* r = new KotpResponse();
        r->Set(u"status", u"running");
        return r;
    }
};

// The caller is a plain LossyEngine without loss, so the request message is built by hand once and
// sent again in each round. The answer comes back as a transfer of its own, which WaitDone counts;
// its content is not looked at.
void KotpCallLatency(benchmark::State& state) {
    Start();
    KotpP2PEngine server(0);
    server.SetId("PV-MODULE-000001", 16);
    StatusMethod status;
    server.AddMethod(&status);
    server.Start();
    LossyEngine caller(0, 3);
    caller.SetId("BENCH-CALLER-001", 16);
    caller.Start();
    KotpRequest request;
    request.Set(u"method", u"status");
    KoData* image = request.Serialize();
    // A 16-byte head comes before the request: the loop writes RequestKind into the first eight
    // bytes, lowest byte first, and the other eight stay 0. A kind of 0x0102 would begin 02 01.
    std::vector<KoByte> message(16, 0);
    for (int i = 0; i < 8; i++)
        message[i] = static_cast<KoByte>(KotpEngine::RequestKind >> (8 * i));
    message.insert(message.end(), image->GetPointer(), image->GetPointer() + image->GetSize());
    // The image goes back only now, after its bytes have been copied into the message.
    KotpContext::Recycle(&image);
    KoInt64 count = 0;
    for (auto _ : state) {
        caller.Send(message, server.GetPort());
        if (!caller.WaitDone(++count)) {
            state.SkipWithError("no response");
            break;
        }
    }
    // Both engines stop before the method is removed, so no call can be running in it. The removal
    // is needed because status is destroyed before server, which was given its address.
    caller.Stop();
    server.Stop();
    server.RemoveMethod(&status);
}

#ifdef KORVA_HAVE_ENET
// ENet's intercept callback gets no argument for data of ours, so the generator and the loss reach
// it through variables of the servicing thread. Each side thus draws its own numbers without a
// lock. The pointer refers to a local generator and is reset before that goes out of scope.
thread_local std::mt19937* enetRng = nullptr;
thread_local double enetLoss = 0;

// ENet calls this for each datagram received, before it handles it: 1 means the datagram was
// consumed here, which loses it, and 0 lets it through.
int EnetDrop(ENetHost*, ENetEvent*) {
    if (enetLoss <= 0 || !enetRng) return 0;
    return std::uniform_real_distribution<double>(0.0, 1.0)(*enetRng) < enetLoss ? 1 : 0;
}

struct Enet {
    Enet() { enet_initialize(); }
    ~Enet() { enet_deinitialize(); }
};

// Two hosts, each serviced on its own thread; the server side receives and may echo.
struct EnetPair {
    ENetHost* server = nullptr;
    ENetHost* client = nullptr;
    ENetPeer* toServer = nullptr;
    ENetPeer* toClient = nullptr;
    EnetPair() {
        // Static, so ENet is initialised once for all pairs and shut down at process exit.
        static Enet enet;
        ENetAddress a{};
        a.host = ENET_HOST_ANY;
        enet_address_set_host(&a, "127.0.0.1");
        a.port = 0;
        // One peer, one channel and no bandwidth limit in either direction.
        server = enet_host_create(&a, 1, 1, 0, 0);
        client = enet_host_create(nullptr, 1, 1, 0, 0);
        for (ENetHost* h : {server, client}) {
            // ENet's default limit is 32 MiB a packet, which the 100 MiB run would exceed.
            h->maximumPacketSize = 256u << 20;
            h->intercept = EnetDrop;
        }
        // The host's own address holds the port the system chose in place of 0; the client needs
        // it to connect.
        ENetAddress to = server->address;
        enet_address_set_host(&to, "127.0.0.1");
        toServer = enet_host_connect(client, &to, 1, 0);
        ENetEvent ev;
        // The handshake needs answers from both hosts, so one thread services them in turn, up to
        // 1 ms each, until the server has reported its peer and the client's state is connected.
        // The calling thread's enetRng is null here, so no handshake datagram is dropped.
        while (!toClient || toServer->state != ENET_PEER_STATE_CONNECTED) {
            if (enet_host_service(server, &ev, 1) > 0 && ev.type == ENET_EVENT_TYPE_CONNECT)
                toClient = ev.peer;
            enet_host_service(client, &ev, 1);
        }
        // A side busy reassembling a large packet must not be taken for a dead peer.
        for (ENetPeer* p : {toServer, toClient}) enet_peer_timeout(p, 0, 120000, 600000);
    }
    bool Connected() const {
        return toServer->state == ENET_PEER_STATE_CONNECTED &&
               toClient->state == ENET_PEER_STATE_CONNECTED;
    }
    ~EnetPair() {
        enet_host_destroy(client);
        enet_host_destroy(server);
    }
};

void EnetGoodput(benchmark::State& state) {
    std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
    double loss = static_cast<double>(state.range(1)) / 100.0;
    std::vector<KoByte> bytes = Pattern(size);
    EnetPair pair;
    for (auto _ : state) {
        // The two threads end each other's loops through these flags: done when the packet has
        // come, failed when the sender gives up.
        std::atomic<bool> done{false}, failed{false};
        std::atomic<std::size_t> got{0};
        // The server host is serviced on this thread alone while the round runs. Both generators
        // are made anew with fixed seeds in each round, so each round starts from the same
        // sequence of draws.
        std::thread receiver([&] {
            std::mt19937 rng(2);
            enetRng = &rng;
            enetLoss = loss;
            ENetEvent ev;
            while (!done && !failed) {
                if (enet_host_service(pair.server, &ev, 1) > 0 &&
                    ev.type == ENET_EVENT_TYPE_RECEIVE) {
                    got = ev.packet->dataLength;
                    enet_packet_destroy(ev.packet);
                    done = true;
                }
            }
            enet_host_flush(pair.server);  // the last acknowledgements
            enetRng = nullptr;
        });
        std::mt19937 rng(1);
        enetRng = &rng;
        enetLoss = loss;
        // The packet gets its own copy of the bytes, and enet_peer_send only queues it. The
        // datagrams go out, and lost ones are repeated, inside enet_host_service, so the loop
        // below has to keep calling it.
        ENetPacket* packet = enet_packet_create(bytes.data(), size, ENET_PACKET_FLAG_RELIABLE);
        enet_peer_send(pair.toServer, 0, packet);
        ENetEvent ev;
        // A round that has not ended after 180 seconds counts as failed, which also releases the
        // receiver thread.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
        while (!done) {
            enet_host_service(pair.client, &ev, 1);
            if (!pair.Connected() || std::chrono::steady_clock::now() > deadline) {
                failed = true;
                break;
            }
        }
        // The join comes before got is compared, so the receiver has finished writing it. After a
        // failed round got is still 0 and the size test reports the error.
        receiver.join();
        // The sender settles the acknowledgements before the next round.
        for (int i = 0; i < 50 && pair.toServer->reliableDataInTransit > 0; i++)
            enet_host_service(pair.client, &ev, 1);
        // Cleared before rng, a local of this round, is destroyed; EnetDrop would otherwise use a
        // dead generator when the next pair connects.
        enetRng = nullptr;
        if (got != size) {
            state.SkipWithError("transfer did not complete");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["MiB/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * size) / (1 << 20), benchmark::Counter::kIsRate);
}

void EnetRoundTrip(benchmark::State& state) {
    EnetPair pair;
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        ENetEvent ev;
        while (!stop) {
            if (enet_host_service(pair.server, &ev, 1) > 0 && ev.type == ENET_EVENT_TYPE_RECEIVE) {
                // The answer is a copy, so the received packet can be destroyed right after.
                enet_peer_send(ev.peer, 0,
                               enet_packet_create(ev.packet->data, ev.packet->dataLength,
                                                  ENET_PACKET_FLAG_RELIABLE));
                enet_packet_destroy(ev.packet);
                // Sends the queued answer at once instead of at the next service call, so it adds
                // no waiting to the round trip.
                enet_host_flush(pair.server);
            }
        }
    });
    KoByte msg[166] = {1};
    ENetEvent ev;
    for (auto _ : state) {
        enet_peer_send(pair.toServer, 0,
                       enet_packet_create(msg, sizeof msg, ENET_PACKET_FLAG_RELIABLE));
        enet_host_flush(pair.client);
        bool answered = false;
        while (!answered)
            if (enet_host_service(pair.client, &ev, 1) > 0 && ev.type == ENET_EVENT_TYPE_RECEIVE) {
                enet_packet_destroy(ev.packet);
                answered = true;
            }
    }
    // The echo thread sees this after its current service call, about 1 ms at the latest. It is
    // joined before pair destroys the hosts it works on.
    stop = true;
    echo.join();
}
#endif

using W = KoDPWire;
using kivra_test::Bytes;

// What this process holds in memory, in MiB.
double ResidentMiB() {
    // The first two numbers of statm are the total and the resident size in pages: 2560 resident
    // pages of 4096 bytes are 10 MiB. If the file cannot be read, the result is 0.
    std::ifstream statm("/proc/self/statm");
    double size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// Runs datagrams through an engine as if they came from `from`; what it sends goes back to
// the pool, and a finished payload is deleted.
void Through(KoDPEngine& e, const std::vector<Bytes>& in, const Bytes& from) {
    // The packets come from the engine's own pool and are filled from the byte vectors, so each
    // call pays for this copying too.
    KoList<KoDPPacket> received, outgoing;
    for (const Bytes& d : in) {
        KoDPPacket* p = e.AllocPacket();
        kivra_test::Fill(p, d, from.data());
        received.AddLast(p);
    }
    // One call of Process can hand back one finished payload, so it is repeated until the received
    // list is empty. The loop relies on Process taking packets off that list.
    do {
        if (KoDPTransBuffer* finished = e.Process(&received, &outgoing, nullptr))
            e.DeletePayload(finished);
    } while (received.Count() > 0);
    while (KoDPPacket* p = outgoing.DeQueue()) e.RecyclePacket(p);
}

// The id an engine gives the transfer of the next Announce it takes.
KoUInt64 NextReceivingId(KoDPEngine& e, KoUInt32 announced) {
    // The upper half is the engine's next number plus one, the lower half the sender's: a next
    // number of 4 and an announced 7 give 0x500000007. The result holds only until the engine
    // takes another Announce, so callers ask for it just before sending theirs.
    return (static_cast<KoUInt64>(e.NextTransferId() + 1) << 32) | announced;
}

// What announced sizes cost a receiver: 8 Announces of 128 MiB (the largest it takes by
// default), each followed by one 512-byte segment; resident_MiB is what the engine holds
// then (16 datagrams, 7.6 KB in all).
void KoDPAnnouncedCost(benchmark::State& state) {
    Start();
    KoDPEngine e;
    e.Start();
    Bytes from = kivra_test::LoopbackAddress(1000);
    // Runs on through all rounds, so an announced number is not used twice with this engine.
    KoUInt32 announced = 0;
    double resident = 0;
    for (auto _ : state) {
        // Measured anew in each round, so memory the process has kept from earlier rounds is not
        // counted again.
        double before = ResidentMiB();
        // In all, 1 GiB is announced but only 8 * 512 = 4096 bytes of content arrive. A receiver
        // that reserved the announced sizes at once and touched them would show up clearly in the
        // counter.
        for (int i = 0; i < 8; ++i) {
            KoUInt64 id = NextReceivingId(e, ++announced);
            Through(
                e,
                {kivra_test::Announce(announced, 128ull << 20, 512), kivra_test::Data(id, 1, 512)},
                from);
        }
        // Read before ClearTransfers, while the engine still holds the eight unfinished transfers.
        resident += ResidentMiB() - before;
        e.ClearTransfers();
    }
    e.Stop();
    state.counters["resident_MiB"] = resident / static_cast<double>(state.iterations());
}

// Drives a receiving transfer made on the test clock by its own Requests, answering each
// asked segment at once (or losing it, seeded) until `enough` says stop.
template <class Enough>
void AnswerRequests(kivra_test::TestClock& clock, KoDPTransInfo& t, KoInt64 segment, double loss,
                    Enough enough) {
    // The same seed in each call, so each transfer of a run draws its losses from the same
    // sequence.
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> drop(0.0, 1.0);
    KoDPPacket request, data;
    Bytes peer = kivra_test::LoopbackAddress(1000);
    // One Data packet serves the whole transfer: only its number field is rewritten for each
    // segment. OnData therefore has to be finished with the packet when it returns.
    kivra_test::Fill(&data,
                     kivra_test::Data(t.GetTransferId(), 1, segment, 0x5A, W::DataAt + segment),
                     peer.data());
    while (!enough()) {
        // Moves the test clock just past the Request interval, so the next Request falls due
        // without any real waiting. If none is ready, the loop moves the clock on again.
        clock.Advance(t.GetInterval() + 1);
        if (!t.NextPacket(&request)) continue;
        // A Request carries a two-byte count and then that many eight-byte segment numbers: the
        // third one lies at NumbersAt + 16. The stop condition is tested between Requests only, so
        // a stream can pass its target by the rest of one Request.
        KoUInt64 count = W::Get(request.GetHeader(), W::FieldAt, 2);
        for (KoUInt64 i = 0; i < count; ++i) {
            // A lost segment is simply not answered; the transfer has to ask for it again in a
            // later Request.
            if (loss > 0 && drop(rng) < loss) continue;
            W::Put(data.GetHeader(), W::FieldAt,
                   W::Get(request.GetHeader(), W::NumbersAt + 8 * i, 8), 8);
            t.OnData(&data);
        }
    }
}

// A 32 MiB transfer received into memory, its segments in order or some lost and asked again.
void KoDPReceiveTransfer(benchmark::State& state) {
    Start();
    const KoInt64 total = 32 << 20;
    double loss = static_cast<double>(state.range(0)) / 100.0;
    Bytes peer = kivra_test::LoopbackAddress(1000);
    kivra_test::TestClock clock;
    for (auto _ : state) {
        // Declared before t, so it outlives the transfer that writes into it. At 512 bytes a
        // segment, 32 MiB are 65536 segments.
        KoDPTransData payload;
        KoDPTransInfo t(0x500000007ull, total, 512, peer.data(), &payload);
        AnswerRequests(clock, t, 512, loss, [&] { return t.IsDone(); });
        if (payload.KoData::GetSize() != total) {
            state.SkipWithError("transfer did not complete");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

// An 8 MiB stream received and handed on.
class CountingStream : public KoDPTransBuffer {
public:
    // Keeps nothing and reports all n bytes as taken, so the measurement holds the transfer's work
    // and no storing.
    KoInt64 Write(const void*, KoInt64 n) override {
        handedOn += n;
        return n;
    }
    KoInt64 handedOn = 0;
};

void KoDPReceiveStream(benchmark::State& state) {
    Start();
    const KoInt64 total = 8 << 20;
    Bytes peer = kivra_test::LoopbackAddress(1000);
    kivra_test::TestClock clock;
    for (auto _ : state) {
        CountingStream stream;
        // The size -1 stands for a stream without a known end, so the loop stops by the bytes
        // handed on and not by IsDone.
        KoDPTransInfo t(0x500000007ull, -1, W::MaxSegmentSize, peer.data(), &stream);
        AnswerRequests(clock, t, W::MaxSegmentSize, 0, [&] { return stream.handedOn >= total; });
        // The stream is dropped unfinished, so t lets go of the stack-held payload before both are
        // destroyed.
        t.SetPayload(nullptr);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

// Data of transfers the engine does not hold (a sender far behind), 1000 a batch, with
// `remembered` transfers completed before.
void KoDPStrayData(benchmark::State& state) {
    Start();
    KoDPEngine e;
    e.Start();
    Bytes from = kivra_test::LoopbackAddress(1000);
    // Each remembered transfer is one byte in one segment, complete after a single Data. This
    // happens before the measured loop.
    for (KoUInt32 announced = 1; announced <= state.range(0); ++announced) {
        KoUInt64 id = NextReceivingId(e, announced);
        Through(e, {kivra_test::Announce(announced, 1, 1), kivra_test::Data(id, 1, 1)}, from);
    }
    std::vector<Bytes> strays;
    // The lower halves of these ids run from 0x10001 to 0x103E8, above the largest number
    // announced before (4096, which is 0x1000), so no stray matches a remembered transfer.
    for (KoUInt64 k = 1; k <= 1000; ++k)
        strays.push_back(kivra_test::Data((0xdead0000ull << 32) | (0x10000 + k), 1, 512));
    for (auto _ : state) Through(e, strays, from);
    e.Stop();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * strays.size()));
}

// Registers six runs, first the three sizes without loss and then the three at 5 %. The order of
// Args is what the benchmarks read as range(0) and range(1). Wall time is needed because much of
// the work happens on threads other than the measuring one.
void Sizes(benchmark::internal::Benchmark* b) {
    for (int loss : {0, 5})
        for (int mib : {1, 32, 100}) b->Args({mib, loss});
    b->ArgNames({"MiB", "loss%"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

// Three rounds each; without this the library would choose the count by running time.
BENCHMARK(KoDPGoodput)->Apply(Sizes)->Iterations(3);
#ifdef KORVA_HAVE_ENET
BENCHMARK(EnetGoodput)->Apply(Sizes)->Iterations(3);
#endif
BENCHMARK(TcpGoodput)
    ->ArgNames({"MiB"})
    ->Arg(1)
    ->Arg(32)
    ->Arg(100)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(KotpCallLatency)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(KoDPAnnouncedCost)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
// From 0 to 5 in steps of 5, which gives the two runs 0 and 5.
BENCHMARK(KoDPReceiveTransfer)
    ->ArgName("loss%")
    ->DenseRange(0, 5, 5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(KoDPReceiveStream)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(KoDPStrayData)
    ->ArgName("remembered")
    ->Arg(0)
    ->Arg(4096)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
#ifdef KORVA_HAVE_ENET
BENCHMARK(EnetRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
#endif
BENCHMARK(TcpRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
