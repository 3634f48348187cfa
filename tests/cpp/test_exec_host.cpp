#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "platform/exec_host.hpp"
#include "platform/host_isa.hpp"

namespace {

using kelvor::HostTarget;
using Warp = HostTarget::Warp;
template <class X>
using Lanes = Warp::Lanes<X>;
using Block = HostTarget::Block<256>;

// Runs a test body with a team larger than the core count, so that blocks and
// warps really interleave.
class WithThreads : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = omp_get_max_threads();
        omp_set_num_threads(4);
    }
    void TearDown() override { omp_set_num_threads(saved_); }

private:
    int saved_ = 1;
};

// Floats of very different magnitudes and signs: their sum depends on the
// order of the additions.
Lanes<float> order_sensitive_lanes(uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-20, 20);
    Lanes<float> v;
    for (uint32_t l = 0; l < 32; ++l) v[l] = std::ldexp(mantissa(rng), exponent(rng));
    return v;
}

float sequential_sum(const Lanes<float>& v) {
    float s = 0.0f;
    for (uint32_t l = 0; l < 32; ++l) s += v[l];
    return s;
}

// What lane 0 holds after exchanges at distances 16, 8, 4, 2, 1, each adding
// its own value and the value of the lane at that distance: a pairwise tree
// ((v0 + v16) + (v8 + v24)) + ... with the lower lane always on the left.
float lane0_tree_sum(const Lanes<float>& v) {
    float level[32];
    std::copy(v.lane, v.lane + 32, level);
    for (uint32_t width = 16; width > 0; width /= 2) {
        for (uint32_t l = 0; l < width; ++l) level[l] = level[l] + level[l + width];
    }
    return level[0];
}

// The tests run the library's own host kernels: they instantiate them
// inline, so they must be compiled for the same instruction set and flags.
TEST(HostBuild, TestsAreCompiledLikeTheLibrary) {
    EXPECT_EQ(kelvor::host_isa_of_this_unit(), kelvor::library_host_isa());
}

TEST(HostWarp, ReductionsFollowTheShuffleOrder) {
    int order_sensitive = 0;
    for (uint32_t seed = 0; seed < 50; ++seed) {
        const Lanes<float> v = order_sensitive_lanes(seed);
        const float expected = lane0_tree_sum(v);
        order_sensitive += expected != sequential_sum(v);
        Warp warp;
        EXPECT_EQ(warp.reduce_add_xor(v), expected) << "seed " << seed;
        EXPECT_EQ(warp.reduce_add_down(v), expected) << "seed " << seed;
    }
    // The data must be able to tell the orders apart, or the test proves nothing.
    EXPECT_GT(order_sensitive, 25);
}

TEST(HostWarp, MaxMinReductionsSkipNan) {
    Warp warp;
    Lanes<float> f;
    Lanes<uint32_t> u;
    for (uint32_t l = 0; l < 32; ++l) {
        f[l] = (l % 5 == 0) ? NAN : static_cast<float>((l * 7) % 32) - 10.0f;
        u[l] = (l * 2654435761u) ^ 0x5bd1e995u;
    }
    EXPECT_EQ(warp.reduce_max_xor(f), 21.0f);  // largest of (7l mod 32) - 10 over lanes not divisible by 5
    EXPECT_EQ(warp.reduce_min_xor(f), -9.0f);
    EXPECT_EQ(warp.reduce_max_xor(u), *std::max_element(u.lane, u.lane + 32));
    EXPECT_EQ(warp.reduce_min_xor(u), *std::min_element(u.lane, u.lane + 32));
}

TEST(HostWarp, BallotAndShuffle) {
    Warp warp;
    Lanes<bool> p;
    Lanes<uint32_t> v;
    warp.for_lanes([&](uint32_t l) {
        p[l] = (l % 3 == 0) || l == 31;
        v[l] = 100 + l;
    });
    EXPECT_EQ(warp.ballot(p), 0xC9249249u);
    EXPECT_EQ(warp.shfl(v, 0), 100u);
    EXPECT_EQ(warp.shfl(v, 17), 117u);
    EXPECT_EQ(warp.shfl(v, 31), 131u);
}

TEST(HostBlock, ExclusiveScanInThreadOrder) {
    const Block block{0, 1};
    Block::Threads<uint32_t> in, out;
    std::mt19937 rng(3);
    for (uint32_t t = 0; t < 256; ++t) in[t] = rng() % 9;
    const uint32_t total = block.exclusive_scan(in, out);
    uint32_t running = 0;
    for (uint32_t t = 0; t < 256; ++t) {
        ASSERT_EQ(out[t], running) << t;
        running += in[t];
    }
    EXPECT_EQ(total, running);

    Block::Threads<uint32_t> aliased = in;
    EXPECT_EQ(block.exclusive_scan(aliased, aliased), total);
    EXPECT_EQ(std::vector<uint32_t>(aliased.thread, aliased.thread + 256),
              std::vector<uint32_t>(out.thread, out.thread + 256));
}

using HostAtomics = WithThreads;

TEST_F(HostAtomics, ConcurrentUpdatesLoseNothing) {
    const uint32_t n = 200000;
    float fsum = 0.0f;  // counts stay below 2^24, so float addition is exact
    uint32_t usum = 0;
    uint32_t umax = 0, umin = 0xFFFFFFFFu;
    int32_t imax = INT32_MIN;
    HostTarget::for_each(n, nullptr, [&](uint32_t i) {
        HostTarget::atomic_add(&fsum, 1.0f);
        HostTarget::atomic_add(&usum, i);
        HostTarget::atomic_max(&umax, (i * 2654435761u) % 1000003u);
        HostTarget::atomic_min(&umin, 5u + (i * 40503u) % 999983u);
        HostTarget::atomic_max(&imax, -static_cast<int32_t>(i % 77777u) - 3);
    });
    EXPECT_EQ(fsum, static_cast<float>(n));
    EXPECT_EQ(usum, static_cast<uint32_t>(uint64_t(n) * (n - 1) / 2));
    uint32_t want_max = 0, want_min = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < n; ++i) {
        want_max = std::max(want_max, (i * 2654435761u) % 1000003u);
        want_min = std::min(want_min, 5u + (i * 40503u) % 999983u);
    }
    EXPECT_EQ(umax, want_max);
    EXPECT_EQ(umin, want_min);
    EXPECT_EQ(imax, -3);
}

TEST_F(HostAtomics, ReturnPreviousValue) {
    uint32_t u = 10;
    float f = 1.5f;
    int32_t i = -7;
    EXPECT_EQ(HostTarget::atomic_add(&u, 5u), 10u);
    EXPECT_EQ(HostTarget::atomic_add(&f, 2.0f), 1.5f);
    EXPECT_EQ(HostTarget::atomic_max(&u, 3u), 15u);
    EXPECT_EQ(HostTarget::atomic_min(&u, 3u), 15u);
    EXPECT_EQ(HostTarget::atomic_max(&i, -9), -7);
    EXPECT_EQ(u, 3u);
    EXPECT_EQ(f, 3.5f);
    EXPECT_EQ(i, -7);
    // The walk's work counter counts past 2^32 for query counts close to it.
    uint64_t l = 0xFFFFFFF0u;
    EXPECT_EQ(HostTarget::atomic_add(&l, uint64_t{32}), 0xFFFFFFF0u);
    EXPECT_EQ(l, 0x100000010u);
}

using HostLaunches = WithThreads;

TEST_F(HostLaunches, ForEachAndForEachWarpVisitEveryIndexOnce) {
    for (uint32_t n : {0u, 1u, 1000u, 4099u}) {
        std::vector<uint32_t> hits(n, 0);
        HostTarget::for_each(n, nullptr, [&](uint32_t i) { HostTarget::atomic_add(&hits[i], 1u); });
        EXPECT_TRUE(std::all_of(hits.begin(), hits.end(), [](uint32_t h) { return h == 1; })) << n;

        // Per-warp scratch: each warp fills it and reads it back.
        struct Scratch {
            uint32_t slot[32];
        };
        std::vector<uint32_t> warp_hits(n, 0);
        std::vector<uint32_t> lane_sums(n, 0);
        HostTarget::for_each_warp<Scratch>(n, nullptr, [&](Warp& warp, uint32_t w, Scratch& s) {
            warp.for_lanes([&](uint32_t l) { s.slot[l] = w + l; });
            warp.sync();
            Lanes<float> v;
            warp.for_lanes([&](uint32_t l) { v[l] = static_cast<float>(s.slot[31 - l]); });
            lane_sums[w] = static_cast<uint32_t>(warp.reduce_add_xor(v));
            HostTarget::atomic_add(&warp_hits[w], 1u);
        });
        for (uint32_t w = 0; w < n; ++w) {
            ASSERT_EQ(warp_hits[w], 1u) << w;
            ASSERT_EQ(lane_sums[w], 32 * w + 496) << w;
        }
    }
}

TEST_F(HostLaunches, ForEachBlockRunsEveryBlockOnceWithItsScratch) {
    using Block = HostTarget::Block<64>;
    struct Tile {
        uint32_t value[64];
    };
    for (uint32_t blocks : {0u, 1u, 37u}) {
        std::vector<uint32_t> sums(blocks, 0), counts(blocks, 0);
        HostTarget::for_each_block<64, Tile>(blocks, nullptr, [&](Block& block, Tile& tile) {
            const uint32_t b = block.block_index();
            block.for_threads([&](uint32_t t) { tile.value[t] = b + t; });
            block.sync();
            Block::Threads<uint32_t> mirrored;
            block.for_threads([&](uint32_t t) { mirrored[t] = tile.value[63 - t]; });
            uint32_t total = 0;
            block.for_threads([&](uint32_t t) { total += mirrored[t]; });
            sums[b] = total;
            HostTarget::atomic_add(&counts[b], block.block_count() == blocks ? 1u : 100u);
        });
        for (uint32_t b = 0; b < blocks; ++b) {
            ASSERT_EQ(counts[b], 1u) << b;
            ASSERT_EQ(sums[b], 64 * b + 2016) << b;
        }
    }
}

TEST_F(HostLaunches, PersistentWarpsCoverEveryItemOnce) {
    for (uint32_t count : {0u, 31u, 32u, 10001u}) {
        std::vector<uint32_t> hits(count, 0);
        uint32_t counter = 0;
        uint32_t warps = 0;
        struct Scratch {
            uint32_t base;
        };
        HostTarget::persistent_warps<Scratch>(nullptr, [&](Warp& warp, Scratch& s) {
            HostTarget::atomic_add(&warps, 1u);
            for (;;) {
                warp.for_lanes([&](uint32_t l) {
                    if (l == 0) s.base = HostTarget::atomic_add(&counter, 32u);
                });
                if (s.base >= count) break;
                warp.for_lanes([&](uint32_t l) {
                    if (s.base + l < count) HostTarget::atomic_add(&hits[s.base + l], 1u);
                });
            }
        });
        EXPECT_TRUE(std::all_of(hits.begin(), hits.end(), [](uint32_t h) { return h == 1; })) << count;
        EXPECT_EQ(warps, 4u);
    }
}

TEST_F(HostLaunches, GridBarrierSeparatesPhases) {
    // Each phase every block publishes (phase, rank) and, after the barrier,
    // checks that all blocks have published this phase and not yet the next.
    const uint32_t phases = 200;
    std::vector<uint32_t> board(64, 0);
    uint32_t mismatches = 0, blocks = 0;
    HostTarget::cooperative(nullptr, [&](Block& block, HostTarget::Grid& grid) {
        if (grid.rank() == 0) blocks = grid.size();
        EXPECT_EQ(block.block_index(), grid.rank());
        EXPECT_EQ(block.block_count(), grid.size());
        for (uint32_t phase = 1; phase <= phases; ++phase) {
            board[grid.rank()] = phase * 1000 + grid.rank();
            grid.sync();
            for (uint32_t r = 0; r < grid.size(); ++r) {
                if (HostTarget::load_coherent(&board[r]) != phase * 1000 + r) {
                    HostTarget::atomic_add(&mismatches, 1u);
                }
            }
            grid.sync();
        }
    });
    EXPECT_EQ(blocks, 4u);
    EXPECT_EQ(mismatches, 0u);
}

// A level-by-level expansion in the style of a top-down tree build: every
// item of a level emits a data-dependent number of children into the next
// level, positions coming from a block scan plus one atomic reservation per
// block and round, levels separated by grid barriers.
TEST_F(HostLaunches, CooperativeLevelExpansion) {
    auto children_of = [](uint32_t item) { return item < 40000 ? (item * 7 + 3) % 4 : 0u; };
    const uint32_t capacity = 1 << 20;
    std::vector<uint32_t> queue_a(capacity), queue_b(capacity);
    std::vector<uint32_t> produced(capacity, 0);  // how often each item id was emitted
    uint32_t counter = 0, next_id = 1, total_items = 0;
    queue_a[0] = 0;

    HostTarget::cooperative(nullptr, [&](Block& block, HostTarget::Grid& grid) {
        uint32_t level_size = 1, level = 0, items_seen = 0;
        while (level_size != 0) {
            const uint32_t* in = (level % 2 == 0) ? queue_a.data() : queue_b.data();
            uint32_t* out = (level % 2 == 0) ? queue_b.data() : queue_a.data();
            const uint32_t stride = block.block_count() * Block::size;
            const uint32_t padded = (level_size + Block::size - 1) / Block::size * Block::size;
            for (uint32_t first = block.block_index() * Block::size; first < padded; first += stride) {
                Block::Threads<uint32_t> count, offset, base;
                block.for_threads(
                    [&](uint32_t t) { count[t] = first + t < level_size ? children_of(in[first + t]) : 0; });
                const uint32_t total = block.exclusive_scan(count, offset);
                block.for_threads([&](uint32_t t) {
                    if (t == 0) base[t] = HostTarget::atomic_add(&counter, total);
                });
                const uint32_t block_base = block.broadcast(base, 0);
                block.for_threads([&](uint32_t t) {
                    for (uint32_t c = 0; c < count[t]; ++c) {
                        const uint32_t id = HostTarget::atomic_add(&next_id, 1u);
                        out[block_base + offset[t] + c] = id;
                        HostTarget::atomic_add(&produced[id], 1u);
                    }
                });
            }
            items_seen += level_size;
            grid.sync();
            level_size = HostTarget::load_coherent(&counter);
            grid.sync();
            if (grid.rank() == 0) counter = 0;
            grid.sync();
            ++level;
        }
        if (grid.rank() == 0) total_items = items_seen;
    });

    // Sequential replay of the same expansion counts the items per level.
    std::vector<uint32_t> level{0};
    uint32_t expected_items = 0, id = 1;
    while (!level.empty()) {
        expected_items += static_cast<uint32_t>(level.size());
        std::vector<uint32_t> next;
        for (uint32_t item : level) {
            for (uint32_t c = 0; c < children_of(item); ++c) next.push_back(id++);
        }
        level.swap(next);
    }
    EXPECT_EQ(total_items, expected_items);
    EXPECT_GT(expected_items, 4 * 256u);  // the levels really span several blocks
    EXPECT_EQ(next_id, id);
    for (uint32_t i = 1; i < next_id; ++i) ASSERT_EQ(produced[i], 1u) << i;
}

}  // namespace
