/*
 * Answers the recorder's queries by passing them to KoJoystick; each position is read through a
 * KoJoystick made for that one call, with null as its last argument.
 */
#include "console/gui/ko_joystick_sampling_source.h"

#include "console/gui/ko_joystick.h"

KoInt32 KoJoystickSamplingSource::GetNumDevs() { return KoJoystick::GetNumDevs(); }

bool KoJoystickSamplingSource::GetName(KoInt32 id, KoString* name) {
    return KoJoystick::GetName(id, name);
}

bool KoJoystickSamplingSource::GetPosition(KoInt32 id, KoInt32* x, KoInt32* y, KoInt32* z,
                                           KoInt32* v, KoInt32* u, KoInt32* r) {
    KoJoystick joystick(id);
    return joystick.GetPosition(x, y, z, v, u, r, nullptr);
}
