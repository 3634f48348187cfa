#pragma once
// A batch of the host walk: 32 Morton-neighbouring queries (lanes) walking
// the tree together, and how terms are evaluated for some of its lanes: in
// chunks of 16 queries, one vector evaluation each.

#include <bit>
#include <cstdint>
#include <type_traits>

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

#include "../walk_rules.hpp"

namespace kelvor {

// The lanes of one host batch: queries, sums and caller indices.
template <class E>
struct HostBatch {
    using Accumulator = typename E::Accumulator;
    alignas(64) float qx[walk::kBatch], qy[walk::kBatch], qz[walk::kBatch];
    alignas(64) Accumulator sum[walk::kBatch];
    uint32_t index[walk::kBatch];
};

constexpr uint32_t kHostChunk = 16;  // queries per vector evaluation

// Adds a term to every lane of `lanes`: chunk(x, y, z, values) writes the
// term at kHostChunk query positions. All 32 lanes go in two chunks when
// most take the term, otherwise those lanes packed into one chunk (padded
// with copies of the first, whose values are dropped). Either way a lane's
// value comes from the same evaluation, whatever else shares its batch.
template <class E, class Chunk>
void add_to_lanes(HostBatch<E>& b, uint32_t lanes, Chunk&& chunk) {
    static_assert(walk::kBatch == 2 * kHostChunk, "a batch is two chunks");
    alignas(64) typename E::Accumulator value[walk::kBatch];
    const uint32_t count = uint32_t(std::popcount(lanes));
    if (count == 0u) return;
    if (count > kHostChunk) {
        chunk(b.qx, b.qy, b.qz, value);
        chunk(b.qx + kHostChunk, b.qy + kHostChunk, b.qz + kHostChunk, value + kHostChunk);
        for (uint32_t lane = 0; lane < walk::kBatch; ++lane)
            b.sum[lane] = (lanes >> lane) & 1u ? b.sum[lane] + value[lane] : b.sum[lane];
        return;
    }
    alignas(64) float x[kHostChunk], y[kHostChunk], z[kHostChunk];
#if defined(__AVX512F__)
    if constexpr (std::is_same_v<typename E::Accumulator, float>) {
        // The lanes compressed into the chunk and their values expanded back
        // to their places, a vector instruction per half batch each way.
        const __mmask16 low = __mmask16(lanes), high = __mmask16(lanes >> 16);
        const uint32_t in_low = uint32_t(std::popcount(lanes & 0xFFFFu));
        const uint32_t first = uint32_t(std::countr_zero(lanes));
        const auto pack = [&](float* out, const float* q) {
            _mm512_store_ps(out, _mm512_set1_ps(q[first]));
            _mm512_mask_compressstoreu_ps(out, low, _mm512_load_ps(q));
            _mm512_mask_compressstoreu_ps(out + in_low, high, _mm512_load_ps(q + kHostChunk));
        };
        pack(x, b.qx);
        pack(y, b.qy);
        pack(z, b.qz);
        chunk(x, y, z, value);
        const __m512 sum_low = _mm512_load_ps(b.sum), sum_high = _mm512_load_ps(b.sum + kHostChunk);
        _mm512_store_ps(b.sum, _mm512_mask_add_ps(sum_low, low, sum_low, _mm512_maskz_expandloadu_ps(low, value)));
        _mm512_store_ps(b.sum + kHostChunk, _mm512_mask_add_ps(sum_high, high, sum_high,
                                                               _mm512_maskz_expandloadu_ps(high, value + in_low)));
        return;
    }
#endif
    uint32_t lane_of[kHostChunk];
    uint32_t k = 0;
    for (uint32_t rest = lanes; rest != 0u; rest &= rest - 1u, ++k) {
        const uint32_t lane = uint32_t(std::countr_zero(rest));
        lane_of[k] = lane;
        x[k] = b.qx[lane];
        y[k] = b.qy[lane];
        z[k] = b.qz[lane];
    }
    for (; k < kHostChunk; ++k) x[k] = x[0], y[k] = y[0], z[k] = z[0];
    chunk(x, y, z, value);
    for (k = 0; k < count; ++k) b.sum[lane_of[k]] += value[k];
}

}  // namespace kelvor
