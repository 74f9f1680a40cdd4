#pragma once
// Number helpers shared by the rasterising code (library-internal).

#include <cmath>

#include "korva/core/ko_types.h"

namespace korva {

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
