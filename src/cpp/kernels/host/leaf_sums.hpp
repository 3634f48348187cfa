#pragma once
// The host walk's handling of a leaf cluster that some queries of a batch
// request exactly (they need the cluster and find it too close for its
// expansion): each requesting query gets the exact sum of the cluster's
// primitives, added in the butterfly order of the GPU warp.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "../walk_rules.hpp"
#include "butterfly.hpp"
#include "exact_pairs.hpp"

namespace kelvor {

// The lanes of one host batch: queries, sums and skip depths.
template <class E>
struct HostBatch {
    using Accumulator = typename E::Accumulator;
    alignas(64) float qx[walk::kBatch], qy[walk::kBatch], qz[walk::kBatch];
    alignas(64) Accumulator sum[walk::kBatch];
    int32_t skip_depth[walk::kBatch];
    uint32_t index[walk::kBatch];
};

// A leaf child that some lanes of the batch request.
struct LeafRequest {
    uint32_t leaf;      // leaf cluster index
    AABB box;           // its box, decoded from the parent's child box
    uint32_t requests;  // bit t: lane t requests the cluster
};

template <class G, class E>
class HostLeafSums {
public:
    // For every requesting lane t, adds the exact sum of the cluster's
    // primitives at t's query to batch.sum[t]. The cluster is copied into a
    // structure-of-arrays tile once; each requesting lane's 32 contributions
    // are one unconditional vector loop, and all requesting lanes' rows are
    // summed together in the butterfly order of the GPU warp.
    void add(const HierarchyView<G>& h, const E evaluator, const LeafRequest& r, HostBatch<E>& batch) {
        constexpr uint32_t kLanes = walk::kClusterSize;
        const uint32_t first = walk::first_primitive(r.leaf);
        const uint32_t n = h.primitive_count;
        const uint32_t present = std::min(n - first, kLanes);
        alignas(64) float tile[G::num_components * kLanes];
        for (uint32_t k = 0; k < G::num_components; ++k) {
            if (present == kLanes) {
                std::memcpy(tile + kLanes * k, h.geometry.data + k * h.geometry.stride + first, kLanes * sizeof(float));
            } else {
                for (uint32_t lane = 0; lane < kLanes; ++lane)
                    tile[kLanes * k + lane] = h.geometry.component_or_zero(k, first + lane, n);
            }
        }
        const SoAView<G> cluster{tile, kLanes};
        uint32_t count = 0;
        for (uint32_t rest = r.requests; rest != 0u; rest &= rest - 1u, ++count) {
            const uint32_t t = uint32_t(std::countr_zero(rest));
            const Vec3 q{batch.qx[t], batch.qy[t], batch.qz[t]};
            with_cheapest_exact(
                evaluator, kLanes,
                [&](uint32_t lane) { return evaluator.may_be_smoothed(G::load(cluster, lane, kLanes), q); },
                [&](auto exact) {
                    for (uint32_t lane = 0; lane < kLanes; ++lane) {
                        auto value = exact(G::load(cluster, lane, kLanes), q);
                        for (uint32_t c = 0; c < E::kComponents; ++c)
                            rows_[E::kComponents * count + c][lane] = lane < present ? E::component(value, c) : 0.0f;
                    }
                });
        }
        butterfly_sum_rows(rows_, E::kComponents * count);
        count = 0;
        for (uint32_t rest = r.requests; rest != 0u; rest &= rest - 1u, ++count) {
            const uint32_t t = uint32_t(std::countr_zero(rest));
            for (uint32_t c = 0; c < E::kComponents; ++c)
                E::component(batch.sum[t], c) += rows_[E::kComponents * count + c][0];
        }
    }

private:
    // Contributions of one cluster: a row per requesting lane and component.
    alignas(64) float rows_[E::kComponents * walk::kBatch][walk::kClusterSize];
};

}  // namespace kelvor
