// The one place that chooses the window system.

#include "console/gui/ko_window_backend.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "console/gui/headless/ko_headless_window_backend.h"
#include "console/gui/x11/ko_x11_window_backend.h"
#include "korva/core/ko_exception.h"

namespace korva::gui {

namespace {
// Read afresh by each ChooseBackend, so a change counts from the next choice on and leaves windows
// already made alone.
std::atomic<bool> headlessFallback{false};

// Only the exact text counts: unset, empty, "0" or "true" all mean no.
bool HeadlessAsked() {
    const char* value = std::getenv("KIVRA_HEADLESS");
    return value && std::strcmp(value, "1") == 0;
}
}  // namespace

void SetHeadlessFallback(bool on) { headlessFallback = on; }

// Nothing is remembered between calls. The environment is asked first so that no display is opened
// in that case; X11DisplayAvailable opens the desktop's own connection and leaves it open, for
// CurrentDesktop to use.
BackendKind ChooseBackend() {
    if (HeadlessAsked()) return BackendKind::Headless;
    if (X11DisplayAvailable()) return BackendKind::X11;
    return headlessFallback ? BackendKind::Headless : BackendKind::None;
}

void ThrowCreateWindowFailed(KoInt64 systemError) {
    throw KoExceptionFactory::CreateException(u"create window failed",
                                              static_cast<KoUInt64>(systemError));
}

std::unique_ptr<WindowBackend> CreateWindowBackend(KoInt32 width, KoInt32 height, KoInt64 mode,
                                                   EventSink sink) {
    switch (ChooseBackend()) {
        case BackendKind::X11:
            return CreateX11Window(width, height, mode, sink);
        case BackendKind::Headless:
            return std::make_unique<HeadlessWindowBackend>(NextHeadlessHandle(), width, height,
                                                           mode, sink);
        case BackendKind::None:
            break;
    }
    // Only None arrives here, right after a failed attempt to open the display, so errno is taken
    // as that failure's cause; ENOENT replaces a zero so that the exception carries an error
    // number.
    ThrowCreateWindowFailed(errno ? errno : ENOENT);
}

std::unique_ptr<WindowBackend> AttachWindowBackend(KoUInt64 handle, KoInt32 width, KoInt32 height,
                                                   KoInt64 mode, EventSink sink) {
    switch (ChooseBackend()) {
        case BackendKind::X11:
            return AttachX11Window(handle, width, height, mode, sink);
        case BackendKind::Headless:
            // Keeps the caller's handle, where CreateWindowBackend draws a new one from
            // NextHeadlessHandle.
            return std::make_unique<HeadlessWindowBackend>(handle, width, height, mode, sink);
        case BackendKind::None:
            break;
    }
    ThrowCreateWindowFailed(errno ? errno : ENOENT);
}

Desktop* CurrentDesktop() {
    switch (ChooseBackend()) {
        case BackendKind::X11:
            return X11Desktop();
        case BackendKind::Headless:
            return HeadlessDesktop();
        case BackendKind::None:
            break;
    }
    return nullptr;
}

// Does nothing when no display is open; a later ChooseBackend may open the connection again.
void CloseDesktop() { CloseX11Desktop(); }

}  // namespace korva::gui
