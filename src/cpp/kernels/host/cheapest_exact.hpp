#pragma once
// The choice between an evaluator's exact contribution and its cheaper
// unsmoothed form, made once for a whole loop of pairs so that the loop stays
// one unconditional vector loop.

#include <cstdint>

#include "../../vec3.hpp"

namespace kelvor::host {

// The evaluator's resolved_unsmoothed, true for evaluators without one (their
// pairs need no more than single precision).
template <class E, class G>
KELVOR_LANE_INLINE bool resolved_unsmoothed(const E& evaluator, const G& primitive, const Vec3& q) {
    if constexpr (requires { evaluator.resolved_unsmoothed(primitive, q); }) {
        return evaluator.resolved_unsmoothed(primitive, q);
    } else {
        return true;
    }
}

// Lets body add exact(primitive, query), the evaluator's exact contribution,
// over its pairs: its unsmoothed form when smoothed_at(i) is false for every
// i < count, each i standing for a pair or a set of pairs (the same values,
// without the smoothing factor). Where the unsmoothed form is not resolved
// (resolved_unsmoothed: a triangle seen from near a long edge), that form
// is 0, and body runs a second time, adding the exact form of those pairs
// only, so that the first loop stays one unconditional vector loop and the
// rare pairs in double precision cost a pass only where they occur. The
// evaluator is held by value, so that the loop's stores cannot alias it.
template <class E, class SmoothedAt, class Body>
inline void with_cheapest_exact(const E evaluator, uint32_t count, SmoothedAt&& smoothed_at, Body&& body) {
    uint32_t smoothed = 0;  // an integer reduction vectorises, a bool one does not
    for (uint32_t i = 0; i < count; ++i) smoothed |= uint32_t(smoothed_at(i));
    if (smoothed) {
        body([evaluator](const auto& primitive, const Vec3& q) { return evaluator.exact(primitive, q); });
        return;
    }
    uint32_t unresolved = 0;
    body([evaluator, &unresolved](const auto& primitive, const Vec3& q) {
        unresolved |= uint32_t(!resolved_unsmoothed(evaluator, primitive, q));
        return evaluator.exact_unsmoothed(primitive, q);
    });
    if (unresolved) {
        body([evaluator](const auto& primitive, const Vec3& q) {
            using Value = decltype(evaluator.exact(primitive, q));
            return resolved_unsmoothed(evaluator, primitive, q) ? Value{} : evaluator.exact(primitive, q);
        });
    }
}

}  // namespace kelvor::host
