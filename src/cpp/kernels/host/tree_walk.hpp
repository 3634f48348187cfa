#pragma once
// The host walk over the host's own tree (tree.hpp). One CPU thread
// walks a batch of 64 Morton-neighbouring queries down the binary tree
// depth first; each stack entry carries the lanes still below it. At a node
// the lanes far from it add its expansion (16 queries per vector call, the
// same routine for every group, so a query's value never depends on its
// batch), the others go on to its children, and at a leaf the leaf step
// (`Leaf::add(request, batch)`, exact_leaf.hpp) sums its primitives for
// them. Batches are spread over the cores by OpenMP.
//
// The GPU keeps the 8-wide walk of walks/additive_rules.hpp; the host answers the same
// queries to the same accuracy with its own decisions: tests against the
// sphere about each node's centroid, far finer leaves, and moments in float.

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "../../platform/exec_host.hpp"
#include "../queries/charge_field.hpp"
#include "../queries/gradient_evaluator.hpp"
#include "../walks/additive_rules.hpp"
#include "ballot.hpp"
#include "batch.hpp"
#include "batch_expansion.hpp"
#include "exact_leaf.hpp"
#include "tree.hpp"

namespace kelvor::host {

namespace tree_walk_detail {

// A node is far from q when |q - centre| exceeds beta times this factor
// times its radius: each evaluator's own, measured for its kind of sum.
template <class G, class E>
constexpr float kBetaFactor = E::template kHostBetaFactor<G>;

// The squared distance from the node's centre beyond which a query is far
// enough for its expansion: the factored beta times its radius. The
// expansion is that of plain dipoles, so a point node must also lie beyond
// the smoothing radius of the query: its sphere's surface at least
// PointNormal's reach (2 epsilon and a margin) away, which bounds the
// distance to each of its points. One bound per node, so that each lane
// makes a single comparison.
template <class G>
KELVOR_LANE_INLINE float far_distance2(const Tree::Node& node, float beta2, float inv_epsilon) {
    const float radius_test = beta2 * node.radius2;
    if constexpr (std::is_same_v<G, PointNormal>) {
        const float beyond_smoothing = node.radius + PointNormal::smoothing_reach(inv_epsilon);
        return std::max(radius_test, beyond_smoothing * beyond_smoothing);
    }
    return radius_test;
}

template <class G>
KELVOR_LANE_INLINE bool node_is_far(const Vec3& q, const Tree::Node& node, float beta2, float inv_epsilon) {
    const Vec3 d = q - node.centre;
    return d.dot(d) > far_distance2<G>(node, beta2, inv_epsilon);
}

// What a walk does at a node besides its lanes' own far tests. The plain
// walk tests every node; a grid block (grid_walk.hpp) has taken some
// subtrees into the field it interpolates, which its lanes then skip, and
// their ancestors are opened for every lane.
enum class NodeMark : uint8_t { kPlain, kInterpolated, kAboveInterpolated };

struct NoMarks {
    static constexpr NodeMark at(uint32_t /*node*/) { return NodeMark::kPlain; }
};

template <class G, class E, class Leaf>
class BatchWalk {
public:
    using Accumulator = typename E::Accumulator;

    BatchWalk(const ComputeWindingNumbersParams<G, E>& params, const Tree& tree, const Leaf& leaf)
        : p_(params), tree_(tree), leaf_(leaf) {
        set_beta(params.beta);
    }

    // The batch of queries base .. base + kBatch - 1 of the Morton order,
    // written to the caller's output.
    void run(uint32_t base) {
        const Lanes lanes = start(base);
        walk(lanes, NoMarks{});
        for (uint32_t lane = 0; lane < kBatch; ++lane)
            if ((lanes >> lane) & 1u) p_.output[b_.index[lane]] = b_.sum[lane];
    }

    // As run, for the side of the batch's queries: the walk at the params'
    // (cheap) beta, then, for the lanes whose value lies within `margin` of
    // 0.5 or of -0.5, the walk again at `fine_beta`, whose value is written
    // instead. Both walks of a lane give what `compute` gives at their beta,
    // so a query's value never depends on the rest of its batch.
    void run_side(uint32_t base, float fine_beta, float margin)
        requires std::is_same_v<Accumulator, float>
    {
        const Lanes lanes = start(base);
        walk(lanes, NoMarks{});
        alignas(64) float value[kBatch];
        int32_t unsure[kBatch];
        for (uint32_t lane = 0; lane < kBatch; ++lane) {
            value[lane] = b_.sum[lane];
            unsure[lane] = std::fabs(std::fabs(value[lane]) - 0.5f) < margin;
        }
        const Lanes again = lanes & (Lanes(ballot(unsure)) | (Lanes(ballot(unsure + 32)) << 32));
        if (again != 0u) {
            const float cheap_beta2 = beta2_;
            set_beta(fine_beta);
            walk(again, NoMarks{});
            beta2_ = cheap_beta2;
            for (uint32_t lane = 0; lane < kBatch; ++lane)
                if ((again >> lane) & 1u) value[lane] = b_.sum[lane];
        }
        for (uint32_t lane = 0; lane < kBatch; ++lane)
            if ((lanes >> lane) & 1u) p_.output[b_.index[lane]] = value[lane];
    }

    // The lanes' queries, set by the caller before `walk`.
    Batch<E>& batch() { return b_; }

    // Sums the tree for `lanes` of the batch, from zero, into its sums, with
    // the nodes treated as `marks` says.
    template <class Marks>
    void walk(Lanes lanes, const Marks& marks) {
        for (uint32_t lane = 0; lane < kBatch; ++lane) b_.sum[lane] = Accumulator{};
        uint32_t count = 0;
        stack_[count++] = {0u, lanes};
        while (count != 0u) {
            const Entry entry = stack_[--count];
            const Tree::Node& node = tree_.nodes[entry.node];
            Lanes near = entry.lanes;
            const NodeMark mark = marks.at(entry.node);
            if (mark == NodeMark::kInterpolated) continue;
            if (mark == NodeMark::kPlain) {
                const Lanes far = far_lanes(node);
                add_far_field(p_.evaluator, b_, near & far, node.centre, tree_.moments[entry.node].values);
                near &= ~far;
                if (near == 0u) continue;
            }
            if (node.is_leaf()) {
                leaf_.add(LeafRequest{node, near}, b_);
            } else {
                // The second child is visited after the first one's subtree:
                // its fetch has time to arrive.
                __builtin_prefetch(&tree_.nodes[node.second]);
                stack_[count++] = {node.second, near};
                stack_[count++] = {entry.node + 1, near};
            }
        }
    }

private:
    // Loads the batch of queries base .. base + kBatch - 1 of the Morton
    // order into the lanes; the lanes that hold a query.
    Lanes start(uint32_t base) {
        Lanes lanes = 0;
        for (uint32_t lane = 0; lane < kBatch; ++lane) {
            const walk::LaneStart start = walk::start_lane<HostTarget>(p_, base + lane);
            b_.index[lane] = start.index;
            b_.qx[lane] = start.q.x;
            b_.qy[lane] = start.q.y;
            b_.qz[lane] = start.q.z;
            lanes |= Lanes(walk::has_result(start.skip_depth)) << lane;
        }
        // The next batch's queries, scattered over the caller's array, are
        // fetched while this one walks (each a cache miss of its own when
        // the array is large; the thread usually takes that batch next).
        const uint32_t next_end = std::min(p_.query_count, base + 2 * kBatch);
        for (uint32_t k = base + kBatch; k < next_end; ++k) __builtin_prefetch(p_.queries + p_.query_order[k]);
        return lanes;
    }

    struct Entry {
        uint32_t node;
        Lanes lanes;
    };

    void set_beta(float beta) {
        const float factored = beta * kBetaFactor<G, E>;
        beta2_ = factored * factored;
    }

    Lanes far_lanes(const Tree::Node& node) const {
        int32_t far[kBatch];
        const float bound = far_distance2<G>(node, beta2_, p_.evaluator.inverse_epsilon);
        for (uint32_t lane = 0; lane < kBatch; ++lane) {
            const Vec3 d = Vec3{b_.qx[lane], b_.qy[lane], b_.qz[lane]} - node.centre;
            far[lane] = d.dot(d) > bound;
        }
        static_assert(kBatch == 64, "two ballots of 32 lanes");
        return Lanes(ballot(far)) | (Lanes(ballot(far + 32)) << 32);
    }

    const ComputeWindingNumbersParams<G, E>& p_;
    const Tree& tree_;
    const Leaf& leaf_;
    float beta2_;
    Batch<E> b_;
    // Visiting a node replaces its entry by at most two, so a walk needs one
    // entry per level and one more; a tree over 2^32 primitives has 31 levels.
    Entry stack_[64];
};

// Runs run(walker, base) for every batch of params' queries, spread over
// all cores, with the leaf step Leaf.
template <class G, class E, class Leaf, class Run>
void for_each_batch(const ComputeWindingNumbersParams<G, E>& params, const Tree& tree, Run&& run) {
    const int64_t batches = (int64_t(params.query_count) + kBatch - 1) / kBatch;
    const Leaf leaf(params.hierarchy.geometry, params.hierarchy.primitive_count, tree, params.evaluator);
#pragma omp parallel
    {
        BatchWalk<G, E, Leaf> walker(params, tree, leaf);
        // Batches differ a lot in cost (near the surface many leaves are
        // summed exactly), so they are handed out dynamically.
#pragma omp for schedule(dynamic, 4)
        for (int64_t b = 0; b < batches; ++b) run(walker, uint32_t(b) * kBatch);
    }
}

}  // namespace tree_walk_detail

// Writes params.output for every query of params, spread over all cores,
// with the leaf step Leaf (ExactLeaf by default).
template <class G, class E, class Leaf = ExactLeaf<G, E>>
void walk_tree(const ComputeWindingNumbersParams<G, E>& params, const Tree& tree) {
    tree_walk_detail::for_each_batch<G, E, Leaf>(params, tree, [](auto& walker, uint32_t base) { walker.run(base); });
}

// The winding numbers of params' queries for their side of 0.5 (or of
// -0.5), in one walk of each batch: at params.beta, and at fine_beta where
// that value lies within `margin` of either level (BatchWalk::run_side).
template <class G>
void walk_tree_side(const ComputeWindingNumbersParams<G, WindingNumber>& params, const Tree& tree, float fine_beta,
                    float margin) {
    tree_walk_detail::for_each_batch<G, WindingNumber, ExactLeaf<G, WindingNumber>>(
        params, tree, [&](auto& walker, uint32_t base) { walker.run_side(base, fine_beta, margin); });
}

}  // namespace kelvor::host
