#pragma once
// The host's compact form of a group's expansion (the 30-moment form and its
// notation are in kernels/node_approx.hpp). With the moments a, m, T and the
// unit direction h,
//     t1 = tr(m) - 3 h.m.h      only needs tr(m) and the six coefficients of
//                               the quadratic form h.m.h;
//     t2 = 15 C - 3 h.e         needs e (3 values) and the ten coefficients of
//                               the cubic form C = sum T_abk h_a h_b h_k.
// Index: 0-2 a, 3 tr(m), 4-9 quadratic (xx yy zz xy xz yz), 10-12 e,
// 13-22 cubic (xxx yyy zzz xxy xxz xyy yyz xzz yzz xyz). The evaluation needs
// fewer operations than the 30-value form and gives the same value up to
// rounding.
// The host's own tree stores every node's moments in it (tree.hpp).

#include <cstdint>

#include "../../geometry.hpp"
#include "../../moment_layout.hpp"

namespace kelvor::host::compact_moments {

constexpr uint32_t kCount = 23;

// The compact form of 30 moments in the order of moment_layout.hpp.
inline void from_moments(const double* v, double* out) {
    using moment_layout::pair_of;
    const double* m = v + moment_layout::kFirstOrder;
    const double* t = v + moment_layout::kSecondOrder;
    const auto T = [&](int pair, int k) { return t[3 * pair + k]; };
    constexpr int xx = pair_of(0, 0), xy = pair_of(0, 1), xz = pair_of(0, 2);
    constexpr int yy = pair_of(1, 1), yz = pair_of(1, 2), zz = pair_of(2, 2);
    for (int k = 0; k < 3; ++k) out[k] = v[moment_layout::kZeroOrder + k];
    out[3] = m[0] + m[4] + m[8];
    out[4] = m[0];
    out[5] = m[4];
    out[6] = m[8];
    out[7] = m[1] + m[3];
    out[8] = m[2] + m[6];
    out[9] = m[5] + m[7];
    const double v_x = T(xx, 0) + T(xy, 1) + T(xz, 2);
    const double v_y = T(xy, 0) + T(yy, 1) + T(yz, 2);
    const double v_z = T(xz, 0) + T(yz, 1) + T(zz, 2);
    out[10] = T(xx, 0) + T(yy, 0) + T(zz, 0) + 2.0 * v_x;
    out[11] = T(xx, 1) + T(yy, 1) + T(zz, 1) + 2.0 * v_y;
    out[12] = T(xx, 2) + T(yy, 2) + T(zz, 2) + 2.0 * v_z;
    out[13] = T(xx, 0);
    out[14] = T(yy, 1);
    out[15] = T(zz, 2);
    out[16] = T(xx, 1) + 2.0 * T(xy, 0);
    out[17] = T(xx, 2) + 2.0 * T(xz, 0);
    out[18] = T(yy, 0) + 2.0 * T(xy, 1);
    out[19] = T(yy, 2) + 2.0 * T(yz, 1);
    out[20] = T(zz, 0) + 2.0 * T(xz, 2);
    out[21] = T(zz, 1) + 2.0 * T(yz, 2);
    out[22] = 2.0 * (T(xy, 2) + T(xz, 1) + T(yz, 0));
}

// The direction of a group centred at c seen from q, in the moment frame
// (r = (c - q) moment_scale, u = 1 / |r|, h = r u, with h's products), and
// the compact moments' forms at h: t0 = a.h, the quadratic Q(h), the cubic
// C(h) and e.h. Shared by the expansion and its derivative.
struct Forms {
    float u, hx, hy, hz;
    float xx, yy, zz, xy, xz, yz;
    float t0, quadratic, cubic, e_h;
};

// The forms at r = (c - q) moment_scale with u = 1 / |r| given: the host
// evaluates u for a whole chunk of queries at once.
KELVOR_LANE_INLINE Forms forms_at(const Vec3& r, float u, const float* k) {
    Forms f;
    f.u = u;
    f.hx = r.x * f.u, f.hy = r.y * f.u, f.hz = r.z * f.u;
    f.xx = f.hx * f.hx, f.yy = f.hy * f.hy, f.zz = f.hz * f.hz;
    f.xy = f.hx * f.hy, f.xz = f.hx * f.hz, f.yz = f.hy * f.hz;
    f.t0 = k[0] * f.hx + k[1] * f.hy + k[2] * f.hz;
    f.quadratic = k[4] * f.xx + k[5] * f.yy + k[6] * f.zz + k[7] * f.xy + k[8] * f.xz + k[9] * f.yz;
    f.cubic = f.hx * (k[13] * f.xx + k[16] * f.xy + k[17] * f.xz + k[18] * f.yy + k[20] * f.zz + k[22] * f.yz) +
              f.hy * (k[14] * f.yy + k[19] * f.yz + k[21] * f.zz) + f.hz * (k[15] * f.zz);
    f.e_h = k[10] * f.hx + k[11] * f.hy + k[12] * f.hz;
    return f;
}

// The expansion of a group with compact moments k (in the moment frame, not
// divided by D) at r = (c - q) moment_scale from its centre c, u = 1 / |r|.
KELVOR_LANE_INLINE float expansion_at(const Vec3& r, float u, const float* k) {
    const Forms f = forms_at(r, u, k);
    const float t1 = k[3] - 3.0f * f.quadratic;
    const float t2 = 15.0f * f.cubic - 3.0f * f.e_h;
    const float u2 = f.u * f.u;
    return kInv4Pi * u2 * (f.t0 + f.u * (t1 + f.u * t2));
}

// dE/dq of the same expansion: the orders of kernels/queries/expansion_gradient.hpp
// with the moments' sums regrouped as in the compact form, Q(h) its quadratic
// and C(h) its cubic form:
//     order 0: 3 h t0 - a
//     order 1: h (3 tr(m) - 15 Q) + 3 grad Q
//     order 2: h (105 C - 15 e.h) - 15 grad C + 3 e
// At r = (c - q) moment_scale, u = 1 / |r|, as expansion_at.
KELVOR_LANE_INLINE Vec3 expansion_gradient_at(const Vec3& r, float u, const float* k, float moment_scale) {
    const Forms f = forms_at(r, u, k);
    const Vec3 grad_quadratic{2.0f * k[4] * f.hx + k[7] * f.hy + k[8] * f.hz,
                              2.0f * k[5] * f.hy + k[7] * f.hx + k[9] * f.hz,
                              2.0f * k[6] * f.hz + k[8] * f.hx + k[9] * f.hy};
    const Vec3 grad_cubic{
        3.0f * k[13] * f.xx + 2.0f * k[16] * f.xy + 2.0f * k[17] * f.xz + k[18] * f.yy + k[20] * f.zz + k[22] * f.yz,
        k[16] * f.xx + 2.0f * k[18] * f.xy + k[22] * f.xz + 3.0f * k[14] * f.yy + 2.0f * k[19] * f.yz + k[21] * f.zz,
        k[17] * f.xx + 2.0f * k[20] * f.xz + k[22] * f.xy + k[19] * f.yy + 2.0f * k[21] * f.yz + 3.0f * k[15] * f.zz};
    const float f0 = f.u * f.u * f.u * kInv4Pi * moment_scale;
    const float f1 = f0 * f.u;
    const float f2 = f1 * f.u;
    const float radial =
        f0 * (3.0f * f.t0) + f1 * (3.0f * k[3] - 15.0f * f.quadratic) + f2 * (105.0f * f.cubic - 15.0f * f.e_h);
    return Vec3{radial * f.hx - f0 * k[0] + f1 * 3.0f * grad_quadratic.x + f2 * (3.0f * k[10] - 15.0f * grad_cubic.x),
                radial * f.hy - f0 * k[1] + f1 * 3.0f * grad_quadratic.y + f2 * (3.0f * k[11] - 15.0f * grad_cubic.y),
                radial * f.hz - f0 * k[2] + f1 * 3.0f * grad_quadratic.z + f2 * (3.0f * k[12] - 15.0f * grad_cubic.z)};
}

}  // namespace kelvor::host::compact_moments
