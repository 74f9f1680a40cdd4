#pragma once
// What the API library's tests share: a host's patience, the simulator's TD7 on a pty, and a
// fixture that starts the library for each test and lists the devices as the serial ports.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/kivraapi.h"
#include "tools/pvsim/pvsim.h"
#include "tools/pvsim/td7_module.h"

namespace api_test {

using namespace std::chrono_literals;
constexpr auto Patience = 60s;

inline bool Eventually(const std::function<bool()>& f) {
    auto end = std::chrono::steady_clock::now() + Patience;
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// One simulated TD7 with its serial number.
struct Device {
    Device(const std::string& sn, bool sync, pvsim::Faults faults = {})
        : sim(std::make_unique<pvsim::Td7Module>(Options(sync)), Config(sn)) {
        sim.SetFaults(faults);
    }
    static pvsim::Td7Options Options(bool sync) {
        pvsim::Td7Options o;
        o.sync = sync;
        return o;
    }
    static pvsim::DeviceConfig Config(const std::string& sn) {
        pvsim::DeviceConfig c;
        c.serialNumber = sn;
        return c;
    }
    pvsim::Td7State State() {
        return sim.Inspect([](pvsim::Device& d) { return pvsim::Td7Module::Of(d).State(); });
    }
    bool WaitState(const std::function<bool(const pvsim::Td7State&)>& pred) {
        return sim.WaitUntil(
            [&](pvsim::Device& d) { return pred(pvsim::Td7Module::Of(d).State()); }, Patience);
    }
    std::vector<pvsim::Td7Write> Writes() {
        return sim.Inspect([](pvsim::Device& d) { return pvsim::Td7Module::Of(d).Writes(); });
    }
    void ClearWrites() {
        sim.Inspect([](pvsim::Device& d) { pvsim::Td7Module::Of(d).ClearWrites(); });
    }
    void SetAp(const std::string& name, float v) {
        sim.Inspect([&](pvsim::Device& d) { return pvsim::Td7Module::Of(d).SetAp(name, v); });
    }
    pvsim::Simulator sim;
};

// The devices given are the host's serial ports while the fixture lives; the library is
// started for each test and stopped after it, so every test also repeats Init and Dispose.
class Api : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(KIVRAAP_Init()); }
    void TearDown() override {
        for (TD7API* h : handles) TD7_Recycle(h);
        EXPECT_TRUE(KIVRAAP_Dispose());
        unsetenv("KORVA_SERIAL_PORTS");
    }

    Device& Add(const std::string& sn, bool sync = true, pvsim::Faults faults = {}) {
        devices.push_back(std::make_unique<Device>(sn, sync, faults));
        std::string list;
        for (auto& d : devices) list += (list.empty() ? "" : ":") + d->sim.Path();
        setenv("KORVA_SERIAL_PORTS", list.c_str(), 1);
        return *devices.back();
    }
    TD7API* Create() {
        TD7API* h = TD7_Create();
        handles.push_back(h);
        return h;
    }
    // Starts on a thread of its own: TD7_Start blocks until the device is connected.
    static std::future<void> StartAsync(TD7API* h) {
        return std::async(std::launch::async, [h] { TD7_Start(h); });
    }

    std::vector<std::unique_ptr<Device>> devices;
    std::vector<TD7API*> handles;
};

}  // namespace api_test
