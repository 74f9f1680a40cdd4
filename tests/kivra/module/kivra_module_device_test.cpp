// The module on the device simulator, listed as the host's only serial port: discovery,
// named values, the value snapshot and the error counter's reconnect.

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "kivra/module/kivra_module.h"
#include "korva/core/ko_string_factory.h"
#include "korva/net/ko_json_value.h"
#include "korva/services/serial/ko_serial_device.h"
#include "tests/kivra/module/module_fixture.h"

using namespace moduletest;

namespace {

// A started offline module named after the generic device's series, not yet connected.
struct Bench {
    explicit Bench(std::unique_ptr<pvsim::Personality> personality = Generic(),
                   uint32_t rate = 115200, pvsim::DeviceConfig config = Config())
        : sim(std::move(personality), config, rate), ports(sim.Path()) {
        module.Start();
    }
    // Runs f on the simulated module under the simulator's lock.
    template <class F>
    auto OnDevice(F f) {
        return sim.Inspect([&](pvsim::Device& d) {
            return f(static_cast<pvsim::GenericModule&>(d.GetPersonality()));
        });
    }
    std::array<uint8_t, 16> Params() {
        return sim.Inspect([](pvsim::Device& d) { return d.ParamBuffer(); });
    }

    pvsim::Simulator sim;
    SerialPorts ports;
    TestModule module{u"PV-GM1", 0, -1, 0};
};

std::string Status(KivraModule& module) {
    KoString* text = module.GetStatusText();
    std::string out = Text(text);
    KoStringFactory::Recycle(&text);
    return out;
}

}  // namespace

// The device answers at 9600 only: every higher rate of the table is tried first.
TEST(KivraModuleDevice, DiscoveryFindsTheDeviceAcrossTheRateTable) {
    Bench bench(Generic(), 9600);
    ASSERT_TRUE(bench.module.ConnectDevice(-1));
    EXPECT_TRUE(bench.module.IsDeviceConnected());
    Transcript& out = *bench.module.out;
    EXPECT_TRUE(out.WaitFor(bench.sim.Path() + " PV-GM1A1\n"));
    EXPECT_TRUE(out.WaitFor("SN: PV00000042\n"));
    EXPECT_TRUE(out.WaitFor("FirmwareVersion: 3.1.4\n"));
    EXPECT_EQ(Text(bench.module.GetSN()), "PV00000042");
    EXPECT_TRUE(bench.module.IsSupportAP("voltage"));
    EXPECT_FLOAT_EQ(bench.module.GetAPValue("CURRENT"), 0.5f);
    EXPECT_NE(Status(bench.module).find("\"FirmwareVersion\":\"3.1.4\""), std::string::npos);

    // Attached: nothing is searched again.
    int reports = out.CountNow("\n");
    EXPECT_TRUE(bench.module.ConnectDevice(-1));
    EXPECT_EQ(out.CountNow("\n"), reports);
}

TEST(KivraModuleDevice, RateFilterTriesOnlyItsTableEntry) {
    Bench bench;
    Transcript& out = *bench.module.out;
    // A table rate the device does not answer at: the port's attempt text tells why.
    EXPECT_FALSE(bench.module.ConnectDevice(9600));
    EXPECT_TRUE(out.WaitFor("No device connected\n"));
    EXPECT_NE(out.Get().find(bench.sim.Path() + " "), std::string::npos);
    // A rate outside the table tries nothing: the port is reported with an empty text.
    bench.sim.ClearTranscript();
    EXPECT_FALSE(bench.module.ConnectDevice(57600));
    EXPECT_TRUE(out.WaitFor("No device connected\n", 2));
    EXPECT_TRUE(bench.sim.Transcript().empty());

    EXPECT_TRUE(bench.module.ConnectDevice(115200));
    EXPECT_EQ(Text(bench.module.GetSN()), "PV00000042");
}

TEST(KivraModuleDevice, DeviceOfAnotherSeriesIsNotTaken) {
    Bench bench(Generic("PV-TD7A1"));
    EXPECT_FALSE(bench.module.ConnectDevice(115200));
    EXPECT_TRUE(bench.module.out->WaitFor(bench.sim.Path() + " PV-TD7A1 Other series\n"));
    EXPECT_FALSE(bench.module.IsDeviceConnected());
    EXPECT_EQ(Text(bench.module.GetSN()), "");
}

TEST(KivraModuleDevice, NamedValuesByNameInAnyCase) {
    Bench bench;
    ASSERT_TRUE(bench.module.ConnectDevice(115200));
    KivraModule& m = bench.module;

    EXPECT_TRUE(m.IsSupportAP(u"VOLTAGE"));
    EXPECT_TRUE(m.IsSupportCP("range"));
    EXPECT_FALSE(m.IsSupportAP("Output"));
    KoString sync(u"sYnC");
    EXPECT_FLOAT_EQ(m.GetAPValue(&sync), 3.0f);

    // A two-float control value: the first float, with the whole return buffer checked.
    KoFloat value = 0;
    m.GetCPValue("RANGE", &value);
    EXPECT_FLOAT_EQ(value, 2.0f);

    m.SetCPValue("output", 7.5f);
    m.SetCPValue(u"Range", 3.0f, 4.0f);
    m.SetAPValue("Current", 0.25f);
    EXPECT_FLOAT_EQ(bench.OnDevice([](pvsim::GenericModule& g) { return g.Cp()[0].first; }), 7.5f);
    EXPECT_FLOAT_EQ(bench.OnDevice([](pvsim::GenericModule& g) { return g.Cp()[1].first; }), 3.0f);
    EXPECT_FLOAT_EQ(bench.OnDevice([](pvsim::GenericModule& g) { return g.Cp()[1].second; }), 4.0f);
    EXPECT_FLOAT_EQ(bench.OnDevice([](pvsim::GenericModule& g) { return g.Ap()[1].first; }), 0.25f);
    m.GetCPValue(u"output", &value);
    EXPECT_FLOAT_EQ(value, 7.5f);

    // Priorities go with the exchanges and do not change the values.
    m.SetCPPriority("Output", 5);
    m.SetAPPriority(u"voltage", 2);
    m.GetCPValue("Output", &value);
    EXPECT_FLOAT_EQ(value, 7.5f);
}

TEST(KivraModuleDevice, NamesTheDeviceDoesNotList) {
    Bench bench;
    ASSERT_TRUE(bench.module.ConnectDevice(115200));
    KivraModule& m = bench.module;
    std::string message, stack;
    EXPECT_EQ(CodeOf([&] { m.GetAPValue("Missing"); }, &message), 0);
    EXPECT_EQ(message, "target AP value not support");
    KoFloat value;
    EXPECT_EQ(CodeOf([&] { m.GetCPValue("Missing", &value); }, &message), 0);
    EXPECT_EQ(message, "target CP value not support");
    EXPECT_EQ(CodeOf([&] { m.SetAPValue("Missing", 1.0f); }, nullptr, &stack), 1024);
    EXPECT_NE(stack.find("KivraModule::SetAPValue("), std::string::npos) << stack;
    EXPECT_EQ(CodeOf([&] { m.SetCPValue(u"Missing", 1.0f, 2.0f); }, nullptr, &stack), 1024);
    EXPECT_NE(stack.find("KivraModule::SetCPValue("), std::string::npos) << stack;
    EXPECT_EQ(CodeOf([&] { m.SetCPPriority("Missing", 1); }), 1024);
    EXPECT_EQ(CodeOf([&] { m.SetAPPriority("Missing", 1); }), 1024);
}

TEST(KivraModuleDevice, RawControlValueSendsIndexAndTwelveBytes) {
    Bench bench;
    ASSERT_TRUE(bench.module.ConnectDevice(115200));
    KoByte data[20];
    for (int i = 0; i < 20; i++) data[i] = static_cast<KoByte>(0xA0 + i);
    KoSerialDeviceBuffer ret{};
    bench.sim.ClearCalls();
    bench.module.SetCPValue(u"block", data, 20, &ret, 16);
    std::vector<pvsim::CallRecord> calls = bench.sim.Calls();
    ASSERT_EQ(calls.size(), 1u);
    // -771, then the 16-bit index 2, then the first 12 data bytes.
    EXPECT_EQ(calls[0].id, -771);
    std::vector<uint8_t> expected{2, 0};
    for (int i = 0; i < 12; i++) expected.push_back(static_cast<uint8_t>(0xA0 + i));
    EXPECT_EQ(calls[0].params, expected);
    EXPECT_TRUE(calls[0].resultWanted);
    // The device echoes the data bytes as its result.
    for (int i = 0; i < 12; i++) EXPECT_EQ(ret.bytes[i], 0xA0 + i) << i;
    EXPECT_EQ(ret.bytes[12], 0);
}

TEST(KivraModuleDevice, StaticFormsSearchTheDevice) {
    pvsim::Simulator sim(Generic(), Config(), 115200);
    KoSerialDevice link;
    link.Connect(sim.Path().c_str(), 115200);
    EXPECT_TRUE(KivraModule::IsSupportAP(&link, "current"));
    EXPECT_FALSE(KivraModule::IsSupportCP(&link, u"current"));
    EXPECT_FLOAT_EQ(KivraModule::GetAPValue(&link, "VOLTAGE"), 12.5f);
    KoFloat a = 0, b = 0;
    KivraModule::GetCPValue(&link, "range", &a, &b);
    EXPECT_FLOAT_EQ(a, 2.0f);
    EXPECT_FLOAT_EQ(b, 10.0f);
    KivraModule::SetCPValue(&link, u"Range", 5.0f, 6.0f);
    KivraModule::SetAPValue(&link, "Sync", 8.0f);
    KivraModule::GetCPValue(&link, "range", &a, &b);
    EXPECT_FLOAT_EQ(a, 5.0f);
    EXPECT_FLOAT_EQ(b, 6.0f);
    EXPECT_FLOAT_EQ(KivraModule::GetAPValue(&link, "sync"), 8.0f);

    std::string message;
    EXPECT_EQ(CodeOf([&] { KivraModule::GetAPValue(&link, "Output"); }, &message), 0);
    EXPECT_EQ(message, "AP not support");
    EXPECT_EQ(CodeOf([&] { KivraModule::SetCPValue(&link, "Voltage", 1, 2); }, &message), 0);
    EXPECT_EQ(message, "CP not support");

    sim.Inspect([](pvsim::Device& d) {
        static_cast<pvsim::GenericModule&>(d.GetPersonality()).ErrorNo() = -7;
        return 0;
    });
    EXPECT_EQ(KivraModule::GetErrorNo(&link), -7);
    KivraModule::ClearError(&link);
    EXPECT_EQ(KivraModule::GetErrorNo(&link), 0);
    EXPECT_EQ(CodeOf([] { KivraModule::GetErrorNo(nullptr); }), 256);
    EXPECT_EQ(CodeOf([] { KivraModule::ClearError(nullptr); }), 256);
}

TEST(KivraModuleDevice, WithoutDeviceEveryValueOperationRefuses) {
    Bench bench;
    KivraModule& m = bench.module;
    KoFloat value;
    EXPECT_EQ(CodeOf([&] { m.IsSupportAP("Voltage"); }), 250);
    EXPECT_EQ(CodeOf([&] { m.GetAPValue("Voltage"); }), 250);
    EXPECT_EQ(CodeOf([&] { m.GetCPValue("Output", &value); }), 250);
    EXPECT_EQ(CodeOf([&] { m.SetCPValue("Output", 1.0f); }), 250);
    EXPECT_EQ(CodeOf([&] { m.GetIncremental(0); }), 250);
    EXPECT_EQ(CodeOf([&] { m.GetKey(0); }), 250);
    // The priority setters only do nothing.
    m.SetCPPriority("Output", 3);
    m.SetAPPriority("Voltage", 3);

    // After a disconnect the serial number stays.
    ASSERT_TRUE(m.ConnectDevice(115200));
    m.DisconnectDevice();
    EXPECT_FALSE(m.IsDeviceConnected());
    EXPECT_EQ(CodeOf([&] { m.IsSupportCP("Output"); }), 250);
    EXPECT_EQ(Text(m.GetSN()), "PV00000042");
    EXPECT_EQ(m.GetCurrentDevice(), nullptr);
}

TEST(KivraModuleDevice, CalibrationAndKeysGoToTheLink) {
    Bench bench;
    ASSERT_TRUE(bench.module.ConnectDevice(115200));
    KivraModule& m = bench.module;
    m.SetIncremental(2, 1.5f);
    m.SetMagnification(2, 4.0f);
    EXPECT_FLOAT_EQ(m.GetIncremental(2), 1.5f);
    EXPECT_FLOAT_EQ(m.GetMagnification(2), 4.0f);
    KoString key(u"AB12");
    m.SetKey(3, &key);
    KoString* read = m.GetKey(3);
    EXPECT_EQ(Text(read), "AB12");
    m.Recycle(&read);
    EXPECT_EQ(read, nullptr);
    std::string stack;
    EXPECT_NE(CodeOf([&] { m.GetIncremental(99); }, nullptr, &stack), -1);
    EXPECT_NE(stack.find("KivraModule::GetIncremental("), std::string::npos) << stack;
}

TEST(KivraModuleDevice, ValueSnapshotReadsEveryDeviceValue) {
    Bench bench;
    ASSERT_TRUE(bench.module.ConnectDevice(115200));
    bench.module.ValueUpdate();
    std::string status = Status(bench.module);
    EXPECT_NE(status.find("\"Values\":{\"Voltage\":\"12.5\",\"Current\":\"0.5\",\"Sync\":\"3\"}"),
              std::string::npos)
        << status;
    bench.OnDevice([](pvsim::GenericModule& g) { return g.Ap()[0].first = 13.0f; });
    bench.module.ValueUpdate();
    status = Status(bench.module);
    EXPECT_NE(status.find("{\"Voltage\":\"13\",\"Current\""), std::string::npos) << status;
}

TEST(KivraModuleDevice, DeviceWithoutValueListsIsAttachedEmpty) {
    Bench bench(std::make_unique<pvsim::GenericModule>("PV-GM1A1", std::vector<pvsim::NamedValue>{},
                                                       std::vector<pvsim::NamedValue>{}));
    ASSERT_TRUE(bench.module.ConnectDevice(115200));
    EXPECT_FALSE(bench.module.IsSupportAP("Voltage"));
    std::string message;
    EXPECT_EQ(CodeOf([&] { bench.module.GetAPValue("Voltage"); }, &message), 0);
    EXPECT_EQ(message, "target AP value not support");
    bench.module.ValueUpdate();
    EXPECT_NE(Status(bench.module).find("\"Values\":{}"), std::string::npos);
}

// A reader that counts its failures, as a derived module does: a failed read is an error,
// a good one ends the error state.
KoInt64 ReadCounting(KivraModule& module, const char* name, int times) {
    KoInt64 good = 0;
    for (int i = 0; i < times; i++) {
        try {
            module.GetAPValue(name);
            module.SetError(nullptr);
            good++;
        } catch (KoException* e) {
            module.SetError(e->GetMsg());
            KoExceptionFactory::Recycle(&e);
        }
    }
    return good;
}

// Nine consecutive failed reads reconnect the link; a success in between starts the count
// anew.
TEST(KivraModuleDevice, NinthCountedErrorReconnects) {
    Bench bench;
    ASSERT_TRUE(bench.module.ConnectDevice(115200));
    Transcript& out = *bench.module.out;
    // The device refuses reads of "Voltage": the 5th good read in between resets the count.
    bench.sim.SetCallFaults({{.name = "Voltage", .count = 0, .status = 0xE4}});
    EXPECT_EQ(ReadCounting(bench.module, "Voltage", 4), 0);
    EXPECT_EQ(ReadCounting(bench.module, "Current", 1), 1);
    EXPECT_TRUE(out.WaitFor("Status: Normal now\n"));
    EXPECT_EQ(ReadCounting(bench.module, "Voltage", 8), 0);
    EXPECT_EQ(out.CountNow("Reconnected..."), 0);
    EXPECT_EQ(ReadCounting(bench.module, "Voltage", 1), 0);
    EXPECT_EQ(out.CountNow("Reconnected...\n"), 1);
    EXPECT_EQ(out.CountNow("Done.\n"), 1);
    // The same failure is reported once per error state.
    bench.sim.SetCallFaults({});
    EXPECT_EQ(ReadCounting(bench.module, "Voltage", 1), 1);
    EXPECT_EQ(ReadCounting(bench.module, "Voltage", 8), 8);
    EXPECT_EQ(out.CountNow("Reconnected...\n"), 1);
}

TEST(KivraModuleDevice, ErrorsOfASilentDeviceCountToo) {
    Bench bench;
    ASSERT_TRUE(bench.module.ConnectDevice(115200));
    // Silent for the next reads: each fails on the link's 500 ms reply time-out.
    bench.sim.SetCallFaults({{.name = "Current", .count = 9, .silent = true}});
    EXPECT_EQ(ReadCounting(bench.module, "Current", 9), 0);
    EXPECT_TRUE(bench.module.out->WaitFor("Done.\n"));
    EXPECT_EQ(ReadCounting(bench.module, "Current", 1), 1);
}

// Unplugged, the reconnect fails and the link stays with the last serial number; plugged
// in again behind the same path, the next error's reconnect brings the device back.
TEST(KivraModuleDevice, ReconnectAfterReplug) {
    Bench bench;
    ASSERT_TRUE(bench.module.ConnectDevice(115200));
    Transcript& out = *bench.module.out;
    bench.sim.Unplug();
    EXPECT_EQ(ReadCounting(bench.module, "Voltage", 9), 0);
    EXPECT_TRUE(out.WaitFor("Reconnected failed\n"));
    EXPECT_TRUE(bench.module.IsDeviceConnected());
    EXPECT_EQ(Text(bench.module.GetSN()), "PV00000042");
    EXPECT_NE(Status(bench.module).find("\"SN\":\"PV00000042\""), std::string::npos);

    bench.sim.Replug();
    EXPECT_EQ(ReadCounting(bench.module, "Voltage", 1), 0);  // the 10th error reconnects
    EXPECT_TRUE(out.WaitFor("Done.\n"));
    EXPECT_EQ(ReadCounting(bench.module, "Voltage", 1), 1);
    EXPECT_EQ(Text(bench.module.GetSN()), "PV00000042");
}

// Online, the snapshot runs on the scheduler every 5000 ms and follows the device's readings.
TEST(KivraModuleDevice, OnlineSnapshotFollowsChangingReadings) {
    pvsim::Simulator sim(Generic(), Config(), 115200);
    SerialPorts ports(sim.Path());
    sim.Inspect([](pvsim::Device& d) {
        auto& g = static_cast<pvsim::GenericModule&>(d.GetPersonality());
        g.Ap()[0].readings = {{20.0f}, {21.0f}};
        return 0;
    });
    TestModule module(u"PV-GM1", 1, 115200, 1);
    module.SetWebPort(0);
    module.SetEnginePort(0);
    module.SetValueUpdateInterval(200);
    module.Start();
    ASSERT_TRUE(module.IsDeviceConnected());
    bool seen = false;
    for (int i = 0; i < 300 && !seen; i++) {
        seen = Status(module).find("\"Voltage\":\"21\"") != std::string::npos;
        if (!seen) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(seen) << Status(module);
    module.Stop();
    EXPECT_FALSE(module.IsDeviceConnected());
}
