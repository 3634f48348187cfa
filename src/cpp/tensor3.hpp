#pragma once
// File name fixed by the engine's published layout; keep it.
// Third-order tensor T(a, b, k) symmetric in (a, b), stored compressed:
// T(a, b, k) sits at position 3 p + k, with the index pair (a, b) numbered p
// as in moment_layout.hpp.

#include "mat3x3.hpp"

namespace kelvor {

struct Tensor3_compressed;

struct Tensor3_f16_compressed {
    half t[18];

    // Narrows each entry with round-to-nearest-even.
    KELVOR_HD Tensor3_f16_compressed& operator=(const Tensor3_compressed& a);
};

struct Tensor3_compressed {
    float t[18];

    // T(p, k) = s[p] * n[k]: a symmetric matrix times a vector, outer product.
    KELVOR_HD static Tensor3_compressed outer(const SymMat3x3& s, const Vec3& n) {
        Tensor3_compressed r;
        for (int p = 0; p < 6; ++p)
            for (int k = 0; k < 3; ++k) r.t[3 * p + k] = n[k] * s.m[p];
        return r;
    }

    KELVOR_HD Tensor3_compressed operator+(const Tensor3_compressed& b) const {
        Tensor3_compressed r;
        for (int k = 0; k < 18; ++k) r.t[k] = t[k] + b.t[k];
        return r;
    }
    KELVOR_HD Tensor3_compressed& operator+=(const Tensor3_compressed& b) {
        for (int k = 0; k < 18; ++k) t[k] += b.t[k];
        return *this;
    }

    KELVOR_HD static Tensor3_compressed from_f16(const Tensor3_f16_compressed& a) {
        Tensor3_compressed r;
        for (int k = 0; k < 18; ++k) r.t[k] = half_to_float(a.t[k]);
        return r;
    }
};

static_assert(sizeof(Tensor3_compressed) == 72, "Tensor3_compressed must be 18 packed floats");
static_assert(sizeof(Tensor3_f16_compressed) == 36, "Tensor3_f16_compressed must be 18 packed halves");

KELVOR_HD Tensor3_f16_compressed& Tensor3_f16_compressed::operator=(const Tensor3_compressed& a) {
    for (int k = 0; k < 18; ++k) t[k] = half_from_float(a.t[k]);
    return *this;
}

}  // namespace kelvor
