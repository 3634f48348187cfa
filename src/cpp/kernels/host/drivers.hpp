#pragma once
// The host target's query drivers.

#include "../../platform/exec_host.hpp"
#include "../drivers.hpp"
#include "brute_force.hpp"
#include "moment_tables.hpp"
#include "walk.hpp"

namespace kelvor {

template <>
struct QueryDrivers<HostTarget> {
    // The host walk reads every group's moments from decoded float tables.
    template <class G>
    struct State {
        HostMomentTables tables;
        explicit State(const HierarchyView<G>& h) : tables(HostMomentTables::decode(h)) {}
    };

    template <class G, class E>
    static void walk(const WalkParams<G, E>& params, const State<G>& state, Device /*device*/,
                     Stream /*host work is synchronous*/) {
        host_walk(params, state.tables);
    }

    template <class G, class E>
    static void brute_force(const BruteForceParams<G, E>& params, Stream /*host work is synchronous*/) {
        host_brute_force(params);
    }
};

}  // namespace kelvor
