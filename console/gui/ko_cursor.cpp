/*
 * Passes cursor and screen requests to the current desktop, and answers with failure or 0 when
 * there is none. Cursor visibility is the one state kept here, a process-wide counter behind its
 * own lock.
 */
#include "console/gui/ko_cursor.h"

#include <mutex>

#include "console/gui/ko_window.h"
#include "console/gui/ko_window_backend.h"

namespace {
std::mutex counterLock;
KoInt32 counter = 0;  // guarded by counterLock
}  // namespace

bool KoCursor::GetPosition(KoInt32* x, KoInt32* y) {
    korva::gui::Desktop* desktop = korva::gui::CurrentDesktop();
    KoInt32 cx = 0, cy = 0;
    if (!desktop || !desktop->GetCursorPosition(&cx, &cy)) return false;
    if (x) *x = cx;
    if (y) *y = cy;
    return true;
}

bool KoCursor::SetPosition(KoInt32 x, KoInt32 y) {
    korva::gui::Desktop* desktop = korva::gui::CurrentDesktop();
    return desktop && desktop->SetCursorPosition(x, y);
}

void KoCursor::Show(bool on) {
    std::lock_guard<std::mutex> g(counterLock);
    bool before = counter >= 0;
    counter += on ? 1 : -1;
    bool after = counter >= 0;
    // Windows are told only when the sign changes: from 0, two hides give -1 and -2 and only the
    // first reports, so two shows are needed to bring the cursor back. The lock is still held
    // here, so nothing this call reaches may call Show or IsShown.
    if (before != after) KoWindow::ShowCursorInAll(after);
}

bool KoCursor::IsShown() {
    std::lock_guard<std::mutex> g(counterLock);
    return counter >= 0;
}

namespace {
KoInt32 ScreenSide(bool width) {
    korva::gui::Desktop* desktop = korva::gui::CurrentDesktop();
    KoInt32 w = 0, h = 0;
    if (!desktop || !desktop->GetScreenSize(&w, &h)) return 0;
    return width ? w : h;
}
}  // namespace

KoInt32 KoScreen::GetWidth() { return ScreenSide(true); }
KoInt32 KoScreen::GetHeight() { return ScreenSide(false); }
