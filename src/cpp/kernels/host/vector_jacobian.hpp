#pragma once
// Vector-Jacobian products on the host: a block of primitives is a set of
// lanes (a structure of arrays) that all see one weighted query at a time,
// so the lane loop vectorises; a query that smooths no lane's pair skips the
// smoothing. Queries of weight 0 are skipped: they touch nothing.

#include <cstdint>

#include "../queries/vector_jacobian.hpp"
#include "cheapest_exact.hpp"

namespace kelvor::host {

template <class G>
void vector_jacobian(const VectorJacobianParams<G>& p) {
    constexpr uint32_t C = G::num_components;
    constexpr uint32_t kLanes = 64;
    const int64_t blocks = (int64_t(p.primitive_count) + kLanes - 1) / kLanes;
#pragma omp parallel for schedule(dynamic, 1)
    for (int64_t block = 0; block < blocks; ++block) {
        const uint32_t first = uint32_t(block) * kLanes;
        const uint32_t lanes = p.primitive_count - first < kLanes ? p.primitive_count - first : kLanes;
        alignas(64) float components[C * kLanes];
        for (uint32_t k = 0; k < C; ++k)
            for (uint32_t l = 0; l < kLanes; ++l)
                components[k * kLanes + l] = p.geometry.component_or_zero(k, first + l, p.primitive_count);
        const SoAView<G> tile{components, kLanes};
        alignas(64) float sum[C][kLanes] = {}, compensation[C][kLanes] = {};
        for (uint32_t j = 0; j < p.query_count; ++j) {
            const float weight = p.weights[j];
            if (weight == 0.0f) continue;
            const Vec3 q = p.queries[j];
            with_cheapest_exact(
                p.derivatives, kLanes,
                [&](uint32_t l) { return p.derivatives.may_be_smoothed(G::load(tile, l, kLanes), q); },
                [&](auto exact) {
                    for (uint32_t l = 0; l < kLanes; ++l) {
                        const ParameterRow<G> row = exact(G::load(tile, l, kLanes), q);
                        for (uint32_t k = 0; k < C; ++k) kahan_add(sum[k][l], compensation[k][l], weight * row.d[k]);
                    }
                });
        }
        for (uint32_t l = 0; l < lanes; ++l) {
            float* out = p.output + uint64_t(C) * p.sorted_indices[first + l];
            for (uint32_t k = 0; k < C; ++k) out[k] = sum[k][l];
        }
    }
}

}  // namespace kelvor::host
