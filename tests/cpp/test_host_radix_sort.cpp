// The host's parallel radix sort: the order of a stable sort, for any team
// OpenMP grants, whichever bits of the keys vary.

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "kernels/host/radix_sort.hpp"

namespace kelvor {
namespace {

template <class Key>
void expect_stable_order(std::vector<Key> keys, uint32_t bits) {
    const uint32_t n = uint32_t(keys.size());
    std::vector<uint32_t> expected(n);
    std::iota(expected.begin(), expected.end(), 0u);
    std::stable_sort(expected.begin(), expected.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
    std::vector<uint32_t> values(n);
    std::iota(values.begin(), values.end(), 0u);
    std::vector<Key> sorted = keys;
    host::stable_radix_sort(sorted.data(), values.data(), n, bits);
    ASSERT_EQ(values, expected);
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(sorted[i], keys[expected[i]]) << i;
}

struct Case {
    const char* name;
    uint32_t n;
    uint64_t mask;  // the bits that vary
};

// Large enough to run on a team; few distinct values, so ties are many.
const Case kCases[] = {
    {"all 63 bits", 300'000, (uint64_t(1) << 63) - 1},      {"only the top bits", 200'000, uint64_t(0x7F) << 56},
    {"one middle digit", 200'000, uint64_t(0x3FF) << 24},   {"a single key", 100'000, 0},
    {"one thread's worth", 1'000, (uint64_t(1) << 63) - 1},
};

TEST(HostRadixSort, SixtyFourBitKeysKeepTheOrderOfAStableSort) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 rng(11);
        std::vector<uint64_t> keys(c.n);
        // Draws from 5000 values, so most keys repeat.
        std::vector<uint64_t> pool(5000);
        for (uint64_t& v : pool) v = rng() & c.mask;
        for (uint64_t& k : keys) k = pool[rng() % pool.size()];
        expect_stable_order(keys, 63);
    }
}

TEST(HostRadixSort, ThirtyTwoBitKeysOnAnyTeamSize) {
    std::mt19937 rng(3);
    std::vector<uint32_t> keys(250'000);
    for (uint32_t& k : keys) k = rng() % 40'000 * 104'729u;
    const int before = omp_get_max_threads();
    for (int threads : {1, 2, 3, 7}) {
        SCOPED_TRACE(threads);
        omp_set_num_threads(threads);
        expect_stable_order(keys, 32);
    }
    omp_set_num_threads(before);
}

}  // namespace
}  // namespace kelvor
