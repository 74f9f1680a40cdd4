/*
 * Holds a rectangle and one callback list for each event, both made in the constructor and deleted
 * with the panel. AddHandler stores a function as an untyped pointer, and FireCallbacks casts it
 * back to the same type to call it. The hooks are empty so that derived classes override just
 * those they need.
 */
#include "console/gui/ko_panel.h"

#include "korva/core/ko_callback_collection.h"
#include "korva/graphics/ko_rectangle.h"

const KoInt64 KoPanel::Type = 0x08310030;

KoPanel::KoPanel(KoInt32 x, KoInt32 y, KoInt32 width, KoInt32 height)
    : bounds(new KoRectangle(x, y, width, height)) {
    bounds->SetDisposable(GetObjectID(), false);
    for (auto& list : lists) list = new KoCallbackCollection();
}

KoPanel::~KoPanel() {
    bounds->SetDisposable(GetObjectID(), true);
    delete bounds;
    for (auto* list : lists) delete list;
}

KoInt64 KoPanel::GetType() const { return Type; }

void KoPanel::SetSize(KoInt32 width, KoInt32 height) { bounds->SetSize(width, height); }
void KoPanel::SetLocation(KoInt32 x, KoInt32 y) { bounds->SetLocation(x, y); }

void KoPanel::OnMouseDown(KoMouseEventArgs*) {}
void KoPanel::OnMouseUp(KoMouseEventArgs*) {}
void KoPanel::OnMouseMove(KoMouseEventArgs*) {}
void KoPanel::OnMouseEnter(KoMouseEventArgs*) {}
void KoPanel::OnMouseLeave(KoMouseEventArgs*) {}
void KoPanel::OnKeyUp(KoKeyboardEventArgs*) {}
void KoPanel::OnKeyDown(KoKeyboardEventArgs*) {}
void KoPanel::OnGotFocus(KoEventArgs*) {}
void KoPanel::OnLostFocus(KoEventArgs*) {}

void KoPanel::AddHandler(KoPanelEvent event, KoEventHandler handler) {
    Callbacks(event)->Add(reinterpret_cast<void*>(handler));
}

// Reads the count once and walks down from the end. A handler that removes itself thus shifts only
// entries that were already called.
void KoPanel::FireCallbacks(KoPanelEvent event, KoEventArgs* args) {
    KoCallbackCollection* list = Callbacks(event);
    for (KoInt64 i = list->Count() - 1; i >= 0; i--)
        reinterpret_cast<KoEventHandler>(list->GetElement(i))(this, args);
}
