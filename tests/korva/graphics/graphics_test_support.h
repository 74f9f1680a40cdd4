#pragma once
// Helpers shared by the graphics tests.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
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

}  // namespace graphics_test
