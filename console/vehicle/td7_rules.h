#pragma once
// The TD7 vehicle's arithmetic, kept apart from the device so that it reads as a table of
// rules and is tested as one: the clamps, the dead band of throttle and brake, the signed
// speed sent to the device and the narrowing of device values to signed bytes. Integer
// halving truncates toward zero throughout.

#include <cmath>

#include "korva/core/ko_types.h"

struct TD7Rules {
    static constexpr KoInt32 DirectionLimit = 39;  // steering runs -39..39
    static constexpr KoInt32 PedalMax = 100;       // throttle and brake run 0..100
    static constexpr KoInt32 DeadBand = 2;         // in halves: |old/2 - new/2| <= 2 is ignored
    static constexpr KoInt32 ArmThreshold = 10;    // net throttle that arms the brake
    static constexpr KoInt8 NoReading = -127;      // a device value not read yet

    static constexpr KoInt32 Clamp(KoInt32 v, KoInt32 lo, KoInt32 hi) {
        return v < lo ? lo : v > hi ? hi : v;
    }
    static constexpr KoInt32 ClampPedal(KoInt32 v) { return Clamp(v, 0, PedalMax); }
    static constexpr KoInt32 ClampGear(KoInt32 g) { return Clamp(g, -1, 1); }
    // Steering: clamped, then truncated toward zero. NaN gives false (no value).
    static bool Direction(float requested, KoInt32* out) {
        if (std::isnan(requested)) return false;
        float v = requested < -DirectionLimit  ? static_cast<float>(-DirectionLimit)
                  : requested > DirectionLimit ? static_cast<float>(DirectionLimit)
                                               : requested;
        *out = static_cast<KoInt32>(v);
        return true;
    }

    // Whether a new throttle or brake value is taken over the stored one. A value equal to
    // the stored one never is; 0 and 100 always are otherwise, so a stop or a full stroke
    // is never lost in the band.
    static constexpr bool PassesDeadBand(KoInt32 stored, KoInt32 requested) {
        if (requested == stored) return false;
        if (requested == 0 || requested == PedalMax) return true;
        KoInt32 d = stored / 2 - requested / 2;
        return d > DeadBand || d < -DeadBand;
    }

    // The signed speed for throttle t, brake b and gear g. With more throttle than brake
    // the vehicle drives in the gear's direction. Otherwise the brake only brakes: after a
    // forward run (forwardArmed) it sends the reverse signal that the drive takes as
    // braking, and on a standing vehicle it sends 0, so a brake never drives it backwards.
    static constexpr KoInt32 Speed(KoInt32 t, KoInt32 b, KoInt32 g, bool forwardArmed) {
        if (t > b) return ((t - b) / 2) * g;
        return forwardArmed ? -((b - t) / 2) : 0;
    }

    // A device value read as a float: truncated toward zero and held to the signed byte;
    // NaN keeps the cached value.
    static KoInt8 DeviceByte(float value, KoInt8 cached) {
        if (std::isnan(value)) return cached;
        if (value <= -128.0f) return -128;
        if (value >= 127.0f) return 127;
        return static_cast<KoInt8>(value);
    }
    // Any integer held to the signed byte (the sync block's speed, -50..50, always fits).
    static constexpr KoInt8 SaturatedByte(KoInt64 v) {
        return static_cast<KoInt8>(v < -128 ? -128 : v > 127 ? 127 : v);
    }
};
