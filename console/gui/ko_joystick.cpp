/*
 * Turns polled controller state into events for a control. KoJoystick asks the current backend
 * afresh on each call, while KoJoystickObject runs two threads per controller: one compares
 * readings and fills three queues, the other empties them into the handler. Event objects
 * circulate: taken from the cache, filled, queued, delivered and given back. The thread flags and
 * the wake-up flag share stateLock and stateChanged; the queues and the cache have locks of their
 * own. The destructor ends both threads before it frees what they use.
 */
#include "console/gui/ko_joystick.h"

#include <chrono>
#include <string>
#include <vector>

#include "console/gui/ko_control.h"
#include "console/gui/ko_control_container.h"
#include "console/gui/ko_event_args.h"
#include "console/gui/ko_joystick_backend.h"
#include "console/gui/ko_panel.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/services/ko_thread.h"

using korva::gui::CurrentJoystickBackend;
using korva::gui::JoystickState;

const KoInt64 KoJoystick::Type = 0x0831223A;

namespace {

using Guard = KoLockGuard<KoCriticalSection>;
// The polling thread's wait for a device's next event, a slice of its loop.
constexpr KoInt32 PollSliceMs = 100;
// How often a controller that cannot be read is opened again.
constexpr KoInt32 ReopenMs = 100;

// The platform's X, Y, Z, R, U, V in the subsystem's order X, Y, Z, V, U, R.
void InSubsystemOrder(const KoInt32 axes[6], KoInt32 out[6]) {
    using namespace korva::gui;
    // Platform readings X=1, Y=2, Z=3, R=4, U=5, V=6 come out as 1, 2, 3, 6, 5, 4.
    out[0] = axes[AxisX];
    out[1] = axes[AxisY];
    out[2] = axes[AxisZ];
    out[3] = axes[AxisV];
    out[4] = axes[AxisU];
    out[5] = axes[AxisR];
}

// The values must already be in the subsystem's order, like the parameters. A null output is
// skipped, so a caller can ask for a single axis.
void Give(const KoInt32 values[6], KoInt32* x, KoInt32* y, KoInt32* z, KoInt32* v, KoInt32* u,
          KoInt32* r) {
    KoInt32* outs[6] = {x, y, z, v, u, r};
    for (int i = 0; i < 6; i++)
        if (outs[i]) *outs[i] = values[i];
}

// An empty name is blank too, as the loop finds nothing to reject.
bool IsBlank(const std::string& name) {
    for (char c : name)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f' && c != '\0')
            return false;
    return true;
}

}  // namespace

KoJoystick::KoJoystick(KoInt32 id) : id(id) {}
KoInt64 KoJoystick::GetType() const { return Type; }

KoInt32 KoJoystick::GetNumDevs() { return CurrentJoystickBackend()->GetNumDevs(); }

bool KoJoystick::GetName(KoInt32 id, KoString* name) {
    std::string text;
    if (!CurrentJoystickBackend()->GetName(id, &text)) return false;
    // With a null name the call only tests whether the controller's name can be read.
    if (name) {
        KoString* decoded = KoEncoding::GetString(KoEncodingType::UTF8, text.data(),
                                                  static_cast<KoInt64>(text.size()));
        name->Set(decoded);
        KoEncoding::Recycle(&decoded);
    }
    return true;
}

bool KoJoystick::GetMin(KoInt32* x, KoInt32* y, KoInt32* z, KoInt32* v, KoInt32* u, KoInt32* r) {
    // The name is read only to learn whether the controller answers; the range is the same
    // constant for all six axes.
    std::string name;
    if (!CurrentJoystickBackend()->GetName(id, &name)) return false;
    const KoInt32 low[6] = {korva::gui::AxisMinimum, korva::gui::AxisMinimum,
                            korva::gui::AxisMinimum, korva::gui::AxisMinimum,
                            korva::gui::AxisMinimum, korva::gui::AxisMinimum};
    Give(low, x, y, z, v, u, r);
    return true;
}

bool KoJoystick::GetMax(KoInt32* x, KoInt32* y, KoInt32* z, KoInt32* v, KoInt32* u, KoInt32* r) {
    std::string name;
    if (!CurrentJoystickBackend()->GetName(id, &name)) return false;
    const KoInt32 high[6] = {korva::gui::AxisMaximum, korva::gui::AxisMaximum,
                             korva::gui::AxisMaximum, korva::gui::AxisMaximum,
                             korva::gui::AxisMaximum, korva::gui::AxisMaximum};
    Give(high, x, y, z, v, u, r);
    return true;
}

bool KoJoystick::GetPosition(KoInt32* x, KoInt32* y, KoInt32* z, KoInt32* v, KoInt32* u, KoInt32* r,
                             KoUInt64* buttons) {
    // Each call opens a device of its own, so this works whether or not the polling thread runs.
    auto device = CurrentJoystickBackend()->Open(id);
    JoystickState state;
    if (!device || !device->Read(&state)) return false;
    KoInt32 ordered[6];
    InSubsystemOrder(state.axes, ordered);
    Give(ordered, x, y, z, v, u, r);
    if (buttons) *buttons = state.buttons;
    return true;
}

KoList<KoJoystickObject>* KoJoystick::Enumerate() {
    auto* list = new KoList<KoJoystickObject>();
    KoInt32 n = GetNumDevs();
    for (KoInt32 id = 0; id < n; id++) {
        std::string name;
        // Skipped ids leave gaps: when 0 and 2 have names and 1 is blank, the list holds ids 0 and
        // 2, so a place in the list is not an id.
        if (!CurrentJoystickBackend()->GetName(id, &name) || IsBlank(name)) continue;
        list->Push(new KoJoystickObject(id));
    }
    return list;
}

KoJoystickObject::KoJoystickObject(KoInt32 id)
    : id(id), joystick(new KoJoystick(id)), cache(new KoCache<KoJoystickEventArgs>(-1, -1)) {}

KoJoystickObject::~KoJoystickObject() {
    // The flag is set before the notification, so a thread that wakes finds it set. The running
    // flags of threads that were never started are false, and the wait then ends at once.
    stop = true;
    {
        std::unique_lock<std::mutex> g(stateLock);
        stateChanged.notify_all();
        stateChanged.wait(g, [this] { return !pollRunning && !dispatchRunning; });
    }
    // Leftover events go back while the cache still exists, because GiveBack puts them into it.
    for (KoContainer* queue : {&buttonDownQueue, &buttonUpQueue, &axisQueue})
        while (KoJoystickEventArgs* e = Take(*queue)) GiveBack(e);
    delete joystick;
    delete cache;
}

bool KoJoystickObject::GetPosition(KoInt32* x, KoInt32* y, KoInt32* z, KoInt32* v, KoInt32* u,
                                   KoInt32* r, KoUInt64* buttons) {
    return joystick->GetPosition(x, y, z, v, u, r, buttons);
}

// The dispatch thread keeps the handler pointer until it ends, so the control must outlive that
// thread. A later Start with another handler does not replace the first.
void KoJoystickObject::Start(KoControl* handler) {
    StartThread(&PollThread, handler, pollStarted);
    StartThread(&DispatchThread, handler, dispatchStarted);
}

void KoJoystickObject::StartThread(void (*thread)(void*, void*), KoControl* handler,
                                   bool& started) {
    {
        std::lock_guard<std::mutex> g(stateLock);
        if (started) return;
    }
    KoInt64 handle = KoThread::Create(thread, this, handler);
    if (!handle) return;  // no thread to wait for
    KoThread::Close(handle);
    // The thread says once that it has begun; a thread that has already ended said so too.
    std::unique_lock<std::mutex> g(stateLock);
    stateChanged.wait(g, [&started] { return started; });
}

void KoJoystickObject::Signal(bool& flag, bool value) {
    // Notified under the lock: once a thread has said it ended, the destructor may free
    // the condition at once.
    std::lock_guard<std::mutex> g(stateLock);
    flag = value;
    stateChanged.notify_all();
}

bool KoJoystickObject::Stopping() const { return stop || KoThread::IsThreadsAbort(); }

bool KoJoystickObject::WaitStop(KoInt32 ms) {
    korva::AbortListener abort(stateLock, stateChanged);
    std::unique_lock<std::mutex> g(stateLock);
    // A plain sleep would hold up the destructor for the whole time; this wait ends as soon as a
    // stop is notified.
    stateChanged.wait_for(g, std::chrono::milliseconds(ms), [this] { return Stopping(); });
    return Stopping();
}

void KoJoystickObject::Queue(KoContainer& queue, KoInt32 const position[6], KoUInt64 changed,
                             KoUInt64 buttons) {
    // The two locks are taken one after the other, never nested. Between them the event belongs to
    // this thread alone, and every field is written because a reused event may still hold old
    // values.
    KoJoystickEventArgs* e;
    {
        Guard g(cacheLock);
        e = cache->Out();
    }
    e->joystickId = id;
    e->changedButtons = changed;
    e->buttons = buttons;
    e->X = position[0];
    e->Y = position[1];
    e->Z = position[2];
    e->R = position[3];
    e->U = position[4];
    e->V = position[5];
    Guard g(queueLock);
    queue.EnQueue(e);
}

KoJoystickEventArgs* KoJoystickObject::Take(KoContainer& queue) {
    Guard g(queueLock);
    return static_cast<KoJoystickEventArgs*>(queue.DeQueue());
}

void KoJoystickObject::GiveBack(KoJoystickEventArgs* e) {
    Guard g(cacheLock);
    cache->In(&e);
}

void KoJoystickObject::PollThread(void* object, void*) {
    auto* self = static_cast<KoJoystickObject*>(object);
    // The running flag goes up before the started flag, so once Start has returned, the destructor
    // is sure to wait for this thread.
    self->Signal(self->pollRunning, true);
    self->Signal(self->pollStarted, true);
    auto device = CurrentJoystickBackend()->Open(self->id);
    JoystickState previous;
    // This reading is the baseline: buttons already held raise no press, and a change still
    // present after the pause below is reported then.
    if (device) device->Read(&previous);
    self->WaitStop(1000);
    while (!self->Stopping()) {
        if (!device) {
            // The controller is looked for again by its id: one unplugged and plugged back
            // comes under a new handle, and its first reading counts against the last one.
            if (self->WaitStop(ReopenMs)) break;
            device = CurrentJoystickBackend()->Open(self->id);
            continue;
        }
        // The wait is sliced so that the loop looks at the stop flag even when the device stays
        // quiet.
        device->Wait(PollSliceMs);
        JoystickState now = previous;
        // A handle whose controller went away fails for good: it is dropped, and the
        // previous values stay (no event).
        if (!device->Read(&now)) {
            device.reset();
            continue;
        }
        KoInt32 position[6];
        InSubsystemOrder(now.axes, position);
        bool queued = false;
        // Going from buttons 5 to 6 flips 3: bit 0 gives a release and bit 1 a press.
        KoUInt32 flipped = now.buttons ^ previous.buttons;
        for (int bit = 0; bit < 32; bit++) {
            KoUInt32 mask = 1u << bit;
            if (!(flipped & mask)) continue;
            // The bit's 32-bit value, sign-extended.
            auto changed = static_cast<KoUInt64>(static_cast<KoInt64>(static_cast<KoInt32>(mask)));
            // Bit 3 gives a changed value of 8, bit 31 gives 0xFFFFFFFF80000000. Events of one
            // reading all carry the same new button word and position.
            self->Queue((now.buttons & mask) ? self->buttonDownQueue : self->buttonUpQueue,
                        position, changed, now.buttons);
            queued = true;
        }
        previous.buttons = now.buttons;
        bool moved = false;
        for (int a = 0; a < 6; a++) moved |= now.axes[a] != previous.axes[a];
        if (moved) {
            // One event carries all six positions, however many axes moved.
            self->Queue(self->axisQueue, position, 0, now.buttons);
            for (int a = 0; a < 6; a++) previous.axes[a] = now.axes[a];
            queued = true;
        }
        if (queued) self->Signal(self->queuedEvents, true);
    }
    // The device is let go before the running flag falls. After that signal the destructor may
    // free the object, so nothing may touch self any more.
    device.reset();
    self->Signal(self->pollRunning, false);
}

void KoJoystickObject::DispatchThread(void* object, void* handler) {
    auto* self = static_cast<KoJoystickObject*>(object);
    auto* h = static_cast<KoControl*>(handler);
    self->Signal(self->dispatchRunning, true);
    self->Signal(self->dispatchStarted, true);
    auto deliver = [h](KoPanelEvent event, KoJoystickEventArgs* e) {
        // No lock of this object is held here, so a slow handler delays delivery but not polling.
        // The handler control is used again after this call and must still exist.
        KoControlContainer::Raise(h, event, e);
        KoControlContainer* children = h->GetChildren();
        if (!children) return;
        switch (event) {
            case KoPanelEvent::JoystickButtonDown:
                children->OnJoystickButtonDown(e);
                break;
            case KoPanelEvent::JoystickButtonUp:
                children->OnJoystickButtonUp(e);
                break;
            default:
                children->OnJoystickAxis(e);
                break;
        }
    };
    // The stop is looked at between events: what is left stays queued, and the
    // destructor gives it back.
    std::vector<KoJoystickEventArgs*> delivered;
    while (!self->Stopping()) {
        while (!self->Stopping()) {
            KoJoystickEventArgs* e = self->Take(self->buttonDownQueue);
            if (!e) break;
            deliver(KoPanelEvent::JoystickButtonDown, e);
            delivered.push_back(e);
        }
        while (!self->Stopping()) {
            KoJoystickEventArgs* e = self->Take(self->buttonUpQueue);
            if (!e) break;
            deliver(KoPanelEvent::JoystickButtonUp, e);
            delivered.push_back(e);
        }
        // The axis queue is emptied in one go; moves queued during delivery wait for the next
        // pass, behind new presses and releases.
        std::vector<KoJoystickEventArgs*> moves;
        {
            Guard g(self->queueLock);
            while (KoObject* e = self->axisQueue.DeQueue())
                moves.push_back(static_cast<KoJoystickEventArgs*>(e));
        }
        for (KoJoystickEventArgs* e : moves) {
            // These moves have left the queue, where the destructor would find them, so after a
            // stop they go undelivered but are still given back.
            if (!self->Stopping()) deliver(KoPanelEvent::JoystickAxis, e);
            delivered.push_back(e);
        }
        // From here the cache may hand the same objects out for new readings, so a handler must
        // not keep the pointer.
        for (KoJoystickEventArgs* e : delivered) self->GiveBack(e);
        bool idle = delivered.empty();
        delivered.clear();
        // Handlers take time and more may have been queued meanwhile, so the thread sleeps only
        // after a pass that found nothing.
        if (!idle) continue;
        korva::AbortListener abort(self->stateLock, self->stateChanged);
        std::unique_lock<std::mutex> g(self->stateLock);
        self->stateChanged.wait(g, [self] { return self->queuedEvents || self->Stopping(); });
        // Cleared before the queues are drained again. The polling thread queues first and signals
        // afterwards, so an event is either found by that drain or raises the flag anew.
        self->queuedEvents = false;
    }
    self->Signal(self->dispatchRunning, false);
}
