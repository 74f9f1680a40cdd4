#pragma once
// Toolkit-internal: the window system without a display. A window is a frame buffer with
// a title and a few flags; the screen is 1920 x 1080 and the cursor a remembered point.
// Tests inject mouse, key, activation and close messages, which are delivered on the
// calling thread exactly as the loop thread would deliver native ones (the window's
// handling, then the default handling), and read back what was presented.

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "console/gui/ko_window.h"
#include "console/gui/ko_window_backend.h"

namespace korva::gui {

class HeadlessWindowBackend final : public WindowBackend {
public:
    static constexpr KoInt32 ScreenWidth = 1920;
    static constexpr KoInt32 ScreenHeight = 1080;

    HeadlessWindowBackend(KoUInt64 handle, KoInt32 width, KoInt32 height, KoInt64 mode,
                          EventSink sink);
    // The headless backend of a window, or null when it has another.
    static HeadlessWindowBackend* Of(KoWindow* window);

    KoUInt64 GetHandle() const override { return handle; }
    void GetPosition(KoInt32* x, KoInt32* y) const override;
    void Show() override;
    void Hide() override;
    void Minimize() override;
    void Activate() override;
    void Move(KoInt32 x, KoInt32 y) override;
    void SetTitle(const std::string& utf8) override;
    void SetCursorVisible(bool on) override;
    KoUInt32* BeginFrame() override;
    void EndFrame() override;
    void Pump(KoInt32 timeoutMs) override;
    void Wake() override;
    void DefaultHandling(const KoWindowMessage& message) override;

    // Injection, in client coordinates; the cursor follows the mouse.
    void InjectMouseMove(KoInt32 x, KoInt32 y);
    void InjectButton(KoWindowMessage::Button button, bool down, KoInt32 x, KoInt32 y);
    void InjectKey(KoInt32 virtualKey, bool down);
    void InjectActivation(bool active);
    void InjectClose();

    // What the window shows: the last presented frame (premultiplied in frameless mode).
    std::vector<KoUInt32> GetFrame();
    KoInt64 GetFrameCount();
    KoInt32 GetWidth() const { return width; }
    KoInt32 GetHeight() const { return height; }
    std::string GetTitle();
    bool IsShown();
    bool IsMinimized();
    bool IsActive();
    bool IsDestroyed();
    bool IsCursorVisible();

private:
    void Deliver(const KoWindowMessage& message);
    KoWindowMessage Mouse(KoWindowMessage::Kind kind, KoInt32 x, KoInt32 y);

    const KoUInt64 handle;
    const KoInt32 width, height;
    const EventSink sink;

    // guards: everything below
    mutable std::mutex lock;
    std::condition_variable woken;
    bool wakeUp = false;
    std::vector<KoUInt32> frame;
    KoInt64 frames = 0;
    std::string title;
    KoInt32 left = 0, top = 0;
    bool shown = false, minimized = false, active = false, destroyed = false;
    bool cursorVisible = true;
};

// The headless screen and cursor.
Desktop* HeadlessDesktop();
KoUInt64 NextHeadlessHandle();

}  // namespace korva::gui
