// The vehicle's arithmetic as tables: clamps, the dead band, the speed sent for throttle,
// brake and gear, and the narrowing of device values.

#include "console/vehicle/td7_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

// Values are limited to -39..39 and then cut toward zero, so -3.9 gives -3, not -4. The infinity
// row needs the clamp first: C++ leaves converting an out-of-range float to an integer undefined.
TEST(TD7Rules, DirectionIsClampedThenTruncated) {
    struct {
        float in;
        KoInt32 out;
    } cases[] = {{50.0f, 39},
                 {-100.5f, -39},
                 {3.9f, 3},
                 {-3.9f, -3},
                 {39.0f, 39},
                 {0.0f, 0},
                 {std::numeric_limits<float>::infinity(), 39}};
    for (auto c : cases) {
        // 99 lies outside the clamp range, so a call that returns true without storing a result
        // fails the comparison.
        KoInt32 v = 99;
        EXPECT_TRUE(TD7Rules::Direction(c.in, &v)) << c.in;
        EXPECT_EQ(v, c.out) << c.in;
    }
    KoInt32 untouched = 7;
    EXPECT_FALSE(TD7Rules::Direction(std::nanf(""), &untouched));
    EXPECT_EQ(untouched, 7);
}

// The formula holds where the worded example differs (45 from 50 passes: 25 - 22 = 3).
TEST(TD7Rules, DeadBandOfThrottleAndBrake) {
    // A request passes when the integer halves differ by at least 3: 50 to 46 is 25 - 23 = 2 and
    // is dropped. A request for 0 or 100 passes at any distance unless already stored, so 98 to
    // 100 is taken.
    struct {
        KoInt32 stored, requested;
        bool taken;
    } cases[] = {
        {50, 50, false}, {50, 46, false}, {50, 45, true},    {50, 44, true},  {50, 55, false},
        {50, 56, true},  {0, 4, false},   {0, 6, true},      {98, 100, true}, {96, 100, true},
        {4, 0, true},    {5, 0, true},    {100, 100, false}, {0, 0, false},   {95, 99, false},
    };
    for (auto c : cases)
        EXPECT_EQ(TD7Rules::PassesDeadBand(c.stored, c.requested), c.taken)
            << c.stored << " -> " << c.requested;
}

// The speed is half of throttle minus brake, times the gear: 60 and 80 in gear 1 give -10. A
// negative difference counts only when armed; otherwise the result is 0.
TEST(TD7Rules, SpeedForThrottleBrakeAndGear) {
    struct {
        KoInt32 t, b, g;
        bool armed;
        KoInt32 speed;
    } cases[] = {
        {60, 0, 1, false, 30},
        {60, 0, 0, false, 0},
        {40, 0, -1, false, -20},
        {61, 0, 1, false, 30},
        {60, 80, 1, true, -10},
        {0, 80, 1, true, -40},
        {0, 0, 1, true, 0},
        {100, 0, 1, false, 50},
        {0, 100, 1, true, -50},
        // A standing vehicle: the brake sends nothing that would drive it backwards.
        {0, 80, 1, false, 0},
        {0, 80, -1, false, 0},
        {20, 80, 0, false, 0},
    };
    for (auto c : cases)
        EXPECT_EQ(TD7Rules::Speed(c.t, c.b, c.g, c.armed), c.speed)
            << c.t << "/" << c.b << "/" << c.g << "/" << c.armed;
    EXPECT_EQ(TD7Rules::SaturatedByte(-40), -40);
    EXPECT_EQ(TD7Rules::SaturatedByte(50), 50);
}

TEST(TD7Rules, DeviceValuesSaturateAndNaNKeepsTheCache) {
    struct {
        float in;
        KoInt8 out;
    } cases[] = {{36.9f, 36},
                 {-15.5f, -15},
                 {127.0f, 127},
                 {300.0f, 127},
                 {-128.0f, -128},
                 {-1e9f, -128},
                 {std::numeric_limits<float>::infinity(), 127}};
    // The cached 5 matches no expected value, so falling back to it wrongly would show.
    for (auto c : cases) EXPECT_EQ(TD7Rules::DeviceByte(c.in, 5), c.out) << c.in;
    EXPECT_EQ(TD7Rules::DeviceByte(std::nanf(""), 5), 5);
    EXPECT_EQ(TD7Rules::SaturatedByte(200), 127);
    // Cut to 32 bits first, this would become 294967296 and saturate to 127 instead.
    EXPECT_EQ(TD7Rules::SaturatedByte(-4000000000LL), -128);
    EXPECT_EQ(TD7Rules::ClampPedal(-5), 0);
    EXPECT_EQ(TD7Rules::ClampPedal(120), 100);
    EXPECT_EQ(TD7Rules::ClampGear(5), 1);
    EXPECT_EQ(TD7Rules::ClampGear(-5), -1);
}
