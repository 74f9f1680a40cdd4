// Serial link: device function calls over the simulator, made directly and through the
// link's call queue, beside the floor of the same bytes sent as raw one-byte round trips on
// a plain descriptor; and the CPU a connected, idle link costs.
//
// Counters: calls/s and us/call of the link and of the floor (floor_*); bytes/call is what
// one call exchanges; vs_floor is the link's time per call over the floor's.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/korva.h"
#include "korva/services/serial/ko_serial_device.h"
#include "tools/pvsim/generic_module.h"
#include "tools/pvsim/pvsim.h"

namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<pvsim::GenericModule> Module() {
    return std::make_unique<pvsim::GenericModule>(
        "PV-TD7A1", std::vector<pvsim::NamedValue>{{"EnginePower", 12.5f}, {"Signal", -3.0f}},
        std::vector<pvsim::NamedValue>{{"Direction", 1.0f, 2.0f, 2}, {"Switch", 0.0f}});
}

// A simulator answering every byte after the given turnaround.
std::unique_ptr<pvsim::Simulator> Sim(int64_t turnaroundMs) {
    auto sim = std::make_unique<pvsim::Simulator>(Module());
    pvsim::Faults faults;
    faults.delay = std::chrono::milliseconds(turnaroundMs);
    sim->SetFaults(faults);
    return sim;
}

// The call every link benchmark makes: a value read with a 4-byte index and a full result,
// as a polling host makes it.
void Call(KoSerialDevice& device) {
    KoSerialDeviceBuffer ret;
    device.FunExec(KoSerialFunctionCode::GetAPValue, static_cast<KoInt32>(0), &ret);
    benchmark::DoNotOptimize(ret);
}

// The bytes the host sends for one call, read once from the simulator's transcript; the
// floor sends the very same bytes, so the device does the same work on both sides.
const std::vector<uint8_t>& CallBytes() {
    static const std::vector<uint8_t> bytes = [] {
        pvsim::Simulator sim(Module());
        KoSerialDevice device;
        KoString path(sim.Path().c_str());
        device.Connect(&path, 115200);
        sim.ClearTranscript();
        Call(device);
        std::vector<uint8_t> sent;
        for (const auto& e : sim.Transcript())
            if (e.direction == pvsim::Direction::In) sent.push_back(e.value);
        return sent;
    }();
    return bytes;
}

// The transcript grows with every byte; clearing it now and then keeps its memory flat
// without timing a reallocation on one side only.
constexpr int64_t ClearEvery = 256;

// The floor's side of the same pty: a second, raw and blocking descriptor on it, no korva.
// The two sides take turns, never overlap, so each answer reaches the side that asked.
class RawPort {
public:
    explicit RawPort(const std::string& path)
        : fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (fd < 0) return;
        termios tio{};
        tcgetattr(fd, &tio);
        cfmakeraw(&tio);
        cfsetispeed(&tio, B115200);
        cfsetospeed(&tio, B115200);
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 20;  // a lost answer ends the run after 2 s instead of hanging it
        tcsetattr(fd, TCSANOW, &tio);
    }
    ~RawPort() {
        if (fd >= 0) close(fd);
    }
    bool IsOpen() const { return fd >= 0; }
    // One byte out, its one answer in, for every byte of a call.
    bool RoundTrips(const std::vector<uint8_t>& bytes) {
        bool ok = true;
        for (uint8_t b : bytes) {
            uint8_t answer;
            if (write(fd, &b, 1) != 1 || read(fd, &answer, 1) != 1) ok = false;
        }
        return ok;
    }

private:
    int fd;
};

// Each iteration makes one link call and, right after it on the same pty, the floor's raw
// round trips of the same bytes; pairing them keeps a busy machine's drift out of the ratio.
// The benchmark's time is the link's (manual time).
void SerialLink(benchmark::State& state, bool queued) {
    const int64_t turnaround = state.range(0);
    const std::vector<uint8_t>& bytes = CallBytes();
    auto sim = Sim(turnaround);
    KoSerialDevice device;
    KoString path(sim->Path().c_str());
    try {
        device.Connect(&path, 115200);
    } catch (KoException* e) {
        KoExceptionFactory::Recycle(&e);
        return state.SkipWithError("cannot connect");
    }
    device.queuedMode = queued;
    RawPort raw(sim->Path());
    if (!raw.IsOpen()) return state.SkipWithError("cannot open the pty");

    bool failed = false;
    int64_t n = 0;
    Clock::duration linkTime{}, floorTime{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        try {
            Call(device);
        } catch (KoException* e) {
            KoExceptionFactory::Recycle(&e);
            failed = true;
        }
        auto t1 = Clock::now();
        if (!raw.RoundTrips(bytes)) failed = true;
        auto t2 = Clock::now();
        linkTime += t1 - t0;
        floorTime += t2 - t1;
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        if (++n % ClearEvery == 0) sim->ClearTranscript();
    }
    if (failed) return state.SkipWithError("a call or round trip failed");
    auto calls = static_cast<double>(state.iterations());
    double linkUs = std::chrono::duration<double, std::micro>(linkTime).count() / calls;
    double floorUs = std::chrono::duration<double, std::micro>(floorTime).count() / calls;
    state.counters["calls/s"] = 1e6 / linkUs;
    state.counters["us/call"] = linkUs;
    state.counters["floor_calls/s"] = 1e6 / floorUs;
    state.counters["floor_us/call"] = floorUs;
    state.counters["bytes/call"] = static_cast<double>(bytes.size());
    state.counters["vs_floor"] = linkUs / floorUs;
}

void SerialLinkDirect(benchmark::State& state) { SerialLink(state, false); }
void SerialLinkQueued(benchmark::State& state) { SerialLink(state, true); }

// Idle cost

std::set<std::string> Threads() {
    std::set<std::string> out;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* d = readdir(dir))
            if (d->d_name[0] != '.') out.insert(d->d_name);
        closedir(dir);
    }
    return out;
}

// CPU time of one thread in nanoseconds, and how often it went to sleep.
struct ThreadUse {
    double cpuNs = 0;
    double sleeps = 0;
};

ThreadUse Use(const std::string& tid) {
    ThreadUse use;
    std::ifstream sched("/proc/self/task/" + tid + "/schedstat");
    sched >> use.cpuNs;
    std::ifstream status("/proc/self/task/" + tid + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            use.sleeps = std::stod(line.substr(line.find(':') + 1));
    return use;
}

double ProcessCpuMs() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(ru.ru_utime) + ms(ru.ru_stime);
}

// Process CPU over an idle window, in ms per second; also the link's own threads.
struct Idle {
    double processMsPerS = 0;
    double linkMsPerS = 0;
    double linkWakeupsPerS = 0;
};

Idle MeasureIdle(const std::set<std::string>& linkThreads, std::chrono::milliseconds window) {
    auto sum = [&] {
        ThreadUse total;
        for (const std::string& tid : linkThreads) {
            ThreadUse u = Use(tid);
            total.cpuNs += u.cpuNs;
            total.sleeps += u.sleeps;
        }
        return total;
    };
    ThreadUse before = sum();
    double cpuBefore = ProcessCpuMs();
    auto start = Clock::now();
    std::this_thread::sleep_for(window);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double cpuAfter = ProcessCpuMs();
    ThreadUse after = sum();
    return {(cpuAfter - cpuBefore) / seconds, (after.cpuNs - before.cpuNs) / 1e6 / seconds,
            (after.sleeps - before.sleeps) / seconds};
}

// A connected device with its queue worker, left alone for 2 s; beside it the simulator
// alone, whose own poll loop is part of the process figure.
void SerialIdleLink(benchmark::State& state) {
    constexpr std::chrono::milliseconds Window{2000};
    for (auto _ : state) {
        auto sim = Sim(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Idle simOnly = MeasureIdle({}, Window);

        std::set<std::string> before = Threads();
        KoSerialDevice device;
        KoString path(sim->Path().c_str());
        device.Connect(&path, 115200);
        device.queuedMode = true;
        Call(device);  // the worker has run once and is back to waiting
        std::set<std::string> linkThreads;
        for (const std::string& tid : Threads())
            if (!before.count(tid)) linkThreads.insert(tid);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Idle link = MeasureIdle(linkThreads, Window);

        state.counters["idle_cpu_ms/s"] = link.processMsPerS;
        state.counters["sim_only_cpu_ms/s"] = simOnly.processMsPerS;
        state.counters["link_threads"] = static_cast<double>(linkThreads.size());
        state.counters["link_cpu_ms/s"] = link.linkMsPerS;
        state.counters["link_wakeups/s"] = link.linkWakeupsPerS;
    }
}

}  // namespace

BENCHMARK(SerialLinkDirect)->ArgName("turnaround_ms")->Arg(0)->Arg(1)->UseManualTime()->MinTime(2.0);
BENCHMARK(SerialLinkQueued)->ArgName("turnaround_ms")->Arg(0)->Arg(1)->UseManualTime()->MinTime(2.0);
BENCHMARK(SerialIdleLink)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    KorvaInit();
    benchmark::RunSpecifiedBenchmarks();
    KorvaDispose();
    benchmark::Shutdown();
    return 0;
}
