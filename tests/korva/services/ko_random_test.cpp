/*
 * Pins what the table-driven generator returns: its type id, exact draws for known seeds,
 * repeatability and the range of bounded draws. The seed picks a start position and draws move it
 * on, so the number of draws made decides what comes next. Draw32 turns signed draws into unsigned
 * words so that they compare with hex values.
 */
#include "korva/services/ko_random.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<KoUInt32> Draw32(KoRandom& random, int n) {
    std::vector<KoUInt32> out;
    for (int i = 0; i < n; i++) out.push_back(static_cast<KoUInt32>(random.NextKoInt32()));
    return out;
}

}  // namespace

TEST(KoRandom, TypeId) {
    KoRandom random;
    EXPECT_EQ(random.GetType(), 0x81ff200);
    EXPECT_EQ(KoRandom::Type, 0x81ff200);
}

// Pins the tables: these sequences must never change.
TEST(KoRandom, FixedSequences) {
    KoRandom zero;
    EXPECT_EQ(Draw32(zero, 10),
              (std::vector<KoUInt32>{0x343E5456, 0x19A7F2D2, 0xFC37084A, 0x72392B57, 0x343E5456,
                                     0x19A7F2D2, 0xFC37084A, 0x72392B57, 0x28BBC5F7, 0x31E514B9}));
    // Seed 1 starts in the second table; the position wraps after offset 248.
    KoRandom one(1);
    EXPECT_EQ(Draw32(one, 3), (std::vector<KoUInt32>{0x19A7F2D2, 0xFC37084A, 0x72392B57}));
    // Draws 7 and 8 here, 0x343E5456 and 0x19A7F2D2, are the first two of seed 0: the position has
    // wrapped to the start.
    KoRandom late(250);
    EXPECT_EQ(Draw32(late, 8),
              (std::vector<KoUInt32>{0xEAF548E5, 0x612C4056, 0xC94F2D1B, 0xF1AD7077, 0xEAF548E5,
                                     0x612C4056, 0x343E5456, 0x19A7F2D2}));

    // A 16-bit draw is not always the low half of the word: 0x5456 is the low half of 0x343E5456,
    // but 0xFC37 is the high half of 0xFC37084A.
    KoRandom shorts;
    std::vector<KoUInt16> drawn;
    for (int i = 0; i < 10; i++) drawn.push_back(static_cast<KoUInt16>(shorts.NextKoInt16()));
    EXPECT_EQ(drawn, (std::vector<KoUInt16>{0x5456, 0xF2D2, 0xFC37, 0x7239, 0x9D7A, 0x1573, 0x6E0A,
                                            0x70B7, 0xC5F7, 0x14B9}));
}

TEST(KoRandom, SameSeedSameSequence) {
    KoRandom a(123456789), b(123456789);
    EXPECT_EQ(Draw32(a, 600), Draw32(b, 600));
}

TEST(KoRandom, BoundedDrawsStayInRange) {
    KoRandom random(7);
    for (int i = 0; i < 2000; i++) {
        KoInt32 v = random.NextKoInt32(10, 20);
        ASSERT_GE(v, 10);
        ASSERT_LT(v, 20);
        KoInt16 s = random.NextKoInt16(-5, 5);
        ASSERT_GE(s, -5);
        ASSERT_LT(s, 5);
        // The span, 4000000000, is more than a signed 32-bit integer can hold.
        KoInt32 wide = random.NextKoInt32(-2000000000, 2000000000);
        ASSERT_GE(wide, -2000000000);
        ASSERT_LT(wide, 2000000000);
    }
}

TEST(KoRandom, EqualBoundsGiveTheBoundAndStillAdvance) {
    KoRandom random, reference;
    EXPECT_EQ(random.NextKoInt32(5, 5), 5);
    EXPECT_EQ(random.NextKoInt16(-3, -3), -3);
    reference.NextKoInt32();
    reference.NextKoInt16();
    EXPECT_EQ(random.NextKoInt32(), reference.NextKoInt32());
}
