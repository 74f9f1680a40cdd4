#pragma once
// Toolkit-internal: game controllers through the Linux joystick interface, the devices
// /dev/input/js0 to js15 (controller id n is jsn). The driver reports each axis from
// -32767 to 32767 and each button as pressed or not; here the axes become 0..65535 and
// the platform's six axes are taken from the device's axis map:
//   X = ABS_X, Y = ABS_Y, Z = ABS_Z (else ABS_THROTTLE), R = ABS_RZ (else ABS_RUDDER),
//   U = ABS_RX, V = ABS_RY.
// An axis the device lacks stays at the centre, 32767. Button n of the driver is bit n of
// the button word (buttons beyond 32 are not reported); a point-of-view hat (ABS_HAT0X,
// ABS_HAT0Y) is neither an axis nor a button here.

#include "console/gui/ko_joystick_backend.h"

namespace korva::gui {

class LinuxJoystickBackend final : public JoystickBackend {
public:
    KoInt32 GetNumDevs() override { return 16; }
    bool GetName(KoInt32 id, std::string* name) override;
    std::unique_ptr<JoystickDevice> Open(KoInt32 id) override;
};

// A driver position (-32767..32767; -32768 is taken as -32767) as 0..65535.
KoInt32 LinuxAxisValue(KoInt32 value);
// The platform axis (JoystickAxis) that an input-event axis code stands for on a device
// whose axis map holds `codes`; -1 for none.
KoInt32 LinuxAxisSlot(KoUInt8 code, const KoUInt8* codes, KoInt32 count);

}  // namespace korva::gui
