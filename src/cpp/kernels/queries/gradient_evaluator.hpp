#pragma once
// QueryGradient: the evaluator (evaluators.hpp) of the winding number's
// gradient with respect to the query, d w / d q. Its accumulator is a Vec3;
// its exact term is the closed-form derivative of one primitive's
// contribution (contribution_gradients.hpp) and its far-field term the
// derivative of the group's expansion (expansion_gradient.hpp), so walks and
// exact sums run unchanged over it.

#include <cstdint>

#include "../../moment_layout.hpp"
#include "../../tailor_coefficients.hpp"
#include "contribution_gradients.hpp"
#include "evaluators.hpp"
#include "expansion_gradient.hpp"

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
    template <class G>
    KELVOR_LANE_INLINE bool resolved_unsmoothed(const G& p, const Vec3& q) const {
        return derivatives_plain_resolve(p, q);
    }

    // From half moments (the 8-wide walk), widened to float.
    KELVOR_HD Vec3 far_field(const Vec3& q, const Vec3& centre, const Vec3_f16& a, const Mat3x3_f16& m,
                             const Tensor3_f16_compressed& t) const {
        float moments[moment_layout::kCount];
        widen_moments(a, m, t, moments);
        return node_approximation_gradient(q, centre, moments, moment_scale);
    }
};

}  // namespace kelvor
