#pragma once
// Shared parts of the vehicle tests: the simulator's TD7 on a pty listed as the host's only
// serial port, a clock the test moves, a started vehicle with its link ready, and waits on
// the simulator's decoded writes and call log with wide deadlines (a loaded machine may hold
// any thread back for seconds).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console/vehicle/td7.h"
#include "tests/kivra/module/module_fixture.h"
#include "tools/pvsim/pvsim.h"
#include "tools/pvsim/td7_module.h"

namespace vehicletest {

using namespace std::chrono_literals;
using moduletest::SerialPorts;
using serialtest::Text;

constexpr auto Patience = 60s;

// Polls f every 2 ms until it holds, up to the patience.
inline bool Eventually(const std::function<bool()>& f) {
    auto end = std::chrono::steady_clock::now() + Patience;
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The vehicle's clock in the tests that move time: it stands still until moved.
inline std::atomic<KoInt64> testNow{1000000};
inline KoInt64 TestClock() { return testNow.load(); }

inline pvsim::Td7Options Sync(bool sync, bool tmpB = true) {
    pvsim::Td7Options o;
    o.sync = sync;
    o.tmpB = tmpB;
    return o;
}

// The simulated TD7, the only serial port while it lives unless the test lists the ports
// itself (a port name that outlives its device, for one).
class Td7Device {
public:
    explicit Td7Device(pvsim::Td7Options options = {}, const std::string& serial = "TD7SN0001",
                       bool listed = true)
        : sim(std::make_unique<pvsim::Td7Module>(options), moduletest::Config(serial)) {
        if (listed) ports.emplace(sim.Path());
    }

    template <class F>
    auto Module(F&& f) {
        return sim.Inspect([&](pvsim::Device& d) { return f(pvsim::Td7Module::Of(d)); });
    }
    pvsim::Td7State State() {
        return Module([](pvsim::Td7Module& m) { return m.State(); });
    }
    std::vector<pvsim::Td7Write> Writes() {
        return Module([](pvsim::Td7Module& m) { return m.Writes(); });
    }
    void ClearWrites() {
        Module([](pvsim::Td7Module& m) { m.ClearWrites(); });
    }
    void SetAp(const std::string& name, float value) {
        Module([&](pvsim::Td7Module& m) { return m.SetAp(name, value); });
    }
    void SetErrorNo(int32_t e) {
        Module([&](pvsim::Td7Module& m) { m.SetErrorNo(e); });
    }
    // Waits until the decoded state satisfies pred.
    bool WaitState(const std::function<bool(const pvsim::Td7State&)>& pred) {
        return sim.WaitUntil(
            [&](pvsim::Device& d) { return pred(pvsim::Td7Module::Of(d).State()); }, Patience);
    }
    // Waits until the writes since the last ClearWrites satisfy pred.
    bool WaitWrites(const std::function<bool(const std::vector<pvsim::Td7Write>&)>& pred) {
        return sim.WaitUntil(
            [&](pvsim::Device& d) { return pred(pvsim::Td7Module::Of(d).Writes()); }, Patience);
    }
    // Waits until the call log holds n calls that satisfy pred.
    bool WaitCalls(const std::function<bool(const pvsim::CallRecord&)>& pred, std::size_t n = 1) {
        return sim.WaitUntil(
            [&](pvsim::Device& d) {
                std::size_t k = 0;
                for (const auto& c : d.Calls()) k += pred(c) ? 1 : 0;
                return k >= n;
            },
            Patience);
    }
    std::size_t CountCalls(const std::function<bool(const pvsim::CallRecord&)>& pred) {
        std::size_t k = 0;
        for (const auto& c : sim.Calls()) k += pred(c) ? 1 : 0;
        return k;
    }

    pvsim::Simulator sim;
    std::optional<SerialPorts> ports;
};

// The writes of one kind, in order.
inline std::vector<pvsim::Td7Write> OfKind(const std::vector<pvsim::Td7Write>& all,
                                           pvsim::Td7Write::Kind kind) {
    std::vector<pvsim::Td7Write> out;
    for (const auto& w : all)
        if (w.kind == kind) out.push_back(w);
    return out;
}

inline bool Reads(const pvsim::CallRecord& c, const char* name) {
    return c.id == pvsim::function::GetAPValue && c.name == name;
}

// A vehicle on the simulated device; Start waits until its link is ready. With a test clock
// the first connection waits for the clock to pass its second, which Start moves on.
class Vehicle {
public:
    explicit Vehicle(bool testClock = false) : td7(Options(testClock)), testClock(testClock) {}
    ~Vehicle() { td7.Stop(); }

    static TD7Options Options(bool testClock) {
        TD7Options o;
        if (testClock) o.clock = &TestClock;
        return o;
    }
    bool Start() {
        td7.Start();
        auto end = std::chrono::steady_clock::now() + Patience;
        while (!td7.IsLinkReady()) {
            if (std::chrono::steady_clock::now() > end) return false;
            // The first connection waits a second of the vehicle's clock.
            if (testClock) testNow += TD7::ConnectRetryMs;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    TD7 td7;
    const bool testClock;
};

}  // namespace vehicletest
