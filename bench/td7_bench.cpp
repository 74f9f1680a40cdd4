// The vehicle console program's figures, each on real parts:
// - control latency: from an HTTP "/SetSwitch" on a kept-alive connection (and from a scripted
//   joystick's move, through the application's mapping) to the first byte of the device call
//   the simulator receives ("first_p50_us", "first_p99_us") and to the end of that call's
//   parameters, when the device has the whole value ("call_p50_us", "call_p99_us"); the
//   simulator runs in this process on a pty, in sync and in poll mode;
// - the render loop: the application's frame (mouse steering, dashboard, presenting the
//   window; an X11 window under Xvfb when there is a display, else headless) as fast as it
//   goes: "fps" and the thread's CPU per frame ("cpu_us_per_frame");
// - an idle vehicle: connected to the simulator program (another process) and left alone for
//   5 s: the process's CPU as a share of one core ("cpu_percent").
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/simulator_program.h"
#include "console/app/pv_td7.h"
#include "console/gui/ko_gui.h"
#include "console/gui/ko_joystick_backend.h"
#include "console/gui/ko_window_backend.h"
#include "console/gui/scripted/ko_scripted_joystick_backend.h"
#include "console/vehicle/td7.h"
#include "console/vehicle/td7_server.h"
#include "tools/pvsim/pvsim.h"
#include "tools/pvsim/td7_module.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::unique_ptr<pvsim::Simulator> Device(bool sync) {
    pvsim::Td7Options o;
    o.sync = sync;
    auto sim = std::make_unique<pvsim::Simulator>(std::make_unique<pvsim::Td7Module>(o));
    setenv("KORVA_SERIAL_PORTS", sim->Path().c_str(), 1);
    return sim;
}

bool WaitFor(const std::function<bool()>& f, std::chrono::seconds patience = 60s) {
    auto end = Clock::now() + patience;
    while (!f()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The application's scene: a working directory of its own, headless unless a display is
// there, scripted joysticks; afterwards everything back as it was. Deleting an application
// ends every thread of the process (the toolkit's abort), so the toolkit starts anew.
class AppScene {
public:
    AppScene(const char* name, bool headless) {
        dir = std::filesystem::temp_directory_path() / (name + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        previous = std::filesystem::current_path();
        std::filesystem::current_path(dir);
        if (headless) setenv("KIVRA_HEADLESS", "1", 1);
        korva::gui::InstallJoystickBackend(&script);
    }
    ~AppScene() {
        KoGuiDispose();
        KoGuiInit();
        korva::gui::InstallJoystickBackend(nullptr);
        unsetenv("KIVRA_HEADLESS");
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(dir);
    }
    korva::gui::ScriptedJoystickBackend script;

private:
    std::filesystem::path dir, previous;
};

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Times of one control change at the device: its first byte and the end of its call.
struct Arrival {
    double firstUs = 0, callUs = 0;
};

// After a change went out at `sent`: when the simulator got its first byte and the call that
// carries the value (a "Switch" or "Sync" write; the call log was cleared before).
Arrival Measure(pvsim::Simulator& sim, Clock::time_point sent) {
    Arrival a;
    sim.WaitForTranscript(1, 30s);
    a.firstUs = std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
    pvsim::Clock::time_point at{};
    sim.WaitUntil(
        [&](pvsim::Device& d) {
            for (const auto& c : d.Calls())
                if (c.id == pvsim::function::SetCPValue &&
                    (c.name == "Switch" || c.name == "Sync")) {
                    at = c.time;
                    return true;
                }
            return false;
        },
        30s);
    a.callUs = std::chrono::duration<double, std::micro>(at - sent).count();
    return a;
}

void Report(benchmark::State& state, const std::vector<Arrival>& all) {
    std::vector<double> first, call;
    for (const Arrival& a : all) {
        first.push_back(a.firstUs);
        call.push_back(a.callUs);
    }
    state.counters["first_p50_us"] = Percentile(first, 0.50);
    state.counters["first_p99_us"] = Percentile(first, 0.99);
    state.counters["call_p50_us"] = Percentile(call, 0.50);
    state.counters["call_p99_us"] = Percentile(call, 0.99);
}

// A kept-alive HTTP client on 127.0.0.1.
class Client {
public:
    explicit Client(KoUInt16 port) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~Client() { close(fd); }
    void Send(const std::string& target) {
        std::string r = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        send(fd, r.data(), r.size(), MSG_NOSIGNAL);
    }
    // Reads one whole reply (its head and the Content-Length body).
    void Receive() {
        std::string got;
        char b[2048];
        for (;;) {
            std::size_t end = got.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::size_t at = got.find("Content-Length: ");
                std::size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
                if (got.size() >= end + 4 + length) return;
            }
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0) return;
            ssize_t n = recv(fd, b, sizeof b, 0);
            if (n <= 0) return;
            got.append(b, static_cast<std::size_t>(n));
        }
    }

private:
    int fd = -1;
};

void HttpToDevice(benchmark::State& state) {
    const bool sync = state.range(0) != 0;
    auto sim = Device(sync);
    TD7 vehicle;
    vehicle.Checksum(0);  // as the program's vehicle
    vehicle.Start();
    if (!WaitFor([&] { return vehicle.IsLinkReady(); })) return state.SkipWithError("no link");
    vehicle.SetGear(1);
    TD7Server server(&vehicle, 0);
    server.Start();
    Client client(server.GetPort());
    client.Send("/GetGear");
    client.Receive();
    std::vector<Arrival> all;
    int i = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(2ms);  // the device thread is idle again
        sim->ClearTranscript();
        sim->ClearCalls();
        std::string target = std::string("/SetSwitch?Value=") + (i++ % 2 ? "0" : "60");
        Clock::time_point sent = Clock::now();
        client.Send(target);
        all.push_back(Measure(*sim, sent));
        client.Receive();
    }
    Report(state, all);
    vehicle.Stop();
}

void JoystickToDevice(benchmark::State& state) {
    const bool sync = state.range(0) != 0;
    auto sim = Device(sync);
    AppScene scene("td7-bench-", true);
    {
        std::ofstream config("PV-TD7.config", std::ios::binary);
        config << "PRIMA MARCIA\xEF\xBC\x9A"
                  "1;\r\n";
    }
    KoInt32 id = scene.script.AddDevice("Wheel");
    auto reading = [](KoInt32 z, KoUInt32 buttons) {
        korva::gui::JoystickState s;
        for (auto& a : s.axes) a = 32767;
        s.axes[korva::gui::AxisZ] = z;
        s.buttons = buttons;
        return s;
    };
    PV_TD7 app;
    app.CreateWindow(0, 262, 143);
    app.Prepare();
    TD7* vehicle = app.GetVehicle();
    if (!WaitFor([&] { return vehicle->IsLinkReady(); })) return state.SkipWithError("no link");
    // First gear held; the throttle axis goes between rest and full stroke.
    bool live = WaitFor([&] {
        scene.script.Set(id, reading(32767, 0));
        scene.script.Set(id, reading(32767, 1));
        std::this_thread::sleep_for(20ms);
        return vehicle->GetGear() == 1;
    });
    if (!live) return state.SkipWithError("joystick not polled");
    std::vector<Arrival> all;
    int i = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(2ms);
        sim->ClearTranscript();
        sim->ClearCalls();
        Clock::time_point sent = Clock::now();
        scene.script.Set(id, reading(i++ % 2 ? 32767 : 0, 1));
        all.push_back(Measure(*sim, sent));
    }
    Report(state, all);
}

double ThreadCpuUs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

void RenderFrame(benchmark::State& state) {
    auto sim = Device(true);
    const bool x11 = korva::gui::ChooseBackend() == korva::gui::BackendKind::X11;
    AppScene scene("td7-render-", false);
    PV_TD7 app;
    app.CreateWindow(0, 262, 143);
    app.Prepare();
    TD7* vehicle = app.GetVehicle();
    if (!WaitFor([&] { return vehicle->IsLinkReady(); })) return state.SkipWithError("no link");
    std::this_thread::sleep_for(2100ms);  // past the start logo: the dashboard proper
    vehicle->SetGear(1);
    vehicle->SetSwitch(60);
    vehicle->HeadLamps(true);
    double cpu = 0;
    for (auto _ : state) {
        double before = ThreadCpuUs();
        app.Redraw();
        cpu += ThreadCpuUs() - before;
    }
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["cpu_us_per_frame"] = cpu / static_cast<double>(state.iterations());
    state.SetLabel(x11 ? "X11 window" : "headless");
}

using benchsupport::ProcessCpuSeconds;
using benchsupport::SimulatorProgram;

void IdleVehicle(benchmark::State& state) {
    const bool sync = state.range(0) != 0;
    SimulatorProgram sim(sync);
    if (sim.path.empty()) return state.SkipWithError("no simulator");
    setenv("KORVA_SERIAL_PORTS", sim.path.c_str(), 1);
    TD7 vehicle;
    vehicle.Checksum(0);
    vehicle.Start();
    if (!WaitFor([&] { return vehicle.IsLinkReady(); })) return state.SkipWithError("no link");
    std::this_thread::sleep_for(500ms);
    double percent = 0;
    for (auto _ : state) {
        double cpu = ProcessCpuSeconds();
        auto start = Clock::now();
        std::this_thread::sleep_for(5s);
        double wall = std::chrono::duration<double>(Clock::now() - start).count();
        percent = (ProcessCpuSeconds() - cpu) / wall * 100.0;
    }
    state.counters["cpu_percent"] = percent;
    vehicle.Stop();
}

}  // namespace

BENCHMARK(HttpToDevice)
    ->ArgName("sync")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(JoystickToDevice)
    ->ArgName("sync")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(RenderFrame)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(IdleVehicle)
    ->ArgName("sync")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    KoGuiInit();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    KoGuiDispose();
    return 0;
}
