#pragma once
// Far-field terms added to the lanes of a host batch: every expansion of the
// host walk goes through expand_chunk.

#include <bit>
#include <cmath>
#include <cstdint>

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

#include "batch.hpp"
#include "compact_terms.hpp"

namespace kelvor::host {

namespace batch_expansion_detail {

// The far-field term of one group at kChunk queries. Every expansion of the
// host walk goes through this one routine, so a query gets the same bits in
// every lane position and every batch.
template <class E>
[[gnu::noinline]] void expand_chunk(const E& evaluator, const float* __restrict qx, const float* __restrict qy,
                                    const float* __restrict qz, const Vec3& centre, const float* __restrict moments,
                                    typename E::Accumulator* __restrict out) {
    alignas(64) float rx[kChunk], ry[kChunk], rz[kChunk], length2[kChunk], u[kChunk];
    const float s = evaluator.moment_scale;
    for (uint32_t k = 0; k < kChunk; ++k) {
        rx[k] = (centre.x - qx[k]) * s;
        ry[k] = (centre.y - qy[k]) * s;
        rz[k] = (centre.z - qz[k]) * s;
        length2[k] = rx[k] * rx[k] + ry[k] * ry[k] + rz[k] * rz[k];
    }
    reciprocal_square_roots(length2, u);
    for (uint32_t k = 0; k < kChunk; ++k) out[k] = compact_term(evaluator, Vec3{rx[k], ry[k], rz[k]}, u[k], moments);
}

}  // namespace batch_expansion_detail

// Adds the far-field term of a group (compact moments about `centre`) to
// every lane of `lanes`.
template <class E>
void add_far_field(const E& evaluator, Batch<E>& b, Lanes lanes, const Vec3& centre, const float* moments) {
    add_in_quarters(b, lanes, [&](const float* x, const float* y, const float* z, typename E::Accumulator* out) {
        batch_expansion_detail::expand_chunk(evaluator, x, y, z, centre, moments, out);
    });
}

}  // namespace kelvor::host
