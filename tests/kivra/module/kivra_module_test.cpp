/*
 * Checks the life of a KivraModule: ports and names fixed at construction, the Created, Running
 * and Stopped states, reports, status and error counting. The tests drive a TestModule or a small
 * subclass of it, then read its counters and the text gathered in its out member. A module goes
 * from Created to Running by Start and ends in Stopped by Stop, and a Start that fails leaves it
 * in Created. Because reports reach the output only between Start and Stop, the tests of output
 * start the module first, and several read the text only after Stop has returned.
 */
#include "kivra/module/kivra_module.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <thread>

#include "kivra/module/kivra_report.h"
#include "kivra/module/kivra_transport_engine.h"
#include "kivra/module/kivra_use_internal.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_string_factory.h"
#include "korva/net/ko_json_factory.h"
#include "korva/net/ko_json_value.h"
#include "korva/services/ko_task.h"
#include "korva/services/ko_task_scheduler.h"
#include "tests/kivra/module/module_fixture.h"
#include "tests/kivra/module/online_fixture.h"

using namespace moduletest;

namespace {

// An engine whose start fails, for a Start that fails part-way.
class FailingEngine : public KivraTransportEngine {
public:
    using KivraTransportEngine::KivraTransportEngine;
    void Start() override { throw KoExceptionFactory::CreateException(u"engine refused"); }
};

// Counts engines made and given back, and picks the failing or the real engine by a flag. The flag
// is read at each creation, so one module can go through a failed Start and then a good one.
class EngineModule : public TestModule {
public:
    explicit EngineModule(const KoWChar* name) : TestModule(name, 0, -1, 1) { SetWebPort(0); }
    bool failEngine = true;
    std::atomic<int> enginesMade{0}, enginesRecycled{0};

protected:
    KivraTransportEngine* CreateTransportEngine(KoUInt16) override {
        enginesMade++;
        return failEngine ? new FailingEngine(this) : new KivraTransportEngine(this);
    }
    void RecycleTransportEngine(KivraTransportEngine** engine) override {
        // Only a real engine counts, not a null one. The count comes before the base call, which
        // gets the address of the pointer and so is able to clear it.
        if (engine && *engine) enginesRecycled++;
        KivraModule::RecycleTransportEngine(engine);
    }
};

// The status text belongs to the caller, so it is copied out before it goes back to the factory;
// text must not be used after that.
std::string StatusText(KivraModule& module) {
    KoString* text = module.GetStatusText();
    std::string out = Text(text);
    KoStringFactory::Recycle(&text);
    return out;
}

}  // namespace

TEST(KivraModule, PortsComeFromTheNameAndWrap) {
    // The expected ports are the sum of the name's UTF-16 units added to 30000 for the web and
    // 20000 for the engine, kept to 16 bits. For "AB" that is 65 + 66 = 131, giving 30131 and
    // 20131. With a unit of 35536 the web sum is 65536, which wraps to 0, while the engine sum of
    // 55536 still fits.
    struct {
        std::u16string name;
        KoUInt16 web, engine;
    } cases[] = {
        {u"A", 30065, 20065},
        {u"AB", 30131, 20131},
        {u"", 30000, 20000},
        // Units summing to 35536 take the web port past 16 bits, to 0.
        {std::u16string(1, char16_t(35536)), 0, 55536},
    };
    for (const auto& c : cases) {
        KoString name(c.name.c_str());
        EXPECT_EQ(KivraModule::GetWebPort(&name), c.web);
        EXPECT_EQ(KivraModule::GetEnginePort(&name), c.engine);
    }
}

TEST(KivraModule, ConstructionGivesNameDirectoryAndCreatedState) {
    TestModule module(u"PV-GM1", 0, -1, 0);
    EXPECT_EQ(module.GetType(), 0x8310223);
    EXPECT_EQ(module.GetState(), KivraModuleState::Created);
    EXPECT_EQ(Text(module.GetSeries()), "PV-GM1");
    EXPECT_EQ(Text(module.GetWorkingDirectory()), "PV-GM1.DIR");
    EXPECT_EQ(Text(module.GetSN()), "");
    EXPECT_EQ(module.GetReporter(), nullptr);
    EXPECT_FALSE(module.IsDeviceConnected());
    // The reconnect pause test leans on these values: it sends nine errors to pass the limit of 8,
    // and waits 40 seconds, which must stay below the 60000 ms pause.
    EXPECT_EQ(KivraModule::ErrorCountNeedReconnect, 8);
    EXPECT_EQ(KivraModule::WaitNoDevice, 60000);
    EXPECT_EQ(KivraModule::WaitError, 10000);
}

TEST(KivraModule, StopOfCreatedModuleOnlyStops) {
    TestModule module(u"PV-GM1", 0, -1, 1);
    module.Stop();
    EXPECT_EQ(module.GetState(), KivraModuleState::Stopped);
    EXPECT_EQ(module.consolesMade, 0);
    // Stop may be repeated: the second call neither throws nor changes the state.
    module.Stop();
    EXPECT_EQ(module.GetState(), KivraModuleState::Stopped);
    // A stopped module is not started again, and nothing is made for the attempt.
    EXPECT_EQ(CodeOf([&] { module.Start(); }), 256);
    EXPECT_EQ(module.consolesMade, 0);
}

// A Stop whose request lands while a Start waits for the lifecycle lock survives that Start:
// the Start's device search sees it and tries no port, and the Stop then stops the module.
// The seam lands the request exactly there: the Stop runs on another thread and blocks on
// the lock the Start holds.
TEST(KivraModule, StopAskedBeforeStartTakesItsLockSurvivesTheStart) {
    pvsim::Simulator sim(Generic(), Config());
    SerialPorts ports(sim.Path());
    TestModule module(u"PV-GM1", 1, -1, 0);  // it searches its device at Start
    // The seam's lambda captures nothing, so it reaches the module and the thread through these
    // static pointers, which are set before the seam is installed.
    static TestModule* target;
    static std::thread* stopper;
    target = &module;
    std::thread stopping;
    stopper = &stopping;
    kivra::ModuleStartSeam previous =
        kivra::SetModuleStartSeam([](KivraModule*, const std::atomic<bool>& flag) {
            *stopper = std::thread([] { target->Stop(); });
            // Returning before the flag is set would let Start go on without a pending stop, and
            // the test would miss its case. The 30 second limit turns a request that never comes
            // into failed expectations instead of a hang.
            auto end = std::chrono::steady_clock::now() + 30s;
            while (!flag && std::chrono::steady_clock::now() < end) std::this_thread::yield();
        });
    module.Start();
    // The seam is global, so the former one is put back before anything else can start a module.
    kivra::SetModuleStartSeam(previous);
    EXPECT_FALSE(module.IsDeviceConnected());
    // Start has returned, so its search is over even if Stop is still at work. These checks must
    // not leave the test early, since destroying a thread that is not joined ends the whole
    // program.
    EXPECT_EQ(sim.Transcript().size(), 0u);  // no attempt reached the device
    // The state is settled only once Stop has returned on its own thread, so the join comes before
    // the check.
    stopping.join();
    EXPECT_EQ(module.GetState(), KivraModuleState::Stopped);
}

TEST(KivraModule, StartAndStopMakeAndFreeConsoleAndReporter) {
    TestModule module(u"PV-GM1", 0, -1, 0);
    module.Start();
    EXPECT_EQ(module.GetState(), KivraModuleState::Running);
    EXPECT_NE(module.GetReporter(), nullptr);
    EXPECT_EQ(module.consolesMade, 1);

    // A second Start throws before it makes anything.
    EXPECT_EQ(CodeOf([&] { module.Start(); }), 256);
    EXPECT_EQ(module.consolesMade, 1);
    EXPECT_EQ(module.GetState(), KivraModuleState::Running);

    module.Stop();
    EXPECT_EQ(module.GetState(), KivraModuleState::Stopped);
    EXPECT_EQ(module.GetReporter(), nullptr);
    EXPECT_EQ(module.consolesRecycled, 1);
    // The console was given back by the first Stop, so the count must stay at 1 here.
    module.Stop();
    EXPECT_EQ(module.consolesRecycled, 1);
}

TEST(KivraModule, StartFailingPartWayUndoesItselfAndCanBeRepeated) {
    EngineModule module(u"PV-GM1");
    std::string message;
    // The exception made from text alone yields code 0, unlike the 256 of a Start refused for its
    // state. Its message arrives unchanged, so undoing the start does not replace the engine's own
    // error.
    EXPECT_EQ(CodeOf([&] { module.Start(); }, &message), 0);
    EXPECT_EQ(message, "engine refused");
    // The state must return to Created and not Stopped, because a stopped module refuses to start
    // again.
    EXPECT_EQ(module.GetState(), KivraModuleState::Created);
    EXPECT_EQ(module.GetReporter(), nullptr);
    EXPECT_EQ(module.consolesMade, 1);
    EXPECT_EQ(module.consolesRecycled, 1);
    EXPECT_EQ(module.enginesRecycled, 1);
    EXPECT_TRUE(module.out->WaitFor("EnginePort:"));

    module.failEngine = false;
    module.Start();
    EXPECT_EQ(module.GetState(), KivraModuleState::Running);
    EXPECT_EQ(module.consolesMade, 2);
    module.Stop();
    EXPECT_EQ(module.consolesRecycled, 2);
    // Two engines were made, one for the failed start and one for the good one, and both were
    // given back.
    EXPECT_EQ(module.enginesMade, 2);
    EXPECT_EQ(module.enginesRecycled, 2);
}

TEST(KivraModule, OnlineStartReportsPortsPastTheGate) {
    // Only the port lines: nothing is bound.
    class Unbound : public TestModule {
    public:
        Unbound() : TestModule(u"AB", 0, -1, 1) {}

    protected:
        // Start has to cope with null from both factories and still reach Running.
        KivraTransportEngine* CreateTransportEngine(KoUInt16) override { return nullptr; }
        KivraModuleAPI* CreateWebAPI(KoUInt16) override { return nullptr; }
    } module;
    // The port set here replaces the 30131 derived from "AB". The engine port is left alone and
    // stays 20000 + 131 = 20131.
    module.SetWebPort(40001);
    module.Start();
    EXPECT_TRUE(module.out->WaitFor("WebPort:40001\n"));
    EXPECT_TRUE(module.out->WaitFor("EnginePort:20131\n"));
    module.Stop();
}

TEST(KivraModule, ReportsGoNowhereBeforeStartAndAfterStop) {
    TestModule module(u"PV-GM1", 0, -1, 0);
    KoString before(u"before start");
    module.Report(&before, 1);
    module.Start();
    KoString during(u"while running");
    module.Report(&during, 1);
    KoException* e = KoExceptionFactory::CreateException(u"an exception's message");
    module.Report(e);
    // Report leaves the exception with its caller, who still has to recycle it.
    KoExceptionFactory::Recycle(&e);
    module.Stop();
    KoString after(u"after stop");
    module.Report(&after, 0);
    module.Report(&after, 1);

    // The text is read after the last report, so an early report that was merely held back and
    // printed later would be found too.
    std::string out = module.out->Get();
    EXPECT_EQ(out.find("before start"), std::string::npos);
    EXPECT_NE(out.find("while running\n"), std::string::npos);
    EXPECT_NE(out.find("an exception's message\n"), std::string::npos);
    EXPECT_EQ(out.find("after stop"), std::string::npos);
}

TEST(KivraModule, ReportGateClosesOwnReportsOnly) {
    class Gated : public TestModule {
    public:
        Gated() : TestModule(u"PV-GM1", 0, -1, 0) {}
        using KivraModule::EnableReport;
    } module;
    module.Start();
    module.EnableReport(0);
    KoString hidden(u"hidden text");
    module.Report(&hidden, 1);
    // The error counter reports past the gate.
    KoString error(u"counted error");
    module.SetError(&error);
    module.EnableReport(1);
    KoString shown(u"shown text");
    module.Report(&shown, 1);
    module.Stop();
    std::string out = module.out->Get();
    EXPECT_EQ(out.find("hidden text"), std::string::npos);
    EXPECT_NE(out.find("counted error"), std::string::npos);
    EXPECT_NE(out.find("shown text"), std::string::npos);
}

TEST(KivraModule, StatusWithoutDevice) {
    TestModule module(u"PV-GM1", 0, -1, 0);
    KoJsonObject* status = module.GetStatus();
    ASSERT_NE(status, nullptr);
    const char16_t* members[] = {u"StartTime", u"Version",         u"WorkTime",
                                 u"SN",        u"FirmwareVersion", u"Values"};
    // The loop below indexes six attributes, so a wrong count has to end the test here. The order
    // of the members is checked as well as their names.
    ASSERT_EQ(status->AttrCount(), 6);
    for (KoInt64 i = 0; i < 6; i++) EXPECT_TRUE(status->GetAttrName(i)->Equals(members[i])) << i;
    EXPECT_EQ(Text(status->GetAttr(u"Version")->Val()), "2.5.0.1");
    EXPECT_EQ(Text(status->GetAttr(u"FirmwareVersion")->Val()), "No device connected");
    EXPECT_EQ(status->GetAttr(u"Values")->GetType(), KoJsonObject::Type);

    // The object stays the module's and is reused.
    module.Recycle(status);
    EXPECT_EQ(module.GetStatus(), status);
    // A second call refills the same object; if it appended instead, the count would be 12.
    EXPECT_EQ(status->AttrCount(), 6);
    std::string text = StatusText(module);
    EXPECT_NE(text.find("\"SN\":\"\""), std::string::npos) << text;
}

TEST(KivraModule, ErrorCounterReportsChangesAndNormalOnce) {
    TestModule module(u"PV-GM1", 0, -1, 0);
    module.Start();
    KoString a(u"first failure"), b(u"second failure");
    // Only a change is reported: the first a prints, the second is silent, b prints, the first
    // null prints the return to normal, and the second null is silent.
    module.SetError(&a);
    module.SetError(&a);
    module.SetError(&b);
    module.SetError(nullptr);
    module.SetError(nullptr);
    module.Stop();
    Transcript& out = *module.out;
    EXPECT_EQ(out.CountNow("first failure"), 1);
    EXPECT_EQ(out.CountNow("second failure"), 1);
    EXPECT_EQ(out.CountNow("Status: Normal now"), 1);
}

// Without a device, the reconnect of the ninth error searches in vain and pauses for a
// minute; Stop ends that pause instead of waiting it out.
TEST(KivraModule, StopEndsTheReconnectPause) {
    SerialPorts none("");
    TestModule module(u"PV-GM1", 0, -1, 0);
    module.Start();
    KoString error(u"device silent");
    // The ninth call blocks in the pause, so the errors are sent from another thread. The text is
    // the same each time: repeats are not printed again, yet they still count towards the
    // reconnect.
    auto errors = std::async(std::launch::async, [&] {
        for (int i = 0; i < 9; i++) module.SetError(&error);
    });
    // This message shows that the search has run and failed, so Stop is aimed at the pause and not
    // at the calls before it.
    ASSERT_TRUE(module.out->WaitFor("No device connected"));
    // Stop runs on its own thread so that the wait below stays bounded even if Stop itself blocks.
    std::thread stopper([&] { module.Stop(); });
    // Far less than the pause: the pause has ended on the stop.
    EXPECT_EQ(errors.wait_for(40s), std::future_status::ready);
    stopper.join();
    EXPECT_EQ(module.GetState(), KivraModuleState::Stopped);
}

TEST(KivraModule, IntervalsAndApiUrl) {
    TestModule module(u"PV-GM1", 0, -1, 1);
    module.SetValueUpdateInterval(1000);
    module.SetValueCommitInterval(2000);
    module.SetUpdateTaskInterval(3000);
    KoString url(u"http://127.0.0.1:1/api/");
    module.SetApiUrl(&url);
    EXPECT_EQ(Text(module.GetApiUrl()), "http://127.0.0.1:1/api/");
    KoString copyUrl, copySn;
    // The address and serial number are copied into strings the caller owns.
    module.CopyApiTarget(&copyUrl, &copySn);
    EXPECT_EQ(Text(&copyUrl), "http://127.0.0.1:1/api/");
    EXPECT_EQ(Text(&copySn), "");
}

TEST(KivraModule, RecycleGivesBackOnlyWhatWasHandedOut) {
    TestModule module(u"PV-GM1", 0, -1, 0);
    KoString* handed = KoStringFactory::CreateString(u"key");
    module.Recycle(&handed);
    EXPECT_EQ(handed, nullptr);
    KoString* own = module.GetSN();
    // Recycle clears the caller's pointer in both cases, but the module's own serial number must
    // survive, as the next GetSN shows.
    module.Recycle(&own);
    EXPECT_EQ(own, nullptr);
    EXPECT_NE(module.GetSN(), nullptr);
}
