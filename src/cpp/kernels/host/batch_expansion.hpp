#pragma once
// Far-field terms added to the lanes of a host batch: every expansion of the
// host walk goes through expand_lanes.

#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

#include "batch.hpp"
#include "compact_terms.hpp"

namespace kelvor::host {

namespace batch_expansion_detail {

// The far-field term of one group at kLanes queries, kLanes a multiple of
// kChunk. Every expansion of the host walk goes through this one routine,
// whose steps are the same for every lane whatever kLanes, so a query gets
// the same bits in every lane position and every batch. Several chunks in
// one call overlap their long chains of dependent steps.
template <uint32_t kLanes, class E>
[[gnu::noinline]] void expand_lanes(const E& evaluator, const float* __restrict qx, const float* __restrict qy,
                                    const float* __restrict qz, const Vec3& centre, const float* __restrict moments,
                                    typename E::Accumulator* __restrict out) {
    static_assert(kLanes % kChunk == 0);
    alignas(64) float rx[kLanes], ry[kLanes], rz[kLanes], length2[kLanes], u[kLanes];
    const float s = evaluator.moment_scale;
    for (uint32_t k = 0; k < kLanes; ++k) {
        rx[k] = (centre.x - qx[k]) * s;
        ry[k] = (centre.y - qy[k]) * s;
        rz[k] = (centre.z - qz[k]) * s;
        length2[k] = rx[k] * rx[k] + ry[k] * ry[k] + rz[k] * rz[k];
    }
    for (uint32_t c = 0; c < kLanes; c += kChunk) reciprocal_square_roots(length2 + c, u + c);
    for (uint32_t k = 0; k < kLanes; ++k) out[k] = compact_term(evaluator, Vec3{rx[k], ry[k], rz[k]}, u[k], moments);
}

}  // namespace batch_expansion_detail

// Adds the far-field term of a group (compact moments about `centre`) to
// every lane of `lanes`. The quarters of the batch that hold one of them are
// evaluated together in one call, those between them moved together first
// (whole quarters, so that every lane keeps its own evaluation).
template <class E>
void add_far_field(const E& evaluator, Batch<E>& b, Lanes lanes, const Vec3& centre, const float* moments) {
    using Accumulator = typename E::Accumulator;
    uint32_t quarters[kQuarters];
    uint32_t count = 0;
    for (uint32_t k = 0; k < kQuarters; ++k)
        if (batch_detail::quarter_mask(lanes, k) != 0u) quarters[count++] = k;
    if (count == 0u) return;
    alignas(64) Accumulator value[kBatch];
    using batch_expansion_detail::expand_lanes;
    if (count == 1u) {
        const uint32_t at = kChunk * quarters[0];
        expand_lanes<kChunk>(evaluator, b.qx + at, b.qy + at, b.qz + at, centre, moments, value);
    } else if (count == kQuarters) {
        expand_lanes<kBatch>(evaluator, b.qx, b.qy, b.qz, centre, moments, value);
    } else {
        alignas(64) float x[kBatch], y[kBatch], z[kBatch];
        for (uint32_t j = 0; j < count; ++j) {
            const uint32_t from = kChunk * quarters[j], to = kChunk * j;
            for (uint32_t l = 0; l < kChunk; ++l) x[to + l] = b.qx[from + l], y[to + l] = b.qy[from + l];
            for (uint32_t l = 0; l < kChunk; ++l) z[to + l] = b.qz[from + l];
        }
        if (count == 2u)
            expand_lanes<2 * kChunk>(evaluator, x, y, z, centre, moments, value);
        else
            expand_lanes<3 * kChunk>(evaluator, x, y, z, centre, moments, value);
    }
    // The j-th quarter evaluated is at j kChunk in `value`.
    for (uint32_t j = 0; j < count; ++j) {
        const uint32_t k = quarters[j];
        const uint32_t mask = batch_detail::quarter_mask(lanes, k);
        const Accumulator* from = value + kChunk * j;
        add_masked(b.sum + kChunk * k, from, mask);
    }
}

}  // namespace kelvor::host
