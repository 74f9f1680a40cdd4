// A fork while another thread makes the glyph table for its first text: that thread does not
// run in the child, which draws its own first text at once, on a table of its own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "korva/graphics/ko_graphics.h"
#include "korva/korva.h"
#include "tests/child_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// The zeroing of the new table, once armed, waits until this process has forked (or a
// minute, should the fork never come).
enum { Off, Armed, Holding };
std::atomic<int> hold{Off};
std::atomic<bool> forked{false};

void CleanHeldForTheTable(void* start, KoInt64 count) {
    int armed = Armed;
    if (count >= korva::LatticeBytes && hold.compare_exchange_strong(armed, Holding)) {
        auto until = Clock::now() + std::chrono::minutes(1);
        while (!forked && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::memset(start, 0, static_cast<std::size_t>(count));
}

bool TextDrawn() {
    KoGraphics g(32, 16);
    g.Draw(2, 2, "A");
    for (KoInt32 y = 0; y < 16; y++)
        for (KoInt32 x = 0; x < 32; x++)
            if (g.GetPixel(x, y) != 0) return true;
    return false;
}

TEST(KoLatticeFork, AChildForkedWhileTheTableIsMadeDrawsItsFirstText) {
    ASSERT_FALSE(korva::IsLatticePrepared());
    KorvaSetFunctionMemClean(&CleanHeldForTheTable);
    hold = Armed;
    std::atomic<bool> drawn{false};
    std::thread drawer([&] { drawn = TextDrawn(); });
    auto until = Clock::now() + std::chrono::minutes(1);
    while (hold != Holding && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(TextDrawn() && korva::IsLatticePrepared() ? 0 : 1);
    forked = true;
    drawer.join();
    KorvaSetFunctionMemClean(
        [](void* start, KoInt64 count) { std::memset(start, 0, static_cast<std::size_t>(count)); });
    ASSERT_GT(pid, 0);
    EXPECT_EQ(childtest::EndOf(pid), 0);
    EXPECT_TRUE(drawn);
    KoLatticeDispose();
}

}  // namespace
