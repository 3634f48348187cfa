#pragma once
// A batch of the host walk: kBatch Morton-neighbouring queries (lanes)
// walking the tree together, and how terms are evaluated for some of its
// lanes: packed into chunks of 16 queries, one vector evaluation each.

#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace kelvor::host {

constexpr uint32_t kBatch = 64;  // queries walking together: a 4 x 4 x 4 block of a grid
constexpr uint32_t kChunk = 16;  // queries per vector evaluation
using Lanes = uint64_t;          // bit l: lane l

constexpr uint32_t kQuarters = kBatch / kChunk;

// u = 1 / sqrt(x) for kChunk positive values. With AVX-512, the hardware
// estimate (14 bits) refined by one Newton step, to about 1e-7: a division
// and a square root per lane cost more than the rest of an expansion, whose
// own truncation error is far larger, and more than the few roundings an
// exact term may differ by.
inline void reciprocal_square_roots(const float* __restrict x, float* __restrict u) {
#if defined(__AVX512F__)
    static_assert(kChunk == 16, "one AVX-512 vector");
    const __m512 v = _mm512_loadu_ps(x);
    const __m512 y = _mm512_maskz_rsqrt14_ps(0xFFFF, v);  // the unmasked form trips -Wuninitialized in GCC 12
    const __m512 half_v_y = _mm512_mul_ps(_mm512_mul_ps(v, _mm512_set1_ps(0.5f)), y);
    _mm512_storeu_ps(u, _mm512_mul_ps(y, _mm512_fnmadd_ps(half_v_y, y, _mm512_set1_ps(1.5f))));
#else
    for (uint32_t k = 0; k < kChunk; ++k) u[k] = 1.0f / std::sqrt(x[k]);
#endif
}

// The lanes of one host batch: queries, sums and caller indices.
template <class E>
struct Batch {
    using Accumulator = typename E::Accumulator;
    alignas(64) float qx[kBatch], qy[kBatch], qz[kBatch];
    alignas(64) Accumulator sum[kBatch];
    uint32_t index[kBatch];
};

namespace batch_detail {

inline uint32_t quarter_mask(Lanes lanes, uint32_t k) { return uint32_t(lanes >> (kChunk * k)) & 0xFFFFu; }

}  // namespace batch_detail

// sum[l] += value[l] for the lanes l of a chunk set in `mask`; the others
// keep their sums, whatever their values (NaN included).
template <class Accumulator>
void add_masked(Accumulator* __restrict sum, const Accumulator* __restrict value, uint32_t mask) {
    if constexpr (std::is_same_v<Accumulator, float>) {
#if defined(__AVX512F__)
        const __m512 old = _mm512_load_ps(sum);
        _mm512_store_ps(sum, _mm512_mask_add_ps(old, __mmask16(mask), old, _mm512_load_ps(value)));
        return;
#elif defined(__AVX2__)
        // Each half's bits spread over its lanes, then a blend.
        const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
        for (uint32_t half = 0; half < kChunk; half += 8) {
            const __m256i bits = _mm256_and_si256(_mm256_set1_epi32(int32_t(mask >> half)), bit);
            const __m256 take = _mm256_castsi256_ps(_mm256_cmpeq_epi32(bits, bit));
            const __m256 old = _mm256_load_ps(sum + half);
            _mm256_store_ps(sum + half, _mm256_blendv_ps(old, _mm256_add_ps(old, _mm256_load_ps(value + half)), take));
        }
        return;
#endif
    }
    for (uint32_t rest = mask; rest != 0u; rest &= rest - 1u) {
        const uint32_t l = uint32_t(std::countr_zero(rest));
        sum[l] += value[l];
    }
}

// Adds a term to every lane of `lanes` as add_to_lanes does, but evaluates
// every quarter of the batch that holds one of them where it lies, however
// few: nothing is packed or unpacked. The far field takes this road: an
// expansion costs less than packing the lanes for it (measured on 1M
// queries, half near the surface: 9% less CPU time on the bunny's
// triangles, 8-14% on a 100k-point cloud).
template <class E, class Chunk>
void add_in_quarters(Batch<E>& b, Lanes lanes, Chunk&& chunk) {
    using Accumulator = typename E::Accumulator;
    alignas(64) Accumulator value[kChunk];
    for (uint32_t k = 0; k < kQuarters; ++k) {
        const uint32_t mask = batch_detail::quarter_mask(lanes, k);
        if (mask == 0u) continue;
        const uint32_t at = kChunk * k;
        chunk(b.qx + at, b.qy + at, b.qz + at, value);
        add_masked(b.sum + at, value, mask);
    }
}

// Adds a term to every lane of `lanes`: chunk(x, y, z, values) writes the
// term at kChunk query positions. Lanes spread thinly over the batch are
// packed into as few chunks as they fill (the last padded with copies of the
// first lane, whose values are dropped); otherwise each occupied quarter is
// evaluated in place. Either way a lane's value comes from the same
// evaluation of its own query, whatever else shares its batch.
template <class E, class Chunk>
void add_to_lanes(Batch<E>& b, Lanes lanes, Chunk&& chunk) {
    using Accumulator = typename E::Accumulator;
    const uint32_t count = uint32_t(std::popcount(lanes));
    if (count == 0u) return;
    uint32_t occupied = 0;
    for (uint32_t k = 0; k < kQuarters; ++k) occupied += batch_detail::quarter_mask(lanes, k) != 0u;
    if (occupied == (count + kChunk - 1) / kChunk) {
        add_in_quarters(b, lanes, chunk);
        return;
    }
    alignas(64) float x[kBatch], y[kBatch], z[kBatch];
    alignas(64) Accumulator value[kBatch];
    const uint32_t first = uint32_t(std::countr_zero(lanes));
    const uint32_t padded = (count + kChunk - 1) / kChunk * kChunk;
#if defined(__AVX512F__)
    // Each quarter of the batch compressed into place, and its values
    // expanded back, a vector instruction per quarter each way.
    uint32_t at = 0;
    for (uint32_t k = 0; k < kQuarters; ++k) {
        const __mmask16 mask = __mmask16(batch_detail::quarter_mask(lanes, k));
        _mm512_mask_compressstoreu_ps(x + at, mask, _mm512_load_ps(b.qx + kChunk * k));
        _mm512_mask_compressstoreu_ps(y + at, mask, _mm512_load_ps(b.qy + kChunk * k));
        _mm512_mask_compressstoreu_ps(z + at, mask, _mm512_load_ps(b.qz + kChunk * k));
        at += uint32_t(std::popcount(uint32_t(mask)));
    }
#else
    uint32_t at = 0;
    for (Lanes rest = lanes; rest != 0u; rest &= rest - 1u, ++at) {
        const uint32_t lane = uint32_t(std::countr_zero(rest));
        x[at] = b.qx[lane], y[at] = b.qy[lane], z[at] = b.qz[lane];
    }
#endif
    for (; at < padded; ++at) x[at] = b.qx[first], y[at] = b.qy[first], z[at] = b.qz[first];
    for (uint32_t c = 0; c < padded; c += kChunk) chunk(x + c, y + c, z + c, value + c);
#if defined(__AVX512F__)
    if constexpr (std::is_same_v<Accumulator, float>) {
        uint32_t from = 0;
        for (uint32_t k = 0; k < kQuarters; ++k) {
            const __mmask16 mask = __mmask16(batch_detail::quarter_mask(lanes, k));
            float* sum = b.sum + kChunk * k;
            const __m512 old = _mm512_load_ps(sum);
            _mm512_store_ps(sum, _mm512_mask_add_ps(old, mask, old, _mm512_maskz_expandloadu_ps(mask, value + from)));
            from += uint32_t(std::popcount(uint32_t(mask)));
        }
        return;
    }
#endif
    uint32_t from = 0;
    for (Lanes rest = lanes; rest != 0u; rest &= rest - 1u, ++from) b.sum[std::countr_zero(rest)] += value[from];
}

}  // namespace kelvor::host
