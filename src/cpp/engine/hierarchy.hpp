#pragma once
// HierarchyRecord<G>: what a build returns. It owns the hierarchy's buffers on
// the engine's device (stream-ordered, released on the stream they were
// allocated on) and carries the values the build found: counts, depth, scene
// frame and moment scale. Queries read it through a HierarchyView.

#include <cstdint>

#include "../hierarchy_view.hpp"
#include "../platform/runtime.hpp"

namespace kelvor {

template <class G>
struct HierarchyRecord {
    uint64_t count = 0;       // primitives
    uint32_t node_count = 0;  // host copy of *d_node_count
    uint32_t max_depth = 0;   // node levels
    SceneParams scene{};
    float moment_scale = 1.0f;  // length scale of the stored moments (moment_frame.hpp)

    DeviceBuffer<uint32_t> d_sorted_indices;                  // [n]
    DeviceBuffer<float> d_geometry;                           // [num_components * n], structure of arrays
    DeviceBuffer<AABB> d_binary_aabbs;                        // [2c - 1]
    DeviceBuffer<uint32_t> d_node_count;                      // [1]
    DeviceBuffer<BVH8Node> d_bvh8_nodes;                      // [c - 1]
    DeviceBuffer<TailorCoefficientsF16> d_leaf_coefficients;  // [c]
    DeviceBuffer<LeafPointers> d_leaf_pointers;               // [c - 1]
    // A hierarchy built from an indexed mesh keeps its indices (3 per
    // triangle, the caller's order) and vertex count, for derivatives
    // reported per vertex.
    bool indexed_mesh = false;
    DeviceBuffer<uint32_t> d_mesh_indices;  // [3n]
    uint64_t mesh_vertex_count = 0;
    // Whether the 8-wide part (the binary boxes, the nodes, the leaf
    // moments and pointers, node_count and max_depth) is still to be built:
    // a device whose walks read a tree of their own leaves it to the first
    // reader (build_bvh8, build_impl.hpp).
    bool bvh8_pending = false;

    // Buffers for n primitives, allocated on `stream`, contents undefined; an
    // empty size allocates nothing and leaves null.
    static HierarchyRecord allocate(uint64_t n, Device device, Stream stream) {
        HierarchyRecord r = allocate_primitives(n, device, stream);
        r.allocate_bvh8(device, stream);
        return r;
    }
    // Only the sorted primitives' buffers.
    static HierarchyRecord allocate_primitives(uint64_t n, Device device, Stream stream) {
        HierarchyRecord r;
        r.count = n;
        r.d_sorted_indices = DeviceBuffer<uint32_t>(device, n, stream);
        r.d_geometry = DeviceBuffer<float>(device, G::num_components * n, stream);
        return r;
    }
    // The 8-wide part's buffers, for the primitives of this record.
    void allocate_bvh8(Device device, Stream stream) {
        d_binary_aabbs = DeviceBuffer<AABB>(device, binary_node_count(), stream);
        d_node_count = DeviceBuffer<uint32_t>(device, 1, stream);
        d_bvh8_nodes = DeviceBuffer<BVH8Node>(device, node_capacity(), stream);
        d_leaf_coefficients = DeviceBuffer<TailorCoefficientsF16>(device, cluster_count(), stream);
        d_leaf_pointers = DeviceBuffer<LeafPointers>(device, node_capacity(), stream);
    }

    // Number of leaf clusters of 32 primitives, and the capacity of the node
    // arrays (one fewer; none for an empty or single-cluster hierarchy).
    uint64_t cluster_count() const { return (count + 31) / 32; }
    uint64_t node_capacity() const { return cluster_count() > 0 ? cluster_count() - 1 : 0; }
    // Entries of d_binary_aabbs: internal nodes, then one per cluster.
    uint64_t binary_node_count() const { return cluster_count() > 0 ? 2 * cluster_count() - 1 : 0; }

    HierarchyView<G> view() const {
        // The leaf clusters' boxes follow the internal nodes' in d_binary_aabbs.
        const AABB* leaf_boxes = d_binary_aabbs.get() != nullptr ? d_binary_aabbs.get() + node_capacity() : nullptr;
        return {d_bvh8_nodes.get(),
                d_leaf_pointers.get(),
                d_leaf_coefficients.get(),
                leaf_boxes,
                SoAView<G>{d_geometry.get(), count},
                uint32_t(count),
                node_count,
                max_depth,
                moment_scale,
                scene,
                d_sorted_indices.get(),
                MeshIndexing{indexed_mesh, d_mesh_indices.get(), mesh_vertex_count}};
    }
};

}  // namespace kelvor
