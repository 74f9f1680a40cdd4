#pragma once
// The toolkit's top-level window: a control bound to one native window, with a two-layer
// compositor ("window", the application's drawing surface, under "controls", repainted
// from the child controls before every presentation), the container of child controls,
// and the translation of native messages into toolkit events.
//
// Mode 1 is a captioned window; mode 0 a frameless one with per-pixel alpha, whose frame
// is presented premultiplied (each colour byte c x a >> 8) and which a left drag moves.
//
// Threads: the thread that makes the window owns it and must run RunMessageLoop; every
// handler runs there. Present runs on a render thread. Show, Hide, Minimize, Close,
// Focus, SetLocation, the title and the cursor may be called from any thread: from
// another thread they are queued to the loop thread and wake it (a close is always
// queued, as a posted close request).
//
// Every window enters the process-wide registry (between KoGuiInit and KoGuiDispose)
// under the decimal text of its native handle; native messages find their window there,
// and a handle that is not registered gets only the default handling.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "console/gui/ko_control.h"

class KoGraphics;
class KoGraphicsCollection;

class KoWindow;
namespace korva::gui {
class WindowBackend;
WindowBackend* BackendOf(KoWindow* window);
}  // namespace korva::gui

// One native message as a plain value.
struct KoWindowMessage {
    enum Kind {
        MouseMove,
        ButtonDown,
        ButtonUp,
        KeyDown,
        KeyUp,
        Activate,
        Deactivate,
        Close,
        Paint
    };
    enum Button { Left, Right, Middle };
    Kind kind = Paint;
    Button button = Left;
    KoInt32 x = 0, y = 0;          // pointer in client coordinates, as the event had it
    KoInt32 rootX = 0, rootY = 0;  // the same point on the screen
    KoInt32 key = 0;               // virtual-key code
};

class KoWindow : public KoControl {
public:
    static const KoInt64 Type;  // 0x08310031
    static constexpr KoInt64 Frameless = 0;
    static constexpr KoInt64 Captioned = 1;

    // A new hidden native window centred on the screen, sized so that its client area is
    // width x height. A mode other than 0 or 1 throws KoException 256; a native window
    // that cannot be made, one less than 1 pixel wide or high included, throws "create
    // window failed" with the system error.
    KoWindow(KoInt32 width, KoInt32 height, KoInt64 mode);
    KoWindow(KoInt32 width, KoInt32 height);  // captioned
    // Binds an existing native window without creating or moving it.
    KoWindow(KoUInt64 handle, KoInt32 width, KoInt32 height, KoInt64 mode);
    // Leaves the registry first, then destroys the native window, the layers, the
    // children container (not the children) and the compositor.
    ~KoWindow() override;
    KoInt64 GetType() const override;

    KoUInt64 GetHandle() const;
    KoGraphicsCollection* GetGraphics() const { return compositor; }
    KoInt64 GetMode() const { return mode; }
    bool IsClosed() const { return closed; }
    void SetClosed(bool on);

    void Show();
    void Hide();
    void Minimize();
    void Close();  // posts a close request
    // Posts a close request to every registered window, in registry order; their number.
    static KoInt32 CloseAll();

    // Moves the native window, keeping its size; the control bounds stay.
    void SetLocation(KoInt32 x, KoInt32 y) override;
    // The window title (UTF-8 on the native side). The char* form of KoControl changes
    // only the control text.
    using KoControl::SetText;
    void SetText(KoString* text) override;
    void SetText(const KoWChar* text) override;
    void SetVisible(bool on) override;
    void Focus() override;

    // Paints the child controls into the "controls" layer, recomposes and shows the frame.
    void Present();
    // Runs the native messages until the closed flag, Escape released or the process-wide
    // abort.
    void RunMessageLoop();
    // The handling of one message: 1 when handled, 0 otherwise.
    virtual KoInt32 HandleMessage(const KoWindowMessage& message);

    // The registry.
    static void InitRegistry();
    static void DisposeRegistry();
    static void Register(KoWindow* window);
    static KoWindow* FromHandle(KoUInt64 handle);

private:
    friend korva::gui::WindowBackend* korva::gui::BackendOf(KoWindow* window);
    friend class KoCursor;

    void Bind(KoInt32 width, KoInt32 height, KoInt64 mode);
    void Unbind();
    static void Unregister(KoWindow* window);
    static void ShowCursorInAll(bool on);
    // The window procedure: registered windows handle the message.
    static void Dispatch(KoUInt64 handle, const KoWindowMessage& message);
    // Runs fn on the loop thread: now when called there, else queued.
    void OnLoopThread(std::function<void()> fn, bool alwaysQueue = false);
    void RunQueued();
    void MouseMessage(const KoWindowMessage& message);

    KoGraphicsCollection* compositor = nullptr;
    KoGraphics* windowLayer = nullptr;
    KoGraphics* controlsLayer = nullptr;
    std::unique_ptr<korva::gui::WindowBackend> backend;
    KoInt32 width = 0;
    KoInt32 height = 0;
    KoInt64 mode = Captioned;
    std::atomic<bool> closed{false};
    std::atomic<bool> quit{false};  // Escape released
    const std::thread::id loopThread;

    // guards: queued
    std::mutex queueLock;
    std::deque<std::function<void()>> queued;

    // Loop thread only: the screen position and a left drag of a frameless window.
    KoInt32 left = 0, top = 0;
    bool dragging = false;
    KoInt32 dragRootX = 0, dragRootY = 0, dragLeft = 0, dragTop = 0;
};
