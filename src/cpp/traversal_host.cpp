// Hierarchical queries on the host target.
//
// The host walks the hierarchy as the GPU warp does: batches of 32
// Morton-neighbouring queries share one depth-first stack, every query
// decides for itself with the same acceptance tests, and a leaf cluster that
// some queries need exactly is summed over its 32 primitives with the
// butterfly reduction. Each query therefore adds the same approximations and
// leaf sums in the same order as in the warp walk. What differs is the shape
// of the work on a CPU core:
//  - node and leaf moments come decoded into float tables, made once per
//    engine (host_moment_tables.hpp), not unpacked at every visit;
//  - the expansion runs in single precision on those decoded values
//    (compute_node_approximation_float), 16 queries per vector call, always
//    through the same routine, so a query's value never depends on which
//    other queries share its batch;
//  - batches are spread over the cores by OpenMP; each thread keeps its own
//    stack and scratch for the whole call;
//  - given the hierarchy's leaf groups (host_leaf_groups.hpp), a leaf that
//    some queries need exactly is refined: each of its groups of eight
//    primitives gets the leaf test against its own box, and only the groups
//    that fail it are summed exactly. Without them the host adds exactly the
//    warp walk's leaf sums.

#include <omp.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "host_leaf_groups.hpp"
#include "host_moment_tables.hpp"
#include "kernels/host_butterfly.hpp"
#include "kernels/traversal.hpp"
#include "platform/exec_host.hpp"

namespace kelvor {

namespace {

constexpr uint32_t kBatch = 32;           // queries walking together
constexpr uint32_t kChunk = 16;           // queries per vector evaluation of an expansion
constexpr uint32_t kMoments = HostMomentTables::kMoments;
constexpr int32_t kTakesPart = INT32_MAX;  // skip depth of a query that follows the walk
constexpr int32_t kNoQuery = -1;           // skip depth of a lane without a query

// The expansion of one group at kChunk queries. Every expansion of the host
// walk goes through this one routine, so a query gets the same bits in every
// lane position and every batch.
[[gnu::noinline]] void expand_chunk(const float* __restrict qx, const float* __restrict qy,
                                    const float* __restrict qz, const Vec3& centre,
                                    const float* __restrict moments, float moment_scale, float* __restrict out) {
    for (uint32_t k = 0; k < kChunk; ++k)
        out[k] = compact_moments::expansion(Vec3{qx[k], qy[k], qz[k]}, centre, moments, moment_scale);
}

// The same for groups in compact form (host_leaf_groups.hpp).
[[gnu::noinline]] void expand_compact_chunk(const float* __restrict qx, const float* __restrict qy,
                                            const float* __restrict qz, const Vec3& centre,
                                            const float* __restrict moments, float moment_scale,
                                            float* __restrict out) {
    for (uint32_t k = 0; k < kChunk; ++k)
        out[k] = compact_moments::expansion(Vec3{qx[k], qy[k], qz[k]}, centre, moments, moment_scale);
}

uint32_t ballot(const int32_t* predicate) {
    uint32_t bits = 0;
    for (uint32_t lane = 0; lane < kBatch; ++lane) bits |= uint32_t(predicate[lane]) << lane;
    return bits;
}

// One thread's walker: the lanes of the current batch and the stack.
template <class G>
class BatchWalk {
public:
    BatchWalk(const ComputeWindingNumbersParams<G>& params, const HostMomentTables& tables, float inverse_epsilon,
              uint32_t max_depth)
        : p_(params), tables_(tables), beta2_(params.beta * params.beta), inverse_epsilon_(inverse_epsilon) {
        // Visiting a node removes one entry and adds at most eight.
        stack_.resize(1 + 7 * size_t(max_depth));
    }

    void run(uint32_t base) {
        for (uint32_t lane = 0; lane < kBatch; ++lane) {
            const uint32_t k = base + lane;
            const bool has_query = k < p_.query_count;
            const uint32_t index = has_query ? p_.query_order[k] : 0u;
            const Vec3 q = has_query ? p_.queries[index] : Vec3{0.0f, 0.0f, 0.0f};
            index_[lane] = index;
            qx_[lane] = q.x;
            qy_[lane] = q.y;
            qz_[lane] = q.z;
            sum_[lane] = 0.0f;
            skip_[lane] = has_query ? kTakesPart : kNoQuery;
        }
        walk();
        for (uint32_t lane = 0; lane < kBatch; ++lane)
            if (skip_[lane] >= 0) p_.output[index_[lane]] = sum_[lane];
    }

private:
    void push(uint32_t& size, uint32_t node) {
        if (size == stack_.size()) stack_.resize(2 * stack_.size());  // only if the depth bound was short
        stack_[size++] = node;
    }

    void walk() {
        uint32_t size = 0;
        push(size, 0u);
        while (size > 0) {
            const uint32_t depth = size--;
            const uint32_t node_index = stack_[size];
            const BVH8Node& node = p_.nodes[node_index];
            const uint32_t needs_children = visit_node(node, node_index, depth);
            if (needs_children == 0u) continue;
            uint32_t internal = 0;
            for (uint32_t slot = 0; slot < 8; ++slot) {
                const ChildType type = node.getChildMeta(slot);
                if (type == ChildType::Internal) {
                    push(size, node.child_base + internal++);
                } else if (type == ChildType::Leaf) {
                    visit_leaf(node, slot, p_.leaf_pointers[node_index].leaf_index[slot], needs_children);
                }
            }
        }
    }

    // Lanes that follow the walk at this depth test the node; accepting lanes
    // add its expansion and skip its subtree. Returns the lanes that need the
    // node's children.
    uint32_t visit_node(const BVH8Node& node, uint32_t node_index, uint32_t depth) {
        const AABB box = node.aabb;  // a local copy, so that the lane loop reads it from registers
        const int32_t d = int32_t(depth);
        int32_t accept[kBatch], needs[kBatch];
        for (uint32_t lane = 0; lane < kBatch; ++lane) {
            const int32_t old = skip_[lane];
            const int32_t takes_part = d <= old;
            const int32_t far = should_inner_node_be_approximated(Vec3{qx_[lane], qy_[lane], qz_[lane]}, box, beta2_);
            const int32_t skip = takes_part ? (far ? d - 1 : kTakesPart) : old;
            skip_[lane] = skip;
            accept[lane] = takes_part & far;
            needs[lane] = skip >= d;
        }
        const uint32_t accepting = ballot(accept);
        if (accepting != 0u) {
            const HostMomentTables::NodeGroup& group = tables_.nodes[node_index];
            add_expansions(accepting, group.centre, group.moments);
        }
        return ballot(needs);
    }

    void visit_leaf(const BVH8Node& node, uint32_t slot, uint32_t leaf, uint32_t needs_children) {
        const AABB box = AABB::from_approximation(node.aabb, node.child_aabbs[slot]);
        int32_t far[kBatch];
        for (uint32_t lane = 0; lane < kBatch; ++lane)
            far[lane] = should_leaf_node_be_approximated(Vec3{qx_[lane], qy_[lane], qz_[lane]}, box, beta2_);
        const uint32_t far_lanes = ballot(far);
        const uint32_t accepting = needs_children & far_lanes;
        const uint32_t requesting = needs_children & ~far_lanes;
        if (accepting != 0u) {
            const Vec3 centre = p_.leaf_coefficients[leaf].center_of_mass.get(box.min, box.diagonal());
            add_expansions(accepting, centre, &tables_.leaves[size_t(leaf) * kMoments]);
        }
        if (requesting == 0u) return;
        if (p_.host_leaf_groups != nullptr) {
            refine_leaf(*p_.host_leaf_groups, leaf, requesting);
        } else {
            evaluate_leaf_exactly(leaf, requesting);
        }
    }

    // Each lane of `requests` adds, group by group in order, the group's
    // expansion where it is far from the group's box and the group's exact
    // sum otherwise.
    void refine_leaf(const HostLeafGroups& groups, uint32_t leaf, uint32_t requests) {
        constexpr uint32_t kSize = HostLeafGroups::kSize;
        const uint32_t first = 32u * leaf;
        for (uint32_t g = 0; g < HostLeafGroups::kPerLeaf && first + g * kSize < p_.primitive_count; ++g) {
            const AABB box = groups.box(leaf, g);
            int32_t far[kBatch];
            for (uint32_t lane = 0; lane < kBatch; ++lane)
                far[lane] = should_leaf_node_be_approximated(Vec3{qx_[lane], qy_[lane], qz_[lane]}, box, beta2_);
            const uint32_t far_lanes = ballot(far);
            const uint32_t accepting = requests & far_lanes;
            const uint32_t exact = requests & ~far_lanes;
            if (accepting != 0u) {
                float moments[compact_moments::kCount];
                groups.moments(leaf, g, box, moments);
                add_expansions(accepting, (box.min + box.max) * 0.5f, moments, expand_compact_chunk);
            }
            if (exact != 0u) sum_group_exactly(first + g * kSize, exact);
        }
    }

    // Exact sums of the group of kSize primitives from `first` for the lanes
    // of `lanes`, kPairs of them per pass of 16 values: value l of a pass
    // pairs primitive l / kPairs with query l % kPairs. Each query's kSize
    // values are then summed by halving, in the order of the warp's
    // butterfly; primitives past the end count 0.
    void sum_group_exactly(uint32_t first, uint32_t lanes) {
        constexpr uint32_t kSize = HostLeafGroups::kSize;
        constexpr uint32_t kPairs = 16 / kSize;
        using Vector16 = float __attribute__((vector_size(64)));
        using Vector8 = float __attribute__((vector_size(32)));
        using Vector4 = float __attribute__((vector_size(16)));
        using Vector2 = float __attribute__((vector_size(8)));
        static_assert(kPairs == 2, "the halving below ends at two values");

        const uint32_t n = p_.primitive_count;
        alignas(64) float primitive[G::num_components][16];
        alignas(64) int32_t present[16];
        for (uint32_t l = 0; l < 16; ++l) present[l] = first + l / kPairs < n;
        if (first + kSize <= n) {  // a full group: each component's eight values, each twice
            for (uint32_t k = 0; k < G::num_components; ++k) {
                Vector8 v;
                std::memcpy(&v, p_.geometry.data + k * p_.geometry.stride + first, sizeof v);
                const Vector16 twice = __builtin_shufflevector(v, v, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
                std::memcpy(primitive[k], &twice, sizeof twice);
            }
        } else {
            for (uint32_t k = 0; k < G::num_components; ++k)
                for (uint32_t l = 0; l < 16; ++l)
                    primitive[k][l] = p_.geometry.component_or_zero(k, first + l / kPairs, n);
        }

        uint32_t target[kBatch + kPairs];
        uint32_t count = 0;
        for (uint32_t rest = lanes; rest != 0u; rest &= rest - 1u) target[count++] = uint32_t(std::countr_zero(rest));
        target[count] = target[0];  // pads an odd count; its value is dropped

        // All passes first, as one loop of independent vector evaluations;
        // then each query's sum.
        const uint32_t passes = (count + kPairs - 1) / kPairs;
        alignas(64) float x[kBatch / kPairs][16], y[kBatch / kPairs][16], z[kBatch / kPairs][16];
        for (uint32_t pass = 0; pass < passes; ++pass) {
            const uint32_t t0 = target[kPairs * pass], t1 = target[kPairs * pass + 1];
            const auto alternate = [](float* out, float a, float b) {  // a, b, a, b, ...
                using Mask16 = int32_t __attribute__((vector_size(64)));
                const Mask16 odd = {0, -1, 0, -1, 0, -1, 0, -1, 0, -1, 0, -1, 0, -1, 0, -1};
                const Vector16 v = odd ? Vector16{} + b : Vector16{} + a;
                std::memcpy(out, &v, sizeof v);
            };
            alternate(x[pass], qx_[t0], qx_[t1]);
            alternate(y[pass], qy_[t0], qy_[t1]);
            alternate(z[pass], qz_[t0], qz_[t1]);
        }
        const auto primitive_at = [&](uint32_t l) {
            float components[G::num_components];
            for (uint32_t k = 0; k < G::num_components; ++k) components[k] = primitive[k][l];
            G p;
            std::memcpy(&p, components, sizeof p);
            return p;
        };
        uint32_t smoothed = 0;  // an integer reduction vectorises, a bool one does not
        for (uint32_t pass = 0; pass < passes; ++pass)
            for (uint32_t l = 0; l < 16; ++l)
                smoothed |= uint32_t(primitive_at(l).may_be_smoothed(Vec3{x[pass][l], y[pass][l], z[pass][l]},
                                                                     inverse_epsilon_));
        alignas(64) float value[kBatch / kPairs][16];
        const auto fill = [&](auto contribution) {
            for (uint32_t pass = 0; pass < passes; ++pass) {
                for (uint32_t l = 0; l < 16; ++l) {
                    const float c = contribution(primitive_at(l), Vec3{x[pass][l], y[pass][l], z[pass][l]});
                    value[pass][l] = present[l] ? c : 0.0f;
                }
            }
        };
        if (smoothed) {
            fill([&](const G& p, const Vec3& q) { return p.contributionToQuery(q, inverse_epsilon_); });
        } else {  // the same values without the smoothing
            fill([&](const G& p, const Vec3& q) { return p.plain_contribution(q, inverse_epsilon_); });
        }
        for (uint32_t pass = 0; pass < passes; ++pass) {
            Vector16 v;
            std::memcpy(&v, value[pass], sizeof v);
            const Vector8 half8 = __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7) +
                                  __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15);
            const Vector4 half4 = __builtin_shufflevector(half8, half8, 0, 1, 2, 3) +
                                  __builtin_shufflevector(half8, half8, 4, 5, 6, 7);
            const Vector2 sums = __builtin_shufflevector(half4, half4, 0, 1) + __builtin_shufflevector(half4, half4, 2, 3);
            sum_[target[kPairs * pass]] += sums[0];
            if (kPairs * pass + 1 < count) sum_[target[kPairs * pass + 1]] += sums[1];
        }
    }

    // Adds the group's expansion to every lane of `lanes`: all 32 lanes in
    // two chunks when most accept, otherwise the accepting lanes packed into
    // one chunk.
    void add_expansions(uint32_t lanes, const Vec3& centre, const float* moments) {
        add_expansions(lanes, centre, moments, expand_chunk);
    }

    template <class ExpandChunk>
    void add_expansions(uint32_t lanes, const Vec3& centre, const float* moments, ExpandChunk expand) {
        alignas(64) float value[kBatch];
        const uint32_t count = uint32_t(std::popcount(lanes));
        if (count > kChunk) {
            expand(qx_, qy_, qz_, centre, moments, p_.moment_scale, value);
            expand(qx_ + kChunk, qy_ + kChunk, qz_ + kChunk, centre, moments, p_.moment_scale, value + kChunk);
            for (uint32_t lane = 0; lane < kBatch; ++lane)
                sum_[lane] = (lanes >> lane) & 1u ? sum_[lane] + value[lane] : sum_[lane];
            return;
        }
        alignas(64) float x[kChunk], y[kChunk], z[kChunk];
        uint32_t lane_of[kChunk];
        uint32_t k = 0;
        for (uint32_t rest = lanes; rest != 0u; rest &= rest - 1u, ++k) {
            const uint32_t lane = uint32_t(std::countr_zero(rest));
            lane_of[k] = lane;
            x[k] = qx_[lane];
            y[k] = qy_[lane];
            z[k] = qz_[lane];
        }
        for (; k < kChunk; ++k) x[k] = x[0], y[k] = y[0], z[k] = z[0];  // padding, results unused
        expand(x, y, z, centre, moments, p_.moment_scale, value);
        for (k = 0; k < count; ++k) sum_[lane_of[k]] += value[k];
    }

    // The cluster is copied into a structure-of-arrays tile once; for each
    // requesting lane the 32 contributions are one unconditional vector loop,
    // and all requesting lanes' rows are summed together in the butterfly
    // order of the GPU warp.
    void evaluate_leaf_exactly(uint32_t leaf, uint32_t requests) {
        const uint32_t first = 32u * leaf;
        const uint32_t n = p_.primitive_count;
        const uint32_t present = std::min(n - first, 32u);
        alignas(64) float tile[G::num_components * 32];
        for (uint32_t k = 0; k < G::num_components; ++k) {
            if (present == 32u) {
                std::memcpy(tile + 32 * k, p_.geometry.data + k * p_.geometry.stride + first, 32 * sizeof(float));
            } else {
                for (uint32_t lane = 0; lane < 32; ++lane)
                    tile[32 * k + lane] = p_.geometry.component_or_zero(k, first + lane, n);
            }
        }
        const SoAView<G> cluster{tile, 32};
        uint32_t count = 0;
        for (uint32_t rest = requests; rest != 0u; rest &= rest - 1u, ++count) {
            const uint32_t t = uint32_t(std::countr_zero(rest));
            const Vec3 q{qx_[t], qy_[t], qz_[t]};
            const auto fill_row = [&](auto contribution) {
                for (uint32_t lane = 0; lane < 32; ++lane) {
                    const float c = contribution(G::load(cluster, lane, 32));
                    rows_[count][lane] = lane < present ? c : 0.0f;
                }
            };
            uint32_t smoothed = 0;  // an integer reduction vectorises, a bool one does not
            for (uint32_t lane = 0; lane < 32; ++lane)
                smoothed |= uint32_t(G::load(cluster, lane, 32).may_be_smoothed(q, inverse_epsilon_));
            if (smoothed) {
                fill_row([&](const G& p) { return p.contributionToQuery(q, inverse_epsilon_); });
            } else {  // the same values without the smoothing
                fill_row([&](const G& p) { return p.plain_contribution(q, inverse_epsilon_); });
            }
        }
        butterfly_sum_rows(rows_, count);
        count = 0;
        for (uint32_t rest = requests; rest != 0u; rest &= rest - 1u, ++count)
            sum_[std::countr_zero(rest)] += rows_[count][0];
    }

    const ComputeWindingNumbersParams<G>& p_;
    const HostMomentTables& tables_;
    float beta2_;
    float inverse_epsilon_;
    std::vector<uint32_t> stack_;
    alignas(64) float qx_[kBatch], qy_[kBatch], qz_[kBatch], sum_[kBatch];
    int32_t skip_[kBatch];
    uint32_t index_[kBatch];
    alignas(64) float rows_[kBatch][32];  // contributions of one leaf cluster, a row per requesting lane
};

}  // namespace

template <class G>
void compute_winding_numbers_host(const ComputeWindingNumbersParams<G>& params, float inverse_epsilon,
                                  uint32_t max_depth) {
    if (params.host_moment_tables == nullptr)
        throw std::invalid_argument("the host walk needs the hierarchy's decoded moment tables");
    const HostMomentTables& tables = *params.host_moment_tables;
    const int64_t batches = (int64_t(params.query_count) + kBatch - 1) / kBatch;
#pragma omp parallel
    {
        BatchWalk<G> walk(params, tables, inverse_epsilon, max_depth);
        // Batches differ a lot in cost (near the surface many leaves are
        // summed exactly), so they are handed out dynamically.
#pragma omp for schedule(dynamic, 4)
        for (int64_t b = 0; b < batches; ++b) walk.run(uint32_t(b) * kBatch);
    }
}

template void compute_winding_numbers_host<Triangle>(const ComputeWindingNumbersParams<Triangle>&, float, uint32_t);
template void compute_winding_numbers_host<PointNormal>(const ComputeWindingNumbersParams<PointNormal>&, float,
                                                        uint32_t);

template void compute_winding_numbers<HostTarget, Triangle>(const ComputeWindingNumbersParams<Triangle>&,
                                                            Device, Stream, uint32_t);
template void compute_winding_numbers<HostTarget, PointNormal>(
    const ComputeWindingNumbersParams<PointNormal>&, Device, Stream, uint32_t);

}  // namespace kelvor
