#pragma once
// File name fixed by the engine's published layout; keep it.
// The warp walk: the walk rules (walks/additive_rules.hpp) run by one warp per batch.
//
// Persistent warps take batches of 32 Morton-neighbouring queries from a work
// counter; each lane holds one query. A leaf cluster that some lanes request
// is evaluated transposed: the lanes hold the cluster's 32 primitives and the
// warp loops over the requesting queries, summing with the butterfly
// reduction. The CUDA device runs it (kernels/cuda/drivers.cuh); it is
// single-source, so the host target runs it too (in tests).

#include <cstdint>
#include <cstring>

#include "../platform/device_math.hpp"
#include "../platform/targets.hpp"
#include "walks/additive_rules.hpp"

namespace kelvor {

namespace warp_walk_detail {

// Stack entries a warp keeps next to its node copy.
constexpr uint32_t kLocalStackEntries = 64;

// Per-warp scratch: the local stack, the node being visited, which the warp
// copies one word per lane, and each lane's output index, which only the end
// of a batch needs: kept here, it leaves the walk's registers to the
// evaluator.
struct WarpScratch {
    uint32_t stack[kLocalStackEntries];
    uint32_t output_index[32];
    union {
        BVH8Node node;
        uint32_t words[sizeof(BVH8Node) / 4];
    } current;
};

// Stacks of hierarchies deeper than the local stack: `slots` stacks of
// `entries` each in device memory, handed out to warps by `next_slot`.
struct DeepStacks {
    uint32_t* next_slot;
    uint32_t* entries_base;
    uint32_t slots;
    uint32_t entries;
};

// Number of deep stacks: at least one per warp that can run at once.
constexpr uint32_t kDeepStackSlots = 16384u;

// Lane 0 performs one atomic add; every lane gets its previous value.
template <class T, class X>
KELVOR_HD X warp_fetch_add(typename T::Warp& warp, X* counter, X amount) {
    typename T::Warp::template Lanes<X> old;
    warp.for_lanes([&](uint32_t lane) { old[lane] = lane == 0 ? T::atomic_add(counter, amount) : X{0}; });
    return warp.shfl(old, 0);
}

// A record read word by word through the read-only path; the records of the
// device arrays it is used on start at multiples of four bytes.
template <class T, class X>
KELVOR_HD X load_words(const X* record) {
    static_assert(sizeof(X) % 4 == 0, "records are whole words");
    const uint32_t* src = reinterpret_cast<const uint32_t*>(record);
    uint32_t words[sizeof(X) / 4];
    for (uint32_t k = 0; k < sizeof(X) / 4; ++k) words[k] = T::load_readonly(src + k);
    X out;
    memcpy(&out, words, sizeof(X));
    return out;
}

}  // namespace warp_walk_detail

template <class T, class G, class E>
struct WarpWalkBody {
    using Warp = typename T::Warp;
    template <class X>
    using Lanes = typename Warp::template Lanes<X>;
    using Accumulator = typename E::Accumulator;
    using Scratch = warp_walk_detail::WarpScratch;

    ComputeWindingNumbersParams<G, E> params;
    // One counter of this call, zero at the start. It ends near the query
    // count plus one batch per warp, past 2^32 for counts close to it.
    uint64_t* work_counter;
    warp_walk_detail::DeepStacks deep;  // entries_base null: the local stack is large enough

    // Per-lane state of one batch.
    struct Batch {
        Lanes<float> qx, qy, qz;
        Lanes<Accumulator> sum;
        Lanes<int32_t> skip_depth;
    };

    KELVOR_HD void operator()(Warp& warp, Scratch& scratch) const {
        uint32_t* stack = scratch.stack;
        if (deep.entries_base != nullptr) {
            // Warps beyond the available stacks leave the work to the others.
            const uint32_t slot = warp_walk_detail::warp_fetch_add<T>(warp, deep.next_slot, 1u);
            if (slot >= deep.slots) return;
            stack = deep.entries_base + uint64_t(slot) * deep.entries;
        }
        const float beta2 = params.beta * params.beta;
        Batch batch;
        for (;;) {
            const uint64_t base = warp_walk_detail::warp_fetch_add<T>(warp, work_counter, uint64_t{walk::kBatch});
            if (base >= params.query_count) return;
            start_batch(warp, scratch, batch, base);
            // Warp-uniform: every lane writes the same entries, so each lane
            // reads back its own writes.
            walk::Stack walk_stack{stack, 0};
            walk::depth_first(
                walk_stack,
                [&](uint32_t node_index) -> const BVH8Node& { return load_node(warp, scratch, node_index); },
                [&](const BVH8Node& node, uint32_t, uint32_t depth) {
                    return visit_node(warp, node, depth, beta2, batch);
                },
                [&](const BVH8Node& node, uint32_t node_index, uint32_t slot, uint32_t needs_children) {
                    const uint32_t leaf =
                        T::load_readonly(&params.hierarchy.leaf_pointers[node_index].leaf_index[slot]);
                    visit_leaf(warp, node, slot, leaf, needs_children, beta2, batch);
                });
            warp.for_lanes([&](uint32_t lane) {
                if (walk::has_result(batch.skip_depth[lane]))
                    params.output[scratch.output_index[lane]] = batch.sum[lane];
            });
        }
    }

    KELVOR_HD void start_batch(Warp& warp, Scratch& scratch, Batch& b, uint64_t base) const {
        warp.for_lanes([&](uint32_t lane) {
            const walk::LaneStart start = walk::start_lane<T>(params, base + lane);
            scratch.output_index[lane] = start.index;
            b.qx[lane] = start.q.x;
            b.qy[lane] = start.q.y;
            b.qz[lane] = start.q.z;
            b.sum[lane] = Accumulator{};
            b.skip_depth[lane] = start.skip_depth;
        });
    }

    KELVOR_HD const BVH8Node& load_node(Warp& warp, Scratch& scratch, uint32_t node_index) const {
        const uint32_t* src = reinterpret_cast<const uint32_t*>(params.hierarchy.nodes + node_index);
        warp.sync();  // every lane is done with the previous node
        warp.for_lanes([&](uint32_t lane) {
            scratch.current.words[lane] = T::load_readonly(src + lane);
            if (lane == 0) scratch.current.words[32] = T::load_readonly(src + 32);
        });
        warp.sync();
        return scratch.current.node;
    }

    // Returns the lanes that need the node's children.
    KELVOR_HD uint32_t visit_node(Warp& warp, const BVH8Node& node, uint32_t depth, float beta2, Batch& b) const {
        Lanes<bool> accept, needs_children;
        warp.for_lanes([&](uint32_t lane) {
            const int32_t far = walk::node_is_far<G>(Vec3{b.qx[lane], b.qy[lane], b.qz[lane]}, node.aabb, beta2,
                                                     params.evaluator.inverse_epsilon);
            const walk::NodeStep step = walk::step_at_node(b.skip_depth[lane], int32_t(depth), far);
            b.skip_depth[lane] = step.skip_depth;
            accept[lane] = step.accept;
            needs_children[lane] = step.needs_children;
        });
        const uint32_t accepting = warp.ballot(accept);
        if (accepting != 0u) {
            add_far_field(warp, accepting, walk::node_centre(node), decoded_moments(node.tailor), b);
        }
        return warp.ballot(needs_children);
    }

    KELVOR_HD void add_far_field(Warp& warp, uint32_t lanes, const Vec3& centre, const TailorCoefficientsF16& moments,
                                 Batch& b) const {
        warp.for_lanes([&](uint32_t lane) {
            if ((lanes >> lane) & 1u)
                b.sum[lane] +=
                    params.evaluator.far_field(Vec3{b.qx[lane], b.qy[lane], b.qz[lane]}, centre, moments.zero_order,
                                               moments.first_order, moments.second_order);
        });
    }

    KELVOR_HD void visit_leaf(Warp& warp, const BVH8Node& node, uint32_t slot, uint32_t leaf, uint32_t needs_children,
                              float beta2, Batch& b) const {
        const AABB box = walk::leaf_box(node, slot);
        Lanes<bool> far;
        warp.for_lanes([&](uint32_t lane) {
            far[lane] = walk::leaf_is_far<G>(Vec3{b.qx[lane], b.qy[lane], b.qz[lane]}, box, beta2,
                                             params.evaluator.inverse_epsilon);
        });
        const walk::LeafMasks lanes = walk::leaf_masks(needs_children, warp.ballot(far));
        if (lanes.accept != 0u) {
            const TailorCoefficientsF16 coefficients =
                warp_walk_detail::load_words<T>(params.hierarchy.leaf_coefficients + leaf);
            const Vec3 centre = walk::leaf_centre(warp_walk_detail::load_words<T>(params.hierarchy.leaf_boxes + leaf));
            add_far_field(warp, lanes.accept, centre, coefficients, b);
        }
        if (lanes.request != 0u) sum_leaf_exactly(warp, leaf, lanes.request, b);
    }

    // Lane l holds primitive 32 leaf + l; for each requesting lane t the warp
    // sums all primitives at t's query with the butterfly reduction, one
    // accumulator component at a time.
    KELVOR_HD void sum_leaf_exactly(Warp& warp, uint32_t leaf, uint32_t requests, Batch& b) const {
        const uint32_t first = walk::first_primitive(leaf);
        const uint32_t n = params.hierarchy.primitive_count;
        Lanes<G> primitive;
        warp.for_lanes([&](uint32_t lane) { primitive[lane] = G::load(params.hierarchy.geometry, first + lane, n); });
        while (requests != 0u) {
            const uint32_t t = lowest_lane(requests);
            requests &= requests - 1u;
            const Vec3 q{warp.shfl(b.qx, t), warp.shfl(b.qy, t), warp.shfl(b.qz, t)};
            Lanes<Accumulator> contribution;
            warp.for_lanes([&](uint32_t lane) {
                const Accumulator c = params.evaluator.exact(primitive[lane], q);
                contribution[lane] = first + lane < n ? c : Accumulator{};
            });
            Accumulator total{};
            for (uint32_t c = 0; c < E::kComponents; ++c) {
                Lanes<float> part;
                warp.for_lanes([&](uint32_t lane) { part[lane] = E::component(contribution[lane], c); });
                E::component(total, c) = warp.reduce_add_xor(part);
            }
            warp.for_lanes([&](uint32_t lane) {
                if (lane == t) b.sum[lane] += total;
            });
        }
    }
};

}  // namespace kelvor
