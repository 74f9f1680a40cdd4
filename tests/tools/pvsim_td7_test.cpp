// The TD7 personality of the device simulator, spoken to over its real pty in the call forms
// the vehicle uses: the member getters (16-bit index, 4 result bytes), the one- and
// two-number setters (8 and 12 bytes) and the raw "Sync" write (16-bit index, 3 bytes).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/pvsim_host.h"
#include "tools/pvsim/td7_module.h"

namespace {

using namespace pvsimtest;
using pvsim::Td7Module;
using pvsim::Td7Options;
using Kind = pvsim::Td7Write::Kind;
namespace fn = pvsim::function;

// These are positions in the control value list that ListsTheVehicleValues checks. "Sync" comes
// last, so switching it off moves none of the others.
constexpr int16_t DirectionIndex = 0;
constexpr int16_t SwitchIndex = 1;
constexpr int16_t StatusIndex = 2;
constexpr int16_t SyncIndex = 3;

// Low byte first; a negative index keeps its two's complement bits, so -1 becomes FF FF.
Bytes Le16(int16_t v) { return {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)}; }

// The signed numbers are sent as two's complement bytes: -20 becomes 0xEC.
Bytes Block(int8_t direction, int8_t speed, uint8_t status) {
    return {static_cast<uint8_t>(direction), static_cast<uint8_t>(speed), status};
}

// A simulator with a host already connected to it. sim is declared before host because the host
// opens sim.Path(), and the reverse order of destruction closes the host first.
struct Td7 {
    explicit Td7(Td7Options options = {})
        : sim(std::make_unique<Td7Module>(options)), host(sim.Path()) {}

    template <class F>
    auto With(F&& f) {
        // The lambda returns by value, so a test that asks for Writes() or State() gets its own
        // copy and can go on comparing it while the device runs.
        return sim.Inspect([&](pvsim::Device& d) { return f(Td7Module::Of(d)); });
    }
    // Asks for the count first and then for one name per index, so the result keeps the device's
    // order. The checks do not stop the test; a failed call shows up both here and in the caller's
    // comparison.
    std::vector<std::string> Names(int16_t count, int16_t name) {
        Bytes ret;
        EXPECT_EQ(host.Call(count, {}, 4, &ret), 0);
        std::vector<std::string> names;
        for (int32_t i = 0; i < Int32Of(ret); ++i) {
            Bytes text;
            EXPECT_EQ(host.Call(name, Le32(i), 16, &text), 0);
            names.push_back(TextOf(text));
        }
        return names;
    }
    // The raw "Sync" write; reply bytes when asked for.
    int Sync(const Bytes& block, std::size_t replyCount = 0, Bytes* reply = nullptr) {
        // The block is sent at whatever length it has, which lets ShortSyncBlockChangesNothing
        // send two bytes or none.
        return host.Call(fn::SetCPValue, Cat({Le16(SyncIndex), block}), replyCount, reply);
    }
    float ReadAp(int16_t index) {
        Bytes ret;
        EXPECT_EQ(host.Call(fn::GetAPValue, Le16(index), 4, &ret), 0);
        return FloatOf(ret);
    }

    pvsim::Simulator sim;
    Host host;
};

TEST(PvsimTd7, ListsTheVehicleValues) {
    // Each option removes the last entry of one list and leaves the other list alone, so the
    // remaining indexes stay the same.
    struct {
        Td7Options options;
        std::vector<std::string> cp;
        std::vector<std::string> ap;
    } cases[] = {
        {{},
         {"Direction", "Switch", "Status", "Sync"},
         {"EnginePower", "Signal", "Electricity", "Error", "TmpE", "TmpC", "TmpB"}},
        {{.sync = false},
         {"Direction", "Switch", "Status"},
         {"EnginePower", "Signal", "Electricity", "Error", "TmpE", "TmpC", "TmpB"}},
        {{.tmpB = false},
         {"Direction", "Switch", "Status", "Sync"},
         {"EnginePower", "Signal", "Electricity", "Error", "TmpE", "TmpC"}},
    };
    for (const auto& c : cases) {
        Td7 td7(c.options);
        // The command's own answer is just a status; the text waits in the return buffer until it
        // is read out.
        EXPECT_EQ(td7.host.Exchange(0x01), 0);
        EXPECT_EQ(TextOf(td7.host.ReadReturn(16)), "PV-TD7A1");
        Bytes ret;
        ASSERT_EQ(td7.host.Call(fn::GetSupport, {}, 4, &ret), 0);
        EXPECT_EQ(Int32Of(ret), 12);
        EXPECT_EQ(td7.Names(fn::GetCPCount, fn::GetCPName), c.cp);
        EXPECT_EQ(td7.Names(fn::GetAPCount, fn::GetAPName), c.ap);
    }
}

TEST(PvsimTd7, PollWritesAreDecodedAndKeptWithTheirTimes) {
    Td7 td7({.sync = false});
    auto before = pvsim::Clock::now();
    // Each row holds one write and the full state expected after it. The state carries over from
    // row to row, so the order matters: direction stays -20 until the last row, and the one-number
    // "Switch" write of 0 changes the speed but keeps second at 3. Status 4 lights the head lamps
    // alone, while 14 is 8 + 4 + 2 and adds horn and marker light. Status -1 is kept as 0. Motion
    // is the sign of the speed.
    struct {
        int16_t index;
        Bytes numbers;
        Kind kind;
        float direction, speed, second;
        uint32_t status;
        bool marker, lamps, horn;
        int motion;
    } cases[] = {
        {DirectionIndex, LeFloat(-20.0f), Kind::Direction, -20, 0, 0, 0, false, false, false, 0},
        {SwitchIndex, Cat({LeFloat(30.0f), LeFloat(3.0f)}), Kind::Switch, -20, 30, 3, 0, false,
         false, false, 1},
        {StatusIndex, LeFloat(4.0f), Kind::Status, -20, 30, 3, 4, false, true, false, 1},
        {StatusIndex, LeFloat(14.0f), Kind::Status, -20, 30, 3, 14, true, true, true, 1},
        {SwitchIndex, Cat({LeFloat(-10.0f), LeFloat(3.0f)}), Kind::Switch, -20, -10, 3, 14, true,
         true, true, -1},
        {SwitchIndex, LeFloat(0.0f), Kind::Switch, -20, 0, 3, 14, true, true, true, 0},
        {StatusIndex, LeFloat(-1.0f), Kind::Status, -20, 0, 3, 0, false, false, false, 0},
        {DirectionIndex, LeFloat(39.0f), Kind::Direction, 39, 0, 3, 0, false, false, false, 0},
    };
    for (const auto& c : cases) {
        // A 4-byte index with one float makes 8 bytes, with two floats 12.
        ASSERT_EQ(td7.host.Call(fn::SetCPValue, Cat({Le32(c.index), c.numbers}), 0), 0);
    }
    auto after = pvsim::Clock::now();
    auto writes = td7.With([](Td7Module& m) { return m.Writes(); });
    // Stops here on a wrong count, since the loop uses the same index for writes and cases.
    ASSERT_EQ(writes.size(), std::size(cases));
    for (std::size_t i = 0; i < writes.size(); ++i) {
        const auto& c = cases[i];
        const auto& w = writes[i];
        EXPECT_EQ(w.kind, c.kind) << i;
        EXPECT_EQ(w.state.direction, c.direction) << i;
        EXPECT_EQ(w.state.speed, c.speed) << i;
        EXPECT_EQ(w.state.second, c.second) << i;
        EXPECT_EQ(w.state.status, c.status) << i;
        EXPECT_EQ(w.state.MarkerLight(), c.marker) << i;
        EXPECT_EQ(w.state.HeadLamps(), c.lamps) << i;
        EXPECT_EQ(w.state.Horn(), c.horn) << i;
        EXPECT_EQ(w.state.Motion(), c.motion) << i;
        // Equal times are accepted, as two writes may fall on the same clock tick.
        EXPECT_GE(w.time, i == 0 ? before : writes[i - 1].time) << i;
        EXPECT_LE(w.time, after) << i;
    }
    // Each write's time is its call's time in the call log.
    auto calls = td7.sim.Calls();
    ASSERT_GE(calls.size(), writes.size());
    EXPECT_EQ(writes.back().time, calls.back().time);
    EXPECT_EQ(calls.back().name, "Direction");
}

TEST(PvsimTd7, SyncBlockInSevenBytesOut) {
    Td7 td7;
    // Picks values that do not fit a signed byte as they are, one for each rule of the conversion:
    // the fraction is dropped towards zero, so 42.9 gives 42 and -15.7 gives -15; 300 is held to
    // 127 and -200 to -128; NaN becomes 0.
    td7.With([](Td7Module& m) {
        m.SetErrorNo(5);
        m.SetAp("EnginePower", 42.9f);  // truncated
        m.SetAp("Signal", 300.0f);      // held to 127
        m.SetAp("Electricity", -200.0f);
        m.SetAp("TmpE", -15.7f);
        m.SetAp("TmpC", std::numeric_limits<float>::quiet_NaN());
        m.SetAp("TmpB", 31.0f);
    });
    auto before = pvsim::Clock::now();
    Bytes reply;
    // Asking for 7 bytes passes the host's 16-byte return check only when the rest is zero.
    ASSERT_EQ(td7.Sync(Block(-20, 30, 0x0C), 7, &reply), 0);
    // The reply starts with the error number and then follows the value list without "Error", so
    // its order is not that of the list indexes. 0x80 is -128 as a byte.
    EXPECT_EQ(reply, (Bytes{5, 42, 127, 0x80, static_cast<uint8_t>(-15), 0, 31}));

    auto w = td7.With([](Td7Module& m) { return m.Writes(); });
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].kind, Kind::Sync);
    EXPECT_EQ(w[0].block, Block(-20, 30, 0x0C));
    EXPECT_EQ(w[0].state.direction, -20.0f);
    EXPECT_EQ(w[0].state.speed, 30.0f);
    EXPECT_EQ(w[0].state.status, 0x0Cu);
    // 0x0C is 8 + 4: horn and head lamps, without the 2 of the marker light.
    EXPECT_TRUE(w[0].state.HeadLamps() && w[0].state.Horn() && !w[0].state.MarkerLight());
    EXPECT_GE(w[0].time, before);

    // Without a reply asked for, the block still lands.
    ASSERT_EQ(td7.Sync(Block(-128, -64, 0x02)), 0);
    // -128 is the lowest number a signed byte holds; reading the byte as unsigned would give 128
    // here and 192 for the speed.
    EXPECT_EQ(td7.With([](Td7Module& m) { return m.State().speed; }), -64.0f);
    EXPECT_EQ(td7.With([](Td7Module& m) { return m.State().direction; }), -128.0f);
    EXPECT_TRUE(td7.With([](Td7Module& m) { return m.State().MarkerLight(); }));

    // The call log holds the raw bytes behind the 16-bit index.
    auto calls = td7.sim.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].resultWanted);  // the host cleared the return buffer for its reply
    EXPECT_FALSE(calls[1].resultWanted);
    EXPECT_EQ(calls[1].name, "Sync");
    EXPECT_EQ(calls[1].index, SyncIndex);
    EXPECT_EQ(calls[1].params, Cat({Le16(SyncIndex), Block(-128, -64, 0x02)}));
}

TEST(PvsimTd7, ShortSyncBlockChangesNothing) {
    Td7 td7;
    // A good block first gives the device a known state. Had the two-byte block been applied in
    // part, the speed would read 2 instead of 20.
    ASSERT_EQ(td7.Sync(Block(10, 20, 4)), 0);
    EXPECT_EQ(td7.Sync({1, 2}, 7), pvsim::status::OutOfRange);
    EXPECT_EQ(td7.Sync({}, 7), pvsim::status::OutOfRange);
    EXPECT_EQ(td7.With([](Td7Module& m) { return m.State().speed; }), 20.0f);
    EXPECT_EQ(td7.With([](Td7Module& m) { return m.Writes().size(); }), 1u);
}

TEST(PvsimTd7, SyncWithoutTmpBSendsUnknown) {
    Td7 td7({.tmpB = false});
    Bytes reply;
    ASSERT_EQ(td7.Sync(Block(0, 0, 0), 7, &reply), 0);
    // The last byte is -127 where a device with "TmpB" sends its reading, so the reply keeps its 7
    // bytes. The others are the values the module starts with.
    EXPECT_EQ(reply, (Bytes{0, 0, 4, 87, 36, 28, static_cast<uint8_t>(-127)}));
    // A read past the list is refused: the host learns the list, not the device's memory.
    Bytes ret;
    // Six values remain, at 0 to 5; index 6 is the place "TmpB" would have had.
    EXPECT_EQ(td7.host.Call(fn::GetAPValue, Le16(6), 4, &ret), pvsim::status::OutOfRange);
}

TEST(PvsimTd7, ErrorValueIsTheErrorNumber) {
    Td7 td7({.sync = false});
    constexpr int16_t ErrorIndex = 3;
    // The "Error" value and the device's error number are one and the same, so the test changes it
    // from each side and reads it from the other.
    td7.With([](Td7Module& m) { m.SetErrorNo(-3); });
    EXPECT_EQ(td7.ReadAp(ErrorIndex), -3.0f);
    Bytes ret;
    ASSERT_EQ(td7.host.Call(fn::GetErrorNo, {}, 4, &ret), 0);
    EXPECT_EQ(Int32Of(ret), -3);
    // A write of "Error" sets the number, and clearing it clears the value.
    ASSERT_EQ(td7.host.Call(fn::SetAPValue, Cat({Le32(ErrorIndex), LeFloat(9.0f), Le32(0)}), 0), 0);
    ASSERT_EQ(td7.host.Call(fn::GetErrorNo, {}, 4, &ret), 0);
    EXPECT_EQ(Int32Of(ret), 9);
    ASSERT_EQ(td7.host.Call(fn::ClearError, {}, 0), 0);
    EXPECT_EQ(td7.ReadAp(ErrorIndex), 0.0f);
    td7.With([](Td7Module& m) { m.SetAp("Error", 7.0f); });
    ASSERT_EQ(td7.host.Call(fn::GetErrorNo, {}, 4, &ret), 0);
    EXPECT_EQ(Int32Of(ret), 7);
}

TEST(PvsimTd7, ApValuesSetScriptedAndFaulted) {
    Td7 td7({.sync = false});
    EXPECT_TRUE(td7.With([](Td7Module& m) { return m.SetAp("TmpE", -15.0f); }));
    // SetAp reports whether the name exists; "Speed" is not one of this module's values.
    EXPECT_FALSE(td7.With([](Td7Module& m) { return m.SetAp("Speed", 1.0f); }));
    EXPECT_EQ(td7.ReadAp(4), -15.0f);
    // Two readings serve three reads: 3, then 1, and the last one stays.
    td7.With([](Td7Module& m) { m.FindAp("Signal")->readings = {{3.0f}, {1.0f}}; });
    EXPECT_EQ(td7.ReadAp(1), 3.0f);
    EXPECT_EQ(td7.ReadAp(1), 1.0f);
    EXPECT_EQ(td7.ReadAp(1), 1.0f);
    // A failed "Switch" write leaves the state as it was.
    td7.sim.SetCallFaults({{.name = "Switch", .status = 0xF2}});
    EXPECT_EQ(td7.host.Call(fn::SetCPValue, Cat({Le32(SwitchIndex), LeFloat(30), LeFloat(3)}), 0),
              0xF2);
    EXPECT_EQ(td7.With([](Td7Module& m) { return m.Writes().size(); }), 0u);
    // The fault was used up by the first write, so the same bytes now go through.
    ASSERT_EQ(td7.host.Call(fn::SetCPValue, Cat({Le32(SwitchIndex), LeFloat(30), LeFloat(3)}), 0),
              0);
    EXPECT_EQ(td7.With([](Td7Module& m) { return m.State().speed; }), 30.0f);
}

TEST(PvsimTd7, WaitForAWrite) {
    Td7 td7;
    // The writes come from a second host on the same pty, while the main thread waits inside the
    // simulator. td7.host stays idle meanwhile, so the two do not mix their bytes.
    std::thread vehicle([&] {
        Host host(td7.sim.Path());
        for (int8_t speed : {10, 20, 30}) {
            host.Call(fn::SetCPValue, Cat({Le16(SyncIndex), Block(0, speed, 0)}), 0);
        }
    });
    // 30 is the last speed sent, so once it is seen the two earlier blocks have landed too. The
    // time limit keeps a lost write from hanging the test.
    EXPECT_TRUE(td7.sim.WaitUntil(
        [](pvsim::Device& d) { return Td7Module::Of(d).State().speed == 30.0f; }, 30000ms));
    // The thread uses td7 by reference and must end before td7 goes away.
    vehicle.join();
    EXPECT_EQ(td7.With([](Td7Module& m) { return m.Writes().size(); }), 3u);
}

TEST(PvsimTd7, RecordingOffKeepsNoWrites) {
    Td7 td7;
    td7.sim.SetRecording(false);
    // Recording affects the history alone: the block still changes the state, as the speed of 2
    // shows.
    ASSERT_EQ(td7.Sync(Block(1, 2, 3)), 0);
    EXPECT_TRUE(td7.With([](Td7Module& m) { return m.Writes().empty(); }));
    EXPECT_EQ(td7.With([](Td7Module& m) { return m.State().speed; }), 2.0f);
}

// ---- The program -----------------------------------------------------------------------------

TEST(PvsimTd7Program, OptionsAndValues) {
    // Runs the simulator as a separate program. Its first output line is the path to connect to,
    // so nothing can be sent before that line is read.
    Program program({"--personality", "td7", "--no-sync", "--no-tmpb", "--serial", "TD7-0042",
                     "--ap", "Signal=2,TmpE=-15,Electricity=55.5", "--error", "7"});
    std::string path = program.FirstLine();
    ASSERT_FALSE(path.empty());
    Host host(path);
    for (auto [command, text] : {std::pair{0x01, "PV-TD7A1"}, {0x02, "TD7-0042"}}) {
        EXPECT_EQ(host.Exchange(command), 0);
        EXPECT_EQ(TextOf(host.ReadReturn(16)), text);
    }
    Bytes ret;
    ASSERT_EQ(host.Call(fn::GetCPCount, {}, 4, &ret), 0);
    // Three and six are the full lists of four and seven, less "Sync" and "TmpB".
    EXPECT_EQ(Int32Of(ret), 3);
    ASSERT_EQ(host.Call(fn::GetAPCount, {}, 4, &ret), 0);
    EXPECT_EQ(Int32Of(ret), 6);
    // The --ap names were given in another order than the device lists them; each value must still
    // land at its own index. Index 3 is "Error", which takes its 7 from --error.
    for (auto [index, value] : {std::pair{1, 2.0f}, {2, 55.5f}, {3, 7.0f}, {4, -15.0f}}) {
        ASSERT_EQ(host.Call(fn::GetAPValue, Le16(static_cast<int16_t>(index)), 4, &ret), 0);
        EXPECT_EQ(FloatOf(ret), value) << index;
    }
    EXPECT_EQ(program.Stop(SIGTERM), 0);
}

TEST(PvsimTd7Program, SyncByDefault) {
    Program program({"--personality", "td7", "--model", "PV-TD7B2", "--ap", "EnginePower=60"});
    Host host(program.FirstLine());
    EXPECT_EQ(host.Exchange(0x01), 0);
    EXPECT_EQ(TextOf(host.ReadReturn(16)), "PV-TD7B2");
    Bytes reply;
    ASSERT_EQ(host.Call(fn::SetCPValue, Cat({Le16(SyncIndex), Block(5, 6, 4)}), 7, &reply), 0);
    // 60 comes from the command line, and the remaining bytes are the module's starting values.
    EXPECT_EQ(reply, (Bytes{0, 60, 4, 87, 36, 28, 31}));
    EXPECT_EQ(program.Stop(SIGINT), 0);
}

TEST(PvsimTd7Program, RefusesWhatItDoesNotHave) {
    // One mistake per row: an unknown name, a second number for a value that takes one, --cp with
    // this personality, --no-sync without it, and an error number that is no number. Each must end
    // the program with exit status 2.
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{"--personality", "td7", "--ap", "Volts=1"},
                                               {"--personality", "td7", "--ap", "Signal=1:2"},
                                               {"--personality", "td7", "--cp", "Direction=1"},
                                               {"--no-sync"},
                                               {"--personality", "td7", "--error", "x"}}) {
        Program program(args);
        EXPECT_EQ(program.Wait(), 2) << args.back();
    }
}

}  // namespace
