#pragma once
// A rectangle with event hooks and one callback list per event. Raising an event on a
// panel calls its virtual hook first, then the list's entries from the newest to the
// oldest, each with (the panel, the arguments). The hooks do nothing by default.

#include "korva/core/ko_object.h"

class KoCallbackCollection;
class KoEventArgs;
class KoJoystickEventArgs;
class KoKeyboardEventArgs;
class KoMouseEventArgs;
class KoRectangle;

enum class KoPanelEvent {
    MouseDown,
    MouseUp,
    MouseMove,
    MouseEnter,
    MouseLeave,
    KeyUp,
    KeyDown,
    GotFocus,
    LostFocus,
    JoystickAxis,
    JoystickButtonDown,
    JoystickButtonUp,
};
constexpr int KoPanelEventCount = 12;

class KoPanel;
using KoEventHandler = void (*)(KoPanel* panel, KoEventArgs* args);

class KoPanel : public KoObject {
public:
    static const KoInt64 Type;  // 0x08310030

    KoPanel(KoInt32 x, KoInt32 y, KoInt32 width, KoInt32 height);
    ~KoPanel() override;
    KoPanel(const KoPanel&) = delete;
    KoPanel& operator=(const KoPanel&) = delete;
    KoInt64 GetType() const override;

    // Relative to the parent; owned and locked by the panel.
    KoRectangle* GetBounds() const { return bounds; }
    virtual void SetSize(KoInt32 width, KoInt32 height);
    virtual void SetLocation(KoInt32 x, KoInt32 y);

    virtual void OnMouseDown(KoMouseEventArgs* args);
    virtual void OnMouseUp(KoMouseEventArgs* args);
    virtual void OnMouseMove(KoMouseEventArgs* args);
    virtual void OnMouseEnter(KoMouseEventArgs* args);
    virtual void OnMouseLeave(KoMouseEventArgs* args);
    virtual void OnKeyUp(KoKeyboardEventArgs* args);
    virtual void OnKeyDown(KoKeyboardEventArgs* args);
    // The container may pass mouse arguments here.
    virtual void OnGotFocus(KoEventArgs* args);
    virtual void OnLostFocus(KoEventArgs* args);

    KoCallbackCollection* Callbacks(KoPanelEvent event) const {
        return lists[static_cast<int>(event)];
    }
    void AddHandler(KoPanelEvent event, KoEventHandler handler);
    // The list only, newest entry first.
    void FireCallbacks(KoPanelEvent event, KoEventArgs* args);

private:
    KoRectangle* bounds;
    KoCallbackCollection* lists[KoPanelEventCount];
};
