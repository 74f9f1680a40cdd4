// The API library's idle vehicles, as a host has them: 1, 4 and 16 vehicles through
// libKIVRAAPI.so, each connected to a simulator program of its own (other processes, so this
// process's CPU is the vehicles'), with their windows (headless without a display), then left
// alone for 5 s:
// - "cpu_percent_per_vehicle": the process's CPU over those 5 s as a share of one core,
//   divided by the vehicles;
// - "rss_kib_per_vehicle": the resident memory the vehicles added, divided by them;
// - "rss_growth_kib": what the resident memory grew during the idle 5 s (flat: about 0).
// Beside them, the library's own steps around a vehicle without a device: a call on a handle
// (a plain function and a member), a handle made and recycled, a Dispose and Init again.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/kivraapi.h"
#include "bench/simulator_program.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using benchsupport::ProcessCpuSeconds;
using benchsupport::SimulatorProgram;

double ResidentKiB() {
    std::ifstream statm("/proc/self/statm");
    double size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
}

void IdleVehicles(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<std::unique_ptr<SimulatorProgram>> sims;
    std::string ports;
    for (std::size_t i = 0; i < n; i++) {
        sims.push_back(std::make_unique<SimulatorProgram>());
        if (sims.back()->path.empty()) return state.SkipWithError("no simulator");
        ports += (ports.empty() ? "" : ":") + sims.back()->path;
    }
    setenv("KORVA_SERIAL_PORTS", ports.c_str(), 1);
    KIVRAAP_Init();
    const double before = ResidentKiB();
    std::vector<TD7API*> vehicles;
    std::vector<std::thread> starts;
    for (std::size_t i = 0; i < n; i++) vehicles.push_back(TD7_Create());
    for (TD7API* h : vehicles) starts.emplace_back([h] { TD7_Start(h); });
    for (auto& t : starts) t.join();
    for (TD7API* h : vehicles)
        if (!TD7_IsDeviceConnected(h)) state.SkipWithError("a vehicle did not connect");
    std::this_thread::sleep_for(2s);  // past the waiting screen
    double percent = 0, added = 0, growth = 0;
    for (auto _ : state) {
        added = ResidentKiB() - before;
        const double cpu = ProcessCpuSeconds();
        const auto start = Clock::now();
        std::this_thread::sleep_for(5s);
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        percent = (ProcessCpuSeconds() - cpu) / wall * 100.0;
        growth = ResidentKiB() - before - added;
    }
    state.counters["cpu_percent_per_vehicle"] = percent / static_cast<double>(n);
    state.counters["rss_kib_per_vehicle"] = added / static_cast<double>(n);
    state.counters["rss_growth_kib"] = growth;
    for (TD7API* h : vehicles) {
        TD7_Stop(h);
        TD7_Recycle(h);
    }
    KIVRAAP_Dispose();
}

// The library started, with one vehicle that never looks for a device.
struct Library {
    Library() {
        unsetenv("KORVA_SERIAL_PORTS");
        KIVRAAP_Init();
        vehicle = TD7_Create();
    }
    ~Library() {
        TD7_Recycle(vehicle);
        KIVRAAP_Dispose();
    }
    TD7API* vehicle;
};

void CallOnAHandle(benchmark::State& state) {
    Library library;
    for (auto _ : state) benchmark::DoNotOptimize(TD7_GetGear(library.vehicle));
}

void MemberCallOnAHandle(benchmark::State& state) {
    Library library;
    for (auto _ : state) benchmark::DoNotOptimize(library.vehicle->GetGear());
}

void CreateAndRecycle(benchmark::State& state) {
    Library library;
    for (auto _ : state) TD7_Recycle(TD7_Create());
}

void DisposeAndInit(benchmark::State& state) {
    Library library;
    for (auto _ : state) {
        KIVRAAP_Dispose();
        KIVRAAP_Init();
    }
}

}  // namespace

BENCHMARK(CallOnAHandle);
BENCHMARK(MemberCallOnAHandle);
BENCHMARK(CreateAndRecycle)->Unit(benchmark::kMicrosecond);
BENCHMARK(DisposeAndInit)->Unit(benchmark::kMicrosecond);
BENCHMARK(IdleVehicles)
    ->ArgName("vehicles")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
