#pragma once
// A simulated device that records each function call it runs and can hold the first one,
// for the tests of the function layer and of its queue across fork.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "tests/korva/services/serial/serial_fixture.h"

namespace serialtest {

using namespace std::chrono_literals;

struct Call {
    int16_t id;
    Bytes params;
};

// What the device saw of each function call; optionally holds the first call until the test
// lets it go, so that others pile up in the queue behind it.
struct CallLog {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Call> calls;
    // Set by the test before it makes the first call, which reaches the simulator's thread
    // through the pty, an order the thread checker does not see.
    std::atomic<bool> holdFirst{false};
    bool entered = false, released = false;

    void Enter(const pvsim::FunctionCall& call) {
        std::unique_lock<std::mutex> lock(m);
        calls.push_back(
            {call.id, Bytes(call.params.begin(), call.params.begin() + call.paramCount)});
        if (holdFirst && !entered) {
            entered = true;
            cv.notify_all();
            cv.wait(lock, [&] { return released; });
        }
    }
    void WaitEntered() {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m);
        released = true;
        cv.notify_all();
    }
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> lock(m);
        return calls;
    }
};

class Recording : public pvsim::GenericModule {
public:
    explicit Recording(std::shared_ptr<CallLog> log)
        : GenericModule("PV-TD7A1",
                        {{"EnginePower", 12.5f}, {"Signal", -3.0f}, {"Electricity", 7.0f}},
                        {{"Direction", 1.0f, 2.0f, 2}, {"Switch", 0.5f}}),
          log(std::move(log)) {}
    uint8_t Run(pvsim::Device& device, const pvsim::FunctionCall& call,
                std::span<uint8_t, 16> result) override {
        log->Enter(call);
        return GenericModule::Run(device, call, result);
    }

private:
    std::shared_ptr<CallLog> log;
};

struct Logged {
    explicit Logged(pvsim::DeviceConfig config = {})
        : log(std::make_shared<CallLog>()), link(config, std::make_unique<Recording>(log)) {
        link.device.SetTimeout(10000);
    }
    std::shared_ptr<CallLog> log;
    Link link;
};

}  // namespace serialtest
