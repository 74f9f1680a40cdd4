// "PV-TD7.config" from outside (a hand-edited file): reading any text never throws, gives
// values in their ranges and adds the missing keys; the learnt keys written back read back
// as the same mapping (in a text whose lines end in CR LF, as the program writes them).
//
// Input: the file's bytes.

#include <cstddef>
#include <cstdint>

#include "console/app/pv_td7_config.h"
#include "fuzz/fuzz_common.h"
#include "korva/services/ko_settings_adapter.h"

namespace {

KoWChar Axis(KoWChar letter) {
    for (KoWChar c : {u'x', u'y', u'z', u'r', u'u', u'v'})
        if (letter == c) return c;
    return 0;
}

bool SameAxis(const PV_TD7Axis& a, const PV_TD7Axis& b) {
    return a.joystick == b.joystick && Axis(a.letter) == Axis(b.letter) && a.minimum == b.minimum &&
           a.maximum == b.maximum && a.inverted == b.inverted;
}

// An LF alone does not end a value, so text with bare line feeds can hold one key's record
// inside another key's value; writing the outer key then replaces the inner record too.
bool HasBareLineFeed(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; i++)
        if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::StartLibrary();
    KoSettingsAdapter settings(data, static_cast<KoInt64>(size));
    PV_TD7Config c;
    c.Read(&settings, [](KoException*) { FUZZ_CHECK(false); });  // memory only: no saving
    for (const char16_t* key : {u"VOLANTE ATTIVATO\uff1a", u"STERZO ASSE\uff1a",
                                u"PORTA HOST\uff1a", u"SPEGNERE IL COMPUTER\uff1a"})
        FUZZ_CHECK(settings.IsKeyExists(key));
    for (KoInt32 p : {0, 1, 32767, 32768, 65535}) {
        for (const PV_TD7Axis* a : {&c.steering, &c.throttle, &c.brake}) {
            float s = a->Steering(p);
            FUZZ_CHECK(s >= -39.0f && s <= 39.0f);
            KoInt32 pedal = a->Pedal(p);
            FUZZ_CHECK(pedal >= 0 && pedal <= 100);
        }
    }
    if (HasBareLineFeed(data, size)) return 0;
    try {
        c.WriteLearnt(&settings);
    } catch (KoException* e) {
        // A key the text already holds in another form (";" in its value) may refuse.
        fuzz::Drop(e);
        return 0;
    }
    PV_TD7Config again;
    again.Read(&settings, [](KoException*) { FUZZ_CHECK(false); });
    FUZZ_CHECK(SameAxis(c.steering, again.steering));
    FUZZ_CHECK(SameAxis(c.throttle, again.throttle));
    FUZZ_CHECK(SameAxis(c.brake, again.brake));
    FUZZ_CHECK(c.joystickControl == again.joystickControl);
    FUZZ_CHECK(c.sequential == again.sequential);
    FUZZ_CHECK(c.gearJoystick == again.gearJoystick);
    FUZZ_CHECK(c.gearUpMask == again.gearUpMask);
    FUZZ_CHECK(c.gearDownMask == again.gearDownMask);
    FUZZ_CHECK(c.panelJoystick == again.panelJoystick);
    return 0;
}
