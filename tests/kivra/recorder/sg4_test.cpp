/*
 * Checks the SG4 link class against a simulated device: what each operation puts on the wire, how
 * the record memory is transferred and verified, and how a device is found. The fixture gives each
 * test its own simulator and link, and the tests read the call log, the memory and the trigger
 * from the simulator, so both ends are compared. A complete download runs in a fixed order:
 * trigger off, size, data with its byte sum, trigger on. Tests about ports steer the port list
 * through an environment variable and unset it at the end.
 */
#include "kivra/recorder/sg4.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "korva/core/ko_data.h"
#include "korva/core/ko_string.h"
#include "tests/kivra/recorder/sg4_fixture.h"

using namespace sg4test;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

[[maybe_unused]] auto* const stopThreads = ::testing::AddGlobalTestEnvironment(new StopThreads());

class SG4Test : public ::testing::Test {
protected:
    Sg4Device dev;
    // Borrowed from dev, which must be declared first, as members are initialised in that order.
    SG4* sg4 = dev.sg4;

    std::vector<pvsim::CallRecord> Calls() { return dev.sim.Calls(); }
    void ClearCalls() { dev.sim.ClearCalls(); }
    Bytes Memory() {
        return dev.Model([](pvsim::Sg4Module&, pvsim::Device& d) { return d.Memory(); });
    }
    bool Trigger() {
        return dev.Model([](pvsim::Sg4Module& m, pvsim::Device&) { return m.trigger; });
    }
    std::vector<int16_t> Ids() {
        std::vector<int16_t> ids;
        for (auto& c : Calls()) ids.push_back(c.id);
        return ids;
    }
};

// Recycle frees the link: a copy would free it twice.
static_assert(!std::is_copy_constructible_v<SG4> && !std::is_copy_assignable_v<SG4>);

TEST(SG4Static, ByteSumWrapsIn32Bits) {
    const KoByte three[] = {0xFF, 0x01, 0x02};
    // 255 + 1 + 2 = 258, so the sum is wider than a byte. A null pointer gives 0 even with a
    // length of 3.
    EXPECT_EQ(SG4::ByteSum(three, 3), 258u);
    EXPECT_EQ(SG4::ByteSum(nullptr, 3), 0u);
}

TEST(SG4Static, WithoutALinkNothingHappens) {
    // An object without a link can still be called: reads return 0, writes do nothing and
    // transfers return false. Recycle likewise accepts a pointer that is already null.
    SG4 none(nullptr);
    KoData data(8);
    EXPECT_EQ(none.GetStatus(), 0);
    EXPECT_EQ(none.GetChxMax(1), 0);
    EXPECT_EQ(none.GetBatVoltage(), 0.0f);
    none.SetChxValue(1, 5);
    none.Play(1);
    none.Save();
    EXPECT_FALSE(none.Upload(&data));
    EXPECT_FALSE(none.Download(&data));
    EXPECT_FALSE(SG4::IsDeviceConnected(&none));
    EXPECT_FALSE(SG4::IsDeviceConnected(nullptr));
    SG4* null = nullptr;
    SG4::Recycle(&null);
}

// Each operation's wire form: its id and parameter bytes, and what comes back.
TEST_F(SG4Test, EveryFunctionOnTheWire) {
    // The order of the cases matters: a Set comes before the Get that expects its value, and the
    // simulator keeps it in between. Numbers go low byte first: 60000 is 0xEA60 and is sent as 60
    // EA, -2 as FE FF, and 0.25f, which is 0x3E800000, as 00 00 80 3E.
    struct Case {
        const char* name;
        std::function<void()> call;
        int16_t id;
        Bytes params;
    } cases[] = {
        {"GetStatus", [&] { sg4->GetStatus(); }, -257, {0, 0, 0, 0}},
        {"GetError", [&] { sg4->GetError(); }, -273, {0, 0, 0, 0}},
        {"SetChxSSRC", [&] { sg4->SetChxSSRC(2, 5); }, 17, {2, 0, 5, 0}},
        {"GetChxSSRC", [&] { EXPECT_EQ(sg4->GetChxSSRC(2), 5); }, 16, {2, 0}},
        {"SetSSRC_Sensibility",
         [&] { sg4->SetSSRC_Sensibility(3, 0x1234); },
         19,
         {3, 0, 0x34, 0x12}},
        {"GetSSRC_Sensibility",
         [&] { EXPECT_EQ(sg4->GetSSRC_Sensibility(3), 0x1234); },
         18,
         {3, 0, 0, 0}},
        {"GetCoreTemp", [&] { EXPECT_EQ(sg4->GetCoreTemp(), 36); }, 21, {}},
        {"EnterSettingModel", [&] { sg4->EnterSettingModel(); }, 22, {}},
        {"ExitSettingModel", [&] { sg4->ExitSettingModel(); }, 23, {}},
        {"Save", [&] { sg4->Save(); }, 24, {}},
        {"Reset", [&] { sg4->Reset(); }, 25, {}},
        {"SetCharge_Enable", [&] { sg4->SetCharge_Enable(1); }, 27, {1}},
        {"GetCharge_Enable", [&] { EXPECT_EQ(sg4->GetCharge_Enable(), 1); }, 26, {}},
        {"SetChxMax", [&] { sg4->SetChxMax(6, 60000); }, 33, {6, 0, 0x60, 0xEA}},
        {"GetChxMax", [&] { EXPECT_EQ(sg4->GetChxMax(6), 60000); }, 32, {6, 0}},
        {"SetChxMin", [&] { sg4->SetChxMin(1, 100); }, 35, {1, 0, 100, 0}},
        {"GetChxMin", [&] { EXPECT_EQ(sg4->GetChxMin(1), 100); }, 34, {1, 0}},
        {"SetChxOffset", [&] { sg4->SetChxOffset(4, -2); }, 37, {4, 0, 0xFE, 0xFF}},
        {"GetChxOffset", [&] { EXPECT_EQ(sg4->GetChxOffset(4), -2); }, 36, {4, 0}},
        {"SetChxInv", [&] { sg4->SetChxInv(5, 1); }, 39, {5, 0, 1}},
        {"GetChxInv", [&] { EXPECT_EQ(sg4->GetChxInv(5), 1); }, 38, {5, 0}},
        {"SetChxValue", [&] { sg4->SetChxValue(3, 40000); }, 41, {3, 0, 0x40, 0x9C, 0x2C, 0x01}},
        {"GetChxValue", [&] { EXPECT_EQ(sg4->GetChxValue(3), 40000); }, 40, {3, 0}},
        {"GetSSRC_Value", [&] { EXPECT_EQ(sg4->GetSSRC_Value(7), 777); }, 42, {7, 0}},
        {"GetUartBaud", [&] { EXPECT_EQ(sg4->GetUartBaud(), 115200); }, 43, {}},
        {"SetPWM_Enable", [&] { sg4->SetPWM_Enable(1); }, 48, {1}},
        {"GetPWM_Enable", [&] { EXPECT_EQ(sg4->GetPWM_Enable(), 1); }, 49, {}},
        {"SetPWM_Duty",
         [&] { sg4->SetPWM_Duty(0.25f, 1.5f); },
         51,
         {0, 0, 0x80, 0x3E, 0, 0, 0xC0, 0x3F}},
        {"GetPWM_Duty",
         [&] {
             float a = 0, b = 0;
             sg4->GetPWM_Duty(&a, &b);
             EXPECT_EQ(a, 0.25f);
             EXPECT_EQ(b, 1.5f);
         },
         50,
         {}},
        {"SetPWM_FRE", [&] { sg4->SetPWM_FRE(-1); }, 55, {0xFF, 0xFF}},
        {"GetPWM_FRE", [&] { EXPECT_EQ(sg4->GetPWM_FRE(), -1); }, 54, {}},
        {"GetRecordDataSize", [&] { EXPECT_EQ(sg4->GetRecordDataSize(), 600); }, 81, {}},
        {"EnableTriggerSignal", [&] { sg4->EnableTriggerSignal(0); }, 84, {0}},
        {"Play", [&] { sg4->Play(0x01020304); }, 86, {4, 3, 2, 1}},
    };
    dev.Model([](pvsim::Sg4Module& m, pvsim::Device&) {
        m.sourceValues[7] = 777;
        return 0;
    });
    for (auto& c : cases) {
        // Cleared for each case, so exactly one call must be in the log afterwards.
        ClearCalls();
        c.call();
        auto calls = Calls();
        ASSERT_EQ(calls.size(), 1u) << c.name;
        EXPECT_EQ(calls[0].id, c.id) << c.name;
        EXPECT_EQ(calls[0].params, c.params) << c.name;
    }
    EXPECT_EQ(dev.Model([](pvsim::Sg4Module& m, pvsim::Device&) { return m.played; }), 0x01020304);
    EXPECT_FALSE(Trigger());
}

TEST_F(SG4Test, ReadingsAsTheDeviceGivesThem) {
    dev.Model([](pvsim::Sg4Module& m, pvsim::Device&) {
        // The raw reading is in hundredths: 1234 becomes 12.34.
        m.batteryRaw = 1234;
        m.pwmFrequency = -1;  // 0xFFFF on the wire
        m.status = 0x40;
        m.error = -7;
        return 0;
    });
    EXPECT_FLOAT_EQ(sg4->GetBatVoltage(), 12.34f);
    EXPECT_EQ(sg4->GetPWM_FRE(), -1);
    EXPECT_EQ(sg4->GetError(), -7);
    sg4->EnterSettingModel();
    // Entering the setting model adds bit 0 to the 0x40 set above.
    EXPECT_EQ(sg4->GetStatus(), 0x41);
    KoString model, sn;
    sg4->GetModel(&model);
    sg4->GetSN(&sn);
    EXPECT_TRUE(model.Equals("PV-SG4A1"));
    EXPECT_TRUE(sn.Equals("SG4000042"));
}

TEST_F(SG4Test, DownloadThenUploadCheckedByTheByteSum) {
    KoData out(600);
    auto* b = static_cast<KoByte*>(out.GetPointer());
    // The step of 31 is odd, so the pattern runs through all 256 byte values before it repeats,
    // and lost or shifted bytes show. The byte sum alone would not notice two bytes changing
    // places.
    for (int i = 0; i < 600; i++) b[i] = static_cast<KoByte>(i * 31 + 7);
    EXPECT_TRUE(sg4->Download(&out));
    // 84 switches the trigger and 81 asks for the size; 80 and 82 follow once the size is
    // accepted, and the last 84 once the byte sum has matched. Here 84 carries four parameter
    // bytes, where EnableTriggerSignal sends one.
    EXPECT_EQ(Ids(), (std::vector<int16_t>{84, 81, 80, 82, 84}));
    EXPECT_EQ(Calls()[0].params, (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(Calls()[4].params, (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(Memory(), Bytes(b, b + 600));
    EXPECT_TRUE(Trigger());

    KoData in;
    EXPECT_TRUE(sg4->Upload(&in));
    EXPECT_TRUE(in.Equals(&out));

    // A shorter buffer fills the memory with zeros after it.
    KoData shorter(10);
    static_cast<KoByte*>(shorter.GetPointer())[0] = 9;
    EXPECT_TRUE(sg4->Download(&shorter));
    // Download enlarges the caller's own buffer to the size of the memory, so it comes back
    // changed.
    EXPECT_EQ(shorter.GetSize(), 600);
    Bytes expected(600, 0);
    expected[0] = 9;
    EXPECT_EQ(Memory(), expected);
}

TEST_F(SG4Test, WrongByteSumIsAFailureAndTheTriggerStaysOff) {
    dev.Model([](pvsim::Sg4Module& m, pvsim::Device&) {
        m.wrongByteSum = true;
        return 0;
    });
    KoData out(600);
    EXPECT_FALSE(sg4->Download(&out));
    // The closing 84 is absent: after a failed check the trigger stays off until a later call
    // turns it on.
    EXPECT_EQ(Ids(), (std::vector<int16_t>{84, 81, 80, 82}));
    EXPECT_FALSE(Trigger());
    KoData in;
    // False does not mean an empty buffer, so callers have to go by the result and not by the
    // size.
    EXPECT_FALSE(sg4->Upload(&in));
    EXPECT_EQ(in.GetSize(), 600);  // what was read stays
}

TEST_F(SG4Test, FailedStreamByteThrowsWithTheTriggerOff) {
    dev.Model([](pvsim::Sg4Module& m, pvsim::Device&) {
        m.failStreamAddress = 300;
        return 0;
    });
    KoData out(600);
    // The failure comes halfway, with the trigger already off, and the exception leaves before the
    // call that would turn it on.
    EXPECT_EQ(ThrownCode([&] { sg4->Download(&out); }), 0xF3);
    EXPECT_FALSE(Trigger());
}

TEST_F(SG4Test, BufferLargerThanTheMemoryIsRefused) {
    KoData big(601);
    static_cast<KoByte*>(big.GetPointer())[0] = 1;
    EXPECT_FALSE(sg4->Download(&big));
    EXPECT_EQ(big.GetSize(), 601);
    EXPECT_EQ(Memory(), Bytes(600, 0));
    // The trigger goes off before the size is known, so the refusal has to turn it on again.
    // Without 80 and 82 nothing is written; the 1 in the first byte would make a stray write
    // visible.
    EXPECT_EQ(Ids(), (std::vector<int16_t>{84, 81, 84}));
    EXPECT_TRUE(Trigger());
}

// A record memory size the series never has is refused before anything is allocated or
// written; a download leaves the trigger on as it found it.
TEST_F(SG4Test, TransfersBoundTheReportedSize) {
    for (int32_t size : {-1, int32_t{SG4::MaxRecordMemory + 1}, INT32_MAX}) {
        SCOPED_TRACE(size);
        dev.Model([&](pvsim::Sg4Module& m, pvsim::Device&) {
            m.reportedSize = size;
            return 0;
        });
        KoData in(3);
        ClearCalls();
        EXPECT_FALSE(sg4->Upload(&in));
        EXPECT_EQ(in.GetSize(), 3);
        // An upload asks for the size without touching the trigger first, so a refusal has nothing
        // to restore.
        EXPECT_EQ(Ids(), (std::vector<int16_t>{81}));

        KoData out(3);
        ClearCalls();
        EXPECT_FALSE(sg4->Download(&out));
        EXPECT_EQ(out.GetSize(), 3);
        EXPECT_EQ(Ids(), (std::vector<int16_t>{84, 81, 84}));
        EXPECT_EQ(Memory(), Bytes(600, 0));
        EXPECT_TRUE(Trigger());
    }
}

TEST_F(SG4Test, UartRateChangeIsFollowedByTheLink) {
    // A refused rate causes no traffic, so neither end changes its speed.
    EXPECT_EQ(ThrownCode([&] { sg4->SetUartBaud(57600); }), KoExceptionCode::InvalidArgument);
    EXPECT_TRUE(Calls().empty());
    sg4->SetUartBaud(460800);
    // Read over the link after the change, so both ends must still understand each other; the way
    // back is checked too.
    EXPECT_EQ(sg4->GetUartBaud(), 460800);
    sg4->SetUartBaud(115200);
    EXPECT_EQ(sg4->GetUartBaud(), 115200);
}

TEST_F(SG4Test, ConnectedWhileThePortIsListed) {
    setenv("KORVA_SERIAL_PORTS", dev.sim.Path().c_str(), 1);
    EXPECT_TRUE(SG4::IsDeviceConnected(sg4));
    setenv("KORVA_SERIAL_PORTS", "/dev/pvsim-none", 1);
    // The device still runs; it counts as disconnected because its port has left the list.
    EXPECT_FALSE(SG4::IsDeviceConnected(sg4));
    unsetenv("KORVA_SERIAL_PORTS");
}

// Discovery runs in the background: a port held by another link is never spoken to, and a
// device that did not answer at first is found on a later probe.
TEST(SG4Discovery, FindsADeviceThatWasNotReady) {
    Sg4Device held;  // its port is held by its own link
    pvsim::Simulator sim(std::make_unique<pvsim::Sg4Module>(), Config(600));
    pvsim::Faults silent;
    silent.silent = true;
    // Silence comes before the ports are listed, since a probe could otherwise be answered before
    // the fault takes hold.
    sim.SetFaults(silent);
    std::string ports = sim.Path() + ":" + held.sim.Path();
    setenv("KORVA_SERIAL_PORTS", ports.c_str(), 1);
    // Drops the traffic of its own link, so anything in this transcript at the end would come from
    // a probe.
    held.sim.ClearTranscript();

    // Null here means nothing found so far, not a final answer, so callers ask again.
    EXPECT_EQ(SG4::GetDevice(), nullptr);
    EXPECT_EQ(SG4::GetDevice(), nullptr);
    // The fault ends after a probe has arrived, so the device can be found only by another
    // attempt.
    ASSERT_TRUE(sim.WaitForTranscript(1, 60s));  // probed, unanswered
    sim.SetFaults(pvsim::Faults{});

    SG4* found = nullptr;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         !found && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms))
        found = SG4::GetDevice();
    ASSERT_NE(found, nullptr);
    KoString model;
    found->GetModel(&model);
    EXPECT_TRUE(model.Equals("PV-SG4A1"));
    EXPECT_EQ(found->GetLink()->GetTimeout(), 5000);
    EXPECT_TRUE(held.sim.Transcript().empty());
    EXPECT_TRUE(SG4::IsDeviceConnected(found));
    SG4::Recycle(&found);
    EXPECT_EQ(found, nullptr);
    unsetenv("KORVA_SERIAL_PORTS");
}

}  // namespace
