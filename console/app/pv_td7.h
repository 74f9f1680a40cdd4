#pragma once
// The console program's application: at the same time the KoApplication (the frameless
// window and its render loop), the control that takes the mouse, keys and joystick events,
// and the owner of the TD7 vehicle, the dashboard display, the joysticks, the optional HTTP
// API server and the configuration "PV-TD7.config" (pv_td7_config.h).
//
// Run reads the configuration (creating the file and writing missing keys, reporting a file
// that cannot be read or written and going on with the values it has; a file it could not
// read, or may not write, keeps its text), starts the joysticks, the vehicle and, when
// configured, the HTTP API (a port that cannot be had is reported and the program runs
// without it), then runs the window until it closes.
//
// Drive:
// - joysticks: the mapped axes steer (-39..39), give throttle and brake (0..100); gear
//   buttons give first gear and reverse (0 on any other button, and when neither button is
//   held any more) or, in sequential mode, shift up and down; control-panel buttons switch
//   head lamps, marker light and horn, and a configured button shuts the computer down;
// - mouse: a right click captures the mouse and steers with it (moving right steers right,
//   up drives forward), a left click sounds the horn, a second right click or losing the focus
//   ends it;
// - keys: "I" switches between the dashboard and the information page (the joysticks' axes).
// Learning: a learn button starts learning its control; moving a joystick axis or pressing
// buttons picks them; a second press stores the mapping in the configuration. An axis that
// did not move keeps its mapping, and without a joystick learning changes nothing.
//
// Threads: the window thread (mouse and key handlers), the render thread (Redraw, OnPaint),
// each joystick's dispatch thread (joystick handlers), the vehicle's and the server's own.
// The handlers run under no lock of the toolkit, so a device that answers late holds up only
// the handler that writes to it, never the painting. The mapping and the learn state are
// guarded by one lock; the vehicle has its own. Lock order: the application lock (held while
// a frame is drawn), then the mapping lock.

#include <atomic>
#include <functional>
#include <mutex>

#include "console/app/pv_td7_config.h"
#include "console/gui/ko_application.h"
#include "console/gui/ko_control.h"
#include "console/vehicle/td7_mouse_steering.h"
#include "korva/core/ko_container.h"

class KoJoystickObject;
class KoListBox;
class KoSettingsAdapter;
class PV_TD7Button;
class PV_TD7Learner;
class SSD1306_Simulation;
class TD7;
class TD7Dashboard;
class TD7Server;

class PV_TD7 : public KoApplication, public KoControl {
public:
    enum Page { PageDashboard = 0, PageInformation = 1, PageLearning = 2 };
    enum Target {
        TargetNone = 0,
        TargetSteering = 1,
        TargetThrottle = 2,
        TargetBrake = 3,
        TargetGearUp = 4,
        TargetGearDown = 5
    };
    static constexpr const KoWChar* ConfigFile = u"PV-TD7.config";
    static constexpr KoUInt32 BackColor = 0x2F0BA4FC;
    static constexpr KoInt32 KeyI = 0x49;
    // The computer shutdown: this program with these arguments, no shell.
    static constexpr const char* ShutdownProgram = "/sbin/shutdown";
    static constexpr const char* ShutdownArguments[2] = {"-h", "now"};

    PV_TD7();
    // Deletes the joysticks (their threads end), the server, the vehicle, the controls.
    ~PV_TD7() override;
    KoInt64 GetType() const override;

    // The application.
    void Run() override;   // Prepare, the window's loop, then the server goes
    void Stop() override;  // the vehicle stops
    // The frameless window "KIVRA-TD7" with its display and controls.
    void CreateWindow(KoUInt64 handle, KoInt32 width, KoInt32 height) override;
    // Mouse steering, the dashboard on the window layer, then the window presents.
    void Redraw() override;
    // Run's steps before the window's loop: configuration, joysticks, vehicle, HTTP API.
    void Prepare();

    // The control's events.
    void OnMouseDown(KoMouseEventArgs* args) override;
    void OnMouseUp(KoMouseEventArgs* args) override;
    void OnMouseMove(KoMouseEventArgs* args) override;
    void OnKeyDown(KoKeyboardEventArgs* args) override;
    void OnLostFocus(KoEventArgs* args) override;
    void OnPaint(KoGraphics* target) override;
    void OnJoystickAxis(KoJoystickEventArgs* args) override;
    void OnJoystickButtonDown(KoJoystickEventArgs* args) override;
    void OnJoystickButtonUp(KoJoystickEventArgs* args) override;

    // False while a learn runs; else learning of the target begins.
    bool StartLearning(KoInt32 target);
    // Ends learning and writes the learnt mapping into the configuration file.
    void SaveSettings();
    void SetMouseCapture(bool on);
    void Close();
    void Minimize();

    // What runs the configured computer shutdown; tests put their own in.
    void SetShutdown(std::function<void()> run);
    static void ShutDownComputer();

    // For the program and the tests.
    TD7* GetVehicle() const { return vehicle; }
    TD7Server* GetServer() const { return server; }
    KoInt32 GetPage() const { return page; }
    KoInt32 GetLearnTarget() const { return learnTarget; }
    PV_TD7Config GetConfig();
    float GetSteeringValue() const { return steering.GetSteering(); }
    float GetThrottleValue() const { return steering.GetThrottle(); }
    bool IsCaptured() const { return steering.IsCaptured(); }
    KoListBox* GetJoystickList() const { return joystickList; }
    PV_TD7Button* GetLearnButton(KoInt32 target) const;
    PV_TD7Button* GetTab() const { return tab; }
    SSD1306_Simulation* GetDisplay() const { return display; }

private:
    void ReadSettings();
    void StartJoysticks();
    void StartServer();
    // A message on the vehicle's console (and the standard error).
    void Report(const KoWChar* text);
    void Report(KoException* e);
    void ApplyLearning();
    void DrawInformation(KoGraphics* target);
    void ShowLearnButtons(bool on);
    void ClearGearTexts();
    void UpdateThrottleDisplay(bool learning, KoInt32 target);

    // guards: config, learnTarget's writes and the learner's start
    std::mutex mappingLock;
    PV_TD7Config config;
    std::atomic<bool> joystickControl{false};
    std::atomic<KoInt32> learnTarget{TargetNone};
    std::atomic<KoInt32> page{PageDashboard};
    KoInt32 axesPage = 0;  // X, Y, Z on the information page

    TD7* vehicle;
    TD7Server* server = nullptr;
    KoSettingsAdapter* settings = nullptr;
    KoList<KoJoystickObject>* joysticks = nullptr;
    PV_TD7Learner* learner = nullptr;
    std::function<void()> shutdown;

    // Children, in the order they lie from the top.
    KoListBox* joystickList;
    PV_TD7Button* tab;
    PV_TD7Button* learnButtons[5];
    PV_TD7Button* minimize;
    PV_TD7Button* close;
    SSD1306_Simulation* display = nullptr;  // made with the window
    TD7Dashboard* dashboard;

    // Through the public operations: the program's vehicle holds nothing while it steers.
    TD7MouseSteering steering;

    KoInt64 startTime = 0;
    std::atomic<KoInt32> lastConnection{-1};  // -1: draw the page's controls anew
};
