// cpsim: plays the control panel on 127.0.0.1 until SIGINT or SIGTERM.
//
//   cpsim [--port N] [--prefix TEXT] [--reply Operation=JSON]...
//
// The first line of standard output is the base URL (the API URL to give a module), for
// example http://127.0.0.1:41234/api/. --port 0 (the default) takes any free port. Every
// --reply makes JSON the body of every 200 reply to that operation; other operations answer
// {"errorno":"0","message":"","data":""}. Each request is then logged on one line:
//   <seconds since start> <method> <target> <body bytes> <body, control characters escaped>

#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "tools/cpsim/cpsim.h"

namespace {

int Usage() {
    std::fprintf(stderr, "usage: cpsim [--port N] [--prefix TEXT] [--reply Operation=JSON]...\n");
    return 2;
}

// The body on one line: at most 200 bytes, control characters as \xNN.
std::string LogText(std::string_view body) {
    std::string out;
    for (char c : body.substr(0, 200)) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
            out += escaped;
        } else {
            out.push_back(c);
        }
    }
    if (body.size() > 200) out += "...";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    uint16_t port = 0;
    std::string prefix = "api";
    std::vector<std::pair<std::string, std::string>> replies;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (i + 1 >= argc) return Usage();
        std::string value = argv[++i];
        if (option == "--port") {
            const char* end = value.data() + value.size();
            auto [stop, error] = std::from_chars(value.data(), end, port);
            if (error != std::errc() || stop != end || value.empty()) return Usage();
        } else if (option == "--prefix") {
            if (value.find_first_of("/?# ") != std::string::npos) return Usage();
            prefix = value;
        } else if (option == "--reply") {
            std::size_t equals = value.find('=');
            if (equals == 0 || equals == std::string::npos) return Usage();
            replies.emplace_back(value.substr(0, equals), value.substr(equals + 1));
        } else {
            return Usage();
        }
    }

    // Block the stop signals before any thread starts so only sigwait sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        cpsim::ControlPanel panel(port, prefix);
        for (auto& [operation, json] : replies)
            panel.SetDefault(operation, cpsim::Reply::Json(json));
        const auto start = cpsim::Clock::now();
        auto logLock = std::make_shared<std::mutex>();
        panel.OnRequest([start, logLock](const cpsim::Request& r) {
            std::chrono::duration<double> since = r.time - start;
            std::lock_guard<std::mutex> guard(*logLock);
            std::printf("%.3f %s %s %zu %s\n", since.count(), r.method.c_str(), r.target.c_str(),
                        r.body.size(), LogText(r.body).c_str());
            std::fflush(stdout);
        });
        std::printf("%s\n", panel.BaseUrl().c_str());
        std::fflush(stdout);
        int signal = 0;
        sigwait(&stopSignals, &signal);
        panel.Stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cpsim: %s\n", e.what());
        return 1;
    }
    return 0;
}
