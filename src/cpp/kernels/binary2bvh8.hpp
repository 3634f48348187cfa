#pragma once
// File name fixed by the engine's published layout; keep it.
// The 8-wide hierarchy from the binary radix tree: the level-by-level collapse
// and the node radii (exact maximum distance of the geometry below a node from
// its centre of mass, quantised into one byte).
//
// The launchers are templates over the execution target, instantiated with
// the build by each target's entry points (targets/).

#include <cstdint>

#include "../bvh8.hpp"
#include "../geometry.hpp"
#include "../platform/runtime.hpp"
#include "../platform/targets.hpp"

namespace kelvor {

// ---------------------------------------------------------------------------
// Collapse: per-node work

// The children of one 8-wide node as binary node indices, in slot order.
struct Bvh8ChildList {
    uint32_t source;  // the binary node the 8-wide node is made from
    uint32_t entry[8];
    uint32_t count;           // occupied slots
    uint32_t internal_count;  // entries that are internal binary nodes
};

// Replaces entry s of the list by the left child of the binary node it holds
// and appends the right child.
KELVOR_HD void open_child_entry(Bvh8ChildList& list, uint32_t s, const BinaryNode* binary_nodes) {
    const BinaryNode opened = binary_nodes[list.entry[s]];
    list.entry[s] = opened.left;
    list.entry[list.count] = opened.right;
    ++list.count;
}

// Starts from binary node b and keeps opening the internal entry with the
// largest box (radius_sq) until there are eight entries or only leaves. A
// strict comparison against a start of -1 means the lowest slot wins ties and
// an entry whose radius_sq is NaN is never opened. b itself is opened without
// the comparison: with finite bounds the rule would choose it anyway, and a
// box that is not finite must not leave a node with b as its only child (the
// next level would make the same node again, without end).
KELVOR_HD Bvh8ChildList build_child_list(uint32_t b, uint32_t num_leaves, const AABB* binary_aabbs,
                                         const BinaryNode* binary_nodes) {
    const uint32_t internal_nodes = num_leaves - 1;
    Bvh8ChildList list;
    list.source = b;
    list.entry[0] = b;
    list.count = 1;
    if (!BinaryNode::is_leaf(b, internal_nodes)) open_child_entry(list, 0, binary_nodes);
    while (list.count < 8) {
        float best = -1.0f;
        uint32_t chosen = 8;
        for (uint32_t s = 0; s < list.count; ++s) {
            const uint32_t e = list.entry[s];
            if (BinaryNode::is_leaf(e, internal_nodes)) continue;
            const float size = binary_aabbs[e].radius_sq();
            if (size > best) {
                best = size;
                chosen = s;
            }
        }
        if (chosen == 8) break;
        open_child_entry(list, chosen, binary_nodes);
    }
    list.internal_count = 0;
    for (uint32_t s = 0; s < list.count; ++s)
        list.internal_count += BinaryNode::is_leaf(list.entry[s], internal_nodes) ? 0u : 1u;
    return list;
}

// Writes node m from its child list. Its internal entries become the next
// level's nodes child_base, child_base + 1, ... in slot order and are queued at
// next_queue[first_slot_in_queue + k]. The moment block's first word holds the
// child count until the upward pass replaces it; the rest of the moment block,
// the reserved word and the boxes of empty slots are not written.
KELVOR_HD void write_bvh8_node(const ConvertBinary2BVH8Params& p, const Bvh8ChildList& list, uint32_t m,
                               uint32_t first_slot_in_queue, uint32_t child_base, uint32_t* next_queue) {
    const uint32_t internal_nodes = p.num_leaves - 1;
    BVH8Node& node = p.nodes[m];
    const AABB box = p.binary_aabbs[list.source];
    const Vec3 inv_extent = 1.0f / box.diagonal();
    LeafPointers leaves;
    node.aabb = box;
    node.child_base = child_base;
    node.child_meta = 0;
    uint32_t k = 0;
    for (uint32_t s = 0; s < 8; ++s) {
        leaves.leaf_index[s] = kInvalidIndex;
        if (s >= list.count) {
            node.setChildMeta(s, ChildType::Empty);
            continue;
        }
        const uint32_t e = list.entry[s];
        node.child_aabbs[s].quantize_aabb(p.binary_aabbs[e], box.min, inv_extent);
        if (BinaryNode::is_leaf(e, internal_nodes)) {
            const uint32_t cluster = e - internal_nodes;
            node.setChildMeta(s, ChildType::Leaf);
            leaves.leaf_index[s] = cluster;
            p.leaf_parents[cluster] = m;
        } else {
            node.setChildMeta(s, ChildType::Internal);
            next_queue[first_slot_in_queue + k] = e;
            p.node_parents[child_base + k] = m;
            ++k;
        }
    }
    node.tailor.packed[0] = list.count;
    p.leaf_pointers[m] = leaves;
}

// ---------------------------------------------------------------------------
// Collapse: the cooperative grid

constexpr uint32_t kCollapseBlockSize = 256;

// Builds the hierarchy top-down, one level per round, with grid barriers
// between levels. Each block reserves the next level's positions of all its
// nodes' internal children with one atomic addition on the level counter; the
// position of a single node's children comes from a block-wide prefix sum.
// At the end the node count holds the number of nodes and the level counter
// the number of levels.
template <class T>
struct convert_binary_tree_to_bvh8_kernel {
    ConvertBinary2BVH8Params p;

    template <class Block, class Grid>
    KELVOR_HD void operator()(Block& block, Grid& grid) const {
        static_assert(Block::size == kCollapseBlockSize, "the collapse runs in blocks of 256 threads");
        using Lists = typename Block::template Threads<Bvh8ChildList>;
        using Counts = typename Block::template Threads<uint32_t>;
        const bool first_block = grid.rank() == 0;

        block.for_threads([&](uint32_t t) {
            if (first_block && t == 0) {
                p.queue_a[0] = 0;  // the binary root makes the root node
                p.node_parents[0] = kInvalidIndex;
                *p.level_counter = 0;
            }
        });
        grid.sync();

        const uint32_t grid_threads = grid.size() * kCollapseBlockSize;
        uint32_t level = 0;
        uint32_t level_start = 0;
        uint32_t level_size = 1;
        // Each level starts after a grid barrier (set-up or the previous level's
        // counter reset), so the queue it reads is complete.
        while (level_size != 0) {
            const uint32_t* queue = (level & 1u) ? p.queue_b : p.queue_a;
            uint32_t* next_queue = (level & 1u) ? p.queue_a : p.queue_b;
            const uint32_t next_level_start = level_start + level_size;
            // Rounds are uniform within a block, so block-wide steps are safe.
            const uint32_t padded = (level_size + kCollapseBlockSize - 1) / kCollapseBlockSize * kCollapseBlockSize;
            for (uint32_t first = grid.rank() * kCollapseBlockSize; first < padded; first += grid_threads) {
                Lists lists;
                Counts internal, offset, reserved;
                block.for_threads([&](uint32_t t) {
                    const uint32_t i = first + t;
                    internal[t] = 0;
                    if (i < level_size) {
                        // Queue entries were written by other blocks before the last grid barrier.
                        const uint32_t b = T::load_coherent(queue + i);
                        lists[t] = build_child_list(b, p.num_leaves, p.binary_aabbs, p.binary_nodes);
                        internal[t] = lists[t].internal_count;
                    }
                });
                const uint32_t block_total = block.exclusive_scan(internal, offset);
                block.for_threads([&](uint32_t t) {
                    if (t == 0) reserved[t] = T::atomic_add(p.level_counter, block_total);
                });
                const uint32_t block_base = block.broadcast(reserved, 0);
                block.for_threads([&](uint32_t t) {
                    const uint32_t i = first + t;
                    if (i < level_size) {
                        const uint32_t off = block_base + offset[t];
                        write_bvh8_node(p, lists[t], level_start + i, off, next_level_start + off, next_queue);
                    }
                });
            }
            grid.sync();
            const uint32_t next_level_size = T::load_coherent(p.level_counter);
            grid.sync();  // everyone has read the counter before it is reset
            block.for_threads([&](uint32_t t) {
                if (first_block && t == 0) *p.level_counter = 0;
            });
            grid.sync();
            ++level;
            level_start = next_level_start;
            level_size = next_level_size;
        }

        block.for_threads([&](uint32_t t) {
            if (first_block && t == 0) {
                *p.node_count = level_start;
                *p.level_counter = level;
            }
        });
    }
};

// ---------------------------------------------------------------------------
// Node radii

constexpr uint32_t kExtentBlockSize = 128;
// Nodes below this index are shared by most warps of a block; on the GPU their
// maxima are combined per block before one device-wide atomic each.
constexpr uint32_t kSharedExtentNodes = 128;

// One warp per leaf cluster (its lanes are the cluster's primitives): climbs
// from the node holding the cluster to the root and, at every node, hands the
// largest distance of the cluster's primitives from the node's centre of mass
// to raise(node, bit pattern of the distance). Lanes past n count as distance 0.
template <class T, class G, class Warp, class Raise>
KELVOR_HD void raise_cluster_extents(Warp& warp, uint32_t cluster, const SoAView<G>& view, uint32_t n,
                                     const BVH8Node* nodes, const uint32_t* leaf_parents, const uint32_t* node_parents,
                                     const Raise& raise) {
    typename Warp::template Lanes<G> primitive;
    typename Warp::template Lanes<float> distance;
    const uint32_t first = 32u * cluster;
    warp.for_lanes([&](uint32_t lane) { primitive[lane] = G::load(view, first + lane, n); });
    uint32_t node = leaf_parents[cluster];
    while (node != kInvalidIndex) {
        const Vec3 centre = nodes[node].aabb.center();
        warp.for_lanes(
            [&](uint32_t lane) { distance[lane] = first + lane < n ? primitive[lane].max_distance_to(centre) : 0.0f; });
        const float farthest = warp.reduce_max_xor(distance);
        const uint32_t current = node;
        warp.for_lanes([&](uint32_t lane) {
            if (lane == 0) raise(current, float_to_bits(farthest));
        });
        node = T::load_coherent(node_parents + node);
    }
}

// Raises a node's maximum directly in device memory. Distances are
// non-negative, so their bit patterns order like the floats.
template <class T>
struct RaiseDeviceMaximum {
    uint32_t* max_dist_bits;
    KELVOR_HD void operator()(uint32_t node, uint32_t bits) const { T::atomic_max(max_dist_bits + node, bits); }
};

template <class T, class G>
struct ExactMaxDistancesBody {
    const BVH8Node* nodes;
    SoAView<G> view;
    const uint32_t* leaf_parents;
    const uint32_t* node_parents;
    uint32_t* max_dist_bits;
    uint32_t n;

    template <class Warp>
    KELVOR_HD void operator()(Warp& warp, uint32_t cluster) const {
        raise_cluster_extents<T>(warp, cluster, view, n, nodes, leaf_parents, node_parents,
                                 RaiseDeviceMaximum<T>{max_dist_bits});
    }
};

// Byte of the node's radius as a fraction of its box diagonal (0 for a box of
// no extent, where the fraction is NaN).
KELVOR_HD void store_quantized_max_distance(BVH8Node& node, float max_dist) {
    node.aabb.center_of_mass.setMaxDistance(max_dist, node.aabb.diagonal().inv_length());
}

struct quantize_bvh8_distances_kernel {
    BVH8Node* nodes;
    const float* max_dists;
    KELVOR_HD void operator()(uint32_t i) const { store_quantized_max_distance(nodes[i], max_dists[i]); }
};

// How the exact pass is launched on a target. The generic form hands one warp
// per cluster to the target and raises maxima with device-wide atomics; the
// CUDA target adds the per-block cache of the top nodes (kernels/cuda/max_distances.cuh).
template <class T>
struct ExactMaxDistancesLaunch {
    template <class G>
    static void run(const BVH8Node* nodes, SoAView<G> view, const uint32_t* leaf_parents, const uint32_t* node_parents,
                    float* max_dists, uint32_t n, uint32_t /*node_count*/, Stream stream) {
        const uint32_t clusters = (n + 31) / 32;
        T::for_each_warp(clusters, stream,
                         ExactMaxDistancesBody<T, G>{nodes, view, leaf_parents, node_parents,
                                                     reinterpret_cast<uint32_t*>(max_dists), n},
                         kExtentBlockSize);
    }
};

// ---------------------------------------------------------------------------
// Launchers

// Collapses the binary tree into the 8-wide hierarchy. With one leaf cluster
// there is no node: the cluster's holder is kInvalidIndex and node count and
// level count are 0. With no cluster nothing is done.
template <class T>
void convert_binary_tree_to_bvh8(const ConvertBinary2BVH8Params& params, Device device, Stream stream) {
    if (params.num_leaves == 0) return;
    if (params.num_leaves == 1) {
        fill_bytes_async(device, params.leaf_parents, 0xFF, sizeof(uint32_t), stream);
        fill_bytes_async(device, params.node_count, 0, sizeof(uint32_t), stream);
        fill_bytes_async(device, params.level_counter, 0, sizeof(uint32_t), stream);
        return;
    }
    T::cooperative(stream, convert_binary_tree_to_bvh8_kernel<T>{params});
}

// Radius byte of every node: max_dists (node_count floats) must be 0.0 on
// entry; it ends as the exact maxima. Nothing runs without nodes.
template <class T, class G>
void compute_max_distances(BVH8Node* nodes, const float* geometry, const uint32_t* leaf_parents,
                           const uint32_t* node_parents, float* max_dists, uint32_t n, uint32_t node_count,
                           Stream stream) {
    if (node_count == 0 || n == 0) return;
    ExactMaxDistancesLaunch<T>::run(nodes, SoAView<G>{geometry, n}, leaf_parents, node_parents, max_dists, n,
                                    node_count, stream);
    T::for_each(node_count, stream, quantize_bvh8_distances_kernel{nodes, max_dists}, 256);
}

}  // namespace kelvor
