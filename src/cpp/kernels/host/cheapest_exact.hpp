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

// Whether the evaluator's unsmoothed values are bounded even where they are
// not resolved (E::kUnsmoothedBounded), so that adding one and later its
// difference from the exact value loses nothing: a loop may then add the
// unsmoothed value of every pair, without a select.
template <class E>
constexpr bool unsmoothed_bounded() {
    if constexpr (requires { E::kUnsmoothedBounded; }) {
        return E::kUnsmoothedBounded;
    } else {
        return false;
    }
}

// Lets body add exact(primitive, query), the evaluator's exact contribution,
// over its pairs: its unsmoothed form when smoothed_at(i) is false for every
// i < count, each i standing for a pair or a set of pairs (the same values,
// without the smoothing factor). Where the unsmoothed form is not resolved
// (resolved_unsmoothed: a triangle seen from near a long edge), that pass
// adds 0 (or the bounded unsmoothed value) and body runs a second time,
// adding the exact form of those pairs only (less the unsmoothed value), so
// that the first loop stays one unconditional vector loop and the rare pairs
// in double precision cost a pass only where they occur. The evaluator is
// held by value, so that the loop's stores cannot alias it.
template <class E, class SmoothedAt, class Body>
inline void with_cheapest_exact(const E evaluator, uint32_t count, SmoothedAt&& smoothed_at, Body&& body) {
    uint32_t smoothed = 0;  // an integer reduction vectorises, a bool one does not
    for (uint32_t i = 0; i < count; ++i) smoothed |= uint32_t(smoothed_at(i));
    if (smoothed) {
        body([evaluator](const auto& primitive, const Vec3& q) { return evaluator.exact(primitive, q); });
        return;
    }
    constexpr bool kBounded = unsmoothed_bounded<E>();
    uint32_t unresolved = 0;
    body([evaluator, &unresolved](const auto& primitive, const Vec3& q) {
        const bool resolved = resolved_unsmoothed(evaluator, primitive, q);
        unresolved |= uint32_t(!resolved);
        const auto value = evaluator.exact_unsmoothed(primitive, q);
        if constexpr (kBounded) {
            return value;
        } else {
            return resolved ? value : decltype(value){};
        }
    });
    if (unresolved) {
        body([evaluator](const auto& primitive, const Vec3& q) {
            using Value = decltype(evaluator.exact(primitive, q));
            if (resolved_unsmoothed(evaluator, primitive, q)) return Value{};
            if constexpr (kBounded) {
                return evaluator.exact(primitive, q) - evaluator.exact_unsmoothed(primitive, q);
            } else {
                return evaluator.exact(primitive, q);
            }
        });
    }
}

}  // namespace kelvor::host
