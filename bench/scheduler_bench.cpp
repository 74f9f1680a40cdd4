// The scheduler's and the tasks' lock paths, which every process runs: a task listed and
// taken off again, and a task's execution time moved and read, on a scheduler without a
// thread; the share of a core that 2,000 tasks due every millisecond take for 3 s; and
// 400,000 schedulers made, then deleted (the deletion's time must grow with their number,
// not its square).
//
//   build/bench/bench/scheduler_bench --benchmark_filter=Pair --benchmark_repetitions=5
//   build/bench/bench/scheduler_bench --benchmark_filter='Share|Delete'

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/korva_bench_main.h"
#include "korva/korva.h"
#include "korva/services/ko_task_scheduler.h"

namespace {

double Seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void AddRemovePair(benchmark::State& state) {
    KoTaskScheduler s;
    KoTask t;
    for (auto _ : state) {
        s.AddTask(&t);
        s.RemoveTask(&t);
    }
}

void ExecTimePair(benchmark::State& state) {
    KoTaskScheduler s;
    KoTask t;
    s.AddTask(&t);
    KoInt64 at = 63000000000000;
    for (auto _ : state) {
        t.SetExecTime(at++);
        benchmark::DoNotOptimize(t.GetExecTimestamp());
    }
    s.RemoveTask(&t);
}

// The process's CPU time over the wall time while the scheduler runs: the share of one core.
void ManyTasksCoreShare(benchmark::State& state) {
    const int many = static_cast<int>(state.range(0));
    std::vector<KoTask> tasks(static_cast<std::size_t>(many));
    KoTaskScheduler s;
    for (KoTask& t : tasks) {
        t.SetInterval(1);
        s.AddTask(&t);
    }
    s.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past the first passes
    double share = 0;
    for (auto _ : state) {
        double cpu = Seconds(CLOCK_PROCESS_CPUTIME_ID), wall = Seconds(CLOCK_MONOTONIC);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        share = (Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu) / (Seconds(CLOCK_MONOTONIC) - wall);
    }
    s.Stop();
    while (!(s.GetStatus() & TaskSchedulerDispose))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (KoTask& t : tasks) s.RemoveTask(&t);
    state.counters["core_share"] = share;
}

void MakeThenDelete(benchmark::State& state) {
    const std::size_t many = static_cast<std::size_t>(state.range(0));
    std::vector<KoTaskScheduler*> made(many);
    double makeSeconds = 0, deleteSeconds = 0;
    for (auto _ : state) {
        double start = Seconds(CLOCK_MONOTONIC);
        for (auto& s : made) s = new KoTaskScheduler();
        double between = Seconds(CLOCK_MONOTONIC);
        for (auto* s : made) delete s;
        double end = Seconds(CLOCK_MONOTONIC);
        makeSeconds = between - start;
        deleteSeconds = end - between;
    }
    state.counters["make_s"] = makeSeconds;
    state.counters["delete_s"] = deleteSeconds;
}

BENCHMARK(AddRemovePair);
BENCHMARK(ExecTimePair);
BENCHMARK(ManyTasksCoreShare)->Arg(2000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(MakeThenDelete)->Arg(400000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return RunKorvaBenchmarks(argc, argv); }
