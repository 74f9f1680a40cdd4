/*
 * Turns cursor offsets into steering and throttle values and passes them to the vehicle through
 * the road callbacks. MouseDown and MouseMove record where the control lies on the screen; Frame
 * needs that origin to measure the offset from the centre. Frame only changes the values, and the
 * next MouseMove while captured sends them.
 */
#include "console/vehicle/td7_mouse_steering.h"

#include <algorithm>
#include <cmath>

#include "console/gui/ko_cursor.h"
#include "console/vehicle/td7_rules.h"

TD7MouseSteering::TD7MouseSteering(Road road) : road(std::move(road)) {}

TD7MouseSteering::Command TD7MouseSteering::CommandOf(float s, float t) {
    Command c;
    c.direction =
        TD7Rules::SaturatedByte(static_cast<KoInt64>(std::trunc(s * DisplayPerDirection)));
    c.gear = t > 0 ? 1 : t < 0 ? -1 : 0;
    c.throttle = static_cast<KoInt32>(std::fabs(t));
    return c;
}

float TD7MouseSteering::Moved(float value, KoInt32 pixels) {
    return std::clamp(value + static_cast<float>(pixels) * Gain, -100.0f, 100.0f);
}

// In reverse the result is negative whichever pedal is larger: throttle 60 and brake 20 give -40,
// as do 20 and 60.
KoInt8 TD7MouseSteering::ThrottleOf(KoInt32 t, KoInt32 b, KoInt32 gear) {
    return TD7Rules::SaturatedByte(gear < 0 && b < t ? b - t : t - b);
}

void TD7MouseSteering::SetOrigin(KoInt32 x, KoInt32 y) {
    // The unsigned casts come before widening: a negative x would otherwise sign-extend over y's
    // half.
    origin = static_cast<KoUInt64>(static_cast<KoUInt32>(y)) << 32 | static_cast<KoUInt32>(x);
}

TD7MouseSteering::Origin TD7MouseSteering::GetOrigin() const {
    const KoUInt64 o = origin;
    return {static_cast<KoInt32>(static_cast<KoUInt32>(o)),
            static_cast<KoInt32>(static_cast<KoUInt32>(o >> 32))};
}

void TD7MouseSteering::Move(std::atomic<float>& value, KoInt32 pixels) {
    float now = value;
    // A failed exchange reloads now, so the next try starts from the other thread's value.
    while (!value.compare_exchange_weak(now, Moved(now, pixels))) {
    }
}

bool TD7MouseSteering::SetCapture(bool on) {
    if (captured.exchange(on) == on) return false;
    KoCursor::Show(!on);
    if (road.captureChanged) road.captureChanged(on);
    return true;
}

bool TD7MouseSteering::MouseDown(KoInt32 x, KoInt32 y, bool left, bool right) {
    if (right) {
        if (captured) {
            SetCapture(false);
        } else {
            KoInt32 cx = x, cy = y;
            KoCursor::GetPosition(&cx, &cy);
            SetOrigin(cx - x, cy - y);
            // The cursor is centred before the capture starts, or Frame could count the distance
            // from the press as steering.
            KoCursor::SetPosition(cx - x + CentreX, cy - y + CentreY);
            SetCapture(true);
        }
    }
    if (!left || !captured) return false;
    road.horn(true);
    return true;
}

void TD7MouseSteering::MouseUp(bool left) {
    if (!left && captured) road.horn(false);
}

void TD7MouseSteering::MouseMove(KoInt32 x, KoInt32 y) {
    KoInt32 cx = 0, cy = 0;
    if (KoCursor::GetPosition(&cx, &cy)) SetOrigin(cx - x, cy - y);
    if (captured) road.drive(CommandOf(steering, throttle));
}

void TD7MouseSteering::Frame() {
    if (!captured) return;
    KoInt32 cx = 0, cy = 0;
    if (!KoCursor::GetPosition(&cx, &cy)) return;
    const Origin o = GetOrigin();
    const KoInt32 centreX = o.x + CentreX, centreY = o.y + CentreY;
    Move(steering, cx - centreX);
    Move(throttle, centreY - cy);
    KoCursor::SetPosition(centreX, centreY);
}
