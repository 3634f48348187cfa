// The leaf clusters' groups of eight that the host walk refines leaves into:
// their boxes, their moments and the compact form of the expansion.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "geometry.hpp"
#include "kernels/far_field_gradient.hpp"
#include "kernels/host/leaf_groups.hpp"
#include "kernels/host/leaf_refinement.hpp"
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

// 1003 triangles: the last leaf holds 11, one full group and a group of three.
// Every primitive belongs to exactly one group of its own leaf, and the
// decoded box of that group holds it.
TEST(LeafGroups, GroupsPartitionTheirLeafAndTheirBoxesHoldIt) {
    std::mt19937 rng{5};
    const uint32_t n = 1003;
    const std::vector<float> soa = random_walk_soup(n, rng);
    const HostLeafGroups groups = HostLeafGroups::build<Triangle>(soa.data(), n, 1.0f);
    const SoAView<Triangle> view{soa.data(), n};
    std::vector<int> seen(n, 0);
    for (uint32_t leaf = 0; leaf < (n + 31) / 32; ++leaf) {
        for (uint32_t slot = 0; slot < 32 && leaf * 32 + slot < n; ++slot) {
            const uint32_t g = slot / HostLeafGroups::kSize;
            uint32_t member[HostLeafGroups::kSize];
            groups.members(leaf, g, member);
            const uint32_t i = member[slot % HostLeafGroups::kSize];
            ASSERT_LT(i, n);
            EXPECT_EQ(i / 32, leaf) << i;
            ++seen[i];
            const AABB box = groups.box(leaf, g);
            const AABB own = Triangle::load(view, i, n).get_aabb();
            for (int a = 0; a < 3; ++a) {
                EXPECT_LE(box.min[a], own.min[a]) << i;
                EXPECT_GE(box.max[a], own.max[a]) << i;
            }
        }
    }
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(seen[i], 1) << i;
}

// A leaf whose sorted order alternates between four far-apart clusters of
// eight: each group gathers one cluster, so no group box spans two.
TEST(LeafGroups, GroupsGatherNearbyPrimitives) {
    const uint32_t n = 32;
    const Vec3 cluster[4] = {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {10, 10, 0}};
    std::vector<float> soa(9 * n);
    for (uint32_t i = 0; i < n; ++i) {
        const Vec3 at = cluster[i % 4] + Vec3{0.01f * float(i), 0.0f, 0.0f};
        const Vec3 corner[3] = {at, at + Vec3{0.1f, 0, 0}, at + Vec3{0, 0.1f, 0}};
        for (uint32_t v = 0; v < 3; ++v)
            for (uint32_t a = 0; a < 3; ++a) soa[(3 * v + a) * n + i] = corner[v][a];
    }
    const HostLeafGroups groups = HostLeafGroups::build<Triangle>(soa.data(), n, 1.0f);
    for (uint32_t g = 0; g < HostLeafGroups::kPerLeaf; ++g) EXPECT_LT(groups.box(0, g).diagonal().length(), 1.0f) << g;
}

// A point group's expansion is that of plain dipoles: a query within the
// smoothing radius 2 epsilon of the group's box must sum it exactly, even
// where the group is so small that the radius test alone would expand it.
// Triangles have no smoothing and keep the radius test alone.
TEST(LeafGroups, PointGroupsAreNotExpandedWithinTheSmoothingRadius) {
    const float epsilon = 0.004f, beta2 = 2.0f * 2.0f;
    AABB box{};
    box.min = {0.0f, 0.0f, 0.0f};
    box.max = {1e-5f, 1e-5f, 1e-5f};  // radius far below epsilon
    for (const auto& [gap, far] : {std::pair{0.5f, false}, {1.9f, false}, {2.1f, true}, {10.0f, true}}) {
        const Vec3 q{1e-5f + gap * epsilon, 0.0f, 0.0f};
        EXPECT_EQ(group_is_far<PointNormal>(q, box, beta2, 1.0f / epsilon), far) << gap;
        EXPECT_TRUE(group_is_far<Triangle>(q, box, beta2, 1.0f / epsilon)) << gap;
    }
}

// A group seen from beyond the leaf test's distance: its expansion from the
// stored half moments is close to the exact sum of its eight triangles, in
// any moment frame.
TEST(LeafGroups, ExpansionApproximatesTheGroupsExactSum) {
    std::mt19937 rng{9};
    const uint32_t n = 256;
    const std::vector<float> soa = random_walk_soup(n, rng);
    const SoAView<Triangle> view{soa.data(), n};
    std::normal_distribution<float> g;
    for (float moment_scale : {1.0f, 64.0f, 1.0f / 64.0f}) {
        SCOPED_TRACE(moment_scale);
        const HostLeafGroups groups = HostLeafGroups::build<Triangle>(soa.data(), n, moment_scale);
        for (uint32_t first = 0; first < n; first += HostLeafGroups::kSize) {
            const uint32_t leaf = first / 32, group = first % 32 / HostLeafGroups::kSize;
            const AABB box = groups.box(leaf, group);
            const Vec3 centre = (box.min + box.max) * 0.5f;
            Vec3 direction{g(rng), g(rng), g(rng)};
            direction = direction * (1.0f / direction.length());
            // Box distance at least 2.3 diagonals.
            const Vec3 q = centre + direction * (3.0f * box.diagonal().length());
            double exact = 0.0, scale = 0.0;
            uint32_t member[HostLeafGroups::kSize];
            groups.members(leaf, group, member);
            for (uint32_t m = 0; m < HostLeafGroups::kSize; ++m) {
                const float c = Triangle::load(view, member[m], n).contributionToQuery(q, 0.0f);
                exact += c;
                scale += std::fabs(c);
            }
            float moments[compact_moments::kCount];
            groups.moments(leaf, group, box, moments);
            EXPECT_NEAR(compact_moments::expansion(q, centre, moments, moment_scale), exact, 2e-2 * scale) << first;
        }
    }
}

// The compact form is the 30-value expansion with its sums regrouped.
TEST(CompactMoments, SameValueAsTheFullExpansion) {
    std::mt19937 rng{3};
    std::normal_distribution<float> g;
    for (int trial = 0; trial < 200; ++trial) {
        double values[30], compact[compact_moments::kCount], total = 0.0;
        for (int k = 0; k < 30; ++k) total += std::fabs(values[k] = g(rng));
        compact_moments::from_moments(values, compact);
        float compact_float[compact_moments::kCount];
        for (uint32_t k = 0; k < compact_moments::kCount; ++k) compact_float[k] = float(compact[k]);
        const Vec3 q{g(rng) * 3.0f, g(rng) * 3.0f, g(rng) * 3.0f};
        const Vec3 centre{g(rng), g(rng), g(rng)};
        const float reference =
            far_field::expansion<RealArith<double>>(q, centre, values, values + 3, values + 12, 1.0f);
        // Bound on the terms' size: every moment times at most 15 over |r|^2 .. |r|^4.
        const double u = 1.0 / (centre - q).length();
        const double size = 15.0 * total * std::max(u * u, u * u * u * u) * kInv4Pi;
        EXPECT_NEAR(compact_moments::expansion(q, centre, compact_float, 1.0f), reference, 1e-6 * size) << trial;
    }
}

// The host walk's gradient reads the compact form: its derivative must be the
// derivative of the 30-value expansion that the GPU walk differentiates.
TEST(CompactMoments, SameGradientAsTheFullExpansion) {
    std::mt19937 rng{4};
    std::normal_distribution<float> g;
    for (int trial = 0; trial < 200; ++trial) {
        double values[30], compact[compact_moments::kCount], total = 0.0;
        float values_float[30];
        for (int k = 0; k < 30; ++k) total += std::fabs(values_float[k] = float(values[k] = g(rng)));
        compact_moments::from_moments(values, compact);
        float compact_float[compact_moments::kCount];
        for (uint32_t k = 0; k < compact_moments::kCount; ++k) compact_float[k] = float(compact[k]);
        const Vec3 q{g(rng) * 3.0f, g(rng) * 3.0f, g(rng) * 3.0f};
        const Vec3 centre{g(rng), g(rng), g(rng)};
        const float scale = trial % 2 ? 1.0f : 0.25f;
        const Vec3 full = node_approximation_gradient(q, centre, values_float, scale);
        const Vec3 got = compact_moments::expansion_gradient(q, centre, compact_float, scale);
        // Bound on the terms' size: every moment times at most 105 over |r|^3 .. |r|^5.
        const double u = 1.0 / ((centre - q) * scale).length();
        const double size = 105.0 * total * scale * std::max(u * u * u, u * u * u * u * u) * kInv4Pi;
        EXPECT_NEAR(got.x, full.x, 1e-6 * size) << trial;
        EXPECT_NEAR(got.y, full.y, 1e-6 * size) << trial;
        EXPECT_NEAR(got.z, full.z, 1e-6 * size) << trial;
    }
}

}  // namespace
}  // namespace kelvor
