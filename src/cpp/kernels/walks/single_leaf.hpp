#pragma once
// The walk of a hierarchy without nodes.

#include <cstdint>

#include "additive_rules.hpp"

namespace kelvor {

// Scenes of at most 32 primitives have no nodes: one query per call, the
// primitives summed in sorted order. Both targets run it.
template <class T, class G, class E>
struct SingleLeafBody {
    ComputeWindingNumbersParams<G, E> params;

    KELVOR_HD void operator()(uint32_t g) const {
        const uint32_t index = T::load_readonly(params.query_order + g);
        const Vec3 q = T::load_readonly(params.queries + index);
        const uint32_t n = params.hierarchy.primitive_count;
        typename E::Accumulator sum{};
        for (uint32_t j = 0; j < n; ++j) sum += params.evaluator.exact(G::load(params.hierarchy.geometry, j, n), q);
        params.output[index] = sum;
    }
};

}  // namespace kelvor
