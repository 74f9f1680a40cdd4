// Collections grown one value at a time: n pushes for n = 10^3 .. 10^6, onto a string
// collection (the same string each time, as pointers are all it stores) and onto a plain
// value collection. Growth is amortised constant when ns_per_push stays flat across n.
// The last member of a linked list of n members by its index, which is found from the
// nearer end: flat across n.
//
//   build/bench/bench/collection_bench --benchmark_filter=Push
//   build/bench/bench/collection_bench --benchmark_filter=LastByIndex

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "bench/korva_bench_main.h"
#include "korva/core/ko_collection.h"
#include "korva/core/ko_container.h"
#include "korva/core/ko_object_collection.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/korva.h"

namespace {

void PerPush(benchmark::State& state, KoInt64 n) {
    state.counters["ns_per_push"] =
        benchmark::Counter(static_cast<double>(state.iterations() * n),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void StringCollectionPush(benchmark::State& state) {
    KoInt64 n = state.range(0);
    KoString* text = KoStringFactory::CreateString("value");
    for (auto _ : state) {
        KoStringCollection* c = KoStringFactory::CreateStringCollection();
        for (KoInt64 i = 0; i < n; i++) c->Push(text);
        benchmark::DoNotOptimize(c->Count());
        // The collection holds one string n times: empty it before it goes back, so that
        // the string is given back once, below.
        while (c->Count() > 0) c->Pop();
        KoStringFactory::Recycle(&c);
    }
    KoStringFactory::Recycle(&text);
    PerPush(state, n);
}

void ValueCollectionPush(benchmark::State& state) {
    KoInt64 n = state.range(0);
    for (auto _ : state) {
        KoCollection c;
        for (KoInt64 i = 0; i < n; i++) c.Push(static_cast<KoUInt64>(i));
        benchmark::DoNotOptimize(c.Count());
    }
    PerPush(state, n);
}

void ContainerLastByIndex(benchmark::State& state) {
    KoInt64 n = state.range(0);
    auto members = std::make_unique<KoObject[]>(static_cast<size_t>(n));
    KoContainer list;
    for (KoInt64 i = 0; i < n; i++) list.Push(&members[static_cast<size_t>(i)]);
    for (auto _ : state) benchmark::DoNotOptimize(list.GetElement(n - 1));
    while (list.DeQueue()) {
    }
}

BENCHMARK(StringCollectionPush)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(ValueCollectionPush)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(ContainerLastByIndex)->RangeMultiplier(10)->Range(1000, 1000000);

}  // namespace

int main(int argc, char** argv) { return RunKorvaBenchmarks(argc, argv); }
