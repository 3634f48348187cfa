#pragma once
// A stable radix sort of (key, index) pairs on all cores: passes of 11 bits
// from the lowest, each split over the team (every thread counts and then
// places its own share of the keys). Passes whose digit is the same for
// every key are skipped, so keys that use few of their bits (Morton codes of
// a flat or small scene) cost fewer passes. Thrust's sort on the host runs on
// one thread and takes several times as long for millions of keys.

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace kelvor::host {

namespace radix_sort_detail {

constexpr uint32_t kDigitBits = 11;
constexpr uint32_t kDigits = 1u << kDigitBits;

// Below this many keys one thread sorts: a team costs more than it saves.
constexpr uint32_t kParallelFrom = 1u << 16;

template <class Key>
uint32_t digit(Key key, uint32_t shift) {
    return uint32_t(key >> shift) & (kDigits - 1);
}

// One stable pass on the digit at `shift`, from (keys, values) to (keys_out,
// values_out), with at most `threads` threads. The keys are split by the team
// OpenMP actually grants, which may be smaller than asked (a thread limit,
// dynamic teams, nesting). Returns false, having moved nothing, when every
// key has the same digit there.
template <class Key>
bool radix_pass(const Key* keys, const uint32_t* values, Key* keys_out, uint32_t* values_out, uint32_t n,
                uint32_t shift, int threads, std::vector<uint32_t>& counts) {
    counts.assign(size_t(threads) * kDigits, 0u);
    bool moves = true;
#pragma omp parallel num_threads(threads)
    {
        const int team = omp_get_num_threads();
        const int t = omp_get_thread_num();
        const uint32_t begin = uint32_t(uint64_t(n) * t / team), end = uint32_t(uint64_t(n) * (t + 1) / team);
        uint32_t* mine = counts.data() + size_t(t) * kDigits;
        for (uint32_t i = begin; i < end; ++i) ++mine[digit(keys[i], shift)];
#pragma omp barrier
#pragma omp single
        {
            // Exclusive offsets, digit by digit and within a digit thread by thread.
            uint32_t offset = 0;
            for (uint32_t d = 0; d < kDigits; ++d) {
                uint32_t total = 0;
                for (int u = 0; u < team; ++u) {
                    const uint32_t c = counts[size_t(u) * kDigits + d];
                    counts[size_t(u) * kDigits + d] = offset;
                    offset += c;
                    total += c;
                }
                if (total == n) moves = false;
            }
        }  // the single's barrier publishes `moves` and the offsets
        if (moves) {
            for (uint32_t i = begin; i < end; ++i) {
                const uint32_t at = mine[digit(keys[i], shift)]++;
                keys_out[at] = keys[i];
                values_out[at] = values[i];
            }
        }
    }
    return moves;
}

}  // namespace radix_sort_detail

// Sorts keys[0, n) ascending, carrying values along; equal keys keep their
// order. `significant_bits` bounds the keys (higher bits are zero).
template <class Key>
void stable_radix_sort(Key* keys, uint32_t* values, uint32_t n, uint32_t significant_bits) {
    using namespace radix_sort_detail;
    if (n < 2) return;
    // Left uninitialised: every pass writes all of them before reading.
    const std::unique_ptr<Key[]> spare_keys(new Key[n]);
    const std::unique_ptr<uint32_t[]> spare_values(new uint32_t[n]);
    Key *k = keys, *k_out = spare_keys.get();
    uint32_t *v = values, *v_out = spare_values.get();
    const int threads = n < kParallelFrom ? 1 : omp_get_max_threads();
    std::vector<uint32_t> counts;
    for (uint32_t shift = 0; shift < significant_bits; shift += kDigitBits) {
        if (radix_pass(k, v, k_out, v_out, n, shift, threads, counts)) {
            std::swap(k, k_out);
            std::swap(v, v_out);
        }
    }
    if (k != keys) {
#pragma omp parallel for schedule(static) if (n >= kParallelFrom)
        for (int64_t i = 0; i < int64_t(n); ++i) {
            keys[i] = k[i];
            values[i] = v[i];
        }
    }
}

}  // namespace kelvor::host
