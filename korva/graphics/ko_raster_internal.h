#pragma once
// Number helpers shared by the rasterising code (library-internal).

#include <cmath>
#include <cstdint>

#include "korva/core/ko_types.h"

namespace korva {

// Pixel bytes of one block stay below 2 GiB, so every product of its sizes fits.
constexpr KoInt64 MaxPixelBytes = 0x7FFFFFFF;

// The sizes a pixel block can have: each factor is checked before the product is taken, so
// no size overflows it. The file readers take exactly these, so what a writer wrote reads
// back.
constexpr bool IsBlockSize(KoInt64 w, KoInt64 h) {
    return w >= 0 && h >= 0 && w <= MaxPixelBytes / 4 && h <= INT32_MAX &&
           (w == 0 || h <= MaxPixelBytes / 4 / w);
}

// The bytes of a block's table of rows. A block without columns has none: its rows hold
// nothing to point at, so a stated height costs no memory.
constexpr KoInt64 RowTableBytes(KoInt64 w, KoInt64 h) { return w > 0 ? h * 8 : 0; }

// Truncation toward zero of a float. Values outside the 32-bit range are pinned to its
// ends and NaN gives 0, so no conversion is ever undefined.
inline KoInt32 TruncToInt(float v) {
    if (!(v == v)) return 0;
    if (v >= 2147483648.0f) return INT32_MAX;
    if (v <= -2147483904.0f) return INT32_MIN;
    return static_cast<KoInt32>(v);
}
inline KoInt32 TruncToInt(double v) {
    if (!(v == v)) return 0;
    if (v >= 2147483648.0) return INT32_MAX;
    if (v <= -2147483649.0) return INT32_MIN;
    return static_cast<KoInt32>(v);
}

// 32-bit wrap-around arithmetic without undefined overflow.
constexpr KoInt32 WrapAdd(KoInt32 a, KoInt32 b) {
    return static_cast<KoInt32>(static_cast<KoUInt32>(a) + static_cast<KoUInt32>(b));
}
constexpr KoInt32 WrapSub(KoInt32 a, KoInt32 b) {
    return static_cast<KoInt32>(static_cast<KoUInt32>(a) - static_cast<KoUInt32>(b));
}

// Runs a clean-up step when the scope ends, also when an exception passes.
template <class F>
class Finally {
public:
    explicit Finally(F f) : step(f) {}
    ~Finally() { step(); }
    Finally(const Finally&) = delete;
    Finally& operator=(const Finally&) = delete;

private:
    F step;
};

}  // namespace korva
