// The one place that chooses the game-controller interface.

#include "console/gui/ko_joystick_backend.h"

#include <atomic>

#include "console/gui/linux/ko_linux_joystick_backend.h"
#include "korva/os/os_fork.h"

namespace korva::gui {

namespace {
std::atomic<JoystickBackend*> installed{nullptr};
// Made at compile time, so no guard that a fork could leave held; never destroyed, as a
// thread may still read a controller while the process ends.
constinit korva::os::Lasting<LinuxJoystickBackend> linuxDevices;
}  // namespace

JoystickBackend* CurrentJoystickBackend() {
    if (JoystickBackend* b = installed.load()) return b;
    return &*linuxDevices;
}

void InstallJoystickBackend(JoystickBackend* backend) { installed = backend; }

}  // namespace korva::gui
