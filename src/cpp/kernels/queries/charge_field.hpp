#pragma once
// ChargeField: the evaluator (evaluators.hpp) of the transpose of a point
// cloud's normals-to-winding-number map.
//
// The winding number at query y is w(y) = sum_i K(|p_i - y|) (p_i - y) . n_i
// / 4pi, with the smoothed radial kernel K of PointNormal. Its transpose takes
// weights g_y at the queries to one vector per point,
//     t(p_i) = sum_y g_y K(|p_i - y|) (p_i - y) / 4pi,
// which is the (smoothed) Coulomb field at p_i of charges g_y placed at the
// queries. Walks evaluate it over a point hierarchy built on the queries
// whose scaled normals are (g_y, 0, 0): the moments of such a group along the
// first normal component are exactly the charges' moments about its centre c
// (with d = y - c),
//     total  M = sum g             = a_x,
//     dipole D_i = sum g d_i       = m_ix,
//     P_ab = 1/2 sum g d_a d_b     = T(ab, x),
// so one hierarchy, built, stored and walked like any point cloud's, carries
// all three components of the field; the walk's "queries" are the cloud's
// points. With R = p - c, u = 1/|R| and h = R u, expanding y about c gives
//     4pi t = u^2 M h + u^3 (3 (D.h) h - D)
//             + u^4 ((15 h.P.h - 3 tr P) h - 6 P h) + O(|d|^3 / |R|^5),
// the same order as the dipole expansion of compute.
//
// The derivative of the same sum with respect to the points' positions is
// the field's Jacobian applied to the normals: with d = p_i - y,
//     d/dp_i sum_y g_y w(y) = sum_y g_y (K I + K'/|d| d d^T) n_i / 4pi = J(p_i) n_i,
// J = dt/dp, symmetric. ChargeFieldAndJacobian evaluates t and J together;
// the expansion's Jacobian (J = dE/dR of the terms above) is
//     4pi J = u^3 M (I - 3 h h^T)
//           + u^4 (3 (D h^T + h D^T) + 3 (D.h) (I - 5 h h^T))
//           + u^5 (30 (P h h^T + h (P h)^T) + (15 h.P.h - 3 tr P) (I - 7 h h^T)
//                  - 6 tr P h h^T - 6 P)
// (the last two lines regroup 15 h.P.h (I - 7 h h^T) - 3 tr P (I - 5 h h^T)).

#include <cstdint>

#include "../../moment_layout.hpp"
#include "../../tailor_coefficients.hpp"
#include "../node_approx.hpp"
#include "contribution_gradients.hpp"
#include "evaluators.hpp"

namespace kelvor {

// A group's charge moments (see above), in the moment frame; the pairs of P
// in moment_layout's order (xx xy xz yy yz zz).
struct ChargeMoments {
    float total;
    Vec3 dipole;
    float half_quadrupole[6];
};

namespace charge_field_detail {

// 4pi times the field of the moments at R = (point - centre) in the moment
// frame, given u = 1 / |R|.
KELVOR_LANE_INLINE Vec3 expansion(const Vec3& R, float u, const ChargeMoments& c) {
    const Vec3 h = R * u;
    const float* p = c.half_quadrupole;  // xx xy xz yy yz zz
    const Vec3 ph{p[0] * h.x + p[1] * h.y + p[2] * h.z, p[1] * h.x + p[3] * h.y + p[4] * h.z,
                  p[2] * h.x + p[4] * h.y + p[5] * h.z};
    const float hph = h.dot(ph);
    const float trace = p[0] + p[3] + p[5];
    const float dh = c.dipole.dot(h);
    const float u2 = u * u;
    // Radial parts along h, then the parts along D and P h.
    const float along_h = u2 * (c.total + u * (3.0f * dh + u * (15.0f * hph - 3.0f * trace)));
    return h * along_h - (c.dipole + ph * (6.0f * u)) * (u2 * u);
}

// The charge moments of a group from its half moments (moment_layout order):
// the first normal component of each.
KELVOR_HD ChargeMoments from_halves(const Vec3_f16& a, const Mat3x3_f16& m, const Tensor3_f16_compressed& t) {
    using namespace moment_layout;
    float f[kCount];
    widen_moments(a, m, t, f);
    ChargeMoments c;
    c.total = f[kZeroOrder];
    c.dipole = {f[kFirstOrder], f[kFirstOrder + 3], f[kFirstOrder + 6]};
    for (uint32_t p = 0; p < kPairCount; ++p) c.half_quadrupole[p] = f[kSecondOrder + 3 * p];
    return c;
}

// 4pi times the field's Jacobian at R (see the top of this file), as a
// symmetric matrix in moment_layout's pair order (xx xy xz yy yz zz).
KELVOR_LANE_INLINE void expansion_jacobian(const Vec3& R, float u, const ChargeMoments& c, float* jacobian) {
    const Vec3 h = R * u;
    const float* p = c.half_quadrupole;
    const Vec3 ph{p[0] * h.x + p[1] * h.y + p[2] * h.z, p[1] * h.x + p[3] * h.y + p[4] * h.z,
                  p[2] * h.x + p[4] * h.y + p[5] * h.z};
    const float hph = h.dot(ph);
    const float trace = p[0] + p[3] + p[5];
    const float dh = c.dipole.dot(h);
    const float u3 = u * u * u;
    // Coefficients of I and of h h^T over the three orders.
    const float radial = 15.0f * hph - 3.0f * trace;
    const float identity = u3 * (c.total + u * (3.0f * dh + u * radial));
    const float outer = u3 * (-3.0f * c.total + u * (-15.0f * dh + u * (-6.0f * trace - 7.0f * radial)));
    const float h_[3] = {h.x, h.y, h.z}, d_[3] = {c.dipole.x, c.dipole.y, c.dipole.z}, ph_[3] = {ph.x, ph.y, ph.z};
    const float u4 = u3 * u, u5 = u4 * u;
    for (int pair = 0; pair < 6; ++pair) {
        const int i = moment_layout::pair_row(pair), j = moment_layout::pair_col(pair);
        const float mixed = u4 * 3.0f * (d_[i] * h_[j] + h_[i] * d_[j]) +
                            u5 * (30.0f * (ph_[i] * h_[j] + h_[i] * ph_[j]) - 6.0f * p[pair]);
        jacobian[pair] = (i == j ? identity : 0.0f) + outer * h_[i] * h_[j] + mixed;
    }
}

}  // namespace charge_field_detail

// What the two evaluators of charges share: the exact forms of one charge
// (ExactTerms), the far-field term from the 8-wide walk's half moments
// through the evaluator's expansion(R, u, moments), and the host tree's
// acceptance factor. A hierarchy over queries has nodes less even still
// than a cloud's: 1.6 keeps the field within its value's error of the exact
// sum on the tests' clouds.
template <class Evaluator>
struct ChargeTerms : ExactTerms<Evaluator> {
    template <class G>
    static constexpr float kHostBetaFactor = 1.6f;

    KELVOR_HD auto far_field(const Vec3& x, const Vec3& centre, const Vec3_f16& a, const Mat3x3_f16& m,
                             const Tensor3_f16_compressed& t) const {
        const Vec3 R = (x - centre) * this->moment_scale;
        return static_cast<const Evaluator&>(*this).expansion(R, fast_rsqrt(R.dot(R)),
                                                              charge_field_detail::from_halves(a, m, t));
    }
};

struct ChargeField : ChargeTerms<ChargeField> {
    using Accumulator = Vec3;
    static constexpr uint32_t kComponents = 3;

    KELVOR_HD static float& component(Vec3& a, uint32_t c) { return vec3_component(a, c); }

    // The field at point x of the charge `charge.normal.x` at
    // charge.position: per pair the same product as the exact vector-Jacobian
    // product's normal row (contribution_gradients.hpp) times the weight.
    template <bool kMaySmooth>
    KELVOR_LANE_INLINE Vec3 term(const PointNormal& charge, const Vec3& x) const {
        const contribution_gradient_detail::RadialKernel kernel =
            contribution_gradient_detail::dipole_kernel<kMaySmooth>(x - charge.position, inverse_epsilon);
        return (kernel.normal_term() * kInv4Pi) * charge.normal.x;
    }

    // The field of moments c at R = (x - centre) moment_scale, u = 1 / |R|.
    KELVOR_LANE_INLINE Vec3 expansion(const Vec3& R, float u, const ChargeMoments& c) const {
        return charge_field_detail::expansion(R, u, c) * kInv4Pi;
    }
};

// The field and its Jacobian at a point: what the derivative with respect to
// the cloud's normals (the field) and to its positions (the Jacobian times
// the normal) need.
struct FieldAndJacobian {
    Vec3 field;
    float jacobian[6];  // symmetric, pairs in moment_layout's order

    KELVOR_HD FieldAndJacobian& operator+=(const FieldAndJacobian& o) {
        field = field + o.field;
        for (int k = 0; k < 6; ++k) jacobian[k] += o.jacobian[k];
        return *this;
    }
    KELVOR_HD friend FieldAndJacobian operator+(FieldAndJacobian a, const FieldAndJacobian& b) { return a += b; }
};

struct ChargeFieldAndJacobian : ChargeTerms<ChargeFieldAndJacobian> {
    using Accumulator = FieldAndJacobian;
    static constexpr uint32_t kComponents = 9;

    KELVOR_HD static float& component(FieldAndJacobian& a, uint32_t c) {
        return c < 3 ? vec3_component(a.field, c) : a.jacobian[c - 3];
    }

    // As ChargeField::expansion, with the Jacobian, which lives in the moment
    // frame's lengths: one power of moment_scale more than the field.
    KELVOR_LANE_INLINE FieldAndJacobian expansion(const Vec3& R, float u, const ChargeMoments& c) const {
        FieldAndJacobian out;
        out.field = charge_field_detail::expansion(R, u, c) * kInv4Pi;
        charge_field_detail::expansion_jacobian(R, u, c, out.jacobian);
        for (int k = 0; k < 6; ++k) out.jacobian[k] *= kInv4Pi * moment_scale;
        return out;
    }

    // The field of one charge and its Jacobian.
    template <bool kMaySmooth>
    KELVOR_LANE_INLINE FieldAndJacobian term(const PointNormal& charge, const Vec3& x) const {
        const contribution_gradient_detail::RadialKernel kernel =
            contribution_gradient_detail::dipole_kernel<kMaySmooth>(x - charge.position, inverse_epsilon);
        const float g = charge.normal.x * kInv4Pi;
        FieldAndJacobian out;
        out.field = (kernel.normal_term() * kInv4Pi) * charge.normal.x;
        // K I + K'/r d d^T = l^3 (k I + dk u u^T), l applied last.
        const float l = kernel.inv_length;
        const float u[3] = {kernel.u.x, kernel.u.y, kernel.u.z};
        for (int pair = 0; pair < 6; ++pair) {
            const int i = moment_layout::pair_row(pair), j = moment_layout::pair_col(pair);
            out.jacobian[pair] = (((i == j ? kernel.k : 0.0f) + kernel.dk * u[i] * u[j]) * (g * l)) * (l * l);
        }
        return out;
    }
};

}  // namespace kelvor
