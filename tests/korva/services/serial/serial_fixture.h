#pragma once
// The device simulator on a real pty, and helpers to read what went over the wire.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/services/serial/ko_serial_device.h"
#include "tools/pvsim/generic_module.h"
#include "tools/pvsim/pvsim.h"

namespace serialtest {

using Bytes = std::vector<uint8_t>;

inline std::unique_ptr<pvsim::GenericModule> Module(const std::string& model = "PV-TD7A1") {
    return std::make_unique<pvsim::GenericModule>(
        model, std::vector<pvsim::NamedValue>{{"EnginePower", 12.5f}, {"Signal", -3.0f}},
        std::vector<pvsim::NamedValue>{{"Direction", 1.0f, 2.0f, 2}, {"Switch", 0.0f}});
}

// Bytes the host sent, in order.
inline Bytes Sent(pvsim::Simulator& sim) {
    Bytes out;
    for (const auto& e : sim.Transcript())
        if (e.direction == pvsim::Direction::In) out.push_back(e.value);
    return out;
}

inline std::string Text(KoString* s) {
    std::string out;
    for (KoInt64 i = 0; i < s->GetLength(); i++) out += static_cast<char>(s->CharAt(i));
    return out;
}

// The code of the exception f throws (recycled), or -1 when it throws none.
template <class F>
KoInt64 CodeOf(F&& f, std::string* message = nullptr, std::string* stack = nullptr) {
    try {
        f();
    } catch (KoException* e) {
        KoInt64 code = e->GetCode();
        if (message) *message = Text(e->GetMsg());
        if (stack) *stack = Text(e->GetStackTrace());
        KoExceptionFactory::Recycle(&e);
        return code;
    }
    return -1;
}

// A simulated device with a connected link.
struct Link {
    explicit Link(pvsim::DeviceConfig config = {},
                  std::unique_ptr<pvsim::Personality> personality = Module())
        : sim(std::move(personality), config) {
        KoString path(sim.Path().c_str());
        device.Connect(&path, 115200);
        sim.ClearTranscript();
    }
    pvsim::Simulator sim;
    KoSerialDevice device;
};

}  // namespace serialtest
