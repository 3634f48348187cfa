#pragma once
// A read-only view of a built hierarchy, as the query kernels read it. The
// buffers live on the engine's device; the view owns nothing.

#include <cstdint>

#include "bvh8.hpp"
#include "geometry.hpp"
#include "scene_params.hpp"

namespace kelvor {

template <class G>
struct HierarchyView {
    const BVH8Node* nodes;                           // node_count nodes, root at 0
    const LeafPointers* leaf_pointers;               // parallel to nodes
    const TailorCoefficientsF16* leaf_coefficients;  // one record per leaf cluster
    const AABB* leaf_boxes;                          // exact box and centre bytes per leaf cluster
    SoAView<G> geometry;                             // sorted primitives
    uint32_t primitive_count;
    uint32_t node_count;
    uint32_t max_depth;  // node levels; sizes the walk's stack
    float moment_scale;  // length scale of the stored moments (1: world units)
    SceneParams scene;   // the frame the build ordered its primitives in

    uint32_t leaf_count() const { return (primitive_count + 31) / 32; }
};

}  // namespace kelvor
