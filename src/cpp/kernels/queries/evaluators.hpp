#pragma once
// Evaluators: what a query sums. Walk drivers and brute-force drivers are
// loops over the walk rules (walks/additive_rules.hpp) that call an evaluator for
// every term; a new kind of query is a new evaluator. An evaluator provides
//   Accumulator                 the per-query value (float, Vec3, ...)
//   kComponents, component(a,c) its float components, for sums that go
//                               component by component (butterfly, Kahan)
//   exact(p, q)                 the exact contribution of one primitive
//   may_be_smoothed(p, q),      a cheaper exact form, equal bit for bit where
//   exact_unsmoothed(p, q)      the primitive does not smooth at q (a
//                               triangle: where its world-unit form is exact)
//   resolved_unsmoothed(p, q)   and where this holds (optional, else true):
//                               single precision resolves the pair (else
//                               exact takes double precision, and
//                               exact_unsmoothed gives 0)
//   far_field(q, centre, ...)   the far-field term of one group from its
//                               half moments (the 8-wide walk)
//   moment_scale                the length scale of the stored moments
// The host's tree keeps its moments in a compact form of its own; the same
// term from those is host::compact_term (kernels/host/compact_terms.hpp).

#include <cstdint>

#include "../../geometry.hpp"
#include "../node_approx.hpp"

namespace kelvor {

// The generalised winding number.
struct WindingNumber {
    using Accumulator = float;
    static constexpr uint32_t kComponents = 1;

    float inverse_epsilon;  // the point kernel's smoothing; triangles ignore it
    float moment_scale;     // length scale of the stored moments

    KELVOR_HD static float& component(float& a, uint32_t /*c*/) { return a; }

    template <class G>
    KELVOR_LANE_INLINE float exact(const G& p, const Vec3& q) const {
        return p.contributionToQuery(q, inverse_epsilon);
    }
    template <class G>
    KELVOR_LANE_INLINE bool may_be_smoothed(const G& p, const Vec3& q) const {
        return p.may_be_smoothed(q, inverse_epsilon);
    }
    template <class G>
    KELVOR_LANE_INLINE float exact_unsmoothed(const G& p, const Vec3& q) const {
        return p.plain_contribution(q, inverse_epsilon);
    }
    template <class G>
    KELVOR_LANE_INLINE bool resolved_unsmoothed(const G& p, const Vec3& q) const {
        return p.plain_resolves(q);
    }

    KELVOR_HD float far_field(const Vec3& q, const Vec3& centre, const Vec3_f16& a, const Mat3x3_f16& m,
                              const Tensor3_f16_compressed& t) const {
        return compute_node_approximation(q, centre, a, m, t, moment_scale);
    }
};

// One step of Kahan summation. Device code uses the _rn intrinsics, which the
// compiler never contracts or reassociates; the host build never enables
// reassociation (see the finite-math guard in vec3.hpp).
KELVOR_HD void kahan_add(float& sum, float& compensation, float value) {
#if KELVOR_DEVICE_PASS
    const float y = __fsub_rn(value, compensation);
    const float t = __fadd_rn(sum, y);
    compensation = __fsub_rn(__fsub_rn(t, sum), y);
#else
    const float y = value - compensation;
    const float t = sum + y;
    compensation = (t - sum) - y;
#endif
    sum = t;
}

// Kahan summation of an evaluator's accumulator, component by component.
template <class E>
KELVOR_HD void kahan_add(typename E::Accumulator& sum, typename E::Accumulator& compensation,
                         typename E::Accumulator value) {
    for (uint32_t c = 0; c < E::kComponents; ++c)
        kahan_add(E::component(sum, c), E::component(compensation, c), E::component(value, c));
}

}  // namespace kelvor
