#pragma once
// Gradient, with respect to the query, of the far-field expansion of a group
// (node_approx.hpp). With phi(x) = 1/|x|, r = c - q, rho = |r|, h = r / rho
// and the stored moments a_k, m_ik, T_abk, the expansion is
//     4 pi E = -(a_k d_k phi + m_ak d_a d_k phi + T_abk d_a d_b d_k phi)(r),
// and since r = c - q, its gradient needs one more derivative of phi:
//     4 pi dE/dq_j = a_k d_jk phi + m_ak d_jak phi + T_abk d_jabk phi, with
//     d_jk phi   = (3 h_j h_k - delta_jk) / rho^3
//     d_jak phi  = (-15 h_j h_a h_k + 3 (delta_ja h_k + delta_jk h_a + delta_ak h_j)) / rho^4
//     d_jabk phi = (105 h_j h_a h_b h_k - 15 (six delta h h terms)
//                   + 3 (delta_ja delta_bk + delta_jb delta_ak + delta_jk delta_ab)) / rho^5.
// Contracted with the moments (T symmetric in a, b):
//     order 0: 3 h_j (a . h) - a_j
//     order 1: -15 h_j (h.m.h) + 3 ((m h)_j + (m^T h)_j + tr(m) h_j)
//     order 2: 105 h_j C - 15 (2 U_j + S_j + h_j (h . e)) + 3 e_j
// where S_k = T_abk h_a h_b, C = S . h, U_j = T_jbk h_b h_k and, as for the
// value, e = tr_T + 2 v, tr_T_k = T_aak, v_a = T_abb.
//
// All three orders of the stored moments are used, so this is the exact
// derivative of the expansion that the value evaluates; the truncation error
// relative to the exact gradient is one order of rho lower than the value's
// (one more power of the group size over the distance per derivative).
// Evaluated in single precision from decoded moments on both targets.

#include "../node_approx.hpp"

namespace kelvor {

namespace far_field {

// Index of the symmetric pair (a, b) in the order xx, xy, xz, yy, yz, zz.
KELVOR_LANE_INLINE int pair_index(int a, int b) {
    const int lo = a < b ? a : b;
    const int hi = a < b ? b : a;
    return lo == 0 ? hi : (lo == 1 ? 2 + hi : 5);
}

}  // namespace far_field

// dE/dq at q of the group with centre c and its 30 decoded moments, zero
// order (3), first order (9, m[3i + k]) and second order (18, t[3p + k]),
// stored with lengths times moment_scale.
KELVOR_LANE_INLINE Vec3 node_approximation_gradient(const Vec3& q, const Vec3& c, const float* moments,
                                                    float moment_scale) {
    const float* a = moments;
    const float* m = moments + 3;
    const float* t = moments + 12;
    const Vec3 r = (c - q) * moment_scale;
    const float u = fast_rsqrt(r.dot(r));
    const float h[3] = {r.x * u, r.y * u, r.z * u};

    float a_h = 0.0f, hmh = 0.0f, c3 = 0.0f, h_e = 0.0f;
    float mh[3], mth[3], s[3], uu[3], e[3];
    for (int j = 0; j < 3; ++j) {
        a_h += a[j] * h[j];
        mh[j] = m[3 * j] * h[0] + m[3 * j + 1] * h[1] + m[3 * j + 2] * h[2];
        mth[j] = m[j] * h[0] + m[3 + j] * h[1] + m[6 + j] * h[2];
        s[j] = 0.0f;
        uu[j] = 0.0f;
        e[j] = 0.0f;
    }
    for (int x = 0; x < 3; ++x) {
        for (int y = 0; y < 3; ++y) {
            const float* pair = t + 3 * far_field::pair_index(x, y);
            for (int k = 0; k < 3; ++k) {
                s[k] += pair[k] * h[x] * h[y];
                uu[x] += pair[k] * h[y] * h[k];
            }
        }
        // e = tr_T + 2 v: tr_T_k = sum_x T_xxk, v_x = sum_y T_xyy.
        const float* diagonal = t + 3 * far_field::pair_index(x, x);
        for (int k = 0; k < 3; ++k) e[k] += diagonal[k];
        for (int y = 0; y < 3; ++y) e[x] += 2.0f * t[3 * far_field::pair_index(x, y) + y];
    }
    for (int j = 0; j < 3; ++j) {
        hmh += h[j] * mh[j];
        c3 += s[j] * h[j];
        h_e += h[j] * e[j];
    }
    const float trace = m[0] + m[4] + m[8];
    const float u3 = u * u * u;
    const float f0 = u3 * kInv4Pi * moment_scale;
    const float f1 = f0 * u;
    const float f2 = f1 * u;
    float g[3];
    for (int j = 0; j < 3; ++j) {
        const float order0 = 3.0f * h[j] * a_h - a[j];
        const float order1 = -15.0f * h[j] * hmh + 3.0f * (mh[j] + mth[j] + trace * h[j]);
        const float order2 = 105.0f * h[j] * c3 - 15.0f * (2.0f * uu[j] + s[j] + h[j] * h_e) + 3.0f * e[j];
        g[j] = f0 * order0 + f1 * order1 + f2 * order2;
    }
    return {g[0], g[1], g[2]};
}

namespace compact_moments {

// dE/dq of compact_moments::expansion, the host's form of the same
// expansion: the orders above with the moments' sums regrouped as in the
// compact form, Q(h) its quadratic and C(h) its cubic form:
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

KELVOR_LANE_INLINE Vec3 expansion_gradient(const Vec3& q, const Vec3& c, const float* k, float moment_scale) {
    const Vec3 r = (c - q) * moment_scale;
    return expansion_gradient_at(r, fast_rsqrt(r.dot(r)), k, moment_scale);
}

}  // namespace compact_moments

}  // namespace kelvor
