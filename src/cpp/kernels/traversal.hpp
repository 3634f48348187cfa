#pragma once
// Hierarchical winding-number queries.
//
// Persistent warps take batches of 32 Morton-neighbouring queries from a work
// counter and walk the 8-wide hierarchy together with one stack per warp.
// Every lane decides for itself whether a node or a leaf cluster is far
// enough to use its expansion; a leaf cluster that some lanes need exactly is
// evaluated transposed: the lanes hold the cluster's 32 primitives and the
// warp loops over the requesting queries, summing with the butterfly
// reduction. The order in which a query adds its terms depends only on the
// hierarchy, never on the other queries of its batch.
//
// A scene of at most 32 primitives has no nodes; each query then sums the
// primitives in sorted order.
//
// The host target has a walk of its own (traversal_host.cpp) with the same
// per-query sequence of tests, expansions and leaf sums; only its far field
// is evaluated in single precision instead of half.

#include <climits>
#include <cstdint>
#include <cstring>

#include "../bvh8.hpp"
#include "../geometry.hpp"
#include "../platform/runtime.hpp"
#include "../platform/targets.hpp"
#include "node_approx.hpp"

namespace kelvor {

struct HostMomentTables;
struct HostLeafGroups;

template <class G>
struct ComputeWindingNumbersParams {
    const Vec3* queries;                            // caller order
    const uint32_t* query_order;                    // query indices in Morton order
    const BVH8Node* nodes;                          // root at 0
    const LeafPointers* leaf_pointers;              // parallel to nodes
    const TailorCoefficientsF16* leaf_coefficients; // per leaf cluster
    SoAView<G> geometry;                            // sorted primitives
    uint32_t query_count;
    uint32_t primitive_count;
    float* output;             // query_count values, caller order
    uint32_t* work_counter;    // one counter of this call
    float beta;                // after defaulting, not squared
    float epsilon;             // after defaulting
    float moment_scale = 1.0f; // length scale of the stored moments (1: world units)
    const HostMomentTables* host_moment_tables = nullptr;  // decoded moments, read by the host walk only
    const HostLeafGroups* host_leaf_groups = nullptr;      // leaf refinement of the host walk; null: none
};

namespace traversal_detail {

// Stack entries a warp keeps next to its node copy. Visiting a node removes one
// entry and adds at most eight, so a hierarchy of depth D needs 1 + 7 D.
constexpr uint32_t kLocalStackEntries = 64;
constexpr int32_t kTakesPart = INT32_MAX;  // skip depth of a lane that follows the walk
constexpr int32_t kNoQuery = -1;           // skip depth of a lane without a query

KELVOR_HD uint32_t stack_entries_for_depth(uint32_t max_depth) { return 1u + 7u * max_depth; }

// Per-warp scratch: the local stack and the node being visited, which the
// warp copies one word per lane.
struct WarpScratch {
    uint32_t stack[kLocalStackEntries];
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

KELVOR_HD uint32_t lowest_lane(uint32_t mask) {
#if KELVOR_DEVICE_PASS
    return uint32_t(__ffs(int(mask)) - 1);
#else
    return uint32_t(__builtin_ctz(mask));
#endif
}

// Lane 0 performs one atomic add; every lane gets its previous value.
template <class T>
KELVOR_HD uint32_t warp_fetch_add(typename T::Warp& warp, uint32_t* counter, uint32_t amount) {
    typename T::Warp::template Lanes<uint32_t> old;
    warp.for_lanes([&](uint32_t lane) { old[lane] = lane == 0 ? T::atomic_add(counter, amount) : 0u; });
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

template <class T, class G>
struct TraversalBody {
    using Warp = typename T::Warp;
    template <class X>
    using Lanes = typename Warp::template Lanes<X>;

    ComputeWindingNumbersParams<G> params;
    float beta2;
    float inverse_epsilon;
    DeepStacks deep;  // entries_base null: the local stack is large enough

    // Per-lane state of one batch.
    struct Batch {
        Lanes<float> qx, qy, qz;
        Lanes<float> sum;
        Lanes<int32_t> skip_depth;
        Lanes<uint32_t> index;
    };

    KELVOR_HD void operator()(Warp& warp, WarpScratch& scratch) const {
        uint32_t* stack = scratch.stack;
        if (deep.entries_base != nullptr) {
            // Warps beyond the available stacks leave the work to the others.
            const uint32_t slot = warp_fetch_add<T>(warp, deep.next_slot, 1u);
            if (slot >= deep.slots) return;
            stack = deep.entries_base + uint64_t(slot) * deep.entries;
        }
        Batch batch;
        for (;;) {
            const uint32_t base = warp_fetch_add<T>(warp, params.work_counter, 32u);
            if (base >= params.query_count) return;
            start_batch(warp, batch, base);
            traverse(warp, scratch, stack, batch);
            warp.for_lanes([&](uint32_t lane) {
                if (batch.skip_depth[lane] >= 0) params.output[batch.index[lane]] = batch.sum[lane];
            });
        }
    }

    KELVOR_HD void start_batch(Warp& warp, Batch& b, uint32_t base) const {
        warp.for_lanes([&](uint32_t lane) {
            const uint32_t k = base + lane;
            const bool has_query = k < params.query_count;
            const uint32_t index = has_query ? T::load_readonly(params.query_order + k) : 0u;
            const Vec3 q = has_query ? T::load_readonly(params.queries + index) : Vec3{0.0f, 0.0f, 0.0f};
            b.index[lane] = index;
            b.qx[lane] = q.x;
            b.qy[lane] = q.y;
            b.qz[lane] = q.z;
            b.sum[lane] = 0.0f;
            b.skip_depth[lane] = has_query ? kTakesPart : kNoQuery;
        });
    }

    KELVOR_HD void load_node(Warp& warp, WarpScratch& scratch, uint32_t node_index) const {
        const uint32_t* src = reinterpret_cast<const uint32_t*>(params.nodes + node_index);
        warp.sync();  // every lane is done with the previous node
        warp.for_lanes([&](uint32_t lane) {
            scratch.current.words[lane] = T::load_readonly(src + lane);
            if (lane == 0) scratch.current.words[32] = T::load_readonly(src + 32);
        });
        warp.sync();
    }

    KELVOR_HD void traverse(Warp& warp, WarpScratch& scratch, uint32_t* stack, Batch& b) const {
        // The stack and its size are warp-uniform; every lane writes the same
        // entries, so each lane reads back its own writes.
        stack[0] = 0u;
        uint32_t size = 1;
        while (size > 0) {
            const uint32_t depth = size;
            size = depth - 1;
            const uint32_t node_index = stack[size];
            load_node(warp, scratch, node_index);
            const BVH8Node& node = scratch.current.node;

            Lanes<bool> needs_children;
            visit_node(warp, node, depth, b, needs_children);
            if (warp.ballot(needs_children) == 0u) continue;

            uint32_t internal = 0;
            for (uint32_t slot = 0; slot < 8; ++slot) {
                const ChildType type = node.getChildMeta(slot);
                if (type == ChildType::Internal) {
                    stack[size] = node.child_base + internal;
                    ++size;
                    ++internal;
                } else if (type == ChildType::Leaf) {
                    const uint32_t leaf =
                        T::load_readonly(&params.leaf_pointers[node_index].leaf_index[slot]);
                    visit_leaf(warp, node, slot, leaf, b, needs_children);
                }
            }
        }
    }

    // Lanes that follow the walk at this depth test the node; accepting lanes
    // add its expansion and skip its subtree.
    KELVOR_HD void visit_node(Warp& warp, const BVH8Node& node, uint32_t depth, Batch& b,
                              Lanes<bool>& needs_children) const {
        Lanes<bool> accept;
        warp.for_lanes([&](uint32_t lane) {
            const bool takes_part = int32_t(depth) <= b.skip_depth[lane];
            accept[lane] = takes_part && should_inner_node_be_approximated(
                                             Vec3{b.qx[lane], b.qy[lane], b.qz[lane]}, node.aabb, beta2);
            if (takes_part) b.skip_depth[lane] = accept[lane] ? int32_t(depth) - 1 : kTakesPart;
            needs_children[lane] = b.skip_depth[lane] >= int32_t(depth);
        });
        if (warp.ballot(accept) == 0u) return;
        const Vec3 centre = node.aabb.center();
        const Vec3_f16 a = node.tailor.get_tailor_zero_order();
        const Mat3x3_f16 m = node.tailor.get_tailor_first_order();
        const Tensor3_f16_compressed t = node.tailor.get_tailor_second_order();
        add_expansions(warp, accept, centre, a, m, t, b);
    }

    KELVOR_HD void add_expansions(Warp& warp, const Lanes<bool>& accept, const Vec3& centre,
                                  const Vec3_f16& a, const Mat3x3_f16& m,
                                  const Tensor3_f16_compressed& t, Batch& b) const {
        warp.for_lanes([&](uint32_t lane) {
            if (accept[lane]) {
                b.sum[lane] += compute_node_approximation(Vec3{b.qx[lane], b.qy[lane], b.qz[lane]}, centre,
                                                          a, m, t, params.moment_scale);
            }
        });
    }

    KELVOR_HD void visit_leaf(Warp& warp, const BVH8Node& node, uint32_t slot, uint32_t leaf,
                              Batch& b, const Lanes<bool>& needs_children) const {
        const AABB box = AABB::from_approximation(node.aabb, node.child_aabbs[slot]);
        Lanes<bool> accept, request;
        warp.for_lanes([&](uint32_t lane) {
            const bool far = should_leaf_node_be_approximated(Vec3{b.qx[lane], b.qy[lane], b.qz[lane]},
                                                              box, beta2);
            accept[lane] = needs_children[lane] && far;
            request[lane] = needs_children[lane] && !far;
        });
        if (warp.ballot(accept) != 0u) {
            const TailorCoefficientsF16 coefficients = load_words<T>(params.leaf_coefficients + leaf);
            const Vec3 centre = coefficients.center_of_mass.get(box.min, box.diagonal());
            add_expansions(warp, accept, centre, coefficients.zero_order, coefficients.first_order,
                           coefficients.second_order, b);
        }
        const uint32_t requests = warp.ballot(request);
        if (requests != 0u) evaluate_leaf_exactly(warp, leaf, requests, b);
    }

    // Lane l holds primitive 32 leaf + l; for each requesting lane t the warp
    // sums all primitives at t's query with the butterfly reduction.
    KELVOR_HD void evaluate_leaf_exactly(Warp& warp, uint32_t leaf, uint32_t requests, Batch& b) const {
        const uint32_t first = 32u * leaf;
        const uint32_t n = params.primitive_count;
        Lanes<G> primitive;
        warp.for_lanes([&](uint32_t lane) { primitive[lane] = G::load(params.geometry, first + lane, n); });
        while (requests != 0u) {
            const uint32_t t = lowest_lane(requests);
            requests &= requests - 1u;
            const Vec3 q{warp.shfl(b.qx, t), warp.shfl(b.qy, t), warp.shfl(b.qz, t)};
            Lanes<float> contribution;
            warp.for_lanes([&](uint32_t lane) {
                const float c = primitive[lane].contributionToQuery(q, inverse_epsilon);
                contribution[lane] = first + lane < n ? c : 0.0f;
            });
            add_to_lane(warp, b.sum, t, warp.reduce_add_xor(contribution));
        }
    }

    KELVOR_HD static void add_to_lane(Warp& warp, Lanes<float>& sum, uint32_t target, float value) {
        warp.for_lanes([&](uint32_t lane) {
            if (lane == target) sum[lane] += value;
        });
    }
};

// Scenes of at most 32 primitives: one query per call, primitives summed in
// sorted order.
template <class T, class G>
struct SingleLeafBody {
    const Vec3* queries;
    const uint32_t* query_order;
    SoAView<G> geometry;
    uint32_t primitive_count;
    float* output;
    float inverse_epsilon;

    KELVOR_HD void operator()(uint32_t g) const {
        const uint32_t index = T::load_readonly(query_order + g);
        const Vec3 q = T::load_readonly(queries + index);
        float sum = 0.0f;
        for (uint32_t j = 0; j < primitive_count; ++j)
            sum += G::load(geometry, j, primitive_count).contributionToQuery(q, inverse_epsilon);
        output[index] = sum;
    }
};

// Number of deep stacks: at least one per warp that can run at once.
constexpr uint32_t kDeepStackSlots = 16384u;

}  // namespace traversal_detail

// The host walk (traversal_host.cpp): the same visits, tests, expansions and
// leaf sums per query as the warp walk above, shaped for CPU cores.
template <class G>
void compute_winding_numbers_host(const ComputeWindingNumbersParams<G>& params, float inverse_epsilon,
                                  uint32_t max_depth);

// Writes params.output[i], i < query_count, for every query of params.
// max_depth is the number of node levels of the hierarchy; it sizes the
// traversal stack.
template <class T, class G>
void compute_winding_numbers(const ComputeWindingNumbersParams<G>& params, Device device, Stream stream,
                             uint32_t max_depth) {
    using namespace traversal_detail;
    if (params.query_count == 0) return;
    const float inverse_epsilon = 1.0f / params.epsilon;

    if (params.primitive_count <= 32) {
        const SingleLeafBody<T, G> body{params.queries, params.query_order, params.geometry,
                                        params.primitive_count, params.output, inverse_epsilon};
        T::for_each(params.query_count, stream, body, 256);
        return;
    }

    if constexpr (T::is_device) {
        fill_bytes_async(device, params.work_counter, 0, sizeof(uint32_t), stream);
        TraversalBody<T, G> body{params, params.beta * params.beta, inverse_epsilon, DeepStacks{}};
        DeviceBuffer<uint32_t> deep_storage;
        const uint32_t entries = stack_entries_for_depth(max_depth);
        if (entries > kLocalStackEntries) {
            deep_storage = DeviceBuffer<uint32_t>(device, 1 + uint64_t(kDeepStackSlots) * entries, stream);
            fill_bytes_async(device, deep_storage.get(), 0, sizeof(uint32_t), stream);
            body.deep = DeepStacks{deep_storage.get(), deep_storage.get() + 1, kDeepStackSlots, entries};
        }
        T::template persistent_warps<WarpScratch>(stream, body, 128);
    } else {
        compute_winding_numbers_host(params, inverse_epsilon, max_depth);
    }
}

// Instantiated once per target in traversal_host.cpp / traversal_cuda.cu.
extern template void compute_winding_numbers<HostTarget, Triangle>(
    const ComputeWindingNumbersParams<Triangle>&, Device, Stream, uint32_t);
extern template void compute_winding_numbers<HostTarget, PointNormal>(
    const ComputeWindingNumbersParams<PointNormal>&, Device, Stream, uint32_t);
#if defined(KELVOR_WITH_CUDA)
extern template void compute_winding_numbers<CudaTarget, Triangle>(
    const ComputeWindingNumbersParams<Triangle>&, Device, Stream, uint32_t);
extern template void compute_winding_numbers<CudaTarget, PointNormal>(
    const ComputeWindingNumbersParams<PointNormal>&, Device, Stream, uint32_t);
#endif

}  // namespace kelvor
