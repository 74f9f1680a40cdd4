// The one place that chooses the game-controller interface.

#include "console/gui/ko_joystick_backend.h"

#include <atomic>

#include "console/gui/linux/ko_linux_joystick_backend.h"

namespace korva::gui {

namespace {
std::atomic<JoystickBackend*> installed{nullptr};
}

JoystickBackend* CurrentJoystickBackend() {
    if (JoystickBackend* b = installed.load()) return b;
    static LinuxJoystickBackend linuxDevices;
    return &linuxDevices;
}

void InstallJoystickBackend(JoystickBackend* backend) { installed = backend; }

}  // namespace korva::gui
