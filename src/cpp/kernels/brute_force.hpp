#pragma once
// Exact sums: every query adds the evaluator's exact contribution of every
// primitive, visited in sorted order, with Kahan-compensated summation
// (kahan_add, evaluators.hpp). The drivers (kernels/host/brute_force.hpp,
// kernels/cuda/brute_force.cuh) differ only in how they walk the pairs.

#include <cstdint>

#include "../geometry.hpp"
#include "evaluators.hpp"

namespace kelvor {

template <class G, class E>
struct BruteForceParams {
    E evaluator;
    const Vec3* queries;  // caller order
    SoAView<G> geometry;  // sorted primitives
    uint32_t query_count;
    uint32_t primitive_count;
    typename E::Accumulator* output;  // query_count results, caller order
};

}  // namespace kelvor
