/*
 * Keeps windows in memory instead of on a display: a window is a mutex-guarded pixel buffer with
 * flags, and all windows share one process-wide cursor. Injected input becomes a window message
 * that goes to the sink on the calling thread, followed by the default handling, where Close marks
 * the window destroyed. A drawing thread calls BeginFrame, writes the pixels and calls EndFrame;
 * it holds the window's lock in between, so readers of the frame or the flags wait for a complete
 * frame. Pump sleeps until Wake, the thread abort or its timeout.
 */
#include "console/gui/headless/ko_headless_window_backend.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

#include "korva/services/ko_thread.h"

namespace korva::gui {

namespace {

// The cursor has its own mutex, separate from the windows' locks. A position is stored as given
// and is not held to the screen's size.
class HeadlessScreen final : public Desktop {
public:
    bool GetCursorPosition(KoInt32* x, KoInt32* y) override {
        std::lock_guard<std::mutex> g(lock);
        *x = cursorX;
        *y = cursorY;
        return true;
    }
    bool SetCursorPosition(KoInt32 x, KoInt32 y) override {
        std::lock_guard<std::mutex> g(lock);
        cursorX = x;
        cursorY = y;
        return true;
    }
    bool GetScreenSize(KoInt32* w, KoInt32* h) override {
        *w = HeadlessWindowBackend::ScreenWidth;
        *h = HeadlessWindowBackend::ScreenHeight;
        return true;
    }

private:
    std::mutex lock;
    KoInt32 cursorX = 0, cursorY = 0;  // guarded by lock
};

HeadlessScreen screen;
// Handles far from 0, so that a mixed-up value is not mistaken for one.
std::atomic<KoUInt64> nextHandle{0x10000};

}  // namespace

Desktop* HeadlessDesktop() { return &screen; }
// The atomic post-increment gives concurrent callers different handles: 0x10000 first, then
// 0x10001.
KoUInt64 NextHeadlessHandle() { return nextHandle++; }

// The unnamed mode is ignored here. Both sizes are widened before they are multiplied, so the
// pixel count is not formed in 32 bits. Neither may be negative, as the cast would turn it into a
// huge count.
HeadlessWindowBackend::HeadlessWindowBackend(KoUInt64 handle, KoInt32 width, KoInt32 height,
                                             KoInt64, EventSink sink)
    : handle(handle),
      width(width),
      height(height),
      sink(sink),
      frame(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0) {
    Centre(ScreenWidth, ScreenHeight, width, height, &left, &top);
}

HeadlessWindowBackend* HeadlessWindowBackend::Of(KoWindow* window) {
    return dynamic_cast<HeadlessWindowBackend*>(BackendOf(window));
}

void HeadlessWindowBackend::GetPosition(KoInt32* x, KoInt32* y) const {
    std::lock_guard<std::mutex> g(lock);
    *x = left;
    *y = top;
}

void HeadlessWindowBackend::Show() {
    std::lock_guard<std::mutex> g(lock);
    shown = true;
    minimized = false;
}

void HeadlessWindowBackend::Hide() {
    std::lock_guard<std::mutex> g(lock);
    shown = false;
}

void HeadlessWindowBackend::Minimize() {
    std::lock_guard<std::mutex> g(lock);
    minimized = true;
}

void HeadlessWindowBackend::Activate() {
    std::lock_guard<std::mutex> g(lock);
    // For a hidden or destroyed window this clears the flag rather than leaving it as it was.
    active = shown && !destroyed;
}

void HeadlessWindowBackend::Move(KoInt32 x, KoInt32 y) {
    std::lock_guard<std::mutex> g(lock);
    left = x;
    top = y;
}

void HeadlessWindowBackend::SetTitle(const std::string& utf8) {
    std::lock_guard<std::mutex> g(lock);
    title = utf8;
}

void HeadlessWindowBackend::SetCursorVisible(bool on) {
    std::lock_guard<std::mutex> g(lock);
    cursorVisible = on;
}

// Returns with the lock held while the window is alive. The same thread must then call EndFrame,
// and must not call a locking method of this window before that, because std::mutex is not
// recursive. After a close the result is null and the lock is already released, so EndFrame must
// not follow.
KoUInt32* HeadlessWindowBackend::BeginFrame() {
    lock.lock();
    if (!destroyed) return frame.data();
    lock.unlock();
    return nullptr;
}

void HeadlessWindowBackend::EndFrame() {
    frames++;
    lock.unlock();
}

void HeadlessWindowBackend::Pump(KoInt32 timeoutMs) {
    // The abort ends the wait too: the loop ends at it.
    korva::AbortListener abort(lock, woken);
    // Declared after the listener, g is destroyed before it, so the listener is torn down with the
    // lock free.
    std::unique_lock<std::mutex> g(lock);
    // The condition is tested before the first sleep, so a Wake that came before Pump ends it at
    // once. Several such wakes count as one, since the flag is cleared below.
    woken.wait_for(g, std::chrono::milliseconds(timeoutMs),
                   [this] { return wakeUp || KoThread::IsThreadsAbort(); });
    wakeUp = false;
}

void HeadlessWindowBackend::Wake() {
    {
        std::lock_guard<std::mutex> g(lock);
        wakeUp = true;
    }
    woken.notify_all();
}

void HeadlessWindowBackend::DefaultHandling(const KoWindowMessage& message) {
    if (message.kind != KoWindowMessage::Close) return;
    std::lock_guard<std::mutex> g(lock);
    destroyed = true;
    shown = false;
    active = false;
}

// No lock is held while the sink runs, so a handler may call back into this window. On Close it
// runs before the flags change and can still draw a frame.
void HeadlessWindowBackend::Deliver(const KoWindowMessage& message) {
    sink(handle, message);
    DefaultHandling(message);
}

KoWindowMessage HeadlessWindowBackend::Mouse(KoWindowMessage::Kind kind, KoInt32 x, KoInt32 y) {
    KoWindowMessage m;
    m.kind = kind;
    m.x = x;
    m.y = y;
    KoInt32 left = 0, top = 0;
    GetPosition(&left, &top);
    // Injected points may lie anywhere in the int range.
    auto clamped = [](KoInt64 v) {
        return static_cast<KoInt32>(std::clamp<KoInt64>(v, std::numeric_limits<KoInt32>::min(),
                                                        std::numeric_limits<KoInt32>::max()));
    };
    // Widened before the addition, so the sum cannot overflow: left 100 and x 2147483600 give
    // 2147483700, which is stored as 2147483647.
    m.rootX = clamped(KoInt64{left} + x);
    m.rootY = clamped(KoInt64{top} + y);
    screen.SetCursorPosition(m.rootX, m.rootY);
    return m;
}

void HeadlessWindowBackend::InjectMouseMove(KoInt32 x, KoInt32 y) {
    Deliver(Mouse(KoWindowMessage::MouseMove, x, y));
}

void HeadlessWindowBackend::InjectButton(KoWindowMessage::Button button, bool down, KoInt32 x,
                                         KoInt32 y) {
    KoWindowMessage m = Mouse(down ? KoWindowMessage::ButtonDown : KoWindowMessage::ButtonUp, x, y);
    m.button = button;
    Deliver(m);
}

void HeadlessWindowBackend::InjectKey(KoInt32 virtualKey, bool down) {
    KoWindowMessage m;
    m.kind = down ? KoWindowMessage::KeyDown : KoWindowMessage::KeyUp;
    m.key = virtualKey;
    Deliver(m);
}

void HeadlessWindowBackend::InjectActivation(bool on) {
    {
        // The flag changes before delivery, so a handler that asks IsActive gets the new state,
        // and the block frees the lock first so that it can ask. Unlike Activate, this does not
        // look at shown.
        std::lock_guard<std::mutex> g(lock);
        active = on;
    }
    KoWindowMessage m;
    m.kind = on ? KoWindowMessage::Activate : KoWindowMessage::Deactivate;
    Deliver(m);
}

void HeadlessWindowBackend::InjectClose() {
    KoWindowMessage m;
    m.kind = KoWindowMessage::Close;
    Deliver(m);
}

std::vector<KoUInt32> HeadlessWindowBackend::GetFrame() {
    std::lock_guard<std::mutex> g(lock);
    return frame;
}

KoInt64 HeadlessWindowBackend::GetFrameCount() {
    std::lock_guard<std::mutex> g(lock);
    return frames;
}

std::string HeadlessWindowBackend::GetTitle() {
    std::lock_guard<std::mutex> g(lock);
    return title;
}

bool HeadlessWindowBackend::IsShown() {
    std::lock_guard<std::mutex> g(lock);
    return shown;
}

bool HeadlessWindowBackend::IsMinimized() {
    std::lock_guard<std::mutex> g(lock);
    return minimized;
}

bool HeadlessWindowBackend::IsActive() {
    std::lock_guard<std::mutex> g(lock);
    return active;
}

bool HeadlessWindowBackend::IsDestroyed() {
    std::lock_guard<std::mutex> g(lock);
    return destroyed;
}

bool HeadlessWindowBackend::IsCursorVisible() {
    std::lock_guard<std::mutex> g(lock);
    return cursorVisible;
}

}  // namespace korva::gui
