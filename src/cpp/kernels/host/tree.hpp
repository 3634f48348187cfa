#pragma once
// The host device's own hierarchy, built beside the 8-wide one from the same
// sorted primitives and walked by walk_tree (tree_walk.hpp).
//
// The 8-wide hierarchy is shaped for a GPU warp: clusters of 32 primitives
// whose expansions must be refused by a box test, so that a query near the
// surface sums hundreds of primitives exactly. A CPU core does better with a
// fine tree: a binary tree split at the median of the centroids (on the
// longest axis of their bounds) down to leaves of at most kLeafSize
// primitives, each node holding its moments about the weighted centroid of
// its primitives and the radius of the sphere about that centre which holds
// them all. A query takes a node's expansion when it lies beyond beta times
// that radius, so a query near the surface sums only the few primitives of
// the leaves right at it.
//
// Memory: 2 ceil(n / kLeafSize) - 1 nodes of 32 bytes (what a visit reads)
// with their 92 bytes of moments (read only where a node is taken), and a
// 4-byte place per primitive: about 35 bytes per primitive, beside the
// engine's sorted geometry (36 bytes per triangle, 24 per point) and its
// 4-byte sorted indices.
//
// The build splits at the exact median (by centroid, ties by index), so
// the tree depends only on the primitives: a node first counts its
// centroids into bins along the axis and moves them by bin, leaving the
// selection to the few in the median's bin; each leaf keeps its
// primitives in the sorted order; and every node's moments are formed on
// the way back up the same recursion, while its primitives are in the cache. Leaves of 8 were
// measured against leaves of 4 and 2 (bench_queries.py's bunny workloads
// and a 128^3 grid): as fast or faster, at the same largest errors, with
// half the memory of 4. On its 100k-point cloud leaves of 4 are as fast
// with a larger largest error, and leaves of 16 take about a quarter more
// CPU time there and a tenth more on the bunny's 256^3 grid.

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "../../geometry.hpp"
#include "compact_moments.hpp"

namespace kelvor::host {

// Leaves elements that are made without arguments as they are: the build
// writes every node, moment and place, and zeroing their hundreds of
// megabytes first took about a tenth of an 8M-triangle build on 2 cores.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    static_assert(std::is_trivially_destructible_v<T>);
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) {}
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        if constexpr (sizeof...(Args) == 0)
            ::new (static_cast<void*>(p)) U;
        else
            ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <class T>
using UninitialisedVector = std::vector<T, UninitialisedAllocator<T>>;

struct Tree {
    static constexpr uint32_t kLeafSize = 8;  // primitives per leaf, at most

    struct alignas(32) Node {
        Vec3 centre;    // the weighted centroid of its primitives
        float radius2;  // squared radius of the sphere about it holding them
        float radius;
        uint32_t second;  // an inner node's second child (its first follows it)
        uint32_t first;   // a leaf's first place in `order`
        uint32_t count;   // a leaf's primitive count; 0 for an inner node
        bool is_leaf() const { return count != 0u; }
    };
    static_assert(sizeof(Node) == 32, "two nodes per cache line");
    // A node's moments about its centre, in the moment frame.
    struct Moments {
        float values[compact_moments::kCount];
    };

    UninitialisedVector<Node> nodes;       // depth first: root 0, an inner node's first child right after it
    UninitialisedVector<Moments> moments;  // one per node
    UninitialisedVector<uint32_t> order;   // the sorted primitives' indices, leaf by leaf
    uint32_t depth = 0;                    // node levels

    // The tree of n sorted primitives (structure of arrays), moments in the
    // frame of moment_scale; without primitives, a tree without nodes.
    template <class G>
    static Tree build(const SoAView<G>& geometry, uint32_t n, float moment_scale);

    // Recomputes every node's moments from the primitives, keeping the tree,
    // its centres and its radii: for new normals at the same positions. A
    // point cloud's tree, centres and radii follow from the positions alone,
    // so the result is the tree a fresh build would make.
    template <class G>
    void refit_moments(const SoAView<G>& geometry, uint32_t n, float moment_scale);

    uint64_t bytes() const { return nodes.size() * (sizeof(Node) + sizeof(Moments)) + order.size() * sizeof(uint32_t); }
};

}  // namespace kelvor::host
