/*
 * Checks that a plain robot refuses direction, switch and gear settings, goes through the module's
 * start and stop, and takes its control port from the module's engine port rule.
 */
#include "kivra/module/kivra_robot.h"

#include <gtest/gtest.h>

#include "tests/kivra/module/module_fixture.h"

using namespace moduletest;

TEST(KivraRobot, DefaultsTakeNothingAndReportZero) {
    KivraRobot robot(u"PV-TD7", 0, -1, 0);
    EXPECT_EQ(robot.GetType(), KivraModule::Type);
    EXPECT_FALSE(robot.SetDirection(0.5f));
    EXPECT_FALSE(robot.SetSwitch('3'));
    EXPECT_FALSE(robot.SetGear(2));
    EXPECT_EQ(robot.GetDirection(), 0.0f);
    EXPECT_EQ(robot.GetSwitch(), 0);
    EXPECT_EQ(robot.GetGear(), 0);
}

TEST(KivraRobot, StartsAndStopsAsAModule) {
    KivraRobot robot(u"PV-TD7", 0, -1, 0);
    robot.Start();
    EXPECT_EQ(robot.GetState(), KivraModuleState::Running);
    EXPECT_NE(robot.GetReporter(), nullptr);
    robot.Stop();
    EXPECT_EQ(robot.GetState(), KivraModuleState::Stopped);
    // The shorter constructor also yields a usable module, and Stop is accepted on one that was
    // never started.
    KivraRobot shortForm(u"PV-TD7", -1);
    shortForm.Stop();
}

TEST(KivraRobot, ControlPortIsTheEnginePort) {
    // The empty name is included, so both functions must agree there too.
    for (const char16_t* name : {u"PV-TD7", u"A", u""}) {
        KoString text(name);
        EXPECT_EQ(KivraRobot::GetCtrlPort(&text), KivraModule::GetEnginePort(&text));
    }
}
