#pragma once
// The host's nearest-primitive walk. It walks the host's own binary tree
// (tree.hpp: leaves of at most 8 primitives) rather than the 8-wide
// hierarchy, whose leaves of 32 make a query near the surface measure four
// times as many triangles; the rules are those of every nearest walk
// (nearest_rules.hpp): the same candidate, tie-break, pruning, start from a
// hint and output, so that the answer is the one the GPU's walk gives.
//
// Each node bounds its primitives by a box in a frame of its own: for a
// patch of surface, one axis along the patch's mean normal. A query off a
// curved surface (inside it, or above it at a distance) sees many axis-
// aligned boxes about as near as its nearest primitive, since a tilted
// patch's box reaches out towards the query by the patch's size; a box
// along the normal is as thin as the patch is flat, and its sides bound the
// patch's extent across. Nodes whose primitives face every way keep the
// axis-aligned box.
//
// The Morton-ordered queries are answered in runs of kRun, each run by one
// thread with its own stack and each query starting from its predecessor's
// answer: neighbouring queries mostly share their nearest primitive, so the
// walk starts with a tight radius and opens few boxes.

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "../../platform/exec_host.hpp"
#include "../walks/nearest_rules.hpp"
#include "tree.hpp"

namespace kelvor::host {

// A node's frame: unit axes u, v and w = u x v (computed where it is used,
// so that a node fits a cache line). Coordinates in it of float points are
// rounded by a few units of 2^-24 of their 1-norm; kSlack covers that.
struct NodeFrame {
    static constexpr float kSlack = 0x1p-20f;
    Vec3 u, v;
    Vec3 w() const { return Vec3::cross(u, v); }
    static NodeFrame axes() { return {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}}; }
    static float norm1(const Vec3& x) { return std::fabs(x.x) + std::fabs(x.y) + std::fabs(x.z); }
};

// The host tree laid out for the walk: each node's box in its frame with its
// link, and each leaf's primitives in a block of their own (one or two cache
// lines of each coordinate), made by the first distance query of an engine:
// 64 bytes per node and, per leaf of up to 8 primitives, 320 bytes
// (triangles) or 128 (points).
template <class G>
struct NearestTree {
    static constexpr uint32_t kCorners = std::is_same_v<G, Triangle> ? 3 : 1;
    static constexpr uint32_t kSlots = Tree::kLeafSize;
    // Subtrees of at most this many leaves get a box along their normal,
    // made from their corners; larger ones (rarely flat) the axis-aligned
    // box of their children's. The build then reads each corner at most
    // log2(kFramedLeaves) + 1 times.
    static constexpr uint32_t kFramedLeaves = 256;

    struct alignas(64) Node {
        NodeFrame frame;
        Vec3 lo, hi;    // the box in the frame, widened by its corners' rounding
        uint32_t link;  // an inner node's second child (its first follows it); a leaf's block
        uint32_t count;  // a leaf's primitive count; 0 for an inner node
    };
    static_assert(sizeof(Node) == 64, "one node per cache line");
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
        const int64_t node_count = int64_t(tree.nodes.size());
        t.nodes.resize(node_count);
        // Per node: its axis-aligned box, its primitives' summed (area-
        // weighted) normals and its range of blocks, which depth-first order
        // makes contiguous.
        std::vector<AABB> boxes(node_count);
        std::vector<Vec3> normal_sums(node_count);
        std::vector<uint32_t> first_block(node_count), end_block(node_count);
        std::vector<uint32_t> leaves;
        for (uint32_t k = 0; k < node_count; ++k) {
            if (tree.nodes[k].is_leaf()) leaves.push_back(k);
        }
        t.blocks.resize(leaves.size());
#pragma omp parallel for schedule(static)
        for (int64_t b = 0; b < int64_t(leaves.size()); ++b) {
            const uint32_t k = leaves[b];
            const Tree::Node& leaf = tree.nodes[k];
            Block& block = t.blocks[b];
            AABB box = AABB::empty();
            Vec3 sum{0.0f, 0.0f, 0.0f};
            for (uint32_t s = 0; s < kSlots; ++s) {
                const uint32_t i = tree.order[leaf.first + std::min(s, leaf.count - 1)];
                block.primitive[s] = i;
                for (uint32_t c = 0; c < 3 * kCorners; ++c)
                    block.coordinates[c][s] = geometry.data[c * geometry.stride + i];
                for (uint32_t c = 0; c < kCorners; ++c) hold(box, corner(block, c, s));
                if (s < leaf.count) sum += primitive_normal(geometry, block, s, i);
            }
            t.nodes[k].link = uint32_t(b);
            t.nodes[k].count = leaf.count;
            boxes[k] = box;
            normal_sums[k] = sum;
            first_block[k] = uint32_t(b);
            end_block[k] = uint32_t(b) + 1;
        }
        // Children follow their parent, so a pass from the end sees them first.
        for (int64_t k = node_count - 1; k >= 0; --k) {
            const Tree::Node& inner = tree.nodes[k];
            if (inner.is_leaf()) continue;
            const uint32_t a = uint32_t(k) + 1, b = inner.second;
            t.nodes[k].link = b;
            t.nodes[k].count = 0;
            boxes[k] = boxes[a];
            boxes[k].extend(boxes[b]);
            normal_sums[k] = normal_sums[a] + normal_sums[b];
            first_block[k] = std::min(first_block[a], first_block[b]);
            end_block[k] = std::max(end_block[a], end_block[b]);
        }
#pragma omp parallel for schedule(dynamic, 64)
        for (int64_t k = 0; k < node_count; ++k) {
            set_box(t, t.nodes[k], boxes[k], normal_sums[k], first_block[k], end_block[k]);
        }
        return t;
    }

    static Vec3 corner(const Block& b, uint32_t c, uint32_t k) {
        return {b.coordinates[3 * c][k], b.coordinates[3 * c + 1][k], b.coordinates[3 * c + 2][k]};
    }
    static void hold(AABB& box, const Vec3& x) {
        box.min = {std::min(box.min.x, x.x), std::min(box.min.y, x.y), std::min(box.min.z, x.z)};
        box.max = {std::max(box.max.x, x.x), std::max(box.max.y, x.y), std::max(box.max.z, x.z)};
    }

    // A triangle's doubled area vector; a point's own (scaled) normal.
    static Vec3 primitive_normal(const SoAView<G>& geometry, const Block& b, uint32_t s, uint32_t i) {
        if constexpr (std::is_same_v<G, Triangle>) {
            const Vec3 p0 = corner(b, 0, s);
            return Vec3::cross(corner(b, 1, s) - p0, corner(b, 2, s) - p0);
        } else {
            return {geometry.data[3 * geometry.stride + i], geometry.data[4 * geometry.stride + i],
                    geometry.data[5 * geometry.stride + i]};
        }
    }

    // The frame along the summed normal n: u = n, v the unit vector of the
    // world axis least aligned with n, made perpendicular to it.
    static bool normal_frame(const Vec3& sum, NodeFrame& frame) {
        const double x = sum.x, y = sum.y, z = sum.z, length = std::sqrt(x * x + y * y + z * z);
        if (!(length > 0.0) || !(length < INFINITY)) return false;
        const Vec3 n{float(x / length), float(y / length), float(z / length)};
        const float ax = std::fabs(n.x), ay = std::fabs(n.y), az = std::fabs(n.z);
        const Vec3 e = ax <= ay && ax <= az ? Vec3{1.0f, 0.0f, 0.0f}
                                            : (ay <= az ? Vec3{0.0f, 1.0f, 0.0f} : Vec3{0.0f, 0.0f, 1.0f});
        const Vec3 t = e - n * n.dot(e);
        frame = {n, t * float(1.0 / std::sqrt(double(t.length2())))};
        return true;
    }

    // The node's box: along its normal where that box is the smaller (by
    // the sum of its faces' areas), else axis-aligned; widened by the
    // rounding of its corners' coordinates.
    static void set_box(const NearestTree& t, Node& node, const AABB& box, const Vec3& sum, uint32_t first,
                        uint32_t end) {
        node.frame = NodeFrame::axes();
        node.lo = box.min;
        node.hi = box.max;
        // The 1-norm of any corner, at most.
        const float magnitude = std::max(std::fabs(box.min.x), std::fabs(box.max.x)) +
                                std::max(std::fabs(box.min.y), std::fabs(box.max.y)) +
                                std::max(std::fabs(box.min.z), std::fabs(box.max.z));
        NodeFrame frame;
        if (end - first <= kFramedLeaves && normal_frame(sum, frame)) {
            const Vec3 w = frame.w();
            AABB framed = AABB::empty();
            for (uint32_t b = first; b < end; ++b) {
                for (uint32_t s = 0; s < kSlots; ++s) {
                    for (uint32_t c = 0; c < kCorners; ++c) {
                        const Vec3 x = corner(t.blocks[b], c, s);
                        hold(framed, {frame.u.dot(x), frame.v.dot(x), w.dot(x)});
                    }
                }
            }
            if (faces(framed) < faces(box)) {
                node.frame = frame;
                node.lo = framed.min;
                node.hi = framed.max;
            }
        }
        const float slack = NodeFrame::kSlack * magnitude;
        node.lo = node.lo - Vec3{slack, slack, slack};
        node.hi = node.hi + Vec3{slack, slack, slack};
    }
    static float faces(const AABB& b) {
        const Vec3 e = b.max - b.min;
        return e.x * e.y + e.y * e.z + e.z * e.x;
    }
};

namespace nearest_walk_detail {

// A lower bound of the squared distance from q to a node's primitives: to
// its box in its frame; NaN for a NaN query. `slack` is the rounding of q's
// coordinates in a frame (NodeFrame::kSlack |q|_1).
template <class G>
inline float node_distance2(const Vec3& q, float slack, const typename NearestTree<G>::Node& n) {
    const Vec3 x{n.frame.u.dot(q), n.frame.v.dot(q), n.frame.w().dot(q)};
    auto gap = [slack](float x, float lo, float hi) {
        const float g = std::max(lo - x, x - hi) - slack;
        return g > 0.0f ? g : 0.0f;
    };
    const float dx = gap(x.x, n.lo.x, n.hi.x), dy = gap(x.y, n.lo.y, n.hi.y), dz = gap(x.z, n.lo.z, n.hi.z);
    const float d2 = dx * dx + dy * dy + dz * dz;
    return q.x == q.x && q.y == q.y && q.z == q.z ? d2 : q.x + q.y + q.z;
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
    const float slack = NodeFrame::kSlack * NodeFrame::norm1(q);
    nearest::StackEntry current{0u, node_distance2<G>(q, slack, t.nodes[0])};
    while (true) {
        if (nearest::may_hold_better(current.distance2, best)) {
            const typename NearestTree<G>::Node& node = t.nodes[current.ref];
            if (node.count != 0) {
                best = nearest_in_leaf<G>(t.blocks[node.link], node.count, q, best);
            } else {
                nearest::StackEntry a{current.ref + 1, node_distance2<G>(q, slack, t.nodes[current.ref + 1])};
                nearest::StackEntry b{node.link, node_distance2<G>(q, slack, t.nodes[node.link])};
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
