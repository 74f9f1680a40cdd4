#pragma once
// Where the signal recorder reads its game controllers. The framework links no window or
// joystick toolkit: a host installs a source once, typically the toolkit's joysticks seen
// through this interface (they offer exactly these three operations), and tests install
// one they drive themselves. Without a source there is no controller.

#include "kivra/kivra_api.h"
#include "korva/core/ko_types.h"

class KoString;

class KIVRA_API KoJoystickSource {
public:
    virtual ~KoJoystickSource() = default;
    // Controller ids run from 0 to this - 1.
    virtual KoInt32 GetNumDevs() = 0;
    // The product name into name; false when the controller cannot be asked.
    virtual bool GetName(KoInt32 id, KoString* name) = 0;
    // One reading of the X, Y, Z, V, U and R positions (0 to 65535); false, with the
    // outputs untouched, when the controller cannot be read.
    virtual bool GetPosition(KoInt32 id, KoInt32* x, KoInt32* y, KoInt32* z, KoInt32* v, KoInt32* u,
                             KoInt32* r) = 0;

    // The process's source; null removes it. The caller keeps it alive while installed.
    static void Install(KoJoystickSource* source);
    static KoJoystickSource* Current();
};
