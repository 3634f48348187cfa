// Moments stored in the scene's moment frame: the choice of scale, the rescaling, and
// the far field, which must give the same value whatever the frame.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "expansions.hpp"
#include "kernels/node_approx.hpp"
#include "kernels/queries/moment_frame.hpp"

namespace kelvor {
namespace {

// The scale is 1/L times the largest power of two that keeps the moment
// bounds (area, area L, area L^2 / 2 in the frame) within 4096.
TEST(MomentFrame, ScaleKeepsTheMomentBoundsWithinRange) {
    struct Case {
        float inverse_extent, area, expected;
    };
    const Case cases[] = {
        {0.125f, 128.0f, 1.0f},  // area 2 L^2: sigma 8 reaches the bound exactly
        {0.125f, 151.0f, 0.5f},  // area 2.36 L^2 (the bunny): sigma 4
        {1.0f, 1e6f, 0.0625f},   // a million stacked sheets: sigma below 1
        {1e-3f, 0.0f, 65.536f},  // no area at all: the largest sigma, 2^16
        {0.0f, 10.0f, 1.0f},     // no extent: world units
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.area);
        SceneParams scene{};
        scene.scale = c.inverse_extent;
        EXPECT_FLOAT_EQ(moment_scale_for(scene, c.area), c.expected);
    }
}

TEST(MomentFrame, OrdersScaleWithTheSquareCubeAndFourthPower) {
    TailorCoefficients t{};
    t.zero_order = {1.0f, -3.0f, 0.5f};
    for (int k = 0; k < 9; ++k) t.first_order.m[k] = float(k) - 4.0f;
    for (int k = 0; k < 18; ++k) t.second_order.t[k] = 0.25f * float(k) + 1.0f;
    const TailorCoefficients s = rescale_lengths(t, 0.5f);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(s.zero_order[k], t.zero_order[k] * 0.25f);
    for (int k = 0; k < 9; ++k) EXPECT_EQ(s.first_order.m[k], t.first_order.m[k] * 0.125f);
    for (int k = 0; k < 18; ++k) EXPECT_EQ(s.second_order.t[k], t.second_order.t[k] * 0.0625f);
}

// Moments of 32 random samples within `radius` of the origin, oriented
// roughly along z (so that their field does not cancel out), whose scaled
// normals stand for areas of about radius^2 / 32, in world units.
TailorCoefficients sample_moments(float radius, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    TailorCoefficients sum{};
    for (int i = 0; i < 32; ++i) {
        const PointNormal p{Vec3{u(rng), u(rng), u(rng)} * radius,
                            Vec3{0.3f * u(rng), 0.3f * u(rng), 1.0f} * (radius * radius / 32.0f)};
        TailorCoefficients t;
        p.get_tailor_terms(Vec3{0, 0, 0}, true, t.zero_order, t.first_order, t.second_order);
        sum.zero_order += t.zero_order;
        sum.first_order += t.first_order;
        sum.second_order += t.second_order;
    }
    return sum;
}

float half_path(const Vec3& q, const TailorCoefficients& t, float moment_scale) {
    TailorCoefficientsF16 stored;
    stored = t;
    return compute_node_approximation(q, Vec3{0, 0, 0}, stored.zero_order, stored.first_order, stored.second_order,
                                      moment_scale);
}

float float_path(const Vec3& q, const TailorCoefficients& t, float moment_scale) {
    const float a[3] = {t.zero_order.x, t.zero_order.y, t.zero_order.z};
    return multipole::expansion<RealArith<float>>(q, Vec3{0, 0, 0}, a, t.first_order.m, t.second_order.t, moment_scale);
}

// A group of size `radius` seen from four radii away, its moments stored in a
// frame whose unit is ten radii: the same value as the world-unit expansion,
// in single precision and, to the precision of halves, in half precision,
// whatever the size. In world units the half moments of the large groups
// overflow and those of the small ones are subnormal or zero.
TEST(MomentFrame, FarFieldValueDoesNotDependOnTheSize) {
    const Vec3 direction = Vec3{0.48f, -0.6f, 0.64f};
    for (float radius : {1e-4f, 1e-2f, 1.0f, 50.0f, 1e3f}) {
        SCOPED_TRACE(radius);
        const TailorCoefficients world = sample_moments(radius, 7);
        const Vec3 q = direction * (4.0f * radius);
        const float s = 0.1f / radius;
        const TailorCoefficients framed = rescale_lengths(world, s);
        const float reference = float_path(q, world, 1.0f);
        const float unit_size_reference = float_path(direction * 4.0f, sample_moments(1.0f, 7), 1.0f);
        ASSERT_TRUE(std::isfinite(reference));
        // The value is dimensionless: the same for every size up to rounding.
        EXPECT_NEAR(reference, unit_size_reference, 1e-5f * std::fabs(unit_size_reference));
        EXPECT_NEAR(float_path(q, framed, s), reference, 1e-5f * std::fabs(reference));
        EXPECT_NEAR(half_path(q, framed, s), reference, 2e-3f * std::fabs(reference));
    }
}

}  // namespace
}  // namespace kelvor
