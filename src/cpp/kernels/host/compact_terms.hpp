#pragma once
// Each evaluator's far-field term from a group's compact moments
// (compact_moments.hpp), the form the host's tree stores: what the host walk
// adds where the 8-wide walk calls the evaluator's far_field on half moments.
// All take r = (centre - q) moment_scale and u = 1 / |r|. A new evaluator
// that walks the host's tree adds its overload here.

#include "../queries/charge_field.hpp"
#include "../queries/evaluators.hpp"
#include "../queries/gradient_evaluator.hpp"
#include "compact_moments.hpp"

namespace kelvor::host {

KELVOR_LANE_INLINE float compact_term(const WindingNumber& /*evaluator*/, const Vec3& r, float u, const float* k) {
    return compact_moments::expansion_at(r, u, k);
}

KELVOR_LANE_INLINE Vec3 compact_term(const QueryGradient& evaluator, const Vec3& r, float u, const float* k) {
    return compact_moments::expansion_gradient_at(r, u, k, evaluator.moment_scale);
}

// The charge moments of a group whose normals are (g, 0, 0), read from its
// compact form: index 0 is a_x, 4 m_xx, 7 m_xy + m_yx = m_yx,
// 8 m_xz + m_zx = m_zx, and of the cubic's coefficients 13 T(xx,x),
// 16 T(xx,y) + 2 T(xy,x) = 2 T(xy,x), 17 = 2 T(xz,x), 18 T(yy,x) + 2 T(xy,y)
// = T(yy,x), 20 = T(zz,x), 22 = 2 T(yz,x).
KELVOR_LANE_INLINE ChargeMoments charge_moments(const float* k) {
    return {k[0], Vec3{k[4], k[7], k[8]}, {k[13], 0.5f * k[16], 0.5f * k[17], k[18], 0.5f * k[22], k[20]}};
}

// The charges' field is taken at the cloud's points, so R = -r.
KELVOR_LANE_INLINE Vec3 compact_term(const ChargeField& evaluator, const Vec3& r, float u, const float* k) {
    return evaluator.expansion(r * -1.0f, u, charge_moments(k));
}

KELVOR_LANE_INLINE FieldAndJacobian compact_term(const ChargeFieldAndJacobian& evaluator, const Vec3& r, float u,
                                                 const float* k) {
    return evaluator.expansion(r * -1.0f, u, charge_moments(k));
}

}  // namespace kelvor::host
