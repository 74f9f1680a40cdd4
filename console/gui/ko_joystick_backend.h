#pragma once
// Toolkit-internal: the narrow interface between KoJoystick and one game-controller
// interface (linux/: the Linux joystick devices; scripted/: controllers that tests drive),
// and the one place that chooses between them.

#include <memory>
#include <string>

#include "korva/core/ko_types.h"

namespace korva::gui {

// The platform's six axes in its own order; positions run from 0 to 65535. Button i of
// the device is bit i of the word (at most 32 buttons).
enum JoystickAxis { AxisX, AxisY, AxisZ, AxisR, AxisU, AxisV, AxisCount };
constexpr KoInt32 AxisMinimum = 0;
constexpr KoInt32 AxisMaximum = 65535;

struct JoystickState {
    KoInt32 axes[AxisCount] = {};
    KoUInt32 buttons = 0;
};

// One opened controller. Read and Wait are called by one thread at a time.
class JoystickDevice {
public:
    virtual ~JoystickDevice() = default;
    // Takes in everything the controller reported since the last call and gives the state
    // now; false, with the state untouched, when it cannot be read.
    virtual bool Read(JoystickState* state) = 0;
    // Returns when the controller has reported something, or after timeoutMs.
    virtual void Wait(KoInt32 timeoutMs) = 0;
};

class JoystickBackend {
public:
    virtual ~JoystickBackend() = default;
    virtual KoInt32 GetNumDevs() = 0;  // controller ids run from 0 to this - 1
    // The product name (UTF-8); false when the controller cannot be asked.
    virtual bool GetName(KoInt32 id, std::string* name) = 0;
    // Null when the controller cannot be opened.
    virtual std::unique_ptr<JoystickDevice> Open(KoInt32 id) = 0;
};

// The backend installed for tests, otherwise the Linux joystick devices.
JoystickBackend* CurrentJoystickBackend();
// Null puts the Linux devices back. The caller keeps the backend alive while installed.
void InstallJoystickBackend(JoystickBackend* backend);

}  // namespace korva::gui
