#pragma once
// Vector-Jacobian products with respect to the geometry: for every primitive
// i, sum_g weight_g d w(q_g) / d (components of i), the derivative of
// sum_g weight_g w(q_g), exact, written in the caller's primitive order (an
// indexed mesh's vertices add up their corners' rows: vertex_corners.hpp).
// The drivers (kernels/host/vector_jacobian.hpp,
// kernels/cuda/vector_jacobian.cuh) differ only in how they walk the pairs:
// every pair is visited, O(primitives x queries), with Kahan-compensated
// sums per component.

#include <cstdint>

#include "contribution_gradients.hpp"
#include "evaluators.hpp"

namespace kelvor {

// The derivatives of one pair with respect to the primitive's components.
template <class G>
struct ParameterRow {
    float d[G::num_components];
};

// The derivatives with respect to the primitive, with the exact forms of
// evaluators (ExactTerms) from its own term.
struct GeometryDerivatives : ExactTerms<GeometryDerivatives> {
    template <bool kMaySmooth, class G>
    KELVOR_LANE_INLINE ParameterRow<G> term(const G& p, const Vec3& q) const {
        ParameterRow<G> row;
        parameter_gradient<kMaySmooth>(p, q, inverse_epsilon, row.d);
        return row;
    }
    template <class G>
    KELVOR_LANE_INLINE bool resolved_unsmoothed(const G& p, const Vec3& q) const {
        return derivatives_plain_resolve(p, q);
    }
};

template <class G>
struct VectorJacobianParams {
    GeometryDerivatives derivatives;
    const Vec3* queries;   // caller order
    const float* weights;  // one per query
    uint32_t query_count;
    SoAView<G> geometry;             // sorted primitives
    const uint32_t* sorted_indices;  // input index of each sorted primitive
    uint32_t primitive_count;
    float* output;  // G::num_components per primitive, caller order
};

}  // namespace kelvor
