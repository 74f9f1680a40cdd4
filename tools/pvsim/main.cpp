// pvsim: plays a PV-series device on a new pseudo-terminal until SIGINT or SIGTERM.
//
//   pvsim [--personality generic|td7|sg4] [--model TEXT] [--serial TEXT] [--version TEXT]
//         [--rate N] [--ap LIST] [--cp LIST] [--no-sync] [--no-tmpb] [--error N]
//
// generic: LIST is the whole table of AP or CP values, comma-separated: Name=value for a
// one-float value, Name=first:second for a two-float one (for example --cp Output=0,Range=0:10).
// td7: the vehicle controller (model PV-TD7A1 unless --model says otherwise); --ap sets values
// of its AP table by name (--ap Signal=2,TmpE=-15); --no-sync leaves out "Sync" (poll mode),
// --no-tmpb leaves out "TmpB".
// sg4: the signal recorder (model PV-SG4A1 unless --model says otherwise) with a record memory
// of 32768 bytes. --error sets the device's error number (any personality).
//
// The first line of standard output is the device's path (a link that stays the same for the
// program's life). Point the host at it with
//   KORVA_SERIAL_PORTS=<path>
// which makes the library's serial port list show exactly that port. --rate limits the device
// to one line rate (as the host sets it on its descriptor); without it, it answers at any rate.

#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/pvsim/generic_module.h"
#include "tools/pvsim/pvsim.h"
#include "tools/pvsim/sg4_module.h"
#include "tools/pvsim/td7_module.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: pvsim [--personality generic|td7|sg4] [--model TEXT] [--serial TEXT]"
                 " [--version TEXT] [--rate N] [--ap LIST] [--cp LIST]"
                 " [--no-sync] [--no-tmpb] [--error N]\n"
                 "  LIST: Name=value or Name=first:second, comma-separated\n");
    return 2;
}

template <class T>
bool ParseNumber(std::string_view text, T& out) {
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, out);
    return error == std::errc() && stop == end && !text.empty();
}

// "Name=1.5,Pair=0:10" into a table; nullopt on any malformed entry.
std::optional<std::vector<pvsim::NamedValue>> ParseTable(std::string_view text) {
    std::vector<pvsim::NamedValue> table;
    while (!text.empty()) {
        std::size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        std::size_t equals = item.find('=');
        if (equals == 0 || equals == std::string_view::npos) return std::nullopt;
        pvsim::NamedValue value{std::string(item.substr(0, equals))};
        std::string_view number = item.substr(equals + 1);
        std::size_t colon = number.find(':');
        if (colon != std::string_view::npos) {
            value.floats = 2;
            if (!ParseNumber(number.substr(colon + 1), value.second)) return std::nullopt;
            number = number.substr(0, colon);
        }
        if (!ParseNumber(number, value.first)) return std::nullopt;
        table.push_back(std::move(value));
    }
    return table;
}

// The TD7 with the options and AP values given; null when a value is not one of its own.
std::unique_ptr<pvsim::Personality> MakeTd7(pvsim::Td7Options options,
                                            const std::optional<std::vector<pvsim::NamedValue>>& ap,
                                            int32_t error) {
    auto td7 = std::make_unique<pvsim::Td7Module>(std::move(options));
    td7->SetErrorNo(error);
    for (const pvsim::NamedValue& value : ap.value_or(std::vector<pvsim::NamedValue>{})) {
        if (value.floats != 1 || !td7->SetAp(value.name, value.first)) return nullptr;
    }
    return td7;
}

}  // namespace

int main(int argc, char** argv) {
    std::string personality = "generic";
    std::string model;
    pvsim::DeviceConfig config;
    uint32_t rate = 0;
    std::optional<std::vector<pvsim::NamedValue>> ap;
    std::optional<std::vector<pvsim::NamedValue>> cp;
    pvsim::Td7Options td7;
    bool td7Only = false;  // an option that only the TD7 takes
    int32_t error = 0;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--no-sync" || option == "--no-tmpb") {
            (option == "--no-sync" ? td7.sync : td7.tmpB) = false;
            td7Only = true;
            continue;
        }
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
            if (!ParseNumber(value, rate)) return Usage();
        } else if (option == "--ap" || option == "--cp") {
            auto table = ParseTable(value);
            if (!table) return Usage();
            (option == "--ap" ? ap : cp) = std::move(*table);
        } else if (option == "--error") {
            if (!ParseNumber(value, error)) return Usage();
        } else {
            return Usage();
        }
    }

    std::unique_ptr<pvsim::Personality> device;
    if (personality == "generic" && !td7Only) {
        auto generic = std::make_unique<pvsim::GenericModule>(
            model.empty() ? "PV-GM1A1" : model,
            ap.value_or(std::vector<pvsim::NamedValue>{
                {"Voltage", 12.0f}, {"Current", 0.5f}, {"Temperature", 25.0f}}),
            cp.value_or(
                std::vector<pvsim::NamedValue>{{"Output", 0.0f}, {"Range", 0.0f, 10.0f, 2}}));
        generic->ErrorNo() = error;
        device = std::move(generic);
    } else if (personality == "td7" && !cp) {
        if (!model.empty()) td7.model = model;
        device = MakeTd7(td7, ap, error);
    } else if (personality == "sg4" && !ap && !cp && !td7Only) {
        config.memorySize = 32768;  // the recorder's record memory
        auto recorder = std::make_unique<pvsim::Sg4Module>(model.empty() ? "PV-SG4A1" : model);
        recorder->error = error;
        device = std::move(recorder);
    }
    if (!device) return Usage();

    // Block the stop signals before the server thread starts so only sigwait sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        pvsim::Simulator simulator(std::move(device), config, rate);
        simulator.SetRecording(false);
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
