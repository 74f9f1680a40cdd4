#pragma once
// The API library's vehicle: the console program's TD7 made self-contained, with a small
// captioned window of its own that shows the dashboard and lets the user steer with the
// mouse. Library-internal (the host sees only TD7API).
//
// Start (once, from created) starts three threads: the window thread makes the 256 x 128
// window (hidden, headless when there is no display) and runs its messages, the render thread
// draws the dashboard about ten times a second, the device thread keeps the link as the base
// class does but never connects: Start connects, once at once and then once a second, and
// returns when the device is connected, the window is closed, the vehicle is stopped or
// retired, or the process-wide abort is set.
//
// Differences from the console program's vehicle (all through TD7Options and the hooks):
// gear changes wait for a throttle under 10; device-thread passes of 100 us (sync) and 10 ms
// (poll), slept through until the next due action; while the mouse steers (a right click in
// the window) the public control operations change nothing and fail.
//
// Closing the window (by the user or by Stop) ends the three threads; the vehicle stays in
// its state until Stop. Teardown runs in one order: the window thread's loop ends, the
// control leaves the window, the stop flag ends the render and device threads, the window
// is taken from the window lock's field and then deleted outside that lock, and only then
// does its running flag clear.
//
// Its locks (life, then window) have their place in the one lock order of the program and
// the library, written in console/vehicle/td7.h.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "console/display/td7_dashboard.h"
#include "console/vehicle/td7.h"
#include "console/vehicle/td7_mouse_steering.h"

class KoGraphics;
class KoWindow;
class SSD1306_Simulation;

class TD7WindowVehicle : public TD7 {
public:
    static constexpr KoInt32 Width = 256, Height = 128;
    static constexpr KoInt32 TargetFrameRate = 10;
    // Click areas in window pixels: x, y, width, height.
    static constexpr KoInt32 MarkerLightArea[4] = {32, 0, 30, 16};
    static constexpr KoInt32 HeadLampsArea[4] = {68, 0, 20, 16};

    TD7WindowVehicle();
    // Retires the vehicle first.
    ~TD7WindowVehicle() override;

    // Blocks as described above; does nothing unless created and not retired.
    void Start() override;
    // Closes the window and ends the threads; only when started.
    void Stop() override;
    // From any thread: Start returns (or never begins) and the vehicle stops; it cannot
    // start again. Waits for nothing but Stop.
    void Retire();

    // False while there is no window, or when it is headless (no display).
    bool ShowWindow();
    bool HideWindow();
    bool SetTitle(KoString* title);
    bool HasWindow();
    bool IsHeadless() const { return headless; }

    // Mouse steering, for the window's handlers and the tests.
    void SetMouseCapture(bool on) { steering.SetCapture(on); }
    bool IsCaptured() const { return steering.IsCaptured(); }
    float GetSteeringDisplay() const { return steering.GetSteering(); }
    float GetThrottleDisplay() const { return steering.GetThrottle(); }
    KoInt64 GetFrameCount() const { return frames; }

    // The control's handlers, in window pixels.
    void MouseDown(KoInt32 x, KoInt32 y, bool left, bool right);
    void MouseUp(bool left);
    void MouseMove(KoInt32 x, KoInt32 y);
    void LostFocus();
    // Draws one dashboard frame on the window layer (any target given is ignored).
    void DrawFrame();

protected:
    bool ControlsHeld() override { return steering.IsCaptured(); }
    void BeforeDirection(KoFloat direction) override;
    void BeforeThrottle(KoInt32 throttle) override;
    void BeforeBrake(KoInt32 brake) override;
    void DeviceThreadEnded() override;

private:
    class Control;

    static void WindowThread(void* vehicle);
    static void RenderThread(void* vehicle);
    void RunWindow();
    void RunRender();
    // Waits up to ms, ending early on the stop flag, retirement or the abort.
    void Pause(KoInt32 ms);
    bool StartEnds();

    std::unique_ptr<Control> control;
    TD7Dashboard dashboard;
    KoInt64 createdMs;

    // guards: the start and stop sequences
    std::mutex lifeLock;

    // guards: window, windowDone, simulation, writes of retired; signalled when they change
    std::mutex windowLock;
    // Held apart: a forked child's deletion leaves it, as parent threads may wait on it.
    std::condition_variable& windowChanged;
    // Written under the window lock, so that its waiters cannot miss it; Retire must not take
    // the life lock, which a waiting Start holds. Read anywhere.
    std::atomic<bool> retired{false};
    KoWindow* window = nullptr;
    bool windowDone = false;                   // the window thread made its window or gave up
    SSD1306_Simulation* simulation = nullptr;  // made and used by the render thread
    std::atomic<bool> headless{false};
    std::atomic<bool> showFlag{false};

    // Through the rules: the public operations are held while it steers.
    TD7MouseSteering steering;

    // Render thread.
    KoWindow* renderWindow = nullptr;  // the window it presents to
    std::atomic<KoInt64> frames{0};
    KoInt32 frameDelayMs = 30;
};
