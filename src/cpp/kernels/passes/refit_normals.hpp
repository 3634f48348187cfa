#pragma once
// The passes that give a built point cloud new scaled normals without a new
// topology. A point weighs 1 whatever its normal (PointNormal::get_weight),
// so the Morton order, the trees, the boxes, the centres of mass and the
// radii of a build depend on the positions alone; only the moments follow
// the normals. A refit therefore
//
//   gathers the new normals into the sorted geometry,
//   recomputes the leaf clusters' moments about their stored centres
//   (cluster_moment_record, as the build does),
//   recovers every node's parent from the child lists of the 8-wide nodes,
//   and lets the build's upward pass (bvh8_m2m.hpp) combine the node moments.
//
// All of it is linear in the number of points and gives the records a fresh
// build with the same positions and normals would.

#include <cstdint>

#include "../../bvh8.hpp"
#include "../../geometry.hpp"
#include "../../platform/runtime.hpp"
#include "../build_binary_tree.hpp"

namespace kelvor {

// normals (3 per point, caller order) into the normal rows of the sorted
// structure of arrays (component 3 + k of sorted point i at (3 + k) n + i).
template <class T>
struct GatherNormalsSoaBody {
    const float* normals;
    const uint32_t* sorted_indices;
    float* geometry;
    uint32_t n;

    KELVOR_HD void operator()(uint32_t i) const {
        gather_components<T, 3>(normals, T::load_readonly(sorted_indices + i), geometry, 3, n, i);
    }
};

// One warp per leaf cluster: its record from its points' current normals,
// about the centre of mass packed in its stored box.
template <class T>
struct RefitLeafMomentsBody {
    using Warp = typename T::Warp;

    SoAView<PointNormal> geometry;
    const AABB* leaf_boxes;  // exact box and centre bytes per leaf cluster
    TailorCoefficientsF16* leaf_coefficients;
    uint32_t n;
    float moment_scale;

    KELVOR_HD void operator()(Warp& warp, uint32_t k) const {
        typename Warp::template Lanes<PointNormal> primitive;
        typename Warp::template Lanes<bool> valid;
        warp.for_lanes([&](uint32_t lane) {
            const uint32_t i = 32u * k + lane;
            valid[lane] = i < n;
            primitive[lane] = PointNormal::load(geometry, i, n);
        });
        const TailorCoefficientsF16 record = cluster_moment_record(warp, primitive, valid, leaf_boxes[k], moment_scale);
        warp.for_lanes([&](uint32_t lane) {
            if (lane == 0) leaf_coefficients[k] = record;
        });
    }
};

// The parent of every node and of every leaf cluster, read off node m's
// child list: its Internal slots are the nodes child_base, child_base + 1, ...
// in slot order, its Leaf slots name their clusters. The root's entry is set
// by the launcher. Every child has one parent, so no two writes meet.
struct NodeParentsBody {
    const BVH8Node* nodes;
    const LeafPointers* leaf_pointers;
    uint32_t* node_parents;
    uint32_t* leaf_parents;

    KELVOR_HD void operator()(uint32_t m) const {
        const BVH8Node& node = nodes[m];
        uint32_t k = 0;
        for (uint32_t s = 0; s < 8; ++s) {
            const ChildType type = node.getChildMeta(s);
            if (type == ChildType::Leaf) {
                leaf_parents[leaf_pointers[m].leaf_index[s]] = m;
            } else if (type == ChildType::Internal) {
                node_parents[node.child_base + k] = m;
                ++k;
            }
        }
    }
};

// Writes the new normals (3n floats, caller order) into the sorted geometry.
template <class T>
void gather_normals_soa(const float* normals, const uint32_t* sorted_indices, float* geometry, uint32_t n,
                        Stream stream) {
    if (n == 0) return;
    T::for_each(n, stream, GatherNormalsSoaBody<T>{normals, sorted_indices, geometry, n}, 256);
}

// The leaf records of all c clusters from the normals in `geometry`.
template <class T>
void refit_leaf_moments(const float* geometry, const AABB* leaf_boxes, TailorCoefficientsF16* leaf_coefficients,
                        uint32_t n, float moment_scale, Stream stream) {
    if (n == 0) return;
    const RefitLeafMomentsBody<T> body{SoAView<PointNormal>{geometry, n}, leaf_boxes, leaf_coefficients, n,
                                       moment_scale};
    T::for_each_warp((n + 31) / 32, stream, body, 256);
}

// node_parents (node_count entries, the root's kInvalidIndex) and
// leaf_parents (one per cluster) of a hierarchy with node_count > 0 nodes.
template <class T>
void recover_node_parents(const BVH8Node* nodes, const LeafPointers* leaf_pointers, uint32_t node_count,
                          uint32_t* node_parents, uint32_t* leaf_parents, Device device, Stream stream) {
    if (node_count == 0) return;
    fill_bytes_async(device, node_parents, 0xFF, sizeof(uint32_t), stream);
    T::for_each(node_count, stream, NodeParentsBody{nodes, leaf_pointers, node_parents, leaf_parents}, 256);
}

}  // namespace kelvor
