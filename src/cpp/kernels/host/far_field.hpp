#pragma once
// Far-field terms added to the lanes of a host batch: every expansion of the
// host walk (nodes, leaf clusters, leaf groups) goes through expand_chunk.

#include <bit>
#include <cstdint>

#include "leaf_sums.hpp"

namespace kelvor {

namespace host_far_field_detail {

constexpr uint32_t kChunk = 16;  // queries per vector evaluation of an expansion

// The far-field term of one group at kChunk queries. Every expansion of the
// host walk goes through this one routine, so a query gets the same bits in
// every lane position and every batch.
template <class E>
[[gnu::noinline]] void expand_chunk(const E& evaluator, const float* __restrict qx, const float* __restrict qy,
                                    const float* __restrict qz, const Vec3& centre, const float* __restrict moments,
                                    typename E::Accumulator* __restrict out) {
    for (uint32_t k = 0; k < kChunk; ++k) out[k] = evaluator.far_field(Vec3{qx[k], qy[k], qz[k]}, centre, moments);
}

}  // namespace host_far_field_detail

// Adds the group's far-field term (compact moments, centre) to every lane of
// `lanes`: all 32 lanes in two chunks when most take it, otherwise those
// lanes packed into one chunk.
template <class E>
void add_far_field(const E& evaluator, HostBatch<E>& b, uint32_t lanes, const Vec3& centre, const float* moments) {
    using host_far_field_detail::expand_chunk;
    using host_far_field_detail::kChunk;
    alignas(64) typename E::Accumulator value[walk::kBatch];
    const uint32_t count = uint32_t(std::popcount(lanes));
    if (count > kChunk) {
        expand_chunk(evaluator, b.qx, b.qy, b.qz, centre, moments, value);
        expand_chunk(evaluator, b.qx + kChunk, b.qy + kChunk, b.qz + kChunk, centre, moments, value + kChunk);
        for (uint32_t lane = 0; lane < walk::kBatch; ++lane)
            b.sum[lane] = (lanes >> lane) & 1u ? b.sum[lane] + value[lane] : b.sum[lane];
        return;
    }
    alignas(64) float x[kChunk], y[kChunk], z[kChunk];
    uint32_t lane_of[kChunk];
    uint32_t k = 0;
    for (uint32_t rest = lanes; rest != 0u; rest &= rest - 1u, ++k) {
        const uint32_t lane = uint32_t(std::countr_zero(rest));
        lane_of[k] = lane;
        x[k] = b.qx[lane];
        y[k] = b.qy[lane];
        z[k] = b.qz[lane];
    }
    for (; k < kChunk; ++k) x[k] = x[0], y[k] = y[0], z[k] = z[0];  // padding, results unused
    expand_chunk(evaluator, x, y, z, centre, moments, value);
    for (k = 0; k < count; ++k) b.sum[lane_of[k]] += value[k];
}

}  // namespace kelvor
