#pragma once
// File name fixed by the engine's published layout; keep it.
// Exact sums: every query adds the evaluator's exact contribution of every
// primitive, visited in sorted order, with Kahan-compensated summation
// (kahan_add, evaluators.hpp). The drivers differ only in how they walk the
// pairs: the host's (kernels/host/brute_force.hpp) in lane blocks that see one
// primitive at a time, the GPU's (kernels/cuda/drivers.cuh) with the tile
// body below, which the host target also runs (in the tests).

#include <cstdint>

#include "../geometry.hpp"
#include "../platform/runtime.hpp"
#include "queries/evaluators.hpp"

namespace kelvor {

template <class G, class E>
struct BruteForceParams {
    E evaluator;
    const Vec3* queries;  // caller order
    SoAView<G> geometry;  // sorted primitives
    uint32_t query_count;
    uint32_t primitive_count;
    typename E::Accumulator* output;  // query_count results, caller order
};

// One tile of primitives, shared by the threads of a block.
template <class G, uint32_t N>
struct BruteForceTile {
    G primitive[N];
};

// A block of Block::size queries (one per thread) streams the primitives
// through a tile: the block loads one primitive per thread, then every thread
// walks the tile in order, all reading the same record (a broadcast).
template <class T, class G, class E>
struct BruteForceTileBody {
    BruteForceParams<G, E> p;

    template <class Block>
    KELVOR_HD void operator()(Block& block, BruteForceTile<G, Block::size>& tile) const {
        using Accumulator = typename E::Accumulator;
        typename Block::template Threads<Vec3> q;
        typename Block::template Threads<Accumulator> sum, compensation;
        const uint64_t first = uint64_t(block.block_index()) * Block::size;
        const auto active = [&](uint32_t t) { return first + t < p.query_count; };
        block.for_threads([&](uint32_t t) {
            q[t] = active(t) ? p.queries[first + t] : Vec3{0.0f, 0.0f, 0.0f};
            sum[t] = Accumulator{};
            compensation[t] = Accumulator{};
        });
        for (uint32_t base = 0; base < p.primitive_count; base += Block::size) {
            const uint32_t in_tile = p.primitive_count - base < Block::size ? p.primitive_count - base : Block::size;
            block.for_threads([&](uint32_t t) {
                if (t < in_tile) tile.primitive[t] = G::load(p.geometry, base + t, p.primitive_count);
            });
            block.sync();
            block.for_threads([&](uint32_t t) {
                if (!active(t)) return;
                for (uint32_t j = 0; j < in_tile; ++j)
                    kahan_add<E>(sum[t], compensation[t], p.evaluator.exact(tile.primitive[j], q[t]));
            });
            block.sync();  // the tile is reloaded only when every thread is done with it
        }
        block.for_threads([&](uint32_t t) {
            if (active(t)) p.output[first + t] = sum[t];
        });
    }
};

// Queries per block of the tile body.
constexpr uint32_t kBruteForceBlock = 256;

// Runs the tile body on target T: one block per kBruteForceBlock queries.
template <class T, class G, class E>
void tiled_brute_force(const BruteForceParams<G, E>& p, Stream stream) {
    const uint64_t blocks = (uint64_t(p.query_count) + kBruteForceBlock - 1) / kBruteForceBlock;
    T::template for_each_block<kBruteForceBlock, BruteForceTile<G, kBruteForceBlock>>(
        static_cast<uint32_t>(blocks), stream, BruteForceTileBody<T, G, E>{p});
}

}  // namespace kelvor
