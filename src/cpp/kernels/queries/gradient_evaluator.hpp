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

struct QueryGradient : ExactTerms<QueryGradient> {
    using Accumulator = Vec3;
    static constexpr uint32_t kComponents = 3;

    // The gradient is summed from terms far larger than itself where the
    // surface nearly closes, so its relative error grows faster as nodes come
    // nearer: these factors keep the median error on queries away from the
    // surface under 1% of the exact gradient (bunny 0.7%, 100k points 0.55%).
    template <class G>
    static constexpr float kHostBetaFactor = PrimitiveTraits<G>::kOrientedPoints ? 2.8f : 2.5f;

    KELVOR_HD static float& component(Vec3& a, uint32_t c) { return vec3_component(a, c); }

    template <bool kMaySmooth, class G>
    KELVOR_LANE_INLINE Vec3 term(const G& p, const Vec3& q) const {
        return query_gradient<kMaySmooth>(p, q, inverse_epsilon);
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
