/*
 * Ties a native window, reached through a backend, to a tree of controls and a layered picture.
 * The backend reports messages to Dispatch, which finds the window by its handle in a shared
 * registry and routes the message to the children. Calls that touch the backend from other threads
 * are queued and run by the message loop, which belongs to the thread that constructed the window.
 * Present paints the controls, merges the layers and copies the pixels into the backend's frame.
 * InitRegistry must come before the first window, or its messages find no target.
 */
#include "console/gui/ko_window.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "console/gui/ko_control_container.h"
#include "console/gui/ko_cursor.h"
#include "console/gui/ko_event_args.h"
#include "console/gui/ko_window_backend.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_key_value_collection.h"
#include "korva/core/ko_string.h"
#include "korva/graphics/ko_graphics.h"
#include "korva/graphics/ko_graphics_collection.h"
#include "korva/services/ko_thread.h"

using korva::gui::WindowBackend;

const KoInt64 KoWindow::Type = 0x08310031;

namespace {

constexpr KoInt32 EscapeKey = 0x1B;
// How long the loop waits for a message before it looks at the abort flag again.
constexpr KoInt32 LoopWaitMs = 100;

// The registry: decimal handle text to window, locked while read or changed.
std::mutex registryLock;
// Null before InitRegistry and after DisposeRegistry; the functions that use it then do nothing or
// return null or zero.
KoKeyValueCollection* registry = nullptr;

std::string HandleKey(KoUInt64 handle) { return std::to_string(handle); }

void CheckMode(KoInt64 mode) {
    if (mode != KoWindow::Frameless && mode != KoWindow::Captioned)
        throw KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange);
}

// No window system makes a window without pixels; refused alike on every backend.
void CheckSize(KoInt32 width, KoInt32 height) {
    if (width < 1 || height < 1) korva::gui::ThrowCreateWindowFailed(EINVAL);
}

KoInt32 Clamped(KoInt64 v) {
    return static_cast<KoInt32>(std::clamp<KoInt64>(v, std::numeric_limits<KoInt32>::min(),
                                                    std::numeric_limits<KoInt32>::max()));
}

// Null text gives an empty string. The first GetBytes call measures, the second writes.
std::string Utf8Of(KoString* text) {
    if (!text) return std::string();
    KoInt64 n = KoEncoding::GetBytes(KoEncodingType::UTF8, text, nullptr, 0);
    std::string out(static_cast<std::size_t>(n), '\0');
    if (n > 0) KoEncoding::GetBytes(KoEncodingType::UTF8, text, out.data(), n);
    return out;
}

}  // namespace

KoWindow::KoWindow(KoInt32 width, KoInt32 height) : KoWindow(width, height, Captioned) {}

// The arguments are checked before anything is allocated. If the backend cannot be made, Unbind
// has to free what Bind made, because a constructor that throws gets no destructor call.
// Registration comes last, so no message is routed to a half-built window.
KoWindow::KoWindow(KoInt32 width, KoInt32 height, KoInt64 mode)
    : KoControl(0, 0, width, height), loopThread(std::this_thread::get_id()) {
    CheckMode(mode);
    CheckSize(width, height);
    Bind(width, height, mode);
    try {
        backend = korva::gui::CreateWindowBackend(width, height, mode, &Dispatch);
    } catch (...) {
        Unbind();
        throw;
    }
    // The real position is the starting point for later drags; the base class was given 0, 0.
    backend->GetPosition(&left, &top);
    if (!KoCursor::IsShown()) backend->SetCursorVisible(false);
    Register(this);
}

// Works as the constructor above, but attaches to a window handle that the caller supplies and
// leaves the cursor's visibility alone.
KoWindow::KoWindow(KoUInt64 handle, KoInt32 width, KoInt32 height, KoInt64 mode)
    : KoControl(0, 0, width, height), loopThread(std::this_thread::get_id()) {
    CheckMode(mode);
    CheckSize(width, height);
    Bind(width, height, mode);
    try {
        backend = korva::gui::AttachWindowBackend(handle, width, height, mode, &Dispatch);
    } catch (...) {
        Unbind();
        throw;
    }
    backend->GetPosition(&left, &top);
    Register(this);
}

// Makes the parts that need no native window: the compositor, locked under this object's ID, its
// two layers and the child container. Unbind is the counterpart.
void KoWindow::Bind(KoInt32 w, KoInt32 h, KoInt64 m) {
    mode = m;
    width = w;
    height = h;
    closed = false;
    compositor = new KoGraphicsCollection(w, h);
    compositor->SetDisposable(GetObjectID(), false);
    windowLayer = compositor->Add("window");
    controlsLayer = compositor->Add("controls");
    SetChildren(new KoControlContainer(this));
}

// Also runs when construction failed. The layers leave the compositor before they are recycled,
// and the compositor is unlocked before it is deleted.
void KoWindow::Unbind() {
    if (KoControlContainer* children = GetChildren()) {
        SetChildren(nullptr);
        delete children;
    }
    for (KoGraphics** layer : {&windowLayer, &controlsLayer}) {
        if (!*layer) continue;
        compositor->RemoveElement(*layer);
        KoGraphicsCollection::Recycle(layer);
    }
    closed = true;
    if (compositor) {
        compositor->SetDisposable(GetObjectID(), true);
        delete compositor;
        compositor = nullptr;
    }
}

// Queued functions are dropped without being run, as they hold a pointer to this window. The
// backend goes before the children and layers that its messages would reach.
KoWindow::~KoWindow() {
    // No message may reach a window that is half gone.
    Unregister(this);
    {
        std::lock_guard<std::mutex> g(queueLock);
        queued.clear();
    }
    backend.reset();
    Unbind();
}

KoInt64 KoWindow::GetType() const { return Type; }

KoUInt64 KoWindow::GetHandle() const { return backend->GetHandle(); }

// The wake lets a waiting loop see the flag at once instead of after up to 100 ms.
void KoWindow::SetClosed(bool on) {
    closed = on;
    backend->Wake();
}

// On the loop's own thread the function runs at once, ahead of those still queued, unless
// alwaysQueue is set. From any other thread it is queued and the loop woken, so the caller returns
// before it has run. Whatever the function captures must live until then.
void KoWindow::OnLoopThread(std::function<void()> fn, bool alwaysQueue) {
    if (!alwaysQueue && std::this_thread::get_id() == loopThread) return fn();
    {
        std::lock_guard<std::mutex> g(queueLock);
        queued.push_back(std::move(fn));
    }
    backend->Wake();
}

// Takes one function at a time and runs it without the lock, so it may queue further ones; those
// run in this same call.
void KoWindow::RunQueued() {
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> g(queueLock);
            if (queued.empty()) return;
            fn = std::move(queued.front());
            queued.pop_front();
        }
        fn();
    }
}

void KoWindow::Show() {
    OnLoopThread([this] { backend->Show(); });
}
void KoWindow::Hide() {
    OnLoopThread([this] { backend->Hide(); });
}
void KoWindow::Minimize() {
    OnLoopThread([this] { backend->Minimize(); });
}
void KoWindow::Focus() {
    OnLoopThread([this] { backend->Activate(); });
}

// Queued even on the loop thread, because CloseAll calls this while it holds registryLock. Running
// at once would reach FromHandle through Dispatch, which takes the same non-recursive mutex and
// would deadlock.
void KoWindow::Close() {
    OnLoopThread(
        [this] {
            KoWindowMessage close;
            close.kind = KoWindowMessage::Close;
            Dispatch(GetHandle(), close);
            backend->DefaultHandling(close);
        },
        true);
}

// Returns how many windows were asked to close, not how many have closed. Holding the lock keeps
// each window alive meanwhile, as a destructor must first get through Unregister.
KoInt32 KoWindow::CloseAll() {
    std::lock_guard<std::mutex> g(registryLock);
    if (!registry) return 0;
    KoInt32 n = 0;
    for (KoInt64 i = 0; i < registry->Count(); i++, n++)
        static_cast<KoWindow*>(registry->GetElement(i))->Close();
    return n;
}

void KoWindow::SetLocation(KoInt32 x, KoInt32 y) {
    OnLoopThread([this, x, y] {
        left = x;
        top = y;
        backend->Move(x, y);
    });
}

// The text is converted before queuing, so the caller's string need not outlive the call; the
// overload below relies on this with its local string.
void KoWindow::SetText(KoString* text) {
    OnLoopThread([this, title = Utf8Of(text)] { backend->SetTitle(title); });
}

void KoWindow::SetText(const KoWChar* text) {
    KoString s(text);
    SetText(&s);
}

void KoWindow::SetVisible(bool on) {
    KoControl::SetVisible(on);
    if (on)
        Show();
    else
        Hide();
}

// The controls layer is cleared and repainted for each frame, while the window layer keeps its
// content. When the backend has no buffer to give, the frame is dropped and EndFrame is not
// called.
void KoWindow::Present() {
    if (mode != Frameless && mode != Captioned)
        throw KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange);
    controlsLayer->Clear();
    GetChildren()->Paint(controlsLayer);
    compositor->Update(true);
    KoGraphics* frame = compositor->GetBackground();
    KoUInt32* out = backend->BeginFrame();
    if (!out) return;
    const KoInt64 n = static_cast<KoInt64>(width) * height;
    const auto* in = static_cast<const KoUInt32*>(frame->GetPointer());
    if (mode == Captioned) {
        // Row by row: one large copy takes the non-temporal road past the cache, and the
        // server then reads the whole frame back from memory.
        const auto row = static_cast<std::size_t>(width);
        for (KoInt32 y = 0; y < height; y++) std::memcpy(out + y * row, in + y * row, row * 4);
    } else {
        // Premultiplied for per-pixel alpha: c x a >> 8, so 255 becomes 254 at full alpha.
        for (KoInt64 i = 0; i < n; i++) {
            KoUInt32 p = in[i];
            KoUInt32 a = p >> 24;
            // For example, 0x80FF0000 has alpha 128, so red becomes 255 * 128 >> 8 = 127 and the
            // pixel 0x807F0000.
            KoUInt32 r = (((p >> 16) & 0xFF) * a) >> 8;
            KoUInt32 g = (((p >> 8) & 0xFF) * a) >> 8;
            KoUInt32 b = ((p & 0xFF) * a) >> 8;
            out[i] = (a << 24) | (r << 16) | (g << 8) | b;
        }
    }
    backend->EndFrame();
}

// The flags are tested once per round, after messages and queued functions. The wait is bounded,
// so an abort of the threads is noticed even when no message comes.
void KoWindow::RunMessageLoop() {
    while (!closed && !quit && !KoThread::IsThreadsAbort()) {
        backend->Pump(LoopWaitMs);
        RunQueued();
    }
}

// A message for a handle that is not registered is dropped. FromHandle has released the registry
// lock by the time the handlers run, so they may call functions that take it.
void KoWindow::Dispatch(KoUInt64 handle, const KoWindowMessage& message) {
    if (KoWindow* window = FromHandle(handle)) window->HandleMessage(message);
}

// The children see a key before Escape takes effect: its press sets closed and its release sets
// quit, and either one ends the loop. Dispatch ignores the returned value.
KoInt32 KoWindow::HandleMessage(const KoWindowMessage& m) {
    KoControlContainer* children = GetChildren();
    switch (m.kind) {
        case KoWindowMessage::Activate: {
            KoEventArgs args;
            children->OnGotFocus(&args);
            return 0;
        }
        case KoWindowMessage::Deactivate: {
            KoEventArgs args;
            children->OnLostFocus(&args);
            return 0;
        }
        case KoWindowMessage::Close:
            closed = true;
            return 1;
        case KoWindowMessage::KeyDown: {
            KoKeyboardEventArgs args(m.key);
            children->OnKeyDown(&args);
            if (m.key == EscapeKey) closed = true;
            return 1;
        }
        case KoWindowMessage::KeyUp: {
            KoKeyboardEventArgs args(m.key);
            children->OnKeyUp(&args);
            if (m.key == EscapeKey) quit = true;
            return 1;
        }
        case KoWindowMessage::MouseMove:
        case KoWindowMessage::ButtonDown:
        case KoWindowMessage::ButtonUp:
            MouseMessage(m);
            return 1;
        case KoWindowMessage::Paint:
            return 0;
    }
    return 0;
}

// The shared button state changes before the children are called, so their handlers see the new
// state. A drag is measured in root coordinates, since those relative to the window shift as it
// moves.
void KoWindow::MouseMessage(const KoWindowMessage& m) {
    using korva::gui::SetMouseButton;
    KoUInt32 bit = m.button == KoWindowMessage::Left    ? korva::gui::LeftButtonBit
                   : m.button == KoWindowMessage::Right ? korva::gui::RightButtonBit
                                                        : korva::gui::MiddleButtonBit;
    KoMouseEventArgs args(m.x, m.y);
    KoControlContainer* children = GetChildren();
    switch (m.kind) {
        case KoWindowMessage::ButtonDown:
            SetMouseButton(bit, true);
            // Only a left drag moves a frameless window; press and release are routed as
            // they come, so no control misses its release.
            if (mode == Frameless && m.button == KoWindowMessage::Left) {
                dragging = true;
                dragRootX = m.rootX;
                dragRootY = m.rootY;
                dragLeft = left;
                dragTop = top;
            }
            children->OnMouseDown(&args);
            break;
        case KoWindowMessage::ButtonUp:
            SetMouseButton(bit, false);
            if (m.button == KoWindowMessage::Left) dragging = false;
            children->OnMouseUp(&args);
            break;
        default:
            if (dragging) {
                // Injected points may lie anywhere in the int range.
                KoInt32 x = Clamped(KoInt64{dragLeft} + m.rootX - dragRootX);
                KoInt32 y = Clamped(KoInt64{dragTop} + m.rootY - dragRootY);
                // Without a change of position the backend is not asked to move, but the children
                // still get the event.
                if (x != left || y != top) {
                    left = x;
                    top = y;
                    backend->Move(x, y);
                }
            }
            children->OnMouseMove(&args);
            break;
    }
}

// A repeated call keeps the existing registry and its windows.
void KoWindow::InitRegistry() {
    std::lock_guard<std::mutex> g(registryLock);
    if (!registry) registry = new KoKeyValueCollection();
}

void KoWindow::DisposeRegistry() {
    std::lock_guard<std::mutex> g(registryLock);
    delete registry;
    registry = nullptr;
}

void KoWindow::Register(KoWindow* window) {
    std::lock_guard<std::mutex> g(registryLock);
    if (!registry || !window) return;
    registry->Add(HandleKey(window->GetHandle()).c_str(), window);
}

// Looks the window up by its object pointer rather than its handle, so the backend is not needed.
void KoWindow::Unregister(KoWindow* window) {
    std::lock_guard<std::mutex> g(registryLock);
    if (registry) registry->RemoveElement(static_cast<KoObject*>(window));
}

KoWindow* KoWindow::FromHandle(KoUInt64 handle) {
    std::lock_guard<std::mutex> g(registryLock);
    if (!registry) return nullptr;
    return static_cast<KoWindow*>(registry->GetElement(HandleKey(handle).c_str()));
}

// Windows whose loop runs on the calling thread are changed at once, with registryLock held, so
// SetCursorVisible must not lead back into Dispatch. The others get the change through their
// queues.
void KoWindow::ShowCursorInAll(bool on) {
    std::lock_guard<std::mutex> g(registryLock);
    if (!registry) return;
    for (KoInt64 i = 0; i < registry->Count(); i++) {
        auto* window = static_cast<KoWindow*>(registry->GetElement(i));
        window->OnLoopThread([window, on] { window->backend->SetCursorVisible(on); });
    }
}

namespace korva::gui {
// The window keeps ownership, so the pointer is valid only while the window lives. A null window
// gives null.
WindowBackend* BackendOf(KoWindow* window) { return window ? window->backend.get() : nullptr; }
}  // namespace korva::gui
