#pragma once
// The host's walk over a regular grid of queries (a field sampled on a
// lattice, the package's main job). The grid is cut into blocks of
// 8 x 8 x 8 points. Seen from a block, the expansions of the subtrees far
// from all of it sum to a field that changes slowly across it: the block
// evaluates them once, at 4 x 4 x 4 Chebyshev points of its box, and
// interpolates their sum at its points. Each point then walks the rest of
// the tree as a query of `compute` does, skipping those subtrees. A point's
// value depends only on the coordinates of its block, so slabs of whole
// blocks give the same bits as the grid in one call.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "../bodies/grid_points.hpp"
#include "tree_walk.hpp"

namespace kelvor::host {

namespace grid_walk_detail {

using tree_walk_detail::kBetaFactor;
using tree_walk_detail::NodeMark;

constexpr uint32_t kBlock = 8;    // grid points per block edge
constexpr uint32_t kSamples = 4;  // interpolation points per axis
static_assert(kSamples * kSamples * kSamples == kBatch, "a block's samples fill one batch");
static_assert(kBlock == 2 * 4, "a block's points walk in 4 x 4 x 4 batches");

// A subtree joins a block's interpolated field when its centre lies
// farther from the block's centre than this times (factored) beta times the
// block's half diagonal, besides being far from every point of the block.
// The interpolation error of an expansion falls as the fourth power of that
// distance. Measured on spot's triangles and a 20k-point cloud of it (grids
// of 37 x 30 x 34 and 80 x 70 x 75 points): at 1.0 the largest error grew
// past compute's by up to 40%; at 2.0 it is compute's (within 0.5%) and the
// mean error lower, at a tenth more time than 1.5 on the bunny's 256^3 grid.
constexpr float kInterpolationReach = 2.0f;

// One axis of a block: its grid indices, the coordinates of its samples and
// each point's interpolation weights on them.
struct BlockAxis {
    uint32_t first = 0, count = 0;
    float low = 0.0f, high = 0.0f;
    bool finite = true;  // every coordinate
    float samples[kSamples];
    float weights[kBlock][kSamples];
};

inline BlockAxis block_axis(const float* coordinates, uint32_t first, uint32_t count) {
    // The Chebyshev points of the first kind on [-1, 1], cos((2k + 1) pi / 8).
    constexpr double kNodes[kSamples] = {0.92387953251128674, 0.38268343236508978, -0.38268343236508978,
                                         -0.92387953251128674};
    BlockAxis axis;
    axis.first = first;
    axis.count = count;
    axis.low = INFINITY, axis.high = -INFINITY;
    for (uint32_t i = 0; i < count; ++i) {
        const float c = coordinates[first + i];
        axis.finite = axis.finite && std::isfinite(c);
        axis.low = std::min(axis.low, c), axis.high = std::max(axis.high, c);
    }
    const double centre = 0.5 * (double(axis.low) + axis.high), half = 0.5 * (double(axis.high) - axis.low);
    for (uint32_t s = 0; s < kSamples; ++s) axis.samples[s] = float(centre + half * kNodes[s]);
    for (uint32_t i = 0; i < count; ++i) {
        // One coordinate only: every sample lies on it, each weighs a quarter.
        const double t = half > 0.0 ? (coordinates[first + i] - centre) / half : 0.0;
        for (uint32_t s = 0; s < kSamples; ++s) {
            double lagrange = 1.0;
            for (uint32_t m = 0; m < kSamples; ++m)
                if (m != s) lagrange *= (t - kNodes[m]) / (kNodes[s] - kNodes[m]);
            axis.weights[i][s] = half > 0.0 ? float(lagrange) : 1.0f / kSamples;
        }
    }
    return axis;
}

template <class G, class Leaf>
class BlockWalk {
public:
    using E = WindingNumber;

    BlockWalk(const ComputeWindingNumbersParams<G, E>& params, const Tree& tree, const Leaf& leaf, const GridAxes& grid,
              float* output)
        : p_(params),
          tree_(tree),
          grid_(grid),
          output_(output),
          points_(params, tree, leaf),
          marks_(tree.nodes.size(), NodeMark::kPlain) {
        const float beta = params.beta * kBetaFactor<G, E>;
        beta_ = beta;
        beta2_ = beta * beta;
    }

    // The block of grid indices (8 bx .., 8 by .., 8 bz ..).
    void run(uint32_t bx, uint32_t by, uint32_t bz) {
        const uint32_t corner[3] = {kBlock * bx, kBlock * by, kBlock * bz};
        for (uint32_t a = 0; a < 3; ++a)
            axes_[a] = block_axis(grid_.coordinates[a], corner[a], std::min(kBlock, grid_.counts[a] - corner[a]));
        float field[kBlock][kBlock][kBlock] = {};
        if (interpolates()) {
            sample_far_subtrees();
            interpolate(field);
        }
        for (uint32_t sx = 0; sx < axes_[0].count; sx += 4)
            for (uint32_t sy = 0; sy < axes_[1].count; sy += 4)
                for (uint32_t sz = 0; sz < axes_[2].count; sz += 4) walk_points(sx, sy, sz, field);
        for (const uint32_t node : marked_) marks_[node] = NodeMark::kPlain;
        marked_.clear();
    }

private:
    struct Marks {
        const NodeMark* marks;
        NodeMark at(uint32_t node) const { return marks[node]; }
    };

    // Whether the block's coordinates are finite and its points are queried
    // where they are (beyond walk::within_reach's reach they are moved).
    bool interpolates() const {
        const Vec3 low{axes_[0].low, axes_[1].low, axes_[2].low}, high{axes_[0].high, axes_[1].high, axes_[2].high};
        const auto unmoved = [&](const Vec3& p) {
            const Vec3 q = walk::within_reach(p, p_.hierarchy.scene);
            return q.x == p.x && q.y == p.y && q.z == p.z;
        };
        return axes_[0].finite && axes_[1].finite && axes_[2].finite && unmoved(low) && unmoved(high);
    }

    // The far subtrees' expansions summed at the block's samples, and the
    // marks that make its points skip them.
    void sample_far_subtrees() {
        const Vec3 half{0.5f * (axes_[0].high - axes_[0].low), 0.5f * (axes_[1].high - axes_[1].low),
                        0.5f * (axes_[2].high - axes_[2].low)};
        centre_ = Vec3{axes_[0].low, axes_[1].low, axes_[2].low} + half;
        half_diagonal_ = half.length();
        reach_ = kInterpolationReach * beta_ * half_diagonal_;
        for (uint32_t lane = 0; lane < kBatch; ++lane) {
            samples_.qx[lane] = axes_[0].samples[lane / (kSamples * kSamples)];
            samples_.qy[lane] = axes_[1].samples[lane / kSamples % kSamples];
            samples_.qz[lane] = axes_[2].samples[lane % kSamples];
            samples_.sum[lane] = 0.0f;
        }
        take_far_subtrees(0);
    }

    // Takes the far subtrees below `index` into the samples; whether it took any.
    bool take_far_subtrees(uint32_t index) {
        const Tree::Node& node = tree_.nodes[index];
        const float distance = (node.centre - centre_).length();
        // Every subtree below lies within the node's sphere.
        if (distance + node.radius <= reach_) return false;
        const float beyond_block = distance - half_diagonal_;
        const bool far_from_all =
            beyond_block > 0.0f && beyond_block * beyond_block >
                                       tree_walk_detail::far_distance2<G>(node, beta2_, p_.evaluator.inverse_epsilon);
        if (distance > reach_ && far_from_all) {
            add_far_field(p_.evaluator, samples_, ~Lanes(0), node.centre, tree_.moments[index].values);
            mark(index, NodeMark::kInterpolated);
            return true;
        }
        if (node.is_leaf()) return false;
        const bool first = take_far_subtrees(index + 1);
        const bool second = take_far_subtrees(node.second);
        if (first || second) mark(index, NodeMark::kAboveInterpolated);
        return first || second;
    }

    void mark(uint32_t node, NodeMark mark) {
        marks_[node] = mark;
        marked_.push_back(node);
    }

    // The samples' sums interpolated at the block's points, one axis at a time.
    void interpolate(float (&field)[kBlock][kBlock][kBlock]) const {
        const BlockAxis &x = axes_[0], &y = axes_[1], &z = axes_[2];
        float along_z[kSamples][kSamples][kBlock], along_yz[kSamples][kBlock][kBlock];
        for (uint32_t a = 0; a < kSamples; ++a)
            for (uint32_t b = 0; b < kSamples; ++b)
                for (uint32_t k = 0; k < z.count; ++k) {
                    float sum = 0.0f;
                    for (uint32_t c = 0; c < kSamples; ++c)
                        sum += z.weights[k][c] * samples_.sum[(a * kSamples + b) * kSamples + c];
                    along_z[a][b][k] = sum;
                }
        for (uint32_t a = 0; a < kSamples; ++a)
            for (uint32_t j = 0; j < y.count; ++j)
                for (uint32_t k = 0; k < z.count; ++k) {
                    float sum = 0.0f;
                    for (uint32_t b = 0; b < kSamples; ++b) sum += y.weights[j][b] * along_z[a][b][k];
                    along_yz[a][j][k] = sum;
                }
        for (uint32_t i = 0; i < x.count; ++i)
            for (uint32_t j = 0; j < y.count; ++j)
                for (uint32_t k = 0; k < z.count; ++k) {
                    float sum = 0.0f;
                    for (uint32_t a = 0; a < kSamples; ++a) sum += x.weights[i][a] * along_yz[a][j][k];
                    field[i][j][k] = sum;
                }
    }

    // The points of the block's 4 x 4 x 4 corner (sx, sy, sz) as one batch.
    void walk_points(uint32_t sx, uint32_t sy, uint32_t sz, const float (&field)[kBlock][kBlock][kBlock]) {
        Batch<E>& b = points_.batch();
        Lanes lanes = 0;
        // Lane l of the batch is point (sx, sy, sz) + (l / 16, l / 4 % 4, l % 4) of the block.
        const auto cell = [&](uint32_t lane) {
            return std::array<uint32_t, 3>{sx + lane / 16, sy + lane / 4 % 4, sz + lane % 4};
        };
        for (uint32_t lane = 0; lane < kBatch; ++lane) {
            const auto [i, j, k] = cell(lane);
            const bool inside = i < axes_[0].count && j < axes_[1].count && k < axes_[2].count;
            const Vec3 q = inside ? walk::within_reach(Vec3{grid_.coordinates[0][axes_[0].first + i],
                                                            grid_.coordinates[1][axes_[1].first + j],
                                                            grid_.coordinates[2][axes_[2].first + k]},
                                                       p_.hierarchy.scene)
                                  : Vec3{0.0f, 0.0f, 0.0f};
            b.qx[lane] = q.x, b.qy[lane] = q.y, b.qz[lane] = q.z;
            lanes |= Lanes(inside) << lane;
        }
        points_.walk(lanes, Marks{marks_.data()});
        for (Lanes rest = lanes; rest != 0u; rest &= rest - 1u) {
            const uint32_t lane = uint32_t(std::countr_zero(rest));
            const auto [i, j, k] = cell(lane);
            const uint64_t at =
                (uint64_t(axes_[0].first + i) * grid_.counts[1] + axes_[1].first + j) * grid_.counts[2] +
                axes_[2].first + k;
            output_[at] = b.sum[lane] + field[i][j][k];
        }
    }

    const ComputeWindingNumbersParams<G, E>& p_;
    const Tree& tree_;
    GridAxes grid_;
    float* output_;
    tree_walk_detail::BatchWalk<G, E, Leaf> points_;
    float beta_, beta2_;
    BlockAxis axes_[3];
    Vec3 centre_;
    float half_diagonal_ = 0.0f, reach_ = 0.0f;
    Batch<E> samples_;
    std::vector<NodeMark> marks_;  // by node: kPlain but where this block has marked it
    std::vector<uint32_t> marked_;
};

}  // namespace grid_walk_detail

// Writes the winding number at every point of `grid` to output (in the
// grid's order), spread over all cores, with the leaf step Leaf.
template <class G, class Leaf = ExactLeaf<G, WindingNumber>>
void walk_grid(const ComputeWindingNumbersParams<G, WindingNumber>& params, const Tree& tree, const GridAxes& grid,
               float* output) {
    using grid_walk_detail::kBlock;
    const uint64_t blocks[3] = {(grid.counts[0] + kBlock - 1) / kBlock, (grid.counts[1] + kBlock - 1) / kBlock,
                                (grid.counts[2] + kBlock - 1) / kBlock};
    const int64_t block_count = int64_t(blocks[0] * blocks[1] * blocks[2]);
    const Leaf leaf(params.hierarchy.geometry, params.hierarchy.primitive_count, tree, params.evaluator);
#pragma omp parallel
    {
        grid_walk_detail::BlockWalk<G, Leaf> walker(params, tree, leaf, grid, output);
        // Blocks near the surface cost far more than those away from it.
#pragma omp for schedule(dynamic, 1)
        for (int64_t b = 0; b < block_count; ++b) {
            const uint64_t block = uint64_t(b);
            walker.run(uint32_t(block / (blocks[1] * blocks[2])), uint32_t(block / blocks[2] % blocks[1]),
                       uint32_t(block % blocks[2]));
        }
    }
}

}  // namespace kelvor::host
