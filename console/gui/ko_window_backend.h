#pragma once
// Toolkit-internal: the narrow interface between the generic KoWindow and one native
// window system (x11/, headless/), and the one place that chooses between them.
//
// A backend owns one native window. Its loop thread (the thread that made the window)
// pumps events: each pending native event becomes a plain KoWindowMessage handed to the
// sink, which finds the window through the registry and runs its handling; then the
// backend applies the system's default handling (a close request destroys the native
// window, an exposure shows the last frame again). The render thread fills and shows
// frames; Wake may be called from any thread. Every other operation runs on the loop
// thread (KoWindow queues them there).

#include <memory>
#include <string>

#include "korva/core/ko_types.h"

class KoWindow;
struct KoWindowMessage;

namespace korva::gui {

using EventSink = void (*)(KoUInt64 handle, const KoWindowMessage& message);

class WindowBackend {
public:
    virtual ~WindowBackend() = default;  // destroys the native window it made

    virtual KoUInt64 GetHandle() const = 0;
    // Screen position of the window's top-left corner when it was made or last moved.
    virtual void GetPosition(KoInt32* x, KoInt32* y) const = 0;
    virtual void Show() = 0;
    virtual void Hide() = 0;
    virtual void Minimize() = 0;
    virtual void Activate() = 0;  // to the foreground, with the keyboard focus
    // Moves the outer window to (x, y); the size is kept. Shows the last frame again.
    virtual void Move(KoInt32 x, KoInt32 y) = 0;
    virtual void SetTitle(const std::string& utf8) = 0;
    virtual void SetCursorVisible(bool on) = 0;

    // The frame buffer, width x height pixels 0xAARRGGBB, rows top-down, locked against
    // the loop thread until EndFrame shows it. Null (and no EndFrame) when there is no
    // native window any more.
    virtual KoUInt32* BeginFrame() = 0;
    virtual void EndFrame() = 0;

    // Waits up to timeoutMs for native events or a wake-up, then delivers what is pending.
    virtual void Pump(KoInt32 timeoutMs) = 0;
    virtual void Wake() = 0;
    virtual void DefaultHandling(const KoWindowMessage& message) = 0;
};

// The screen and the cursor, process-wide.
class Desktop {
public:
    virtual ~Desktop() = default;
    virtual bool GetCursorPosition(KoInt32* x, KoInt32* y) = 0;
    virtual bool SetCursorPosition(KoInt32 x, KoInt32 y) = 0;
    virtual bool GetScreenSize(KoInt32* width, KoInt32* height) = 0;
};

// The top-left corner that centres a window on the screen (halves rounded down).
inline void Centre(KoInt32 screenWidth, KoInt32 screenHeight, KoInt32 width, KoInt32 height,
                   KoInt32* x, KoInt32* y) {
    *x = screenWidth / 2 - width / 2;
    *y = screenHeight / 2 - height / 2;
}

// Chooses the backend: headless when KIVRA_HEADLESS is "1"; X11 when a display can be
// opened; otherwise headless when the fallback switch is on (the API library sets it),
// else none, and creating a window throws "create window failed".
enum class BackendKind { X11, Headless, None };
BackendKind ChooseBackend();
void SetHeadlessFallback(bool on);

// A new native window, hidden, centred on the screen; mode 1 captioned, 0 frameless with
// per-pixel alpha. Throws KoException "create window failed" with the system error.
std::unique_ptr<WindowBackend> CreateWindowBackend(KoInt32 width, KoInt32 height, KoInt64 mode,
                                                   EventSink sink);
// Binds an existing native window without creating or moving it.
std::unique_ptr<WindowBackend> AttachWindowBackend(KoUInt64 handle, KoInt32 width, KoInt32 height,
                                                   KoInt64 mode, EventSink sink);
// The desktop of the chosen backend; null when there is none.
Desktop* CurrentDesktop();
// Closes the desktop's connection (KoGuiDispose).
void CloseDesktop();

// The backend behind a window, for the toolkit and its tests.
WindowBackend* BackendOf(KoWindow* window);

[[noreturn]] void ThrowCreateWindowFailed(KoInt64 systemError);

}  // namespace korva::gui
