// Pipelined requests taken from a server connection's record: the cost per request of
// 500, 5,000 and 50,000 minimal requests sent back to back, read as the server reads them
// (pieces of its receive buffer's size) and each handed out and given back. The figure per
// request stays flat as the count grows when no request copies the bytes behind it.
//
//   build/bench/bench/http_connect_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "korva/korva.h"
#include "korva/net/ko_http_connect.h"
#include "korva/net/ko_http_factory.h"
#include "korva/net/ko_http_request.h"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
    if (!KorvaInit()) {
        std::fprintf(stderr, "KorvaInit failed\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    int rc = benchmark::ReportUnrecognizedArguments(argc, argv) ? 1 : 0;
    if (rc == 0) benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    KorvaDispose();
    return rc;
}
