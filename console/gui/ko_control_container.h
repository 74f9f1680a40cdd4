#pragma once
// The ordered children of a window or composite control, and the router of their events.
//
// The list order is the z-order: the first child is the topmost. Hit tests run from the
// first child to the last and painting from the last to the first, so a new child (added
// at the end) lies below every child added before it. A child is hit when it is visible and
// its bounds hold the point; it gets the arguments moved into its own coordinates.
//
// Routing state is per container and lives only here: the focused child (keyboard,
// focus and joystick events travel down the chain of focused children) and the hovered
// child (enter and leave). Both are cleared when their child is removed.
//
// Every operation holds the container lock for its whole run, nested containers included
// (each takes its own). Handlers must not add or remove children of a container that is
// routing to them. Only the window's loop thread (and a joystick dispatch thread for
// joystick events) route; the render thread paints.

#include "korva/core/ko_container.h"
#include "korva/services/ko_critical_section.h"

class KoControl;
class KoEventArgs;
class KoGraphics;
class KoJoystickEventArgs;
class KoKeyboardEventArgs;
class KoMouseEventArgs;
enum class KoPanelEvent;

class KoControlContainer : public KoContainer {
public:
    static const KoInt64 Type;  // 0x08310036

    explicit KoControlContainer(KoControl* owner);
    // Removes every child (last first) without deleting it: their owners delete them.
    ~KoControlContainer() override;
    KoInt64 GetType() const override;
    KoControl* GetOwner() const { return owner; }

    // Appends the control (below all earlier children) and makes the owner its parent. A
    // control another container holds fails with ObjectIsLocked and stays as it was.
    void Add(KoControl* control);
    // False when it was not a child. Clears its parent, and the focus and the hover when it
    // had them.
    bool Remove(KoControl* control);
    KoControl* RemoveLast();  // the bottom child, or null
    void SendToBack(KoControl* control);
    KoControl* GetElement(KoInt64 index);  // null outside the list
    // The child becomes focused and gets GotFocus; the previous one is not told.
    void SetFocus(KoControl* control);
    KoControl* GetFocused();
    KoControl* GetHovered();

    // Every visible child from the bottom up, each followed by its own children.
    void Paint(KoGraphics* target);

    // Routing entry points; mouse arguments are in the owner's coordinates.
    void OnMouseDown(KoMouseEventArgs* args);
    void OnMouseUp(KoMouseEventArgs* args);
    void OnMouseMove(KoMouseEventArgs* args);
    void OnKeyUp(KoKeyboardEventArgs* args);
    void OnKeyDown(KoKeyboardEventArgs* args);
    void OnGotFocus(KoEventArgs* args);
    void OnLostFocus(KoEventArgs* args);
    void OnJoystickAxis(KoJoystickEventArgs* args);
    void OnJoystickButtonDown(KoJoystickEventArgs* args);
    void OnJoystickButtonUp(KoJoystickEventArgs* args);

    // The hook of the event, then its callback list (newest entry first).
    static void Raise(KoControl* control, KoPanelEvent event, KoEventArgs* args);

private:
    KoControl* HitChild(KoInt32 x, KoInt32 y);
    void Forget(KoControl* control);
    void PassLeaveDown(KoMouseEventArgs* args);
    void RouteFocused(KoPanelEvent event, KoEventArgs* args);

    KoControl* const owner;
    KoCriticalSection lock;
    // guards: focused, hovered and the list itself
    KoControl* focused = nullptr;
    KoControl* hovered = nullptr;
};
