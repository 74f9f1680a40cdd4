// The vehicle on a TD7 that lists "Sync", on the simulator: the control block, the same
// command as poll mode for the same controls, the values the replies bring (the error value
// from byte 0), a reply on every tenth exchange, and a change made during an exchange sent
// with the next one.

#include <gtest/gtest.h>

#include "tests/console/vehicle/vehicle_fixture.h"

using namespace vehicletest;
using Kind = pvsim::Td7Write::Kind;

TEST(TD7Sync, BlockCarriesTheControls) {
    Td7Device device(Sync(true));
    Vehicle v;
    ASSERT_TRUE(v.Start());
    ASSERT_TRUE(v.td7.IsSyncMode());
    EXPECT_TRUE(v.td7.SetDirection(-20.0f));
    EXPECT_TRUE(v.td7.SetGear(1));
    EXPECT_TRUE(v.td7.SetSwitch(60));
    EXPECT_TRUE(v.td7.HeadLamps(true));
    ASSERT_TRUE(device.WaitWrites([](const auto& all) {
        for (const auto& w : OfKind(all, Kind::Sync))
            if (w.block == std::vector<uint8_t>{0xEC, 30, 4}) return true;
        return false;
    }));
    for (const auto& w : device.Writes()) EXPECT_EQ(w.kind, Kind::Sync);
}

// The same controls give the same speed on the device in both modes, and a brake never
// drives a standing vehicle backwards.
class TD7Modes : public ::testing::TestWithParam<bool> {};

TEST_P(TD7Modes, SameControlsSendTheSameSpeed) {
    const bool sync = GetParam();
    Td7Device device(Sync(sync));
    Vehicle v;
    ASSERT_TRUE(v.Start());
    ASSERT_EQ(v.td7.IsSyncMode(), sync);
    TD7& td7 = v.td7;
    struct Step {
        const char* what;
        std::function<KoUInt8()> op;
        float speed;
    } steps[] = {
        {"gear 1", [&] { return td7.SetGear(1); }, 0},
        {"throttle 60", [&] { return td7.SetSwitch(60); }, 30},
        {"brake 80", [&] { return td7.SetBreak(80); }, -10},
        {"throttle 0", [&] { return td7.SetSwitch(0); }, -40},
        {"brake released", [&] { return td7.SetBreak(0); }, 0},
        {"brake on a standing vehicle", [&] { return td7.SetBreak(80); }, 0},
        {"throttle 20 under the brake", [&] { return td7.SetSwitch(20); }, 0},
        {"brake released again", [&] { return td7.SetBreak(0); }, 10},
        {"reverse gear", [&] { return td7.SetGear(-1); }, -10},
        {"neutral", [&] { return td7.SetGear(0); }, 0},
    };
    const Kind kind = sync ? Kind::Sync : Kind::Switch;
    float previous = 0;
    for (const Step& s : steps) {
        std::size_t before = OfKind(device.Writes(), kind).size();
        EXPECT_TRUE(s.op()) << s.what;
        if (!sync && s.speed == previous) continue;  // poll mode writes only a new speed
        EXPECT_TRUE(device.WaitWrites([&](const auto& all) {
            auto writes = OfKind(all, kind);
            for (std::size_t i = before; i < writes.size(); i++)
                if (writes[i].state.speed == s.speed) return true;
            return false;
        })) << s.what;
        previous = s.speed;
    }
    // Every speed the device saw, repeats folded: no other value went out in between.
    std::vector<float> seen, expected{0};
    for (const auto& w : OfKind(device.Writes(), kind))
        if (seen.empty() || seen.back() != w.state.speed) seen.push_back(w.state.speed);
    for (const Step& s : steps)
        if (expected.back() != s.speed) expected.push_back(s.speed);
    if (!seen.empty() && seen.front() != 0) seen.insert(seen.begin(), 0);
    EXPECT_EQ(seen, expected);
}

// Once the device holds the stored values, requests that repeat them succeed and send nothing:
// the only write after them is the next change's. The clock stands but for the test's moves,
// so sync mode makes no exchange of its own meanwhile.
TEST_P(TD7Modes, HeldValuesAreNotSentAgain) {
    const bool sync = GetParam();
    Td7Device device(Sync(sync));
    Vehicle v(true);
    ASSERT_TRUE(v.Start());
    TD7& td7 = v.td7;
    struct {
        const char* what;
        std::function<KoUInt8()> set;
    } values[] = {
        {"direction -20", [&] { return td7.SetDirection(-20.0f); }},
        {"gear 1", [&] { return td7.SetGear(1); }},
        {"throttle 60", [&] { return td7.SetSwitch(60); }},
        {"brake 0", [&] { return td7.SetBreak(0); }},
        {"head lamps on", [&] { return td7.HeadLamps(true); }},
        {"marker light off", [&] { return td7.MarkerLight(false); }},
        {"horn off", [&] { return td7.Horn(false); }},
    };
    for (const auto& c : values) ASSERT_TRUE(c.set()) << c.what;
    testNow += 1;
    ASSERT_TRUE(device.WaitState(
        [](const auto& s) { return s.direction == -20 && s.speed == 30 && s.status == 4; }));

    device.ClearWrites();
    testNow += 1;
    for (const auto& c : values) EXPECT_TRUE(c.set()) << c.what;
    testNow += 1;
    ASSERT_TRUE(td7.SetDirection(7.0f));
    testNow += 1;
    ASSERT_TRUE(device.WaitState([](const auto& s) { return s.direction == 7; }));
    const auto writes = device.Writes();
    if (!sync) {
        EXPECT_EQ(writes.size(), 1u);
    }
    for (const auto& w : writes) {
        EXPECT_EQ(w.kind, sync ? Kind::Sync : Kind::Direction);
        EXPECT_EQ(w.state.direction, 7);
    }
}

INSTANTIATE_TEST_SUITE_P(PollAndSync, TD7Modes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sync" : "Poll"; });

// An idle vehicle's values still refresh, and byte 0 of the reply is its error value; the
// getters give the cache without asking the device.
TEST(TD7Sync, RepliesRefreshTheValues) {
    Td7Device device(Sync(true));
    Vehicle v;
    ASSERT_TRUE(v.Start());
    device.SetAp("Signal", 2);
    device.SetAp("Electricity", 55);
    device.SetAp("TmpE", -15);
    device.SetAp("TmpC", 300);  // held to a byte by the device
    device.SetAp("EnginePower", 12);
    device.SetErrorNo(0x12);
    EXPECT_TRUE(Eventually([&] {
        char e, c, b;
        v.td7.GetTemperature(&e, &c, &b);
        return v.td7.GetSignal() == 2 && v.td7.GetElectricity() == 55 && e == -15 && c == 127 &&
               b == 31 && v.td7.GetEnginePower() == 12 && v.td7.GetError() == 0x12;
    }));
    EXPECT_EQ(device.CountCalls([](const auto& c) { return c.id == pvsim::function::GetAPValue; }),
              0u);
}

// Every tenth exchange since the connection asks for the reply, the first one included;
// exchanges come when the block is dirty and otherwise once more than 300 ms have passed.
namespace {
bool IsSyncWrite(const pvsim::CallRecord& c) {
    return c.id == pvsim::function::SetCPValue && c.name == "Sync";
}
}  // namespace

TEST(TD7Sync, ReplyOnEveryTenthExchange) {
    Td7Device device(Sync(true));
    Vehicle v(true);
    ASSERT_TRUE(v.Start());
    auto syncs = [&] { return device.CountCalls([](const auto& c) { return IsSyncWrite(c); }); };
    ASSERT_TRUE(device.WaitCalls([](const auto& c) { return IsSyncWrite(c); }));
    for (int i = 0; i < 21; i++) {
        std::size_t n = syncs();
        testNow += TD7::SyncPeriodMs + 1;
        ASSERT_TRUE(device.WaitCalls([](const auto& c) { return IsSyncWrite(c); }, n + 1)) << i;
    }
    std::vector<bool> wanted;
    for (const auto& c : device.sim.Calls())
        if (IsSyncWrite(c)) wanted.push_back(c.resultWanted);
    ASSERT_GE(wanted.size(), 22u);
    std::string pattern;
    for (bool w : wanted) pattern += w ? "R" : ".";
    for (std::size_t i = 0; i < wanted.size(); i++) EXPECT_EQ(wanted[i], i % 10 == 0) << pattern;
}

// The block is marked clean when its snapshot is taken, so a change made while an exchange
// runs goes out with the next pass, not 300 ms later: here the clock moves only one pass.
TEST(TD7Sync, ChangeDuringAnExchangeGoesWithTheNext) {
    Td7Device device(Sync(true));
    Vehicle v(true);
    ASSERT_TRUE(v.Start());
    ASSERT_TRUE(v.td7.SetGear(1));
    ASSERT_TRUE(v.td7.SetDirection(5.0f));
    testNow += 1;
    ASSERT_TRUE(device.WaitState([](const auto& s) { return s.direction == 5; }));
    pvsim::Faults slow;
    slow.delay = 20ms;  // an exchange now lasts about a second
    device.sim.SetFaults(slow);
    device.sim.ClearTranscript();
    testNow += 1;
    ASSERT_TRUE(v.td7.SetSwitch(60));
    // The exchange carrying 60 is under way: its first bytes have reached the device.
    ASSERT_TRUE(device.sim.WaitForTranscript(6, Patience));
    ASSERT_TRUE(v.td7.SetSwitch(100));
    ASSERT_TRUE(device.WaitState([](const auto& s) { return s.speed == 30; }));
    testNow += 1;
    EXPECT_TRUE(device.WaitState([](const auto& s) { return s.speed == 50; }));
    device.sim.SetFaults({});
}
