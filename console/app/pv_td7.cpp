/*
 * Joins the console's inputs, its window and the vehicle: joystick events, mouse and keys become
 * direction, gear, switch and brake commands, and Redraw paints the vehicle's state. Prepare has
 * to come before the application loop: it reads the settings, then starts joysticks, vehicle and
 * HTTP API. Joystick events arrive on threads of their own, so they work on a copy of the mapping
 * taken under mappingLock, while the window and its painted texts belong to the application lock.
 * The current page decides what a paint does; on the learning page it moves the learner's findings
 * into the mapping, and SaveSettings writes them to the file.
 */
#include "console/app/pv_td7.h"

#include <algorithm>

#include "console/app/pv_td7_button.h"
#include "console/app/pv_td7_learner.h"
#include "console/display/ssd1306_simulation.h"
#include "console/display/td7_dashboard.h"
#include "console/gui/ko_axle.h"
#include "console/gui/ko_control_container.h"
#include "console/gui/ko_event_args.h"
#include "console/gui/ko_joystick.h"
#include "console/gui/ko_list_box.h"
#include "console/gui/ko_window.h"
#include "console/vehicle/td7.h"
#include "console/vehicle/td7_server.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/graphics/ko_graphics.h"
#include "korva/graphics/ko_graphics_collection.h"
#include "korva/services/ko_file.h"
#include "korva/services/ko_process.h"
#include "korva/services/ko_settings_adapter.h"

namespace {

using Guard = std::lock_guard<std::mutex>;

// The learn buttons over the dashboard's pictures of the controls, by target 1 to 5.
struct LearnPlace {
    KoInt32 x, y, w, h;
};
// The order is that of the targets: entry i becomes the button of target i + 1, and GetLearnButton
// looks up target - 1.
constexpr LearnPlace LearnPlaces[5] = {
    {137, 101, 88, 30},  // steering
    {228, 44, 17, 36},   // throttle
    {228, 79, 17, 36},   // brake
    {196, 66, 29, 25},   // gear up
    {137, 66, 29, 25},   // gear down
};
// The most UTF-16 units of a joystick's list text before it is cut and gets "...". "ID:0 " takes 5
// of them, which leaves 8 for the name.
constexpr KoInt32 ItemTextLimit = 13;
// The least travel (3% of an axis's range) that learning takes for a move: less is noise.
constexpr KoInt64 LeastTravel = 65535 * 3 / 100;

// A letter that selects no axis ("Z", an empty value) leaves its control alone.
bool SelectsAxis(const PV_TD7Axis& a) {
    // Compares with lower-case letters only, so an upper-case letter selects nothing.
    for (KoWChar c : {u'x', u'y', u'z', u'r', u'u', u'v'})
        if (a.letter == c) return true;
    return false;
}

// The information page's gauges: places, labels and colours of the three axes.
struct Gauge {
    KoInt32 x;
    const KoWChar* label[2];  // X, Y, Z page and R, U, V page
    KoUInt32 color;
};
// Entry i shows axis i on the first page and axis 3 + i on the second, so the order has to follow
// the axis arrays in DrawInformation.
constexpr Gauge Gauges[3] = {
    {135, {u"x", u"r"}, 0xFFFFAD18},
    {185, {u"y", u"u"}, 0xFF229DFC},
    {235, {u"z", u"v"}, 0xFFF600FF},
};

}  // namespace

// Construction

PV_TD7::PV_TD7()
    : KoApplication(),
      KoControl(0, 0, 256, 158),
      vehicle(new TD7()),
      dashboard(new TD7Dashboard()),
      steering({.drive =
                    [this](const TD7MouseSteering::Command& c) {
                        // One mouse command sets direction, gear and throttle together. The
                        // vehicle takes gear and throttle as char, hence the narrowing.
                        vehicle->SetDirection(c.direction);
                        vehicle->SetGear(static_cast<char>(c.gear));
                        vehicle->SetSwitch(static_cast<char>(c.throttle));
                    },
                .horn = [this](bool on) { vehicle->Horn(on); },
                .captureChanged = [this](bool on) { ShowLearnButtons(!on); }}) {
    // The controls are made without a window; CreateWindow adds them to one later. Those that
    // depend on the page or the link start hidden, and OnPaint shows them.
    joystickList = new KoListBox();
    joystickList->SetVisible(false);
    tab = new PV_TD7Button(this, PV_TD7Button::Kind::Tab, TargetNone, 226, 15, 30, 12);
    tab->SetVisible(false);
    for (int i = 0; i < 5; i++) {
        const LearnPlace& p = LearnPlaces[i];
        learnButtons[i] =
            new PV_TD7Button(this, PV_TD7Button::Kind::Learn, i + 1, p.x, p.y, p.w, p.h);
        learnButtons[i]->SetVisible(false);
        learnButtons[i]->SetText(u"");
    }
    minimize = new PV_TD7Button(this, PV_TD7Button::Kind::Minimize, TargetNone, 235, 3, 11, 11);
    close = new PV_TD7Button(this, PV_TD7Button::Kind::Close, TargetNone, 248, 3, 11, 11);
    // The program's link runs without frame checksums.
    vehicle->Checksum(0);
    // The default action of the shutdown button; SetShutdown can put another in its place.
    shutdown = &ShutDownComputer;
}

PV_TD7::~PV_TD7() {
    // The joysticks' threads call this control: they end first.
    if (joysticks) {
        while (KoJoystickObject* j = joysticks->Pop()) delete j;
        delete joysticks;
        joysticks = nullptr;
    }
    // Goes after the joysticks, since their events call the learner.
    delete learner;
    // The server drives the vehicle: it goes before it.
    delete server;
    server = nullptr;
    delete vehicle;
    vehicle = nullptr;
    // The controls are taken out of the window before they are deleted, so its list keeps no dead
    // pointers. The display is null if no window was ever created, hence the test for each entry.
    if (KoWindow* w = GetWindow()) {
        KoControlContainer* children = w->GetChildren();
        for (KoControl* c : std::initializer_list<KoControl*>{
                 joystickList, tab, learnButtons[0], learnButtons[1], learnButtons[2],
                 learnButtons[3], learnButtons[4], minimize, close, this, display})
            if (c) children->Remove(c);
    }
    delete joystickList;
    delete tab;
    for (PV_TD7Button* b : learnButtons) delete b;
    delete minimize;
    delete close;
    delete display;
    delete dashboard;
    delete settings;
}

KoInt64 PV_TD7::GetType() const { return KoApplication::Type; }

PV_TD7Button* PV_TD7::GetLearnButton(KoInt32 target) const {
    // A target outside 1 to 5, such as TargetNone, gives null instead of an index outside the
    // array.
    return target >= TargetSteering && target <= TargetGearDown ? learnButtons[target - 1]
                                                                : nullptr;
}

// Returns a copy, so an event works with one consistent mapping even while ApplyLearning changes
// it.
PV_TD7Config PV_TD7::GetConfig() {
    Guard g(mappingLock);
    return config;
}

void PV_TD7::Report(const KoWChar* text) { vehicle->ReportText(text); }
void PV_TD7::Report(KoException* e) { vehicle->ReportException(e); }

// The window and the application loop

void PV_TD7::CreateWindow(KoUInt64 handle, KoInt32 width, KoInt32 height) {
    KoLockGuard<KoCriticalSection> g(GetLock());
    SetWindow(nullptr);
    // A handle other than 0 stands for an existing window to draw in; 0 creates a new one.
    KoWindow* w = handle ? new KoWindow(handle, width, height, KoWindow::Frameless)
                         : new KoWindow(width, height, KoWindow::Frameless);
    SetWindow(w);
    w->SetText(u"KIVRA-TD7");
    w->GetGraphics()->SetBackColor(BackColor);
    w->GetGraphics()->GetElement("window")->Fill(BackColor);
    delete display;
    display = new SSD1306_Simulation();
    KoControlContainer* children = w->GetChildren();
    for (KoControl* c : std::initializer_list<KoControl*>{
             joystickList, tab, learnButtons[0], learnButtons[1], learnButtons[2], learnButtons[3],
             learnButtons[4], minimize, close, this, display})
        children->Add(c);
    // The display covers the area under the learn buttons, so it goes behind the controls just
    // added.
    children->SendToBack(display);
    // Keys reach the focused control: the application's, from the start.
    Focus();
    w->Show();
}

void PV_TD7::Prepare() {
    ReadSettings();
    StartJoysticks();
    vehicle->Start();
    if (KoWindow* w = GetWindow()) w->GetGraphics()->GetElement("window")->Clear();
    startTime = KoEnvironment::GetTickCount();
    StartServer();
    // Taken over last. The joystick events test this flag before they touch the vehicle.
    joystickControl = GetConfig().joystickControl;
}

void PV_TD7::Run() {
    Prepare();
    KoApplication::Run();
    // The API ends with the loop, before the rest is taken down. The null keeps the destructor
    // from deleting it a second time.
    delete server;
    server = nullptr;
}

void PV_TD7::Stop() { vehicle->Stop(); }

void PV_TD7::ReadSettings() {
    settings = new KoSettingsAdapter();
    KoString name(ConfigFile);
    try {
        // On the first run an empty file is created, so that Load finds one and the defaults can
        // be saved into it.
        if (!KoFile::Exists(&name)) KoFile::Create(&name);
        settings->Load(&name);
    } catch (KoException* e) {
        // The program goes on with the defaults in memory; a failed Load leaves the
        // settings in memory only, so the file is not written over.
        Report(u"PV-TD7.config cannot be opened; the defaults are used and not saved");
        Report(e);
        KoExceptionFactory::Recycle(&e);
    }
    // Every default written for a missing key is saved at once (or its failure reported):
    // no further save, which would only rewrite the same text, or fail again on a file that
    // may not be written.
    PV_TD7Config read;
    // Reads into a local object, so the file work and the reports run without mappingLock; the
    // finished configuration is then put in place in one step.
    read.Read(settings, [this](KoException* e) {
        Report(u"PV-TD7.config cannot be written; the program goes on with these values");
        Report(e);
    });
    {
        Guard g(mappingLock);
        config = read;
    }
}

void PV_TD7::StartJoysticks() {
    joysticks = KoJoystick::Enumerate();
    // The learner exists before the first joystick starts, since events can arrive from that
    // moment on.
    learner = new PV_TD7Learner(joysticks);
    for (KoJoystickObject* j = joysticks->GetFirst(); j; j = KoList<KoJoystickObject>::GetNext(j)) {
        KoString name;
        // A joystick whose name cannot be read is neither listed nor started.
        if (!KoJoystick::GetName(j->GetId(), &name)) continue;
        KoString text(u"ID:");
        text.Append(j->GetId());
        text.Append(u" ");
        text.Append(&name);
        if (text.GetLength() > ItemTextLimit) {
            // Whole characters: a surrogate pair is never split.
            KoInt64 keep = ItemTextLimit;
            KoWChar last = text.CharAt(keep - 1);
            // If the last unit kept is the first half of a surrogate pair, one unit less is kept:
            // 12 instead of 13.
            if (last >= 0xD800 && last <= 0xDBFF) keep--;
            // This constructor takes a length in bytes, two for each UTF-16 unit: 13 units are 26
            // bytes.
            KoString cut(text.GetPointer(), keep * 2);
            cut.Append(u"...");
            text.Set(&cut);
        }
        // The item's value keeps the joystick's id, by which DrawInformation finds the device
        // again.
        joystickList->AddItem(&text)->SetValue(j->GetId());
        j->Start(this);
    }
}

void PV_TD7::StartServer() {
    PV_TD7Config c = GetConfig();
    // An API that was not asked for stays off without a word; each later way out reports its
    // reason.
    if (!c.hostOn) return;
    // Asked for but off: the user learns why, as from a port that is taken.
    if (c.hostPortRefused) {
        Report(u"HTTP API off: \"PORTA HOST：\" in PV-TD7.config is not a port from 1 to 65535");
        return;
    }
    if (c.hostPort == 0) {
        Report(u"HTTP API off: \"PORTA HOST：\" in PV-TD7.config is 0");
        return;
    }
    try {
        // Kept in the member before Start, so that the handler below can delete the server when
        // Start throws.
        server = new TD7Server(vehicle, c.hostPort);
        server->Start();
        KoString line(u"HTTP API on port ");
        line.Append(static_cast<KoInt32>(server->GetPort()));
        vehicle->ReportText(line.GetPointer());
    } catch (KoException* e) {
        // The program runs without the API.
        Report(e);
        Report(u"HTTP API not started");
        KoExceptionFactory::Recycle(&e);
        delete server;
        server = nullptr;
    }
}

void PV_TD7::Redraw() {
    KoLockGuard<KoCriticalSection> g(GetLock());
    KoWindow* w = GetWindow();
    if (!w) return;
    // Brings the mouse steering up to this frame before its values are read into the view.
    steering.Frame();
    if (display) {
        TD7DashboardView view;
        vehicle->GetDashboardView(&view);
        view.steering = steering.GetSteering();
        view.throttle = steering.GetThrottle();
        view.startMs = startTime;
        view.nowMs = KoEnvironment::GetTickCount();
        // Draw returns whether it painted the background; only then is the vehicle told, so that
        // the background is not asked for again.
        if (dashboard->Draw(display, w->GetGraphics()->GetElement("window"), view))
            vehicle->MarkBackgroundDrawn();
    }
    w->Present();
}

void PV_TD7::Close() {
    if (KoWindow* w = GetWindow()) w->Close();
}

void PV_TD7::Minimize() {
    if (KoWindow* w = GetWindow()) w->Minimize();
}

// Joysticks

void PV_TD7::UpdateThrottleDisplay(bool learning, KoInt32 target) {
    // While a pedal is being learnt the display shows that pedal alone, the brake as a negative
    // value: a brake of 40 shows as -40. Otherwise ThrottleOf combines both pedals and the gear.
    KoInt32 t = vehicle->GetSwitch(), b = vehicle->GetBreak();
    KoInt32 v = learning && target == TargetThrottle ? t
                : learning && target == TargetBrake
                    ? -b
                    : TD7MouseSteering::ThrottleOf(t, b, vehicle->GetGear());
    steering.SetThrottle(static_cast<float>(v));
}

void PV_TD7::OnJoystickAxis(KoJoystickEventArgs* e) {
    const bool learning = page == PageLearning;
    // The learner gets the event before the joystickControl test, so a joystick can be learnt
    // while it does not yet drive the vehicle.
    if (learning && learner) learner->OnAxis(*e);
    if (!joystickControl) return;
    PV_TD7Config c = GetConfig();
    // The three tests are independent, as one joystick may serve several controls and then one
    // event sets them all. An axis without a valid letter is passed over.
    if (e->joystickId == c.steering.joystick && SelectsAxis(c.steering)) {
        float s = c.steering.Steering(c.steering.Position(*e));
        vehicle->SetDirection(s);
        steering.SetSteering(TD7MouseSteering::SteeringOf(s));
    }
    if (e->joystickId == c.brake.joystick && SelectsAxis(c.brake))
        vehicle->SetBreak(static_cast<char>(c.brake.Pedal(c.brake.Position(*e))));
    if (e->joystickId == c.throttle.joystick && SelectsAxis(c.throttle))
        vehicle->SetSwitch(static_cast<char>(c.throttle.Pedal(c.throttle.Position(*e))));
    UpdateThrottleDisplay(learning, learnTarget);
}

void PV_TD7::OnJoystickButtonDown(KoJoystickEventArgs* e) {
    if (page == PageLearning && learner) learner->OnButtons(*e);
    if (!joystickControl) return;
    PV_TD7Config c = GetConfig();
    const KoUInt64 changed = e->changedButtons;
    if (e->joystickId == c.gearJoystick) {
        // Without sequential shifting, the button pressed names the gear: 1 or -1, and 0 for
        // another button of the gear joystick. OnJoystickButtonUp sets 0 again once neither gear
        // button is held. With sequential shifting, each press moves one step: from -1 the up
        // button gives 0, then 1.
        if (!c.sequential) {
            char gear = PV_TD7Config::Matches(changed, c.firstGearMask) ? 1
                        : PV_TD7Config::Matches(changed, c.reverseMask) ? -1
                                                                        : 0;
            vehicle->SetGear(gear);
        } else {
            // The vehicle keeps the gear within -1..1.
            if (PV_TD7Config::Matches(changed, c.gearUpMask))
                vehicle->SetGear(static_cast<char>(vehicle->GetGear() + 1));
            if (PV_TD7Config::Matches(changed, c.gearDownMask))
                vehicle->SetGear(static_cast<char>(vehicle->GetGear() - 1));
        }
    }
    if (e->joystickId == c.panelJoystick) {
        // One of these buttons switches its function on and the two others off.
        vehicle->Horn(PV_TD7Config::Matches(changed, c.hornMask));
        vehicle->HeadLamps(PV_TD7Config::Matches(changed, c.headLampMask));
        vehicle->MarkerLight(PV_TD7Config::Matches(changed, c.markerLightMask));
        // A mask of 0 means that no button is assigned, and the extra test keeps such a mapping
        // from ever shutting the computer down.
        if (c.shutdownMask != 0 && PV_TD7Config::Matches(changed, c.shutdownMask)) {
            // The function is copied under the lock and called after it is released, so it may
            // itself use methods that take mappingLock, such as SetShutdown.
            std::function<void()> run;
            {
                Guard g(mappingLock);
                run = shutdown;
            }
            if (run) run();
        }
    }
}

void PV_TD7::OnJoystickButtonUp(KoJoystickEventArgs* e) {
    if (page == PageLearning && learner) learner->OnButtons(*e);
    if (!joystickControl) return;
    PV_TD7Config c = GetConfig();
    if (e->joystickId != c.gearJoystick || c.sequential) return;
    // Tests the buttons still held and not those that changed, so letting go of one gear button
    // while the other is down keeps the gear. Sequential shifting left above, since there a
    // release changes nothing.
    if (!PV_TD7Config::Matches(e->buttons, c.firstGearMask) &&
        !PV_TD7Config::Matches(e->buttons, c.reverseMask))
        vehicle->SetGear(0);
}

void PV_TD7::SetShutdown(std::function<void()> run) {
    Guard g(mappingLock);
    shutdown = std::move(run);
}

void PV_TD7::ShutDownComputer() {
    KoString program(ShutdownProgram), first(ShutdownArguments[0]), second(ShutdownArguments[1]);
    KoString* arguments[] = {&first, &second};
    // Starts the program with its two fixed arguments and gives up the process object at once;
    // nothing waits for the program to end.
    KoProcess* started = KoProcess::Create(&program, arguments, 2);
    if (started) KoProcess::Recycle(&started);
}

// Learning

bool PV_TD7::StartLearning(KoInt32 target) {
    {
        Guard g(mappingLock);
        // One target is learnt at a time: a second call returns false and changes nothing until
        // SaveSettings has set the target back to none.
        if (learnTarget != TargetNone) return false;
        // Reset before the target is set, so movements from before do not count for it.
        if (learner) learner->Reset();
        learnTarget = target;
        page = PageLearning;
    }
    // Called after mappingLock is released. Painting holds the application lock when ApplyLearning
    // takes mappingLock; taking the two in the opposite order here could make both threads wait
    // for each other.
    ClearGearTexts();
    return true;
}

void PV_TD7::ClearGearTexts() {
    // The render thread paints these texts under the application lock.
    KoLockGuard<KoCriticalSection> g(GetLock());
    learnButtons[TargetGearUp - 1]->SetText(u"");
    learnButtons[TargetGearDown - 1]->SetText(u"");
}

void PV_TD7::ApplyLearning() {
    // Without a joystick there is nothing to learn from.
    if (!learner || !learner->HasJoysticks()) return;
    // Runs at each paint of the learning page, so the mapping follows the widest movement seen so
    // far and not just the first one.
    PV_TD7Learner::Axis axis = learner->WidestAxis();
    PV_TD7Learner::Buttons buttons = learner->ChangedButtons();
    Guard g(mappingLock);
    KoInt32 target = learnTarget;
    if (target == TargetNone) return;
    // Control by joystick with sequential shifting is switched on at once, so the driver can try
    // the mapping while still learning it.
    config.joystickControl = true;
    config.sequential = true;
    joystickControl = true;
    // Null for the two gear targets, which are learnt from buttons below. LeastTravel is 65535 * 3
    // / 100 = 1966, so a travel of 1965 leaves the old mapping in place and 1966 replaces it.
    PV_TD7Axis* mapped = target == TargetSteering   ? &config.steering
                         : target == TargetThrottle ? &config.throttle
                         : target == TargetBrake    ? &config.brake
                                                    : nullptr;
    // An axis that did not move further than noise keeps its mapping.
    if (mapped && axis.travel >= LeastTravel)
        *mapped = PV_TD7Axis{axis.joystick, axis.letter, axis.minimum, axis.maximum, axis.inverted};
    if ((target == TargetGearUp || target == TargetGearDown) && buttons.mask != 0) {
        auto mask = static_cast<KoInt32>(static_cast<KoUInt32>(buttons.mask));
        // Both gear directions share one joystick: learning either of them sets it for both.
        config.gearJoystick = buttons.joystick;
        (target == TargetGearUp ? config.gearUpMask : config.gearDownMask) = mask;
        KoString text;
        text.Append(mask);
        learnButtons[target - 1]->SetText(&text);
    }
}

void PV_TD7::SaveSettings() {
    PV_TD7Config c;
    {
        Guard g(mappingLock);
        // Clearing the target first ends the learning, as ApplyLearning does nothing without one.
        // The mapping is copied under the same lock, and the file is written from the copy, so
        // joystick events do not wait for the disk.
        learnTarget = TargetNone;
        page = PageDashboard;
        c = config;
    }
    tab->SetVisible(false);
    // Puts the dashboard back as OnPaint would show it; the learn buttons appear only while the
    // link is ready.
    ShowLearnButtons(vehicle->IsLinkReady());
    if (display) display->SetVisible(true);
    ClearGearTexts();
    // Without a joystick nothing was learnt, and nothing is written.
    if (!settings || !learner || !learner->HasJoysticks()) return;
    try {
        c.WriteLearnt(settings);
        settings->Save();
    } catch (KoException* e) {
        Report(u"PV-TD7.config cannot be written; the learnt mapping holds until the end");
        Report(e);
        KoExceptionFactory::Recycle(&e);
    }
}

void PV_TD7::ShowLearnButtons(bool on) {
    for (PV_TD7Button* b : learnButtons) b->SetVisible(on);
}

// The mouse and the keys

void PV_TD7::SetMouseCapture(bool on) { steering.SetCapture(on); }

void PV_TD7::OnMouseDown(KoMouseEventArgs* a) {
    steering.MouseDown(a->GetX(), a->GetY(), KoMouseEventArgs::IsLeftButtonDown(),
                       KoMouseEventArgs::IsRightButtonDown());
}

void PV_TD7::OnMouseUp(KoMouseEventArgs*) {
    steering.MouseUp(KoMouseEventArgs::IsLeftButtonDown());
}

void PV_TD7::OnMouseMove(KoMouseEventArgs* a) { steering.MouseMove(a->GetX(), a->GetY()); }

// Ends the capture, as a captured mouse would otherwise go on steering after the focus has gone to
// another window.
void PV_TD7::OnLostFocus(KoEventArgs*) { steering.SetCapture(false); }

void PV_TD7::OnKeyDown(KoKeyboardEventArgs* a) {
    if (a->GetKey() != KeyI) return;
    // The key switches between dashboard and information page; while learning it does nothing, so
    // a learning cannot be left half done by it.
    if (page == PageDashboard) {
        page = PageInformation;
        joystickList->SetVisible(true);
    } else if (page == PageInformation) {
        page = PageDashboard;
        joystickList->SetVisible(false);
        vehicle->MarkStarted();
        // Matches neither 0 nor 1, so the next dashboard paint takes the link for changed and
        // restores the controls this page had hidden.
        lastConnection = -1;
    }
}

// Pages

void PV_TD7::OnPaint(KoGraphics* target) {
    switch (page) {
        case PageDashboard: {
            KoInt32 connected = vehicle->IsLinkReady() ? 1 : 0;
            // The exchange stores the new state and returns the old one, so the controls are set
            // only when the link comes or goes, not at each paint. A link that comes up during
            // mouse capture leaves the learn buttons hidden; the end of the capture shows them.
            if (lastConnection.exchange(connected) != connected) {
                tab->SetVisible(false);
                ShowLearnButtons(connected && !steering.IsCaptured());
                if (display) display->SetVisible(true);
            }
            break;
        }
        case PageInformation:
            if (display) display->SetVisible(false);
            ShowLearnButtons(false);
            tab->SetVisible(true);
            DrawInformation(target);
            break;
        case PageLearning:
            ApplyLearning();
            if (display) display->SetVisible(true);
            break;
    }
}

void PV_TD7::DrawInformation(KoGraphics* target) {
    KoInt32 index = joystickList->GetSelectedIndex();
    // Without a selected joystick, or without a surface to draw on, the page shows the list alone.
    if (index < 0 || !target) return;
    KoListItem* item = joystickList->GetItem(index);
    if (!item) return;
    KoJoystick joystick(static_cast<KoInt32>(item->GetValue()));
    KoInt32 lo[6] = {0, 0, 0, 0, 0, 0}, hi[6] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    KoInt32 p[6] = {};
    KoUInt64 buttons = 0;
    // If either range cannot be read, both are reset to 0 to 65535, as a failed or partial read
    // could leave limits that do not belong together.
    if (!joystick.GetMin(&lo[0], &lo[1], &lo[2], &lo[3], &lo[4], &lo[5]) ||
        !joystick.GetMax(&hi[0], &hi[1], &hi[2], &hi[3], &hi[4], &hi[5])) {
        std::fill(std::begin(lo), std::end(lo), 0);
        std::fill(std::begin(hi), std::end(hi), 0xFFFF);
    }
    joystick.GetPosition(&p[0], &p[1], &p[2], &p[3], &p[4], &p[5], &buttons);
    // The arrays hold the axes as x, y, z, r, u, v: page 0 shows entries 0 to 2, the other page 3
    // to 5.
    const int first = axesPage == 0 ? 0 : 3;
    for (int i = 0; i < 3; i++) {
        KoString label(Gauges[i].label[axesPage == 0 ? 0 : 1]);
        KoAxle gauge(Gauges[i].x, static_cast<KoUInt32>(lo[first + i]),
                     static_cast<KoUInt32>(hi[first + i]), &label, Gauges[i].color);
        gauge.SetValue(static_cast<KoUInt32>(p[first + i]));
        gauge.OnPaint(target);
    }
    KoString pressed;
    // Goes through the 17 lowest bits, 1 to 65536, and prints the value of each button held, not
    // its number: bits 0 and 2 give "1 4 ". These are the values a mask is made of, so the text
    // can be compared with the learnt gear masks.
    for (KoUInt64 bit = 1; bit <= 65536; bit <<= 1) {
        if (!(buttons & bit)) continue;
        pressed.Append(static_cast<KoUInt64>(bit));
        pressed.Append(u" ");
    }
    if (pressed.GetLength() > 0) target->Draw(105, 10, &pressed);
}
