/*
 * Packs four channel bytes into one colour word with alpha in the top byte; the three-byte
 * constructor delegates with alpha 255.
 */
#include "korva/graphics/ko_color.h"

const KoInt64 KoColor::Type = 0x81fffa0;

KoColor::KoColor(KoUInt32 argb) : value(argb) {}
KoColor::KoColor(KoUInt8 r, KoUInt8 g, KoUInt8 b) : KoColor(255, r, g, b) {}
KoColor::KoColor(KoUInt8 a, KoUInt8 r, KoUInt8 g, KoUInt8 b)
    : value((static_cast<KoUInt32>(a) << 24) | (static_cast<KoUInt32>(r) << 16) |
            (static_cast<KoUInt32>(g) << 8) | b) {}
KoInt64 KoColor::GetType() const { return Type; }
