#pragma once
// A batch of the host walk: kBatch Morton-neighbouring queries (lanes)
// walking the tree together, and how terms are evaluated for some of its
// lanes: packed into chunks of 16 queries, one vector evaluation each.

#include <bit>
#include <cstdint>
#include <type_traits>

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

namespace kelvor::host {

constexpr uint32_t kBatch = 64;  // queries walking together: a 4 x 4 x 4 block of a grid
constexpr uint32_t kChunk = 16;  // queries per vector evaluation
using Lanes = uint64_t;          // bit l: lane l

// The lanes of one host batch: queries, sums and caller indices.
template <class E>
struct Batch {
    using Accumulator = typename E::Accumulator;
    alignas(64) float qx[kBatch], qy[kBatch], qz[kBatch];
    alignas(64) Accumulator sum[kBatch];
    uint32_t index[kBatch];
};

// Adds a term to every lane of `lanes`: chunk(x, y, z, values) writes the
// term at kChunk query positions. The lanes are packed into as few
// chunks as they fill (the last padded with copies of the first lane, whose
// values are dropped); a lane's value comes from the same evaluation of its
// own query, whatever else shares its batch.
template <class E, class Chunk>
void add_to_lanes(Batch<E>& b, Lanes lanes, Chunk&& chunk) {
    using Accumulator = typename E::Accumulator;
    const uint32_t count = uint32_t(std::popcount(lanes));
    if (count == 0u) return;
    constexpr uint32_t kQuarters = kBatch / kChunk;
    alignas(64) float x[kBatch], y[kBatch], z[kBatch];
    alignas(64) Accumulator value[kBatch];
    const uint32_t first = uint32_t(std::countr_zero(lanes));
    const uint32_t padded = (count + kChunk - 1) / kChunk * kChunk;
#if defined(__AVX512F__)
    // Each quarter of the batch compressed into place, and its values
    // expanded back, a vector instruction per quarter each way.
    uint32_t at = 0;
    for (uint32_t k = 0; k < kQuarters; ++k) {
        const __mmask16 mask = __mmask16(lanes >> (kChunk * k));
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
            const __mmask16 mask = __mmask16(lanes >> (kChunk * k));
            float* sum = b.sum + kChunk * k;
            const __m512 old = _mm512_load_ps(sum);
            _mm512_store_ps(sum, _mm512_mask_add_ps(old, mask, old, _mm512_maskz_expandloadu_ps(mask, value + from)));
            from += uint32_t(std::popcount(uint32_t(mask)));
        }
        return;
    }
#endif
    uint32_t from = 0;
    for (Lanes rest = lanes; rest != 0u; rest &= rest - 1u, ++from)
        b.sum[std::countr_zero(rest)] += value[from];
}

}  // namespace kelvor::host
