// Hierarchical queries on the host target against exact sums, over small
// hierarchies assembled here so that their shape (balanced, very deep, one or
// two leaves) is under the test's control.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "expansions.hpp"
#include "kelvor_cuda.hpp"
#include "kernels/host/drivers.hpp"
#include "kernels/traversal.hpp"
#include "kernels/walks/single_leaf.hpp"

namespace kelvor {
namespace {

constexpr float kHugeBeta = 1e30f;  // squared it is +inf: nothing is far enough

// --- scenes -----------------------------------------------------------------

std::vector<Triangle> sphere_triangles(int rings, int segments) {
    std::vector<Vec3> v;
    for (int i = 0; i <= rings; ++i) {
        const float theta = float(M_PI) * float(i) / float(rings);
        for (int j = 0; j < segments; ++j) {
            const float phi = 2.0f * float(M_PI) * float(j) / float(segments);
            v.push_back({std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)});
        }
    }
    std::vector<Triangle> tris;
    for (int i = 0; i < rings; ++i) {
        for (int j = 0; j < segments; ++j) {
            const int a = i * segments + j, b = i * segments + (j + 1) % segments;
            const int c = a + segments, d = b + segments;
            // Counter-clockwise seen from outside.
            if (i > 0) tris.push_back({v[a], v[c], v[b]});
            if (i + 1 < rings) tris.push_back({v[b], v[c], v[d]});
        }
    }
    return tris;
}

std::vector<PointNormal> sphere_points(int count, std::mt19937& rng) {
    std::normal_distribution<float> g;
    std::vector<PointNormal> pts;
    const float area = 4.0f * float(M_PI) / float(count);
    for (int i = 0; i < count; ++i) {
        Vec3 p{g(rng), g(rng), g(rng)};
        p = p * (1.0f / p.length());
        pts.push_back({p, p * area});
    }
    // Neighbours in memory are neighbours in space, as after a Morton sort.
    std::sort(pts.begin(), pts.end(), [](const PointNormal& a, const PointNormal& b) {
        const auto key = [](const Vec3& p) { return std::make_tuple(std::floor(p.z * 4), std::atan2(p.y, p.x)); };
        return key(a.position) < key(b.position);
    });
    return pts;
}

std::vector<Vec3> random_queries(int count, float extent, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-extent, extent);
    std::vector<Vec3> q(count);
    for (Vec3& p : q) p = {u(rng), u(rng), u(rng)};
    return q;
}

// --- hierarchy ----------------------------------------------------------------

struct LeafRange {
    uint32_t lo, hi;  // leaf clusters [lo, hi)
};

// How a node's leaf range is divided among its (at most eight) slots.
using Split = std::vector<LeafRange> (*)(LeafRange);

std::vector<LeafRange> balanced_split(LeafRange r) {
    const uint32_t n = r.hi - r.lo, parts = std::min(n, 8u);
    std::vector<LeafRange> out;
    for (uint32_t k = 0; k < parts; ++k) out.push_back({r.lo + n * k / parts, r.lo + n * (k + 1) / parts});
    return out;
}

// Seven small internal siblings and the rest of the range in the last slot:
// the walk pushes seven entries per level, the worst case for the stack.
std::vector<LeafRange> comb_split(LeafRange r) {
    if (r.hi - r.lo <= 16) return balanced_split(r);
    std::vector<LeafRange> out;
    for (uint32_t k = 0; k < 7; ++k) out.push_back({r.lo + 2 * k, r.lo + 2 * k + 2});
    out.push_back({r.lo + 14, r.hi});
    return out;
}

template <class G>
struct Scene {
    std::vector<G> primitives;  // sorted order
    std::vector<float> soa;
    std::vector<BVH8Node> nodes;
    std::vector<LeafPointers> leaf_pointers;
    std::vector<TailorCoefficientsF16> leaf_coefficients;
    std::vector<AABB> leaf_boxes;
    uint32_t max_depth = 0;
    uint32_t worst_stack = 0;  // largest stack a walk that opens everything needs

    uint32_t leaf_count() const { return uint32_t((primitives.size() + 31) / 32); }

    // Bounds with the centre of mass (mean centroid) and the content radius.
    AABB bounds(LeafRange r) const {
        AABB box = primitives[32 * r.lo].get_aabb();
        Vec3 sum{0, 0, 0};
        const uint32_t end = std::min<uint32_t>(32 * r.hi, uint32_t(primitives.size()));
        for (uint32_t i = 32 * r.lo; i < end; ++i) {
            const AABB b = primitives[i].get_aabb();
            box.min = {std::min(box.min.x, b.min.x), std::min(box.min.y, b.min.y), std::min(box.min.z, b.min.z)};
            box.max = {std::max(box.max.x, b.max.x), std::max(box.max.y, b.max.y), std::max(box.max.z, b.max.z)};
            sum += primitives[i].centroid();
        }
        box.center_of_mass.set(sum * (1.0f / float(end - 32 * r.lo)), box.min, 1.0f / box.diagonal());
        float radius = 0.0f;
        for (uint32_t i = 32 * r.lo; i < end; ++i)
            radius = std::max(radius, primitives[i].max_distance_to(box.center()));
        box.center_of_mass.setMaxDistance(radius, box.diagonal().inv_length());
        return box;
    }

    TailorCoefficients moments(LeafRange r, const Vec3& centre) const {
        TailorCoefficients sum{};
        const uint32_t end = std::min<uint32_t>(32 * r.hi, uint32_t(primitives.size()));
        for (uint32_t i = 32 * r.lo; i < end; ++i) {
            Vec3 a;
            Mat3x3 m;
            Tensor3_compressed t;
            primitives[i].get_tailor_terms(centre, true, a, m, t);
            sum.zero_order += a;
            sum.first_order += m;
            sum.second_order += t;
        }
        return sum;
    }

    void build(Split split) {
        const uint32_t c = leaf_count();
        for (uint32_t j = 0; j < c; ++j) {
            const AABB box = bounds({j, j + 1});
            TailorCoefficientsF16 record;
            record = moments({j, j + 1}, box.center());
            record.center_of_mass = box.center_of_mass;
            leaf_coefficients.push_back(record);
            leaf_boxes.push_back(box);
        }
        if (c == 1) return;
        // Breadth first, so the internal children of a node are consecutive.
        std::vector<std::pair<LeafRange, uint32_t>> queue{{{0, c}, 1}};
        for (size_t m = 0; m < queue.size(); ++m) {
            const auto [range, depth] = queue[m];
            max_depth = std::max(max_depth, depth);
            BVH8Node node{};
            LeafPointers leaves;
            node.aabb = bounds(range);
            node.child_base = uint32_t(queue.size());
            const Vec3 inv_extent = 1.0f / node.aabb.diagonal();
            const std::vector<LeafRange> parts = split(range);
            for (uint32_t s = 0; s < 8; ++s) {
                leaves.leaf_index[s] = kInvalidIndex;
                if (s >= parts.size()) continue;
                node.child_aabbs[s].quantize_aabb(bounds(parts[s]), node.aabb.min, inv_extent);
                if (parts[s].hi - parts[s].lo == 1) {
                    node.setChildMeta(s, ChildType::Leaf);
                    leaves.leaf_index[s] = parts[s].lo;
                } else {
                    node.setChildMeta(s, ChildType::Internal);
                    queue.push_back({parts[s], depth + 1});
                }
            }
            const TailorCoefficients t = moments(range, node.aabb.center());
            node.tailor.set_tailor_coefficients(t.zero_order, t.first_order, t.second_order);
            nodes.push_back(node);
            leaf_pointers.push_back(leaves);
        }
        worst_stack = deepest_stack(0, 1);
    }

    // Stack size reached by a depth-first walk that opens every node, with
    // `size` entries on the stack just before node m is popped.
    uint32_t deepest_stack(uint32_t m, uint32_t size) const {
        uint32_t internal = 0;
        for (uint32_t s = 0; s < 8; ++s) internal += nodes[m].getChildMeta(s) == ChildType::Internal;
        uint32_t worst = size;
        // Children are popped last-pushed first.
        for (uint32_t k = internal; k-- > 0;)
            worst = std::max(worst, deepest_stack(nodes[m].child_base + k, size - 1 + k + 1));
        return worst;
    }

    Scene(std::vector<G> prims, Split split) : primitives(std::move(prims)) {
        const uint32_t n = uint32_t(primitives.size());
        soa.assign(size_t(G::num_components) * n, 0.0f);
        for (uint32_t i = 0; i < n; ++i) {
            float values[G::num_components];
            std::memcpy(values, &primitives[i], sizeof values);
            for (uint32_t k = 0; k < G::num_components; ++k) soa[size_t(k) * n + i] = values[k];
        }
        build(split);
    }

    HierarchyView<G> view() const {
        return {nodes.data(),
                leaf_pointers.data(),
                leaf_coefficients.data(),
                leaf_boxes.data(),
                SoAView<G>{soa.data(), primitives.size()},
                uint32_t(primitives.size()),
                uint32_t(nodes.size()),
                max_depth,
                1.0f,
                SceneParams{}};
    }

    template <class E = WindingNumber>
    ComputeWindingNumbersParams<G, E> params(const std::vector<Vec3>& queries, const std::vector<uint32_t>& order,
                                             float beta, float epsilon, typename E::Accumulator* out) const {
        return {
            view(), E{WindingNumber{1.0f / epsilon, 1.0f}}, queries.data(), order.data(), uint32_t(order.size()), out,
            beta};
    }

    // Runs the host walk (the single-leaf loop without nodes) over queries
    // taken in `order`.
    std::vector<float> compute(const std::vector<Vec3>& queries, const std::vector<uint32_t>& order, float beta,
                               float epsilon = 0.004f) const {
        std::vector<float> out(queries.size(), -12345.0f);
        const ComputeWindingNumbersParams<G, WindingNumber> p = params(queries, order, beta, epsilon, out.data());
        if (nodes.empty()) {
            HostTarget::for_each(p.query_count, nullptr, SingleLeafBody<HostTarget, G, WindingNumber>{p}, 256);
        } else {
            const QueryDrivers<HostTarget>::State<G> state(view());
            QueryDrivers<HostTarget>::walk(p, state, host_device, nullptr);
        }
        return out;
    }

    // The host's grid walk over the grid of the three coordinate vectors.
    std::vector<float> grid(const std::vector<float>& x, const std::vector<float>& y, const std::vector<float>& z,
                            float beta) const {
        std::vector<float> out(x.size() * y.size() * z.size(), -12345.0f);
        const std::vector<Vec3> no_queries;
        const std::vector<uint32_t> no_order;
        const ComputeWindingNumbersParams<G, WindingNumber> p = params(no_queries, no_order, beta, 0.004f, out.data());
        const GridAxes axes{{x.data(), y.data(), z.data()},
                            {uint32_t(x.size()), uint32_t(y.size()), uint32_t(z.size())}};
        const QueryDrivers<HostTarget>::State<G> state(view());
        QueryDrivers<HostTarget>::walk_grid(p, state, axes, out.data(), nullptr);
        return out;
    }

    std::vector<float> compute(const std::vector<Vec3>& queries, float beta) const {
        std::vector<uint32_t> order(queries.size());
        std::iota(order.begin(), order.end(), 0u);
        return compute(queries, order, beta, 0.004f);
    }

    double exact(const Vec3& q, float epsilon = 0.004f) const {
        double sum = 0.0;
        for (const G& g : primitives) sum += g.contributionToQuery(q, 1.0f / epsilon);
        return sum;
    }
};

std::vector<uint32_t> identity(size_t n) {
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    return order;
}

// --- tests ------------------------------------------------------------------

class TriangleSphere : public ::testing::Test {
protected:
    std::mt19937 rng{3};
    Scene<Triangle> scene{sphere_triangles(24, 48), balanced_split};
    // 200 queries: not a multiple of 32.
    std::vector<Vec3> queries = random_queries(200, 1.6f, rng);
};

TEST_F(TriangleSphere, HugeBetaIsExact) {
    ASSERT_GT(scene.nodes.size(), 8u);
    const std::vector<float> out = scene.compute(queries, kHugeBeta);
    for (size_t i = 0; i < queries.size(); ++i) EXPECT_NEAR(out[i], scene.exact(queries[i]), 2e-5) << i;
}

TEST_F(TriangleSphere, DefaultBetaIsCloseToExact) {
    const std::vector<float> out = scene.compute(queries, 2.3f);
    double worst = 0.0;
    for (size_t i = 0; i < queries.size(); ++i) worst = std::max(worst, std::fabs(out[i] - scene.exact(queries[i])));
    EXPECT_LT(worst, 5e-3);
    // Inside 1, outside 0.
    const float inside = scene.compute({{0.1f, -0.2f, 0.3f}}, 2.3f)[0];
    const float outside = scene.compute({{3.0f, 0.5f, 0.0f}}, 2.3f)[0];
    EXPECT_NEAR(inside, 1.0f, 5e-3);
    EXPECT_NEAR(outside, 0.0f, 5e-3);
}

TEST_F(TriangleSphere, ZeroBetaApproximatesTheWholeSceneByTheRoot) {
    const Vec3 q{5.0f, 1.0f, -2.0f};
    // The host evaluates the expansion of its own tree's root, in single
    // precision, in the compact form.
    const QueryDrivers<HostTarget>::State<Triangle> state(scene.view());
    const float root_only = compact_expansion(q, state.tree.nodes[0].centre, state.tree.moments[0].values, 1.0f);
    // Contraction into fused operations may differ between this test and the
    // library build; nothing else does. The sphere is closed, so the value is
    // what is left of terms of size 1/(4 pi |r|^2) = 2.7e-3 after they cancel:
    // the tolerance is measured against those.
    EXPECT_NEAR(scene.compute({q}, 0.0f)[0], root_only, 1e-6f * 2.7e-3f);
}

// The value of a query depends on neither its batch nor the query order.
TEST_F(TriangleSphere, ResultsDoNotDependOnBatching) {
    for (const float beta : {2.3f, 1.0f}) {
        SCOPED_TRACE(beta);
        const std::vector<float> together = scene.compute(queries, beta);
        std::vector<uint32_t> shuffled = identity(queries.size());
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        const std::vector<float> reordered = scene.compute(queries, shuffled, beta, 0.004f);
        for (size_t i = 0; i < queries.size(); ++i) {
            ASSERT_NE(together[i], -12345.0f) << "query " << i << " not written";
            EXPECT_EQ(reordered[i], together[i]) << i;
        }
        for (uint32_t i : {0u, 31u, 32u, 199u}) {
            const std::vector<float> alone = scene.compute(queries, {i}, beta, 0.004f);
            EXPECT_EQ(alone[i], together[i]) << i;
            EXPECT_EQ(std::count(alone.begin(), alone.end(), -12345.0f), long(queries.size()) - 1);
        }
    }
}

TEST_F(TriangleSphere, NanQueryStaysInItsOwnLane) {
    std::vector<Vec3> with_nan = queries;
    with_nan[5] = {std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f};
    const std::vector<float> clean = scene.compute(queries, 2.3f);
    const std::vector<float> dirty = scene.compute(with_nan, 2.3f);
    EXPECT_TRUE(std::isnan(dirty[5]));
    for (size_t i = 0; i < queries.size(); ++i)
        if (i != 5) EXPECT_EQ(dirty[i], clean[i]) << i;
}

// With a beta that accepts nothing the walk is exact; at beta 2 it stays close.
template <class G>
void expect_exact_and_close_at_beta_2(const Scene<G>& scene, const std::vector<Vec3>& queries) {
    const std::vector<float> exact = scene.compute(queries, kHugeBeta);
    const std::vector<float> approx = scene.compute(queries, 2.0f);
    for (size_t i = 0; i < queries.size(); ++i) {
        const double reference = scene.exact(queries[i]);
        EXPECT_NEAR(exact[i], reference, 1e-4 * (1.0 + std::fabs(reference))) << i;
        EXPECT_NEAR(approx[i], reference, 2e-2) << i;
    }
}

TEST(PointCloudTraversal, MatchesExactSumsWithAndWithoutApproximation) {
    std::mt19937 rng{11};
    const Scene<PointNormal> scene{sphere_points(3000, rng), balanced_split};
    const std::vector<Vec3> queries = random_queries(100, 1.6f, rng);
    expect_exact_and_close_at_beta_2(scene, queries);
}

// 32 primitives take the single-leaf path, 33 the walk over a node with two
// leaf clusters, the second holding one primitive.
TEST(SmallScenes, SingleLeafAndTwoLeafClusters) {
    const std::vector<Triangle> all = sphere_triangles(4, 6);  // 36 triangles
    ASSERT_GE(all.size(), 33u);
    std::mt19937 rng{5};
    const std::vector<Vec3> queries = random_queries(40, 1.5f, rng);
    for (size_t n : {32u, 33u}) {
        const Scene<Triangle> scene{std::vector<Triangle>(all.begin(), all.begin() + n), balanced_split};
        EXPECT_EQ(scene.nodes.size(), n == 32 ? 0u : 1u);
        const std::vector<float> out = scene.compute(queries, kHugeBeta);
        for (size_t i = 0; i < queries.size(); ++i) EXPECT_NEAR(out[i], scene.exact(queries[i]), 1e-6) << i;
        // Without nodes there is nothing to approximate.
        if (n == 32) EXPECT_EQ(scene.compute(queries, 0.0f), out);
    }
}

// A hierarchy whose walk needs more stack entries than the local stack holds.
TEST(DeepHierarchy, StackBeyondLocalCapacity) {
    std::mt19937 rng{9};
    const Scene<PointNormal> scene{sphere_points(32 * 240, rng), comb_split};
    ASSERT_GT(scene.worst_stack, 64u);
    ASSERT_LE(scene.worst_stack, 1 + 7 * scene.max_depth);
    const std::vector<Vec3> queries = random_queries(70, 1.6f, rng);
    expect_exact_and_close_at_beta_2(scene, queries);
}

// The same through the real build: points at geometrically shrinking scales
// make a lopsided hierarchy whose stack bound exceeds the local stack.
TEST(DeepHierarchy, BuiltFromNestedClusters) {
    std::mt19937 rng{4};
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> points, normals;
    for (int level = 0; level < 20; ++level) {
        const float scale = std::ldexp(1.0f, -level);
        for (int i = 0; i < 300; ++i) {
            points.insert(points.end(), {scale * u(rng), scale * u(rng), scale * u(rng)});
            normals.insert(normals.end(), {u(rng) - 0.5f, u(rng) - 0.5f, u(rng) - 0.5f});
        }
    }
    const auto backend =
        KelvorBackend<PointNormal>::CreateFromPoints(points.data(), normals.data(), points.size() / 3, host_device);
    ASSERT_GT(walk::stack_bound(backend->hierarchy().max_depth), 64u);
    std::vector<float> queries;
    for (int i = 0; i < 40; ++i) {
        const float scale = std::ldexp(1.0f, -(i % 20));
        queries.insert(queries.end(), {scale * u(rng), scale * u(rng), 1.5f * scale * u(rng)});
    }
    const uint64_t count = queries.size() / 3;
    const DeviceBuffer<float> walked = backend->compute(queries.data(), count, QueryOptions{kHugeBeta}, 0);
    const DeviceBuffer<float> exact = backend->brute_force(queries.data(), count, QueryOptions{}, 0);
    for (uint64_t i = 0; i < count; ++i)
        EXPECT_NEAR(walked.get()[i], exact.get()[i], 1e-4 * (1.0 + std::fabs(exact.get()[i]))) << i;
}

// The GPU's warp walk, run on the host target, over the queries taken in
// `order` (all of them in their own order by default).
template <class G>
std::vector<float> warp_walk(const Scene<G>& scene, const std::vector<Vec3>& queries, float beta,
                             std::vector<uint32_t> order = {}) {
    std::vector<float> out(queries.size(), -12345.0f);
    if (order.empty()) order = identity(queries.size());
    uint64_t counter = 0;
    const WarpWalkBody<HostTarget, G, WindingNumber> body{
        scene.params(queries, order, beta, 0.004f, out.data()), &counter, {}};
    HostTarget::persistent_warps<warp_walk_detail::WarpScratch>(nullptr, body, 128);
    return out;
}

// The host walk and the warp walk sum the same terms where nothing is
// approximated, in another order (to the rounding of the sums), and stay
// within the expansions' error of each other at the default beta.
TEST(HostWalk, AgreesWithTheWarpWalk) {
    std::mt19937 rng{17};
    const Scene<Triangle> triangles{sphere_triangles(24, 48), balanced_split};
    const Scene<PointNormal> points{sphere_points(3000, rng), balanced_split};
    const std::vector<Vec3> queries = random_queries(150, 1.3f, rng);
    const auto expect_close = [&](const std::vector<float>& host, const std::vector<float>& warp, double tolerance) {
        for (size_t i = 0; i < queries.size(); ++i) EXPECT_NEAR(host[i], warp[i], tolerance) << i;
    };
    expect_close(triangles.compute(queries, kHugeBeta), warp_walk(triangles, queries, kHugeBeta), 1e-5);
    expect_close(points.compute(queries, kHugeBeta), warp_walk(points, queries, kHugeBeta), 1e-5);
    expect_close(triangles.compute(queries, 2.3f), warp_walk(triangles, queries, 2.3f), 2e-3);
}

// A cloud denser than epsilon: two piles of 32 coincident points 0.02 apart.
// Their leaves and node pass the radius tests well within the smoothing
// radius 2 epsilon, where the smoothed sum is not the plain dipoles'
// expansion (here by a factor of about 100). Every walk must sum them
// exactly there.
TEST(PointCloudTraversal, CloudsDenserThanEpsilonAreNotExpandedWithinTheSmoothingRadius) {
    std::vector<PointNormal> piles(64, PointNormal{{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1e-5f}});
    for (uint32_t i = 32; i < 64; ++i) piles[i].position.x = 0.02f;
    const Scene<PointNormal> scene{piles, balanced_split};
    const std::vector<Vec3> queries = {
        {0.0f, 0.0f, 0.001f}, {0.0f, 0.002f, 0.0f}, {0.02f, 0.0f, -0.005f}, {0.01f, 0.0f, 0.0f}};
    const std::vector<float> warp = warp_walk(scene, queries, 2.0f);
    const std::vector<float> host = scene.compute(queries, 2.0f);
    for (size_t i = 0; i < queries.size(); ++i) {
        const double reference = scene.exact(queries[i]);
        const double tolerance = 1e-4 * (1.0 + std::fabs(reference));
        EXPECT_NEAR(warp[i], reference, tolerance) << i;
        EXPECT_NEAR(host[i], reference, tolerance) << i;
    }
}

// Each lane writes its own query's result wherever that query lies in the
// order, and the value does not depend on the batch the query falls in.
TEST(WarpWalk, ResultsLandAtTheirQueryWhateverTheOrder) {
    std::mt19937 rng{29};
    const Scene<Triangle> scene{sphere_triangles(24, 48), balanced_split};
    const std::vector<Vec3> queries = random_queries(150, 1.3f, rng);
    const std::vector<float> together = warp_walk(scene, queries, 2.3f);
    std::vector<uint32_t> shuffled = identity(queries.size());
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    const std::vector<float> reordered = warp_walk(scene, queries, 2.3f, shuffled);
    for (size_t i = 0; i < queries.size(); ++i) {
        ASSERT_NE(together[i], -12345.0f) << "query " << i << " not written";
        EXPECT_EQ(reordered[i], together[i]) << i;
    }
    const std::vector<float> some = warp_walk(scene, queries, 2.3f, {149, 31, 0, 32});
    for (size_t i = 0; i < queries.size(); ++i) {
        const bool taken = i == 0 || i == 31 || i == 32 || i == 149;
        EXPECT_EQ(some[i], taken ? together[i] : -12345.0f) << i;
    }
}

// An evaluator with a Vec3 accumulator: the winding number's terms in three
// scaled copies (w, 2 w, -w). Scaling by 2 and negating are exact, so every
// driver must give per component exactly the float evaluator's bits, scaled:
// the walks and sums treat an accumulator component by component.
struct ScaledCopies {
    using Accumulator = Vec3;
    static constexpr uint32_t kComponents = 3;
    WindingNumber w;
    float inverse_epsilon = w.inverse_epsilon;
    float moment_scale = w.moment_scale;
    // Copies of the winding number are accepted as it is.
    template <class G>
    static constexpr float kHostBetaFactor = WindingNumber::kHostBetaFactor<G>;

    static float& component(Vec3& a, uint32_t c) { return c == 0 ? a.x : (c == 1 ? a.y : a.z); }
    static Vec3 spread(float v) { return {v, 2.0f * v, -v}; }

    template <class G>
    Vec3 exact(const G& p, const Vec3& q) const {
        return spread(w.exact(p, q));
    }
    template <class G>
    bool may_be_smoothed(const G& p, const Vec3& q) const {
        return w.may_be_smoothed(p, q);
    }
    template <class G>
    Vec3 exact_unsmoothed(const G& p, const Vec3& q) const {
        return spread(w.exact_unsmoothed(p, q));
    }
    Vec3 far_field(const Vec3& q, const Vec3& c, const Vec3_f16& a, const Mat3x3_f16& m,
                   const Tensor3_f16_compressed& t) const {
        return spread(w.far_field(q, c, a, m, t));
    }
};

// The host walk's term from compact moments, found by argument-dependent lookup.
Vec3 compact_term(const ScaledCopies& e, const Vec3& r, float u, const float* k) {
    return ScaledCopies::spread(host::compact_term(e.w, r, u, k));
}

// Within a few float roundings: the two evaluators' instantiations of a walk
// are compiled apart, and the vectorised host walk may fuse their
// multiply-adds and order their sums differently.
void expect_scaled_copies(const std::vector<float>& single, const std::vector<Vec3>& triple) {
    ASSERT_EQ(single.size(), triple.size());
    for (size_t i = 0; i < single.size(); ++i) {
        const float tolerance = 2e-6f * (1.0f + std::fabs(single[i]));
        EXPECT_NEAR(triple[i].x, single[i], tolerance) << i;
        EXPECT_NEAR(triple[i].y, 2.0f * single[i], 2.0f * tolerance) << i;
        EXPECT_NEAR(triple[i].z, -single[i], tolerance) << i;
    }
}

TEST(Evaluators, AVec3AccumulatorRunsThroughEveryDriverComponentByComponent) {
    std::mt19937 rng{23};
    const Scene<PointNormal> scene{sphere_points(3000, rng), balanced_split};
    const std::vector<Vec3> queries = random_queries(100, 1.3f, rng);
    const std::vector<uint32_t> order = identity(queries.size());
    const QueryDrivers<HostTarget>::State<PointNormal> state(scene.view());
    for (float beta : {2.0f, kHugeBeta}) {
        // The host walk.
        std::vector<Vec3> triple(queries.size());
        QueryDrivers<HostTarget>::walk(scene.params<ScaledCopies>(queries, order, beta, 0.004f, triple.data()), state,
                                       host_device, nullptr);
        expect_scaled_copies(scene.compute(queries, order, beta, 0.004f), triple);
        // The warp walk on the host target.
        std::vector<Vec3> warp_triple(queries.size());
        uint64_t counter = 0;
        const WarpWalkBody<HostTarget, PointNormal, ScaledCopies> body{
            scene.params<ScaledCopies>(queries, order, beta, 0.004f, warp_triple.data()), &counter, {}};
        HostTarget::persistent_warps<warp_walk_detail::WarpScratch>(nullptr, body, 128);
        expect_scaled_copies(warp_walk(scene, queries, beta), warp_triple);
    }
    // The exact sums.
    const SoAView<PointNormal> geometry{scene.soa.data(), scene.primitives.size()};
    const auto exact = [&](auto evaluator, auto* out) {
        QueryDrivers<HostTarget>::brute_force(
            BruteForceParams<PointNormal, decltype(evaluator)>{
                evaluator, queries.data(), geometry, uint32_t(queries.size()), uint32_t(scene.primitives.size()), out},
            nullptr);
    };
    std::vector<float> single(queries.size());
    std::vector<Vec3> triple(queries.size());
    const WindingNumber w{1.0f / 0.004f, 1.0f};
    exact(w, single.data());
    exact(ScaledCopies{w}, triple.data());
    expect_scaled_copies(single, triple);
}

// A leaf of one point has a box without extent, whose 8-bit child box may sit
// half a step off the point. With a beta that should accept nothing both
// walks must give the exact sum; at the default they stay close to it.
TEST(HostWalk, LeafWithoutExtentFollowsBetaInBothWalks) {
    std::mt19937 rng{21};
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<PointNormal> cloud;
    for (int i = 0; i < 33; ++i) cloud.push_back({{u(rng), u(rng), u(rng)}, Vec3{u(rng), u(rng), u(rng)} * 0.05f});
    const Scene<PointNormal> scene{cloud, balanced_split};
    ASSERT_EQ(scene.leaf_count(), 2u);
    const std::vector<Vec3> queries = random_queries(300, 1.5f, rng);
    for (const std::vector<float>& walked : {scene.compute(queries, 1e4f), warp_walk(scene, queries, 1e4f)}) {
        for (size_t i = 0; i < queries.size(); ++i) {
            const double exact = scene.exact(queries[i], 0.004f);
            EXPECT_NEAR(walked[i], exact, 1e-5 * (1.0 + std::fabs(exact))) << i;
        }
    }
}

// The GPU's tiled brute force, run on the host target, against the host's own
// brute force: the same pairs in the same order with the same Kahan steps, so
// they differ at most by how this test's build rounds the contributions (as
// above). Neither count is a multiple of the block of 256.
template <class G>
void expect_tiled_brute_force_matches_host(const Scene<G>& scene, const std::vector<Vec3>& queries) {
    const HierarchyView<G> h = scene.view();
    std::vector<float> host(queries.size(), -1.0f), tiled(queries.size(), -2.0f);
    const auto params = [&](float* out) {
        return BruteForceParams<G, WindingNumber>{WindingNumber{1.0f / 0.004f, 1.0f}, queries.data(),    h.geometry,
                                                  uint32_t(queries.size()),           h.primitive_count, out};
    };
    host::brute_force(params(host.data()));
    tiled_brute_force<HostTarget>(params(tiled.data()), nullptr);
    for (size_t i = 0; i < queries.size(); ++i) EXPECT_NEAR(tiled[i], host[i], 2e-6) << i;
}

TEST(TiledBruteForce, SameSumsAsTheHostBruteForce) {
    std::mt19937 rng{23};
    const std::vector<Vec3> queries = random_queries(300, 1.3f, rng);
    expect_tiled_brute_force_matches_host(Scene<Triangle>{sphere_triangles(12, 24), balanced_split}, queries);
    expect_tiled_brute_force_matches_host(Scene<PointNormal>{sphere_points(1000, rng), balanced_split}, queries);
}

// A beta that accepts nothing gives the warp walk's exact sums (summed in
// another order), and the default beta stays close to the exact sum, near
// the surface too, closer as beta grows. The point cloud's last host leaf
// holds one point.
TEST(HostWalk, ExactWhereNothingIsFarAndCloseToExactElsewhere) {
    std::mt19937 rng{23};
    const Scene<Triangle> triangles{sphere_triangles(24, 48), balanced_split};
    const Scene<PointNormal> points{sphere_points(3001, rng), balanced_split};
    std::vector<Vec3> queries = random_queries(150, 1.3f, rng);
    for (const Vec3& d : random_queries(100, 1.0f, rng)) queries.push_back(d * ((1.0f + 2e-3f) / d.length()));
    const auto check = [&](const auto& scene, float default_beta) {
        SCOPED_TRACE(default_beta);
        const std::vector<float> exact = scene.compute(queries, kHugeBeta);
        const std::vector<float> warp = warp_walk(scene, queries, kHugeBeta);
        const std::vector<float> approx = scene.compute(queries, default_beta);
        const std::vector<float> finer = scene.compute(queries, 8.0f);
        double worst = 0.0, worst_finer = 0.0;
        for (size_t i = 0; i < queries.size(); ++i) {
            EXPECT_NEAR(exact[i], warp[i], 1e-5 * (1.0 + std::fabs(warp[i]))) << i;
            const double reference = scene.exact(queries[i]);
            worst = std::max(worst, std::fabs(approx[i] - reference));
            worst_finer = std::max(worst_finer, std::fabs(finer[i] - reference));
        }
        EXPECT_LT(worst, 5e-3);
        EXPECT_LT(worst_finer, std::max(worst / 4.0, 1e-5));
    };
    check(triangles, 2.3f);
    check(points, 2.0f);
}

std::vector<float> evenly_spaced(float low, float high, uint32_t count) {
    std::vector<float> v(count);
    for (uint32_t i = 0; i < count; ++i) v[i] = low + (high - low) * float(i) / float(count - 1);
    return v;
}

// A grid's blocks interpolate the far field they share: the values differ
// from compute's at the same points, but stay as close to the exact sums,
// and a slab of whole blocks gives the grid's own bits.
TEST(HostGridWalk, AsCloseToExactAsComputeAndTheSameInSlabs) {
    std::mt19937 rng{29};
    const Scene<Triangle> triangles{sphere_triangles(24, 48), balanced_split};
    const Scene<PointNormal> points{sphere_points(3001, rng), balanced_split};
    const std::vector<float> x = evenly_spaced(-1.4f, 1.4f, 50), y = evenly_spaced(-1.3f, 1.35f, 45),
                             z = evenly_spaced(-1.25f, 1.3f, 47);
    std::vector<Vec3> grid_points;
    for (const float a : x)
        for (const float b : y)
            for (const float c : z) grid_points.push_back({a, b, c});
    const auto check = [&](const auto& scene, float beta) {
        SCOPED_TRACE(beta);
        const std::vector<float> values = scene.grid(x, y, z, beta);
        const std::vector<float> pointwise = scene.compute(grid_points, beta);
        double grid_worst = 0.0, compute_worst = 0.0;
        for (size_t i = 0; i < grid_points.size(); i += 41) {
            const double exact = scene.exact(grid_points[i]);
            grid_worst = std::max(grid_worst, std::fabs(values[i] - exact));
            compute_worst = std::max(compute_worst, std::fabs(pointwise[i] - exact));
        }
        EXPECT_LE(grid_worst, 1.1 * compute_worst + 1e-5);
        size_t interpolated = 0;
        for (size_t i = 0; i < values.size(); ++i) interpolated += values[i] != pointwise[i];
        EXPECT_GT(interpolated, 0u);
        const std::vector<float> slab_x(x.begin() + 8, x.begin() + 32);
        const std::vector<float> slab = scene.grid(slab_x, y, z, beta);
        const size_t plane = y.size() * z.size();
        for (size_t i = 0; i < slab.size(); ++i) ASSERT_EQ(slab[i], values[8 * plane + i]) << i;
    };
    check(triangles, 2.3f);
    check(points, 2.0f);
}

TEST(HostWalk, BallotSetsTheBitOfEveryFlaggedLane) {
    std::mt19937 rng{3};
    for (const uint32_t expected : {0u, 1u, 0x80000000u, 0xFFFFFFFFu, 0x00010000u, uint32_t(rng()), uint32_t(rng())}) {
        int32_t flags[32];
        for (uint32_t lane = 0; lane < 32; ++lane) flags[lane] = int32_t((expected >> lane) & 1u);
        EXPECT_EQ(host::ballot(flags), expected);
    }
}

TEST(EmptyQuerySet, WritesNothing) {
    const Scene<Triangle> scene{sphere_triangles(6, 8), balanced_split};
    EXPECT_TRUE(scene.compute({}, 2.3f).empty());
}

}  // namespace
}  // namespace kelvor
