#pragma once
// The caller's choices for a query, and the same resolved once, at the
// engine's front, into the values the walks and exact sums read.

#include <cmath>

#include "primitives.hpp"

namespace kelvor {

// As the caller gave them. Any negative value (-0.0 included) asks for the
// default; NaN and +0.0 are kept as given. Exact queries ignore `beta`.
struct QueryOptions {
    float beta = -1.0f;     // accuracy of the far-field acceptance test
    float epsilon = -1.0f;  // smoothing radius of the point kernel
};

// The options of one query on a hierarchy of G, defaults filled in.
struct ResolvedOptions {
    float beta;
    float inverse_epsilon;
};

namespace query_defaults {

template <class G>
constexpr float beta = PrimitiveTraits<G>::kDefaultBeta;
// Smoothing radius of the point kernel (1/250).
constexpr float epsilon = 0.004f;

}  // namespace query_defaults

inline float value_or_default(float value, float fallback) {
    return std::signbit(value) && !std::isnan(value) ? fallback : value;
}

template <class G>
ResolvedOptions resolve(const QueryOptions& options) {
    return {value_or_default(options.beta, query_defaults::beta<G>),
            1.0f / value_or_default(options.epsilon, query_defaults::epsilon)};
}

}  // namespace kelvor
