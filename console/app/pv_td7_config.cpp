/*
 * Moves the program's settings between a KoSettingsAdapter and PV_TD7Config, and scales raw
 * joystick positions to steering and pedal values. Read goes through Reader, which stores defaults
 * for missing keys and replaces unusable text field by field; WriteLearnt goes through Writer.
 * Both use the same key table, so what one writes the other finds again. PV_TD7Axis::Position
 * picks an axis value from an event, and Steering and Pedal scale such a value through Fraction.
 */
#include "console/app/pv_td7_config.h"

#include <algorithm>

#include "console/gui/ko_event_args.h"
#include "korva/core/ko_convert.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/services/ko_settings_adapter.h"

namespace {

// The keys and their defaults, byte for byte as existing files hold them, in reading order.
namespace key {
// The full-width colon is part of each key. With an ASCII colon the key would no longer match
// existing files, and Reader would add it anew with its default.
constexpr const KoWChar* JoystickOn = u"VOLANTE ATTIVATO：";
constexpr const KoWChar* SteeringId = u"STERZO DISPOSITIVO ID：";
constexpr const KoWChar* SteeringAxis = u"STERZO ASSE：";
constexpr const KoWChar* SteeringMin = u"STERZO VALORE MINIMO：";
constexpr const KoWChar* SteeringMax = u"STERZO VALORE MASSIMO：";
constexpr const KoWChar* SteeringInvert = u"STERZO INVERTI：";
constexpr const KoWChar* ThrottleId = u"ACCELERATORE DISPOSITIVO ID：";
constexpr const KoWChar* ThrottleAxis = u"ACCELERATORE ASSE：";
constexpr const KoWChar* ThrottleMin = u"ACCELERATORE VALORE MINIMO：";
constexpr const KoWChar* ThrottleMax = u"ACCELERATORE VALORE MASSIMO：";
constexpr const KoWChar* ThrottleInvert = u"ACCELERATORE INVERTI：";
constexpr const KoWChar* BrakeId = u"FRENO DISPOSITIVO ID：";
constexpr const KoWChar* BrakeAxis = u"FRENO ASSE：";
constexpr const KoWChar* BrakeMin = u"FRENO VALORE MINIMO：";
constexpr const KoWChar* BrakeMax = u"FRENO VALORE MASSIMO：";
constexpr const KoWChar* BrakeInvert = u"FRENO INVERTI：";
constexpr const KoWChar* GearId = u"CAMBIO DISPOSITIVO ID：";
// In spite of its wording this key holds a si/no flag, not a minimum.
constexpr const KoWChar* Sequential = u"SEQUENZIALE MINIMO：";
constexpr const KoWChar* GearUp = u"AUMENTA LA MARCIA：";
constexpr const KoWChar* GearDown = u"SCALA LA MARCIA：";
constexpr const KoWChar* FirstGear = u"PRIMA MARCIA：";
constexpr const KoWChar* Reverse = u"RETRO MARCIA：";
constexpr const KoWChar* PanelId = u"PANNELLO DI CONTROLLO DISPOSITIVO ID：";
constexpr const KoWChar* HeadLamps = u"LUCI：";
constexpr const KoWChar* MarkerLight = u"POSIZIONE：";
constexpr const KoWChar* Horn = u"CLACSON：";
constexpr const KoWChar* Shutdown = u"SPEGNERE IL COMPUTER：";
constexpr const KoWChar* HostOn = u"HOST ATTIVATO：";
constexpr const KoWChar* HostPort = u"PORTA HOST：";
}  // namespace key

constexpr KoInt64 Int32Min = -2147483648LL, Int32Max = 2147483647LL;

bool IsBlank(KoWChar c) { return c == u' ' || c == u'\t'; }

// Reads one key, writing its default first when it is missing.
class Reader {
public:
    Reader(KoSettingsAdapter* settings, const std::function<void(KoException*)>& failed)
        : settings(settings), failed(failed) {}

    // Returns the address of the one text member, so each call overwrites the result of the one
    // before; a caller must finish with it before asking for the next key.
    KoString* Value(const KoWChar* name, const KoWChar* fallback) {
        KoString k(name);
        if (!settings->IsKeyExists(&k)) {
            KoString v(fallback);
            try {
                settings->SetValue(&k, &v);
            } catch (KoException* e) {
                // The value is in memory; only the file did not take it.
                if (!reported && failed) failed(e);
                // Set at the first failure, so a file that refuses every write is reported once
                // per Reader and not once per missing key.
                reported = true;
                KoExceptionFactory::Recycle(&e);
            }
        }
        KoString* value = settings->GetValue(&k);
        // The text has to be taken over before Recycle gives the adapter's string back.
        text.Set(value);
        KoSettingsAdapter::Recycle(&value);
        return &text;
    }
    bool Flag(const KoWChar* name, const KoWChar* fallback) {
        KoString* v = Value(name, fallback);
        v->TrimThis();
        // Anything but "si" counts as off, an empty value included.
        return v->Equals(u"si");
    }
    // False, n untouched, when the value is not an integer within lo..hi.
    bool Parsed(const KoWChar* name, const KoWChar* fallback, KoInt64 lo, KoInt64 hi, KoInt64* n) {
        KoString* v = Value(name, fallback);
        return PV_TD7Config::ParseInteger(v->GetPointer(), v->GetLength(), lo, hi, n);
    }
    // fallback and failure serve different cases: fallback is the text stored for a missing key,
    // failure the number used when the text present does not parse. A missing joystick id thus
    // reads as 0, but "abc" as -1.
    KoInt64 Integer(const KoWChar* name, const KoWChar* fallback, KoInt64 lo, KoInt64 hi,
                    KoInt64 failure) {
        KoInt64 n;
        return Parsed(name, fallback, lo, hi, &n) ? n : failure;
    }
    KoInt32 Int32(const KoWChar* name, const KoWChar* fallback, KoInt32 failure) {
        return static_cast<KoInt32>(Integer(name, fallback, Int32Min, Int32Max, failure));
    }
    // Takes the first character untrimmed, or 0 for an empty value. Position knows only lower-case
    // letters, so the case matters.
    KoWChar Letter(const KoWChar* name, const KoWChar* fallback) {
        KoString* v = Value(name, fallback);
        return v->GetLength() > 0 ? v->CharAt(0) : 0;
    }
    void Axis(PV_TD7Axis& a, const KoWChar* id, const KoWChar* letter, const KoWChar* min,
              const KoWChar* max, const KoWChar* invert, const KoWChar* defaultLetter,
              const KoWChar* defaultMin, const KoWChar* defaultMax, const KoWChar* defaultInvert) {
        a.joystick = Int32(id, u"0", -1);
        a.letter = Letter(letter, defaultLetter);
        // If neither limit can be read both become 0, a range that Fraction refuses, and the axis
        // then gives 0.
        a.minimum = Int32(min, defaultMin, 0);
        a.maximum = Int32(max, defaultMax, 0);
        a.inverted = Flag(invert, defaultInvert);
    }

private:
    KoSettingsAdapter* settings;
    // Held by reference, so the callback must outlive the Reader; in Read it does, since the
    // Reader is a local there.
    const std::function<void(KoException*)>& failed;
    KoString text;
    bool reported = false;
};

// Catches nothing, unlike Reader: an exception from SetValue leaves WriteLearnt and reaches its
// caller, with the remaining keys not yet written.
class Writer {
public:
    explicit Writer(KoSettingsAdapter* settings) : settings(settings) {}
    void Text(const KoWChar* name, const KoWChar* value) {
        KoString k(name), v(value);
        settings->SetValue(&k, &v);
    }
    void Flag(const KoWChar* name, bool on) { Text(name, on ? u"si" : u"no"); }
    void Integer(const KoWChar* name, KoInt64 value) {
        KoString k(name), v;
        v.Append(value);
        settings->SetValue(&k, &v);
    }
    // A mask that is not set goes back as the empty value it was read from.
    void Mask(const KoWChar* name, KoInt32 mask) {
        if (mask == -1)
            Text(name, u"");
        else
            Integer(name, mask);
    }
    // A letter that would end the record (read from a hand-edited file) goes back empty.
    void Letter(const KoWChar* name, KoWChar letter) {
        bool ends = letter == u';' || letter == u'\r' || letter == u'\n';
        // A letter of 0, which Reader::Letter gives for an empty value, makes this an empty
        // string, so it is written back as it was read.
        KoWChar text[2] = {ends ? KoWChar(0) : letter, 0};
        Text(name, text);
    }
    void Axis(const PV_TD7Axis& a, const KoWChar* id, const KoWChar* letter, const KoWChar* min,
              const KoWChar* max, const KoWChar* invert) {
        Integer(id, a.joystick);
        Letter(letter, a.letter);
        Integer(min, a.minimum);
        Integer(max, a.maximum);
        Flag(invert, a.inverted);
    }

private:
    KoSettingsAdapter* settings;
};

}  // namespace

// Skips spaces and tabs at both ends and writes *out only on success. Blank text, text that is not
// a number and numbers outside lo..hi return false.
bool PV_TD7Config::ParseInteger(const KoWChar* text, KoInt64 length, KoInt64 lo, KoInt64 hi,
                                KoInt64* out) {
    if (!text) return false;
    KoInt64 begin = 0, end = length;
    while (begin < end && IsBlank(text[begin])) begin++;
    while (end > begin && IsBlank(text[end - 1])) end--;
    KoInt64 n;
    // The length is passed in bytes, two per character: "8080" gives 8.
    if (end == begin || !KoConvert::TryStringToInt64(text + begin, (end - begin) * 2, &n))
        return false;
    // Checked at 64 bits, before a caller narrows the value: a port of 70000 is refused here
    // instead of turning into 4464.
    if (n < lo || n > hi) return false;
    *out = n;
    return true;
}

// True when all bits of the mask are in changed: mask 6 matches 7 but not 4. An unset mask, -1,
// widens to 64 set bits and so matches only if every bit changed. A mask of 0 matches anything, so
// a caller that means "none" by it has to test for that first.
bool PV_TD7Config::Matches(KoUInt64 changed, KoInt32 mask) {
    auto m = static_cast<KoUInt64>(static_cast<KoInt64>(mask));
    return (changed & m) == m;
}

// The order of the calls is also the order in which missing keys are added to the settings.
void PV_TD7Config::Read(KoSettingsAdapter* settings,
                        const std::function<void(KoException*)>& failed) {
    Reader r(settings, failed);
    joystickControl = r.Flag(key::JoystickOn, u"si");
    r.Axis(steering, key::SteeringId, key::SteeringAxis, key::SteeringMin, key::SteeringMax,
           key::SteeringInvert, u"x", u"0", u"65535", u"no");
    // By default throttle and brake share the z axis, split in the middle. At 0 the inverted
    // throttle gives 100 and the brake 0; at 65535 the throttle is held to 32767 and gives 0,
    // while the brake gives 100.
    r.Axis(throttle, key::ThrottleId, key::ThrottleAxis, key::ThrottleMin, key::ThrottleMax,
           key::ThrottleInvert, u"z", u"0", u"32767", u"si");
    r.Axis(brake, key::BrakeId, key::BrakeAxis, key::BrakeMin, key::BrakeMax, key::BrakeInvert,
           u"z", u"32768", u"65535", u"no");
    gearJoystick = r.Int32(key::GearId, u"0", -1);
    sequential = r.Flag(key::Sequential, u"no");
    gearUpMask = r.Int32(key::GearUp, u"", -1);
    gearDownMask = r.Int32(key::GearDown, u"", -1);
    firstGearMask = r.Int32(key::FirstGear, u"", -1);
    reverseMask = r.Int32(key::Reverse, u"", -1);
    panelJoystick = r.Int32(key::PanelId, u"0", -1);
    headLampMask = r.Int32(key::HeadLamps, u"", -1);
    markerLightMask = r.Int32(key::MarkerLight, u"", -1);
    hornMask = r.Int32(key::Horn, u"", -1);
    // Failure is 0 here and not -1, which the cast would turn into 65535, a mask of all sixteen
    // bits.
    shutdownMask = static_cast<KoUInt16>(r.Integer(key::Shutdown, u"", 0, 65535, 0));
    hostOn = r.Flag(key::HostOn, u"no");
    KoInt64 port = 0;
    // Refused text leaves port at 0. A written 0 is accepted, so only hostPortRefused tells the
    // two apart.
    hostPortRefused = !r.Parsed(key::HostPort, u"8080", 0, 65535, &port);
    hostPort = static_cast<KoUInt16>(port);
}

// Leaves out the first-gear, reverse, lamp, horn, shutdown and host keys, so storing a learnt
// mapping does not touch their text.
void PV_TD7Config::WriteLearnt(KoSettingsAdapter* settings) const {
    Writer w(settings);
    w.Flag(key::JoystickOn, joystickControl);
    w.Axis(steering, key::SteeringId, key::SteeringAxis, key::SteeringMin, key::SteeringMax,
           key::SteeringInvert);
    w.Axis(throttle, key::ThrottleId, key::ThrottleAxis, key::ThrottleMin, key::ThrottleMax,
           key::ThrottleInvert);
    w.Axis(brake, key::BrakeId, key::BrakeAxis, key::BrakeMin, key::BrakeMax, key::BrakeInvert);
    w.Integer(key::GearId, gearJoystick);
    w.Flag(key::Sequential, sequential);
    w.Mask(key::GearUp, gearUpMask);
    w.Mask(key::GearDown, gearDownMask);
    w.Integer(key::PanelId, panelJoystick);
}

// Axes

KoInt32 PV_TD7Axis::Position(const KoJoystickEventArgs& e) const {
    switch (letter) {
        case u'x':
            return e.X;
        case u'y':
            return e.Y;
        case u'z':
            return e.Z;
        case u'r':
            return e.R;
        case u'u':
            return e.U;
        case u'v':
            return e.V;
        default:
            return 0;
    }
}

// Compares as unsigned, so a stored -1 is the highest position, 4294967295, and not one below 0.
// With the limits swapped, minimum 65535 and maximum 0, position 65535 gives 0 and position 0
// gives 1.
bool PV_TD7Axis::Fraction(KoInt32 position, float* out) const {
    auto lo = static_cast<KoUInt32>(minimum), hi = static_cast<KoUInt32>(maximum);
    auto p = static_cast<KoUInt32>(position);
    // Equal limits leave no span to divide by; out stays unset, so callers must check the result.
    if (lo == hi) return false;
    if (lo < hi) {
        // Must come before the subtraction, which would wrap to a huge number for a position below
        // lo.
        p = std::clamp(p, lo, hi);
        *out = static_cast<float>(p - lo) / static_cast<float>(hi - lo);
        return true;
    }
    // Upside down (a hand-edited file): the same line, held to the range.
    float f = (static_cast<float>(p) - static_cast<float>(lo)) /
              (static_cast<float>(hi) - static_cast<float>(lo));
    *out = std::clamp(f, 0.0f, 1.0f);
    return true;
}

float PV_TD7Axis::Steering(KoInt32 position) const {
    float f;
    if (!Fraction(position, &f)) return 0.0f;
    // Maps 0..1 to -39..39: a fraction of 0.5 gives 0 and 0.75 gives 19.5, or -19.5 when inverted.
    float s = f * 78.0f - 39.0f;
    return inverted ? -s : s;
}

KoInt32 PV_TD7Axis::Pedal(KoInt32 position) const {
    float f;
    // Returns before the inversion, so an inverted pedal without a usable range gives 0 and not
    // 100.
    if (!Fraction(position, &f)) return 0;
    // The cast cuts off the fraction: position 16383 in 0..32767 gives 49.998, so 49, and 51 when
    // inverted.
    auto v = std::clamp(static_cast<KoInt32>(f * 100.0f), 0, 100);
    return inverted ? 100 - v : v;
}
