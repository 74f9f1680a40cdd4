// The vehicle's link: the device pulled and plugged in again while it runs, reconnection
// after more than five failures within 20 s (and none when they are spread wider), controls
// set before the link is ready, and the lifecycle's edges.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>

#include "tests/console/vehicle/vehicle_fixture.h"

using namespace vehicletest;

namespace {
bool NamesRead(const pvsim::CallRecord& c) { return c.id == pvsim::function::GetAPCount; }
}  // namespace

// Pulled while driving: the vehicle notices, looks for the device once a second, finds it
// when it comes back, and the device then gets the stop that was asked for meanwhile.
class TD7Replug : public ::testing::TestWithParam<bool> {};

TEST_P(TD7Replug, DeviceComesBackAndGetsTheStop) {
    Td7Device device(Sync(GetParam()));
    Vehicle v;
    ASSERT_TRUE(v.Start());
    TD7& td7 = v.td7;
    ASSERT_TRUE(td7.SetGear(1));
    ASSERT_TRUE(td7.SetSwitch(60));
    ASSERT_TRUE(device.WaitState([](const auto& s) { return s.speed == 30; }));

    device.sim.Unplug();
    ASSERT_TRUE(Eventually([&] { return !td7.IsLinkReady(); }));
    // Inside the dead band of the 60 the device took: refused all the same, 60 kept.
    for (char t : {62, 57}) {
        KoString failure;
        EXPECT_FALSE(td7.SetSwitch(t, &failure)) << int{t};
        EXPECT_EQ(Text(&failure), "No device connected") << int{t};
        EXPECT_EQ(td7.GetSwitch(), 60) << int{t};
    }
    KoString failure;
    EXPECT_FALSE(td7.SetSwitch(0, &failure));
    EXPECT_EQ(Text(&failure), "No device connected");
    EXPECT_EQ(td7.GetSwitch(), 0);

    device.sim.Replug();
    ASSERT_TRUE(Eventually([&] { return td7.IsLinkReady(); }));
    EXPECT_TRUE(device.WaitState([](const auto& s) { return s.speed == 0; }));
    EXPECT_TRUE(td7.SetSwitch(80));
    EXPECT_TRUE(device.WaitState([](const auto& s) { return s.speed == 40; }));
}

INSTANTIATE_TEST_SUITE_P(PollAndSync, TD7Replug, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sync" : "Poll"; });

// A vehicle that never had a device refuses every set, also those that change nothing: a
// value inside the dead band of the stored one, a direction that is no number, and a gear
// change the throttle holds back. The stored values stay as they are.
TEST(TD7Link, WithoutALinkEverySetIsRefused) {
    TD7Options options;
    options.gearNeedsLowThrottle = true;
    TD7 td7(options);
    struct {
        const char* what;
        std::function<KoUInt8(KoString*)> set;
    } cases[] = {
        {"throttle 2, inside the band of 0", [&](KoString* f) { return td7.SetSwitch(2, f); }},
        {"throttle 5, inside the band of 0", [&](KoString* f) { return td7.SetSwitch(5, f); }},
        {"brake 3, inside the band of 0", [&](KoString* f) { return td7.SetBreak(3, f); }},
        {"direction NaN", [&](KoString* f) { return td7.SetDirection(std::nanf(""), f); }},
        {"throttle 60", [&](KoString* f) { return td7.SetSwitch(60, f); }},
        {"gear -1 while the throttle is 60", [&](KoString* f) { return td7.SetGear(-1, f); }},
    };
    for (const auto& c : cases) {
        KoString failure;
        EXPECT_FALSE(c.set(&failure)) << c.what;
        EXPECT_EQ(Text(&failure), "No device connected") << c.what;
    }
    EXPECT_EQ(td7.GetSwitch(), 60);
    EXPECT_EQ(td7.GetBreak(), 0);
    EXPECT_EQ(td7.GetGear(), 0);
    EXPECT_EQ(td7.GetDirection(), 0.0f);
}

// The device dies under a running vehicle, whose link stays up until more than five
// failures: from the first failed exchange on, no set answers true, neither one that repeats
// a value the device took nor one that would send nothing. The clock stands but for the
// test's moves, so nothing else reaches the device: the failed exchange is a read (poll) or
// the next block (sync), and the failures stay too few to end the link.
class TD7DeviceDies : public ::testing::TestWithParam<bool> {};

TEST_P(TD7DeviceDies, NoSetSucceedsOnceAnExchangeFailed) {
    const bool sync = GetParam();
    Td7Device device(Sync(sync));
    Vehicle v(true);
    ASSERT_TRUE(v.Start());
    TD7& td7 = v.td7;
    ASSERT_TRUE(td7.SetDirection(-33));
    ASSERT_TRUE(td7.SetGear(1));
    ASSERT_TRUE(td7.HeadLamps(true));
    testNow += 1;
    ASSERT_TRUE(
        device.WaitState([](const auto& s) { return s.direction == -33 && s.status == 4; }));
    ASSERT_TRUE(td7.SetDirection(-33));  // held: no exchange has failed

    const KoInt32 errors = td7.GetErrorCount();
    device.sim.Unplug();
    if (sync)
        testNow += TD7::SyncPeriodMs + 1;
    else
        td7.GetEnginePower();
    ASSERT_TRUE(Eventually([&] { return td7.GetErrorCount() > errors; }));

    struct {
        const char* what;
        std::function<KoUInt8(KoString*)> set;
    } cases[] = {
        {"brake 80 on a standing vehicle", [&](KoString* f) { return td7.SetBreak(80, f); }},
        {"direction -33 again", [&](KoString* f) { return td7.SetDirection(-33, f); }},
        {"direction NaN", [&](KoString* f) { return td7.SetDirection(std::nanf(""), f); }},
        {"head lamps on again", [&](KoString* f) { return td7.HeadLamps(true, f); }},
        {"gear 1 again", [&](KoString* f) { return td7.SetGear(1, f); }},
        {"throttle 2, inside the band of 0", [&](KoString* f) { return td7.SetSwitch(2, f); }},
    };
    for (const auto& c : cases) {
        KoString failure;
        EXPECT_FALSE(c.set(&failure)) << c.what;
        EXPECT_GT(failure.GetLength(), 0) << c.what;
    }
    EXPECT_TRUE(td7.IsLinkReady());
}

INSTANTIATE_TEST_SUITE_P(PollAndSync, TD7DeviceDies, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sync" : "Poll"; });

// Six failed operations within one 20 s window reconnect; five, then the window's end, then
// one more do not. The clock stands but for the test's moves.
TEST(TD7Link, SixFailuresWithinTwentySecondsReconnect) {
    Td7Device device(Sync(false));
    Vehicle v(true);
    ASSERT_TRUE(v.Start());
    TD7& td7 = v.td7;
    auto failReads = [&](uint64_t count) {
        pvsim::CallFault f;
        f.name = "EnginePower";
        f.count = count;
        device.sim.SetCallFaults({f});
        for (uint64_t i = 0; i < count; i++) td7.GetEnginePower();
    };
    // The window starts now; the clock is past every read the thread owed.
    testNow += 1;
    ASSERT_TRUE(Eventually([&] { return td7.GetErrorCount() == 0; }));
    device.sim.ClearCalls();

    failReads(5);
    EXPECT_EQ(td7.GetErrorCount(), 5);
    testNow += TD7::ErrorResetMs + 1;
    ASSERT_TRUE(Eventually([&] { return td7.GetErrorCount() == 0; }));
    failReads(1);
    EXPECT_EQ(td7.GetErrorCount(), 1);
    EXPECT_EQ(device.CountCalls(NamesRead), 0u);
    EXPECT_TRUE(td7.IsLinkReady());

    testNow += TD7::ErrorResetMs + 1;
    ASSERT_TRUE(Eventually([&] { return td7.GetErrorCount() == 0; }));
    failReads(6);
    EXPECT_TRUE(device.WaitCalls(NamesRead));
    EXPECT_TRUE(Eventually([&] { return td7.IsLinkReady() && td7.GetErrorCount() == 0; }));
    EXPECT_EQ(td7.GetStateWord(), TD7::StateStarted);
}

// The mode is chosen before a setter can use a new link: controls set while the vehicle
// connects reach a sync device in its block, never as direct writes.
TEST(TD7Link, ControlsSetWhileConnectingGoWithTheChosenMode) {
    Td7Device device(Sync(true));
    Vehicle v;
    std::atomic<bool> done{false};
    KoString failure;
    EXPECT_FALSE(v.td7.SetGear(1, &failure));  // nothing to send it to yet: kept
    EXPECT_EQ(Text(&failure), "No device connected");
    std::thread hammer([&] {
        char t = 0;
        while (!done) {
            v.td7.SetSwitch(t);
            t = t == 0 ? 60 : 0;
        }
        v.td7.SetSwitch(60);
    });
    ASSERT_TRUE(v.Start());
    std::this_thread::sleep_for(50ms);
    done = true;
    hammer.join();
    EXPECT_TRUE(device.WaitState([](const auto& s) { return s.speed == 30; }));
    for (const auto& w : device.Writes()) EXPECT_EQ(w.kind, pvsim::Td7Write::Kind::Sync);
}

TEST(TD7Link, LifecycleEdges) {
    Td7Device device(Sync(true));
    {
        TD7 never;
        never.Stop();  // before Start: nothing
        EXPECT_EQ(never.GetStateWord(), TD7::StateCreated);
        EXPECT_EQ(never.GetElectricity(), -127);
        EXPECT_EQ(never.GetDirection(), 0.0f);
    }
    auto started = std::make_unique<TD7>();
    started->Start();
    ASSERT_TRUE(Eventually([&] { return started->IsLinkReady(); }));
    EXPECT_EQ(started->GetStateWord(), TD7::StateStarted);
    started->MarkBackgroundDrawn();
    EXPECT_EQ(started->GetStateWord(), TD7::StateDrawn);
    started->MarkStarted();
    EXPECT_EQ(started->GetStateWord(), TD7::StateStarted);
    EXPECT_EQ(Text(started->GetSN()), "TD7SN0001");
    started->Start();  // a second start changes nothing
    // Destroyed while started: its device thread ends first.
    started.reset();
    TD7 after;
    after.Start();
    after.Stop();
    EXPECT_EQ(after.GetStateWord(), TD7::StateStopped);
    after.Stop();
    after.Start();  // a stopped vehicle is not started again
    EXPECT_EQ(after.GetStateWord(), TD7::StateStopped);
}

// Stopped while its device thread searches two silent ports: the search ends at the attempt
// under way, so the second port is never tried (waiting for the search would try every rate
// on both).
TEST(TD7Link, StopEndsASearchUnderWay) {
    pvsim::Faults silent;
    silent.silent = true;
    Td7Device first, second;
    first.sim.SetFaults(silent);
    second.sim.SetFaults(silent);
    SerialPorts ports(first.sim.Path() + ":" + second.sim.Path());
    TD7 vehicle;
    vehicle.Start();
    ASSERT_TRUE(first.sim.WaitForTranscript(1, Patience));
    vehicle.Stop();
    EXPECT_EQ(vehicle.GetStateWord(), TD7::StateStopped);
    EXPECT_FALSE(vehicle.IsDeviceConnected());
    EXPECT_TRUE(second.sim.Transcript().empty());
}
