#pragma once
// Exact sums on the host: a block of queries is a set of lanes that all see
// one primitive at a time, so the lane loop vectorises and each primitive is
// read once per block; a primitive that smooths no lane's contribution skips
// the smoothing.

#include <cstdint>

#include "../brute_force.hpp"
#include "cheapest_exact.hpp"

namespace kelvor::host {

template <class G, class E>
void brute_force(const BruteForceParams<G, E>& p) {
    using Accumulator = typename E::Accumulator;
    // Queries per lane block: eight AVX-512 (sixteen AVX2) vectors of floats.
    constexpr uint32_t kLanes = 128;
    const int64_t blocks = (int64_t(p.query_count) + kLanes - 1) / kLanes;
#pragma omp parallel for schedule(dynamic, 1)
    for (int64_t block = 0; block < blocks; ++block) {
        const uint32_t first = uint32_t(block) * kLanes;
        const uint32_t lanes = p.query_count - first < kLanes ? p.query_count - first : kLanes;
        alignas(64) float qx[kLanes], qy[kLanes], qz[kLanes];
        alignas(64) Accumulator sum[kLanes], compensation[kLanes];
        // The least and largest coordinate magnitudes of the block's queries
        // (padding lanes sit at the origin, but their values are dropped).
        float least = INFINITY, largest = 0.0f;
        for (uint32_t l = 0; l < kLanes; ++l) {
            const Vec3 q = l < lanes ? p.queries[first + l] : Vec3{0.0f, 0.0f, 0.0f};
            qx[l] = q.x;
            qy[l] = q.y;
            qz[l] = q.z;
            sum[l] = Accumulator{};
            compensation[l] = Accumulator{};
            if (l < lanes) {
                least = min_number(least, largest_magnitude(q));
                largest = max_number(largest, largest_magnitude(q));
            }
        }
        for (uint32_t i = 0; i < p.primitive_count; ++i) {
            const G primitive = G::load(p.geometry, i, p.primitive_count);
            // Left to the auto-vectoriser: an omp simd pragma would turn the
            // inlined Vec3 temporaries into per-lane memory arrays.
            with_cheapest_exact(
                p.evaluator, primitive.never_smoothed_between(least, largest) ? 0 : kLanes,
                [&](uint32_t l) { return p.evaluator.may_be_smoothed(primitive, Vec3{qx[l], qy[l], qz[l]}); },
                [&](auto exact) {
                    for (uint32_t l = 0; l < kLanes; ++l)
                        kahan_add<E>(sum[l], compensation[l], exact(primitive, Vec3{qx[l], qy[l], qz[l]}));
                });
        }
        for (uint32_t l = 0; l < lanes; ++l) p.output[first + l] = sum[l];
    }
}

}  // namespace kelvor::host
