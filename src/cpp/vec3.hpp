#pragma once
// Three-component single-precision vector and its binary16 twin, plus the few
// scalar helpers whose device form is a fast approximate instruction.

#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/config.hpp"
#include "platform/half.hpp"

// Box quantisation relies on IEEE special values: (c - min) * (1/0) is
// 0 * inf = NaN and must saturate to 0, and NaN coordinates must fall out of
// minimum/maximum reductions. Finite-only math would silently break both.
#if !KELVOR_DEVICE_PASS && defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__
#error "kelvor needs IEEE infinities and NaNs on the host: build without -ffast-math / -ffinite-math-only"
#endif

namespace kelvor {

// ---------------------------------------------------------------------------
// Scalar helpers. Device code uses the approximate hardware forms; the host
// uses the plain correctly rounded operations. Every caller goes through these
// so the difference between the two targets lives here only.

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

KELVOR_HD float fast_exp2(float x) {
#if KELVOR_DEVICE_PASS
    return exp2f(x);
#else
    return std::exp2(x);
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

KELVOR_HD uint32_t float_to_bits(float f) {
#if KELVOR_DEVICE_PASS
    return __float_as_uint(f);
#else
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
#endif
}

KELVOR_HD float bits_to_float(uint32_t u) {
#if KELVOR_DEVICE_PASS
    return __uint_as_float(u);
#else
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
#endif
}

// ---------------------------------------------------------------------------

struct AABB;
struct Mat3x3;
struct Vec3;

struct Vec3_f16 {
    half x, y, z;

    // Narrows each component with round-to-nearest-even.
    KELVOR_HD static Vec3_f16 from_float(const Vec3& v);
    KELVOR_HD Vec3_f16& operator=(const Vec3& v);
};

struct Vec3 {
    float x, y, z;

    // Component by index (0 = x, 1 = y, 2 = z); resolves at compile time in
    // unrolled loops.
    KELVOR_HD float operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }

    KELVOR_HD Vec3 operator+(const Vec3& b) const { return {x + b.x, y + b.y, z + b.z}; }
    KELVOR_HD Vec3 operator-(const Vec3& b) const { return {x - b.x, y - b.y, z - b.z}; }
    KELVOR_HD Vec3& operator+=(const Vec3& b) {
        x += b.x;
        y += b.y;
        z += b.z;
        return *this;
    }
    KELVOR_HD Vec3 operator*(float s) const { return {x * s, y * s, z * s}; }
    // One reciprocal, three multiplications.
    KELVOR_HD Vec3 operator/(float s) const { return *this * fast_rcp(s); }
    // Component-wise s / v; with s = 1 it turns a box diagonal into per-axis
    // inverse extents (an axis of zero extent gives infinity).
    KELVOR_HD friend Vec3 operator/(float s, const Vec3& v) {
        return {fast_div(s, v.x), fast_div(s, v.y), fast_div(s, v.z)};
    }

    KELVOR_HD float dot(const Vec3& b) const { return x * b.x + y * b.y + z * b.z; }
    KELVOR_HD static Vec3 cross(const Vec3& a, const Vec3& b) {
        return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
    }
    KELVOR_HD float length2() const { return x * x + y * y + z * z; }
    KELVOR_HD float length() const { return fast_sqrt(length2()); }
    KELVOR_HD float inv_length() const { return fast_rsqrt(length2()); }

    // Entry (i, j) = (*this)[i] * b[j]; defined in mat3x3.hpp.
    KELVOR_HD Mat3x3 outer_product(const Vec3& b) const;

    KELVOR_HD Vec3 centroid() const { return *this; }
    // Degenerate box min = max = the point; defined in aabb.hpp.
    KELVOR_HD AABB get_aabb() const;

    KELVOR_HD static Vec3 from_f16(const Vec3_f16& v) {
        return {half_to_float(v.x), half_to_float(v.y), half_to_float(v.z)};
    }
};

static_assert(sizeof(Vec3) == 12, "Vec3 must be three packed floats");
static_assert(sizeof(Vec3_f16) == 6, "Vec3_f16 must be three packed halves");

KELVOR_HD Vec3_f16 Vec3_f16::from_float(const Vec3& v) {
    return {half_from_float(v.x), half_from_float(v.y), half_from_float(v.z)};
}

KELVOR_HD Vec3_f16& Vec3_f16::operator=(const Vec3& v) {
    *this = from_float(v);
    return *this;
}

}  // namespace kelvor
