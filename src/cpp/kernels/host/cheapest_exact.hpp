#pragma once
// The choice between an evaluator's exact contribution and its cheaper
// unsmoothed form, made once for a whole loop of pairs so that the loop stays
// one unconditional vector loop.

#include <cstdint>

#include "../../vec3.hpp"

namespace kelvor::host {

// Calls body(exact) once, with exact(primitive, query) the evaluator's exact
// contribution: its unsmoothed form when smoothed_at(i) is false for every
// i < count, each i standing for a pair or a set of pairs (the same values,
// without the smoothing factor). The evaluator is held by value, so that the
// loop's stores cannot alias it.
template <class E, class SmoothedAt, class Body>
inline void with_cheapest_exact(const E evaluator, uint32_t count, SmoothedAt&& smoothed_at, Body&& body) {
    uint32_t smoothed = 0;  // an integer reduction vectorises, a bool one does not
    for (uint32_t i = 0; i < count; ++i) smoothed |= uint32_t(smoothed_at(i));
    if (smoothed) {
        body([evaluator](const auto& primitive, const Vec3& q) { return evaluator.exact(primitive, q); });
    } else {
        body([evaluator](const auto& primitive, const Vec3& q) { return evaluator.exact_unsmoothed(primitive, q); });
    }
}

}  // namespace kelvor::host
