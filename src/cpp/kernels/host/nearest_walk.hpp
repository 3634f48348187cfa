#pragma once
// The host's nearest-primitive walk. It walks the host's own binary tree
// (tree.hpp: leaves of at most 8 primitives) rather than the 8-wide
// hierarchy, whose leaves of 32 make a query near the surface measure four
// times as many triangles; the rules are those of every nearest walk
// (nearest_rules.hpp): the same candidate, tie-break, pruning, start from a
// hint and output, so that the answer is the one the GPU's walk gives.
//
// The tree's nodes get boxes of their own, and their primitives a copy in
// the tree's order (only the positions a distance needs), made by the first
// distance query of an engine: about 24 bytes per node and 36 (triangles)
// or 12 (points) per primitive.
//
// The Morton-ordered queries are answered in runs of kRun, each run by one
// thread with its own stack and each query starting from its predecessor's
// answer: neighbouring queries mostly share their nearest primitive, so the
// walk starts with a tight radius and opens few boxes.

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "../../platform/exec_host.hpp"
#include "../walks/nearest_rules.hpp"
#include "tree.hpp"

namespace kelvor::host {

struct NearestTree {
    struct Box {
        Vec3 lo, hi;
    };
    std::vector<Box> boxes;  // one per tree node
    // Corner (triangles) or position (points) coordinates in the tree's
    // order: component c of place p at positions[c * places + p].
    std::vector<float> positions;
    uint64_t places = 0;

    template <class G>
    static constexpr uint32_t kComponents = std::is_same_v<G, Triangle> ? 9 : 3;

    template <class G>
    static NearestTree build(const Tree& tree, const SoAView<G>& geometry) {
        NearestTree t;
        const uint64_t n = tree.order.size();
        t.places = n;
        t.positions.resize(uint64_t(kComponents<G>) * n);
#pragma omp parallel for schedule(static)
        for (int64_t p = 0; p < int64_t(n); ++p) {
            const uint64_t i = tree.order[p];
            for (uint32_t c = 0; c < kComponents<G>; ++c) t.positions[c * n + p] = geometry.data[c * geometry.stride + i];
        }
        // Children follow their parent, so a pass from the end sees them first.
        t.boxes.resize(tree.nodes.size());
        for (int64_t k = int64_t(tree.nodes.size()) - 1; k >= 0; --k) {
            const Tree::Node& node = tree.nodes[k];
            Box box{{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}};
            const auto hold = [&box](const Vec3& lo, const Vec3& hi) {
                box.lo = {std::min(box.lo.x, lo.x), std::min(box.lo.y, lo.y), std::min(box.lo.z, lo.z)};
                box.hi = {std::max(box.hi.x, hi.x), std::max(box.hi.y, hi.y), std::max(box.hi.z, hi.z)};
            };
            if (node.is_leaf()) {
                for (uint32_t p = node.first; p < node.first + node.count; ++p) {
                    for (uint32_t corner = 0; corner < kComponents<G> / 3; ++corner) {
                        const Vec3 v = t.position(corner, p);
                        hold(v, v);
                    }
                }
            } else {
                hold(t.boxes[k + 1].lo, t.boxes[k + 1].hi);
                hold(t.boxes[node.second].lo, t.boxes[node.second].hi);
            }
            t.boxes[k] = box;
        }
        return t;
    }

    Vec3 position(uint32_t corner, uint64_t p) const {
        const float* d = positions.data() + 3 * corner * places;
        return {d[p], d[places + p], d[2 * places + p]};
    }
};

namespace nearest_walk_detail {

inline float box_distance2(const Vec3& q, const NearestTree::Box& b) {
    return nearest::box_distance2(q, AABB{b.lo, b.hi, {}});
}

template <class G>
inline float place_distance2(const NearestTree& t, uint64_t p, const Vec3& q) {
    if constexpr (std::is_same_v<G, Triangle>) {
        return closest_point_on_triangle(q, t.position(0, p), t.position(1, p), t.position(2, p)).distance2;
    } else {
        return (t.position(0, p) - q).length2();
    }
}

// The nearest of the candidate and one leaf's primitives, measured in one
// loop the compiler vectorises (places past the leaf stay on its last one
// and beat nothing), chosen in a second.
template <class G>
inline nearest::Candidate nearest_in_leaf(const Tree& tree, const NearestTree& t, const Tree::Node& leaf,
                                          const Vec3& q, nearest::Candidate best) {
    float d2[Tree::kLeafSize];
    for (uint32_t k = 0; k < Tree::kLeafSize; ++k) {
        const uint64_t p = leaf.first + std::min(k, leaf.count - 1);
        const float d = place_distance2<G>(t, p, q);
        d2[k] = k < leaf.count ? d : NAN;
    }
    for (uint32_t k = 0; k < leaf.count; ++k) {
        const uint32_t primitive = tree.order[leaf.first + k];
        if (nearest::beats(d2[k], primitive, best)) best = {d2[k], primitive};
    }
    return best;
}

// The nearest primitive to q that beats `best`: the nearer child first, the
// other on the stack (at most the tree's depth of entries).
template <class G>
inline nearest::Candidate nearest_primitive(const Tree& tree, const NearestTree& t, const Vec3& q,
                                            nearest::Candidate best, nearest::StackEntry* stack) {
    if (tree.nodes.empty()) return best;
    uint32_t count = 0;
    nearest::StackEntry current{0u, box_distance2(q, t.boxes[0])};
    while (true) {
        if (nearest::may_hold_better(current.distance2, best)) {
            const Tree::Node& node = tree.nodes[current.ref];
            if (node.is_leaf()) {
                best = nearest_in_leaf<G>(tree, t, node, q, best);
            } else {
                nearest::StackEntry a{current.ref + 1, box_distance2(q, t.boxes[current.ref + 1])};
                nearest::StackEntry b{node.second, box_distance2(q, t.boxes[node.second])};
                if (b.distance2 < a.distance2) std::swap(a, b);
                if (nearest::may_hold_better(b.distance2, best)) stack[count++] = b;
                current = a;
                continue;
            }
        }
        if (count == 0) break;
        current = stack[--count];
    }
    return best;
}

}  // namespace nearest_walk_detail

template <class G>
void nearest_walk(const NearestParams<G>& p, const Tree& tree, const NearestTree& t) {
    constexpr uint32_t kRun = 64;
    const uint32_t n = p.query_count;
    const int64_t runs = (int64_t(n) + kRun - 1) / kRun;
#pragma omp parallel
    {
        std::vector<nearest::StackEntry> stack(tree.depth + 1);
#pragma omp for schedule(dynamic, 4)
        for (int64_t r = 0; r < runs; ++r) {
            const uint32_t begin = uint32_t(r) * kRun, end = std::min(n, begin + kRun);
            uint32_t hint = nearest::kNone;
            for (uint32_t k = begin; k < end; ++k) {
                const uint32_t index = p.query_order[k];
                const Vec3 q = p.queries[index];
                const nearest::Candidate start = nearest::start_candidate(p, q, hint);
                const nearest::Candidate best =
                    nearest::settle(p, start, hint, nearest_walk_detail::nearest_primitive<G>(tree, t, q, start, stack.data()));
                if (best.primitive != nearest::kNone) hint = best.primitive;
                nearest::write_nearest(p, index, q, best);
            }
        }
    }
}

}  // namespace kelvor::host
