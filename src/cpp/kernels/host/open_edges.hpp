#pragma once
// The gradient of a triangle mesh's winding number from its open edges.
//
// A triangle's d w / d q is the field of a unit current around its boundary
// (contribution_gradients.hpp): a sum of one term per directed edge, each a
// function of the edge's two corners and q alone. An edge that two triangles
// share with opposite directions therefore adds nothing to the mesh's sum,
// and the mesh's gradient is the sum over its open edges, each weighted by
// its net count of directions (+1 for a hole's rim, 0 where a closed surface
// pairs every edge). Edges are matched by the positions of their corners, so
// a soup, or a mesh whose vertices are repeated along seams, closes as well.
//
// Where a surface nearly closes, the triangles' terms are far larger than
// their sum, and a hierarchical walk must open many nodes to keep its
// relative error small; the open edges instead give the sum without that
// cancellation, in double precision, at a cost of one term per open edge.
// Beyond kMostOpenEdges the edges are summed through a hierarchy of their
// own (open_edges_tree.hpp), as long as they are few beside the triangles
// (kMostOpenEdgesPerTriangle); a soup, three open edges to a triangle, and
// meshes near that are left to the walk over the triangles, whose groups
// need no cancelling currents between them.
//
// On an open edge itself (to double resolution) the gradient is unbounded and
// that edge adds 0, as a triangle adds 0 on its own edges.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include <parallel/algorithm>

#include "../../geometry.hpp"
#include "../queries/contribution_gradients.hpp"
#include "../walks/additive_rules.hpp"
#include "open_edges_tree.hpp"

namespace kelvor::host {

class OpenEdges {
public:
    // Beyond this many open edges their hierarchy is cheaper than summing
    // them one by one: an edge's term costs about 0.7 ns per query on one
    // core (avx512), the walk's gradient on the bunny about 4 us per query
    // (bench/bench_gradient.py).
    static constexpr uint32_t kMostOpenEdges = 4096;
    // Beyond this share of the triangles the walk over the triangles is as
    // fast or more precise (bench/bench_gradient.py: the bunny with 5% of its
    // faces removed, 0.15 open edges per triangle, 2.7x / 1.9x compute's time
    // on uniform / near queries against the walk's 6.9x / 5.8x; with 15%
    // removed, 0.46 per triangle, the hierarchy's median error nears 1%).
    static constexpr double kMostOpenEdgesPerTriangle = 0.25;

    // The open edges of the n sorted triangles of `geometry`, in an order
    // fixed by their corners' positions.
    static OpenEdges of(const SoAView<Triangle>& geometry, uint32_t n, float moment_scale) {
        std::vector<DirectedEdge> edges;
        edges.reserve(size_t(3) * n);
        for (uint32_t i = 0; i < n; ++i) {
            const Triangle t = Triangle::load(geometry, i, n);
            add_edge(edges, t.p0, t.p1);
            add_edge(edges, t.p1, t.p2);
            add_edge(edges, t.p2, t.p0);
        }
        // On all cores (libstdc++'s parallel mode, over OpenMP); the order of
        // equal keys, the only freedom, changes no net count.
        __gnu_parallel::sort(edges.begin(), edges.end(),
                             [](const DirectedEdge& x, const DirectedEdge& y) { return x.key < y.key; });
        OpenEdges open;
        for (size_t k = 0; k < edges.size();) {
            size_t end = k;
            int32_t net = 0;
            for (; end < edges.size() && edges[end].key == edges[k].key; ++end) net += edges[end].direction;
            if (net != 0) open.edges_.push_back({corner(edges[k].key, 0), corner(edges[k].key, 3), double(net)});
            k = end;
        }
        open.answers_ =
            open.edges_.size() <= kMostOpenEdges || double(open.edges_.size()) <= kMostOpenEdgesPerTriangle * double(n);
        if (!open.answers_)
            open.edges_ = {};  // the walk answers: a soup's would be 168 bytes a triangle, kept for nothing
        else if (open.edges_.size() > kMostOpenEdges)
            open.tree_ = OpenEdgeTree::over(std::move(open.edges_), moment_scale);
        return open;
    }

    // Whether the open edges answer the mesh's gradient (else the walk does).
    bool answers() const { return answers_; }

    // d w / d q at every query of params, in caller order, on all cores:
    // the open edges one by one where they are few, else through their
    // hierarchy.
    template <class E>
    void gradient(const ComputeWindingNumbersParams<Triangle, E>& params) const {
        if (tree_.size() != 0u) return tree_.query_gradient(params);
        sum_each_edge(params);
    }

private:
    // The flat sum. Lanes of kLanes queries go through the edges together (the loop over
    // lanes vectorises); each query's sum runs over the edges in their own
    // order, so its value does not depend on its neighbours.
    template <class E>
    void sum_each_edge(const ComputeWindingNumbersParams<Triangle, E>& params) const {
        const int64_t blocks = (int64_t(params.query_count) + kLanes - 1) / kLanes;
#pragma omp parallel for schedule(static)
        for (int64_t block = 0; block < blocks; ++block) {
            const uint32_t first = uint32_t(block) * kLanes;
            const uint32_t lanes = std::min<uint32_t>(kLanes, params.query_count - first);
            alignas(64) double qx[kLanes], qy[kLanes], qz[kLanes], gx[kLanes], gy[kLanes], gz[kLanes];
            for (uint32_t l = 0; l < kLanes; ++l) {
                const Vec3 q = l < lanes ? walk::within_reach(params.queries[first + l], params.hierarchy.scene)
                                         : Vec3{0.0f, 0.0f, 0.0f};
                qx[l] = q.x;
                qy[l] = q.y;
                qz[l] = q.z;
                gx[l] = gy[l] = gz[l] = 0.0;
            }
            for (const OpenEdge& e : edges_) {
                const Vec3d along = e.to - e.from;
                // Read here, not under the lanes' select below, which would
                // keep the loop from vectorising.
                const double weight = e.weight;
                for (uint32_t l = 0; l < kLanes; ++l) {
                    const Vec3d q{qx[l], qy[l], qz[l]};
                    const contribution_gradient_detail::PreciseEdgeTerms t =
                        contribution_gradient_detail::precise_edge_terms(e.from - q, e.to - q, along);
                    const double w = t.contains ? 0.0 : weight * t.integral;
                    gx[l] += t.cross.x * w;
                    gy[l] += t.cross.y * w;
                    gz[l] += t.cross.z * w;
                }
            }
            for (uint32_t l = 0; l < lanes; ++l)
                params.output[first + l] = (Vec3d{gx[l], gy[l], gz[l]} * 0.079577471545947668).to_float();
        }
    }

    using Key = std::array<uint32_t, 6>;  // the lower corner's bits, then the higher's

    // An edge of one triangle: its corners' bits, lower first, and +1 if the
    // triangle runs from the lower to the higher (28 bytes, three per triangle).
    struct DirectedEdge {
        Key key;
        int32_t direction;
    };

    // The corner whose bits start at key[first], widened.
    static Vec3d corner(const Key& key, uint32_t first) {
        float c[3];
        std::memcpy(c, key.data() + first, sizeof(c));
        return {c[0], c[1], c[2]};
    }

    // A position's bits, with -0 taken for +0 so that equal points match.
    static std::array<uint32_t, 3> bits(const Vec3& p) {
        const float c[3] = {p.x + 0.0f, p.y + 0.0f, p.z + 0.0f};
        std::array<uint32_t, 3> b;
        std::memcpy(b.data(), c, sizeof(c));
        return b;
    }

    static void add_edge(std::vector<DirectedEdge>& edges, const Vec3& a, const Vec3& b) {
        const std::array<uint32_t, 3> ka = bits(a), kb = bits(b);
        const bool forward = ka < kb;
        const std::array<uint32_t, 3>& lo = forward ? ka : kb;
        const std::array<uint32_t, 3>& hi = forward ? kb : ka;
        edges.push_back({{lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]}, forward ? 1 : -1});
    }

    static constexpr uint32_t kLanes = 16;

    std::vector<OpenEdge> edges_;  // when few
    OpenEdgeTree tree_;            // otherwise
    bool answers_ = false;
};

}  // namespace kelvor::host
