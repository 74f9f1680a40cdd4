// What the allocator takes from the system for large buffers built again and again, in a
// process of its own so that the page faults and the resident figure are the buffers' own.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "korva/core/ko_data.h"
#include "korva/core/ko_string.h"
#include "korva/korva.h"
#include "tests/memory_support.h"

namespace {

using memtest::Faults;
using memtest::Resident;

class MemoryReuse : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(KorvaInit()); }
    static void TearDownTestSuite() { KorvaDispose(); }
};

// A 16 MiB buffer and a 16 MiB text built again in 4 KiB appends, as a steady workload builds
// them: after the first round a round takes almost no fresh page, where each took all of its
// 4,096 pages anew when freed large blocks went straight back to the system. (The address
// checker's own heap maps each of its blocks over 128 KiB anew: the steps below 1 MiB cost
// some 600 pages a round under it, and none without it.)
TEST_F(MemoryReuse, ABufferBuiltAgainTakesNoFreshPages) {
    std::vector<char> piece(4096, 'k');
    std::u16string words(2048, u'w');
    struct {
        const char* name;
        std::function<void()> round;
    } cases[] = {
        {"buffer, 16 MiB",
         [&] {
             KoData d;
             for (int i = 0; i < 4096; i++) d.Append(piece.data(), 4096);
             ASSERT_EQ(d.GetSize(), 16 << 20);
         }},
        {"text, 16 MiB",
         [&] {
             KoString t;
             for (int i = 0; i < 4096; i++) t.Append(words.c_str());
             ASSERT_EQ(t.GetLength(), 8 << 20);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.round();
        long before = Faults();
        constexpr int Rounds = 8;
        for (int i = 0; i < Rounds; i++) c.round();
        EXPECT_LT((Faults() - before) / Rounds, 4096 / 4) << "page faults per round";
    }
}

// After a burst of large buffers, resident memory returns to what it was, with no further
// call of the library.
TEST_F(MemoryReuse, ResidentMemoryReturnsAfterABurst) {
    std::int64_t before = Resident();
    {
        std::vector<KoData> burst(48);
        for (KoData& d : burst) d.NewSize(6 << 20, 7);
        EXPECT_GT(Resident() - before, 200 << 20);
    }
    // What else stays is the test's own (its code paged in, the checker's shadow).
    constexpr std::int64_t Rest = 32 << 20;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::int64_t after = Resident();
    while (after - before >= Rest && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        after = Resident();
    }
    EXPECT_LT(after - before, Rest) << "resident " << ((after - before) >> 20) << " MiB more";
}

}  // namespace
