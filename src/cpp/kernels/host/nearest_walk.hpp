#pragma once
// The host's nearest-primitive walk. It walks the host's own tree (tree.hpp:
// leaves of at most 8 primitives, its binary nodes gathered into nodes of 8
// children) rather than the 8-wide hierarchy, whose leaves of 32 make a
// query near the surface measure four times as many triangles, and whose
// boxes are axis-aligned; the rules are those of every nearest walk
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

// The host tree laid out for the walk, made by the first distance query of
// an engine: the binary tree's nodes collapsed into nodes of up to 8
// children, whose boxes a query measures together (one vector of each of the
// boxes' 12 numbers); each leaf's primitives in a block of their own (one or
// two cache lines of each coordinate). 512 bytes per 8-child node
// (one per 7 leaves) and, per leaf of up to 8 primitives, 320 bytes
// (triangles) or 128 (points).
template <class G>
struct NearestTree {
    static constexpr uint32_t kCorners = std::is_same_v<G, Triangle> ? 3 : 1;
    static constexpr uint32_t kSlots = Tree::kLeafSize;
    static constexpr uint32_t kWidth = 8;
    // Subtrees of at most this many leaves get a box along their normal,
    // made from their corners; larger ones (rarely flat) the axis-aligned
    // box of their children's. The build then reads each corner at most
    // log2(kFramedLeaves) + 1 times.
    static constexpr uint32_t kFramedLeaves = 256;

    // A child's box in its frame: slot j's coordinate a of u, v, lo and hi at
    // u[a][j], ...; an unused slot is an empty box at the origin.
    struct alignas(64) Node {
        float u[3][kWidth], v[3][kWidth];
        float lo[3][kWidth], hi[3][kWidth];  // widened by the corners' rounding
        uint32_t child[kWidth];              // an inner child's node, a leaf's block
        uint32_t count[kWidth];              // a leaf's primitive count; 0 for an inner child
        uint32_t children;
    };
    // A leaf's primitives: coordinate a of corner c of slot k at
    // coordinates[3 c + a][k]; slots past the leaf's count repeat its last.
    struct alignas(64) Block {
        float coordinates[3 * kCorners][kSlots];
        uint32_t primitive[kSlots];  // sorted index
    };

    std::vector<Node> nodes;  // the root first
    std::vector<Block> blocks;

    static NearestTree build(const Tree& tree, const SoAView<G>& geometry) {
        NearestTree t;
        const int64_t node_count = int64_t(tree.nodes.size());
        if (node_count == 0) return t;
        // Per binary node: its axis-aligned box, its primitives' summed
        // (area-weighted) normals, its range of blocks (which depth-first
        // order makes contiguous) and at last its box in its own frame.
        std::vector<AABB> boxes(node_count);
        std::vector<Vec3> normal_sums(node_count);
        std::vector<uint32_t> first_block(node_count), end_block(node_count);
        std::vector<Framed> framed(node_count);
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
            boxes[k] = boxes[a];
            boxes[k].extend(boxes[b]);
            normal_sums[k] = normal_sums[a] + normal_sums[b];
            first_block[k] = std::min(first_block[a], first_block[b]);
            end_block[k] = std::max(end_block[a], end_block[b]);
        }
#pragma omp parallel for schedule(dynamic, 64)
        for (int64_t k = 0; k < node_count; ++k) {
            framed[k] = framed_box(t, boxes[k], normal_sums[k], first_block[k], end_block[k]);
        }
        t.collapse(tree, boxes, framed, first_block);
        return t;
    }

    static Vec3 corner(const Block& b, uint32_t c, uint32_t k) {
        return {b.coordinates[3 * c][k], b.coordinates[3 * c + 1][k], b.coordinates[3 * c + 2][k]};
    }

private:
    // A binary node's box in its frame.
    struct Framed {
        NodeFrame frame;
        Vec3 lo, hi;
    };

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

    // A node's box: along its normal where that box is the smaller (by the
    // sum of its faces' areas), else axis-aligned; widened by the rounding
    // of its corners' coordinates.
    static Framed framed_box(const NearestTree& t, const AABB& box, const Vec3& sum, uint32_t first, uint32_t end) {
        Framed result{NodeFrame::axes(), box.min, box.max};
        NodeFrame frame;
        if (end - first <= kFramedLeaves && normal_frame(sum, frame)) {
            const Vec3 w = frame.w();
            AABB in_frame = AABB::empty();
            for (uint32_t b = first; b < end; ++b) {
                for (uint32_t s = 0; s < kSlots; ++s) {
                    for (uint32_t c = 0; c < kCorners; ++c) {
                        const Vec3 x = corner(t.blocks[b], c, s);
                        hold(in_frame, {frame.u.dot(x), frame.v.dot(x), w.dot(x)});
                    }
                }
            }
            if (faces(in_frame) < faces(box)) result = {frame, in_frame.min, in_frame.max};
        }
        // The 1-norm of any corner, at most.
        const float magnitude = std::max(std::fabs(box.min.x), std::fabs(box.max.x)) +
                                std::max(std::fabs(box.min.y), std::fabs(box.max.y)) +
                                std::max(std::fabs(box.min.z), std::fabs(box.max.z));
        const float slack = NodeFrame::kSlack * magnitude;
        result.lo = result.lo - Vec3{slack, slack, slack};
        result.hi = result.hi + Vec3{slack, slack, slack};
        return result;
    }
    static float faces(const AABB& b) {
        const Vec3 e = b.max - b.min;
        return e.x * e.y + e.y * e.z + e.z * e.x;
    }

    // The 8-child nodes: from each binary node taken, its children, then
    // the inner child of the largest box opened in their place until there
    // are kWidth (or only leaves); the inner children left become nodes in
    // turn, breadth first.
    void collapse(const Tree& tree, const std::vector<AABB>& boxes, const std::vector<Framed>& framed,
                  const std::vector<uint32_t>& first_block) {
        std::vector<uint32_t> taken{0u};  // the binary node of each 8-child node
        for (size_t w = 0; w < taken.size(); ++w) {
            uint32_t members[kWidth];
            uint32_t size = 0;
            const uint32_t root = taken[w];
            if (tree.nodes[root].is_leaf()) {
                members[size++] = root;
            } else {
                members[size++] = root + 1;
                members[size++] = tree.nodes[root].second;
            }
            while (size < kWidth) {
                int64_t open = -1;
                for (uint32_t j = 0; j < size; ++j) {
                    if (!tree.nodes[members[j]].is_leaf() &&
                        (open < 0 || faces(boxes[members[j]]) > faces(boxes[members[open]])))
                        open = j;
                }
                if (open < 0) break;
                const uint32_t k = members[open];
                members[open] = k + 1;
                members[size++] = tree.nodes[k].second;
            }
            Node node{};
            node.children = size;
            for (uint32_t j = 0; j < size; ++j) {
                const uint32_t k = members[j];
                const Framed& f = framed[k];
                const Vec3 parts[4] = {f.frame.u, f.frame.v, f.lo, f.hi};
                float (*rows[4])[kWidth] = {node.u, node.v, node.lo, node.hi};
                for (int r = 0; r < 4; ++r) {
                    rows[r][0][j] = parts[r].x;
                    rows[r][1][j] = parts[r].y;
                    rows[r][2][j] = parts[r].z;
                }
                if (tree.nodes[k].is_leaf()) {
                    node.child[j] = first_block[k];
                    node.count[j] = tree.nodes[k].count;
                } else {
                    node.child[j] = uint32_t(taken.size());
                    node.count[j] = 0;
                    taken.push_back(k);
                }
            }
            nodes.push_back(node);
        }
    }
};

namespace nearest_walk_detail {

// Lower bounds of the squared distances from q to the primitives of each of
// a node's children: to their boxes in their frames; NaN for a NaN query.
// `slack` is the rounding of q's coordinates in a frame (NodeFrame::kSlack
// |q|_1). One loop over the children, which the compiler vectorises.
template <class G>
inline void child_distances2(const Vec3& q, float slack, const typename NearestTree<G>::Node& n, float* __restrict d2) {
    constexpr uint32_t kWidth = NearestTree<G>::kWidth;
    const float qx = q.x, qy = q.y, qz = q.z;
    const bool valid = qx == qx && qy == qy && qz == qz;
    auto gap = [slack](float x, float lo, float hi) {
        const float below = lo - x, above = x - hi;
        const float g = (below > above ? below : above) - slack;
        return g > 0.0f ? g : 0.0f;
    };
    for (uint32_t j = 0; j < kWidth; ++j) {
        const float ux = n.u[0][j], uy = n.u[1][j], uz = n.u[2][j];
        const float vx = n.v[0][j], vy = n.v[1][j], vz = n.v[2][j];
        // w = u x v, as NodeFrame::w.
        const float wx = uy * vz - uz * vy, wy = uz * vx - ux * vz, wz = ux * vy - uy * vx;
        const float gx = gap(ux * qx + uy * qy + uz * qz, n.lo[0][j], n.hi[0][j]);
        const float gy = gap(vx * qx + vy * qy + vz * qz, n.lo[1][j], n.hi[1][j]);
        const float gz = gap(wx * qx + wy * qy + wz * qz, n.lo[2][j], n.hi[2][j]);
        d2[j] = gx * gx + gy * gy + gz * gz;
    }
    if (!valid) {
        for (uint32_t j = 0; j < kWidth; ++j) d2[j] = NAN;
    }
}

template <class G>
KELVOR_LANE_INLINE float slot_distance2(const typename NearestTree<G>::Block& b, uint32_t k, const Vec3& q) {
    using T = NearestTree<G>;
    if constexpr (std::is_same_v<G, Triangle>) {
        return closest_point_on_triangle(q, T::corner(b, 0, k), T::corner(b, 1, k), T::corner(b, 2, k)).distance2;
    } else {
        return (T::corner(b, 0, k) - q).length2();
    }
}

// The nearest of the candidate and one leaf's primitives, measured in one
// loop the compiler vectorises; the slots past the leaf repeat its last
// primitive, so they change nothing. Most leaves hold nothing better, which
// their nearest distance tells before the primitives are compared one by one.
template <class G>
inline nearest::Candidate nearest_in_leaf(const typename NearestTree<G>::Block& block, uint32_t count, const Vec3& q,
                                          nearest::Candidate best) {
    float d2[Tree::kLeafSize];
    for (uint32_t k = 0; k < Tree::kLeafSize; ++k) d2[k] = slot_distance2<G>(block, k, q);
    // (A loop of its own: folded into the one above, it keeps that from vectorising.)
    float nearest = INFINITY;
    for (uint32_t k = 0; k < Tree::kLeafSize; ++k) nearest = d2[k] < nearest ? d2[k] : nearest;
    if (!(nearest <= best.distance2)) return best;
    for (uint32_t k = 0; k < count; ++k) {
        if (nearest::beats(d2[k], block.primitive[k], best)) best = {d2[k], block.primitive[k]};
    }
    return best;
}

// A stack entry of the host walk: a node, or a leaf's block and count.
struct HostEntry {
    uint32_t ref, count;
    float distance2;
};

// The nearest primitive to q that beats `best`: the children of a node
// nearest first, the others on the stack (at most 7 per level of the tree).
template <class G>
inline nearest::Candidate nearest_primitive(const NearestTree<G>& t, const Vec3& q, nearest::Candidate best,
                                            HostEntry* stack) {
    using T = NearestTree<G>;
    if (t.nodes.empty()) return best;
    const float slack = NodeFrame::kSlack * NodeFrame::norm1(q);
    uint32_t count = 0;
    HostEntry current{0u, 0u, 0.0f};
    while (true) {
        if (nearest::may_hold_better(current.distance2, best)) {
            if (current.count != 0) {
                best = nearest_in_leaf<G>(t.blocks[current.ref], current.count, q, best);
            } else {
                const typename T::Node& node = t.nodes[current.ref];
                float d2[T::kWidth];
                child_distances2<G>(q, slack, node, d2);
                // The children that may hold a better primitive, pushed by
                // decreasing distance; the nearest is taken next.
                uint32_t open = 0;
                for (uint32_t j = 0; j < T::kWidth; ++j) open |= uint32_t(nearest::may_hold_better(d2[j], best)) << j;
                open &= (1u << node.children) - 1u;
                const uint32_t first = count;
                for (; open != 0; open &= open - 1u) {
                    const uint32_t j = uint32_t(__builtin_ctz(open));
                    uint32_t k = count++;
                    while (k > first && stack[k - 1].distance2 < d2[j]) {
                        stack[k] = stack[k - 1];
                        --k;
                    }
                    stack[k] = {node.child[j], node.count[j], d2[j]};
                }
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
        std::vector<nearest_walk_detail::HostEntry> stack((NearestTree<G>::kWidth - 1) * (tree.depth + 1) + 1);
#pragma omp for schedule(dynamic, 4)
        for (int64_t r = 0; r < runs; ++r) {
            const uint32_t begin = uint32_t(r) * kRun, end = std::min(n, begin + kRun);
            // The run's queries lie anywhere in memory: read in one loop,
            // their misses overlap, where between walks each would stall.
            uint32_t index[kRun];
            Vec3 query[kRun];
            for (uint32_t k = begin; k < end; ++k) index[k - begin] = p.query_order[k];
            for (uint32_t k = begin; k < end; ++k) query[k - begin] = p.queries[index[k - begin]];
            nearest::nearest_run(
                p, begin, end,
                [&](uint32_t k, uint32_t& i) {
                    i = index[k - begin];
                    return query[k - begin];
                },
                [&](const Vec3& q, const nearest::Candidate& start) {
                    return nearest_primitive<G>(t, q, start, stack.data());
                });
        }
    }
}

}  // namespace kelvor::host
