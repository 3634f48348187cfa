#pragma once
// The scalar operations whose device form is an instruction of its own (fast
// approximate math, bit scans, rounding conversions), each with its host
// form: the one place where the two targets' arithmetic differs. Every caller
// goes through these.

#include <cmath>
#include <cstdint>
#include <cstring>

#include "config.hpp"

// Box quantisation relies on IEEE special values: (c - min) * (1/0) is
// 0 * inf = NaN and must saturate to 0, and NaN coordinates must fall out of
// minimum/maximum reductions. Finite-only math would silently break both.
#if !KELVOR_DEVICE_PASS && defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__
#error "kelvor needs IEEE infinities and NaNs on the host: build without -ffast-math / -ffinite-math-only"
#endif

namespace kelvor {

// Device code uses the approximate hardware forms; the host uses the plain
// correctly rounded operations.

KELVOR_HD float fast_div(float a, float b) {
#if KELVOR_DEVICE_PASS
    return __fdividef(a, b);
#else
    return a / b;
#endif
}

KELVOR_HD float fast_rcp(float x) { return fast_div(1.0f, x); }

KELVOR_HD float fast_sqrt(float x) {
#if KELVOR_DEVICE_PASS
    return sqrtf(x);  // approximate under the device build's fast-math flags
#else
    return std::sqrt(x);
#endif
}

KELVOR_HD float fast_rsqrt(float x) {
#if KELVOR_DEVICE_PASS
    return rsqrtf(x);
#else
    return 1.0f / std::sqrt(x);
#endif
}

namespace host_math {

// c[0] t^(N-1) + ... + c[N-1], Horner's scheme.
template <int N>
inline float polynomial(const float (&c)[N], float t) {
    float p = c[0];
    for (int k = 1; k < N; ++k) p = p * t + c[k];
    return p;
}

}  // namespace host_math

// 2^x. The host form is branch-free (within 1 ulp of exp2f) so that loops
// over lanes vectorise: 2^x = 2^f 2^h 2^(n - h) with n = rint(x), |f| <= 1/2
// from a polynomial and h = floor(n / 2), so that both scale factors are
// normal floats over the whole range and only the last product rounds.
KELVOR_HD float fast_exp2(float x) {
#if KELVOR_DEVICE_PASS
    return exp2f(x);
#else
    static constexpr float kExp2[] = {1.533757683e-04f,
                                      1.339986036e-03f,
                                      9.618519534e-03f,
                                      5.550328998e-02f,
                                      2.402264661e-01f,
                                      6.931472056e-01f,
                                      1.0f};
    // Beyond these bounds the result is 0 or infinity anyway; NaN takes the
    // lower bound and is passed through at the end.
    const float clamped = x > -252.0f ? (x < 254.0f ? x : 254.0f) : -252.0f;
    const float n = std::nearbyint(clamped);
    const int32_t half = int32_t(n) >> 1;
    const uint32_t low_bits = uint32_t(half + 127) << 23;
    const uint32_t high_bits = uint32_t(int32_t(n) - half + 127) << 23;
    float low, high;
    std::memcpy(&low, &low_bits, sizeof low);
    std::memcpy(&high, &high_bits, sizeof high);
    const float value = host_math::polynomial(kExp2, clamped - n) * low * high;
    return x == x ? value : x;
#endif
}

// Error function. The host form is branch-free (within about 1 ulp of erff):
// erf(x) = x + x P(x^2) below 1, a polynomial in |x| about the middle of
// [1, 2.25) and of [2.25, 4), and 1 beyond, all evaluated and then selected.
KELVOR_HD float fast_erf(float x) {
#if KELVOR_DEVICE_PASS
    return erff(x);
#else
    static constexpr float kSmall[] = {-9.728409678e-06f, 1.128817519e-04f, -8.487267788e-04f, 5.221261499e-03f,
                                       -2.686551745e-02f, 1.128378411e-01f, -3.761263859e-01f, 1.283791671e-01f};
    static constexpr float kMiddle[] = {-2.617484513e-04f, 1.273625249e-03f,  -6.166632121e-04f, -6.130521729e-03f,
                                        1.442278360e-02f,  -2.144122640e-03f, -4.971958887e-02f, 1.148412617e-01f,
                                        -1.307673968e-01f, 8.047224648e-02f,  9.784437331e-01f};
    static constexpr float kLarge[] = {1.124764153e-05f, -9.775829086e-05f, 2.775118865e-04f, -4.626627590e-04f,
                                       5.732450726e-04f, -5.545719072e-04f, 4.005294006e-04f, -2.026679018e-04f,
                                       6.473914042e-05f, 9.999901079e-01f};
    const float a = std::fabs(x);
    const float small = a * host_math::polynomial(kSmall, a * a) + a;
    const float middle = host_math::polynomial(kMiddle, a - 1.625f);
    const float large = host_math::polynomial(kLarge, a - 3.125f);
    const float value = a < 1.0f ? small : (a < 2.25f ? middle : (a < 4.0f ? large : 1.0f));
    const float bounded = value < 1.0f ? value : 1.0f;
    return x == x ? std::copysign(bounded, x) : x;
#endif
}

// Two-argument arctangent in [-pi, pi]. The host form is a branch-free
// polynomial (within 2 ulp of atan2f) so that loops over lanes vectorise; a
// non-finite argument gives a non-finite result.
KELVOR_HD float fast_atan2(float y, float x) {
#if KELVOR_DEVICE_PASS
    return atan2f(y, x);
#else
    const float ax = std::fabs(x);
    const float ay = std::fabs(y);
    const bool steep = ay > ax;
    const float hi = steep ? ay : ax;
    const float lo = steep ? ax : ay;
    // In [0, 1]; 0 when both are 0. The divisor is patched instead of the
    // quotient selected so the division stays unconditional (vectorisable).
    const float t = lo / (hi + float(hi == 0.0f));
    // atan(t) = t * P(t^2), near-minimax on [0, 1].
    const float s = t * t;
    float p = 2.781707793e-03f;
    p = p * s - 1.579383574e-02f;
    p = p * s + 4.224103689e-02f;
    p = p * s - 7.465779036e-02f;
    p = p * s + 1.062265337e-01f;
    p = p * s - 1.419892013e-01f;
    p = p * s + 1.999201775e-01f;
    p = p * s - 3.333304524e-01f;
    p = p * s + 1.0f;
    float a = t * p;
    a = steep ? 1.57079637f - a : a;
    a = x < 0.0f ? 3.14159274f - a : a;
    return std::copysign(a, y);
#endif
}

// fminf and fmaxf: the other argument when one is NaN. The host forms are
// plain selects, which compilers inline and vectorise; the C library's calls
// are neither.
KELVOR_HD float min_number(float a, float b) {
#if KELVOR_DEVICE_PASS
    return fminf(a, b);
#else
    return b != b ? a : (a < b ? a : b);
#endif
}

KELVOR_HD float max_number(float a, float b) {
#if KELVOR_DEVICE_PASS
    return fmaxf(a, b);
#else
    return b != b ? a : (a > b ? a : b);
#endif
}

// Clamp to [0, 1]; NaN becomes 0.
KELVOR_HD float saturate(float x) {
#if KELVOR_DEVICE_PASS
    return __saturatef(x);
#else
    const float lower = x > 0.0f ? x : 0.0f;  // NaN fails the test and becomes 0
    return lower < 1.0f ? lower : 1.0f;
#endif
}

// Round to the nearest integer, ties to even.
KELVOR_HD float round_even(float x) {
#if KELVOR_DEVICE_PASS
    return rintf(x);
#else
    return std::nearbyint(x);
#endif
}

// The same as an unsigned integer; the argument must lie in the uint32 range.
KELVOR_HD uint32_t round_to_uint(float x) {
#if KELVOR_DEVICE_PASS
    return __float2uint_rn(x);
#else
    return static_cast<uint32_t>(round_even(x));
#endif
}

// ---------------------------------------------------------------------------
// Bits

// Leading zero bits of a non-zero value.
KELVOR_HD int leading_zeros(uint64_t x) {
#if KELVOR_DEVICE_PASS
    return __clzll(static_cast<long long>(x));
#else
    return __builtin_clzll(x);
#endif
}

KELVOR_HD int leading_zeros(uint32_t x) {
#if KELVOR_DEVICE_PASS
    return __clz(static_cast<int>(x));
#else
    return __builtin_clz(x);
#endif
}

// The lowest set bit of a non-zero mask.
KELVOR_HD uint32_t lowest_lane(uint32_t mask) {
#if KELVOR_DEVICE_PASS
    return uint32_t(__ffs(int(mask)) - 1);
#else
    return uint32_t(__builtin_ctz(mask));
#endif
}

// ---------------------------------------------------------------------------
// Summation

// One step of Kahan summation. Device code uses the _rn intrinsics, which the
// compiler never contracts or reassociates; the host build never enables
// reassociation (see the finite-math guard above).
KELVOR_HD void kahan_add(float& sum, float& compensation, float value) {
#if KELVOR_DEVICE_PASS
    const float y = __fsub_rn(value, compensation);
    const float t = __fadd_rn(sum, y);
    compensation = __fsub_rn(__fsub_rn(t, sum), y);
#else
    const float y = value - compensation;
    const float t = sum + y;
    compensation = (t - sum) - y;
#endif
    sum = t;
}

}  // namespace kelvor
