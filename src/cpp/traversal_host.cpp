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
//    stack and scratch for the whole call.

#include <omp.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "host_moment_tables.hpp"
#include "proto_knobs.hpp"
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
        out[k] = compute_node_approximation_float(Vec3{qx[k], qy[k], qz[k]}, centre, moments, moment_scale);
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
    [[gnu::noinline]] uint32_t visit_node(const BVH8Node& node, uint32_t node_index, uint32_t depth) {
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
            proto::g_stats.node_exp += std::popcount(accepting);
            const HostMomentTables::NodeGroup& group = tables_.nodes[node_index];
            add_expansions(accepting, group.centre, group.moments);
        }
        return ballot(needs);
    }

    [[gnu::noinline]] void visit_leaf(const BVH8Node& node, uint32_t slot, uint32_t leaf, uint32_t needs_children) {
        const AABB box = AABB::from_approximation(node.aabb, node.child_aabbs[slot]);
        int32_t far[kBatch];
        for (uint32_t lane = 0; lane < kBatch; ++lane)
            far[lane] = should_leaf_node_be_approximated(Vec3{qx_[lane], qy_[lane], qz_[lane]}, box, beta2_);
        const uint32_t far_lanes = ballot(far);
        const uint32_t accepting = needs_children & far_lanes;
        const uint32_t requesting = needs_children & ~far_lanes;
        if (accepting != 0u) {
            proto::g_stats.leaf_exp += std::popcount(accepting);
            const Vec3 centre = p_.leaf_coefficients[leaf].center_of_mass.get(box.min, box.diagonal());
            add_expansions(accepting, centre, &tables_.leaves[size_t(leaf) * kMoments]);
        }
        if (requesting != 0u) {
            if (proto::g_knobs.size) evaluate_leaf_refined(leaf, requesting);
            else { proto::g_stats.exact_pairs += 32 * std::popcount(requesting); evaluate_leaf_exactly(leaf, requesting); }
        }
    }

    // Adds the group's expansion to every lane of `lanes`: all 32 lanes in
    // two chunks when most accept, otherwise the accepting lanes packed into
    // one chunk.
    [[gnu::noinline]] void add_expansions(uint32_t lanes, const Vec3& centre, const float* moments) {
        alignas(64) float value[kBatch];
        const uint32_t count = uint32_t(std::popcount(lanes));
        proto::g_stats.leaf_exact += count > kChunk ? 2 : 1;
        if (count > kChunk) {
            expand_chunk(qx_, qy_, qz_, centre, moments, p_.moment_scale, value);
            expand_chunk(qx_ + kChunk, qy_ + kChunk, qz_ + kChunk, centre, moments, p_.moment_scale, value + kChunk);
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
        expand_chunk(x, y, z, centre, moments, p_.moment_scale, value);
        for (k = 0; k < count; ++k) sum_[lane_of[k]] += value[k];
    }

    [[gnu::noinline]] void evaluate_leaf_refined(uint32_t leaf, uint32_t requests) {
        const uint32_t S = proto::g_knobs.size;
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
        for (uint32_t g0 = 0; g0 < present; g0 += S) {
            const proto::Group& grp = proto::g_groups[(first + g0) / S];
            const AABB gbox{{grp.lo[0], grp.lo[1], grp.lo[2]}, {grp.hi[0], grp.hi[1], grp.hi[2]}, {}};
            int32_t far[kBatch];
            for (uint32_t lane = 0; lane < kBatch; ++lane)
                far[lane] = should_leaf_node_be_approximated(Vec3{qx_[lane], qy_[lane], qz_[lane]}, gbox, beta2_);
            const uint32_t far_lanes = ballot(far);
            const uint32_t acc = requests & far_lanes;
            const uint32_t ex = requests & ~far_lanes;
            proto::g_stats.group_tests += std::popcount(requests);
            if (acc) { proto::g_stats.group_exp += std::popcount(acc); add_expansions(acc, grp.centre, grp.moments); }
            if (!ex) continue;
            proto::g_stats.exact_calls++; proto::g_hist[std::popcount(ex)]++;
            proto::g_stats.exact_pairs += S * std::popcount(ex);
            if (proto::g_knobs.mode == 1) {
                if (S == 8) exact_group_packed<8>(tile, g0, present, ex);
                else if (S == 4) exact_group_packed<4>(tile, g0, present, ex);
                else exact_group_packed<16>(tile, g0, present, ex);
                continue;
            }
            const SoAView<G> cluster{tile + g0, 32};
            const uint32_t m = std::min(S, present - g0);
            for (uint32_t rest = ex; rest != 0u; rest &= rest - 1u) {
                const uint32_t t = uint32_t(std::countr_zero(rest));
                const Vec3 q{qx_[t], qy_[t], qz_[t]};
                alignas(64) float row[32];
                for (uint32_t l = 0; l < S; ++l) {
                    const float c = G::load(cluster, l, 32).contributionToQuery(q, inverse_epsilon_);
                    row[l] = l < m ? c : 0.0f;
                }
                float acc_sum = 0.0f;
                for (uint32_t l = 0; l < S; ++l) acc_sum += row[l];
                sum_[t] += acc_sum;
            }
        }
    }

    // Exact sums of one sub-group of S primitives (tile lanes g0 .. g0 + S - 1)
    // for the queries of `lanes`, 16 / S queries per 16-lane pass. Lane l of a
    // pass pairs primitive l / P with query l % P; each query's S values are
    // then halved down in the order of the warp's butterfly.
    template <uint32_t S>
    [[gnu::noinline]] void exact_group_packed(const float* tile, uint32_t g0, uint32_t present, uint32_t lanes) {
        constexpr uint32_t P = 16 / S;
        typedef float v16 __attribute__((vector_size(64)));
        alignas(64) float prim[G::num_components][16];
        alignas(64) int32_t valid[16];
        for (uint32_t k = 0; k < G::num_components; ++k)
            for (uint32_t l = 0; l < 16; ++l) prim[k][l] = tile[32 * k + g0 + l / P];
        for (uint32_t l = 0; l < 16; ++l) valid[l] = g0 + l / P < present;
        uint32_t target[kBatch];
        alignas(64) float cx[kBatch + 16], cy[kBatch + 16], cz[kBatch + 16];
        uint32_t m = 0;
        for (uint32_t rest = lanes; rest != 0u; rest &= rest - 1u, ++m) {
            const uint32_t t = uint32_t(std::countr_zero(rest));
            target[m] = t;
            cx[m] = qx_[t];
            cy[m] = qy_[t];
            cz[m] = qz_[t];
        }
        for (uint32_t j = m; j < m + P; ++j) cx[j] = cx[0], cy[j] = cy[0], cz[j] = cz[0];
        for (uint32_t j0 = 0; j0 < m; j0 += P) {
            alignas(64) float x[16], y[16], z[16], c[16];
            for (uint32_t l = 0; l < 16; ++l) {
                x[l] = cx[j0 + l % P];
                y[l] = cy[j0 + l % P];
                z[l] = cz[j0 + l % P];
            }
            uint32_t smoothed = 0;
            for (uint32_t l = 0; l < 16; ++l) {
                G prim_l;
                float comps[G::num_components];
                for (uint32_t k = 0; k < G::num_components; ++k) comps[k] = prim[k][l];
                std::memcpy(&prim_l, comps, sizeof comps);
                smoothed |= uint32_t(prim_l.may_be_smoothed(Vec3{x[l], y[l], z[l]}, inverse_epsilon_));
            }
            const auto fill = [&](auto contribution) {
                for (uint32_t l = 0; l < 16; ++l) {
                    float comps[G::num_components];
                    for (uint32_t k = 0; k < G::num_components; ++k) comps[k] = prim[k][l];
                    G prim_l;
                    std::memcpy(&prim_l, comps, sizeof comps);
                    const float value = contribution(prim_l, Vec3{x[l], y[l], z[l]});
                    c[l] = valid[l] ? value : 0.0f;
                }
            };
            if (smoothed) fill([&](const G& p, const Vec3& q) { return p.contributionToQuery(q, inverse_epsilon_); });
            else fill([&](const G& p, const Vec3& q) { return p.plain_contribution(q, inverse_epsilon_); });
            typedef float v8 __attribute__((vector_size(32)));
            typedef float v4 __attribute__((vector_size(16)));
            typedef float v2 __attribute__((vector_size(8)));
            v16 v;
            std::memcpy(&v, c, sizeof v);
            const v8 a = __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7) +
                         __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15);
            alignas(64) float out[16];
            if constexpr (P == 8) {
                std::memcpy(out, &a, sizeof a);
            } else {
                const v4 b = __builtin_shufflevector(a, a, 0, 1, 2, 3) + __builtin_shufflevector(a, a, 4, 5, 6, 7);
                if constexpr (P == 4) {
                    std::memcpy(out, &b, sizeof b);
                } else {
                    const v2 d = __builtin_shufflevector(b, b, 0, 1) + __builtin_shufflevector(b, b, 2, 3);
                    if constexpr (P == 2) {
                        std::memcpy(out, &d, sizeof d);
                    } else {
                        out[0] = d[0] + d[1];
                    }
                }
            }
            for (uint32_t i = 0; i < P && j0 + i < m; ++i) sum_[target[j0 + i]] += out[i];
        }
    }

    // The cluster is copied into a structure-of-arrays tile once; for each
    // requesting lane the 32 contributions are one unconditional vector loop,
    // and all requesting lanes' rows are summed together in the butterfly
    // order of the GPU warp.
    [[gnu::noinline]] void evaluate_leaf_exactly(uint32_t leaf, uint32_t requests) {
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
