// Pipelined requests taken from a server connection's record: the cost per request of
// 500, 5,000 and 50,000 minimal requests sent back to back, read as the server reads them
// (pieces of its receive buffer's size) and each handed out and given back. The figure per
// request stays flat as the count grows when no request copies the bytes behind it. Then
// requests with bodies of 64 KiB, 1 MiB and 15 MiB, a connection each or all on one: the
// time per request, and the resident memory grown once they are done (the pages the heap
// keeps for the next large block included) and once the process has been idle a moment.
//
//   build/bench/bench/http_connect_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "bench/process_figures.h"
#include "korva/korva.h"
#include "korva/net/ko_http_connect.h"
#include "korva/net/ko_http_factory.h"
#include "korva/net/ko_http_request.h"

namespace {

using benchsupport::ResidentMiB;

void PipelinedRequests(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    std::string all;
    for (int i = 0; i < count; i++) all += "GET /" + std::to_string(i % 1000) + " HTTP/1.1\r\n\r\n";
    const auto read = static_cast<std::size_t>(KoHttpConnect::ReceiveBufferSize);
    KoInt64 taken = 0;
    for (auto _ : state) {
        KoHttpConnect* c = KoHttpFactory::CreateConnect();
        for (std::size_t at = 0; at < all.size(); at += read) {
            std::size_t n = std::min(read, all.size() - at);
            KoHttpRequest* r = nullptr;
            c->AppendRequestData(all.data() + at, static_cast<KoInt64>(at), static_cast<KoInt64>(n),
                                 &r);
            while (r) {
                taken++;
                c->Recycle(&r);
                c->AppendRequestData(nullptr, 0, 0, &r);
            }
        }
        KoHttpFactory::Recycle(&c);
    }
    if (taken != static_cast<KoInt64>(count) * static_cast<KoInt64>(state.iterations()))
        state.SkipWithError("not every request was handed out");
    state.SetItemsProcessed(taken);
    state.SetBytesProcessed(static_cast<std::int64_t>(all.size()) * state.iterations());
}
BENCHMARK(PipelinedRequests)->Arg(500)->Arg(5000)->Arg(50000)->Unit(benchmark::kMicrosecond);

double startResident = 0;  // once the library has started

// The bodies, made before the resident figure's start: 'b' bytes for the largest.
std::string bodyBytes;

// Requests with a body of the given size, read a server read at a time, handed out and
// given back: each on a record fresh from the pool that goes back after it (a connection
// per request), or all on one record (one connection). A record goes back to the pool with
// buffers of ordinary size, so the first kind pays fresh pages for a large body where the
// second reuses its buffers; the counter shows what stays resident once they are done.
void LargeBody(benchmark::State& state) {
    const auto body = static_cast<std::size_t>(state.range(0));
    const bool oneConnection = state.range(1) != 0;
    // The head and the body's start, then the rest of the body straight from bodyBytes.
    std::string first = "POST /up HTTP/1.1\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n";
    const std::size_t head = first.size(), total = head + body;
    const auto read = static_cast<std::size_t>(KoHttpConnect::ReceiveBufferSize);
    first.append(bodyBytes, 0, std::min(body, read - head));
    KoHttpConnect* c = oneConnection ? KoHttpFactory::CreateConnect() : nullptr;
    KoInt64 offset = 0;
    for (auto _ : state) {
        if (!oneConnection) {
            c = KoHttpFactory::CreateConnect();
            offset = 0;
        }
        KoHttpRequest* r = nullptr;
        for (std::size_t at = 0; at < total; at += read) {
            std::size_t n = std::min(read, total - at);
            const char* bytes = at == 0 ? first.data() : bodyBytes.data() + (at - head);
            c->AppendRequestData(bytes, offset + static_cast<KoInt64>(at), static_cast<KoInt64>(n),
                                 &r);
        }
        offset += static_cast<KoInt64>(total);
        if (!r) {
            state.SkipWithError("the request was not handed out");
            break;
        }
        c->Recycle(&r);
        if (!oneConnection) KoHttpFactory::Recycle(&c);
    }
    if (c) KoHttpFactory::Recycle(&c);
    state.SetBytesProcessed(static_cast<std::int64_t>(total) * state.iterations());
    state.counters["resident_over_start_MiB"] = ResidentMiB() - startResident;
}
BENCHMARK(LargeBody)
    ->ArgsProduct({{64 << 10, 1 << 20, 15 << 20}, {0, 1}})
    ->ArgNames({"body", "one_connection"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (!KorvaInit()) {
        std::fprintf(stderr, "KorvaInit failed\n");
        return 1;
    }
    bodyBytes.assign(15 << 20, 'b');
    startResident = ResidentMiB();
    benchmark::Initialize(&argc, argv);
    int rc = benchmark::ReportUnrecognizedArguments(argc, argv) ? 1 : 0;
    if (rc == 0) benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The heap keeps freed pages for about a second after their last use.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("resident_over_start_MiB once idle: %.1f\n", ResidentMiB() - startResident);
    KorvaDispose();
    return rc;
}
