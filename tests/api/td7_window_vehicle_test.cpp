// The API library's vehicle from inside: its window's mouse driving, the hold of the mouse
// steering over the public operations, the gear rule, and the ends of Start, against the
// simulator's TD7 on a pty, in headless windows.
#include "api/td7_window_vehicle.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "console/gui/ko_gui.h"
#include "console/gui/ko_window.h"
#include "korva/services/ko_thread.h"
#include "tests/console/vehicle/vehicle_fixture.h"

namespace {

using namespace vehicletest;

class WindowVehicle : public ::testing::Test {
protected:
    void SetUp() override {
        KoGuiInit();
        KoGuiSetHeadlessFallback(true);
    }
    void TearDown() override {
        vehicle.reset();
        KoGuiDispose();
    }
    // A started vehicle on the device, its window and threads running.
    void Start(bool sync = true) {
        device = std::make_unique<Td7Device>(Sync(sync));
        vehicle = std::make_unique<TD7WindowVehicle>();
        vehicle->Start();
        ASSERT_TRUE(vehicle->IsLinkReady());
        ASSERT_TRUE(vehicle->HasWindow());
    }

    // A vehicle starting on a thread of its own against a device that never answers, so
    // that its Start keeps looking; returns once the device has heard from it.
    std::future<void> StartWaiting() {
        pvsim::Faults silent;
        silent.silent = true;
        device = std::make_unique<Td7Device>();
        device->sim.SetFaults(silent);
        vehicle = std::make_unique<TD7WindowVehicle>();
        auto started = std::async(std::launch::async, [this] { vehicle->Start(); });
        EXPECT_TRUE(device->sim.WaitForTranscript(1, Patience));
        return started;
    }

    std::unique_ptr<Td7Device> device;
    std::unique_ptr<TD7WindowVehicle> vehicle;
};

TEST_F(WindowVehicle, LeftClicksSwitchTheLightsInTheirAreas) {
    Start();
    struct {
        KoInt32 x, y;
        bool headLamps, markerLight;
    } clicks[] = {
        {70, 5, true, false},    // head lamps on
        {40, 5, true, true},     // marker light on
        {100, 5, true, true},    // nothing there
        {70, 5, false, true},    // head lamps off again
        {40, 15, false, false},  // the area's last row
    };
    for (const auto& c : clicks) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        vehicle->MouseDown(c.x, c.y, true, false);
        EXPECT_TRUE(device->WaitState([&](const pvsim::Td7State& s) {
            return s.HeadLamps() == c.headLamps && s.MarkerLight() == c.markerLight;
        }));
    }
}

TEST_F(WindowVehicle, MouseSteeringHoldsTheApi) {
    Start();
    ASSERT_TRUE(vehicle->SetDirection(20));
    EXPECT_FLOAT_EQ(vehicle->GetSteeringDisplay(), 20 / 0.39f);
    // A right click captures; the API's changes then fail and change nothing.
    vehicle->MouseDown(10, 10, false, true);
    ASSERT_TRUE(vehicle->IsCaptured());
    EXPECT_FALSE(vehicle->SetDirection(-10));
    EXPECT_FALSE(vehicle->HeadLamps(true));
    EXPECT_EQ(vehicle->GetDirection(), 20);
    // A left click sounds the horn while captured, and releasing it stops the horn.
    vehicle->MouseDown(10, 10, true, false);
    EXPECT_TRUE(device->WaitState([](const pvsim::Td7State& s) { return s.Horn(); }));
    vehicle->MouseUp(false);
    EXPECT_TRUE(device->WaitState([](const pvsim::Td7State& s) { return !s.Horn(); }));
    // A second right click ends the capture; so does losing the focus.
    vehicle->MouseDown(10, 10, false, true);
    EXPECT_FALSE(vehicle->IsCaptured());
    vehicle->MouseDown(10, 10, false, true);
    vehicle->LostFocus();
    EXPECT_FALSE(vehicle->IsCaptured());
    EXPECT_TRUE(vehicle->SetDirection(-10));
    EXPECT_TRUE(device->WaitState([](const pvsim::Td7State& s) { return s.direction == -10; }));
}

TEST_F(WindowVehicle, GearWaitsForLowThrottle) {
    Start(false);
    ASSERT_TRUE(vehicle->SetGear(1));
    ASSERT_TRUE(vehicle->SetSwitch(50));
    EXPECT_TRUE(vehicle->SetGear(-1));
    EXPECT_EQ(vehicle->GetGear(), 1);
    ASSERT_TRUE(vehicle->SetSwitch(0));
    EXPECT_TRUE(vehicle->SetGear(-1));
    EXPECT_EQ(vehicle->GetGear(), -1);
}

// Poll mode with the library's passes of 10 ms: the device dies, and its link stays up until
// more than five failures, which take seconds. From the vehicle's first failed exchange on,
// no set answers true: not a repeat of a value the device took, not one inside the dead
// band, not a gear change the throttle holds back.
TEST_F(WindowVehicle, NoSetSucceedsOnceAnExchangeFailed) {
    Start(false);
    ASSERT_TRUE(vehicle->SetGear(1));
    ASSERT_TRUE(vehicle->SetSwitch(50));
    ASSERT_TRUE(vehicle->SetDirection(-33));
    ASSERT_TRUE(device->WaitState(
        [](const pvsim::Td7State& s) { return s.direction == -33 && s.speed == 25; }));
    const KoInt32 errors = vehicle->GetErrorCount();
    device->sim.Unplug();
    ASSERT_TRUE(Eventually([&] { return vehicle->GetErrorCount() > errors; }));
    struct {
        const char* what;
        std::function<KoUInt8()> set;
    } cases[] = {
        {"direction -33 again", [&] { return vehicle->SetDirection(-33); }},
        {"throttle 50 again", [&] { return vehicle->SetSwitch(50); }},
        {"throttle 52, inside the band", [&] { return vehicle->SetSwitch(52); }},
        {"gear -1, which the throttle holds back", [&] { return vehicle->SetGear(-1); }},
    };
    for (int round = 0; round < 3; round++)
        for (const auto& c : cases) EXPECT_FALSE(c.set()) << c.what << ", round " << round;
}

TEST_F(WindowVehicle, TheRenderThreadDrawsFrames) {
    Start();
    EXPECT_TRUE(Eventually([&] { return vehicle->GetFrameCount() > 20; }));
    // Headless: nothing to show.
    EXPECT_FALSE(vehicle->ShowWindow());
}

// The user closes the window: the threads end, Start (still waiting for a device) returns,
// and a setter that nothing sends any more fails.
TEST_F(WindowVehicle, ClosingTheWindowEndsStartAndTheThreads) {
    auto started = StartWaiting();
    ASSERT_TRUE(Eventually([&] { return vehicle->HasWindow(); }));
    KoWindow::CloseAll();
    ASSERT_EQ(started.wait_for(Patience), std::future_status::ready);
    EXPECT_TRUE(Eventually([&] { return !vehicle->HasWindow(); }));
    EXPECT_FALSE(vehicle->IsDeviceConnected());
    EXPECT_FALSE(vehicle->SetDirection(5));
    vehicle->Stop();
    EXPECT_EQ(vehicle->GetStateWord(), TD7::StateStopped);
}

// With the window closed on a connected sync vehicle, setters answer false: no thread sends.
TEST_F(WindowVehicle, ASetterAfterTheWindowClosedFails) {
    Start(true);
    ASSERT_TRUE(vehicle->SetDirection(7));
    KoWindow::CloseAll();
    ASSERT_TRUE(Eventually([&] { return !vehicle->HasWindow(); }));
    EXPECT_FALSE(vehicle->SetDirection(8));
}

// Stop or Retire from another thread while Start searches two silent ports: the search ends
// at the attempt under way (the second port is never tried), Start returns and the vehicle
// never starts again.
TEST_F(WindowVehicle, StopAndRetireEndAWaitingStart) {
    const std::function<void(TD7WindowVehicle&)> ends[] = {
        [](TD7WindowVehicle& v) { v.Stop(); },
        [](TD7WindowVehicle& v) { v.Retire(); },
    };
    pvsim::Faults silent;
    silent.silent = true;
    for (const auto& end : ends) {
        Td7Device first, second;
        first.sim.SetFaults(silent);
        second.sim.SetFaults(silent);
        SerialPorts ports(first.sim.Path() + ":" + second.sim.Path());
        vehicle = std::make_unique<TD7WindowVehicle>();
        auto started = std::async(std::launch::async, [this] { vehicle->Start(); });
        ASSERT_TRUE(first.sim.WaitForTranscript(1, Patience));
        end(*vehicle);
        ASSERT_EQ(started.wait_for(Patience), std::future_status::ready);
        EXPECT_TRUE(second.sim.Transcript().empty());
        vehicle->Start();
        EXPECT_EQ(vehicle->GetStateWord(), TD7::StateStopped);
        vehicle.reset();
    }
}

// A stop asked before the device thread starts, as by a Stop that lands while Start runs,
// holds: Start ends without starting the module, and the device hears nothing.
TEST_F(WindowVehicle, AStopAskedWhileStartingHolds) {
    struct Stopping : TD7WindowVehicle {
        using TD7::RequestStop;
    };
    device = std::make_unique<Td7Device>(Sync(true));
    auto stopping = std::make_unique<Stopping>();
    stopping->RequestStop();
    stopping->Start();
    EXPECT_FALSE(stopping->IsDeviceConnected());
    EXPECT_TRUE(device->sim.Transcript().empty());
    stopping->Stop();
    EXPECT_EQ(stopping->GetStateWord(), TD7::StateStopped);
}

}  // namespace
