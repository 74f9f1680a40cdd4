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
// No handler runs under the container lock: a routing or painting pass takes what it needs
// under the lock (the child hit, the children to paint, the focus and hover it changes),
// then raises the events without it. So a handler that waits (a slow device write) holds
// up only its own thread; the window goes on painting and routing on the others.
//
// A handler may change the world, its own control included: before each step of a pass (the
// hook, each callback, the way into the children) the pass checks that the control is still
// a child, and touches a removed control no more. So a handler may remove or delete its own
// control, or any other, by the rule below. A handler must not delete the container that
// routes to it (its owner, or an ancestor of it). The loop thread routes window events;
// joystick dispatch threads route joystick events and the render thread paints.
//
// Remove waits until every step that another thread began on the control before it left a
// container (this time or an earlier one) has ended; no step begins on a removed control until
// it is added again. It waits so also when the control is no longer a child, and returns false
// then. It does not wait for a thread that is itself waiting in a Remove, directly or through
// other removals, for the caller: that circle could never end. So when handlers on two threads
// each remove a control the other runs on, the Remove that would close the circle returns at
// once and the other handler goes on running; the Remove that was already waiting waits on
// until that handler has ended. A thread outside handlers has no step that another waits for,
// so a Remove made there closes no circle and waits for all. A control built where a deleted
// one was is another control: Remove does not wait for the steps on the deleted one.
//
// The rule: delete a control only after a Remove of it has returned on the deleting thread,
// outside handlers, or in a handler when no handler of another thread that runs on the control
// or on a control within it removes controls. Only such a handler can be left running by a
// circle. A handler removes controls when it calls Remove or RemoveLast, deletes a control or a
// container, or raises a pass whose handlers do so: its Focus calls and its routing and
// painting calls into any container count as its own. So a key handler that focuses a control
// whose GotFocus handler removes another is a handler that removes controls.
// A container is deleted by its owner's rule: its destructor waits for every pass of another
// thread in it, even one that waits for the caller, since that pass goes on in the container
// once its wait ends. Remove first when other threads raise events on the control: its
// destructor removes it too, but only after its own parts are gone.

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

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
    // Removes every child (last first) without deleting it: their owners delete them. Then
    // waits for the passes of other threads in it (the rule above).
    ~KoControlContainer() override;
    KoInt64 GetType() const override;
    KoControl* GetOwner() const { return owner; }

    // Appends the control (below all earlier children) and makes the owner its parent. A
    // control another container holds fails with ObjectIsLocked and stays as it was.
    void Add(KoControl* control);
    // False when it was not a child. Clears its parent, and the focus and the hover when it
    // had them. Returns once the steps of other threads on the control have ended (above).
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
    friend class KoListBox;  // reads its items, and walks them for a click, under the lock
    class Pass;
    class Held;

    KoControl* HitChild(KoInt32 x, KoInt32 y);
    // Under the lock: the control leaves the list's routing state and every pass's hold.
    void Forget(KoControl* control);
    // Without the lock: waits until every pass of another thread that began before now has
    // ended (the destructor), circle or not.
    void WaitForPasses();
    void PassLeaveDown(KoMouseEventArgs* args);
    void RouteFocused(KoPanelEvent event, KoEventArgs* args);
    // The hook, then each callback, each one step of the pass; false once the control left.
    static bool RaiseHeld(Held& held, KoPanelEvent event, KoEventArgs* args);
    // Runs route on the held control's children, while it is still a child.
    template <class F>
    static void Into(Held& held, F&& route);
    static void RaiseHook(KoControl* control, KoPanelEvent event, KoEventArgs* args);

    KoControl* const owner;
    KoCriticalSection lock;
    // guards: focused, hovered and the list itself
    KoControl* focused = nullptr;
    KoControl* hovered = nullptr;

    // guards: nextPass, passes; signalled when a pass ends
    std::mutex passLock;
    std::condition_variable passEnded;
    KoUInt64 nextPass = 0;
    struct Running {
        KoUInt64 number;
        std::thread::id thread;
    };
    std::vector<Running> passes;  // the passes under way
};
