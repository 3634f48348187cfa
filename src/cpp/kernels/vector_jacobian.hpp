#pragma once
// Vector-Jacobian products with respect to the geometry: for every primitive
// i, sum_g weight_g d w(q_g) / d (components of i), the derivative of
// sum_g weight_g w(q_g), exact, written in the caller's primitive order; and
// the corner derivatives of an indexed mesh's triangles added onto its
// vertices. The drivers (kernels/host/vector_jacobian.hpp,
// kernels/cuda/vector_jacobian.cuh) differ only in how they walk the pairs:
// every pair is visited, O(primitives x queries), with Kahan-compensated
// sums per component.

#include <cstdint>

#include "../contribution_gradients.hpp"
#include "evaluators.hpp"

namespace kelvor {

// The derivatives of one pair with respect to the primitive's components.
template <class G>
struct ParameterRow {
    float d[G::num_components];
};

// The exact-term interface of evaluators (exact, may_be_smoothed,
// exact_unsmoothed) for the derivatives with respect to the primitive.
struct GeometryDerivatives {
    float inverse_epsilon;

    template <class G>
    KELVOR_LANE_INLINE ParameterRow<G> exact(const G& p, const Vec3& q) const {
        ParameterRow<G> row;
        parameter_gradient<true>(p, q, inverse_epsilon, row.d);
        return row;
    }
    template <class G>
    KELVOR_LANE_INLINE bool may_be_smoothed(const G& p, const Vec3& q) const {
        return p.may_be_smoothed(q, inverse_epsilon);
    }
    template <class G>
    KELVOR_LANE_INLINE ParameterRow<G> exact_unsmoothed(const G& p, const Vec3& q) const {
        ParameterRow<G> row;
        parameter_gradient<false>(p, q, inverse_epsilon, row.d);
        return row;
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

// Adds the three corner rows of triangle t onto the vertices it indexes.
template <class T>
struct ScatterCornersBody {
    const float* corners;     // 9 per triangle
    const uint32_t* indices;  // 3 per triangle
    float* vertices;          // 3 per vertex, zeroed before

    KELVOR_HD void operator()(uint32_t t) const {
        for (uint32_t c = 0; c < 3; ++c) {
            float* vertex = vertices + 3ull * indices[3ull * t + c];
            for (uint32_t k = 0; k < 3; ++k) T::atomic_add(vertex + k, corners[9ull * t + 3 * c + k]);
        }
    }
};

// vertices (3 floats per vertex, zeroed) += the corner rows (9 floats per
// triangle) of the triangles that index them.
template <class T>
void scatter_corner_gradients(const float* corners, const uint32_t* indices, uint32_t triangle_count, float* vertices,
                              Stream stream) {
    if (triangle_count == 0) return;
    T::for_each(triangle_count, stream, ScatterCornersBody<T>{corners, indices, vertices}, 256);
}

}  // namespace kelvor
