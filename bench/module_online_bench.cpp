// An online module's remote methods between two processes on loopback: the round trip of
// "status" (a small call) and of "GetFile" for a 1 MiB file, p50 and p99, beside the same
// exchange (a small request answered with as many bytes) over ENet's reliable channel.
//
// The serving side is this program again, started by the benchmark as a child process
// (--serve-module or --serve-enet); it prints its port and serves until its input closes.
//
//   build/bench/bench/module_online_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "kivra/module/kivra_module.h"
#include "kivra/module/kivra_module_transport_engine.h"
#include "kivra/transport/ko_dp_p2p_engine.h"
#include "kivra/transport/ko_dp_packet.h"
#include "kivra/transport/ko_dp_trans_buffer.h"
#include "kivra/transport/kotp_engine.h"
#include "kivra/transport/kotp_request.h"
#include "kivra/transport/kotp_response.h"
#include "korva/core/ko_data.h"
#include "korva/korva.h"
#include "korva/services/ko_console.h"

#ifdef KORVA_HAVE_ENET
#include <enet/enet.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
constexpr KoUInt32 Loopback = 0x0100007F;
constexpr std::size_t FileSize = 1 << 20;
// The longest wait for one answer, the same for the KoDP and the ENet side, so neither gives up
// earlier than the other.
constexpr auto Patience = std::chrono::seconds(600);

// The product alone would repeat every 256 bytes; the shifted term adds one more every 512. Byte
// 512 is 512 * 131 + 1, which ends as 1, where byte 0 is 0.
std::vector<KoByte> Pattern(std::size_t n) {
    std::vector<KoByte> v(n);
    for (std::size_t i = 0; i < n; i++) v[i] = static_cast<KoByte>(i * 131 + (i >> 9));
    return v;
}

// The serving sides

// Blocks until the parent closes this process's input.
void WaitForInputToClose() {
    // What arrives is thrown away; only the end of input (read gives 0) or an error (-1) ends the
    // loop.
    char c;
    while (read(0, &c, 1) > 0) {
    }
}

class BenchModule : public KivraModule {
public:
    // Both ports are set to 0, so the engine's real port is known only once the engine exists;
    // CreateTransportEngine keeps it.
    BenchModule() : KivraModule(u"PV-BENCH", 0, -1, 1) {
        SetWebPort(0);
        SetEnginePort(0);
    }
    // Stops here and not in the base destructor, where the overrides of this class would no longer
    // be reached.
    ~BenchModule() override { Stop(); }
    // Stays 0 until CreateTransportEngine has run, so ServeModule reads it after Start.
    KoUInt16 port = 0;

protected:
    KivraTransportEngine* CreateTransportEngine(KoUInt16 p) override {
        auto* engine = new KivraModuleTransportEngine(this, p);
        port = engine->GetPort();
        return engine;
    }
    // Quiet: standard output carries the port to the parent.
    KoConsole* CreateConsole() override { return new Quiet(); }

private:
    // The using declaration keeps the base's other Write overloads visible, which the override
    // below would otherwise hide.
    class Quiet : public KoConsole {
    public:
        using KoConsole::Write;
        void Write(KoString*) override {}
        void NewLine() override {}
    };
};

int ServeModule() {
    KorvaInit();
    std::string folder = (std::filesystem::temp_directory_path() / "module-bench-XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so folder holds the real name afterwards.
    // On failure no port is printed, and the parent's Child keeps port 0.
    if (!mkdtemp(folder.data())) return 1;
    std::filesystem::current_path(folder);
    std::filesystem::create_directories("PV-BENCH.DIR");
    std::vector<KoByte> bytes = Pattern(FileSize);
    // The stream is a temporary, closed at the end of this statement, so the whole file is on hand
    // before the module starts.
    std::ofstream("PV-BENCH.DIR/file.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    {
        // The inner block destroys the module, and so stops it, before its folder is removed and
        // the library disposed of.
        BenchModule module;
        module.Start();
        std::printf("%u\n", module.port);
        // Output to a pipe is buffered: without the flush the parent would wait for the port while
        // this process waits for its input to close.
        std::fflush(stdout);
        WaitForInputToClose();
    }
    std::filesystem::current_path("/");
    std::filesystem::remove_all(folder);
    KorvaDispose();
    return 0;
}

#ifdef KORVA_HAVE_ENET
struct Enet {
    Enet() { enet_initialize(); }
    ~Enet() { enet_deinitialize(); }
};

// Answers each request with as many bytes as its first 8 bytes ask for.
int ServeEnet() {
    // Declared first so that ENet is shut down last, after the host is destroyed.
    Enet enet;
    ENetAddress a{};
    enet_address_set_host(&a, "127.0.0.1");
    // Port 0 lets the system choose a free one; the number printed is therefore taken from the
    // host and not from this address.
    a.port = 0;
    ENetHost* host = enet_host_create(&a, 1, 1, 0, 0);
    host->maximumPacketSize = 64u << 20;
    std::printf("%u\n", host->address.port);
    std::fflush(stdout);
    std::vector<KoByte> bytes = Pattern(FileSize);
    pollfd input{0, POLLIN, 0};
    for (;;) {
        // A zero timeout only looks, so the loop's waiting is done in enet_host_service. A closed
        // pipe also wakes poll; read then gives 0 and the loop ends.
        if (poll(&input, 1, 0) > 0) {
            char c;
            if (read(0, &c, 1) <= 0) break;
        }
        ENetEvent ev;
        if (enet_host_service(host, &ev, 1) <= 0) continue;
        // 0 keeps ENet's default limit; an unresponsive peer is dropped after 2 to 10 minutes, the
        // upper bound being the same as Patience.
        if (ev.type == ENET_EVENT_TYPE_CONNECT) enet_peer_timeout(ev.peer, 0, 120000, 600000);
        if (ev.type != ENET_EVENT_TYPE_RECEIVE) continue;
        // The size is read low byte first: 256 arrives as 00 01 and gives 1 << 8. A packet shorter
        // than 8 bytes leaves the upper bytes 0.
        std::size_t n = 0;
        for (int i = 0; i < 8 && i < static_cast<int>(ev.packet->dataLength); i++)
            n |= static_cast<std::size_t>(ev.packet->data[i]) << (8 * i);
        enet_packet_destroy(ev.packet);
        // ENet copies n bytes out of the buffer, so n must not pass its end.
        n = std::min(n, bytes.size());
        enet_peer_send(ev.peer, 0, enet_packet_create(bytes.data(), n, ENET_PACKET_FLAG_RELIABLE));
        enet_host_flush(host);
    }
    enet_host_destroy(host);
    return 0;
}
#endif

// A child process of this program in a serving mode; its port read from its output.
class Child {
public:
    // Returns once the child has printed its port, or with port still 0 if a pipe, the fork or the
    // start fails; callers test the port.
    explicit Child(const char* mode) {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            // The child must not keep the writing end of its own input, or it would never see that
            // input close.
            close(toChild[1]);
            close(fromChild[0]);
            execl("/proc/self/exe", "module_online_bench", mode, static_cast<char*>(nullptr));
            // Leaves without running the exit handlers or flushing the stdio buffers copied from
            // the parent.
            _exit(127);
        }
        close(toChild[0]);
        // With the parent's copy closed, a child that dies before printing ends the stream, and
        // fscanf returns instead of waiting forever.
        close(fromChild[1]);
        input = toChild[1];
        FILE* out = fdopen(fromChild[0], "r");
        unsigned value = 0;
        if (out && std::fscanf(out, "%u", &value) == 1) port = static_cast<KoUInt16>(value);
        // Nothing is read after the port, so a serving mode must print nothing more: a write to
        // the closed pipe would raise SIGPIPE.
        if (out) std::fclose(out);
    }
    ~Child() {
        if (input >= 0) close(input);  // the child's cue to end
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
    KoUInt16 port = 0;

private:
    pid_t pid = -1;
    // The writing end of the child's input. Nothing is written to it; closing it is the whole
    // message.
    int input = -1;
};

// The calling side over KoDP

class Caller : public KoDPP2PEngine {
public:
    Caller() : KoDPP2PEngine(0) {
        SetId("BENCH-CALLER-001", 16);
        Start();
    }
    // Stops the engine while the mutex, the condition variable and OnTransferDone still exist.
    ~Caller() override { Stop(); }

    // Counts finished transfers without matching them to requests, so Call must be used for one
    // request at a time.
    void OnTransferDone(KoDPTransBuffer* payload) override {
        std::lock_guard<std::mutex> g(m);
        lastSize = static_cast<KoData*>(static_cast<KoDPTransData*>(payload))->GetSize();
        done++;
        cv.notify_all();
    }
    // One request; true when its answer came. size gets the answer's bytes.
    bool Call(const std::vector<KoByte>& message, KoUInt16 port, KoInt64* size) {
        KoInt64 before;
        {
            // The count is taken before sending, so an answer that arrives before the wait begins
            // is not missed: 4 becomes 5, and 5 > 4 ends the wait at once. The lock is released
            // before the send because OnTransferDone needs it.
            std::lock_guard<std::mutex> g(m);
            before = done;
        }
        KoDPTransBuffer* payload = CreatePayload();
        static_cast<KoData*>(static_cast<KoDPTransData*>(payload))
            ->Set(message.data(), static_cast<KoInt64>(message.size()));
        KoByte address[128];
        KoDPPacket::MakeAddress(address, Loopback, port);
        payload->SetAddress(address);
        SendTransfer(payload);
        std::unique_lock<std::mutex> g(m);
        bool ok = cv.wait_for(g, Patience, [&] { return done > before; });
        *size = lastSize;
        return ok;
    }

private:
    std::mutex m;
    std::condition_variable cv;
    KoInt64 done = 0;
    KoInt64 lastSize = 0;
};

// Builds a 16-byte header, its first 8 bytes the request kind with the low byte first and the rest
// 0, followed by the serialized request. A null path is left out.
std::vector<KoByte> Request(const KoWChar* method, const KoWChar* path) {
    KotpRequest request;
    request.Set(u"method", method);
    if (path) request.Set(u"path", path);
    KoData* image = request.Serialize();
    std::vector<KoByte> message(16, 0);
    for (int i = 0; i < 8; i++)
        message[i] = static_cast<KoByte>(KotpEngine::RequestKind >> (8 * i));
    message.insert(message.end(), image->GetPointer(), image->GetPointer() + image->GetSize());
    KotpContext::Recycle(&image);
    return message;
}

// Sorts the caller's samples in place and takes the nearest rank: of 50 samples, p50 is index 25
// (24.5 + 0.5) and p99 is index 49 (48.51 + 0.5), the slowest. Without samples no counters are
// set.
void Percentiles(benchmark::State& state, std::vector<double>& us, KoInt64 bytes) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    auto at = [&](double q) {
        std::size_t i = static_cast<std::size_t>(q * static_cast<double>(us.size() - 1) + 0.5);
        return us[std::min(i, us.size() - 1)];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void KotpModule(benchmark::State& state, const KoWChar* method, const KoWChar* path) {
    // Started once for all runs in this process, on first use; a serving child starts its own in
    // ServeModule.
    static bool started = KorvaInit();
    (void)started;
    // Declared before the caller, so the caller is stopped first and the child is told to end
    // afterwards.
    Child child("--serve-module");
    if (child.port == 0) {
        state.SkipWithError("no module");
        return;
    }
    Caller caller;
    // Serialized once outside the loop, so the timings cover only the exchange.
    std::vector<KoByte> message = Request(method, path);
    std::vector<double> us;
    KoInt64 size = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (!caller.Call(message, child.port, &size)) {
            state.SkipWithError("no answer");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    Percentiles(state, us, size);
}

void KotpStatus(benchmark::State& state) { KotpModule(state, u"status", nullptr); }
void KotpGetFile(benchmark::State& state) { KotpModule(state, u"GetFile", u"file.bin"); }

#ifdef KORVA_HAVE_ENET
void EnetExchange(benchmark::State& state, std::size_t replyBytes) {
    static Enet enet;
    Child child("--serve-enet");
    if (child.port == 0) {
        state.SkipWithError("no ENet peer");
        return;
    }
    ENetHost* client = enet_host_create(nullptr, 1, 1, 0, 0);
    client->maximumPacketSize = 64u << 20;
    ENetAddress to{};
    enet_address_set_host(&to, "127.0.0.1");
    to.port = child.port;
    ENetPeer* peer = enet_host_connect(client, &to, 1, 0);
    // ENet has no thread of its own: the handshake advances only inside enet_host_service, hence
    // the loop.
    ENetEvent ev;
    while (peer->state != ENET_PEER_STATE_CONNECTED) enet_host_service(client, &ev, 1);
    enet_peer_timeout(peer, 0, 120000, 600000);
    KoByte request[64] = {};
    // Low byte first, as ServeEnet reads it; the other 56 bytes stay 0 and only give the request
    // its size.
    for (int i = 0; i < 8; i++) request[i] = static_cast<KoByte>(replyBytes >> (8 * i));
    std::vector<double> us;
    std::size_t got = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        enet_peer_send(peer, 0,
                       enet_packet_create(request, sizeof request, ENET_PACKET_FLAG_RELIABLE));
        enet_host_flush(client);
        bool answered = false;
        auto deadline = t0 + Patience;
        // Each pass waits at most 1 ms, so the deadline is checked even when nothing arrives;
        // events other than a received packet are passed over.
        while (!answered && Clock::now() < deadline)
            if (enet_host_service(client, &ev, 1) > 0 && ev.type == ENET_EVENT_TYPE_RECEIVE) {
                got = ev.packet->dataLength;
                enet_packet_destroy(ev.packet);
                answered = true;
            }
        if (!answered) {
            state.SkipWithError("no answer");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    // Tells the peer at once without waiting for a reply, as the host is destroyed next.
    enet_peer_disconnect_now(peer, 0);
    enet_host_destroy(client);
    Percentiles(state, us, static_cast<KoInt64>(got));
}

// As many bytes as the module's "status" answer carries (about 200), and the file.
void EnetStatusSized(benchmark::State& state) { EnetExchange(state, 256); }
void EnetFileSized(benchmark::State& state) { EnetExchange(state, FileSize); }
#endif

}  // namespace

// Real time, because the work in the child and the waiting do not show in this process's CPU time.
// The iterations are fixed, so the number of samples behind the percentiles is known.
BENCHMARK(KotpStatus)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(KotpGetFile)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);
#ifdef KORVA_HAVE_ENET
// With 2000 samples p99 is index 1979, so 20 slower ones lie above it.
BENCHMARK(EnetStatusSized)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2000);
BENCHMARK(EnetFileSized)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(200);
#endif

int main(int argc, char** argv) {
    // The serving modes must be taken before the benchmarks are set up: a child that went on would
    // run them itself and start children of its own.
    if (argc > 1 && std::strcmp(argv[1], "--serve-module") == 0) return ServeModule();
#ifdef KORVA_HAVE_ENET
    if (argc > 1 && std::strcmp(argv[1], "--serve-enet") == 0) return ServeEnet();
#endif
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
