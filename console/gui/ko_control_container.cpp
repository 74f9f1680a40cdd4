#include "console/gui/ko_control_container.h"

#include <vector>

#include "console/gui/ko_control.h"
#include "console/gui/ko_event_args.h"
#include "korva/graphics/ko_rectangle.h"

const KoInt64 KoControlContainer::Type = 0x08310036;

namespace {

using Guard = KoLockGuard<KoCriticalSection>;

// The arguments moved into the coordinates of a child.
KoMouseEventArgs RelativeTo(KoControl* child, const KoMouseEventArgs* a) {
    KoRectangle* b = child->GetBounds();
    return KoMouseEventArgs(a->GetX() - b->GetX(), a->GetY() - b->GetY());
}

KoControl* AsControl(KoObject* o) { return static_cast<KoControl*>(o); }

}  // namespace

// One routing or painting pass, known to Remove from its start until it has raised its last
// event. It begins before the pass reads the list, so a pass that began after a removal
// cannot hold the removed child.
class KoControlContainer::Pass {
public:
    explicit Pass(KoControlContainer& c) : c(c) {
        std::lock_guard<std::mutex> g(c.passLock);
        number = c.nextPass++;
        c.passes.push_back({number, std::this_thread::get_id()});
    }
    ~Pass() {
        // Notified under the lock: a waiting destructor may free the condition at once.
        std::lock_guard<std::mutex> g(c.passLock);
        for (auto it = c.passes.begin(); it != c.passes.end(); ++it) {
            if (it->number != number) continue;
            c.passes.erase(it);
            break;
        }
        c.passEnded.notify_all();
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

private:
    KoControlContainer& c;
    KoUInt64 number = 0;
};

KoControlContainer::KoControlContainer(KoControl* owner) : owner(owner) {}

KoControlContainer::~KoControlContainer() {
    while (RemoveLast()) {
    }
    WaitForPasses();
}

KoInt64 KoControlContainer::GetType() const { return Type; }

void KoControlContainer::Add(KoControl* control) {
    Guard g(lock);
    KoContainer::Push(control);
    // Only once listed: a refused control keeps its parent.
    control->parent = owner;
    control->holder = this;
}

bool KoControlContainer::Remove(KoControl* control) {
    {
        Guard g(lock);
        if (!control || control->holder != this || !KoContainer::RemoveElement(control))
            return false;
        Forget(control);
    }
    WaitForPasses();
    return true;
}

KoControl* KoControlContainer::RemoveLast() {
    KoControl* control;
    {
        Guard g(lock);
        control = AsControl(KoContainer::Pop());
        if (!control) return nullptr;
        Forget(control);
    }
    WaitForPasses();
    return control;
}

void KoControlContainer::Forget(KoControl* control) {
    control->parent = nullptr;
    control->holder = nullptr;
    if (focused == control) focused = nullptr;
    if (hovered == control) hovered = nullptr;
}

void KoControlContainer::WaitForPasses() {
    // A pass of this thread is the caller's own: it is not waited for.
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> g(passLock);
    const KoUInt64 limit = nextPass;
    passEnded.wait(g, [&] {
        for (const Running& p : passes)
            if (p.number < limit && p.thread != self) return false;
        return true;
    });
}

void KoControlContainer::SendToBack(KoControl* control) {
    Guard g(lock);
    if (!control || control->holder != this || !KoContainer::RemoveElement(control)) return;
    KoContainer::Push(control);
}

KoControl* KoControlContainer::GetElement(KoInt64 index) {
    Guard g(lock);
    if (index < 0 || index >= Count()) return nullptr;
    return AsControl(KoContainer::GetElement(index));
}

void KoControlContainer::SetFocus(KoControl* control) {
    Pass pass(*this);
    {
        Guard g(lock);
        if (!control || control->holder != this) return;
        focused = control;
    }
    KoEventArgs args;
    Raise(control, KoPanelEvent::GotFocus, &args);
}

KoControl* KoControlContainer::GetFocused() {
    Guard g(lock);
    return focused;
}

KoControl* KoControlContainer::GetHovered() {
    Guard g(lock);
    return hovered;
}

void KoControlContainer::Paint(KoGraphics* target) {
    Pass pass(*this);
    std::vector<KoControl*> children;
    {
        Guard g(lock);
        children.reserve(static_cast<std::size_t>(Count()));
        for (KoObject* o = GetFirst(); o; o = GetNext(o)) children.push_back(AsControl(o));
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        KoControl* child = *it;
        if (!child->IsVisible()) continue;
        child->OnPaint(target);
        if (child->GetChildren()) child->GetChildren()->Paint(target);
    }
}

// Under the lock.
KoControl* KoControlContainer::HitChild(KoInt32 x, KoInt32 y) {
    for (KoObject* o = GetFirst(); o; o = GetNext(o)) {
        KoControl* c = AsControl(o);
        if (c->IsVisible() && c->GetBounds()->Intersects(x, y)) return c;
    }
    return nullptr;
}

void KoControlContainer::OnMouseDown(KoMouseEventArgs* a) {
    Pass pass(*this);
    KoControl* c;
    KoControl* lost = nullptr;  // loses the focus
    bool gains = false;         // c gets it
    {
        Guard g(lock);
        c = HitChild(a->GetX(), a->GetY());
        // A press on empty space takes the focus away.
        if (!c || focused != c) {
            lost = focused;
            focused = c;
            gains = c != nullptr;
        }
    }
    if (!c) {
        if (lost) Raise(lost, KoPanelEvent::LostFocus, a);
        return;
    }
    KoMouseEventArgs r = RelativeTo(c, a);
    Raise(c, KoPanelEvent::MouseDown, &r);
    // The new child hears of the focus before the old one of its loss.
    if (gains) Raise(c, KoPanelEvent::GotFocus, &r);
    if (lost) {
        KoMouseEventArgs rf = RelativeTo(lost, a);
        Raise(lost, KoPanelEvent::LostFocus, &rf);
    }
    if (c->GetChildren()) c->GetChildren()->OnMouseDown(&r);
}

void KoControlContainer::OnMouseUp(KoMouseEventArgs* a) {
    Pass pass(*this);
    KoControl* c;
    {
        Guard g(lock);
        c = HitChild(a->GetX(), a->GetY());
    }
    if (!c) return;
    KoMouseEventArgs r = RelativeTo(c, a);
    Raise(c, KoPanelEvent::MouseUp, &r);
    if (c->GetChildren()) c->GetChildren()->OnMouseUp(&r);
}

void KoControlContainer::OnMouseMove(KoMouseEventArgs* a) {
    Pass pass(*this);
    KoControl *c, *h;
    {
        Guard g(lock);
        c = HitChild(a->GetX(), a->GetY());
        h = hovered;
        hovered = c;
    }
    if (c) {
        KoMouseEventArgs r = RelativeTo(c, a);
        Raise(c, KoPanelEvent::MouseMove, &r);
        if (c->GetChildren()) c->GetChildren()->OnMouseMove(&r);
        if (h == c) return;
        // The new child hears of the enter before the old one of the leave.
        Raise(c, KoPanelEvent::MouseEnter, &r);
    }
    if (!h) return;
    KoMouseEventArgs rh = RelativeTo(h, a);
    Raise(h, KoPanelEvent::MouseLeave, &rh);
    if (h->GetChildren()) h->GetChildren()->PassLeaveDown(&rh);
}

void KoControlContainer::PassLeaveDown(KoMouseEventArgs* args) {
    Pass pass(*this);
    KoControl* h;
    {
        Guard g(lock);
        h = hovered;
        hovered = nullptr;
    }
    if (!h) return;
    Raise(h, KoPanelEvent::MouseLeave, args);
    if (h->GetChildren()) h->GetChildren()->PassLeaveDown(args);
}

void KoControlContainer::RouteFocused(KoPanelEvent event, KoEventArgs* args) {
    Pass pass(*this);
    KoControl* f;
    {
        Guard g(lock);
        f = focused;
    }
    if (!f) return;
    Raise(f, event, args);
    if (f->GetChildren()) f->GetChildren()->RouteFocused(event, args);
}

void KoControlContainer::OnKeyUp(KoKeyboardEventArgs* a) { RouteFocused(KoPanelEvent::KeyUp, a); }
void KoControlContainer::OnKeyDown(KoKeyboardEventArgs* a) {
    RouteFocused(KoPanelEvent::KeyDown, a);
}
void KoControlContainer::OnGotFocus(KoEventArgs* a) { RouteFocused(KoPanelEvent::GotFocus, a); }
void KoControlContainer::OnLostFocus(KoEventArgs* a) { RouteFocused(KoPanelEvent::LostFocus, a); }
void KoControlContainer::OnJoystickAxis(KoJoystickEventArgs* a) {
    RouteFocused(KoPanelEvent::JoystickAxis, a);
}
void KoControlContainer::OnJoystickButtonDown(KoJoystickEventArgs* a) {
    RouteFocused(KoPanelEvent::JoystickButtonDown, a);
}
void KoControlContainer::OnJoystickButtonUp(KoJoystickEventArgs* a) {
    RouteFocused(KoPanelEvent::JoystickButtonUp, a);
}

void KoControlContainer::Raise(KoControl* c, KoPanelEvent event, KoEventArgs* args) {
    // Each kind of event comes with its own kind of arguments; cast only to that one.
    auto mouse = [args] { return static_cast<KoMouseEventArgs*>(args); };
    auto key = [args] { return static_cast<KoKeyboardEventArgs*>(args); };
    auto joystick = [args] { return static_cast<KoJoystickEventArgs*>(args); };
    switch (event) {
        case KoPanelEvent::MouseDown:
            c->OnMouseDown(mouse());
            break;
        case KoPanelEvent::MouseUp:
            c->OnMouseUp(mouse());
            break;
        case KoPanelEvent::MouseMove:
            c->OnMouseMove(mouse());
            break;
        case KoPanelEvent::MouseEnter:
            c->OnMouseEnter(mouse());
            break;
        case KoPanelEvent::MouseLeave:
            c->OnMouseLeave(mouse());
            break;
        case KoPanelEvent::KeyUp:
            c->OnKeyUp(key());
            break;
        case KoPanelEvent::KeyDown:
            c->OnKeyDown(key());
            break;
        case KoPanelEvent::GotFocus:
            c->OnGotFocus(args);
            break;
        case KoPanelEvent::LostFocus:
            c->OnLostFocus(args);
            break;
        case KoPanelEvent::JoystickAxis:
            c->OnJoystickAxis(joystick());
            break;
        case KoPanelEvent::JoystickButtonDown:
            c->OnJoystickButtonDown(joystick());
            break;
        case KoPanelEvent::JoystickButtonUp:
            c->OnJoystickButtonUp(joystick());
            break;
    }
    c->FireCallbacks(event, args);
}
