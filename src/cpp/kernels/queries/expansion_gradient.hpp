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
// Evaluated in single precision from the widened half moments of the 8-wide
// walk; the host's tree has the same derivative in its compact form
// (kernels/host/compact_moments.hpp).

#include "../../geometry.hpp"
#include "../../moment_layout.hpp"

namespace kelvor {

// dE/dq at q of the group with centre c and its 30 decoded moments in the
// order of moment_layout.hpp, stored with lengths times moment_scale.
KELVOR_LANE_INLINE Vec3 node_approximation_gradient(const Vec3& q, const Vec3& c, const float* moments,
                                                    float moment_scale) {
    using moment_layout::pair_of;
    const float* a = moments + moment_layout::kZeroOrder;
    const float* m = moments + moment_layout::kFirstOrder;
    const float* t = moments + moment_layout::kSecondOrder;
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
            const float* pair = t + 3 * pair_of(x, y);
            for (int k = 0; k < 3; ++k) {
                s[k] += pair[k] * h[x] * h[y];
                uu[x] += pair[k] * h[y] * h[k];
            }
        }
        // e = tr_T + 2 v: tr_T_k = sum_x T_xxk, v_x = sum_y T_xyy.
        const float* diagonal = t + 3 * pair_of(x, x);
        for (int k = 0; k < 3; ++k) e[k] += diagonal[k];
        for (int y = 0; y < 3; ++y) e[x] += 2.0f * t[3 * pair_of(x, y) + y];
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

}  // namespace kelvor
