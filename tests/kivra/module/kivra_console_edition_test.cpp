// The console program's edition of the framework (built with KIVRA_CONSOLE_EDITION): its
// three differences from the library, on the device simulator. The library's side of each
// is checked in the module tests.

#include <gtest/gtest.h>

#include "kivra/module/kivra_module.h"
#include "korva/net/ko_json_value.h"
#include "tests/kivra/module/module_fixture.h"

using namespace moduletest;

TEST(KivraConsoleEdition, StatusCarriesTheConsoleVersion) {
    TestModule module(u"PV-GM1", 0, -1, 0);
    EXPECT_EQ(Text(module.GetStatus()->GetAttr(u"Version")->Val()), "2.2.3.15");
}

TEST(KivraConsoleEdition, ControlPriorityOfAnUnlistedNameIsIgnored) {
    pvsim::Simulator sim(Generic(), Config(), 115200);
    SerialPorts ports(sim.Path());
    TestModule module(u"PV-GM1", 0, -1, 0);
    ASSERT_TRUE(module.ConnectDevice(115200));
    module.SetCPPriority("Missing", 3);
    module.SetCPPriority("output", 3);
    // The device-value priority keeps the library's refusal.
    EXPECT_EQ(CodeOf([&] { module.SetAPPriority("Missing", 3); }), 1024);
}

// The identification replies of Connect already wait only 500 ms each: a silent port is
// given up after the first reply's 500 ms, where the library waits 2000 ms. The test holds
// on a busy machine: it only shows that the silent device's one answer that comes after
// 1000 ms is not waited for.
TEST(KivraConsoleEdition, IdentificationWaitsAtMostHalfASecond) {
    pvsim::Simulator sim(Generic(), Config(), 115200);
    pvsim::Faults slow;
    slow.delay = std::chrono::milliseconds(1000);
    sim.SetFaults(slow);
    SerialPorts ports(sim.Path());
    TestModule module(u"PV-GM1", 0, -1, 0);
    module.Start();
    EXPECT_FALSE(module.ConnectDevice(115200));
    sim.SetFaults({});
    module.Stop();
}
