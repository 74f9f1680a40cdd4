// The glyph table made by the first text drawn, when many threads draw their first text at
// once: it is made once, and each thread draws what one thread alone draws. A test file of its
// own, so that its process draws no text before; the race checker runs it too.

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "korva/graphics/ko_graphics.h"
#include "korva/korva.h"

namespace {

constexpr KoInt32 Width = 48, Height = 16;

std::vector<KoUInt32> TextDrawn() {
    KoGraphics g(Width, Height);
    g.Draw(2, 2, "Ab1");
    std::vector<KoUInt32> pixels;
    for (KoInt32 y = 0; y < Height; y++)
        for (KoInt32 x = 0; x < Width; x++) pixels.push_back(g.GetPixel(x, y));
    return pixels;
}

// Twice: a text drawn after the table was freed is a first use again.
TEST(KoLatticeFirstUse, SixteenThreadsDrawTheirFirstTextAtOnce) {
    constexpr int Threads = 16;
    for (int use = 0; use < 2; use++) {
        SCOPED_TRACE(use);
        ASSERT_FALSE(korva::IsLatticePrepared());
        std::vector<std::vector<KoUInt32>> drawn(Threads);
        std::latch start(Threads);
        std::vector<std::thread> threads;
        for (int i = 0; i < Threads; i++)
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                drawn[i] = TextDrawn();
            });
        for (std::thread& t : threads) t.join();
        ASSERT_TRUE(korva::IsLatticePrepared());
        const std::vector<KoUInt32> alone = TextDrawn();
        ASSERT_NE(alone, std::vector<KoUInt32>(alone.size(), 0u));
        for (int i = 0; i < Threads; i++) EXPECT_EQ(drawn[i], alone) << "thread " << i;
        KoLatticeDispose();
    }
}

}  // namespace
