#pragma once
// The host's ordering of queries along the Morton curve: a radix sort of
// their 32-bit code prefixes in three passes of 11 bits, each pass split
// over the cores (every thread counts and then places its own share of
// the keys). Thrust's sort on the host runs on one thread and takes about
// four times as long for the millions of queries of a grid.

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "../../scene_params.hpp"
#include "../common.hpp"

namespace kelvor::host {

namespace query_order_detail {

constexpr uint32_t kDigitBits = 11;
constexpr uint32_t kDigits = 1u << kDigitBits;
constexpr uint32_t kPasses = 3;  // 33 bits: the whole 32-bit key

struct Keyed {
    uint32_t key, index;
};

// One stable pass on the digit at `shift`, from `in` to `out`, with at most
// `threads` threads. The keys are split by the team OpenMP actually grants,
// which may be smaller than asked (a thread limit, dynamic teams, nesting).
inline void radix_pass(const Keyed* in, Keyed* out, uint32_t n, uint32_t shift, int threads,
                       std::vector<uint32_t>& counts) {
    counts.assign(size_t(threads) * kDigits, 0u);
#pragma omp parallel num_threads(threads)
    {
        const int team = omp_get_num_threads();
        const int t = omp_get_thread_num();
        const uint32_t begin = uint32_t(uint64_t(n) * t / team), end = uint32_t(uint64_t(n) * (t + 1) / team);
        uint32_t* mine = counts.data() + size_t(t) * kDigits;
        for (uint32_t i = begin; i < end; ++i) ++mine[(in[i].key >> shift) & (kDigits - 1)];
#pragma omp barrier
#pragma omp single
        {
            // Exclusive offsets, digit by digit and within a digit thread by thread.
            uint32_t offset = 0;
            for (uint32_t d = 0; d < kDigits; ++d)
                for (int u = 0; u < team; ++u) {
                    const uint32_t c = counts[size_t(u) * kDigits + d];
                    counts[size_t(u) * kDigits + d] = offset;
                    offset += c;
                }
        }
        for (uint32_t i = begin; i < end; ++i) out[mine[(in[i].key >> shift) & (kDigits - 1)]++] = in[i];
    }
}

}  // namespace query_order_detail

// Writes to `order` the indices of the n queries sorted by the first 32 bits
// of their Morton codes in the scene frame (ties in input order).
inline void morton_query_order(const Vec3* queries, uint32_t n, const SceneParams& scene, uint32_t* order) {
    using namespace query_order_detail;
    std::vector<Keyed> a(n), b(n);
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < int64_t(n); ++i)
        a[i] = {uint32_t(morton_code(queries[i], scene) >> 31), uint32_t(i)};
    const int threads = n < (1u << 16) ? 1 : omp_get_max_threads();
    std::vector<uint32_t> counts;
    for (uint32_t pass = 0; pass < kPasses; ++pass) {
        radix_pass(a.data(), b.data(), n, pass * kDigitBits, threads, counts);
        std::swap(a, b);
    }
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < int64_t(n); ++i) order[i] = a[i].index;
}

}  // namespace kelvor::host
