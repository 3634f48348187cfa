#pragma once
// QueryGradient: the evaluator (evaluators.hpp) of the winding number's
// gradient with respect to the query, d w / d q. Its accumulator is a Vec3;
// its exact term is the closed-form derivative of one primitive's
// contribution (contribution_gradients.hpp) and its far-field term the
// derivative of the group's expansion (far_field_gradient.hpp), so walks and
// exact sums run unchanged over it.

#include <cstdint>

#include "../contribution_gradients.hpp"
#include "../moment_layout.hpp"
#include "evaluators.hpp"
#include "far_field_gradient.hpp"

namespace kelvor {

struct QueryGradient {
    using Accumulator = Vec3;
    static constexpr uint32_t kComponents = 3;

    float inverse_epsilon;  // the point kernel's smoothing; triangles ignore it
    float moment_scale;     // length scale of the stored moments

    KELVOR_HD static float& component(Vec3& a, uint32_t c) { return c == 0 ? a.x : (c == 1 ? a.y : a.z); }

    template <class G>
    KELVOR_LANE_INLINE Vec3 exact(const G& p, const Vec3& q) const {
        return query_gradient<true>(p, q, inverse_epsilon);
    }
    template <class G>
    KELVOR_LANE_INLINE bool may_be_smoothed(const G& p, const Vec3& q) const {
        return p.may_be_smoothed(q, inverse_epsilon);
    }
    template <class G>
    KELVOR_LANE_INLINE Vec3 exact_unsmoothed(const G& p, const Vec3& q) const {
        return query_gradient<false>(p, q, inverse_epsilon);
    }

    // From half moments (GPU walk): widened to float, in moment_layout order.
    KELVOR_HD Vec3 far_field(const Vec3& q, const Vec3& centre, const Vec3_f16& a, const Mat3x3_f16& m,
                             const Tensor3_f16_compressed& t) const {
        float moments[moment_layout::kCount];
        moments[moment_layout::kZeroOrder] = half_to_float(a.x);
        moments[moment_layout::kZeroOrder + 1] = half_to_float(a.y);
        moments[moment_layout::kZeroOrder + 2] = half_to_float(a.z);
        for (uint32_t k = 0; k < 9; ++k) moments[moment_layout::kFirstOrder + k] = half_to_float(m.m[k]);
        for (uint32_t k = 0; k < 18; ++k) moments[moment_layout::kSecondOrder + k] = half_to_float(t.t[k]);
        return node_approximation_gradient(q, centre, moments, moment_scale);
    }
    // From the host's decoded compact moments (node_approx.hpp), at
    // r = (centre - q) moment_scale with u = 1 / |r|.
    KELVOR_LANE_INLINE Vec3 far_field_at(const Vec3& r, float u, const float* moments) const {
        return compact_moments::expansion_gradient_at(r, u, moments, moment_scale);
    }
};

}  // namespace kelvor
