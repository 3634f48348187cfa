#pragma once
// The host target's query drivers.

#include <mutex>
#include <type_traits>

#include "../../platform/exec_host.hpp"
#include "../drivers.hpp"
#include "brute_force.hpp"
#include "grid_walk.hpp"
#include "nearest_grid.hpp"
#include "nearest_walk.hpp"
#include "open_edges.hpp"
#include "query_order.hpp"
#include "radix_sort.hpp"
#include "team_limit.hpp"
#include "tree.hpp"
#include "tree_walk.hpp"
#include "vector_jacobian.hpp"

namespace kelvor {

template <>
struct QueryDrivers<HostTarget> {
    // The host walks its own tree (tree.hpp), built with the engine from
    // the same sorted primitives as the 8-wide hierarchy.
    // So the build leaves the 8-wide hierarchy to its first reader.
    static constexpr bool kWalksOwnTree = true;

    template <class G>
    struct State {
        host::Tree tree;
        explicit State(const HierarchyView<G>& h)
            : tree(host::Tree::build<G>(h.geometry, h.primitive_count, h.moment_scale)) {}

        // The tree's boxes for distance queries, made by the first of them
        // (positions only: a refit of the normals leaves them as they are).
        const host::NearestTree<G>& nearest_tree(const HierarchyView<G>& h) const {
            std::call_once(nearest_made_, [&] { nearest_ = host::NearestTree<G>::build(tree, h.geometry); });
            return nearest_;
        }
        mutable std::once_flag nearest_made_;
        mutable host::NearestTree<G> nearest_;

        // A mesh's open edges, found by the first gradient query (positions
        // only, as above).
        const host::OpenEdges& open_edges(const HierarchyView<G>& h) const
            requires MeshTriangles<G>
        {
            std::call_once(open_edges_found_,
                           [&] { open_edges_ = host::OpenEdges::of(h.geometry, h.primitive_count, h.moment_scale); });
            return open_edges_;
        }
        mutable std::once_flag open_edges_found_;
        mutable host::OpenEdges open_edges_;

        // For new normals at the same positions (the sorted geometry
        // rewritten in place): the tree's moments computed again.
        void refit(const HierarchyView<G>& h) { tree.refit_moments<G>(h.geometry, h.primitive_count, h.moment_scale); }
    };

    // Query indices along the Morton curve, sorted on all cores.
    static void order_queries(const Vec3* queries, uint32_t n, const SceneParams& scene, uint32_t* order,
                              Stream /*host work is synchronous*/) {
        host::morton_query_order(queries, n, scene, order);
    }

    // The team of a build over n primitives (see team_limit.hpp).
    struct BuildTeam : host::TeamLimit {
        explicit BuildTeam(uint64_t n) : host::TeamLimit(n, host::kBuildShare) {}
    };

    // The build's stable sort of the primitives' 63-bit Morton codes, on all
    // cores (the generic build sorts with Thrust, on one thread here).
    static void sort_by_morton_code(uint64_t* codes, uint32_t* sorted_indices, uint32_t n,
                                    Stream /*host work is synchronous*/) {
#pragma omp parallel for schedule(static)
        for (int64_t i = 0; i < int64_t(n); ++i) sorted_indices[i] = uint32_t(i);
        host::stable_radix_sort(codes, sorted_indices, n, 63);
    }

    template <class G, class E>
    static void walk(const ComputeWindingNumbersParams<G, E>& params, const State<G>& state, Device /*device*/,
                     Stream /*host work is synchronous*/) {
        // A mesh's gradient from its open edges where they are few (open_edges.hpp).
        if constexpr (std::is_same_v<E, QueryGradient> && MeshTriangles<G>) {
            const host::OpenEdges& edges = state.open_edges(params.hierarchy);
            if (edges.answers()) return edges.gradient(params);
        }
        host::walk_tree(params, state.tree);
    }

    // Winding numbers for the side of each query: one walk per batch, its
    // unsure lanes walked again at fine_beta (tree_walk.hpp's walk_tree_side).
    template <class G>
    static void walk_side(const ComputeWindingNumbersParams<G, WindingNumber>& params, const State<G>& state,
                          float fine_beta, float margin, Stream /*host work is synchronous*/) {
        host::walk_tree_side(params, state.tree, fine_beta, margin);
    }

    // The winding number on a grid, blocks of it sharing their far field.
    template <class G>
    static void walk_grid(const ComputeWindingNumbersParams<G, WindingNumber>& params, const State<G>& state,
                          const GridAxes& grid, float* output, Stream /*host work is synchronous*/) {
        host::walk_grid(params, state.tree, grid, output);
    }

    // The nearest primitive of each query, walking the host's tree.
    template <class G>
    static void nearest(const NearestParams<G>& params, const State<G>& state, Device /*device*/,
                        Stream /*host work is synchronous*/) {
        host::nearest_walk(params, state.tree, state.nearest_tree(params.hierarchy));
    }

    // The nearest primitive at each point of a grid, blocks of it sharing
    // the leaves within their reach.
    template <class G>
    static void nearest_grid(const NearestParams<G>& params, const State<G>& state, const GridAxes& grid,
                             Stream /*host work is synchronous*/) {
        host::nearest_grid(params, state.tree, state.nearest_tree(params.hierarchy), grid);
    }

    template <class G, class E>
    static void brute_force(const BruteForceParams<G, E>& params, Stream /*host work is synchronous*/) {
        host::brute_force(params);
    }

    template <class G>
    static void vector_jacobian(const VectorJacobianParams<G>& params, Stream /*host work is synchronous*/) {
        host::vector_jacobian(params);
    }
};

}  // namespace kelvor
