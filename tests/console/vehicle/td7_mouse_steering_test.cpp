// Mouse steering as both the console program and the API library use it: the rules by
// table, and the capture with the cursor on the headless desktop.

#include "console/vehicle/td7_mouse_steering.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "console/gui/ko_cursor.h"
#include "tests/console/gui/gui_test_support.h"

namespace {

TEST(TD7MouseSteering, ValuesBecomeCommands) {
    struct {
        float steering, throttle;
        float direction;
        KoInt32 gear, throttleOut;
    } cases[] = {
        {10, 10, 3, 1, 10},          // trunc(3.9)
        {-100, -100, -39, -1, 100},  // full left, full reverse
        {0, 0, 0, 0, 0},
        {-2.6f, 99.9f, -1, 1, 99},
        {50.9f, -0.5f, 19, -1, 0},  // backward, with less than one unit of throttle
    };
    for (auto c : cases) {
        TD7MouseSteering::Command got = TD7MouseSteering::CommandOf(c.steering, c.throttle);
        EXPECT_EQ(got.direction, c.direction) << c.steering << "/" << c.throttle;
        EXPECT_EQ(got.gear, c.gear) << c.steering << "/" << c.throttle;
        EXPECT_EQ(got.throttle, c.throttleOut) << c.steering << "/" << c.throttle;
    }
}

TEST(TD7MouseSteering, PixelsMoveTheValuesWithinTheirRange) {
    struct {
        float value;
        KoInt32 pixels;
        float moved;
    } cases[] = {{0, 50, 10}, {10, -50, 0}, {95, 50, 100}, {-95, -50, -100}, {-100, 0, -100}};
    for (auto c : cases)
        EXPECT_FLOAT_EQ(TD7MouseSteering::Moved(c.value, c.pixels), c.moved)
            << c.value << "+" << c.pixels;
}

TEST(TD7MouseSteering, TheThrottleMarkerIsThrottleLessBrakeNegativeInReverse) {
    struct {
        KoInt32 throttle, brake, gear;
        KoInt8 marker;
    } cases[] = {{60, 20, 1, 40},   {60, 20, 0, 40},  {60, 20, -1, -40}, {20, 60, 1, -40},
                 {20, 60, -1, -40}, {100, 0, 1, 100}, {0, 100, -1, -100}};
    for (auto c : cases)
        EXPECT_EQ(TD7MouseSteering::ThrottleOf(c.throttle, c.brake, c.gear), c.marker)
            << c.throttle << "/" << c.brake << "/" << c.gear;
    EXPECT_FLOAT_EQ(TD7MouseSteering::SteeringOf(39), 100.0f);
}

class Steering : public gui_test::HeadlessGui {
protected:
    void TearDown() override {
        steering.SetCapture(false);
        HeadlessGui::TearDown();
    }
    std::vector<std::string> calls;
    TD7MouseSteering steering{{
        .drive =
            [this](const TD7MouseSteering::Command& c) {
                calls.push_back("drive " + std::to_string(static_cast<int>(c.direction)) + " " +
                                std::to_string(c.gear) + " " + std::to_string(c.throttle));
            },
        .horn = [this](bool on) { calls.push_back(on ? "horn on" : "horn off"); },
        .captureChanged = [this](bool on) { calls.push_back(on ? "captured" : "released"); },
    }};
};

// A capture asked for again changes nothing, so one release shows the cursor again.
TEST_F(Steering, ACaptureAskedForTwiceIsOne) {
    EXPECT_TRUE(steering.SetCapture(true));
    EXPECT_FALSE(steering.SetCapture(true));
    EXPECT_FALSE(KoCursor::IsShown());
    EXPECT_TRUE(steering.SetCapture(false));
    EXPECT_FALSE(steering.SetCapture(false));
    EXPECT_TRUE(KoCursor::IsShown());
    EXPECT_EQ(calls, (std::vector<std::string>{"captured", "released"}));
}

// The control's top-left is at (300, 200) on the screen: the mouse event and the cursor
// say so.
TEST_F(Steering, TheCursorsOffsetFromTheCentreSteers) {
    ASSERT_TRUE(KoCursor::SetPosition(310, 210));
    EXPECT_FALSE(steering.MouseDown(10, 10, false, true));
    ASSERT_TRUE(steering.IsCaptured());
    KoInt32 x = 0, y = 0;
    ASSERT_TRUE(KoCursor::GetPosition(&x, &y));
    EXPECT_EQ(x, 300 + TD7MouseSteering::CentreX);
    EXPECT_EQ(y, 200 + TD7MouseSteering::CentreY);
    KoCursor::SetPosition(x + 50, y - 50);
    steering.Frame();
    EXPECT_FLOAT_EQ(steering.GetSteering(), 10);
    EXPECT_FLOAT_EQ(steering.GetThrottle(), 10);
    KoCursor::GetPosition(&x, &y);
    EXPECT_EQ(x, 300 + TD7MouseSteering::CentreX);  // back on the centre
    steering.MouseMove(TD7MouseSteering::CentreX, TD7MouseSteering::CentreY);
    EXPECT_TRUE(steering.MouseDown(128, 64, true, false));
    steering.MouseUp(false);
    EXPECT_FALSE(steering.MouseDown(128, 64, false, true));
    EXPECT_FALSE(steering.IsCaptured());
    EXPECT_FALSE(steering.MouseDown(128, 64, true, false));  // not the steering's any more
    steering.MouseMove(128, 64);
    EXPECT_EQ(calls, (std::vector<std::string>{"captured", "drive 3 1 10", "horn on", "horn off",
                                               "released"}));
}

// A joystick or the HTTP API sets the markers while frames run on the render thread: with
// the cursor on the centre a frame moves nothing, so every value set must stay as set.
TEST_F(Steering, AValueSetWhileFramesRunIsNeverLost) {
    ASSERT_TRUE(KoCursor::SetPosition(310, 210));
    steering.MouseDown(10, 10, false, true);
    ASSERT_TRUE(steering.IsCaptured());
    std::atomic<bool> done{false};
    std::atomic<int> framed{0};
    std::thread frames([&] {
        for (; !done; framed++) steering.Frame();
    });
    while (framed < 1000) std::this_thread::yield();
    int lost = 0;
    for (int i = 0; i < 200000; i++) {
        const float v = static_cast<float>(i % 199 - 99);
        steering.SetSteering(v);
        steering.SetThrottle(-v);
        if (steering.GetSteering() != v || steering.GetThrottle() != -v) lost++;
    }
    done = true;
    frames.join();
    EXPECT_EQ(lost, 0);
}

}  // namespace
