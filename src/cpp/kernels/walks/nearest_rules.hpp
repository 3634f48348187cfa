#pragma once
// The rules of the nearest-primitive walk over the 8-wide hierarchy, for
// every target: one query at a time, depth first with a stack of (group,
// lower bound) entries, children pushed farthest first so that the nearest
// box is opened next, and every entry whose box lies no nearer than the best
// primitive found so far dropped. Unlike the additive walk (additive_rules)
// the radius shrinks as the walk goes, so queries do not walk in lock step.
//
// A driver hands each query a starting candidate (a hint: the previous
// query's answer when its queries come in Morton order, which bounds the
// walk from its first step) and writes the answer with write_nearest.

#include <cmath>
#include <cstdint>

#include "../../bvh8.hpp"
#include "../../hierarchy_view.hpp"
#include "../queries/closest_point.hpp"
#include "additive_rules.hpp"

namespace kelvor {

// Outputs of a nearest-primitive call, in caller order; `point` and `index`
// may be null when only distances are wanted.
struct NearestOutput {
    float* distance;  // to the nearest primitive within reach; +inf if none, NaN for a NaN query
    Vec3* point;      // its nearest point; NaN if none
    int64_t* index;   // its index in the caller's order; -1 if none
};

template <class G>
struct NearestParams {
    HierarchyView<G> hierarchy;
    const Vec3* queries;          // caller order
    const uint32_t* query_order;  // query indices in Morton order
    uint32_t query_count;
    float max_distance;  // primitives farther than this are not reported
    float limit2;        // the walk's first radius: max_distance squared, rounded up
    NearestOutput output;
};

namespace nearest {

constexpr uint32_t kLeafFlag = 0x80000000u;  // a stack entry naming a leaf cluster
constexpr uint32_t kNone = kInvalidIndex;    // no primitive

struct StackEntry {
    uint32_t ref;     // node index, or kLeafFlag | leaf cluster index
    float distance2;  // squared distance from the query to the entry's box
};
// Visiting a node removes one entry and adds at most eight.
KELVOR_HD uint32_t stack_bound(uint32_t max_depth) { return walk::stack_bound(max_depth); }

// The best primitive so far: its sorted index (kNone for none) and squared
// distance; while there is none, the distance is the walk's radius.
struct Candidate {
    float distance2;
    uint32_t primitive;
};

// Relative slack on squared distances: far above the rounding of one
// distance (a few units of 2^-24), far below anything a caller resolves.
constexpr float kWiden = 1.0f + 0x1p-18f;
constexpr float kNarrow = 1.0f - 0x1p-18f;

KELVOR_LANE_INLINE float axis_gap(float x, float lo, float hi) {
    const float below = lo - x, above = x - hi;
    return below > 0.0f ? below : (above > 0.0f ? above : 0.0f);
}
// Squared distance from q to a box (0 inside); NaN for a NaN query.
KELVOR_LANE_INLINE float box_distance2(const Vec3& q, const AABB& box) {
    const float dx = axis_gap(q.x, box.min.x, box.max.x);
    const float dy = axis_gap(q.y, box.min.y, box.max.y);
    const float dz = axis_gap(q.z, box.min.z, box.max.z);
    const float d2 = dx * dx + dy * dy + dz * dz;
    return q.x == q.x && q.y == q.y && q.z == q.z ? d2 : q.x + q.y + q.z;
}

// The candidate to start from: none, within the walk's radius or, where a
// hinted primitive lies closer, within a hair beyond its distance. The hint
// only narrows the walk: the walk finds its primitive again, so the answer
// never depends on the hint (nor on the queries before this one).
template <class G>
KELVOR_HD Candidate start_candidate(const NearestParams<G>& p, const Vec3& q, uint32_t hint) {
    Candidate best{p.limit2, kNone};
    if (hint != kNone) {
        const float d2 = primitive_distance2(load_present(p.hierarchy.geometry, hint), q) * kWiden;
        if (d2 < best.distance2) best.distance2 = d2;
    }
    return best;
}

// Whether a primitive at d2 beats the candidate: nearer, or as near with an
// earlier index, so that the answer is the first nearest primitive in the
// hierarchy's order whatever the order of the walk.
KELVOR_LANE_INLINE bool beats(float d2, uint32_t primitive, const Candidate& best) {
    return d2 < best.distance2 || (d2 == best.distance2 && primitive < best.primitive);
}
// Whether a box at d2 may hold a primitive that beats the candidate. The
// box's distance is rounded apart from its primitives' (a corner on the
// box's face), so it is compared a hair nearer; NaN holds nothing.
KELVOR_LANE_INLINE bool may_hold_better(float box_d2, const Candidate& best) {
    return box_d2 * kNarrow <= best.distance2;
}

// The nearest of the candidate and the primitives of one leaf cluster.
template <class G>
KELVOR_HD Candidate nearest_in_leaf(const HierarchyView<G>& h, const Vec3& q, uint32_t leaf, Candidate best) {
    const uint32_t first = walk::first_primitive(leaf);
    const uint32_t n = h.primitive_count;
#if KELVOR_DEVICE_PASS
    for (uint32_t k = 0; k < walk::kClusterSize && first + k < n; ++k) {
        const float d2 = primitive_distance2(load_present(h.geometry, first + k), q);
        if (beats(d2, first + k, best)) best = {d2, first + k};
    }
#else
    // Distances in one loop the compiler vectorises (reads past the last
    // primitive stay on it, and their NaN beats nothing), the choice in a
    // second.
    float d2[walk::kClusterSize];
    for (uint32_t k = 0; k < walk::kClusterSize; ++k) {
        const uint32_t i = first + k < n ? first + k : n - 1;
        const float d = primitive_distance2(load_present(h.geometry, i), q);
        d2[k] = first + k < n ? d : NAN;
    }
    for (uint32_t k = 0; k < walk::kClusterSize; ++k) {
        if (beats(d2[k], first + k, best)) best = {d2[k], first + k};
    }
#endif
    return best;
}

// The nearest primitive to q closer than `best`, with a stack of at least
// stack_bound(max_depth) entries.
template <class G>
KELVOR_HD Candidate nearest_primitive(const HierarchyView<G>& h, const Vec3& q, Candidate best, StackEntry* stack) {
    if (h.primitive_count == 0) return best;
    uint32_t count = 0;
    // Without nodes the only cluster is opened as it is.
    stack[count++] = h.node_count > 0 ? StackEntry{0u, box_distance2(q, h.nodes[0].aabb)} : StackEntry{kLeafFlag, 0.0f};
    while (count > 0) {
        const StackEntry entry = stack[--count];
        if (!may_hold_better(entry.distance2, best)) continue;
        if (entry.ref & kLeafFlag) {
            // The leaf's exact box is tighter than its decoded one.
            const uint32_t leaf = entry.ref & ~kLeafFlag;
            if (h.node_count == 0 || may_hold_better(box_distance2(q, h.leaf_boxes[leaf]), best)) {
                best = nearest_in_leaf(h, q, leaf, best);
            }
            continue;
        }
        const BVH8Node& node = h.nodes[entry.ref];
        if (!may_hold_better(box_distance2(q, node.aabb), best)) continue;
        const LeafPointers& leaves = h.leaf_pointers[entry.ref];
        // The node's children are sorted where they are pushed (an array of
        // their own would be local memory on the GPU).
        const uint32_t first_child = count;
        uint32_t internal = 0;
        for (uint32_t slot = 0; slot < 8; ++slot) {
            const ChildType type = node.getChildMeta(slot);
            if (type == ChildType::Empty) continue;
            const uint32_t ref =
                type == ChildType::Internal ? node.child_base + internal++ : kLeafFlag | leaves.leaf_index[slot];
            // The decoded child box grown by a step holds the child.
            const float d2 = box_distance2(q, walk::leaf_box(node, slot));
            if (may_hold_better(d2, best)) {
                // Insertion by decreasing distance: the nearest child is pushed last.
                uint32_t k = count++;
                while (k > first_child && stack[k - 1].distance2 < d2) {
                    stack[k] = stack[k - 1];
                    --k;
                }
                stack[k] = {ref, d2};
            }
        }
    }
    return best;
}

// The walk's answer from `start` (start_candidate with `hint`). Only rounding
// apart from the hint's own distance (a query on its primitive, whose
// distance is 0 in one evaluation and a few ulps in another) can leave the
// hinted radius empty: the hint is then the answer.
template <class G>
KELVOR_HD Candidate settle(const NearestParams<G>& p, const Candidate& start, uint32_t hint, const Candidate& found) {
    return found.primitive == kNone && start.distance2 < p.limit2 ? Candidate{start.distance2, hint} : found;
}

// Writes query `index`'s answer from its best candidate: the distance is
// measured to the nearest point itself, and the answer dropped if it lies
// beyond max_distance.
template <class G>
KELVOR_HD void write_nearest(const NearestParams<G>& p, uint32_t index, const Vec3& q, const Candidate& best) {
    const float nan = NAN;
    const HierarchyView<G>& h = p.hierarchy;
    Vec3 point{nan, nan, nan};
    float distance = q.x == q.x && q.y == q.y && q.z == q.z ? INFINITY : nan;
    int64_t primitive = -1;
    if (best.primitive != kNone) {
        const Vec3 nearest = primitive_closest_point(G::load(h.geometry, best.primitive, h.primitive_count), q);
        const float d = scaled_length(q - nearest);
        if (d <= p.max_distance && d < INFINITY) {  // a query at infinity has no nearest point
            point = nearest;
            distance = d;
            primitive = int64_t(h.sorted_indices[best.primitive]);
        }
    }
    p.output.distance[index] = distance;
    if (p.output.point != nullptr) p.output.point[index] = point;
    if (p.output.index != nullptr) p.output.index[index] = primitive;
}

// The queries at Morton positions [begin, end), each starting from the
// previous one's answer: at(k, index) gives position k's query and sets its
// index, walk(q, start) is the target's walk from a start candidate
// (nearest_primitive over the 8-wide hierarchy, or the host's own).
template <class G, class At, class Walk>
KELVOR_HD void nearest_run(const NearestParams<G>& p, uint32_t begin, uint32_t end, At&& at, Walk&& walk) {
    uint32_t hint = kNone;
    for (uint32_t k = begin; k < end; ++k) {
        uint32_t index;
        const Vec3 q = at(k, index);
        const Candidate start = start_candidate(p, q, hint);
        const Candidate best = settle(p, start, hint, walk(q, start));
        if (best.primitive != kNone) hint = best.primitive;
        write_nearest(p, index, q, best);
    }
}

// nearest_run with the queries read where they are.
template <class T, class G, class Walk>
KELVOR_HD void nearest_queries(const NearestParams<G>& p, uint32_t begin, uint32_t end, Walk&& walk) {
    nearest_run(
        p, begin, end,
        [&](uint32_t k, uint32_t& index) {
            index = T::load_readonly(p.query_order + k);
            return T::load_readonly(p.queries + index);
        },
        walk);
}

}  // namespace nearest
}  // namespace kelvor
