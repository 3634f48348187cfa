// The host device's own tree: its shape, its spheres, its moments and its
// acceptance test, and the compact form of the expansion it stores.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

#include "expansions.hpp"
#include "geometry.hpp"
#include "kernels/host/batch.hpp"
#include "kernels/host/exact_leaf.hpp"
#include "kernels/host/tree.hpp"
#include "kernels/host/tree_walk.hpp"
#include "kernels/queries/expansion_gradient.hpp"
#include "kernels/queries/moment_frame.hpp"
#include "tailor_coefficients.hpp"

namespace kelvor {
namespace {

// n random triangles in structure-of-arrays order, near neighbours in
// memory as after a Morton sort (a random walk).
std::vector<float> random_walk_soup(uint32_t n, std::mt19937& rng) {
    std::uniform_real_distribution<float> step(-0.02f, 0.02f);
    std::vector<float> soa(9 * size_t(n));
    Vec3 at{0, 0, 0};
    for (uint32_t i = 0; i < n; ++i) {
        at = at + Vec3{step(rng), step(rng), step(rng)};
        for (uint32_t v = 0; v < 3; ++v) {
            const Vec3 p = at + Vec3{step(rng), step(rng), step(rng)};
            soa[(3 * v + 0) * size_t(n) + i] = p.x;
            soa[(3 * v + 1) * size_t(n) + i] = p.y;
            soa[(3 * v + 2) * size_t(n) + i] = p.z;
        }
    }
    return soa;
}

// The places [first, end) below each node, found by walking the tree.
struct Ranges {
    std::vector<uint32_t> first, end;
};

Ranges ranges_of(const host::Tree& tree) {
    Ranges r{std::vector<uint32_t>(tree.nodes.size()), std::vector<uint32_t>(tree.nodes.size())};
    for (size_t i = tree.nodes.size(); i-- > 0;) {
        const host::Tree::Node& node = tree.nodes[i];
        if (node.is_leaf()) {
            r.first[i] = node.first;
            r.end[i] = node.first + node.count;
        } else {
            r.first[i] = r.first[i + 1];
            r.end[i] = r.end[node.second];
        }
    }
    return r;
}

// 1003 triangles: every leaf full but the last (three). The leaves cover the
// order left to right, the order is a permutation, and every node's sphere
// holds every vertex below it.
TEST(HostTree, PartitionsThePrimitivesAndItsSpheresHoldThem) {
    std::mt19937 rng{5};
    const uint32_t n = 1003;
    const std::vector<float> soa = random_walk_soup(n, rng);
    const SoAView<Triangle> view{soa.data(), n};
    const host::Tree tree = host::Tree::build<Triangle>(view, n, 1.0f);
    const uint32_t leaf_count = (n + host::Tree::kLeafSize - 1) / host::Tree::kLeafSize;
    ASSERT_EQ(n % host::Tree::kLeafSize, 3u);
    ASSERT_EQ(tree.nodes.size(), 2u * leaf_count - 1u);
    std::vector<uint32_t> sorted(tree.order.begin(), tree.order.end());
    std::sort(sorted.begin(), sorted.end());
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(sorted[i], i);

    const Ranges ranges = ranges_of(tree);
    uint32_t next = 0, leaves = 0;
    for (size_t i = 0; i < tree.nodes.size(); ++i) {
        const host::Tree::Node& node = tree.nodes[i];
        if (node.is_leaf()) {
            EXPECT_EQ(node.first, next) << i;  // depth first, left to right
            EXPECT_LE(node.count, host::Tree::kLeafSize);
            EXPECT_TRUE(node.count == host::Tree::kLeafSize || node.first + node.count == n) << i;
            next += node.count;
            ++leaves;
        } else {
            EXPECT_GT(node.second, i + 1);
            EXPECT_EQ(ranges.end[i + 1], ranges.first[node.second]) << i;
        }
        for (uint32_t k = ranges.first[i]; k < ranges.end[i]; ++k) {
            const Triangle t = Triangle::load(view, tree.order[k], n);
            for (const Vec3& v : {t.p0, t.p1, t.p2}) ASSERT_LE((v - node.centre).length(), node.radius) << i;
        }
    }
    EXPECT_EQ(next, n);
    EXPECT_EQ(leaves, leaf_count);
    EXPECT_EQ(ranges.first[0], 0u);
    EXPECT_EQ(ranges.end[0], n);
}

// Every inner node splits at the median of its centroids on the longest
// axis of their bounds (ties by index), and every leaf keeps its primitives
// in the sorted order: over enough triangles that the large nodes narrow
// their selection by bins first, with distinct centroids and with many that
// coincide (whole bins of equal keys).
TEST(HostTree, SplitsAtTheMedianOfTheLongestAxis) {
    for (const bool coincide : {false, true}) {
        SCOPED_TRACE(coincide ? "coinciding centroids" : "distinct centroids");
        std::mt19937 rng{11};
        const uint32_t n = 20011;
        std::vector<float> soa = random_walk_soup(n, rng);
        // Snapping every coordinate to a coarse lattice makes whole groups of
        // triangles identical.
        if (coincide)
            for (float& v : soa) v = std::round(v * 4.0f) / 4.0f;
        const SoAView<Triangle> view{soa.data(), n};
        const host::Tree tree = host::Tree::build<Triangle>(view, n, 1.0f);
        const Ranges ranges = ranges_of(tree);
        const auto centroid = [&](uint32_t place) { return Triangle::load(view, tree.order[place], n).centroid(); };
        for (size_t i = 0; i < tree.nodes.size(); ++i) {
            const host::Tree::Node& node = tree.nodes[i];
            if (node.is_leaf()) {
                for (uint32_t k = node.first + 1; k < node.first + node.count; ++k)
                    ASSERT_LT(tree.order[k - 1], tree.order[k]) << i;
                continue;
            }
            float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
            for (uint32_t k = ranges.first[i]; k < ranges.end[i]; ++k) {
                const Vec3 c = centroid(k);
                for (int a = 0; a < 3; ++a) {
                    lo[a] = std::min(lo[a], c[a]);
                    hi[a] = std::max(hi[a], c[a]);
                }
            }
            const float ex = hi[0] - lo[0], ey = hi[1] - lo[1], ez = hi[2] - lo[2];
            const int axis = ex >= ey && ex >= ez ? 0 : ey >= ez ? 1 : 2;
            // The largest (key, index) of the first child below the smallest of the second.
            const auto key = [&](uint32_t k) { return std::pair{centroid(k)[axis], tree.order[k]}; };
            std::pair<float, uint32_t> first_max{-INFINITY, 0}, second_min{INFINITY, 0};
            for (uint32_t k = ranges.first[i + 1]; k < ranges.end[i + 1]; ++k) first_max = std::max(first_max, key(k));
            for (uint32_t k = ranges.first[node.second]; k < ranges.end[node.second]; ++k)
                second_min = std::min(second_min, key(k));
            ASSERT_LT(first_max, second_min) << "node " << i;
        }
    }
}

// Every node's moments are the sum of its primitives' moments about its
// centre, in the moment frame (summed here in double, straight from the
// primitives), and its expansion seen from five radii away is close to the
// exact sum of its primitives, in any moment frame.
TEST(HostTree, MomentsAreTheSumsBelowEachNode) {
    std::mt19937 rng{9};
    const uint32_t n = 301;
    const std::vector<float> soa = random_walk_soup(n, rng);
    const SoAView<Triangle> view{soa.data(), n};
    std::normal_distribution<float> g;
    for (float moment_scale : {1.0f, 64.0f, 1.0f / 64.0f}) {
        SCOPED_TRACE(moment_scale);
        const host::Tree tree = host::Tree::build<Triangle>(view, n, moment_scale);
        const Ranges ranges = ranges_of(tree);
        for (size_t i = 0; i < tree.nodes.size(); ++i) {
            const host::Tree::Node& node = tree.nodes[i];
            double fields[moment_layout::kCount] = {}, size[moment_layout::kCount] = {};
            Vec3 direction{g(rng), g(rng), g(rng)};
            const Vec3 q = node.centre + direction * (5.0f * node.radius / direction.length());
            double exact = 0.0, scale = 0.0;
            for (uint32_t k = ranges.first[i]; k < ranges.end[i]; ++k) {
                const Triangle t = Triangle::load(view, tree.order[k], n);
                TailorCoefficients terms;
                t.get_tailor_terms(node.centre, true, terms.zero_order, terms.first_order, terms.second_order);
                const TailorCoefficients framed = rescale_lengths(terms, moment_scale);
                for (uint32_t f = 0; f < moment_layout::kCount; ++f) {
                    fields[f] += framed.field(f);
                    size[f] += std::fabs(framed.field(f));
                }
                const float c = t.contributionToQuery(q, 0.0f);
                exact += c;
                scale += std::fabs(c);
            }
            double compact[host::compact_moments::kCount], compact_size[host::compact_moments::kCount];
            host::compact_moments::from_moments(fields, compact);
            host::compact_moments::from_moments(size, compact_size);
            for (uint32_t k = 0; k < host::compact_moments::kCount; ++k)
                ASSERT_NEAR(tree.moments[i].values[k], compact[k], 1e-5 * 4.0 * compact_size[k] + 1e-30)
                    << i << " " << k;
            EXPECT_NEAR(compact_expansion(q, node.centre, tree.moments[i].values, moment_scale), exact, 2e-2 * scale)
                << i;
        }
    }
}

// New normals at the same positions: the refit gives the moments of a tree
// built afresh, to the bit.
TEST(HostTree, RefitGivesTheMomentsOfAFreshBuild) {
    std::mt19937 rng{11};
    std::normal_distribution<float> g;
    const uint32_t n = 777;
    std::vector<float> soa(6 * size_t(n));
    for (float& v : soa) v = g(rng);
    const SoAView<PointNormal> view{soa.data(), n};
    host::Tree tree = host::Tree::build<PointNormal>(view, n, 0.5f);
    for (size_t k = 3 * size_t(n); k < soa.size(); ++k) soa[k] = g(rng);  // the normals
    tree.refit_moments<PointNormal>(view, n, 0.5f);
    const host::Tree fresh = host::Tree::build<PointNormal>(view, n, 0.5f);
    ASSERT_EQ(tree.nodes.size(), fresh.nodes.size());
    for (size_t i = 0; i < tree.nodes.size(); ++i)
        for (uint32_t k = 0; k < host::compact_moments::kCount; ++k)
            ASSERT_EQ(tree.moments[i].values[k], fresh.moments[i].values[k]) << i << " " << k;
}

// A node of points far smaller than epsilon passes the radius test from
// close by, but the expansion is that of plain dipoles: within the smoothing
// radius 2 epsilon of its sphere the node is not far, whatever beta.
TEST(HostTree, PointNodesAreNotExpandedWithinTheSmoothingRadius) {
    const float epsilon = 0.004f, beta2 = 2.0f * 2.0f, radius = 1e-5f;
    host::Tree::Node node{};
    node.centre = {0.0f, 0.0f, 0.0f};
    node.radius = radius;
    node.radius2 = radius * radius;
    for (const auto& [gap, far] : {std::pair{0.5f, false}, {1.9f, false}, {2.1f, true}, {10.0f, true}}) {
        const Vec3 q{radius + gap * epsilon, 0.0f, 0.0f};
        EXPECT_EQ(host::tree_walk_detail::node_is_far<PointNormal>(q, node, beta2, 1.0f / epsilon), far) << gap;
        EXPECT_TRUE(host::tree_walk_detail::node_is_far<Triangle>(q, node, beta2, 1.0f / epsilon)) << gap;
    }
}

// The compact form is the 30-value expansion with its sums regrouped.
TEST(CompactMoments, SameValueAsTheFullExpansion) {
    std::mt19937 rng{3};
    std::normal_distribution<float> g;
    for (int trial = 0; trial < 200; ++trial) {
        double values[30], compact[host::compact_moments::kCount], total = 0.0;
        for (int k = 0; k < 30; ++k) total += std::fabs(values[k] = g(rng));
        host::compact_moments::from_moments(values, compact);
        float compact_float[host::compact_moments::kCount];
        for (uint32_t k = 0; k < host::compact_moments::kCount; ++k) compact_float[k] = float(compact[k]);
        const Vec3 q{g(rng) * 3.0f, g(rng) * 3.0f, g(rng) * 3.0f};
        const Vec3 centre{g(rng), g(rng), g(rng)};
        const float reference = multipole::expansion<RealArith<double>>(
            q, centre, values, values + moment_layout::kFirstOrder, values + moment_layout::kSecondOrder, 1.0f);
        // Bound on the terms' size: every moment times at most 15 over |r|^2 .. |r|^4.
        const double u = 1.0 / (centre - q).length();
        const double size = 15.0 * total * std::max(u * u, u * u * u * u) * kInv4Pi;
        EXPECT_NEAR(compact_expansion(q, centre, compact_float, 1.0f), reference, 1e-6 * size) << trial;
    }
}

// The host walk's gradient reads the compact form: its derivative must be the
// derivative of the 30-value expansion that the GPU walk differentiates.
TEST(CompactMoments, SameGradientAsTheFullExpansion) {
    std::mt19937 rng{4};
    std::normal_distribution<float> g;
    for (int trial = 0; trial < 200; ++trial) {
        double values[30], compact[host::compact_moments::kCount], total = 0.0;
        float values_float[30];
        for (int k = 0; k < 30; ++k) total += std::fabs(values_float[k] = float(values[k] = g(rng)));
        host::compact_moments::from_moments(values, compact);
        float compact_float[host::compact_moments::kCount];
        for (uint32_t k = 0; k < host::compact_moments::kCount; ++k) compact_float[k] = float(compact[k]);
        const Vec3 q{g(rng) * 3.0f, g(rng) * 3.0f, g(rng) * 3.0f};
        const Vec3 centre{g(rng), g(rng), g(rng)};
        const float scale = trial % 2 ? 1.0f : 0.25f;
        const Vec3 full = node_approximation_gradient(q, centre, values_float, scale);
        const Vec3 got = compact_expansion_gradient(q, centre, compact_float, scale);
        // Bound on the terms' size: every moment times at most 105 over |r|^3 .. |r|^5.
        const double u = 1.0 / ((centre - q) * scale).length();
        const double size = 105.0 * total * scale * std::max(u * u * u, u * u * u * u * u) * kInv4Pi;
        EXPECT_NEAR(got.x, full.x, 1e-6 * size) << trial;
        EXPECT_NEAR(got.y, full.y, 1e-6 * size) << trial;
        EXPECT_NEAR(got.z, full.z, 1e-6 * size) << trial;
    }
}

// Each lane of the mask gets its own query's term once, the other lanes
// nothing, whether the lanes are evaluated where they lie or packed first.
template <class Accumulator>
Accumulator filled(float v) {
    if constexpr (std::is_same_v<Accumulator, float>) {
        return v;
    } else {
        return Vec3{v, 2.0f * v, -v};
    }
}

template <class E>
void check_lanes_get_their_own_terms() {
    using Accumulator = typename E::Accumulator;
    const auto term = [](float x, float y, float z) { return filled<Accumulator>(x * 1000.0f + y * 10.0f + z); };
    for (const host::Lanes lanes :
         {~host::Lanes(0), host::Lanes(1) << 37, host::Lanes(0xFFFF), host::Lanes(0x10001),
          host::Lanes(0x5555555555555555), (host::Lanes(1) << 63) | 1u, host::Lanes(0x1FFFF) << 20}) {
        host::Batch<E> batch;
        for (uint32_t l = 0; l < host::kBatch; ++l) {
            batch.qx[l] = float(l), batch.qy[l] = float(l % 7), batch.qz[l] = float(l % 3);
            batch.sum[l] = filled<Accumulator>(0.5f);
        }
        host::add_to_lanes(batch, lanes, [&](const float* x, const float* y, const float* z, Accumulator* out) {
            for (uint32_t l = 0; l < host::kChunk; ++l) out[l] = term(x[l], y[l], z[l]);
        });
        for (uint32_t l = 0; l < host::kBatch; ++l) {
            Accumulator expected = filled<Accumulator>(0.5f);
            if ((lanes >> l) & 1u) expected += term(batch.qx[l], batch.qy[l], batch.qz[l]);
            for (uint32_t c = 0; c < E::kComponents; ++c)
                EXPECT_EQ(E::component(batch.sum[l], c), E::component(expected, c))
                    << std::hex << lanes << std::dec << " lane " << l;
        }
    }
}

TEST(HostBatch, EachLaneGetsItsOwnTermWhateverTheMask) {
    check_lanes_get_their_own_terms<WindingNumber>();
    check_lanes_get_their_own_terms<QueryGradient>();
}

// A point leaf's sum at 64 queries (some on a point, some within the
// smoothing reach, most beyond) against the exact kernel pair by pair, and
// each lane's value the same when it asks alone.
TEST(HostExactLeaf, PointValuesAreTheExactSumsWhateverSharesTheChunk) {
    std::mt19937 rng{8};
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const uint32_t n = host::Tree::kLeafSize;
    std::vector<float> soa(6 * n);
    for (float& v : soa) v = u(rng) * 0.1f;
    const SoAView<PointNormal> view{soa.data(), n};
    const host::Tree tree = host::Tree::build<PointNormal>(view, n, 1.0f);
    ASSERT_TRUE(tree.nodes[0].is_leaf());
    const WindingNumber evaluator{1.0f / 0.004f, 1.0f};
    const host::ExactLeaf<PointNormal, WindingNumber> leaf(view, n, tree, evaluator);
    host::Batch<WindingNumber> batch;
    for (uint32_t l = 0; l < host::kBatch; ++l) {
        const PointNormal p = PointNormal::load(view, l % n, n);
        const float reach = l < 8 ? 0.0f : l < 24 ? 0.004f : 0.3f;  // on a point, within 2 epsilon, beyond
        const Vec3 q = p.position + Vec3{u(rng), u(rng), u(rng)} * reach;
        batch.qx[l] = q.x, batch.qy[l] = q.y, batch.qz[l] = q.z, batch.sum[l] = 0.0f;
    }
    host::Batch<WindingNumber> alone = batch;
    leaf.add(host::LeafRequest{tree.nodes[0], ~host::Lanes(0)}, batch);
    for (uint32_t l = 0; l < host::kBatch; ++l) {
        const Vec3 q{batch.qx[l], batch.qy[l], batch.qz[l]};
        double exact = 0.0, size = 0.0;
        for (uint32_t k = 0; k < n; ++k) {
            const float term = evaluator.exact(PointNormal::load(view, k, n), q);
            exact += term, size += std::fabs(term);
        }
        EXPECT_NEAR(batch.sum[l], exact, 1e-6 * size + 1e-12) << l;
        leaf.add(host::LeafRequest{tree.nodes[0], host::Lanes(1) << l}, alone);
        EXPECT_EQ(alone.sum[l], batch.sum[l]) << l;
    }
}

}  // namespace
}  // namespace kelvor
