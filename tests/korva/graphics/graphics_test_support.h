#pragma once
// Helpers shared by the graphics tests.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "korva/core/ko_exception.h"

namespace graphics_test {

// The code of a KoException thrown by f (given back), or 0 when nothing was thrown.
template <class F>
KoInt64 ThrownCode(F&& f) {
    try {
        f();
    } catch (KoException* e) {
        KoInt64 code = e->GetCode();
        KoExceptionFactory::Recycle(&e);
        return code;
    }
    return 0;
}

// Runs f in a child process, which may run away; true when the child ended within the
// deadline with none of f's checks failed and nothing thrown. A child past the deadline is
// killed.
template <class F>
bool FinishesInChild(F&& f, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        try {
            f();
        } catch (...) {
            std::_Exit(2);
        }
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    auto end = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A figure of /proc/self/status ("VmRSS:", "VmHWM:") in bytes, or -1.
inline KoInt64 StatusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::stoll(line.substr(field.size())) * 1024;
    return -1;
}

// How far the peak of the resident memory rises above what is resident before f runs. The
// peak of a process never falls, so run it in a fresh child (FinishesInChild), where the
// peak starts at what the child holds.
template <class F>
KoInt64 PeakGrowth(F&& f) {
    KoInt64 before = StatusBytes("VmRSS:");
    f();
    return StatusBytes("VmHWM:") - before;
}

}  // namespace graphics_test
