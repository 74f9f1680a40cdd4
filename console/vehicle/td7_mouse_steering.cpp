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

KoInt8 TD7MouseSteering::ThrottleOf(KoInt32 t, KoInt32 b, KoInt32 gear) {
    return TD7Rules::SaturatedByte(gear < 0 && b < t ? b - t : t - b);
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
            originX = cx - x;
            originY = cy - y;
            KoCursor::SetPosition(originX + CentreX, originY + CentreY);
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
    if (KoCursor::GetPosition(&cx, &cy)) {
        originX = cx - x;
        originY = cy - y;
    }
    if (captured) road.drive(CommandOf(steering, throttle));
}

void TD7MouseSteering::Frame() {
    if (!captured) return;
    KoInt32 cx = 0, cy = 0;
    if (!KoCursor::GetPosition(&cx, &cy)) return;
    const KoInt32 centreX = originX + CentreX, centreY = originY + CentreY;
    steering = Moved(steering, cx - centreX);
    throttle = Moved(throttle, centreY - cy);
    KoCursor::SetPosition(centreX, centreY);
}
