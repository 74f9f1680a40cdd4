/*
 * Gives a panel a text, a visibility flag and a link to the container that lists it. The container
 * sets parent and holder; the control reads them to find its place in the window, ask for the
 * focus and take itself out on deletion. Painting and joystick hooks do nothing until overridden.
 */
#include "console/gui/ko_control.h"

#include "console/gui/ko_control_container.h"
#include "korva/core/ko_string.h"
#include "korva/graphics/ko_rectangle.h"

const KoInt64 KoControl::Type = 0x08310035;

KoControl::KoControl() : KoControl(0, 0, 30, 20) {}

KoControl::KoControl(KoInt32 x, KoInt32 y, KoInt32 width, KoInt32 height)
    : KoPanel(x, y, width, height), text(new KoString()) {
    text->SetDisposable(GetObjectID(), false);
}

KoControl::~KoControl() {
    // Comes before the text is freed: Remove unlists the control and waits for steps that other
    // threads have under way on it, except those of threads waiting for this one.
    if (KoControlContainer* h = holder) h->Remove(this);
    text->SetDisposable(GetObjectID(), true);
    delete text;
}

KoInt64 KoControl::GetType() const { return Type; }

void KoControl::GetAbsoluteLocation(KoInt32* x, KoInt32* y) {
    // Adds to the caller's values: x = 5 under parents at 10 and 100 becomes 115. A null pointer
    // skips that axis.
    for (KoControl* c = parent; c; c = c->parent) {
        if (x) *x += c->GetBounds()->GetX();
        if (y) *y += c->GetBounds()->GetY();
    }
}

KoString* KoControl::GetText() { return text; }
// Each form sets this control's own text (a derived text or title is the override's), so
// none calls another.
void KoControl::SetText(KoString* value) {
    std::lock_guard<std::mutex> g(textLock);
    text->Set(value);
}
void KoControl::SetText(const KoWChar* value) {
    std::lock_guard<std::mutex> g(textLock);
    text->Set(value);
}
void KoControl::SetText(const char* value) {
    std::lock_guard<std::mutex> g(textLock);
    text->Set(value);
}
void KoControl::CopyText(KoString* out) {
    std::lock_guard<std::mutex> g(textLock);
    out->Set(text);
}
// The container neither paints a hidden control or its children nor finds it under the mouse, but
// it can keep the focus and receive keys.
void KoControl::SetVisible(bool on) { visible = on; }
bool KoControl::IsVisible() { return visible; }
void KoControl::OnPaint(KoGraphics*) {}

void KoControl::Focus() {
    // The holder is read once, so the test and the call use the same one; SetFocus checks it again
    // under its lock and ignores a control that has left.
    if (KoControlContainer* h = holder) h->SetFocus(this);
}

void KoControl::OnJoystickAxis(KoJoystickEventArgs*) {}
void KoControl::OnJoystickButtonDown(KoJoystickEventArgs*) {}
void KoControl::OnJoystickButtonUp(KoJoystickEventArgs*) {}
