#pragma once
// Toolkit-internal: the window system on an X server through Xlib. Each window has a
// connection of its own, used by its loop thread and, under the window's lock, by the
// render thread that presents; frames go through MIT-SHM where the server offers it and
// through XPutImage otherwise. The frameless form uses a 32-bit ARGB visual, the
// captioned form the default visual. The desktop (cursor, screen) has one more
// connection, opened on first use.

#include <memory>

#include "console/gui/ko_window_backend.h"

namespace korva::gui {

// True when a display can be opened (the desktop's connection stays open).
bool X11DisplayAvailable();
std::unique_ptr<WindowBackend> CreateX11Window(KoInt32 width, KoInt32 height, KoInt64 mode,
                                               EventSink sink);
std::unique_ptr<WindowBackend> AttachX11Window(KoUInt64 handle, KoInt32 width, KoInt32 height,
                                               KoInt64 mode, EventSink sink);
Desktop* X11Desktop();  // null when no display can be opened
void CloseX11Desktop();

}  // namespace korva::gui
