// The module on the device simulator, listed as the host's only serial port: discovery,
// named values, the value snapshot and the error counter's reconnect.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "kivra/module/kivra_module.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_string_factory.h"
#include "korva/net/ko_json_factory.h"
#include "korva/net/ko_json_value.h"
#include "korva/services/ko_thread.h"
#include "korva/services/serial/ko_serial_device.h"
#include "tests/kivra/module/module_fixture.h"
#include "tests/port_link_support.h"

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

// The device behind the port replaced by another one (a serial number of its own) whose
// values sit at other places: the reconnect after the ninth error learns its names, so a read
// by name reaches its own value, never the one at the old device's place. The same device
// again keeps its names (the test above).
TEST(KivraModuleDevice, ReconnectToAReplacedDeviceLearnsItsNames) {
    porttest::PortLink link;
    SerialPorts ports(link.Path());
    auto a = std::make_unique<pvsim::Simulator>(Generic(), Config("PV00000042"), 115200);
    link.PointAt(a->Path());
    TestModule module{u"PV-GM1", 0, -1, 0};
    module.Start();
    ASSERT_TRUE(module.ConnectDevice(115200));
    EXPECT_EQ(module.GetAPValue("Voltage"), 12.5f);

    a.reset();
    pvsim::Simulator b(
        std::make_unique<pvsim::GenericModule>(
            "PV-GM1A1", std::vector<pvsim::NamedValue>{{"Current", 0.75f}, {"Voltage", 11.0f}},
            std::vector<pvsim::NamedValue>{{"Output", 1.0f}}),
        Config("PV00000043"), 115200);
    link.PointAt(b.Path());
    EXPECT_EQ(ReadCounting(module, "Voltage", 9), 0);  // the old link: the ninth reconnects
    EXPECT_TRUE(module.out->WaitFor("Done.\n"));
    EXPECT_EQ(Text(module.GetSN()), "PV00000043");
    EXPECT_EQ(module.GetAPValue("Voltage"), 11.0f);
    EXPECT_EQ(module.GetAPValue("Current"), 0.75f);
    EXPECT_FALSE(module.IsSupportAP("Sync"));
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

namespace {

// The snapshot's members in order, as name=value pairs (names with their units as numbers
// where they are no ASCII).
std::string Values(KivraModule& module) {
    std::string out;
    KoJsonObject* values = static_cast<KoJsonObject*>(module.GetStatus()->GetAttr(u"Values"));
    for (KoInt64 i = 0; values && i < values->AttrCount(); i++) {
        KoString* name = values->GetAttrName(i);
        for (KoInt64 u = 0; u < name->GetLength(); u++) {
            KoWChar c = name->CharAt(u);
            out += c < 128 ? std::string(1, static_cast<char>(c)) : "<" + std::to_string(c) + ">";
        }
        out += "=" + Text(values->GetAttrValue(i)->Val()) + " ";
    }
    return out;
}

}  // namespace

// Names are bytes: two names that differ only in bytes that are no UTF-8 are two names.
TEST(KivraModuleDevice, NamesThatAreNoUtf8KeepTheirOwnValues) {
    const char* first = "\xe8t\xe8";
    const char* second = "\xe9t\xe9";
    Bench bench(std::make_unique<pvsim::GenericModule>(
        "PV-GM1A1", std::vector<pvsim::NamedValue>{{first, 1.0f}, {second, 2.0f}},
        std::vector<pvsim::NamedValue>{{first, 5.0f}, {second, 6.0f}}));
    ASSERT_TRUE(bench.module.ConnectDevice(115200));
    KivraModule& m = bench.module;
    EXPECT_FLOAT_EQ(m.GetAPValue(first), 1.0f);
    EXPECT_FLOAT_EQ(m.GetAPValue(second), 2.0f);
    m.SetCPValue(second, 7.0f);
    KoFloat value = 0;
    m.GetCPValue(first, &value);
    EXPECT_FLOAT_EQ(value, 5.0f);
    m.GetCPValue(second, &value);
    EXPECT_FLOAT_EQ(value, 7.0f);
    EXPECT_FALSE(m.IsSupportAP("\xeat\xea"));

    // The device's own lists, searched on the link.
    KoSerialDevice* link = m.GetCurrentDevice();
    ASSERT_NE(link, nullptr);
    EXPECT_FLOAT_EQ(KivraModule::GetAPValue(link, second), 2.0f);
    KivraModule::SetAPValue(link, second, 3.0f);
    EXPECT_FLOAT_EQ(KivraModule::GetAPValue(link, first), 1.0f);
    EXPECT_FLOAT_EQ(KivraModule::GetAPValue(link, second), 3.0f);

    m.ValueUpdate();
    EXPECT_EQ(Values(m), "\\xE8t\\xE8=1 \\xE9t\\xE9=3 ");
}

// A name that cannot be a member is passed over; the values after it are still read.
TEST(KivraModuleDevice, SnapshotPassesOverEmptyNames) {
    struct {
        std::vector<std::string> names;
        std::string values;
    } cases[] = {
        {{"", "A", "B"}, "A=2 B=3 "},
        {{"A", "", "B"}, "A=1 B=3 "},
        {{"A", "B", ""}, "A=1 B=2 "},
    };
    for (const auto& c : cases) {
        std::vector<pvsim::NamedValue> ap;
        for (std::size_t i = 0; i < c.names.size(); i++)
            ap.push_back({c.names[i], static_cast<float>(i + 1)});
        Bench bench(std::make_unique<pvsim::GenericModule>("PV-GM1A1", ap,
                                                           std::vector<pvsim::NamedValue>{}));
        ASSERT_TRUE(bench.module.ConnectDevice(115200));
        bench.module.ValueUpdate();
        EXPECT_EQ(Values(bench.module), c.values) << c.values;
    }
}

// A device slow to list its many names: a Stop while it is searched leaves nothing attached
// and ends the search long before the listing would, whether the search runs on a thread of
// its own or in Start; the device is free for another module afterwards.
TEST(KivraModuleDevice, StopEndsASearchUnderWay) {
    std::vector<pvsim::NamedValue> ap;
    for (int i = 0; i < 300; i++) ap.push_back({"N" + std::to_string(i), 1.0f});
    for (bool inStart : {false, true}) {
        pvsim::Simulator sim(std::make_unique<pvsim::GenericModule>(
                                 "PV-GM1A1", ap, std::vector<pvsim::NamedValue>{}),
                             Config(), 115200);
        sim.SetFaults({.delay = 2ms});
        SerialPorts ports(sim.Path());
        TestModule module(u"PV-GM1", inStart ? 1 : 0, 115200, 0);
        if (!inStart) module.Start();
        std::thread search([&] {
            try {
                if (inStart)
                    module.Start();
                else
                    module.ConnectDevice(115200);
            } catch (KoException* e) {
                KoExceptionFactory::Recycle(&e);
            }
        });
        EXPECT_TRUE(sim.WaitForCalls(10, 60s)) << inStart;  // the names are being read
        auto start = std::chrono::steady_clock::now();
        module.Stop();
        search.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << inStart;
        EXPECT_FALSE(module.IsDeviceConnected()) << inStart;

        sim.SetFaults({});
        TestModule other(u"PV-GM1", 0, 115200, 0);
        other.Start();
        EXPECT_TRUE(other.ConnectDevice(115200)) << inStart;
    }
}

// Two modules of different series search the same ports at the same moment: a port that
// the other one is only probing is waited for, so each finds its own device every time.
TEST(KivraModuleDevice, TwoSeriesSearchingAtOnceEachFindTheirOwn) {
    pvsim::Simulator one(Generic("PV-GM1A1"), Config("PV00000001"), 115200);
    pvsim::Simulator two(Generic("PV-GM2A1"), Config("PV00000002"), 115200);
    SerialPorts ports(one.Path() + ":" + two.Path());
    TestModule first(u"PV-GM1", 0, 115200, 0), second(u"PV-GM2", 0, 115200, 0);
    first.Start();
    second.Start();
    int missed = 0;
    for (int round = 0; round < 20; round++) {
        std::atomic<int> ready{0};
        auto search = [&](TestModule* m, bool* found) {
            ready++;
            while (ready < 2) std::this_thread::yield();
            *found = m->ConnectDevice(115200);
        };
        bool found[2] = {false, false};
        std::thread a(search, &first, &found[0]), b(search, &second, &found[1]);
        a.join();
        b.join();
        missed += !found[0] + !found[1];
        EXPECT_TRUE(!found[0] || Text(first.GetSN()) == "PV00000001") << round;
        EXPECT_TRUE(!found[1] || Text(second.GetSN()) == "PV00000002") << round;
        first.DisconnectDevice();
        second.DisconnectDevice();
    }
    EXPECT_EQ(missed, 0);
}

// A search on a library thread of its own, which a Terminate can end.
struct ThreadSearch {
    TestModule* module;
    std::promise<bool> found;
    static void Run(void* self) {
        auto* search = static_cast<ThreadSearch*>(self);
        search->found.set_value(search->module->ConnectDevice(4800));
    }
};

// Another series' module walking the rate table on a slow device's port holds it for about
// ten seconds (each rate the device does not answer at costs the 2000 ms reply time-out).
// Modules of the device's series searching meanwhile wait for that walk: one takes the
// device once the walk is over, and one stopped while it waits ends at once, with the walk
// still under way, as does one whose thread is asked to end.
TEST(KivraModuleDevice, ASearchWaitsForAnotherSeriesWalkingThePort) {
    pvsim::Simulator sim(Generic(), Config(), 4800);
    SerialPorts ports(sim.Path());
    TestModule other(u"PV-GM2", 0, -1, 0), taking(u"PV-GM1", 0, 4800, 0),
        stopped(u"PV-GM1", 0, 4800, 0), terminated(u"PV-GM1", 0, 4800, 0);
    other.Start();
    taking.Start();
    stopped.Start();
    terminated.Start();
    std::atomic<bool> otherDone{false}, takingDone{false}, stoppedDone{false};
    bool otherFound = true, takingFound = false, stoppedFound = true;
    std::thread walk([&] {
        otherFound = other.ConnectDevice(-1);
        otherDone = true;
    });
    // The walk has begun: its first attempt's bytes at 2000000 reach the device.
    ASSERT_TRUE(sim.WaitForTranscript(1, 60s));
    std::thread take([&] {
        takingFound = taking.ConnectDevice(4800);
        takingDone = true;
    });
    std::thread stop([&] {
        stoppedFound = stopped.ConnectDevice(4800);
        stoppedDone = true;
    });
    ThreadSearch ended{&terminated, {}};
    std::future<bool> endedFound = ended.found.get_future();
    KoInt64 thread = KoThread::Create(&ThreadSearch::Run, &ended);
    ASSERT_NE(thread, 0);
    // The walk has at least eight seconds to go: every search is still waiting.
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(takingDone);
    EXPECT_FALSE(stoppedDone);
    EXPECT_EQ(endedFound.wait_for(0s), std::future_status::timeout);

    auto start = std::chrono::steady_clock::now();
    stopped.Stop();
    stop.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(stoppedFound);
    EXPECT_FALSE(stopped.IsDeviceConnected());
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(KoThread::Terminate(thread));
    ASSERT_EQ(endedFound.wait_for(60s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(endedFound.get());
    KoThread::Close(thread);
    EXPECT_FALSE(otherDone);

    walk.join();
    take.join();
    EXPECT_FALSE(otherFound);
    EXPECT_TRUE(other.out->WaitFor(sim.Path() + " PV-GM1A1 Other series\n"));
    EXPECT_TRUE(takingFound);
    EXPECT_EQ(Text(taking.GetSN()), "PV00000042");
}

namespace {

std::string Utf8(KoString* s) {
    KoData* bytes = KoEncoding::GetData(KoEncodingType::UTF8, s);
    std::string out(reinterpret_cast<char*>(bytes->GetPointer()),
                    static_cast<std::size_t>(bytes->GetSize()));
    KoEncoding::Recycle(&bytes);
    return out;
}

// Measured values named in Latin-1 beside a valid name, and a control value of such a name.
std::unique_ptr<pvsim::GenericModule> Latin1Names() {
    return std::make_unique<pvsim::GenericModule>(
        "PV-GM1A1",
        std::vector<pvsim::NamedValue>{
            {"Volt\xE9", 12.0f}, {"Volt\xE8", 13.0f}, {"Voltage", 14.0f}},
        std::vector<pvsim::NamedValue>{{"Outp\xE9", 1.0f}, {"Range", 2.0f}});
}

// The status text read back as a JSON reader (the panel's, a browser's) reads it: its
// "Values" members in order.
std::vector<std::pair<std::string, std::string>> ReportedValues(KivraModule& module) {
    KoString* text = module.GetStatusText();
    KoString utf8(Utf8(text).c_str());
    KoStringFactory::Recycle(&text);
    std::vector<std::pair<std::string, std::string>> out;
    KoJsonValue* parsed = KoJsonFactory::DeserializeObject(&utf8);
    auto* values =
        parsed ? static_cast<KoJsonObject*>(static_cast<KoJsonObject*>(parsed)->GetAttr(u"Values"))
               : nullptr;
    for (KoInt64 i = 0; values && i < values->AttrCount(); i++)
        out.emplace_back(Utf8(values->GetAttrName(i)), Utf8(values->GetAttrValue(i)->Val()));
    KoJsonFactory::Recycle(&parsed);
    return out;
}

}  // namespace

// The report names a value that is no UTF-8 in a form of its own ("\xE9" as text), distinct
// for distinct bytes; each member name read back from the report reaches its own value.
TEST(KivraModuleDevice, ReportedNamesReachTheirOwnValues) {
    Bench bench(Latin1Names());
    ASSERT_TRUE(bench.module.ConnectDevice(115200));
    KivraModule& m = bench.module;
    m.ValueUpdate();
    std::string status = Status(m);
    EXPECT_NE(status.find(R"("Values":{"Volt\\xE9":"12","Volt\\xE8":"13","Voltage":"14"})"),
              std::string::npos)
        << status;

    auto reported = ReportedValues(m);
    ASSERT_EQ(reported.size(), 3u);
    for (std::size_t i = 0; i < reported.size(); i++) {
        const auto& [name, value] = reported[i];
        KoString listed(name.c_str());
        EXPECT_TRUE(m.IsSupportAP(&listed)) << name;
        EXPECT_FLOAT_EQ(m.GetAPValue(&listed), std::stof(value)) << name;
        m.SetAPValue(&listed, 100.0f + static_cast<float>(i));
        EXPECT_FLOAT_EQ(bench.OnDevice([&](pvsim::GenericModule& g) { return g.Ap()[i].first; }),
                        100.0f + static_cast<float>(i))
            << name;
    }
    m.ValueUpdate();
    EXPECT_EQ(ReportedValues(m),
              (std::vector<std::pair<std::string, std::string>>{
                  {"Volt\\xE9", "100"}, {"Volt\\xE8", "101"}, {"Voltage", "102"}}));
}

// Every way a name reaches a lookup: the report's form in any letter case, the raw bytes, and
// the form every way out wrote before (U+FFFD for each such byte) while it names one value
// only. The member forms search the module's lists, the static forms the device's own.
TEST(KivraModuleDevice, NamesThatAreNoUtf8AreLookedUpInEveryForm) {
    Bench bench(Latin1Names());
    ASSERT_TRUE(bench.module.ConnectDevice(115200));
    KivraModule& m = bench.module;
    KoSerialDevice* link = m.GetCurrentDevice();
    ASSERT_NE(link, nullptr);
    const std::string fffd = "\xEF\xBF\xBD";
    struct {
        std::string name;  // UTF-8 text from outside, or the raw bytes
        bool raw;          // given to the char* forms as bytes
        int ap, cp;        // the value it reaches in each list, -1 none
    } cases[] = {
        {"Volt\\xE9", false, 0, -1},       {"volt\\xe8", false, 1, -1},
        {"VOLT\\xE8", false, 1, -1},       {"Voltage", false, 2, -1},
        {"Volt\xE9", true, 0, -1},         {"Volt\xE8", true, 1, -1},
        {"Volt\\xE9", true, 0, -1},      // the form as char* text
        {"Volt" + fffd, false, -1, -1},  // two values have that form: neither is taken
        {"Outp\\xE9", false, -1, 0},       {"outp\\xE9", false, -1, 0},
        {"Outp" + fffd, false, -1, 0},  // one value only has it
        {"Outp\xE9", true, -1, 0},         {"Outp\\xE8", false, -1, -1},
        {"Outp\\xe", false, -1, -1},       {"Outp\\x", false, -1, -1},
        {"Outp\\xC3\\xA9", false, -1, -1}, {"Outp" + fffd + fffd, false, -1, -1},
    };
    float next = 50.0f;
    for (const auto& c : cases) {
        KoString text(c.name.c_str());
        const char* bytes = c.name.c_str();
        // Each call in the form the case gives its name.
        auto call = [&](auto&& f) { return c.raw ? f(bytes) : f(&text); };
        auto ap = [&] {
            return bench.OnDevice([&](pvsim::GenericModule& g) { return g.Ap()[c.ap].first; });
        };
        auto cp = [&] {
            return bench.OnDevice([&](pvsim::GenericModule& g) { return g.Cp()[c.cp].first; });
        };
        EXPECT_EQ(call([&](auto n) { return m.IsSupportAP(n); }), c.ap >= 0) << c.name;
        EXPECT_EQ(call([&](auto n) { return m.IsSupportCP(n); }), c.cp >= 0) << c.name;
        EXPECT_EQ(call([&](auto n) { return KivraModule::IsSupportAP(link, n); }), c.ap >= 0)
            << c.name;
        EXPECT_EQ(call([&](auto n) { return KivraModule::IsSupportCP(link, n); }), c.cp >= 0)
            << c.name;
        std::string message;
        if (c.ap >= 0) {
            call([&](auto n) { m.SetAPValue(n, ++next); });
            EXPECT_FLOAT_EQ(ap(), next) << c.name;
            EXPECT_FLOAT_EQ(call([&](auto n) { return m.GetAPValue(n); }), next) << c.name;
            call([&](auto n) { KivraModule::SetAPValue(link, n, ++next); });
            EXPECT_FLOAT_EQ(ap(), next) << c.name;
            EXPECT_FLOAT_EQ(call([&](auto n) { return KivraModule::GetAPValue(link, n); }), next)
                << c.name;
            call([&](auto n) { m.SetAPPriority(n, 2); });
        } else {
            EXPECT_EQ(CodeOf([&] { call([&](auto n) { m.GetAPValue(n); }); }, &message), 0)
                << c.name;
            EXPECT_EQ(message, "target AP value not support") << c.name;
            EXPECT_EQ(CodeOf([&] { call([&](auto n) { m.SetAPValue(n, 1.0f); }); }), 1024)
                << c.name;
            EXPECT_EQ(
                CodeOf([&] { call([&](auto n) { KivraModule::GetAPValue(link, n); }); }, &message),
                0)
                << c.name;
            EXPECT_EQ(message, "AP not support") << c.name;
        }
        if (c.cp >= 0) {
            call([&](auto n) { m.SetCPValue(n, ++next); });
            EXPECT_FLOAT_EQ(cp(), next) << c.name;
            KoFloat value = 0;
            call([&](auto n) { m.GetCPValue(n, &value); });
            EXPECT_FLOAT_EQ(value, next) << c.name;
            call([&](auto n) { KivraModule::SetCPValue(link, n, ++next, 0.0f); });
            EXPECT_FLOAT_EQ(cp(), next) << c.name;
            call([&](auto n) { m.SetCPPriority(n, 3); });
        } else {
            EXPECT_EQ(CodeOf([&] { call([&](auto n) { m.SetCPValue(n, 1.0f); }); }), 1024)
                << c.name;
            EXPECT_EQ(CodeOf([&] { call([&](auto n) { m.SetCPPriority(n, 1); }); }), 1024)
                << c.name;
            EXPECT_EQ(CodeOf([&] { call([&](auto n) { KivraModule::SetCPValue(link, n, 1, 2); }); },
                             &message),
                      0)
                << c.name;
            EXPECT_EQ(message, "CP not support") << c.name;
        }
    }
}

// A valid name may read like another name's form: the valid name keeps its exact form and its
// lookups, and the other is reached by its bytes. A backslash in a name that is no UTF-8 is
// written as a byte too, so two such names never share a form.
TEST(KivraModuleDevice, ANameWhoseFormIsTakenKeepsItsBytes) {
    Bench bench(
        std::make_unique<pvsim::GenericModule>("PV-GM1A1",
                                               std::vector<pvsim::NamedValue>{{"A\xE9", 1.0f},
                                                                              {"A\\xE9", 2.0f},
                                                                              {"B\xE9", 3.0f},
                                                                              {"B\\\xE9", 4.0f},
                                                                              {"\\xE9\xFF", 5.0f},
                                                                              {"\xE9\xFF", 6.0f}},
                                               std::vector<pvsim::NamedValue>{}));
    ASSERT_TRUE(bench.module.ConnectDevice(115200));
    KivraModule& m = bench.module;
    m.ValueUpdate();
    // The first value's form is the second one's name: it is left out of the report.
    EXPECT_EQ(ReportedValues(m),
              (std::vector<std::pair<std::string, std::string>>{{"A\\xE9", "2"},
                                                                {"B\\xE9", "3"},
                                                                {"B\\x5C\\xE9", "4"},
                                                                {"\\x5CxE9\\xFF", "5"},
                                                                {"\\xE9\\xFF", "6"}}));
    for (const auto& [name, value] : ReportedValues(m)) {
        KoString listed(name.c_str());
        EXPECT_FLOAT_EQ(m.GetAPValue(&listed), std::stof(value)) << name;
    }
    EXPECT_FLOAT_EQ(m.GetAPValue("A\xE9"), 1.0f);
    EXPECT_FLOAT_EQ(m.GetAPValue("A\\xE9"), 2.0f);
}
