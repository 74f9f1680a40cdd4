// The API library in a child that a host made by fork, as the host links it: run in the
// unsanitized build only, as the parent's threads are in the library at the fork.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/kivraapi.h"
#include "tests/child_support.h"

namespace {

using namespace std::chrono_literals;

// What a child made by fork writes on standard error while f runs in it, and how it ended
// (childtest::EndOf: -1 when it hung and was killed at the deadline).
std::string ErrorsOf(const std::function<int()>& f, int* end) {
    int ends[2];
    *end = -1;
    if (pipe(ends) != 0) return "";
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(ends[1], 2);
        _exit(f());
    }
    close(ends[1]);
    if (pid > 0) *end = childtest::EndOf(pid);
    // Read once it ended: a few lines fit the pipe.
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = read(ends[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(n));
    close(ends[0]);
    return text;
}

// A host forks while four of its threads make, drive and recycle vehicles: in the child every
// call, the handle's C++ members too, is refused at once, and those that would make something
// say why in one line each. The parent's library runs on.
TEST(ApiFork, AChildOfAHostInsideTheLibraryIsRefusedAtOnce) {
    unsetenv("KORVA_SERIAL_PORTS");
    ASSERT_TRUE(KIVRAAP_Init());
    TD7API* h = TD7_Create();
    ASSERT_NE(h, nullptr);
    std::atomic<bool> end{false};
    std::atomic<int> rounds{0};
    std::vector<std::thread> hosts;
    for (int i = 0; i < 4; i++)
        hosts.emplace_back([&] {
            while (!end) {
                TD7_Recycle(TD7_Create());
                TD7_SetGear(h, 1);  // kept without a device
                TD7_GetGear(h);
                rounds++;
            }
        });

    // In the child's order; the first one not refused ends the child with its row + 1.
    struct {
        const char* call;
        std::function<bool()> refused;
    } steps[] = {
        {"TD7_Create", [] { return TD7_Create() == nullptr; }},
        {"KIVRAAP_Init", [] { return !KIVRAAP_Init(); }},
        {"TD7_GetGear", [&] { return TD7_GetGear(h) == 0; }},
        {"TD7_SetGear", [&] { return !TD7_SetGear(h, 1); }},
        {"TD7API::GetGear", [&] { return h->GetGear() == 0; }},
        {"TD7_Stop, TD7_Recycle",
         [&] {
             TD7_Stop(h);
             TD7_Recycle(h);
             return true;
         }},
        {"KIVRAAP_Dispose", [] { return !KIVRAAP_Dispose(); }},
    };
    auto child = [&] {
        for (std::size_t i = 0; i < std::size(steps); i++)
            if (!steps[i].refused()) return static_cast<int>(i + 1);
        return 0;
    };
    for (int round = 0; round < 10; round++) {
        const int seen = rounds;
        while (rounds < seen + 2) std::this_thread::sleep_for(1ms);
        int ended = -1;
        std::string said = ErrorsOf(child, &ended);
        if (ended != 0) {
            ADD_FAILURE() << "round " << round << ": "
                          << (ended > 0 && ended <= static_cast<int>(std::size(steps))
                                  ? steps[ended - 1].call
                                  : "hung or crashed");
            break;
        }
        EXPECT_EQ(said.rfind("TD7_Create: ", 0), 0u) << said;
        EXPECT_NE(said.find("\nKIVRAAP_Init: "), std::string::npos) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 2) << said;
    }
    end = true;
    for (auto& t : hosts) t.join();
    EXPECT_EQ(TD7_GetGear(h), 1);
    TD7_Recycle(h);
    EXPECT_TRUE(KIVRAAP_Dispose());
}

// A host that has not called the library when it forks leaves the child a library of its own.
TEST(ApiFork, AChildOfAHostOutsideTheLibraryHasItsOwn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a fresh process, which has not called the library.
    EXPECT_EXIT(
        {
            unsetenv("KORVA_SERIAL_PORTS");
            int ended = -1;
            ErrorsOf(
                [] {
                    if (!KIVRAAP_Init()) return 2;
                    TD7API* h = TD7_Create();
                    if (!h) return 3;
                    TD7_Recycle(h);
                    return KIVRAAP_Dispose() ? 0 : 4;
                },
                &ended);
            std::exit(ended);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
