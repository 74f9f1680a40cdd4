#pragma once
// The console program's configuration, "PV-TD7.config" beside the program (the settings
// format: key, value, ";" and CR LF per record, UTF-8): which joystick axes and buttons drive
// the vehicle, the computer shutdown button and the HTTP API. Every key ends in the fullwidth
// colon U+FF1A, and the Italian key texts are what existing files hold.
//
// Reading takes the 29 keys in their order and writes a missing key's default first.
// Values are read strictly:
// - flags: on when the trimmed value is exactly "si";
// - integers: the trimmed value must be a decimal integer ("-" allowed) within 32 bits; the
//   port and the shutdown mask within 0..65535; anything else gives the key's fallback (-1
//   for joystick ids and button masks, 0 for axis ranges, the port and the shutdown mask);
// - axis letters: the value's first character; only the lower-case x, y, z, r, u, v select
//   an axis, and an empty value is written back empty.
// After learning, the 21 mapping keys are written back (flags as "si" or "no", a button mask
// that is not set as the empty value).

#include <functional>

#include "korva/core/ko_types.h"

class KoException;
class KoJoystickEventArgs;
class KoSettingsAdapter;

// One joystick axis mapped to a control.
struct PV_TD7Axis {
    KoInt32 joystick = 0;  // the joystick id; -1 none
    KoWChar letter = u'x';
    KoInt32 minimum = 0;
    KoInt32 maximum = 65535;
    bool inverted = false;

    // The event's position on the configured axis (R, U and V as the toolkit places them);
    // 0 for a letter that selects no axis.
    KoInt32 Position(const KoJoystickEventArgs& e) const;
    // The position as a fraction of the range: false for an empty range. Positions are
    // compared unsigned and held to the range; a range given upside down (minimum above
    // maximum) still gives a fraction within 0..1.
    bool Fraction(KoInt32 position, float* out) const;
    // Steering -39..39 (0 for an empty range), negated when inverted.
    float Steering(KoInt32 position) const;
    // A pedal 0..100 (0 for an empty range), 100 - value when inverted.
    KoInt32 Pedal(KoInt32 position) const;
};

struct PV_TD7Config {
    bool joystickControl = true;                     // "VOLANTE ATTIVATO："
    PV_TD7Axis steering{0, u'x', 0, 65535, false};   // "STERZO …"
    PV_TD7Axis throttle{0, u'z', 0, 32767, true};    // "ACCELERATORE …"
    PV_TD7Axis brake{0, u'z', 32768, 65535, false};  // "FRENO …"
    KoInt32 gearJoystick = 0;                        // "CAMBIO DISPOSITIVO ID："
    bool sequential = false;                         // "SEQUENZIALE MINIMO："
    KoInt32 gearUpMask = -1;                         // "AUMENTA LA MARCIA："
    KoInt32 gearDownMask = -1;                       // "SCALA LA MARCIA："
    KoInt32 firstGearMask = -1;                      // "PRIMA MARCIA："
    KoInt32 reverseMask = -1;                        // "RETRO MARCIA："
    KoInt32 panelJoystick = 0;                       // "PANNELLO DI CONTROLLO DISPOSITIVO ID："
    KoInt32 headLampMask = -1;                       // "LUCI："
    KoInt32 markerLightMask = -1;                    // "POSIZIONE："
    KoInt32 hornMask = -1;                           // "CLACSON："
    KoUInt16 shutdownMask = 0;                       // "SPEGNERE IL COMPUTER："; 0 none
    bool hostOn = false;                             // "HOST ATTIVATO："
    KoUInt16 hostPort = 8080;                        // "PORTA HOST："
    bool hostPortRefused = false;  // its value was not a port: hostPort is the fallback 0

    static constexpr KoInt32 KeyCount = 29;
    static constexpr KoInt32 LearntKeyCount = 21;

    // Reads every key, writing missing defaults into the settings. A write that fails (the
    // file cannot be saved) goes to failed (the first one only) and reading goes on: the
    // values stay in memory.
    void Read(KoSettingsAdapter* settings, const std::function<void(KoException*)>& failed);
    // Writes the 21 learnt keys; throws what saving throws (the values stay in memory).
    void WriteLearnt(KoSettingsAdapter* settings) const;

    // A button mask matches the one changed bit when (changed AND mask) equals mask: a mask
    // of 0 matches every button, -1 (not set) none.
    static bool Matches(KoUInt64 changed, KoInt32 mask);
    // The value rules, for tests and the fuzzer.
    static bool ParseInteger(const KoWChar* text, KoInt64 length, KoInt64 lo, KoInt64 hi,
                             KoInt64* out);
};
