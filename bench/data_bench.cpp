// Large buffers built again, as a steady workload builds them: a KoData of 16 MiB and of
// 50 MiB filled in 4 KiB appends and dropped, round after round, beside std::string doing
// the same. The counter "faults_per_round" is the fresh pages a round took from the system;
// "resident_over_start_MiB", after the last row, what the process still holds a moment later.
// Data/Recycle: a typed value made and given back as a plain KoData, which looks its pool up
// by type.
//
//   build/bench/bench/data_bench

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_figures.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_data_factory.h"
#include "korva/core/ko_data_value.h"
#include "korva/korva.h"

namespace {

using benchsupport::Faults;
using benchsupport::ResidentMiB;

const std::vector<char> piece(4096, 'k');

template <class Build>
void Rounds(benchmark::State& state, Build build) {
    const auto pieces = static_cast<int>(state.range(0) << 20) / 4096;
    build(pieces);  // the first round takes its pages; the figure is the rounds after it
    long faults = Faults();
    for (auto _ : state) build(pieces);
    state.counters["faults_per_round"] =
        static_cast<double>(Faults() - faults) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.range(0) << 20) * state.iterations());
}

void BuiltAgainKorva(benchmark::State& state) {
    Rounds(state, [](int pieces) {
        KoData d;
        for (int i = 0; i < pieces; i++) d.Append(piece.data(), 4096);
        benchmark::DoNotOptimize(d.GetPointer());
    });
}

void BuiltAgainStd(benchmark::State& state) {
    Rounds(state, [](int pieces) {
        std::string d;
        for (int i = 0; i < pieces; i++) d.append(piece.data(), 4096);
        benchmark::DoNotOptimize(d.data());
    });
}

template <class Make>
void MadeAndGivenBack(benchmark::State& state, Make make) {
    for (auto _ : state) {
        KoData* d = make();
        benchmark::DoNotOptimize(d);
        KoDataFactory::Recycle(&d);
    }
}

void RecycleBool(benchmark::State& state) {
    MadeAndGivenBack(state, [] { return KoDataFactory::CreateBool(true); });
}

void RecycleInt64(benchmark::State& state) {
    MadeAndGivenBack(state, [] { return KoDataFactory::CreateInt64(42); });
}

}  // namespace

BENCHMARK(RecycleBool)->Name("Data/Recycle/KoDataBool");
BENCHMARK(RecycleInt64)->Name("Data/Recycle/KoDataInt64");
BENCHMARK(BuiltAgainKorva)
    ->Name("Data/BuiltAgain/korva")
    ->Arg(16)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BuiltAgainStd)
    ->Name("Data/BuiltAgain/std::string")
    ->Arg(16)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    if (!KorvaInit()) {
        std::fprintf(stderr, "KorvaInit failed\n");
        return 1;
    }
    double start = ResidentMiB();
    benchmark::Initialize(&argc, argv);
    int rc = benchmark::ReportUnrecognizedArguments(argc, argv) ? 1 : 0;
    if (rc == 0) benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Kept pages go back once unused for about a second.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("resident_over_start_MiB once idle: %.1f\n", ResidentMiB() - start);
    KorvaDispose();
    return rc;
}
