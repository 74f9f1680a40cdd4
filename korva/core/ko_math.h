#pragma once
// Fast single-precision maths for drawing and device work: table trigonometry, short
// series for Log and Exp, a bit-level square root, rounding to multiples and pixel-grid
// distances. About three to four decimal digits; nothing throws or sets an error code.

#include "korva/core/ko_types.h"

class KoCollection;

class KORVA_API KoMath {
public:
    static const float pi;  // 3.1415925, bits 0x40490FDA (one step below the nearest float)
    static const float e;   // 2.7182817, bits 0x402DF854

    // Angles in radians; Sin, Cos, ArcSin, ArcCos are single lookups in 0.1° / 0.001 steps.
    // A NaN or infinite argument gives NaN. ArcSin and ArcCos take x in [-1, 1); x = 1
    // falls on entry 0 like -1 (a kept quirk), and further outside the index wraps.
    static float Sin(float x);
    static float Cos(float x);
    static float Tan(float x);
    static float ArcTan(float x);
    static float ArcSin(float x);
    static float ArcCos(float x);

    // Log of 0 is -inf and of a negative number NaN.
    static float Log(float x);
    static float Exp(float x);
    static float Pow(float x, float y);  // Exp(y * Log(x))
    static float InvSqrt(const float& x);
    static float Sqrt(const float& x);  // 1 / InvSqrt(x)

    // To a multiple of m; m = 0 leaves x unchanged.
    static KoUInt64 RoundDown(KoUInt64 x, KoUInt64 m);
    static KoUInt64 RoundUp(KoUInt64 x, KoUInt64 m);

    static float GetDistanceFromPointToPoint(KoInt32 x1, KoInt32 y1, KoInt32 x2, KoInt32 y2);
    // To the line y = k * x + b; the numerator is truncated toward zero first.
    static float GetDistanceFromPointToLine(float k, float b, KoInt32 x, KoInt32 y);
    // To the line through (x1, y1) and (x2, y2).
    static float GetDistanceFromPointToLine(KoInt32 x1, KoInt32 y1, KoInt32 x2, KoInt32 y2,
                                            KoInt32 px, KoInt32 py);

    // Sum of the stored values (wrapping) over their count; an empty or null collection gives 0.
    static KoUInt64 Average(KoCollection* c);

    KoMath() = delete;
};
