#include "console/gui/ko_control_container.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <unordered_map>
#include <vector>

#include "console/gui/ko_control.h"
#include "console/gui/ko_event_args.h"
#include "korva/core/ko_callback_collection.h"
#include "korva/graphics/ko_rectangle.h"

const KoInt64 KoControlContainer::Type = 0x08310036;

namespace {

using Guard = KoLockGuard<KoCriticalSection>;

// The arguments moved into the coordinates of a child; under the container lock, which
// keeps a listed child from being deleted.
void MoveInto(KoControl* child, const KoMouseEventArgs* a, KoMouseEventArgs* out) {
    KoRectangle* b = child->GetBounds();
    out->Set(a->GetX() - b->GetX(), a->GetY() - b->GetY());
}

KoControl* AsControl(KoObject* o) { return static_cast<KoControl*>(o); }

// The control's object id: never reused, unlike its address, so a control built where a
// deleted one was is not taken for it.
KoUInt64 IdOf(const KoControl* c) { return c->KoObject::GetObjectID(); }

// One control taken by one pass, from the container's list until the pass ends.
struct Hold {
    KoControl* control = nullptr;
    KoUInt64 id = 0;  // the control's; the hold may outlive it (a handler deletes its own)
    std::thread::id thread;
    bool gone = false;  // removed since the pass took it: the pass touches it no more
    int raising = 0;    // steps of the pass under way on it
};

// Every hold of every pass, process-wide: a removal waits for the steps that other threads
// have under way on its control, and nested containers and several routing threads meet
// here.
class Holds {
public:
    // Made at the first use without a guard, which a fork could leave held: a thread that
    // loses the race to publish its own drops it. Never destroyed: threads may route at exit.
    static Holds& Get() {
        static constinit std::atomic<Holds*> holds{nullptr};
        Holds* h = holds.load(std::memory_order_acquire);
        if (h) return *h;
        auto* made = new Holds();
        if (holds.compare_exchange_strong(h, made, std::memory_order_acq_rel)) return *made;
        delete made;
        return *h;
    }

    void Add(Hold* h) {
        std::lock_guard<std::mutex> g(lock);
        all.push_back(h);
    }
    void Drop(Hold* h) {
        std::lock_guard<std::mutex> g(lock);
        all.erase(std::find(all.begin(), all.end(), h));
    }
    // A step begins, unless the control was removed.
    bool Enter(Hold* h) {
        std::lock_guard<std::mutex> g(lock);
        if (h->gone) return false;
        h->raising++;
        return true;
    }
    void Leave(Hold* h) {
        std::lock_guard<std::mutex> g(lock);
        // A gone hold begins no step: after its last one, no removal waits for it.
        if (--h->raising == 0 && h->gone && Release(h)) changed.notify_all();
    }
    bool IsGone(Hold* h) {
        std::lock_guard<std::mutex> g(lock);
        return h->gone;
    }
    // Under the container lock that listed the control.
    void MarkGone(KoUInt64 id) {
        std::lock_guard<std::mutex> g(lock);
        for (Hold* h : all)
            if (h->id == id) h->gone = true;
    }
    // Under the container lock, so that the order of removals decides which one would close
    // a circle: this thread is to wait for the steps under way on the removed control, but
    // not for a thread that waits, through removals, for this one. The choice stands until
    // the wait ends; a later removal cannot turn it into a circle.
    void Await(KoUInt64 id) {
        const std::thread::id self = std::this_thread::get_id();
        std::lock_guard<std::mutex> g(lock);
        std::vector<Hold*>& awaited = waiting[self];
        for (Hold* h : all)
            if (h->id == id && h->gone && h->raising && h->thread != self &&
                !WaitsFor(h->thread, self))
                awaited.push_back(h);
    }
    // Without the container lock: until every step that Await chose has ended.
    void Wait() {
        const std::thread::id self = std::this_thread::get_id();
        std::unique_lock<std::mutex> g(lock);
        changed.wait(g, [&] { return waiting[self].empty(); });
        waiting.erase(self);
    }

private:
    // Under the lock: h leaves every wait; true when one waited for it.
    bool Release(Hold* h) {
        bool found = false;
        for (auto& w : waiting) {
            std::vector<Hold*>& awaited = w.second;
            auto it = std::find(awaited.begin(), awaited.end(), h);
            if (it == awaited.end()) continue;
            awaited.erase(it);
            found = true;
        }
        return found;
    }
    // Under the lock: whether thread t waits, directly or through other removals, for thread
    // target. No wait that closes a circle is let in, so the search ends.
    bool WaitsFor(std::thread::id t, std::thread::id target) {
        auto w = waiting.find(t);
        if (w == waiting.end()) return false;
        for (const Hold* h : w->second)
            if (h->thread == target || WaitsFor(h->thread, target)) return true;
        return false;
    }

    std::mutex lock;  // guards: all, waiting and every hold's gone and raising; a leaf lock
    std::condition_variable changed;
    std::vector<Hold*> all;
    // Per waiting removal, the holds whose steps it still waits for: each gone and raising.
    std::unordered_map<std::thread::id, std::vector<Hold*>> waiting;
};

}  // namespace

// A pass's hold on one control; taken under the container lock, so that a removal after it
// marks it gone.
class KoControlContainer::Held {
public:
    Held() = default;
    ~Held() {
        if (hold.control) Holds::Get().Drop(&hold);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    void Take(KoControl* c) {
        if (!c || hold.control) return;
        hold.control = c;
        hold.id = IdOf(c);
        hold.thread = std::this_thread::get_id();
        Holds::Get().Add(&hold);
    }
    explicit operator bool() const { return hold.control != nullptr; }
    KoControl* Get() const { return hold.control; }
    bool IsGone() { return Holds::Get().IsGone(&hold); }
    bool Enter() { return Holds::Get().Enter(&hold); }
    void Leave() { Holds::Get().Leave(&hold); }

private:
    Hold hold;
};

namespace {

// One step of a pass on a held control: the control is not touched when it is gone, and a
// removal on another thread waits until the step has ended.
template <class H>
class Step {
public:
    explicit Step(H& held) : held(held), entered(held.Enter()) {}
    ~Step() {
        if (entered) held.Leave();
    }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;
    explicit operator bool() const { return entered; }

private:
    H& held;
    const bool entered;
};

}  // namespace

// One routing or painting pass, known to the destructor from its start until it has raised
// its last event, so that a container is not freed under another thread's pass.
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
    if (!control) return false;
    bool listed;
    {
        Guard g(lock);
        listed = control->holder == this && KoContainer::RemoveElement(control);
        if (listed) Forget(control);
        // Also when it left before: the steps begun then may still run (a circle's).
        Holds::Get().Await(IdOf(control));
    }
    Holds::Get().Wait();
    return listed;
}

KoControl* KoControlContainer::RemoveLast() {
    KoControl* control;
    {
        Guard g(lock);
        control = AsControl(KoContainer::Pop());
        if (!control) return nullptr;
        Forget(control);
        Holds::Get().Await(IdOf(control));
    }
    Holds::Get().Wait();
    return control;
}

void KoControlContainer::Forget(KoControl* control) {
    control->parent = nullptr;
    control->holder = nullptr;
    if (focused == control) focused = nullptr;
    if (hovered == control) hovered = nullptr;
    Holds::Get().MarkGone(IdOf(control));
}

void KoControlContainer::WaitForPasses() {
    // Unlike Remove, no pass is let off for waiting on the caller: it would go on in this
    // container after it is freed. The deletion rule keeps such a pass from forming.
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
    Held f;
    {
        Guard g(lock);
        if (!control || control->holder != this) return;
        focused = control;
        f.Take(control);
    }
    KoEventArgs args;
    RaiseHeld(f, KoPanelEvent::GotFocus, &args);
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
    std::list<Held> children;
    {
        Guard g(lock);
        for (KoObject* o = GetFirst(); o; o = GetNext(o))
            children.emplace_back().Take(AsControl(o));
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        {
            Step step(*it);
            if (!step || !it->Get()->IsVisible()) continue;
            it->Get()->OnPaint(target);
        }
        Into(*it, [&](KoControlContainer* k) { k->Paint(target); });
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
    Held c, lost;  // lost: the child that loses the focus
    KoMouseEventArgs r, rf;
    {
        Guard g(lock);
        KoControl* hit = HitChild(a->GetX(), a->GetY());
        if (hit) {
            c.Take(hit);
            MoveInto(hit, a, &r);
        } else {
            // A press on empty space takes the focus away.
            lost.Take(focused);
            focused = nullptr;
        }
    }
    if (!c) {
        if (lost) RaiseHeld(lost, KoPanelEvent::LostFocus, a);
        return;
    }
    if (!RaiseHeld(c, KoPanelEvent::MouseDown, &r)) return;
    bool gains = false;
    {
        // After the press's own handlers, which may have moved the focus or removed c.
        Guard g(lock);
        if (c.IsGone()) return;
        if (focused != c.Get()) {
            if (focused) {
                lost.Take(focused);
                MoveInto(focused, a, &rf);
            }
            focused = c.Get();
            gains = true;
        }
    }
    // The new child hears of the focus before the old one of its loss.
    if (gains) RaiseHeld(c, KoPanelEvent::GotFocus, &r);
    if (lost) RaiseHeld(lost, KoPanelEvent::LostFocus, &rf);
    Into(c, [&](KoControlContainer* k) { k->OnMouseDown(&r); });
}

void KoControlContainer::OnMouseUp(KoMouseEventArgs* a) {
    Pass pass(*this);
    Held c;
    KoMouseEventArgs r;
    {
        Guard g(lock);
        KoControl* hit = HitChild(a->GetX(), a->GetY());
        if (!hit) return;
        c.Take(hit);
        MoveInto(hit, a, &r);
    }
    RaiseHeld(c, KoPanelEvent::MouseUp, &r);
    Into(c, [&](KoControlContainer* k) { k->OnMouseUp(&r); });
}

void KoControlContainer::OnMouseMove(KoMouseEventArgs* a) {
    Pass pass(*this);
    Held c, h;  // h: the child the pointer leaves
    KoMouseEventArgs r, rh;
    bool same;
    {
        Guard g(lock);
        KoControl* hit = HitChild(a->GetX(), a->GetY());
        same = hit == hovered;
        if (hit) {
            c.Take(hit);
            MoveInto(hit, a, &r);
        }
        if (hovered && !same) {
            h.Take(hovered);
            MoveInto(hovered, a, &rh);
        }
        hovered = hit;
    }
    if (c) {
        RaiseHeld(c, KoPanelEvent::MouseMove, &r);
        Into(c, [&](KoControlContainer* k) { k->OnMouseMove(&r); });
        if (same) return;
        // The new child hears of the enter before the old one of the leave.
        RaiseHeld(c, KoPanelEvent::MouseEnter, &r);
    }
    if (!h) return;
    RaiseHeld(h, KoPanelEvent::MouseLeave, &rh);
    Into(h, [&](KoControlContainer* k) { k->PassLeaveDown(&rh); });
}

void KoControlContainer::PassLeaveDown(KoMouseEventArgs* args) {
    Pass pass(*this);
    Held h;
    {
        Guard g(lock);
        h.Take(hovered);
        hovered = nullptr;
    }
    if (!h) return;
    RaiseHeld(h, KoPanelEvent::MouseLeave, args);
    Into(h, [&](KoControlContainer* k) { k->PassLeaveDown(args); });
}

void KoControlContainer::RouteFocused(KoPanelEvent event, KoEventArgs* args) {
    Pass pass(*this);
    Held f;
    {
        Guard g(lock);
        f.Take(focused);
    }
    if (!f) return;
    RaiseHeld(f, event, args);
    Into(f, [&](KoControlContainer* k) { k->RouteFocused(event, args); });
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

bool KoControlContainer::RaiseHeld(Held& held, KoPanelEvent event, KoEventArgs* args) {
    KoInt64 n;
    {
        Step step(held);
        if (!step) return false;
        RaiseHook(held.Get(), event, args);
    }
    {
        Step step(held);
        if (!step) return false;
        n = held.Get()->Callbacks(event)->Count();
    }
    // Newest first; entries a handler adds now are for the next event.
    for (KoInt64 i = n - 1; i >= 0; i--) {
        Step step(held);
        if (!step) return false;
        KoControl* c = held.Get();
        reinterpret_cast<KoEventHandler>(c->Callbacks(event)->GetElement(i))(c, args);
    }
    return true;
}

template <class F>
void KoControlContainer::Into(Held& held, F&& route) {
    Step step(held);
    if (!step) return;
    if (KoControlContainer* children = held.Get()->GetChildren()) route(children);
}

void KoControlContainer::Raise(KoControl* c, KoPanelEvent event, KoEventArgs* args) {
    RaiseHook(c, event, args);
    c->FireCallbacks(event, args);
}

void KoControlContainer::RaiseHook(KoControl* c, KoPanelEvent event, KoEventArgs* args) {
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
}
