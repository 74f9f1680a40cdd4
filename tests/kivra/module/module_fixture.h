#pragma once
// Shared pieces of the module tests: a console that records what a module writes, a module
// whose console is that recorder, and the generic device simulator on a pty listed as the
// host's only serial port. Texts and thrown codes are read as the serial tests read them.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kivra/module/kivra_module.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/services/ko_console.h"
#include "korva/services/ko_task.h"
#include "tests/korva/services/serial/serial_fixture.h"
#include "tools/pvsim/generic_module.h"
#include "tools/pvsim/pvsim.h"

namespace moduletest {

using namespace std::chrono_literals;

using serialtest::CodeOf;
using serialtest::Text;

// A one-off task that runs a call on a module's scheduler, as a derived module's task does.
class CallTask : public KoTask {
public:
    explicit CallTask(std::function<void()> call) : call(std::move(call)) {}
    void Execute() override { call(); }

private:
    std::function<void()> call;
};

// What a console was given, shared with the test so that it outlives the console.
struct Transcript {
    std::string Get() {
        std::lock_guard<std::mutex> guard(lock);
        return text;
    }
    void Add(const std::string& more) {
        {
            std::lock_guard<std::mutex> guard(lock);
            text += more;
        }
        grew.notify_all();
    }
    // Waits (up to 30 s) until the text holds `part` `times` times.
    bool WaitFor(const std::string& part, int times = 1) {
        std::unique_lock<std::mutex> guard(lock);
        return grew.wait_for(guard, 30s, [&] { return Count(part) >= times; });
    }
    int Count(const std::string& part) const {
        int n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
        return n;
    }
    int CountNow(const std::string& part) {
        std::lock_guard<std::mutex> guard(lock);
        return Count(part);
    }

    std::mutex lock;
    std::condition_variable grew;
    std::string text;
};

// Every writer of a KoConsole ends in Write(KoString*) and NewLine.
class RecordingConsole : public KoConsole {
public:
    explicit RecordingConsole(std::shared_ptr<Transcript> to) : to(std::move(to)) {}
    using KoConsole::Write;
    void Write(KoString* text) override { to->Add(Text(text)); }
    void NewLine() override { to->Add("\n"); }

private:
    std::shared_ptr<Transcript> to;
};

// A module whose console records, and that counts its console's recycling.
class TestModule : public KivraModule {
public:
    TestModule(const KoWChar* name, KoUInt8 connectAtStart, KoInt64 baud, KoUInt8 online)
        : KivraModule(name, connectAtStart, baud, online) {}
    ~TestModule() override { Stop(); }

    std::shared_ptr<Transcript> out = std::make_shared<Transcript>();
    std::atomic<int> consolesMade{0}, consolesRecycled{0};

protected:
    KoConsole* CreateConsole() override {
        consolesMade++;
        return new RecordingConsole(out);
    }
    void RecycleConsole(KoConsole** console) override {
        if (console && *console) consolesRecycled++;
        KivraModule::RecycleConsole(console);
    }
};

// The host's serial ports are exactly the given paths while this lives.
class SerialPorts {
public:
    explicit SerialPorts(const std::string& list) { setenv("KORVA_SERIAL_PORTS", list.c_str(), 1); }
    ~SerialPorts() { unsetenv("KORVA_SERIAL_PORTS"); }
};

inline std::unique_ptr<pvsim::GenericModule> Generic(const std::string& model = "PV-GM1A1") {
    return std::make_unique<pvsim::GenericModule>(
        model,
        std::vector<pvsim::NamedValue>{{"Voltage", 12.5f}, {"Current", 0.5f}, {"Sync", 3.0f}},
        std::vector<pvsim::NamedValue>{
            {"Output", 1.0f}, {"Range", 2.0f, 10.0f, 2}, {.name = "Block", .raw = true}});
}

inline pvsim::DeviceConfig Config(const std::string& serial = "PV00000042") {
    pvsim::DeviceConfig config;
    config.serialNumber = serial;
    config.version = "3.1.4";
    return config;
}

}  // namespace moduletest
