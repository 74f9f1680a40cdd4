/*
 * Keeps the process's one joystick source in an atomic pointer, null until installed.
 */
#include "kivra/recorder/ko_joystick_source.h"

#include <atomic>

namespace {
std::atomic<KoJoystickSource*> installed{nullptr};
}

void KoJoystickSource::Install(KoJoystickSource* source) { installed = source; }
KoJoystickSource* KoJoystickSource::Current() { return installed; }
