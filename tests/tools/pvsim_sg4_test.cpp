// The SG4 personality of the device simulator, spoken to through the host link on its pty.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "korva/core/ko_exception.h"
#include "korva/services/serial/ko_serial_device.h"
#include "korva/services/serial/ko_serial_exception.h"
#include "tools/pvsim/sg4_module.h"

namespace {

using Bytes = std::vector<uint8_t>;

// 300 bytes of memory do not divide evenly by 64: four full chunks cover 256 bytes and leave 44,
// so a whole-memory write also has to handle a short last chunk.
pvsim::DeviceConfig Config() {
    pvsim::DeviceConfig config;
    config.memorySize = 300;
    config.chunkCapacity = 64;
    return config;
}

// The simulator and the host link live in one process. Tests drive the device through Call, and
// use Device to reach inside it for knobs and state that have no command.
class PvsimSg4Test : public ::testing::Test {
protected:
    PvsimSg4Test() {
        link.SetTimeout(30000);  // a loaded machine may hold the simulator back
        link.Connect(sim.Path().c_str(), 115200);
    }

    // A call with its parameter bytes; the first n result bytes.
    Bytes Call(int16_t id, Bytes params, int n = 16) {
        // The buffer starts zeroed and n bytes are copied out of it, so n must fit ret.bytes; with
        // n at 0 the result is empty.
        KoSerialDeviceBuffer ret{};
        link.FunExec(id, params.data(), static_cast<KoInt64>(params.size()), &ret, n);
        return Bytes(ret.bytes, ret.bytes + n);
    }
    // Copies four bytes in host byte order, so at + 4 must not pass the end of b.
    static int32_t Int32(const Bytes& b, std::size_t at = 0) {
        int32_t v;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    }
    template <class F>
    auto Device(F&& f) {
        // The cast holds because sim is built with an Sg4Module.
        return sim.Inspect([&](pvsim::Device& d) {
            return f(static_cast<pvsim::Sg4Module&>(d.GetPersonality()), d);
        });
    }

    // sim must stay declared before link: the link is then destroyed first, while the pty it talks
    // to still exists.
    pvsim::Simulator sim{std::make_unique<pvsim::Sg4Module>(), Config()};
    KoSerialDevice link;
};

TEST_F(PvsimSg4Test, IdentifiesAsTheRecorderSeries) {
    KoString* series = KoSerialDevice::GetSeries(link.GetModel());
    EXPECT_TRUE(series->Equals("PV-SG4"));
    // The series string belongs to the caller and is given back here.
    KoSerialDevice::Recycle(&series);
}

TEST_F(PvsimSg4Test, ChannelSettingsSavedAndReset) {
    Call(33, {2, 0, 0x34, 0x12}, 0);  // SetChxMax (2, 0x1234)
    // Numbers travel low byte first: -10 is 0xFFF6, sent as F6 FF.
    Call(37, {2, 0, 0xF6, 0xFF}, 0);  // SetChxOffset (2, -10)
    Call(39, {2, 0, 1}, 0);           // SetChxInv (2, 1)
    EXPECT_EQ(Call(32, {2, 0}, 2), (Bytes{0x34, 0x12}));
    EXPECT_EQ(Call(36, {2, 0}, 2), (Bytes{0xF6, 0xFF}));
    EXPECT_EQ(Call(38, {2, 0}, 1), (Bytes{1}));
    Call(24, {}, 0);  // Save
    // This unsaved 0x1000 gives Reset something to undo; without it the last check would pass even
    // if Reset did nothing.
    Call(33, {2, 0, 0x00, 0x10}, 0);
    Call(25, {}, 0);  // Reset brings the saved settings back
    EXPECT_EQ(Call(32, {2, 0}, 2), (Bytes{0x34, 0x12}));

    // Channels are 1 to 6: 0 and 7 are refused by the device.
    for (uint8_t bad : {0, 7}) {
        try {
            Call(32, {bad, 0}, 2);
            ADD_FAILURE() << "channel " << int{bad};
        } catch (KoException* e) {
            EXPECT_EQ(e->GetCode(), pvsim::status::OutOfRange);
            // Exceptions arrive as pointers, so the handler has to recycle them.
            KoExceptionFactory::Recycle(&e);
        }
    }
}

TEST_F(PvsimSg4Test, RecordMemorySizeAndByteSum) {
    EXPECT_EQ(Int32(Call(81, {})), 300);
    EXPECT_EQ(Int32(Call(82, {})), 0);  // zeroed at start
    Bytes data(300);
    // The pattern wraps at 256, for example i = 37 gives 259, stored as 3.
    for (std::size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7);
    link.WriteMemory(0, data.data(), 300, false);
    uint32_t sum = 0;
    for (uint8_t b : data) sum += b;
    EXPECT_EQ(static_cast<uint32_t>(Int32(Call(82, {}))), sum);
    Device([](pvsim::Sg4Module& m, pvsim::Device&) {
        m.wrongByteSum = true;
        return 0;
    });
    EXPECT_EQ(static_cast<uint32_t>(Int32(Call(82, {}))), sum + 1);
}

TEST_F(PvsimSg4Test, FailedStreamByteFailsTheWrite) {
    Device([](pvsim::Sg4Module& m, pvsim::Device&) {
        // Counted in 64-byte chunks from 0, address 100 falls in the second one, so the failure
        // comes in the middle of the transfer.
        m.failStreamAddress = 100;
        return 0;
    });
    Bytes data(300, 1);
    try {
        link.WriteMemory(0, data.data(), 300, false);
        ADD_FAILURE() << "no failure";
    } catch (KoException* e) {
        EXPECT_EQ(e->GetCode(), 0xF3);
        KoExceptionFactory::Recycle(&e);
    }
    link.WriteMemory(0, data.data(), 300, false);  // the knob fires once
}

TEST_F(PvsimSg4Test, UartRateIsFollowed) {
    EXPECT_EQ(Int32(Call(43, {})), 115200);
    // 460800 is 0x00070800, hence 00 08 07 00. The link is still at 115200 while this call is
    // answered.
    Call(44, {0x00, 0x08, 0x07, 0x00}, 0);  // 460800
    link.Close();
    link.Connect(sim.Path().c_str(), 460800);
    EXPECT_EQ(Int32(Call(43, {})), 460800);
    link.SetTimeout(300);  // no answer expected at the old rate
    link.Close();
    try {
        link.Connect(sim.Path().c_str(), 115200);
        ADD_FAILURE() << "answered at the old rate";
    } catch (KoException* e) {
        KoExceptionFactory::Recycle(&e);
    }
}

TEST_F(PvsimSg4Test, CallsAreLoggedWithTheirTime) {
    auto before = std::chrono::steady_clock::now();
    // 10000 is 0x2710 and 300 is 0x012C, each sent low byte first.
    Call(41, {3, 0, 0x10, 0x27, 0x2C, 0x01}, 0);  // SetChxValue (3, 10000), 300
    Call(86, {5, 0, 0, 0}, 0);
    auto calls = sim.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].id, 41);
    EXPECT_EQ(calls[0].params, (Bytes{3, 0, 0x10, 0x27, 0x2C, 0x01}));
    EXPECT_GE(calls[0].time, before);
    EXPECT_LE(calls[0].time, calls[1].time);
    // Channels count from 1 and the array from 0, so channel 3 is values[2].
    EXPECT_EQ(Device([](pvsim::Sg4Module& m, pvsim::Device&) { return m.values[2]; }), 10000);
    EXPECT_EQ(Device([](pvsim::Sg4Module& m, pvsim::Device&) { return m.played; }), 5);
}

}  // namespace
