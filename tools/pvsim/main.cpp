// pvsim: plays a PV-series device on a new pseudo-terminal until killed.
//
//   pvsim [--personality generic|sg4] [--model TEXT] [--serial TEXT] [--version TEXT] [--rate N]
//
// The first line of standard output is the pty path. Point the host at it with
//   KORVA_SERIAL_PORTS=<path>
// which makes the library's serial port list show exactly that port. --rate limits the device
// to one line rate (as the host sets it on its descriptor); without it, it answers at any rate.

#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/pvsim/generic_module.h"
#include "tools/pvsim/pvsim.h"
#include "tools/pvsim/sg4_module.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: pvsim [--personality generic|sg4] [--model TEXT] [--serial TEXT]"
                 " [--version TEXT] [--rate N]\n");
    return 2;
}

std::unique_ptr<pvsim::Personality> MakeGeneric(const std::string& model) {
    std::vector<pvsim::NamedValue> ap{
        {"Voltage", 12.0f}, {"Current", 0.5f}, {"Temperature", 25.0f}};
    std::vector<pvsim::NamedValue> cp{{"Output", 0.0f}, {"Range", 0.0f, 10.0f, 2}};
    return std::make_unique<pvsim::GenericModule>(model.empty() ? "PV-GM1A1" : model, std::move(ap),
                                                  std::move(cp));
}

}  // namespace

int main(int argc, char** argv) {
    std::string personality = "generic";
    std::string model;
    pvsim::DeviceConfig config;
    uint32_t rate = 0;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (i + 1 >= argc) return Usage();
        std::string value = argv[++i];
        if (option == "--personality") {
            personality = value;
        } else if (option == "--model") {
            model = value;
        } else if (option == "--serial") {
            config.serialNumber = value;
        } else if (option == "--version") {
            config.version = value;
        } else if (option == "--rate") {
            const char* end = value.data() + value.size();
            auto [stop, error] = std::from_chars(value.data(), end, rate);
            if (error != std::errc() || stop != end) return Usage();
        } else {
            return Usage();
        }
    }
    if (personality != "generic" && personality != "sg4") return Usage();
    const bool sg4 = personality == "sg4";
    if (sg4) config.memorySize = 32768;  // the recorder's record memory

    // Block the stop signals before the server thread starts so only sigwait sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        std::unique_ptr<pvsim::Personality> device;
        if (sg4) {
            auto recorder = std::make_unique<pvsim::Sg4Module>(model.empty() ? "PV-SG4A1" : model);
            recorder->logCalls = false;
            device = std::move(recorder);
        } else {
            device = MakeGeneric(model);
        }
        pvsim::Simulator simulator(std::move(device), config, rate);
        std::printf("%s\n", simulator.Path().c_str());
        std::fflush(stdout);
        int signal = 0;
        sigwait(&stopSignals, &signal);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pvsim: %s\n", e.what());
        return 1;
    }
    return 0;
}
