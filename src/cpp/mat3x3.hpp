#pragma once
// File name fixed by the engine's published layout; keep it.
// 3x3 matrices: general row-major, its binary16 twin, and symmetric.

#include "vec3.hpp"

namespace kelvor {

struct Mat3x3;

// Nine halves, row-major like Mat3x3.
struct Mat3x3_f16 {
    half m[9];

    // Narrows each entry with round-to-nearest-even.
    KELVOR_HD Mat3x3_f16& operator=(const Mat3x3& a);
};

// Nine floats, row-major: entry (i, j) at m[3 * i + j].
struct Mat3x3 {
    float m[9];

    KELVOR_HD float operator()(int i, int j) const { return m[3 * i + j]; }

    KELVOR_HD Mat3x3 operator+(const Mat3x3& b) const {
        Mat3x3 r;
        for (int k = 0; k < 9; ++k) r.m[k] = m[k] + b.m[k];
        return r;
    }
    KELVOR_HD Mat3x3& operator+=(const Mat3x3& b) {
        for (int k = 0; k < 9; ++k) m[k] += b.m[k];
        return *this;
    }

    KELVOR_HD static Mat3x3 from_f16(const Mat3x3_f16& a) {
        Mat3x3 r;
        for (int k = 0; k < 9; ++k) r.m[k] = half_to_float(a.m[k]);
        return r;
    }
};

// Symmetric 3x3 matrix stored as its six distinct entries in the pair order
// of moment_layout.hpp.
struct SymMat3x3 {
    float m[6];

    // v v^T.
    KELVOR_HD static SymMat3x3 outer(const Vec3& v) {
        return {{v.x * v.x, v.x * v.y, v.x * v.z, v.y * v.y, v.y * v.z, v.z * v.z}};
    }

    KELVOR_HD SymMat3x3 operator+(const SymMat3x3& b) const {
        SymMat3x3 r;
        for (int p = 0; p < 6; ++p) r.m[p] = m[p] + b.m[p];
        return r;
    }
    KELVOR_HD SymMat3x3 operator*(float s) const {
        SymMat3x3 r;
        for (int p = 0; p < 6; ++p) r.m[p] = m[p] * s;
        return r;
    }
};

static_assert(sizeof(Mat3x3) == 36, "Mat3x3 must be nine packed floats");
static_assert(sizeof(Mat3x3_f16) == 18, "Mat3x3_f16 must be nine packed halves");
static_assert(sizeof(SymMat3x3) == 24, "SymMat3x3 must be six packed floats");

KELVOR_HD Mat3x3_f16& Mat3x3_f16::operator=(const Mat3x3& a) {
    for (int k = 0; k < 9; ++k) m[k] = half_from_float(a.m[k]);
    return *this;
}

KELVOR_HD Mat3x3 Vec3::outer_product(const Vec3& b) const {
    return {{x * b.x, x * b.y, x * b.z, y * b.x, y * b.y, y * b.z, z * b.x, z * b.y, z * b.z}};
}

}  // namespace kelvor
