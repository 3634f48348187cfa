#pragma once
// The host walk's leaf step: the lanes that need a leaf of the host tree
// (tree.hpp) sum its few primitives exactly. Each requesting lane adds
// the leaf's terms in the leaf's order, so its value does not depend on the
// other lanes of its batch.

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "../queries/evaluators.hpp"
#include "batch.hpp"
#include "cheapest_exact.hpp"
#include "tree.hpp"

namespace kelvor::host {

namespace exact_leaf_detail {

// out += a point's exact kernel where a lane lies within its smoothing reach,
// its plain dipole elsewhere. A function of its own, with values and
// pointers that alias nothing, so that the exact kernel vectorises.
inline void add_near_or_plain(const PointNormal p, const float inv_epsilon, const float* __restrict r2,
                              const float* __restrict x, const float* __restrict y, const float* __restrict z,
                              const float* __restrict plain, float* __restrict out) {
    for (uint32_t l = 0; l < kChunk; ++l) {
        const float exact = p.contributionToQuery(Vec3{x[l], y[l], z[l]}, inv_epsilon);
        out[l] += PointNormal::within_smoothing_reach(r2[l], inv_epsilon) ? exact : plain[l];
    }
}

}  // namespace exact_leaf_detail

// A leaf of the host tree that the lanes `lanes` of a batch need exactly.
struct LeafRequest {
    const Tree::Node& leaf;
    Lanes lanes;
};

template <class G, class E>
class ExactLeaf {
public:
    ExactLeaf(const SoAView<G>& geometry, uint32_t primitive_count, const Tree& tree, const E& evaluator)
        : geometry_(geometry), n_(primitive_count), order_(tree.order.data()), evaluator_(evaluator) {}

    void add(const LeafRequest& r, Batch<E>& batch) const {
        G primitive[Tree::kLeafSize];
        const uint32_t count = r.leaf.count;
        for (uint32_t k = 0; k < count; ++k) primitive[k] = G::load(geometry_, order_[r.leaf.first + k], n_);
        using Accumulator = typename E::Accumulator;
        if constexpr (kPointValues) {
            add_to_lanes(batch, r.lanes, [&](const float* x, const float* y, const float* z, float* out) {
                add_point_values(primitive, count, x, y, z, out);
            });
            return;
        }
        add_to_lanes(batch, r.lanes, [&](const float* x, const float* y, const float* z, Accumulator* out) {
            const auto smoothed_at = [&](uint32_t k) {
                uint32_t any = 0;
                for (uint32_t l = 0; l < kChunk; ++l)
                    any |= uint32_t(evaluator_.may_be_smoothed(primitive[k], Vec3{x[l], y[l], z[l]}));
                return any;
            };
            for (uint32_t l = 0; l < kChunk; ++l) out[l] = Accumulator{};
            with_cheapest_exact(evaluator_, count, smoothed_at, [&](auto exact) {
                for (uint32_t k = 0; k < count; ++k)
                    for (uint32_t l = 0; l < kChunk; ++l) out[l] = out[l] + exact(primitive[k], Vec3{x[l], y[l], z[l]});
            });
        });
    }

private:
    // Winding numbers of a point cloud: a leaf's points are plain dipoles at
    // every query beyond their smoothing reach, and there 1 / r^3 comes from
    // the hardware's reciprocal square root instead of a square root and a
    // division (about half the cost of a pair). A pair within the reach takes
    // the exact kernel. Each pair's value depends only on its own point and
    // query, so lanes keep their values whatever shares their chunk.
    static constexpr bool kPointValues = std::is_same_v<G, PointNormal> && std::is_same_v<E, WindingNumber>;

    void add_point_values(const G* primitive, uint32_t count, const float* x, const float* y, const float* z,
                          float* out) const {
        alignas(64) float r2[kChunk], u[kChunk], plain[kChunk];
        for (uint32_t l = 0; l < kChunk; ++l) out[l] = 0.0f;
        for (uint32_t k = 0; k < count; ++k) {
            const G& p = primitive[k];
            uint32_t smoothed = 0;  // an integer reduction vectorises, a bool one does not
            for (uint32_t l = 0; l < kChunk; ++l) {
                const Vec3 d = p.position - Vec3{x[l], y[l], z[l]};
                r2[l] = d.dot(d);
                smoothed |= uint32_t(PointNormal::within_smoothing_reach(r2[l], evaluator_.inverse_epsilon));
            }
            reciprocal_square_roots(r2, u);
            // (d . n) / r^3 as ((d / r) . n / r) / r, so that no step leaves
            // float's range at any unit (d . n alone overflows from about
            // 1e13, 1 / r^3 from about 1e-13). A query on the point, or out
            // of float's range from it, gets nothing; a NaN query gets NaN.
            for (uint32_t l = 0; l < kChunk; ++l) {
                const Vec3 d = p.position - Vec3{x[l], y[l], z[l]};
                const float along = (d * u[l]).dot(p.normal) * kInv4Pi;
                plain[l] = r2[l] == 0.0f || r2[l] == INFINITY ? 0.0f : (along * u[l]) * u[l];
            }
            if (smoothed) {
                exact_leaf_detail::add_near_or_plain(p, evaluator_.inverse_epsilon, r2, x, y, z, plain, out);
            } else {
                for (uint32_t l = 0; l < kChunk; ++l) out[l] += plain[l];
            }
        }
    }

    SoAView<G> geometry_;
    uint32_t n_;
    const uint32_t* order_;
    E evaluator_;
};

}  // namespace kelvor::host
