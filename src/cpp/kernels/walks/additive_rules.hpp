#pragma once
// The rules of the 8-wide hierarchy's query walk (the warp walk,
// kernels/traversal.hpp), for every evaluator. The host device walks a tree
// of its own (kernels/host/tree_walk.hpp) and shares only the query set-up.
//
// A batch of 32 queries (lanes) walks the 8-wide hierarchy depth first with
// one stack. The stack size when a node is popped is its depth. Each lane
// keeps a skip depth:
//  - kTakesPart: the lane follows the walk and tests every node it reaches;
//  - d >= 0: the lane accepted an ancestor at depth d + 1 and ignores the
//    nodes below it, until the walk is back at depth d or above;
//  - kNoQuery: the lane holds no query and takes part in nothing.
// A lane that takes part at a node accepts it when the node is far (its
// expansion is added) and otherwise needs its children. Internal children
// are pushed in slot order; leaf children are visited in slot order as they
// come, each tested against its quantised child box grown to hold it: lanes
// that need the children and find the leaf far add its expansion (accept),
// the others that need the children sum its primitives exactly (request).
//
// The order in which a query adds its terms depends only on the hierarchy,
// never on the other queries of its batch.

#include <climits>
#include <cstdint>

#include "../../bvh8.hpp"
#include "../../hierarchy_view.hpp"
#include "../node_approx.hpp"

namespace kelvor {

// One hierarchical query call: the hierarchy, the evaluator and the queries.
template <class G, class E>
struct ComputeWindingNumbersParams {
    HierarchyView<G> hierarchy;
    E evaluator;
    const Vec3* queries;          // caller order
    const uint32_t* query_order;  // query indices in Morton order
    uint32_t query_count;
    typename E::Accumulator* output;  // query_count results, caller order
    float beta;                       // after defaulting, not squared
};

namespace walk {

constexpr uint32_t kBatch = 32;            // queries walking together
constexpr int32_t kTakesPart = INT32_MAX;  // skip depth of a lane that follows the walk
constexpr int32_t kNoQuery = -1;           // skip depth of a lane without a query

// Stack entries a walk of a hierarchy with `max_depth` node levels needs:
// visiting a node removes one entry and adds at most eight.
KELVOR_HD uint32_t stack_bound(uint32_t max_depth) { return 1u + 7u * max_depth; }

// The query of batch position k (batch start + lane): its caller index, its
// position and its initial skip depth. Positions past the last query hold
// none. Loads go through the target's read-only path.
struct LaneStart {
    uint32_t index;
    Vec3 q;
    int32_t skip_depth;
};

// A query farther than 2^40 scene extents from the scene's box, moved in to
// that distance along each axis it is beyond. From there every group is far
// and adds far less than float resolves of any sum, and the walk's offsets
// in the moment frame stay finite (from about 1e19 out they would overflow
// and make the expansions NaN). NaN stays NaN.
KELVOR_HD Vec3 within_reach(const Vec3& q, const SceneParams& scene) {
    if (!(scene.scale > 0.0f)) return q;
    const float reach = 1.09951163e12f / scene.scale;  // 2^40 extents
    const Vec3 lo = scene.bounds.min - Vec3{reach, reach, reach};
    const Vec3 hi = scene.bounds.max + Vec3{reach, reach, reach};
    const auto clamp = [](float x, float a, float b) { return x < a ? a : (x > b ? b : x); };
    return {clamp(q.x, lo.x, hi.x), clamp(q.y, lo.y, hi.y), clamp(q.z, lo.z, hi.z)};
}

template <class T, class G, class E>
KELVOR_HD LaneStart start_lane(const ComputeWindingNumbersParams<G, E>& p, uint64_t k) {
    const bool has_query = k < p.query_count;
    const uint32_t index = has_query ? T::load_readonly(p.query_order + k) : 0u;
    const Vec3 q =
        has_query ? within_reach(T::load_readonly(p.queries + index), p.hierarchy.scene) : Vec3{0.0f, 0.0f, 0.0f};
    return {index, q, has_query ? kTakesPart : kNoQuery};
}
// Whether the lane ends the walk with a result to write.
KELVOR_HD bool has_result(int32_t skip_depth) { return skip_depth >= 0; }

// One lane at an internal node of `depth`, given whether the node is far (1)
// from the lane's query or not (0): its new skip depth, whether it adds the
// node's expansion, and whether it needs the node's children. Flags are 0 or
// 1 in 32-bit integers, so that host lane loops over them vectorise.
struct NodeStep {
    int32_t skip_depth;
    int32_t accept;
    int32_t needs_children;
};

KELVOR_LANE_INLINE NodeStep step_at_node(int32_t skip_depth, int32_t depth, int32_t far) {
    const int32_t takes_part = depth <= skip_depth;
    const int32_t skip = takes_part ? (far ? depth - 1 : kTakesPart) : skip_depth;
    return {skip, takes_part & far, skip >= depth};
}

// The lanes at a leaf child, as masks over the batch (bit l: lane l): of the
// lanes that need the parent's children, those that find the leaf far add its
// expansion (accept), the others sum its primitives (request).
struct LeafMasks {
    uint32_t accept;
    uint32_t request;
};

KELVOR_HD LeafMasks leaf_masks(uint32_t needs_children, uint32_t far) {
    return {needs_children & far, needs_children & ~far};
}

// The acceptance tests (node_approx.hpp) at beta squared, for primitives of
// kind G smoothed within 2 epsilon: a group is far only where its expansion,
// that of plain dipoles, holds (acceptance::beyond_smoothing).
template <class G>
KELVOR_LANE_INLINE bool node_is_far(const Vec3& q, const AABB& node_box, float beta2, float inv_epsilon) {
    return should_inner_node_be_approximated(q, node_box, beta2) &
           acceptance::beyond_smoothing<G>(q, node_box, inv_epsilon);
}
template <class G>
KELVOR_LANE_INLINE bool leaf_is_far(const Vec3& q, const AABB& leaf_box, float beta2, float inv_epsilon) {
    return should_leaf_node_be_approximated(q, leaf_box, beta2) &
           acceptance::beyond_smoothing<G>(q, leaf_box, inv_epsilon);
}

// The box the leaf child in `slot` is tested against: its quantised child box
// grown to hold the leaf (leaf_test_box, bvh8.hpp).
KELVOR_HD AABB leaf_box(const BVH8Node& node, uint32_t slot) {
    return leaf_test_box(node.aabb, node.child_aabbs[slot]);
}
// The expansion centre of a leaf's moments: the centre of mass stored with
// its exact box.
KELVOR_HD Vec3 leaf_centre(const AABB& exact_leaf_box) { return exact_leaf_box.center(); }
// The expansion centre of a node's moments.
KELVOR_HD Vec3 node_centre(const BVH8Node& node) { return node.aabb.center(); }

// Primitives of leaf cluster `leaf`: 32 leaf .. 32 leaf + 31, those below
// the primitive count present.
constexpr uint32_t kClusterSize = 32;
KELVOR_HD uint32_t first_primitive(uint32_t leaf) { return kClusterSize * leaf; }

// A stack in memory of at least stack_bound(max_depth) entries.
struct Stack {
    uint32_t* entries;
    uint32_t count;

    KELVOR_HD void push(uint32_t entry) { entries[count++] = entry; }
    KELVOR_HD uint32_t pop() { return entries[--count]; }
    KELVOR_HD uint32_t size() const { return count; }
};

// The depth-first skeleton. `stack` offers push(entry), pop() and size();
// load(node_index) gives the node to visit; visit_node(node, node_index,
// depth) applies the node steps and returns the mask of lanes that need the
// children; visit_leaf(node, node_index, slot, that mask) handles the leaf
// child in `slot`.
template <class Stack, class Load, class VisitNode, class VisitLeaf>
KELVOR_HD void depth_first(Stack& stack, Load&& load, VisitNode&& visit_node, VisitLeaf&& visit_leaf) {
    stack.push(0u);
    while (stack.size() > 0) {
        const uint32_t depth = stack.size();
        const uint32_t node_index = stack.pop();
        const BVH8Node& node = load(node_index);
        const uint32_t needs_children = visit_node(node, node_index, depth);
        if (needs_children == 0u) continue;
        uint32_t internal = 0;
        for (uint32_t slot = 0; slot < 8; ++slot) {
            const ChildType type = node.getChildMeta(slot);
            if (type == ChildType::Internal) {
                stack.push(node.child_base + internal);
                ++internal;
            } else if (type == ChildType::Leaf) {
                visit_leaf(node, node_index, slot, needs_children);
            }
        }
    }
}

}  // namespace walk
}  // namespace kelvor
