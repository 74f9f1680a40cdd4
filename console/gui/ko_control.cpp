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
    if (holder) holder->Remove(this);
    text->SetDisposable(GetObjectID(), true);
    delete text;
}

KoInt64 KoControl::GetType() const { return Type; }

void KoControl::GetAbsoluteLocation(KoInt32* x, KoInt32* y) {
    for (KoControl* c = parent; c; c = c->parent) {
        if (x) *x += c->GetBounds()->GetX();
        if (y) *y += c->GetBounds()->GetY();
    }
}

KoString* KoControl::GetText() { return text; }
void KoControl::SetText(KoString* value) { text->Set(value); }
void KoControl::SetText(const KoWChar* value) { text->Set(value); }
void KoControl::SetText(const char* value) { text->Set(value); }
void KoControl::SetVisible(bool on) { visible = on; }
bool KoControl::IsVisible() { return visible; }
void KoControl::OnPaint(KoGraphics*) {}

void KoControl::Focus() {
    if (holder) holder->SetFocus(this);
}

void KoControl::OnJoystickAxis(KoJoystickEventArgs*) {}
void KoControl::OnJoystickButtonDown(KoJoystickEventArgs*) {}
void KoControl::OnJoystickButtonUp(KoJoystickEventArgs*) {}
