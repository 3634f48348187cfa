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
//   kHostBetaFactor<G>          the host tree's acceptance factor for it
//                               (kernels/host/tree_walk.hpp)
// ExactTerms below supplies the three exact forms from one
// term<kMaySmooth>(p, q) of the evaluator's own.
// The host's tree keeps its moments in a compact form of its own; the same
// term from those is host::compact_term (kernels/host/compact_terms.hpp).

#include <cstdint>

#include "../../geometry.hpp"
#include "../../platform/device_math.hpp"
#include "../../primitives.hpp"
#include "../node_approx.hpp"

namespace kelvor {

// The two numbers an evaluator is made of and its exact forms, from the
// evaluator's term<kMaySmooth>(p, q): `exact` may smooth, `exact_unsmoothed`
// is the cheaper form, equal bit for bit where p does not smooth at q.
template <class Evaluator>
struct ExactTerms {
    float inverse_epsilon;  // the point kernel's smoothing; triangles ignore it
    float moment_scale;     // length scale of the stored moments

    template <class G>
    KELVOR_LANE_INLINE auto exact(const G& p, const Vec3& q) const {
        return evaluator().template term<true>(p, q);
    }
    template <class G>
    KELVOR_LANE_INLINE bool may_be_smoothed(const G& p, const Vec3& q) const {
        return p.may_be_smoothed(q, inverse_epsilon);
    }
    template <class G>
    KELVOR_LANE_INLINE auto exact_unsmoothed(const G& p, const Vec3& q) const {
        return evaluator().template term<false>(p, q);
    }

private:
    KELVOR_HD const Evaluator& evaluator() const { return static_cast<const Evaluator&>(*this); }
};

// The components of a Vec3 accumulator.
KELVOR_HD float& vec3_component(Vec3& a, uint32_t c) { return c == 0 ? a.x : (c == 1 ? a.y : a.z); }

// The generalised winding number.
struct WindingNumber : ExactTerms<WindingNumber> {
    using Accumulator = float;
    static constexpr uint32_t kComponents = 1;

    // Measured at the default betas: with 1.05 the triangles' largest and
    // mean errors stay below libigl's on the same queries (bench_queries.py's
    // bunny, uniform: 1.7e-3 / 3.2e-4 at 1.0, libigl 2.9e-3 / 4.8e-4), and the
    // mean stays below 5e-4 for queries a thousandth of the radius off a
    // sphere (5.2e-4 at 1.0, libigl 7.0e-4). A point cloud's nodes are less
    // regular: 1.3 keeps its largest error under 3e-3 on the 100k-point cloud
    // (6.4e-3 at 1.0; a query 2e-3 off a sparse sphere of points in
    // tests/cpp/test_traversal.cpp 6.7e-3 at 1.2).
    template <class G>
    static constexpr float kHostBetaFactor = PrimitiveTraits<G>::kOrientedPoints ? 1.3f : 1.05f;

    KELVOR_HD static float& component(float& a, uint32_t /*c*/) { return a; }

    template <bool kMaySmooth, class G>
    KELVOR_LANE_INLINE float term(const G& p, const Vec3& q) const {
        if constexpr (kMaySmooth)
            return p.contributionToQuery(q, inverse_epsilon);
        else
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

// Kahan summation of an evaluator's accumulator, component by component.
template <class E>
KELVOR_HD void kahan_add(typename E::Accumulator& sum, typename E::Accumulator& compensation,
                         typename E::Accumulator value) {
    for (uint32_t c = 0; c < E::kComponents; ++c)
        kahan_add(E::component(sum, c), E::component(compensation, c), E::component(value, c));
}

}  // namespace kelvor
