#pragma once
// The SG4 simulator on a real pty with a host link and an SG4 on it, shared by the
// recorder tests.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "kivra/recorder/sg4.h"
#include "korva/core/ko_exception.h"
#include "korva/services/ko_thread.h"
#include "korva/services/serial/ko_serial_device.h"
#include "tests/kivra/recorder/recorder_test_support.h"
#include "tools/pvsim/sg4_module.h"

namespace sg4test {

inline pvsim::DeviceConfig Config(std::size_t memory) {
    pvsim::DeviceConfig config;
    config.memorySize = memory;
    config.chunkCapacity = 64;
    config.serialNumber = "SG4000042";
    return config;
}

class Sg4Device {
public:
    explicit Sg4Device(std::size_t memory = 600)
        : sim(std::make_unique<pvsim::Sg4Module>(), Config(memory)) {
        auto* link = new KoSerialDevice();
        link->SetTimeout(30000);  // a loaded machine may hold the simulator back
        link->Connect(sim.Path().c_str(), 115200);
        sg4 = new SG4(link);
    }
    ~Sg4Device() { SG4::Recycle(&sg4); }

    // Runs f on the simulated recorder (and its device) under the simulator's lock.
    template <class F>
    auto Model(F&& f) {
        return sim.Inspect([&](pvsim::Device& d) {
            return f(static_cast<pvsim::Sg4Module&>(d.GetPersonality()), d);
        });
    }

    pvsim::Simulator sim;
    SG4* sg4 = nullptr;
};

// Ends the background threads (discovery) before the library stops.
class StopThreads : public ::testing::Environment {
public:
    void TearDown() override {
        KoThread::ThreadsAbort();
        KoThread::WaitForThreadsEnd();
    }
};

}  // namespace sg4test
