#pragma once
// The host target's query drivers.

#include "../../platform/exec_host.hpp"
#include "../drivers.hpp"
#include "brute_force.hpp"
#include "leaf_groups.hpp"
#include "moment_tables.hpp"
#include "vector_jacobian.hpp"
#include "walk.hpp"

namespace kelvor {

template <>
struct QueryDrivers<HostTarget> {
    // The host walk reads every group's moments from decoded float tables,
    // and refines requested leaves into their groups of eight (without them,
    // refine_leaves false, it adds the warp walk's leaf sums).
    template <class G>
    struct State {
        HostMomentTables tables;
        HostLeafGroups groups;
        explicit State(const HierarchyView<G>& h, bool refine_leaves = true)
            : tables(HostMomentTables::decode(h)),
              groups(refine_leaves ? HostLeafGroups::build<G>(h.geometry.data, h.primitive_count, h.moment_scale)
                                   : HostLeafGroups{}) {}
    };

    template <class G, class E>
    static void walk(const ComputeWindingNumbersParams<G, E>& params, const State<G>& state, Device /*device*/,
                     Stream /*host work is synchronous*/) {
        host_walk(params, state.tables, state.groups.leaves.empty() ? nullptr : &state.groups);
    }

    template <class G, class E>
    static void brute_force(const BruteForceParams<G, E>& params, Stream /*host work is synchronous*/) {
        host_brute_force(params);
    }

    template <class G>
    static void vector_jacobian(const VectorJacobianParams<G>& params, Stream /*host work is synchronous*/) {
        host_vector_jacobian(params);
    }
};

}  // namespace kelvor
