#pragma once
// The host walk's refinement of a leaf cluster that some queries of a batch
// request exactly. Instead of summing all 32 primitives, as the warp walk
// does, each of the cluster's groups of eight (leaf_groups.hpp) is tested on
// its own (group_is_far): requesting lanes far from a group add its
// expansion, the others its exact sum. Each lane adds one term per group, in
// group order, so its value does not depend on the other lanes of its batch.

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "../walk_rules.hpp"
#include "ballot.hpp"
#include "exact_pairs.hpp"
#include "far_field.hpp"
#include "leaf_groups.hpp"
#include "leaf_sums.hpp"

namespace kelvor {

// How far a group of eight must be for its expansion, in units of beta times
// the radius of its box (half the diagonal) about the box centre: the node
// test's form, with a margin. The leaf test's form (distance to the box >
// beta x diagonal) keeps about two radii more between query and group, and
// the exact sums of the groups in that shell were most of a query's work.
// The margins are the smallest measured on the bench_queries.py inputs that
// leave the largest error at the default beta near where the leaf-box test
// left it (bunny 1.5e-3 to 1.7e-3, the 1.29M-triangle mesh 2.8e-3 to 2.9e-3,
// its nodes' own error; without a margin 3.1e-3, and 8.2e-3 instead of 3.9e-3
// on the 100k-point cloud, whose groups are less regular: there 1.6 gave
// 4.01e-3, 1.65 3.96e-3).
template <class G>
constexpr float kGroupRadiusFactor = std::is_same_v<G, PointNormal> ? 1.65f : 1.3f;

// Whether the query q is far enough from a group with box `box` for its
// expansion, at beta squared; like the walk's tests, a point group must also
// be beyond the smoothing radius (far_field::beyond_smoothing).
template <class G>
KELVOR_LANE_INLINE bool group_is_far(const Vec3& q, const AABB& box, float beta2, float inv_epsilon) {
    const Vec3 d = q - (box.min + box.max) * 0.5f;
    constexpr float kFactor2 = kGroupRadiusFactor<G> * kGroupRadiusFactor<G>;
    const bool far = d.dot(d) > beta2 * (0.25f * kFactor2) * box.diagonal().length2();
    return far & far_field::beyond_smoothing<G>(q, box, inv_epsilon);
}

template <class G, class E>
class HostLeafRefinement {
public:
    void add(const HierarchyView<G>& h, const HostLeafGroups& groups, const E evaluator, float beta2,
             const LeafRequest& r, HostBatch<E>& batch) {
        constexpr uint32_t kSize = HostLeafGroups::kSize;
        const uint32_t first = walk::first_primitive(r.leaf);
        for (uint32_t g = 0; g < HostLeafGroups::kPerLeaf && first + g * kSize < h.primitive_count; ++g) {
            const AABB box = groups.box(r.leaf, g);
            uint32_t far_lanes = 0;
            if (groups.expandable(r.leaf, g)) {
                int32_t far[walk::kBatch];
                for (uint32_t lane = 0; lane < walk::kBatch; ++lane)
                    far[lane] = group_is_far<G>(Vec3{batch.qx[lane], batch.qy[lane], batch.qz[lane]}, box, beta2,
                                                evaluator.inverse_epsilon);
                far_lanes = host_ballot(far);
            }
            const uint32_t accepting = r.requests & far_lanes;
            const uint32_t exact = r.requests & ~far_lanes;
            if (accepting != 0u) {
                float moments[compact_moments::kCount];
                groups.moments(r.leaf, g, box, moments);
                add_far_field(evaluator, batch, accepting, (box.min + box.max) * 0.5f, moments);
            }
            if (exact != 0u) add_exact(h, groups, r.leaf, g, evaluator, exact, batch);
        }
    }

private:
    static constexpr uint32_t kPairs = 16 / HostLeafGroups::kSize;  // queries per pass of 16 values
    static constexpr uint32_t kPasses = walk::kBatch / kPairs;
    using Vector16 = float __attribute__((vector_size(64)));
    using Vector8 = float __attribute__((vector_size(32)));
    using Vector4 = float __attribute__((vector_size(16)));
    using Vector2 = float __attribute__((vector_size(8)));
    static_assert(kPairs == 2, "the halving in add_exact ends at two values");

    // Exact sums of group g of a leaf (eight primitives) for the lanes of
    // `lanes`, two of them per pass of 16 values: value l of a pass pairs
    // member l / 2 with query l % 2. All passes are evaluated first, as
    // one loop of independent vector evaluations; then each query's eight
    // values are summed by halving, in the order of the warp's butterfly.
    // Primitives past the end count 0.
    void add_exact(const HierarchyView<G>& h, const HostLeafGroups& groups, uint32_t leaf, uint32_t g,
                   const E evaluator, uint32_t lanes, HostBatch<E>& batch) {
        constexpr uint32_t kSize = HostLeafGroups::kSize;
        const uint32_t n = h.primitive_count;
        const uint32_t first = walk::first_primitive(leaf) + g * kSize;
        const uint32_t in_group = first + kSize <= n ? kSize : n - first;
        alignas(64) int32_t present[16];
        for (uint32_t l = 0; l < 16; ++l) present[l] = l / kPairs < in_group;
        uint32_t member[kSize];
        groups.members(leaf, g, member);
        for (uint32_t k = 0; k < G::num_components; ++k) {
            const float* component = h.geometry.data + k * h.geometry.stride;
            for (uint32_t m = 0; m < kSize; ++m) {
                const float v = m < in_group ? component[member[m]] : 0.0f;
                primitive_[k][2 * m] = v;
                primitive_[k][2 * m + 1] = v;
            }
        }

        uint32_t target[walk::kBatch + kPairs];
        uint32_t count = 0;
        for (uint32_t rest = lanes; rest != 0u; rest &= rest - 1u) target[count++] = uint32_t(std::countr_zero(rest));
        target[count] = target[0];  // pads an odd count; its values are dropped
        const uint32_t passes = (count + kPairs - 1) / kPairs;
        for (uint32_t pass = 0; pass < passes; ++pass) {
            const uint32_t t0 = target[kPairs * pass], t1 = target[kPairs * pass + 1];
            alternate(x_[pass], batch.qx[t0], batch.qx[t1]);
            alternate(y_[pass], batch.qy[t0], batch.qy[t1]);
            alternate(z_[pass], batch.qz[t0], batch.qz[t1]);
        }
        const auto primitive_at = [&](uint32_t l) {
            float components[G::num_components];
            for (uint32_t k = 0; k < G::num_components; ++k) components[k] = primitive_[k][l];
            G p;
            std::memcpy(&p, components, sizeof p);
            return p;
        };
        // Whether any pair of a pass may be smoothed: one 16-value loop per
        // pass, which vectorises where a loop over all pairs would not.
        const auto pass_may_be_smoothed = [&](uint32_t pass) {
            uint32_t any = 0;
            for (uint32_t l = 0; l < 16; ++l)
                any |=
                    uint32_t(evaluator.may_be_smoothed(primitive_at(l), Vec3{x_[pass][l], y_[pass][l], z_[pass][l]}));
            return any;
        };
        with_cheapest_exact(evaluator, passes, pass_may_be_smoothed, [&](auto exact) {
            for (uint32_t pass = 0; pass < passes; ++pass) {
                for (uint32_t l = 0; l < 16; ++l) {
                    auto value = exact(primitive_at(l), Vec3{x_[pass][l], y_[pass][l], z_[pass][l]});
                    for (uint32_t c = 0; c < E::kComponents; ++c)
                        values_[c][pass][l] = present[l] ? E::component(value, c) : 0.0f;
                }
            }
        });
        for (uint32_t c = 0; c < E::kComponents; ++c) {
            for (uint32_t pass = 0; pass < passes; ++pass) {
                Vector16 v;
                std::memcpy(&v, values_[c][pass], sizeof v);
                const Vector8 half8 = __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7) +
                                      __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15);
                const Vector4 half4 = __builtin_shufflevector(half8, half8, 0, 1, 2, 3) +
                                      __builtin_shufflevector(half8, half8, 4, 5, 6, 7);
                const Vector2 sums =
                    __builtin_shufflevector(half4, half4, 0, 1) + __builtin_shufflevector(half4, half4, 2, 3);
                E::component(batch.sum[target[kPairs * pass]], c) += sums[0];
                if (kPairs * pass + 1 < count) E::component(batch.sum[target[kPairs * pass + 1]], c) += sums[1];
            }
        }
    }

    // out = a, b, a, b, ... (16 values).
    static void alternate(float* out, float a, float b) {
        using Mask16 = int32_t __attribute__((vector_size(64)));
        const Mask16 odd = {0, -1, 0, -1, 0, -1, 0, -1, 0, -1, 0, -1, 0, -1, 0, -1};
        const Vector16 v = odd ? Vector16{} + b : Vector16{} + a;
        std::memcpy(out, &v, sizeof v);
    }

    alignas(64) float primitive_[G::num_components][16];
    alignas(64) float x_[kPasses][16], y_[kPasses][16], z_[kPasses][16];
    alignas(64) float values_[E::kComponents][kPasses][16];
};

}  // namespace kelvor
