#pragma once
// The nearest primitive at every point of a grid, block by block. A point q
// of a block of centre c and half-diagonal r lies within d(c) + r of the
// primitive nearest to c, so its own nearest primitive lies within
// d(c) + 2r of c. One walk from c gathers the primitives that near c,
// sorted by their distance from c into runs of the leaves' layout; each
// point of the block then measures those runs in order (the leaves'
// vectorised loop) and stops where a run's distance from c, less |q - c|,
// passes its best so far. The primitives left out hold none as near as the
// point's nearest (the bounds carry a margin far above their rounding), so
// a point's answer is the first nearest primitive in the tree's order, as
// the walk of scattered queries (nearest_walk.hpp) finds it, whatever the
// block.

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "../bodies/grid_points.hpp"
#include "nearest_walk.hpp"

namespace kelvor::host {

namespace nearest_grid_detail {

using nearest_walk_detail::HostEntry;

constexpr uint32_t kBlock = 4;  // grid points per block edge
// Relative margin on the bounds: far above their rounding.
constexpr double kMargin = 0x1p-12;
// Past this many leaves within a block's reach (a block near the centre of a
// sphere sees all of it about as near), gathering costs more than it saves:
// the block's points walk the tree one after another instead.
constexpr size_t kMostLeaves = 48;

// A leaf within reach of a block: its primitives' block and count.
struct Reach {
    uint32_t block, count;
};

// The primitives near a block, nearest to its centre first, in runs laid
// out as the leaves are (slots past a run's count repeat its last), with the
// distance from the centre of each run's first primitive.
template <class G>
struct Nearby {
    std::vector<typename NearestTree<G>::Block> runs;
    std::vector<uint32_t> counts;
    std::vector<float> distances;
    std::vector<Reach> leaves;  // scratch of the gathering
    struct Primitive {
        float distance;
        uint32_t block, slot;
    };
    std::vector<Primitive> primitives;  // scratch of the gathering
};

// The leaves of t whose boxes lie within sqrt(radius2) of c.
template <class G>
void leaves_within(const NearestTree<G>& t, const Vec3& c, float radius2, HostEntry* stack, std::vector<Reach>& out) {
    using T = NearestTree<G>;
    out.clear();
    const float slack = NodeFrame::kSlack * NodeFrame::norm1(c);
    uint32_t count = 0;
    stack[count++] = {0u, 0u, 0.0f};
    while (count > 0) {
        const uint32_t ref = stack[--count].ref;
        const typename T::Node& node = t.nodes[ref];
        float d2[T::kWidth];
        nearest_walk_detail::child_distances2<G>(c, slack, node, d2);
        for (uint32_t j = 0; j < node.children; ++j) {
            if (!(d2[j] <= radius2)) continue;
            if (node.count[j] != 0) {
                out.push_back({node.child[j], node.count[j]});
            } else {
                stack[count++] = {node.child[j], 0u, d2[j]};
            }
        }
    }
}

// The primitives of t within `radius` of c, gathered into `near`; false
// (nothing gathered) where more than kMostLeaves leaves reach that far.
template <class G>
bool gather(const NearestTree<G>& t, const Vec3& c, double radius, HostEntry* stack, Nearby<G>& near) {
    using T = NearestTree<G>;
    constexpr uint32_t kSlots = T::kSlots;
    leaves_within(t, c, float(radius * radius), stack, near.leaves);
    if (near.leaves.size() > kMostLeaves) return false;
    near.primitives.clear();
    for (const Reach& leaf : near.leaves) {
        const typename T::Block& block = t.blocks[leaf.block];
        float d2[kSlots];
        for (uint32_t k = 0; k < kSlots; ++k) d2[k] = nearest_walk_detail::slot_distance2<G>(block, k, c);
        for (uint32_t k = 0; k < leaf.count; ++k) {
            const float d = std::sqrt(d2[k]);
            if (d <= radius) near.primitives.push_back({d, leaf.block, k});
        }
    }
    std::sort(near.primitives.begin(), near.primitives.end(),
              [](const auto& a, const auto& b) { return a.distance < b.distance; });
    const size_t n = near.primitives.size(), run_count = (n + kSlots - 1) / kSlots;
    near.runs.resize(run_count);
    near.counts.resize(run_count);
    near.distances.resize(run_count);
    for (size_t r = 0; r < run_count; ++r) {
        typename T::Block& run = near.runs[r];
        const uint32_t first = uint32_t(r * kSlots), count = uint32_t(std::min<size_t>(kSlots, n - first));
        for (uint32_t s = 0; s < kSlots; ++s) {
            const auto& from = near.primitives[first + std::min(s, count - 1)];
            const typename T::Block& block = t.blocks[from.block];
            for (uint32_t a = 0; a < 3 * T::kCorners; ++a) run.coordinates[a][s] = block.coordinates[a][from.slot];
            run.primitive[s] = block.primitive[from.slot];
        }
        near.counts[r] = count;
        near.distances[r] = near.primitives[first].distance;
    }
    return true;
}

// The grid points [begin[a], end[a]) of each axis a.
struct Block {
    uint32_t begin[3], end[3];
};

// One block's answers; `near` and `stack` are the thread's scratch.
template <class G>
void nearest_block(const NearestParams<G>& p, const NearestTree<G>& t, const GridAxes& grid, const Block& b,
                   HostEntry* stack, Nearby<G>& near) {
    auto point = [&](uint32_t i, uint32_t j, uint32_t k) {
        return Vec3{grid.coordinates[0][i], grid.coordinates[1][j], grid.coordinates[2][k]};
    };
    auto index = [&](uint32_t i, uint32_t j, uint32_t k) {
        return (uint64_t(i) * grid.counts[1] + j) * grid.counts[2] + k;
    };
    // The block's box (the axes need not be sorted).
    double lo[3], hi[3];
    bool finite = true;
    for (int a = 0; a < 3; ++a) {
        lo[a] = INFINITY;
        hi[a] = -INFINITY;
        for (uint32_t i = b.begin[a]; i < b.end[a]; ++i) {
            const double x = grid.coordinates[a][i];
            finite = finite && std::isfinite(x);
            lo[a] = std::min(lo[a], x);
            hi[a] = std::max(hi[a], x);
        }
    }
    const Vec3 c{float(0.5 * (lo[0] + hi[0])), float(0.5 * (lo[1] + hi[1])), float(0.5 * (lo[2] + hi[2]))};
    const nearest::Candidate centre =
        finite ? nearest_walk_detail::nearest_primitive<G>(t, c, {p.limit2, nearest::kNone}, stack)
               : nearest::Candidate{p.limit2, nearest::kNone};
    // Each point walks the tree, from its predecessor's answer as scattered
    // queries do (nearest_rules.hpp).
    auto walk_each = [&](uint32_t hint) {
        for (uint32_t i = b.begin[0]; i < b.end[0]; ++i)
            for (uint32_t j = b.begin[1]; j < b.end[1]; ++j)
                for (uint32_t k = b.begin[2]; k < b.end[2]; ++k) {
                    const Vec3 q = point(i, j, k);
                    const nearest::Candidate start = nearest::start_candidate(p, q, hint);
                    const nearest::Candidate best =
                        nearest::settle(p, start, hint, nearest_walk_detail::nearest_primitive<G>(t, q, start, stack));
                    if (best.primitive != nearest::kNone) hint = best.primitive;
                    nearest::write_nearest(p, uint32_t(index(i, j, k)), q, best);
                }
    };
    // Nothing within reach of the centre, or a point off the finite grid.
    if (centre.primitive == nearest::kNone) return walk_each(nearest::kNone);
    // Half-diagonal from the float centre, and the reach d(c) + 2r.
    double r2 = 0.0;
    for (int a = 0; a < 3; ++a) {
        const double ca = a == 0 ? c.x : (a == 1 ? c.y : c.z);
        const double e = std::max(hi[a] - ca, ca - lo[a]);
        r2 += e * e;
    }
    const double r = std::sqrt(r2), dc = std::sqrt(double(centre.distance2));
    const double magnitude = NodeFrame::norm1(c) + r;
    const double radius = (dc + 2.0 * r) * (1.0 + kMargin) + kMargin * magnitude;
    if (!gather(t, c, radius, stack, near)) return walk_each(centre.primitive);
    const float shrink = float(1.0 - kMargin), grow = float(1.0 + kMargin);
    for (uint32_t i = b.begin[0]; i < b.end[0]; ++i)
        for (uint32_t j = b.begin[1]; j < b.end[1]; ++j)
            for (uint32_t k = b.begin[2]; k < b.end[2]; ++k) {
                const Vec3 q = point(i, j, k);
                const float offset = std::sqrt((q - c).length2()) * grow + float(kMargin * magnitude);
                nearest::Candidate best{p.limit2, nearest::kNone};
                for (size_t run = 0; run < near.runs.size(); ++run) {
                    const float lower = near.distances[run] * shrink - offset;
                    if (lower > 0.0f && lower * lower > best.distance2 * grow) break;
                    best = nearest_walk_detail::nearest_in_leaf<G>(near.runs[run], near.counts[run], q, best);
                }
                nearest::write_nearest(p, uint32_t(index(i, j, k)), q, best);
            }
}

}  // namespace nearest_grid_detail

// The nearest primitive at each point of the grid, written at the point's
// place in the grid's order (x slowest, z fastest) to p.output; p.queries
// and p.query_order are not read.
template <class G>
void nearest_grid(const NearestParams<G>& p, const Tree& tree, const NearestTree<G>& t, const GridAxes& grid) {
    using namespace nearest_grid_detail;
    uint32_t blocks[3];
    for (int a = 0; a < 3; ++a) blocks[a] = (grid.counts[a] + kBlock - 1) / kBlock;
    const int64_t block_count = int64_t(blocks[0]) * blocks[1] * blocks[2];
#pragma omp parallel
    {
        std::vector<HostEntry> stack((NearestTree<G>::kWidth - 1) * (tree.depth + 1) + 1);
        Nearby<G> near;
#pragma omp for schedule(dynamic, 4)
        for (int64_t n = 0; n < block_count; ++n) {
            const uint32_t at[3] = {uint32_t(n / blocks[2] / blocks[1]), uint32_t(n / blocks[2] % blocks[1]),
                                    uint32_t(n % blocks[2])};
            Block b;
            for (int a = 0; a < 3; ++a) {
                b.begin[a] = at[a] * kBlock;
                b.end[a] = std::min(grid.counts[a], b.begin[a] + kBlock);
            }
            nearest_block(p, t, grid, b, stack.data(), near);
        }
    }
}

}  // namespace kelvor::host
