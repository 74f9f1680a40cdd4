// A fork's cost with the library's fork steps in place: the fork, the child's _exit and the
// parent's wait for it, on one thread.
//
//   build/bench/bench/fork_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/korva_bench_main.h"
#include "korva/core/ko_math.h"
#include "korva/korva.h"
#include "korva/services/ko_thread.h"

namespace {

void ForkExitWait(benchmark::State& state) {
    // Parts whose steps a fork runs beside those listed at load.
    KoThread::IsThreadsAbort();
    KoMath::Sin(0.5f);
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) _exit(0);
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) {
            state.SkipWithError("fork failed");
            break;
        }
    }
}

BENCHMARK(ForkExitWait)->Name("Fork/ExitWait")->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return RunKorvaBenchmarks(argc, argv); }
