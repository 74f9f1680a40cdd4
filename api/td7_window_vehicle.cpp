#include "api/td7_window_vehicle.h"

#include <algorithm>

#include "console/display/ssd1306_images.h"
#include "console/display/ssd1306_simulation.h"
#include "console/gui/ko_control_container.h"
#include "console/gui/ko_event_args.h"
#include "console/gui/ko_window.h"
#include "console/gui/ko_window_backend.h"
#include "console/vehicle/td7_rules.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/graphics/ko_graphics.h"
#include "korva/graphics/ko_graphics_collection.h"
#include "korva/graphics/ko_rectangle.h"
#include "korva/services/ko_thread.h"

namespace {

using Guard = std::lock_guard<std::mutex>;

constexpr KoInt32 StepMs = 100;  // the longest single wait of a loop that tests its own ends
constexpr KoInt32 DisplayScale = 2;

TD7Options LibraryOptions() {
    TD7Options o;
    o.connectAtStart = 1;
    o.threadConnects = false;
    o.syncPassUs = 100;
    o.pollPassUs = 10000;
    o.gearNeedsLowThrottle = true;
    return o;
}

TD7DashboardOptions DashboardOptions() {
    TD7DashboardOptions o;
    o.signalColumn = 0;
    o.markerLightArea = TD7WindowVehicle::MarkerLightArea;
    o.headLampsArea = TD7WindowVehicle::HeadLampsArea;
    return o;
}

bool InArea(const KoInt32* area, KoInt32 x, KoInt32 y) {
    return KoRectangle::Intersects(area[0], area[1], area[2], area[3], x, y);
}

// Runs f with a device call's exception handed to the vehicle's report.
template <class F>
void Reported(TD7* vehicle, F&& f) {
    try {
        f();
    } catch (KoException* e) {
        vehicle->ReportException(e);
        KoExceptionFactory::Recycle(&e);
    }
}

}  // namespace

// The vehicle as a control in its window: the window's mouse events and its painting.
class TD7WindowVehicle::Control : public KoControl {
public:
    explicit Control(TD7WindowVehicle* v) : KoControl(0, 0, Width, Height), vehicle(v) {}

    void OnMouseDown(KoMouseEventArgs* a) override {
        vehicle->MouseDown(a->GetX(), a->GetY(), KoMouseEventArgs::IsLeftButtonDown(),
                           KoMouseEventArgs::IsRightButtonDown());
    }
    void OnMouseUp(KoMouseEventArgs*) override {
        vehicle->MouseUp(KoMouseEventArgs::IsLeftButtonDown());
    }
    void OnMouseMove(KoMouseEventArgs* a) override { vehicle->MouseMove(a->GetX(), a->GetY()); }
    void OnLostFocus(KoEventArgs*) override { vehicle->LostFocus(); }
    // Only the show flag: the control itself always paints.
    void SetVisible(bool on) override { vehicle->showFlag = on; }
    void OnPaint(KoGraphics*) override { vehicle->DrawFrame(); }

private:
    TD7WindowVehicle* const vehicle;
};

TD7WindowVehicle::TD7WindowVehicle()
    : TD7(LibraryOptions()),
      control(std::make_unique<Control>(this)),
      dashboard(DashboardOptions()),
      createdMs(KoEnvironment::GetTickCount()),
      windowChanged(*new std::condition_variable()),
      steering(
          {.drive =
               [this](const TD7MouseSteering::Command& c) {
                   Reported(this, [&] {
                       DirectionRule(c.direction, nullptr);
                       GearRule(c.gear, nullptr);
                       ThrottleRule(c.throttle, nullptr);
                   });
               },
           .horn = [this](bool on) { Reported(this, [&] { StatusRule(HornBit, on, nullptr); }); },
           .captureChanged = nullptr}) {}

// A forked child's copy: its threads run in the parent only, and what they use is left (the
// control stays listed on the parent's window).
TD7WindowVehicle::~TD7WindowVehicle() {
    if (Inherited()) {
        control.release();
        return;
    }
    Retire();
    delete &windowChanged;
}

// Lifecycle

void TD7WindowVehicle::Start() {
    // A forked child's copy is the parent's vehicle: a parent thread may hold its locks.
    if (Inherited()) return;
    {
        Guard life(lifeLock);
        if (retired || GetStateWord() != StateCreated) return;
        MarkStarted();
        StartDeviceThread();
        SetWindowThreadRunning(true);
        KoInt64 w = KoThread::Create(&WindowThread, this);
        if (w) {
            KoThread::Close(w);
        } else {
            SetWindowThreadRunning(false);
            std::lock_guard<std::mutex> g(windowLock);
            windowDone = true;
        }
        SetRenderThreadRunning(true);
        KoInt64 r = KoThread::Create(&RenderThread, this);
        if (r)
            KoThread::Close(r);
        else
            SetRenderThreadRunning(false);
    }
    {
        // Until the window thread has its window or gave up on one (then the vehicle runs
        // without a window).
        korva::AbortListener abort(windowLock, windowChanged);
        std::unique_lock<std::mutex> g(windowLock);
        while (!windowDone && !StartEnds())
            windowChanged.wait_for(g, std::chrono::milliseconds(StepMs));
        if (window && showFlag && !headless) {
            window->Show();
            window->Focus();
        }
    }
    KoString waiting(u"等待设备连接");
    SetTitle(&waiting);
    {
        Guard life(lifeLock);
        if (StartEnds()) return;
        try {
            KivraRobot::Start();
        } catch (KoException* e) {
            ReportException(e);
            KoExceptionFactory::Recycle(&e);
        }
    }
    while (!IsDeviceConnected() && !StartEnds()) {
        Pause(static_cast<KoInt32>(ConnectRetryMs));
        Guard life(lifeLock);
        if (StartEnds()) return;
        ConnectDevice(-1);
    }
    if (!IsDeviceConnected()) return;
    KoString title(u"已连接："), sn;
    CopySN(&sn);
    title.Append(&sn);
    SetTitle(&title);
}

// Start's loop ends on these; a closed window sets the stop flag.
bool TD7WindowVehicle::StartEnds() {
    return retired || IsStopRequested() || KoThread::IsThreadsAbort() ||
           GetStateWord() == StateStopped;
}

void TD7WindowVehicle::Pause(KoInt32 ms) {
    korva::AbortListener abort(windowLock, windowChanged);
    std::unique_lock<std::mutex> g(windowLock);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!StartEnds() && std::chrono::steady_clock::now() < end)
        windowChanged.wait_for(g, std::chrono::milliseconds(StepMs));
}

void TD7WindowVehicle::Stop() {
    if (Inherited()) return TD7::Stop();  // the module's own child stop, at once
    auto started = [this] {
        KoInt32 s = GetStateWord();
        return s == StateStarted || s == StateDrawn;
    };
    if (!started()) return;
    // Asked before the life lock, which a waiting Start holds around its device search.
    AskToStop();
    Guard life(lifeLock);
    if (!started()) return;
    {
        std::lock_guard<std::mutex> g(windowLock);
        if (window) window->Close();
    }
    TD7::Stop();
    windowChanged.notify_all();
}

void TD7WindowVehicle::Retire() {
    {
        std::lock_guard<std::mutex> g(windowLock);
        retired = true;
    }
    windowChanged.notify_all();
    // Whatever the state: a Start that passed its check before retired was set still finds
    // the module stopped.
    AskToStop();
    Stop();
}

// The window

void TD7WindowVehicle::WindowThread(void* v) { static_cast<TD7WindowVehicle*>(v)->RunWindow(); }

void TD7WindowVehicle::RunWindow() {
    KoWindow* w = nullptr;
    try {
        headless = korva::gui::ChooseBackend() != korva::gui::BackendKind::X11;
        w = new KoWindow(Width, Height);
        w->GetChildren()->Add(control.get());
    } catch (KoException* e) {
        ReportException(e);
        KoExceptionFactory::Recycle(&e);
        delete w;
        w = nullptr;
    }
    bool run = false;
    {
        std::lock_guard<std::mutex> g(windowLock);
        window = w;
        windowDone = true;
        // A Stop that came before the window existed could not close it.
        run = w && !IsStopRequested() && !retired;
    }
    windowChanged.notify_all();
    if (run) w->RunMessageLoop();
    if (w) w->GetChildren()->Remove(control.get());
    // A closed window ends the vehicle's threads; the render thread presents to the window
    // until it has ended.
    RequestStop();
    windowChanged.notify_all();
    WaitUntilRenderEnded();
    {
        std::lock_guard<std::mutex> g(windowLock);
        window = nullptr;
    }
    // Out of the window lock: a window's end takes the registry's lock and waits for its
    // container's passes, whose handlers may want the window lock.
    delete w;
    windowChanged.notify_all();
    SetWindowThreadRunning(false);
}

// A forked child's copy has no window of its own: the window is the parent's.
bool TD7WindowVehicle::HasWindow() {
    if (Inherited()) return false;
    std::lock_guard<std::mutex> g(windowLock);
    return window != nullptr;
}

bool TD7WindowVehicle::ShowWindow() {
    if (Inherited()) return false;
    std::lock_guard<std::mutex> g(windowLock);
    if (!window || headless) return false;
    window->Show();
    showFlag = true;
    return true;
}

bool TD7WindowVehicle::HideWindow() {
    if (Inherited()) return false;
    std::lock_guard<std::mutex> g(windowLock);
    if (!window || headless) return false;
    window->Hide();
    showFlag = false;
    return true;
}

bool TD7WindowVehicle::SetTitle(KoString* title) {
    if (Inherited()) return false;
    std::lock_guard<std::mutex> g(windowLock);
    if (!window) return false;
    window->SetText(title);
    return true;
}

// Rendering

void TD7WindowVehicle::RenderThread(void* v) { static_cast<TD7WindowVehicle*>(v)->RunRender(); }

void TD7WindowVehicle::RunRender() {
    KoWindow* w = nullptr;
    {
        korva::AbortListener abort(windowLock, windowChanged);
        std::unique_lock<std::mutex> g(windowLock);
        while (!windowDone && !IsStopRequested() && !KoThread::IsThreadsAbort())
            windowChanged.wait_for(g, std::chrono::milliseconds(StepMs));
        w = window;
        renderWindow = w;
        if (w)
            simulation = new SSD1306_Simulation(w->GetGraphics()->GetElement("window"),
                                                ssd1306::ImageTable(), DisplayScale);
    }
    while (w && !IsStopRequested() && !KoThread::IsThreadsAbort()) {
        steering.Frame();
        KoInt64 fps = static_cast<KoInt64>(w->GetGraphics()->GetFPS());
        if (fps - TargetFrameRate <= 0)
            frameDelayMs = std::max(frameDelayMs - 1, 0);
        else
            frameDelayMs++;
        try {
            DrawFrame();
            w->Present();
        } catch (KoException* e) {
            KoExceptionFactory::Recycle(&e);
        }
        korva::AbortListener abort(windowLock, windowChanged);
        std::unique_lock<std::mutex> g(windowLock);
        windowChanged.wait_for(g, std::chrono::milliseconds(frameDelayMs),
                               [&] { return IsStopRequested() || KoThread::IsThreadsAbort(); });
    }
    {
        std::lock_guard<std::mutex> g(windowLock);
        delete simulation;
        simulation = nullptr;
        renderWindow = nullptr;
    }
    SetRenderThreadRunning(false);
}

void TD7WindowVehicle::DrawFrame() {
    // Render thread only (directly and through Present), so the simulation stays while it
    // draws.
    SSD1306_Simulation* display = simulation;
    KoWindow* w = renderWindow;
    if (!w || !display || Inherited()) return;
    const KoInt64 n = ++frames;
    TD7DashboardView view;
    GetDashboardView(&view);
    view.steering = steering.GetSteering();
    view.throttle = steering.GetThrottle();
    view.startMs = createdMs;
    view.nowMs = KoEnvironment::GetTickCount();
    view.slowRows = n % 10 == 0;
    try {
        if (dashboard.Draw(display, w->GetGraphics()->GetElement("window"), view))
            MarkBackgroundDrawn();
    } catch (KoException* e) {
        // The vehicle's module reports are off: the frame is dropped.
        KoExceptionFactory::Recycle(&e);
    }
}

// Mouse steering

void TD7WindowVehicle::MouseDown(KoInt32 x, KoInt32 y, bool left, bool right) {
    if (steering.MouseDown(x, y, left, right) || !left) return;
    Reported(this, [&] {
        const KoInt32 status = GetStatusWord();
        if (InArea(HeadLampsArea, x, y)) HeadLamps((status & HeadLampsBit) == 0);
        if (InArea(MarkerLightArea, x, y)) MarkerLight((status & MarkerLightBit) == 0);
    });
}

void TD7WindowVehicle::MouseUp(bool left) { steering.MouseUp(left); }
void TD7WindowVehicle::MouseMove(KoInt32 x, KoInt32 y) { steering.MouseMove(x, y); }
void TD7WindowVehicle::LostFocus() { steering.SetCapture(false); }

// Hooks: an API change moves the mouse steering's markers with it.

void TD7WindowVehicle::BeforeDirection(KoFloat d) {
    steering.SetSteering(TD7MouseSteering::SteeringOf(d));
}

void TD7WindowVehicle::BeforeThrottle(KoInt32 t) {
    steering.SetThrottle(TD7MouseSteering::ThrottleOf(t, GetBreak(), GetGear()));
}

// The brake's marker does not look at the gear.
void TD7WindowVehicle::BeforeBrake(KoInt32 b) {
    steering.SetThrottle(TD7MouseSteering::ThrottleOf(GetSwitch(), b, 0));
}

void TD7WindowVehicle::DeviceThreadEnded() { steering.SetCapture(false); }
