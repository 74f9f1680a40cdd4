#pragma once
// The toolkit's game controllers as the signal recorder's joystick source: a host that
// carries the toolkit installs one (KoJoystickSource::Install) and the recorder samples
// whatever joystick backend is in use, the Linux devices or the scripted ones of tests.

#include "kivra/recorder/ko_joystick_source.h"

class KoJoystickSamplingSource final : public KoJoystickSource {
public:
    KoInt32 GetNumDevs() override;
    bool GetName(KoInt32 id, KoString* name) override;
    bool GetPosition(KoInt32 id, KoInt32* x, KoInt32* y, KoInt32* z, KoInt32* v, KoInt32* u,
                     KoInt32* r) override;
};
