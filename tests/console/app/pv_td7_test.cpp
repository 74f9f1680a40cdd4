// The console application with headless windows and scripted joysticks: the mapping of
// axes and buttons to the vehicle, the computer shutdown through its replaceable runner,
// learning, the pages and keys, mouse steering, the configuration file that cannot be
// written, and the HTTP API from the configuration.

#include "console/app/pv_td7.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "console/app/pv_td7_button.h"
#include "console/display/ssd1306_simulation.h"
#include "console/gui/ko_console_g.h"
#include "console/gui/ko_control_container.h"
#include "console/gui/ko_cursor.h"
#include "console/gui/ko_joystick_backend.h"
#include "console/gui/ko_list_box.h"
#include "console/gui/scripted/ko_scripted_joystick_backend.h"
#include "console/vehicle/td7.h"
#include "console/vehicle/td7_server.h"
#include "tests/console/gui/gui_test_support.h"
#include "tests/console/vehicle/vehicle_fixture.h"
#include "tests/korva/services/file_test_support.h"

using korva::gui::AxisV;
using korva::gui::AxisX;
using korva::gui::AxisY;
using korva::gui::AxisZ;
using korva::gui::JoystickState;
using vehicletest::Eventually;
namespace fs = std::filesystem;

namespace {

JoystickState Centred(KoUInt32 buttons = 0) {
    JoystickState s;
    for (auto& a : s.axes) a = 32767;
    s.buttons = buttons;
    return s;
}

class App : public filetest::TempFolder {
protected:
    void SetUp() override {
        TempFolder::SetUp();
        setenv("KIVRA_HEADLESS", "1", 1);
        // No serial port of the machine is touched: the vehicle looks for a device that is
        // not there (tests that want one list the simulator).
        setenv("KORVA_SERIAL_PORTS", At("no-port").c_str(), 1);
        previous = fs::current_path();
        fs::current_path(root);
        KoGuiInit();
        korva::gui::InstallJoystickBackend(&script);
    }
    void TearDown() override {
        delete app;
        app = nullptr;
        KoGuiDispose();
        korva::gui::InstallJoystickBackend(nullptr);
        unsetenv("KIVRA_HEADLESS");
        unsetenv("KORVA_SERIAL_PORTS");
        korva::gui::SetMouseButton(korva::gui::LeftButtonBit | korva::gui::RightButtonBit, false);
        fs::current_path(previous);
        TempFolder::TearDown();
    }

    // The application with its window, after Run's steps before the loop; the configuration
    // file gets the text first unless it is null.
    PV_TD7* Make(const char* config = nullptr) {
        if (config) filetest::WriteBytes(At("PV-TD7.config"), config);
        app = new PV_TD7();
        app->SetShutdown([this] { shutdowns++; });
        app->CreateWindow(0, 262, 143);
        app->Prepare();
        return app;
    }
    TD7* Vehicle() { return app->GetVehicle(); }
    korva::gui::HeadlessWindowBackend* Window() { return gui_test::Headless(app->GetWindow()); }

    // The joystick's polling takes its first reading as it starts; a state set around then
    // may become that reading. A small move of an axis nobody maps before each try makes
    // every try a change.
    bool Drive(KoInt32 id, const JoystickState& s, const std::function<bool()>& done) {
        for (int attempt = 0; attempt < 120; attempt++) {
            JoystickState nudge = s;
            nudge.axes[AxisV] ^= 1;
            script.Set(id, nudge);
            script.Set(id, s);
            auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
            while (std::chrono::steady_clock::now() < end) {
                if (done()) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        return done();
    }
    // One reading after the joystick is known to be polled.
    bool Set(KoInt32 id, const JoystickState& s, const std::function<bool()>& done) {
        script.Set(id, s);
        return Eventually(done);
    }
    // The joystick is polled once a move of X has steered the vehicle.
    bool Live(KoInt32 id) {
        JoystickState s = Centred();
        s.axes[AxisX] = 0;
        if (!Drive(id, s, [&] { return Vehicle()->GetDirection() == -39.0f; })) return false;
        return Set(id, Centred(), [&] { return Vehicle()->GetDirection() == 0.0f; });
    }
    std::string Console() {
        KoConsoleG* c = Vehicle()->GetConsole();
        std::string all;
        for (KoInt64 i = 0; i < c->GetLineCount(); i++)
            all += vehicletest::Text(c->GetLine(i)) + "\n";
        return all;
    }

    korva::gui::ScriptedJoystickBackend script;
    PV_TD7* app = nullptr;
    std::atomic<int> shutdowns{0};
    fs::path previous;
};

TEST_F(App, DefaultMappingDrivesTheVehicle) {
    KoInt32 id = script.AddDevice("Wheel");
    Make();
    EXPECT_EQ(filetest::ReadBytes(At("PV-TD7.config")).substr(0, 24), "VOLANTE ATTIVATO：si;\r\n");
    ASSERT_TRUE(Live(id));
    struct {
        KoInt32 axis, position;
        float direction;
        KoInt32 throttle, brake;
    } cases[] = {
        {AxisX, 0, -39, 0, 0},   {AxisX, 65535, 39, 0, 0}, {AxisX, 32768, 0, 0, 0},
        {AxisZ, 0, 0, 100, 0},   {AxisZ, 32767, 0, 0, 0},  {AxisZ, 65535, 0, 0, 100},
        {AxisZ, 32768, 0, 0, 0},
    };
    for (auto c : cases) {
        JoystickState s = Centred();
        s.axes[c.axis] = c.position;
        EXPECT_TRUE(Set(id, s,
                        [&] {
                            return Vehicle()->GetDirection() == c.direction &&
                                   Vehicle()->GetSwitch() == c.throttle &&
                                   Vehicle()->GetBreak() == c.brake;
                        }))
            << c.axis << "=" << c.position;
    }
    // The indicator values: steering in -100..100, throttle less brake.
    JoystickState s = Centred();
    s.axes[AxisX] = 0;
    s.axes[AxisZ] = 65535;
    // The handler sets the throttle indicator after the vehicle's values: waited for too.
    ASSERT_TRUE(Set(
        id, s, [&] { return Vehicle()->GetBreak() == 100 && app->GetThrottleValue() == -100.0f; }));
    EXPECT_FLOAT_EQ(app->GetSteeringValue(), -100.0f);
    EXPECT_EQ(app->GetThrottleValue(), -100.0f);
}

TEST_F(App, SteeringFollowsTheConfiguredAxis) {
    KoInt32 id = script.AddDevice("Pad");
    Make("STERZO ASSE：y;\r\nSTERZO INVERTI：si;\r\nACCELERATORE DISPOSITIVO ID：5;\r\n");
    JoystickState s = Centred();
    s.axes[AxisY] = 0;
    s.axes[AxisX] = 0;
    EXPECT_TRUE(Drive(id, s, [&] { return Vehicle()->GetDirection() == 39.0f; }));
    s.axes[AxisZ] = 0;  // the throttle listens to joystick 5 only
    EXPECT_TRUE(Set(id, s, [&] { return Vehicle()->GetDirection() == 39.0f; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Vehicle()->GetSwitch(), 0);
}

TEST_F(App, ButtonsShiftSwitchAndShutDown) {
    KoInt32 id = script.AddDevice("Wheel");
    Make(
        "PRIMA MARCIA：1;\r\nRETRO MARCIA：2;\r\nLUCI：4;\r\nPOSIZIONE：8;\r\nCLACSON：16;\r\n"
        "SPEGNERE IL COMPUTER：32;\r\n");
    ASSERT_TRUE(Live(id));
    TD7* v = Vehicle();
    auto gear = [&](KoInt32 g) { return [&, g] { return v->GetGear() == g; }; };
    auto status = [&](KoInt32 st) { return [&, st] { return v->GetStatusWord() == st; }; };
    EXPECT_TRUE(Set(id, Centred(1), gear(1)));
    EXPECT_TRUE(Set(id, Centred(0), gear(0)));  // neither gear button held any more
    EXPECT_TRUE(Set(id, Centred(2), gear(-1)));
    EXPECT_TRUE(
        Set(id, Centred(2 | 8), [&] { return v->GetGear() == 0 && v->GetStatusWord() == 2; }));
    EXPECT_TRUE(Set(id, Centred(2 | 8 | 4), status(TD7::HeadLampsBit)));
    EXPECT_TRUE(Set(id, Centred(2 | 8 | 4 | 16), status(TD7::HornBit)));
    EXPECT_EQ(shutdowns, 0);
    EXPECT_TRUE(Set(id, Centred(2 | 8 | 4 | 16 | 32), [&] { return shutdowns == 1; }));
    EXPECT_EQ(v->GetStatusWord(), 0);  // any other panel button switches all three off
}

TEST_F(App, MaskZeroMatchesEveryButtonButTheShutdown) {
    KoInt32 id = script.AddDevice("Wheel");
    Make(
        "LUCI：0;\r\nCLACSON：128;\r\nSPEGNERE IL COMPUTER：0;\r\n"
        "SEQUENZIALE MINIMO：si;\r\nAUMENTA LA MARCIA：1;\r\nSCALA LA MARCIA：2;\r\n");
    ASSERT_TRUE(Live(id));
    TD7* v = Vehicle();
    // Every step changes what the vehicle shows, so each is seen after its own reading.
    EXPECT_TRUE(Set(id, Centred(64), [&] { return v->GetStatusWord() == TD7::HeadLampsBit; }));
    EXPECT_TRUE(Set(id, Centred(64 | 1), [&] { return v->GetGear() == 1; }));
    EXPECT_TRUE(Set(id, Centred(64 | 128), [&] { return v->GetStatusWord() == 12; }));
    EXPECT_TRUE(Set(id, Centred(64 | 128 | 256), [&] { return v->GetStatusWord() == 4; }));
    EXPECT_EQ(v->GetGear(), 1);  // the release of gear up kept the gear
    EXPECT_TRUE(Set(id, Centred(64 | 128 | 256 | 2), [&] { return v->GetGear() == 0; }));
    EXPECT_EQ(shutdowns, 0);
}

TEST_F(App, LearningPicksTheWidestAxisAndTheButtons) {
    KoInt32 id = script.AddDevice("Wheel");
    Make();
    ASSERT_TRUE(Live(id));
    PV_TD7Button* steering = app->GetLearnButton(PV_TD7::TargetSteering);
    steering->Press();
    EXPECT_TRUE(steering->IsLearning());
    EXPECT_EQ(app->GetPage(), PV_TD7::PageLearning);
    EXPECT_FALSE(app->StartLearning(PV_TD7::TargetThrottle));  // one learn at a time
    // Y goes down in small steps: a new minimum each time decides "inverted" past 20.
    JoystickState s = Centred();
    for (KoInt32 y = 30000; y >= 7000; y -= 1000) {
        s.axes[AxisY] = y;
        s.axes[AxisX] = 32767 + (30000 - y) / 100;  // X moves too, but less
        ASSERT_TRUE(Set(id, s, [&] {
            app->Redraw();
            return app->GetConfig().steering.minimum == y;
        })) << y;
    }
    steering->Press();
    EXPECT_FALSE(steering->IsLearning());
    EXPECT_EQ(app->GetPage(), PV_TD7::PageDashboard);
    PV_TD7Config c = app->GetConfig();
    EXPECT_EQ(c.steering.joystick, id);
    EXPECT_EQ(c.steering.letter, u'y');
    EXPECT_EQ(c.steering.maximum, 32767);
    EXPECT_TRUE(c.steering.inverted);
    EXPECT_TRUE(c.sequential);
    std::string file = filetest::ReadBytes(At("PV-TD7.config"));
    EXPECT_NE(file.find("STERZO ASSE：y;\r\n"), std::string::npos);
    EXPECT_NE(file.find("STERZO VALORE MINIMO：7000;\r\n"), std::string::npos);
    EXPECT_NE(file.find("STERZO INVERTI：si;\r\n"), std::string::npos);
    EXPECT_NE(file.find("SEQUENZIALE MINIMO：si;\r\n"), std::string::npos);

    // The gear-up button: the buttons that changed since the learn began.
    PV_TD7Button* up = app->GetLearnButton(PV_TD7::TargetGearUp);
    up->Press();
    ASSERT_TRUE(up->IsLearning());
    ASSERT_TRUE(Set(id, Centred(8), [&] {
        app->Redraw();
        return app->GetConfig().gearUpMask == 8;
    }));
    EXPECT_EQ(vehicletest::Text(up->GetText()), "8");
    up->Press();
    EXPECT_EQ(vehicletest::Text(up->GetText()), "");
    EXPECT_NE(filetest::ReadBytes(At("PV-TD7.config")).find("AUMENTA LA MARCIA：8;\r\n"),
              std::string::npos);
}

// Learning with nothing moved keeps the mapping; without a joystick it changes nothing.
TEST_F(App, LearningWithoutAMoveChangesNothing) {
    KoInt32 id = script.AddDevice("Wheel");
    Make();
    ASSERT_TRUE(Live(id));
    PV_TD7Config before = app->GetConfig();
    ASSERT_TRUE(app->StartLearning(PV_TD7::TargetThrottle));
    for (int i = 0; i < 5; i++) app->Redraw();
    app->SaveSettings();
    PV_TD7Config after = app->GetConfig();
    EXPECT_EQ(after.throttle.letter, before.throttle.letter);
    EXPECT_EQ(after.throttle.minimum, before.throttle.minimum);
    EXPECT_EQ(after.throttle.maximum, before.throttle.maximum);
    EXPECT_EQ(after.throttle.inverted, before.throttle.inverted);
    delete app;
    app = nullptr;

    script.SetBroken(id, true);  // no joystick at all now
    fs::remove(At("PV-TD7.config"));
    Make();
    std::string file = filetest::ReadBytes(At("PV-TD7.config"));
    ASSERT_TRUE(app->StartLearning(PV_TD7::TargetGearUp));
    for (int i = 0; i < 5; i++) app->Redraw();
    app->SaveSettings();
    EXPECT_FALSE(app->GetConfig().sequential);
    EXPECT_EQ(filetest::ReadBytes(At("PV-TD7.config")), file);
}

// Noise on an axis nothing moved is no move: the mapping stays.
TEST_F(App, LearningTakesNoNoiseForAMove) {
    KoInt32 id = script.AddDevice("Wheel");
    Make();
    ASSERT_TRUE(Live(id));
    PV_TD7Config before = app->GetConfig();
    ASSERT_TRUE(app->StartLearning(PV_TD7::TargetSteering));
    JoystickState s = Centred();
    for (KoInt32 noise : {3, -3, 2, -2, 3}) {
        s.axes[AxisX] = 32767 + noise;
        s.axes[AxisY] = 32767 - noise;
        script.Set(id, s);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        app->Redraw();
    }
    // Then a real move of Z on the throttle's learn shows the readings reached the learner.
    app->SaveSettings();
    ASSERT_TRUE(app->StartLearning(PV_TD7::TargetThrottle));
    s.axes[AxisZ] = 0;
    ASSERT_TRUE(Set(id, s, [&] {
        app->Redraw();
        return app->GetConfig().throttle.minimum == 0 && app->GetConfig().throttle.maximum == 32767;
    }));
    app->SaveSettings();
    PV_TD7Config after = app->GetConfig();
    EXPECT_EQ(after.steering.letter, before.steering.letter);
    EXPECT_EQ(after.steering.minimum, before.steering.minimum);
    EXPECT_EQ(after.steering.maximum, before.steering.maximum);
    EXPECT_NE(filetest::ReadBytes(At("PV-TD7.config")).find("STERZO VALORE MINIMO：0;\r\n"),
              std::string::npos);
}

// A letter that selects no axis leaves its control alone, inverted or not; the other
// controls of the same joystick still drive.
TEST_F(App, AnAxisLetterThatSelectsNoAxisDrivesNothing) {
    KoInt32 id = script.AddDevice("Wheel");
    struct {
        const char* key;
        const char* extra;
    } settings[] = {
        {"STERZO ASSE：", ""},
        {"ACCELERATORE ASSE：", ""},
        {"FRENO ASSE：", "FRENO INVERTI：si;\r\n"},
    };
    for (auto& setting : settings)
        for (const char* letter : {"Z", "", "w"}) {
            if (app) {
                // An application's end ends every thread of the library: start it anew.
                delete app;
                app = nullptr;
                KoGuiDispose();
                KoGuiInit();
            }
            script.Set(id, Centred());  // the new joystick's first reading: every move counts
            Make((std::string(setting.key) + letter + ";\r\n" + setting.extra).c_str());
            bool steeringOff = std::string(setting.key) == "STERZO ASSE：";
            // Every axis at 0: a selected X steers full left, a selected Z gives full throttle.
            JoystickState s = Centred();
            for (auto& a : s.axes) a = 0;
            ASSERT_TRUE(Drive(id, s,
                              [&] {
                                  return steeringOff ? Vehicle()->GetSwitch() == 100
                                                     : Vehicle()->GetDirection() == -39.0f;
                              }))
                << setting.key << letter;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (steeringOff) {
                EXPECT_EQ(Vehicle()->GetDirection(), 0.0f) << letter;
            } else {
                EXPECT_EQ(Vehicle()->GetBreak(), 0) << setting.key << letter;
            }
            if (setting.key == settings[1].key) {
                EXPECT_EQ(Vehicle()->GetSwitch(), 0) << letter;
            }
        }
}

// The list cuts a long name at whole characters: a surrogate pair is never split.
TEST_F(App, AJoystickNameIsCutAtWholeCharacters) {
    script.AddDevice("Abcdefg\xF0\x9F\x98\x80z");  // the emoji's pair at units 12 and 13
    script.AddDevice("Abcdef\xF0\x9F\x98\x80z");   // the pair at units 11 and 12
    Make();
    KoListBox* list = app->GetJoystickList();
    ASSERT_NE(list->GetItem(1), nullptr);
    auto units = [&](KoInt64 i) {
        KoString* t = list->GetItem(i)->GetText();
        return std::u16string(t->GetPointer(), static_cast<std::size_t>(t->GetLength()));
    };
    EXPECT_EQ(units(0), u"ID:0 Abcdefg...");
    EXPECT_EQ(units(1), u"ID:1 Abcdef\U0001F600...");
}

TEST_F(App, KeyITogglesTheInformationPage) {
    script.AddDevice("Logitech G29 Driving Force");
    script.AddDevice("Pad");
    Make();
    KoListBox* list = app->GetJoystickList();
    ASSERT_NE(list->GetItem(1), nullptr);
    EXPECT_EQ(vehicletest::Text(list->GetItem(0)->GetText()), "ID:0 Logitech...");
    EXPECT_EQ(vehicletest::Text(list->GetItem(1)->GetText()), "ID:1 Pad");
    EXPECT_EQ(list->GetItem(1)->GetValue(), 1);
    EXPECT_FALSE(list->IsVisible());

    EXPECT_EQ(app->GetWindow()->GetChildren()->GetFocused(), static_cast<KoControl*>(app));
    Window()->InjectKey(PV_TD7::KeyI, true);
    Window()->InjectKey(PV_TD7::KeyI, false);
    EXPECT_EQ(app->GetPage(), PV_TD7::PageInformation);
    EXPECT_TRUE(list->IsVisible());
    app->Redraw();
    EXPECT_FALSE(app->GetDisplay()->IsVisible());
    EXPECT_TRUE(app->GetTab()->IsVisible());
    // A selected joystick shows its gauges.
    Window()->InjectButton(KoWindowMessage::Left, true, 10, 20);
    Window()->InjectButton(KoWindowMessage::Left, false, 10, 20);
    EXPECT_EQ(list->GetSelectedIndex(), 0);
    app->Redraw();

    // Keys go to the focused control: a click on the application's area gives it back.
    Window()->InjectButton(KoWindowMessage::Left, true, 200, 140);
    Window()->InjectButton(KoWindowMessage::Left, false, 200, 140);
    Window()->InjectKey(PV_TD7::KeyI, true);
    Window()->InjectKey(PV_TD7::KeyI, false);
    EXPECT_EQ(app->GetPage(), PV_TD7::PageDashboard);
    EXPECT_FALSE(list->IsVisible());
    EXPECT_EQ(Vehicle()->GetStateWord(), TD7::StateStarted);
    app->Redraw();
    EXPECT_TRUE(app->GetDisplay()->IsVisible());
    EXPECT_FALSE(app->GetTab()->IsVisible());
}

TEST_F(App, MouseSteersWhileCaptured) {
    Make();
    TD7* v = Vehicle();
    auto* w = Window();
    w->InjectMouseMove(100, 50);
    w->InjectButton(KoWindowMessage::Right, true, 100, 50);
    w->InjectButton(KoWindowMessage::Right, false, 128, 64);  // the cursor stays on the centre
    ASSERT_TRUE(app->IsCaptured());
    EXPECT_FALSE(w->IsCursorVisible());
    KoInt32 cx = 0, cy = 0;
    ASSERT_TRUE(KoCursor::GetPosition(&cx, &cy));
    // 50 pixels right and 50 up of the centre: +10 steering, +10 throttle at the next frame,
    // and the cursor goes back to the centre.
    KoCursor::SetPosition(cx + 50, cy - 50);
    app->Redraw();
    EXPECT_FLOAT_EQ(app->GetSteeringValue(), 10.0f);
    EXPECT_FLOAT_EQ(app->GetThrottleValue(), 10.0f);
    KoInt32 bx = 0, by = 0;
    KoCursor::GetPosition(&bx, &by);
    EXPECT_EQ(bx, cx);
    EXPECT_EQ(by, cy);
    w->InjectMouseMove(128, 64);
    EXPECT_EQ(v->GetDirection(), 3.0f);  // trunc(10 x 0.39)
    EXPECT_EQ(v->GetGear(), 1);
    EXPECT_EQ(v->GetSwitch(), 10);

    w->InjectButton(KoWindowMessage::Left, true, 128, 64);
    EXPECT_EQ(v->GetStatusWord(), TD7::HornBit);
    w->InjectButton(KoWindowMessage::Left, false, 128, 64);
    EXPECT_EQ(v->GetStatusWord(), 0);

    w->InjectActivation(true);
    w->InjectActivation(false);  // losing the focus ends the capture
    EXPECT_FALSE(app->IsCaptured());
    EXPECT_TRUE(w->IsCursorVisible());
    w->InjectButton(KoWindowMessage::Right, true, 100, 50);
    w->InjectButton(KoWindowMessage::Right, false, 100, 50);
    EXPECT_TRUE(app->IsCaptured());
    w->InjectButton(KoWindowMessage::Right, true, 100, 50);
    w->InjectButton(KoWindowMessage::Right, false, 100, 50);
    EXPECT_FALSE(app->IsCaptured());
}

// A capture asked for twice is one capture: the cursor shows again after one release.
TEST_F(App, ARepeatedCaptureKeepsTheCursorShowCountBalanced) {
    Make();
    auto* w = Window();
    struct {
        std::vector<bool> captures;
        bool shown;
    } cases[] = {
        {{true, true, false}, true},
        {{false, false, true}, false},
        {{true, false, false}, true},
    };
    for (const auto& c : cases) {
        for (bool on : c.captures) app->SetMouseCapture(on);
        EXPECT_EQ(KoCursor::IsShown(), c.shown);
        EXPECT_EQ(w->IsCursorVisible(), c.shown);
        app->SetMouseCapture(false);
    }
}

// A device that answers late holds up only the mouse move that writes to it: the render
// thread's frames go on being painted meanwhile.
TEST_F(App, FramesKeepComingWhileTheDeviceAnswersLate) {
    vehicletest::Td7Device device(vehicletest::Sync(false));
    Make();
    ASSERT_TRUE(Eventually([&] { return Vehicle()->IsLinkReady(); }));
    auto* w = Window();
    w->InjectMouseMove(100, 50);
    w->InjectButton(KoWindowMessage::Right, true, 100, 50);
    w->InjectButton(KoWindowMessage::Right, false, 128, 64);
    ASSERT_TRUE(app->IsCaptured());
    KoInt32 cx = 0, cy = 0;
    ASSERT_TRUE(KoCursor::GetPosition(&cx, &cy));
    KoCursor::SetPosition(cx + 50, cy - 50);  // steering and throttle 10 at the next frame
    app->Redraw();

    std::atomic<bool> rendering{true};
    std::thread render([&] {
        while (rendering) {
            app->Redraw();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    pvsim::Faults late;
    late.delay = std::chrono::milliseconds(100);  // each write now lasts seconds
    device.sim.SetFaults(late);
    std::atomic<bool> moved{false};
    const KoInt64 before = w->GetFrameCount();
    std::thread mover([&] {
        w->InjectMouseMove(128, 64);  // writes direction 3, gear 1 and throttle 10
        moved = true;
    });
    EXPECT_TRUE(Eventually([&] { return moved || w->GetFrameCount() >= before + 5; }));
    EXPECT_FALSE(moved) << "the mouse move came back before five frames";
    device.sim.SetFaults({});
    mover.join();
    rendering = false;
    render.join();
    EXPECT_TRUE(device.WaitState([](const auto& s) { return s.direction == 3; }));
    app->SetMouseCapture(false);
    delete app;  // before its device goes
    app = nullptr;
}

// A configuration file that cannot be created is reported; the program goes on with the
// defaults.
TEST_F(App, UnwritableConfigurationIsReported) {
    fs::create_directories(At("PV-TD7.config") + "/inside");
    Make();
    EXPECT_EQ(app->GetConfig().hostPort, 8080);
    EXPECT_TRUE(app->GetConfig().joystickControl);
    EXPECT_NE(Console().find("PV-TD7.config"), std::string::npos) << Console();
    app->StartLearning(PV_TD7::TargetSteering);
    app->SaveSettings();  // nothing to save to: no failure either
}

// The HTTP API from the configuration; a port that cannot be had is reported and the program
// goes on without it.
TEST_F(App, HttpApiFromTheConfiguration) {
    int taken = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t n = sizeof a;
    getsockname(taken, reinterpret_cast<sockaddr*>(&a), &n);
    std::string config =
        "HOST ATTIVATO：si;\r\nPORTA HOST：" + std::to_string(ntohs(a.sin_port)) + ";\r\n";
    Make(config.c_str());
    EXPECT_EQ(app->GetServer(), nullptr);
    EXPECT_NE(Console().find("HTTP API not started"), std::string::npos) << Console();
    close(taken);
    delete app;
    app = nullptr;

    Make("HOST ATTIVATO：si;\r\nPORTA HOST：0;\r\n");  // port 0: no API
    EXPECT_EQ(app->GetServer(), nullptr);
}

}  // namespace
