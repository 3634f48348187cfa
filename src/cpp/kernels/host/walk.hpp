#pragma once
// The host walk: the walk rules (walk_rules.hpp) run by one CPU thread per
// batch of 32 Morton-neighbouring queries, with the same per-query sequence
// of tests, expansions and leaf sums as the warp walk. What differs is the
// shape of the work on a CPU core:
//  - node and leaf moments come decoded into float tables (moment_tables.hpp),
//    made once per engine, not unpacked at every visit;
//  - the expansion runs in single precision on those decoded values, 16
//    queries per vector call, always through the same routine, so a query's
//    value never depends on which other queries share its batch;
//  - a leaf cluster that some lanes request is refined into its groups of
//    eight (leaf_refinement.hpp) when the engine has them, so that only the
//    groups too close for their own expansion are summed exactly; without
//    them it is summed whole by HostLeafSums (leaf_sums.hpp), which adds
//    exactly the warp walk's leaf sums;
//  - batches are spread over the cores by OpenMP; each thread keeps its own
//    stack and scratch for the whole call.

#include <omp.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "../../platform/exec_host.hpp"
#include "../walk_rules.hpp"
#include "ballot.hpp"
#include "far_field.hpp"
#include "leaf_refinement.hpp"
#include "leaf_sums.hpp"
#include "moment_tables.hpp"

namespace kelvor {

static_assert(walk::kBatch == 32, "host_ballot reads the flags of 32 lanes");

namespace host_walk_detail {

// One thread's walker: the lanes of the current batch, the stack and the
// leaf scratch.
template <class G, class E>
class BatchWalk {
public:
    using Accumulator = typename E::Accumulator;

    // stack: room for walk::stack_bound(max_depth) node indices.
    // groups: the leaf clusters' groups, or null to sum requested leaves whole.
    BatchWalk(const ComputeWindingNumbersParams<G, E>& params, const HostMomentTables& tables,
              const HostLeafGroups* groups, uint32_t* stack)
        : p_(params), tables_(tables), groups_(groups), beta2_(params.beta * params.beta), stack_(stack) {}

    void run(uint32_t base) {
        for (uint32_t lane = 0; lane < walk::kBatch; ++lane) {
            const walk::LaneStart start = walk::start_lane<HostTarget>(p_, base + lane);
            b_.index[lane] = start.index;
            b_.qx[lane] = start.q.x;
            b_.qy[lane] = start.q.y;
            b_.qz[lane] = start.q.z;
            b_.sum[lane] = Accumulator{};
            b_.skip_depth[lane] = start.skip_depth;
        }
        walk::Stack stack{stack_, 0};
        walk::depth_first(
            stack, [&](uint32_t node_index) -> const BVH8Node& { return p_.hierarchy.nodes[node_index]; },
            [&](const BVH8Node& node, uint32_t node_index, uint32_t depth) {
                return visit_node(node, node_index, depth);
            },
            [&](const BVH8Node& node, uint32_t node_index, uint32_t slot, uint32_t needs_children) {
                visit_leaf(node, slot, p_.hierarchy.leaf_pointers[node_index].leaf_index[slot], needs_children);
            });
        for (uint32_t lane = 0; lane < walk::kBatch; ++lane)
            if (walk::has_result(b_.skip_depth[lane])) p_.output[b_.index[lane]] = b_.sum[lane];
    }

private:
    // Returns the lanes that need the node's children.
    uint32_t visit_node(const BVH8Node& node, uint32_t node_index, uint32_t depth) {
        const AABB box = node.aabb;  // a local copy, so that the lane loop reads it from registers
        int32_t accept[walk::kBatch], needs[walk::kBatch];
        for (uint32_t lane = 0; lane < walk::kBatch; ++lane) {
            const int32_t far = walk::node_is_far<G>(Vec3{b_.qx[lane], b_.qy[lane], b_.qz[lane]}, box, beta2_,
                                                     p_.evaluator.inverse_epsilon);
            const walk::NodeStep step = walk::step_at_node(b_.skip_depth[lane], int32_t(depth), far);
            b_.skip_depth[lane] = step.skip_depth;
            accept[lane] = step.accept;
            needs[lane] = step.needs_children;
        }
        const uint32_t accepting = host_ballot(accept);
        if (accepting != 0u) {
            const HostMomentTables::NodeGroup& group = tables_.nodes[node_index];
            add_far_field(accepting, group.centre, group.moments);
        }
        return host_ballot(needs);
    }

    void visit_leaf(const BVH8Node& node, uint32_t slot, uint32_t leaf, uint32_t needs_children) {
        const AABB box = walk::leaf_box(node, slot);
        int32_t far[walk::kBatch];
        for (uint32_t lane = 0; lane < walk::kBatch; ++lane)
            far[lane] = walk::leaf_is_far<G>(Vec3{b_.qx[lane], b_.qy[lane], b_.qz[lane]}, box, beta2_,
                                             p_.evaluator.inverse_epsilon);
        const walk::LeafMasks lanes = walk::leaf_masks(needs_children, host_ballot(far));
        if (lanes.accept != 0u) {
            const Vec3 centre = walk::leaf_centre(p_.hierarchy.leaf_boxes[leaf]);
            add_far_field(lanes.accept, centre, tables_.leaf_moments(leaf));
        }
        if (lanes.request == 0u) return;
        const LeafRequest request{leaf, box, lanes.request};
        if (groups_ != nullptr) {
            refinement_.add(p_.hierarchy, *groups_, p_.evaluator, beta2_, request, b_);
        } else {
            leaf_sums_.add(p_.hierarchy, p_.evaluator, request, b_);
        }
    }

    void add_far_field(uint32_t lanes, const Vec3& centre, const float* moments) {
        kelvor::add_far_field(p_.evaluator, b_, lanes, centre, moments);
    }

    const ComputeWindingNumbersParams<G, E>& p_;
    const HostMomentTables& tables_;
    const HostLeafGroups* groups_;
    float beta2_;
    uint32_t* stack_;
    HostBatch<E> b_;
    HostLeafSums<G, E> leaf_sums_;
    HostLeafRefinement<G, E> refinement_;
};

}  // namespace host_walk_detail

// Writes params.output for every query of params, spread over all cores.
// With `groups` (null: none) requested leaves are refined into them.
template <class G, class E>
void host_walk(const ComputeWindingNumbersParams<G, E>& params, const HostMomentTables& tables,
               const HostLeafGroups* groups) {
    const int64_t batches = (int64_t(params.query_count) + walk::kBatch - 1) / walk::kBatch;
    // Allocated here, not in the parallel region: an allocation failing
    // there could not be caught.
    const size_t entries = walk::stack_bound(params.hierarchy.max_depth);
    std::vector<uint32_t> stacks(size_t(omp_get_max_threads()) * entries);
#pragma omp parallel
    {
        host_walk_detail::BatchWalk<G, E> walker(params, tables, groups,
                                                 stacks.data() + size_t(omp_get_thread_num()) * entries);
        // Batches differ a lot in cost (near the surface many leaves are
        // summed exactly), so they are handed out dynamically.
#pragma omp for schedule(dynamic, 4)
        for (int64_t b = 0; b < batches; ++b) walker.run(uint32_t(b) * walk::kBatch);
    }
}

}  // namespace kelvor
