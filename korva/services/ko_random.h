#pragma once
// Deterministic pseudo-random numbers read from four fixed permutation tables: the
// sequence depends only on the seed, so a drawing made with seed 0 looks the same on
// every run and every machine.

#include "korva/core/ko_object.h"

class KORVA_API KoRandom : public KoObject {
public:
    static const KoInt64 Type;  // 0x81ff200

    KoRandom();                       // position 0, table 0
    explicit KoRandom(KoInt64 seed);  // position seed, table seed AND 3
    KoInt64 GetType() const override;

    // Each draw advances the position and the table by one.
    KoInt32 NextKoInt32();
    KoInt16 NextKoInt16();
    // In [min, max) when min < max. Equal bounds give min (the draw still advances).
    KoInt32 NextKoInt32(KoInt32 min, KoInt32 max);
    KoInt16 NextKoInt16(KoInt16 min, KoInt16 max);

private:
    KoUInt64 position = 0;
    KoUInt32 selector = 0;
};
