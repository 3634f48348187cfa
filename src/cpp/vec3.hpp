#pragma once
// File name fixed by the engine's published layout; keep it.
// Three-component single-precision vector and its binary16 twin. The scalar
// helpers whose device form is an instruction of its own are in
// platform/device_math.hpp.

#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/config.hpp"
#include "platform/device_math.hpp"
#include "platform/half.hpp"

namespace kelvor {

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
