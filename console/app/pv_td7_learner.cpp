/*
 * Finds the joystick axis or button being moved by comparing live events with a snapshot. Reset
 * takes the snapshot, OnAxis widens each axis's range and votes on its direction, and OnButtons
 * keeps the newest button word. WidestAxis and ChangedButtons only read the result, so they can be
 * asked repeatedly while events go on. Reset has to run first, since ranges and votes build on
 * what it stores.
 */
#include "console/app/pv_td7_learner.h"

#include "console/gui/ko_event_args.h"
#include "console/gui/ko_joystick.h"

namespace {

constexpr KoWChar Letters[6] = {u'x', u'y', u'z', u'r', u'u', u'v'};

void Positions(const KoJoystickEventArgs& e, KoInt32 out[6]) {
    out[0] = e.X;
    out[1] = e.Y;
    out[2] = e.Z;
    out[3] = e.R;
    out[4] = e.U;
    out[5] = e.V;
}

}  // namespace

PV_TD7Learner::PV_TD7Learner(KoList<KoJoystickObject>* joysticks) : joysticks(joysticks) {}

// Takes no lock: OnAxis and OnButtons call it with the mutex already held, and one thread cannot
// lock a std::mutex twice.
KoJoystickObject* PV_TD7Learner::Find(KoInt32 id) {
    if (!joysticks) return nullptr;
    for (KoJoystickObject* j = joysticks->GetFirst(); j; j = KoList<KoJoystickObject>::GetNext(j))
        if (j->GetId() == id) return j;
    return nullptr;
}

void PV_TD7Learner::Reset() {
    if (!joysticks) return;
    std::lock_guard<std::mutex> g(lock);
    for (KoJoystickObject* j = joysticks->GetFirst(); j; j = KoList<KoJoystickObject>::GetNext(j)) {
        KoInt32 p[6] = {};
        KoUInt64 buttons = 0;
        // The toolkit passes R, U, V as the platform's V, U, R: the same order as events.
        j->GetPosition(&p[0], &p[1], &p[2], &p[3], &p[4], &p[5], &buttons);
        // Both ends start at the present reading, so an axis at rest has travel 0 wherever it
        // stands.
        for (int i = 0; i < 6; i++) j->learn[i] = KoJoystickAxisLearn{p[i], p[i], 0, 0, 0};
        j->learnStartButtons = j->learnLatestButtons = buttons;
    }
}

void PV_TD7Learner::OnAxis(const KoJoystickEventArgs& e) {
    std::lock_guard<std::mutex> g(lock);
    KoJoystickObject* j = Find(e.joystickId);
    if (!j) return;
    KoInt32 p[6];
    Positions(e, p);
    for (int i = 0; i < 6; i++) {
        KoJoystickAxisLearn& a = j->learn[i];
        if (p[i] < a.minimum) {
            a.minimum = p[i];
            if (!a.decided) {
                // The counter is tested before it changes: 21 new minima in a row take it from 0
                // to -21 and the 22nd decides. The direction then stays fixed until Reset, while
                // the range keeps growing.
                if (a.counter < -Decisive)
                    a.decided = 1, a.inverted = 1;
                else
                    a.counter--;
            }
        }
        if (p[i] > a.maximum) {
            a.maximum = p[i];
            if (!a.decided) {
                if (a.counter > Decisive)
                    a.decided = 1, a.inverted = 0;
                else
                    a.counter++;
            }
        }
    }
}

void PV_TD7Learner::OnButtons(const KoJoystickEventArgs& e) {
    std::lock_guard<std::mutex> g(lock);
    if (KoJoystickObject* j = Find(e.joystickId)) j->learnLatestButtons = e.buttons;
}

PV_TD7Learner::Axis PV_TD7Learner::WidestAxis() {
    Axis best;
    if (!joysticks) return best;
    std::lock_guard<std::mutex> g(lock);
    for (KoJoystickObject* j = joysticks->GetFirst(); j; j = KoList<KoJoystickObject>::GetNext(j)) {
        for (int i = 0; i < 6; i++) {
            const KoJoystickAxisLearn& a = j->learn[i];
            // Widened before subtracting, as the span of two 32-bit positions may not fit in 32
            // bits.
            KoInt64 travel = static_cast<KoInt64>(a.maximum) - a.minimum;
            if (travel <= best.travel) continue;
            best = Axis{j->GetId(), Letters[i], a.minimum, a.maximum, a.inverted != 0, travel};
        }
    }
    return best;
}

// XOR also reports a button held at the reset and since released: 0101 then 0100 gives 0001. One
// pressed and let go again leaves no trace.
PV_TD7Learner::Buttons PV_TD7Learner::ChangedButtons() {
    Buttons changed;
    if (!joysticks) return changed;
    std::lock_guard<std::mutex> g(lock);
    for (KoJoystickObject* j = joysticks->GetFirst(); j; j = KoList<KoJoystickObject>::GetNext(j))
        if (j->learnLatestButtons != j->learnStartButtons)
            changed = Buttons{j->GetId(),
                              static_cast<KoInt64>(j->learnLatestButtons ^ j->learnStartButtons)};
    return changed;
}
