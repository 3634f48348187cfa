#pragma once
// The query drivers of an execution target: QueryDrivers<T> is specialised by
// each target (kernels/host/drivers.hpp, kernels/cuda/drivers.cuh) with
//   State<G>                      what the target's walks keep per engine,
//                                 made from the hierarchy once
//   walk(params, state, device, stream)     the hierarchical walk, nodes > 0
//   brute_force(params, stream)             the exact sums
//   vector_jacobian(params, stream)         the exact derivatives with respect
//                                           to the geometry (vector_jacobian.hpp)
//   nearest(params, state, device, stream)  the nearest primitive of each query
//                                           (walks/nearest_rules.hpp)
// Both are loops over the walk rules and an evaluator (evaluators.hpp).
// Optional members, used where a target has them: order_queries,
// walk_grid (the queries), sort_by_morton_code and BuildTeam (the build), and
// kWalksOwnTree: true where the walks read a tree of the State's own, so
// that the build leaves the 8-wide hierarchy to whatever reads it first.

#include "brute_force.hpp"
#include "queries/vector_jacobian.hpp"
#include "walks/additive_rules.hpp"
#include "walks/nearest_rules.hpp"

namespace kelvor {

template <class T>
struct QueryDrivers;

}  // namespace kelvor
