#pragma once
// Expansions as the tests evaluate them: the terms of kernels/node_approx.hpp
// in ordinary float or double arithmetic (the reference the half-precision
// terms, the host's compact form and the derivatives are held to), and the
// host's compact form at a query point.

#include "kernels/host/compact_moments.hpp"
#include "kernels/node_approx.hpp"

namespace kelvor {

template <class S>
struct RealArith {
    using value = S;
    struct pair {
        S x, y;
    };

    KELVOR_HD static value from_float(float f) { return S(f); }
    KELVOR_HD static value lit(float f) { return S(f); }
    KELVOR_HD static float to_float(value v) { return float(v); }
    KELVOR_HD static pair make(value a, value b) { return {a, b}; }
    KELVOR_HD static value lo(pair p) { return p.x; }
    KELVOR_HD static value hi(pair p) { return p.y; }
    KELVOR_HD static value add(value a, value b) { return a + b; }
    KELVOR_HD static value mul(value a, value b) { return a * b; }
    KELVOR_HD static value fma(value a, value b, value c) { return a * b + c; }
    KELVOR_HD static pair add(pair a, pair b) { return {a.x + b.x, a.y + b.y}; }
    KELVOR_HD static pair mul(pair a, pair b) { return {a.x * b.x, a.y * b.y}; }
    KELVOR_HD static pair fma(pair a, pair b, pair c) { return {a.x * b.x + c.x, a.y * b.y + c.y}; }
};

// The compact form's value and gradient at the query q of a group centred at
// c, as the host walk evaluates them.
inline float compact_expansion(const Vec3& q, const Vec3& c, const float* k, float moment_scale) {
    const Vec3 r = (c - q) * moment_scale;
    return host::compact_moments::expansion_at(r, fast_rsqrt(r.dot(r)), k);
}
inline Vec3 compact_expansion_gradient(const Vec3& q, const Vec3& c, const float* k, float moment_scale) {
    const Vec3 r = (c - q) * moment_scale;
    return host::compact_moments::expansion_gradient_at(r, fast_rsqrt(r.dot(r)), k, moment_scale);
}

}  // namespace kelvor
