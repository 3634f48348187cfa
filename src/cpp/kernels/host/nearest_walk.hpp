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

// The host tree laid out for the walk: each node's box with its link, and
// each leaf's primitives in a block of their own (one or two cache lines
// of each coordinate), made by the first distance query of an engine:
// about 32 bytes per node and, per leaf of up to 8 primitives, 320 bytes
// (triangles) or 128 (points).
template <class G>
struct NearestTree {
    static constexpr uint32_t kCorners = std::is_same_v<G, Triangle> ? 3 : 1;
    static constexpr uint32_t kSlots = Tree::kLeafSize;

    struct alignas(32) Node {
        Vec3 lo;
        uint32_t link;  // an inner node's second child (its first follows it); a leaf's block
        Vec3 hi;
        uint32_t count;  // a leaf's primitive count; 0 for an inner node
    };
    static_assert(sizeof(Node) == 32, "two nodes per cache line");
    // A leaf's primitives: coordinate a of corner c of slot k at
    // coordinates[3 c + a][k]; slots past the leaf's count repeat its last.
    struct alignas(64) Block {
        float coordinates[3 * kCorners][kSlots];
        uint32_t primitive[kSlots];  // sorted index
    };

    std::vector<Node> nodes;
    std::vector<Block> blocks;

    static NearestTree build(const Tree& tree, const SoAView<G>& geometry) {
        NearestTree t;
        t.nodes.resize(tree.nodes.size());
        std::vector<uint32_t> leaves;
        for (uint32_t k = 0; k < tree.nodes.size(); ++k) {
            if (tree.nodes[k].is_leaf()) leaves.push_back(k);
        }
        t.blocks.resize(leaves.size());
#pragma omp parallel for schedule(static)
        for (int64_t b = 0; b < int64_t(leaves.size()); ++b) {
            const Tree::Node& leaf = tree.nodes[leaves[b]];
            Block& block = t.blocks[b];
            Node& node = t.nodes[leaves[b]];
            node = {{INFINITY, INFINITY, INFINITY}, uint32_t(b), {-INFINITY, -INFINITY, -INFINITY}, leaf.count};
            for (uint32_t k = 0; k < kSlots; ++k) {
                const uint32_t i = tree.order[leaf.first + std::min(k, leaf.count - 1)];
                block.primitive[k] = i;
                for (uint32_t c = 0; c < 3 * kCorners; ++c) block.coordinates[c][k] = geometry.data[c * geometry.stride + i];
                for (uint32_t c = 0; c < kCorners; ++c) hold(node, corner(block, c, k));
            }
        }
        // Children follow their parent, so a pass from the end sees them first.
        for (int64_t k = int64_t(tree.nodes.size()) - 1; k >= 0; --k) {
            const Tree::Node& inner = tree.nodes[k];
            if (inner.is_leaf()) continue;
            Node& node = t.nodes[k];
            node = {{INFINITY, INFINITY, INFINITY}, inner.second, {-INFINITY, -INFINITY, -INFINITY}, 0u};
            for (const Node& child : {t.nodes[k + 1], t.nodes[inner.second]}) {
                hold(node, child.lo);
                hold(node, child.hi);
            }
        }
        return t;
    }

    static Vec3 corner(const Block& b, uint32_t c, uint32_t k) {
        return {b.coordinates[3 * c][k], b.coordinates[3 * c + 1][k], b.coordinates[3 * c + 2][k]};
    }
    static void hold(Node& node, const Vec3& v) {
        node.lo = {std::min(node.lo.x, v.x), std::min(node.lo.y, v.y), std::min(node.lo.z, v.z)};
        node.hi = {std::max(node.hi.x, v.x), std::max(node.hi.y, v.y), std::max(node.hi.z, v.z)};
    }
};

namespace nearest_walk_detail {

template <class G>
inline float box_distance2(const Vec3& q, const typename NearestTree<G>::Node& n) {
    return nearest::box_distance2(q, AABB{n.lo, n.hi, {}});
}

template <class G>
inline float slot_distance2(const typename NearestTree<G>::Block& b, uint32_t k, const Vec3& q) {
    using T = NearestTree<G>;
    if constexpr (std::is_same_v<G, Triangle>) {
        return closest_point_on_triangle(q, T::corner(b, 0, k), T::corner(b, 1, k), T::corner(b, 2, k)).distance2;
    } else {
        return (T::corner(b, 0, k) - q).length2();
    }
}

// The nearest of the candidate and one leaf's primitives, measured in one
// loop the compiler vectorises (slots past the leaf beat nothing), chosen
// in a second.
template <class G>
inline nearest::Candidate nearest_in_leaf(const typename NearestTree<G>::Block& block, uint32_t count, const Vec3& q,
                                          nearest::Candidate best) {
    float d2[Tree::kLeafSize];
    for (uint32_t k = 0; k < Tree::kLeafSize; ++k) {
        const float d = slot_distance2<G>(block, k, q);
        d2[k] = k < count ? d : NAN;
    }
    for (uint32_t k = 0; k < count; ++k) {
        if (nearest::beats(d2[k], block.primitive[k], best)) best = {d2[k], block.primitive[k]};
    }
    return best;
}

// The nearest primitive to q that beats `best`: the nearer child first, the
// other on the stack (at most the tree's depth of entries).
template <class G>
inline nearest::Candidate nearest_primitive(const NearestTree<G>& t, const Vec3& q, nearest::Candidate best,
                                            nearest::StackEntry* stack) {
    if (t.nodes.empty()) return best;
    uint32_t count = 0;
    nearest::StackEntry current{0u, box_distance2<G>(q, t.nodes[0])};
    while (true) {
        if (nearest::may_hold_better(current.distance2, best)) {
            const typename NearestTree<G>::Node& node = t.nodes[current.ref];
            if (node.count != 0) {
                best = nearest_in_leaf<G>(t.blocks[node.link], node.count, q, best);
            } else {
                nearest::StackEntry a{current.ref + 1, box_distance2<G>(q, t.nodes[current.ref + 1])};
                nearest::StackEntry b{node.link, box_distance2<G>(q, t.nodes[node.link])};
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
void nearest_walk(const NearestParams<G>& p, const Tree& tree, const NearestTree<G>& t) {
    using namespace nearest_walk_detail;
    constexpr uint32_t kRun = 64;
    const uint32_t n = p.query_count;
    const int64_t runs = (int64_t(n) + kRun - 1) / kRun;
#pragma omp parallel
    {
        std::vector<nearest::StackEntry> stack(tree.depth + 1);
#pragma omp for schedule(dynamic, 4)
        for (int64_t r = 0; r < runs; ++r) {
            const uint32_t begin = uint32_t(r) * kRun, end = std::min(n, begin + kRun);
            nearest::nearest_queries<HostTarget>(p, begin, end, [&](const Vec3& q, const nearest::Candidate& start) {
                return nearest_primitive<G>(t, q, start, stack.data());
            });
        }
    }
}

}  // namespace kelvor::host
