// Local time read by the library from a zone file: a new thread's first local time, which
// reads the zone TZ names; the zone file read again after it was replaced; the reading
// alone; and a file named as the zone that is no zone file, 64 MiB and sparse (its header
// tells at once).
//
//   build/bench/bench/time_zone_bench

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/korva_bench_main.h"
#include "korva/korva.h"
#include "korva/os/os_system.h"
#include "korva/os/os_time_zone.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t November = 1700000000;

// A folder of its own with copies of two zone files, removed at the end.
class Folder {
public:
    Folder() {
        char name[] = "/tmp/korva_zone_bench_XXXXXX";
        path = mkdtemp(name) ? name : "";
        for (const char* zone : {"Europe/Berlin", "America/New_York"})
            fs::copy_file(fs::path("/usr/share/zoneinfo") / zone,
                          fs::path(path) / fs::path(zone).filename());
    }
    ~Folder() { fs::remove_all(path); }
    std::string path;
};

void UseZone(const std::string& tz) {
    setenv("TZ", tz.c_str(), 1);
    tzset();
}

void FirstLocalTime(benchmark::State& state, const std::string& tz) {
    UseZone(tz);
    for (auto _ : state)
        std::thread([] {
            benchmark::DoNotOptimize(korva::os::LocalOffsetSeconds(November));
        }).join();
}

void FirstLocalTimeNamed(benchmark::State& state) { FirstLocalTime(state, "Europe/Berlin"); }

void FirstLocalTimeOfAPath(benchmark::State& state) {
    Folder folder;
    FirstLocalTime(state, folder.path + "/Berlin");
}

// The file TZ names is replaced by the other zone each round, then read again.
void ReadAgainReplaced(benchmark::State& state) {
    Folder folder;
    const std::string zone = folder.path + "/zone", next = folder.path + "/next";
    const std::string copies[] = {folder.path + "/Berlin", folder.path + "/New_York"};
    int round = 0;
    for (auto _ : state) {
        link(copies[round++ % 2].c_str(), next.c_str());
        rename(next.c_str(), zone.c_str());
        benchmark::DoNotOptimize(korva::os::zone::Load(zone.c_str()));
    }
}

void LoadNamed(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(korva::os::zone::Load("Europe/Berlin"));
}

void NoZoneFile(benchmark::State& state) {
    Folder folder;
    const std::string none = folder.path + "/none";
    std::fclose(std::fopen(none.c_str(), "w"));
    fs::resize_file(none, std::uintmax_t{64} << 20);
    for (auto _ : state) benchmark::DoNotOptimize(korva::os::zone::Load(none.c_str()));
}

}  // namespace

BENCHMARK(FirstLocalTimeNamed)->Name("Zone/FirstLocalTime/named");
BENCHMARK(FirstLocalTimeOfAPath)->Name("Zone/FirstLocalTime/path");
BENCHMARK(ReadAgainReplaced)->Name("Zone/ReadAgain/replaced");
BENCHMARK(LoadNamed)->Name("Zone/Load/named");
BENCHMARK(NoZoneFile)->Name("Zone/Load/NoZoneFile64MiB")->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) { return RunKorvaBenchmarks(argc, argv); }
