#include "korva/core/ko_math.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "korva/core/ko_collection.h"

namespace {
constexpr float Inf = std::numeric_limits<float>::infinity();
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
}  // namespace

TEST(KoMathTest, ConstantsHaveTheirExactBits) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(KoMath::pi), 0x40490FDAu);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(KoMath::e), 0x402DF854u);
}

TEST(KoMathTest, TableRowsMatchTheirKnownValues) {
    const float pi = KoMath::pi;
    // Each argument lands on the stated entry; the expected value is that entry's row.
    struct {
        float (*f)(float);
        float x;
        float expected;
        float tolerance;
    } cases[] = {
        {KoMath::Sin, 0, 0, 0.00023f},
        {KoMath::Sin, pi / 1800 * 1.5f, 0.001745f, 0.00023f},  // entry 1
        {KoMath::Sin, pi / 2, 1, 0},                           // entry 900, exactly 1
        {KoMath::Sin, -pi / 2, -1, 0},
        {KoMath::Sin, pi + pi / 3600, -0.000031f, 0.00023f},      // entry 1800
        {KoMath::Sin, pi * 1.5f + pi / 3600, -1, 0.00023f},       // entry 2700
        {KoMath::Sin, 4 * pi, 0, 0},                              // wraps to entry 0
        {KoMath::Sin, 2 * pi - pi / 3600, -0.001522f, 0.00023f},  // entry 3599
        {KoMath::Cos, 2 * pi - pi / 3600, 0.999998f, 0.00014f},
        {KoMath::Cos, 0, 1, 0},
        {KoMath::Cos, pi / 2, 0.000014f, 0.00014f},
        {KoMath::Cos, -pi, -1, 0.00014f},
        {KoMath::ArcSin, 0, -0.000009f, 0.00042f},  // entry 1000
        {KoMath::ArcSin, -1, -1.570796f, 0.00042f},
        {KoMath::ArcSin, 1, -1.570796f, 0.00042f},  // x = 1 falls on entry 0
        {KoMath::ArcSin, 0.9995f, 1.525656f, 0.00042f},
        {KoMath::ArcCos, -1, 3.141592f, 0.00042f},
        {KoMath::ArcCos, 0, 1.570805f, 0.00042f},
        {KoMath::ArcCos, 0.9995f, 0.045140f, 0.00042f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_NEAR(c.f(c.x), c.expected, c.tolerance);
    }
    EXPECT_NEAR(KoMath::Sin(-pi / 1800 * 1.5f), -0.001745f, 0.00023f);  // entry 3599 side: -entry 1
}

TEST(KoMathTest, OutsideTheDomainNeverLeavesTheTables) {
    // NaN and infinite angles give NaN, as do those whose index overflows to inf;
    // huge finite indexes still land inside the table.
    float (*trig[])(float) = {KoMath::Sin, KoMath::Cos, KoMath::ArcSin, KoMath::ArcCos};
    for (auto f : trig) {
        EXPECT_TRUE(std::isnan(f(NaN)));
        EXPECT_TRUE(std::isnan(f(Inf)));
        EXPECT_TRUE(std::isnan(f(-Inf)));
        EXPECT_TRUE(std::isnan(f(3e38f)));
        for (float x : {1e20f, -1e20f, 1.5f, -1.5f, -2.0001f, 2.5f}) {
            float r = f(x);
            EXPECT_TRUE(std::isfinite(r)) << x;
            EXPECT_LE(std::fabs(r), 3.1416f) << x;
        }
    }
}

TEST(KoMathTest, SeriesFunctions) {
    struct {
        float got;
        float expected;
        float tolerance;
    } cases[] = {
        {KoMath::Log(1), 0, 0},
        {KoMath::Log(KoMath::e), 1, 0.0001f},
        {KoMath::Log(0.5f), -0.693147f, 0.0001f},
        {KoMath::Exp(0), 1, 0},
        {KoMath::Exp(1), KoMath::e, 0},
        {KoMath::Exp(-1), 1 / KoMath::e, 0.00001f},
        {KoMath::Exp(2.5f), 12.182494f, 0.002f},
        {KoMath::Exp(-3.25f), 0.038774f, 0.00001f},
        {KoMath::Pow(2, 3), 8, 0.005f},
        {KoMath::Sqrt(25.0f), 5, 0.01f},
        {KoMath::InvSqrt(4.0f), 0.5f, 0.001f},
    };
    for (const auto& c : cases) EXPECT_NEAR(c.got, c.expected, c.tolerance);
}

TEST(KoMathTest, SeriesOutsideTheDomain) {
    EXPECT_EQ(KoMath::Log(0), -Inf);
    EXPECT_TRUE(std::isnan(KoMath::Log(-1)));
    EXPECT_TRUE(std::isnan(KoMath::Log(NaN)));
    EXPECT_EQ(KoMath::Exp(1e30f), Inf);
    EXPECT_EQ(KoMath::Exp(-1e30f), 0);
    EXPECT_EQ(KoMath::Exp(Inf), Inf);
    EXPECT_EQ(KoMath::Exp(-Inf), 0);
    EXPECT_TRUE(std::isnan(KoMath::Exp(NaN)));
    EXPECT_EQ(KoMath::Exp(150), Inf);  // past the float range by multiplication alone
    // A negative number has no root: no finite answer, and no signed overflow in the bit
    // trick (UBSan watches).
    EXPECT_FALSE(std::isfinite(KoMath::InvSqrt(-4.0f)));
}

TEST(KoMathTest, RoundingToMultiples) {
    struct {
        KoUInt64 x, m, down, up;
    } cases[] = {
        {4097, 4096, 4096, 8192}, {4096, 4096, 4096, 4096}, {0, 8, 0, 0}, {7, 1, 7, 7},
        {1234, 0, 1234, 1234},  // m = 0 leaves x unchanged
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KoMath::RoundDown(c.x, c.m), c.down) << c.x << " " << c.m;
        EXPECT_EQ(KoMath::RoundUp(c.x, c.m), c.up) << c.x << " " << c.m;
    }
}

TEST(KoMathTest, Distances) {
    EXPECT_NEAR(KoMath::GetDistanceFromPointToPoint(0, 0, 3, 4), 5, 0.01f);
    EXPECT_NEAR(KoMath::GetDistanceFromPointToPoint(3, 4, 0, 0), 5, 0.01f);
    struct {
        KoInt32 x1, y1, x2, y2, px, py;
        float expected;
        float tolerance;
    } cases[] = {
        {0, 5, 10, 5, 3, 9, 4, 0},              // horizontal
        {2, 0, 2, 7, 5, 1, 3, 0},               // vertical
        {0, 0, 10, 10, 0, 10, 7.0711f, 0.02f},  // y = x, from (0, 10)
        {0, 0, 4, 2, 0, 5, 4.4721f, 0.01f},     // y = x / 2, from (0, 5)
    };
    for (const auto& c : cases)
        EXPECT_NEAR(KoMath::GetDistanceFromPointToLine(c.x1, c.y1, c.x2, c.y2, c.px, c.py),
                    c.expected, c.tolerance);
    EXPECT_NEAR(KoMath::GetDistanceFromPointToLine(1.0f, 0.0f, 0, 10), 7.0711f, 0.02f);
    // Far-apart points overflow 32-bit squares; the result stays a sane positive distance.
    constexpr KoInt32 big = std::numeric_limits<KoInt32>::max();
    EXPECT_NEAR(KoMath::GetDistanceFromPointToPoint(-big, 0, big, 0), 2.0f * big, 0.01f * big);
    EXPECT_NEAR(KoMath::GetDistanceFromPointToLine(0, -big, 1, big, 0, big), 0, 1);
}

TEST(KoMathTest, AverageOfACollection) {
    KoCollection c;
    EXPECT_EQ(KoMath::Average(&c), 0u);  // empty: 0, no division by zero
    EXPECT_EQ(KoMath::Average(nullptr), 0u);
    for (KoUInt64 v : {1, 2, 4}) c.Push(v);
    EXPECT_EQ(KoMath::Average(&c), 2u);
    KoCollection wrap;
    wrap.Push(~KoUInt64{0});
    wrap.Push(3);
    EXPECT_EQ(KoMath::Average(&wrap), 1u);  // the sum wraps: 2 / 2
}
