#include "korva/core/ko_math.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <numbers>

#include "korva/core/ko_collection.h"
#include "korva/os/os_fork.h"

const float KoMath::pi = std::bit_cast<float>(UINT32_C(0x40490FDA));
const float KoMath::e = std::bit_cast<float>(UINT32_C(0x402DF854));

namespace {

constexpr std::size_t TrigSize = 3600;  // 0.1° steps
constexpr std::size_t ArcSize = 2000;   // steps of 0.001 over [-1, 1)

template <std::size_t N, class F>
void Fill(std::array<float, N>& t, F f) {
    // Each entry is the float nearest the exact value (computed in double).
    for (std::size_t i = 0; i < N; i++) t[i] = static_cast<float>(f(static_cast<double>(i)));
}

constexpr double Degree = std::numbers::pi / 1800.0;

struct Tables {
    std::array<float, TrigSize> sine, cosine;
    std::array<float, ArcSize> arcSine, arcCosine;
};

// Filled at the first use.
const Tables& TheTables() {
    static constinit Tables t{};
    static constinit korva::os::Once filled;
    filled.Call([] {
        Fill(t.sine, [](double i) { return std::sin(i * Degree); });
        Fill(t.cosine, [](double i) { return std::cos(i * Degree); });
        Fill(t.arcSine, [](double i) { return std::asin(i / 1000.0 - 1.0); });
        Fill(t.arcCosine, [](double i) { return std::acos(i / 1000.0 - 1.0); });
    });
    return t;
}

// trunc(t) mod n, wrapped into [0, n); fmod is exact, so this equals the integer form
// wherever that is defined and never converts an out-of-range float. -1 for NaN or inf.
template <KoInt64 N>
KoInt64 TableIndex(float t) {
    if (!std::isfinite(t)) return -1;
    float r = std::fmod(std::trunc(t), static_cast<float>(N));
    if (r < 0) r += static_cast<float>(N);
    auto i = static_cast<KoInt64>(r);
    return i >= N ? 0 : i;  // r + N can round up to N for a tiny negative r
}

template <std::size_t N>
float Lookup(const std::array<float, N>& table, float t) {
    KoInt64 i = TableIndex<static_cast<KoInt64>(N)>(t);
    return i < 0 ? std::numeric_limits<float>::quiet_NaN() : table[static_cast<std::size_t>(i)];
}

}  // namespace

float KoMath::Sin(float x) {
    if (x < 0) return -Sin(-x);
    return Lookup(TheTables().sine, x * 1800.0f / pi);
}

float KoMath::Cos(float x) { return Lookup(TheTables().cosine, std::fabs(x) * 1800.0f / pi); }

float KoMath::Tan(float x) { return std::tan(x); }
float KoMath::ArcTan(float x) { return std::atan(x); }

float KoMath::ArcSin(float x) { return Lookup(TheTables().arcSine, (x + 1.0f) * 1000.0f); }
float KoMath::ArcCos(float x) { return Lookup(TheTables().arcCosine, (x + 1.0f) * 1000.0f); }

float KoMath::Log(float x) {
    if (x == 0) return -std::numeric_limits<float>::infinity();
    if (x < 0) return std::numeric_limits<float>::quiet_NaN();
    if (std::isinf(x)) return x;  // the series would give inf / inf
    float y = (x - 1.0f) / (x + 1.0f);
    float s = 1.0f / 31.0f;
    for (KoInt32 k = 29; k >= 1; k -= 2) s = 1.0f / static_cast<float>(k) + y * y * s;
    return 2.0f * y * s;
}

float KoMath::Exp(float x) {
    if (std::isnan(x)) return x;
    // Past these the power of e is already inf or 0 in float: saves the loop and the
    // out-of-range conversion.
    if (x > 200.0f) return std::numeric_limits<float>::infinity();
    if (x < -200.0f) return 0.0f;
    auto n = static_cast<KoInt32>(x);
    float p = 1.0f;
    for (KoInt32 i = 0; i < (n < 0 ? -n : n); i++) p *= e;
    if (n < 0) p = 1.0f / p;
    float f = x - static_cast<float>(n);
    float s = 1.0f;
    float power = 1.0f;
    KoInt32 factorial = 1;
    for (KoInt32 k = 1; k <= 9; k++) {
        power *= f;
        factorial *= k;
        s += power / static_cast<float>(factorial);
    }
    return s * p;
}

float KoMath::Pow(float x, float y) { return Exp(y * Log(x)); }

float KoMath::InvSqrt(const float& x) {
    auto i = std::bit_cast<std::int32_t>(x);
    // Unsigned so a negative x cannot overflow the subtraction.
    auto bits = UINT32_C(0x5F375A86) - static_cast<std::uint32_t>(i >> 1);
    float y = std::bit_cast<float>(bits);
    return y * (1.5f - 0.5f * x * y * y);
}

float KoMath::Sqrt(const float& x) { return 1.0f / InvSqrt(x); }

KoUInt64 KoMath::RoundDown(KoUInt64 x, KoUInt64 m) {
    if (m == 0) return x;  // no multiple of 0 to round to: x unchanged
    return x / m * m;
}

KoUInt64 KoMath::RoundUp(KoUInt64 x, KoUInt64 m) {
    if (m == 0) return x;  // no multiple of 0 to round to: x unchanged
    if (x % m == 0) return x;
    return (x + m) / m * m;
}

float KoMath::GetDistanceFromPointToPoint(KoInt32 x1, KoInt32 y1, KoInt32 x2, KoInt32 y2) {
    // In double: exact wherever the 32-bit sum fits, and no overflow where it does not.
    double dx = static_cast<double>(static_cast<KoInt64>(x1) - x2);
    double dy = static_cast<double>(static_cast<KoInt64>(y1) - y2);
    float d = static_cast<float>(dx * dx + dy * dy);
    return Sqrt(d);
}

float KoMath::GetDistanceFromPointToLine(float k, float b, KoInt32 x, KoInt32 y) {
    // Truncated as a float: the same as through a 32-bit integer, without its range limit.
    float n = std::trunc(k * static_cast<float>(x) - static_cast<float>(y) + b);
    return std::fabs(n) / Sqrt(k * k + 1.0f);
}

float KoMath::GetDistanceFromPointToLine(KoInt32 x1, KoInt32 y1, KoInt32 x2, KoInt32 y2, KoInt32 px,
                                         KoInt32 py) {
    if (y1 == y2) return static_cast<float>(std::llabs(static_cast<KoInt64>(py) - y1));
    if (x1 == x2) return static_cast<float>(std::llabs(static_cast<KoInt64>(px) - x1));
    float k = static_cast<float>(static_cast<KoInt64>(y2) - y1) /
              static_cast<float>(static_cast<KoInt64>(x2) - x1);
    float b = static_cast<float>(y1) - k * static_cast<float>(x1);
    return GetDistanceFromPointToLine(k, b, px, py);
}

KoUInt64 KoMath::Average(KoCollection* c) {
    if (!c) return 0;
    KoInt64 n = c->Count();
    if (n <= 0) return 0;  // no values: 0 rather than a division by zero
    const KoUInt64* p = c->GetPointer();
    KoUInt64 sum = 0;
    for (KoInt64 i = 1; i <= n; i++) sum += p[i];
    return sum / static_cast<KoUInt64>(n);
}
