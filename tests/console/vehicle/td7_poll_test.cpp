// The vehicle on a TD7 without "Sync" (poll mode), on the simulator: what each control
// writes, the dead band, a lost write sent again, the read periods from the call log, and
// device values narrowed to bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "console/gui/ko_console_g.h"
#include "tests/console/vehicle/vehicle_fixture.h"

using namespace vehicletest;
using Kind = pvsim::Td7Write::Kind;

namespace {

bool NamesRead(const pvsim::CallRecord& c) { return c.id == pvsim::function::GetAPCount; }

// Every write of the named value answered with an error, until the faults are cleared.
pvsim::CallFault Refusing(const std::string& name) {
    pvsim::CallFault refuse;
    refuse.name = name;
    refuse.count = 0;
    refuse.status = pvsim::status::OutOfRange;
    return refuse;
}

bool Writes(const pvsim::CallRecord& c, const std::string& name) {
    return c.id == pvsim::function::SetCPValue && c.name == name;
}

std::vector<float> Speeds(const std::vector<pvsim::Td7Write>& writes) {
    std::vector<float> out;
    for (const auto& w : OfKind(writes, Kind::Switch)) out.push_back(w.state.speed);
    return out;
}

}  // namespace

// Every "Switch" write carries the speed and the firmware's second number 3. Every throttle
// change writes, also of the speed the device has; a gear change is sent on its own, and a
// brake on a standing vehicle never sends a reverse speed.
TEST(TD7Poll, ControlsWriteTheSpeed) {
    Td7Device device(Sync(false));
    Vehicle v;
    ASSERT_TRUE(v.Start());
    ASSERT_FALSE(v.td7.IsSyncMode());
    TD7& td7 = v.td7;

    struct Step {
        const char* what;
        std::function<KoUInt8()> op;
        std::vector<float> speeds;  // the "Switch" writes it makes
    } steps[] = {
        {"throttle 60 in neutral", [&] { return td7.SetSwitch(60); }, {0}},
        {"gear 1 while the throttle is held", [&] { return td7.SetGear(1); }, {30}},
        {"gear -1 while driving", [&] { return td7.SetGear(-1); }, {-30}},
        {"gear 1 again", [&] { return td7.SetGear(5); }, {30}},
        {"brake 80 after the forward run", [&] { return td7.SetBreak(80); }, {-10}},
        {"throttle 0 while braking", [&] { return td7.SetSwitch(0); }, {-40}},
        {"brake released", [&] { return td7.SetBreak(0); }, {0}},
        {"brake 80 on a standing vehicle", [&] { return td7.SetBreak(80); }, {}},
        {"throttle 20 under the brake", [&] { return td7.SetSwitch(20); }, {0}},
        {"brake released again", [&] { return td7.SetBreak(0); }, {10}},
        {"reverse gear", [&] { return td7.SetGear(-1); }, {-10}},
        {"reverse throttle 40", [&] { return td7.SetSwitch(40); }, {-20}},
    };
    std::vector<float> expected;
    device.ClearWrites();
    for (const Step& s : steps) {
        EXPECT_TRUE(s.op()) << s.what;
        expected.insert(expected.end(), s.speeds.begin(), s.speeds.end());
        // A step that writes nothing is seen by the next step's exact list.
        if (s.speeds.empty()) continue;
        ASSERT_TRUE(device.WaitWrites([&](const auto& w) {
            return Speeds(w).size() >= expected.size();
        })) << s.what;
        EXPECT_EQ(Speeds(device.Writes()), expected) << s.what;
    }
    for (const auto& w : OfKind(device.Writes(), Kind::Switch)) EXPECT_EQ(w.state.second, 3.0f);
    EXPECT_FALSE(td7.IsSyncMode());
    EXPECT_EQ(device.CountCalls([](const auto& c) { return c.name == "Sync"; }), 0u);
}

TEST(TD7Poll, DirectionStatusAndTheDeadBand) {
    Td7Device device(Sync(false));
    Vehicle v;
    ASSERT_TRUE(v.Start());
    TD7& td7 = v.td7;
    device.ClearWrites();

    EXPECT_TRUE(td7.SetDirection(50.0f));
    EXPECT_TRUE(td7.SetDirection(50.0f));  // equal: nothing written
    EXPECT_TRUE(td7.SetDirection(3.9f));
    EXPECT_TRUE(td7.SetDirection(-100.5f));
    EXPECT_TRUE(td7.HeadLamps(true));
    EXPECT_TRUE(td7.HeadLamps(true));  // already on: nothing written
    EXPECT_TRUE(td7.Horn(true));
    EXPECT_TRUE(td7.MarkerLight(true));
    EXPECT_TRUE(td7.Horn(false));
    // A stored throttle of 4 is brought to 0 by a request for 0.
    EXPECT_TRUE(td7.SetGear(1));
    EXPECT_TRUE(td7.SetSwitch(10));
    EXPECT_TRUE(td7.SetSwitch(4));
    EXPECT_TRUE(td7.SetSwitch(2));  // in the band: ignored, still succeeds
    EXPECT_EQ(td7.GetSwitch(), 4);
    EXPECT_TRUE(td7.SetSwitch(0));
    EXPECT_EQ(td7.GetSwitch(), 0);

    ASSERT_TRUE(device.WaitWrites([](const auto& w) { return Speeds(w).size() >= 3; }));
    std::vector<float> directions;
    for (const auto& w : OfKind(device.Writes(), Kind::Direction))
        directions.push_back(w.state.direction);
    EXPECT_EQ(directions, (std::vector<float>{39, 3, -39}));
    std::vector<uint32_t> statuses;
    for (const auto& w : OfKind(device.Writes(), Kind::Status)) statuses.push_back(w.state.status);
    EXPECT_EQ(statuses, (std::vector<uint32_t>{4, 12, 14, 6}));
    // Gear 1 at throttle 0 writes nothing: the device holds speed 0 since the connection.
    EXPECT_EQ(Speeds(device.Writes()), (std::vector<float>{5, 2, 0}));
    EXPECT_EQ(td7.GetDirection(), -39.0f);
    EXPECT_EQ(td7.GetStatusWord(), 6);
}

// A stop the device did not take is sent again by the device thread until it does.
TEST(TD7Poll, LostWriteIsSentAgain) {
    Td7Device device(Sync(false));
    Vehicle v;
    ASSERT_TRUE(v.Start());
    TD7& td7 = v.td7;
    ASSERT_TRUE(td7.SetGear(1));
    ASSERT_TRUE(td7.SetSwitch(60));
    ASSERT_TRUE(device.WaitState([](const auto& s) { return s.speed == 30; }));

    pvsim::CallFault lost;
    lost.name = "Switch";
    lost.count = 1;
    device.sim.SetCallFaults({lost});
    KoString failure;
    EXPECT_FALSE(td7.SetSwitch(0, &failure));
    EXPECT_GT(failure.GetLength(), 0);
    EXPECT_EQ(td7.GetSwitch(), 0);  // kept for the device
    EXPECT_TRUE(device.WaitState([](const auto& s) { return s.speed == 0; }));
}

// A value the device refuses, again and again, is one failure: reported once, sent again
// quietly without holding up the other controls, and no reason to reconnect.
TEST(TD7Poll, RefusedWriteIsOneFailure) {
    Td7Device device(Sync(false));
    Vehicle v;
    ASSERT_TRUE(v.Start());
    TD7& td7 = v.td7;
    device.sim.SetCallFaults({Refusing("Direction")});
    device.sim.ClearCalls();
    KoInt64 lines = td7.GetConsole()->GetLineCount();

    EXPECT_FALSE(td7.SetDirection(5));
    KoInt64 reported = td7.GetConsole()->GetLineCount();
    EXPECT_GT(reported, lines);
    EXPECT_EQ(td7.GetErrorCount(), 1);
    ASSERT_TRUE(td7.SetGear(1));
    ASSERT_TRUE(td7.SetSwitch(60));
    EXPECT_TRUE(device.WaitState([](const auto& s) { return s.speed == 30; }));
    // Sent again every 300 ms: ten refusals take about 3 s.
    ASSERT_TRUE(device.WaitCalls([](const auto& c) { return Writes(c, "Direction"); }, 10));
    EXPECT_TRUE(td7.SetSwitch(80));
    EXPECT_TRUE(device.WaitState([](const auto& s) { return s.speed == 40; }));
    EXPECT_EQ(device.CountCalls(NamesRead), 0u);  // no reconnect
    EXPECT_TRUE(td7.IsLinkReady());
    EXPECT_LE(td7.GetErrorCount(), 1);
    EXPECT_EQ(td7.GetConsole()->GetLineCount(), reported);

    device.sim.SetCallFaults({});
    EXPECT_TRUE(device.WaitState([](const auto& s) { return s.direction == 5; }));
}

// A request equal to a value the device has not taken is sent again and answers by the
// device's reply, never by the stored value alone.
TEST(TD7Poll, RepeatedRequestAnswersByTheDevice) {
    Td7Device device(Sync(false));
    Vehicle v;
    ASSERT_TRUE(v.Start());
    TD7& td7 = v.td7;
    ASSERT_TRUE(td7.SetGear(1));
    struct {
        const char* value;  // the value the device refuses
        std::function<KoUInt8(KoString*)> first, again;
        std::function<bool(const pvsim::Td7State&)> taken;
    } cases[] = {
        {"Direction", [&](KoString* f) { return td7.SetDirection(5, f); },
         [&](KoString* f) { return td7.SetDirection(5.5f, f); },
         [](const auto& s) { return s.direction == 5; }},
        {"Status", [&](KoString* f) { return td7.HeadLamps(true, f); },
         [&](KoString* f) { return td7.HeadLamps(true, f); },
         [](const auto& s) { return s.HeadLamps(); }},
        // Inside the dead band of the stored 60.
        {"Switch", [&](KoString* f) { return td7.SetSwitch(60, f); },
         [&](KoString* f) { return td7.SetSwitch(61, f); },
         [](const auto& s) { return s.speed == 30; }},
    };
    for (const auto& c : cases) {
        device.sim.SetCallFaults({Refusing(c.value)});
        device.sim.ClearCalls();
        auto writes = [&](const pvsim::CallRecord& r) { return Writes(r, c.value); };
        KoString failure;
        EXPECT_FALSE(c.first(&failure)) << c.value;
        std::size_t sent = device.CountCalls(writes);
        failure.Set(u"");
        EXPECT_FALSE(c.again(&failure)) << c.value;
        EXPECT_GT(failure.GetLength(), 0) << c.value;
        EXPECT_GT(device.CountCalls(writes), sent) << c.value;  // tried, not assumed

        device.sim.SetCallFaults({});
        EXPECT_TRUE(c.again(nullptr)) << c.value;
        EXPECT_TRUE(device.WaitState(c.taken)) << c.value;
    }
    EXPECT_EQ(td7.GetErrorCount(), 3);  // each refused value counted once
}

// A device without "TmpB" fails that read only: no failure is counted and the link stays.
TEST(TD7Poll, UnlistedValueFailsThatCallOnly) {
    Td7Device device(Sync(false, false));
    Vehicle v;
    ASSERT_TRUE(v.Start());
    device.sim.ClearCalls();
    ASSERT_TRUE(device.WaitCalls([](const auto& c) { return Reads(c, "TmpC"); }, 2));
    EXPECT_EQ(v.td7.GetErrorCount(), 0);
    EXPECT_TRUE(v.td7.IsLinkReady());
    // No reconnect: the names were not read again.
    EXPECT_EQ(device.CountCalls([](const auto& c) { return c.id == pvsim::function::GetAPCount; }),
              0u);
    char e = 0, c = 0, b = 0;
    v.td7.GetTemperature(&e, &c, &b);
    EXPECT_EQ(e, 36);
    EXPECT_EQ(c, 28);
    EXPECT_EQ(b, -127);
}

// Reads come every 70 (engine power), 300 (signal), 650 (electricity), 730 (error) and 1100
// (temperatures E, C, B) passes of 1 ms, in this order within a pass, on the clock the test
// moves.
TEST(TD7Poll, ReadPeriodsFromTheCallLog) {
    Td7Device device(Sync(false));
    Vehicle v(true);
    ASSERT_TRUE(v.Start());
    // A time at which every period has a multiple: all five reads once.
    constexpr KoInt64 All = 21921900;  // the least common multiple of the periods
    KoInt64 base = (testNow / All + 1) * All;
    testNow = base;
    ASSERT_TRUE(device.WaitCalls([](const auto& c) { return Reads(c, "TmpB"); }));
    device.sim.ClearCalls();

    struct {
        KoInt64 at;  // ms after base
        std::vector<std::string> reads;
    } steps[] = {
        {69, {}},
        {70, {"EnginePower"}},
        {299, {"EnginePower", "EnginePower", "EnginePower"}},  // 140, 210, 280: one read
        {300, {"Signal"}},
        {650, {"EnginePower", "Signal", "Electricity"}},
        {730, {"EnginePower", "Error"}},
        {1100, {"EnginePower", "Signal", "TmpE", "TmpC", "TmpB"}},
    };
    std::vector<std::string> expected;
    for (const auto& s : steps) {
        // Steps that cross several multiples of one period read it once.
        std::vector<std::string> once;
        for (const auto& r : s.reads)
            if (std::find(once.begin(), once.end(), r) == once.end()) once.push_back(r);
        expected.insert(expected.end(), once.begin(), once.end());
        testNow = base + s.at;
        if (once.empty()) continue;
        const std::string last = once.back();
        std::size_t n = std::count(expected.begin(), expected.end(), last);
        ASSERT_TRUE(device.WaitCalls([&](const auto& c) { return Reads(c, last.c_str()); }, n))
            << s.at;
    }
    std::vector<std::string> read;
    for (const auto& c : device.sim.Calls())
        if (c.id == pvsim::function::GetAPValue) read.push_back(c.name);
    EXPECT_EQ(read, expected);
}

// Values beyond the signed byte saturate; a NaN keeps what was read before.
TEST(TD7Poll, DeviceValuesNarrowToBytes) {
    Td7Device device(Sync(false));
    Vehicle v(true);  // the clock stands: only the test's reads reach the device
    ASSERT_TRUE(v.Start());
    struct {
        float device;
        KoInt8 read;
    } cases[] = {{300.0f, 127}, {std::nanf(""), 127}, {-1000.0f, -128}, {42.7f, 42}, {-3.2f, -3}};
    for (auto c : cases) {
        device.SetAp("EnginePower", c.device);
        EXPECT_EQ(v.td7.GetEnginePower(), c.read) << c.device;
    }
    device.SetAp("Signal", 3);
    device.SetAp("Electricity", 55);
    device.SetErrorNo(18);
    EXPECT_EQ(v.td7.GetSignal(), 3);
    EXPECT_EQ(v.td7.GetElectricity(), 55);
    EXPECT_EQ(v.td7.GetError(), 18);
    EXPECT_EQ(v.td7.GetErrorCount(), 0);
}
