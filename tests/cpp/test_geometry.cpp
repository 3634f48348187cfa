// Primitive members: loading, boxes, Taylor terms and exact contributions.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "kernels/common.hpp"

using namespace kelvor;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Unit cube [0, 1]^3, counter-clockwise seen from outside.
std::vector<Triangle> unit_cube() {
    const std::array<std::array<Vec3, 4>, 6> faces{{
        {{{0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {0, 1, 0}}},  // -x
        {{{1, 0, 0}, {1, 1, 0}, {1, 1, 1}, {1, 0, 1}}},  // +x
        {{{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}}},  // -y
        {{{0, 1, 0}, {0, 1, 1}, {1, 1, 1}, {1, 1, 0}}},  // +y
        {{{0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}}},  // -z
        {{{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}}},  // +z
    }};
    std::vector<Triangle> tris;
    for (const auto& f : faces) {
        tris.push_back({f[0], f[1], f[2]});
        tris.push_back({f[0], f[2], f[3]});
    }
    return tris;
}

// ---------------------------------------------------------------------------
// Members

TEST(TriangleMembers, ShapeQuantities) {
    const Triangle t{{0, 0, 0}, {4, 0, 0}, {0, 3, 0}};
    EXPECT_FLOAT_EQ(t.get_weight(), 6.0f);
    const Vec3 n = t.get_scaled_normal();
    EXPECT_EQ(n.x, 0.0f);
    EXPECT_EQ(n.y, 0.0f);
    EXPECT_FLOAT_EQ(n.z, 6.0f);  // right-handed over p0 -> p1 -> p2
    const Vec3 g = t.centroid();
    EXPECT_FLOAT_EQ(g.x, 4.0f / 3.0f);
    EXPECT_FLOAT_EQ(g.y, 1.0f);
    // Farthest vertex from the origin is the second one, whatever the order.
    EXPECT_FLOAT_EQ(t.max_distance_to({0, 0, 0}), 4.0f);
    EXPECT_FLOAT_EQ((Triangle{t.p1, t.p2, t.p0}).max_distance_to({0, 0, 0}), 4.0f);

    const AABB b = t.get_aabb();
    EXPECT_EQ(b.max.x, 4.0f);
    EXPECT_EQ(b.max.y, 3.0f);
    EXPECT_EQ(b.center_of_mass.x, 85);  // 1/3 of the way
    EXPECT_EQ(b.center_of_mass.z, 0);   // flat axis
    // Radius: farthest vertex (4, 0) from the centroid, over the diagonal 5.
    const float r = std::sqrt(std::pow(4.0f - 4.0f / 3.0f, 2.0f) + 1.0f);
    EXPECT_EQ(b.center_of_mass.max_distance, uint8_t(std::nearbyint(r / 5.0f * 255.0f)));

    const Triangle degenerate{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}};
    EXPECT_EQ(degenerate.get_weight(), 0.0f);
    EXPECT_EQ(degenerate.get_scaled_normal().length2(), 0.0f);
}

TEST(PrimitiveLoad, ReadsSoAPlanesAndNothingBeyondN) {
    // Two triangles, planes of stride 2: component k of primitive i at 2k + i.
    std::vector<float> soa(18);
    for (int k = 0; k < 9; ++k) {
        soa[2 * k] = float(k);
        soa[2 * k + 1] = float(10 + k);
    }
    const Triangle t = Triangle::load({soa.data(), 2}, 1, 2);
    EXPECT_EQ(t.p0.x, 10.0f);
    EXPECT_EQ(t.p1.y, 14.0f);
    EXPECT_EQ(t.p2.z, 18.0f);
    const Triangle empty = Triangle::load({soa.data(), 2}, 2, 2);
    EXPECT_EQ(empty.p2.z, 0.0f);

    const PointNormal p = PointNormal::load({soa.data(), 3}, 2, 3);
    EXPECT_EQ(p.position.x, soa[0 * 3 + 2]);
    EXPECT_EQ(p.normal.z, soa[5 * 3 + 2]);
}

// ---------------------------------------------------------------------------
// Taylor terms

// Second moment of area about c by the centroid rule on a fine subdivision.
std::array<double, 6> second_moment_of_area(const Triangle& t, const Vec3& c, int k) {
    std::array<double, 6> s{};
    const double p[3][3] = {{t.p0.x, t.p0.y, t.p0.z}, {t.p1.x, t.p1.y, t.p1.z}, {t.p2.x, t.p2.y, t.p2.z}};
    const double area = t.get_weight();
    const double cell = area / (double(k) * k);
    auto add = [&](double u, double v) {
        double x[3];
        for (int a = 0; a < 3; ++a) x[a] = p[0][a] + u * (p[1][a] - p[0][a]) + v * (p[2][a] - p[0][a]) - c[a];
        s[0] += x[0] * x[0] * cell;
        s[1] += x[0] * x[1] * cell;
        s[2] += x[0] * x[2] * cell;
        s[3] += x[1] * x[1] * cell;
        s[4] += x[1] * x[2] * cell;
        s[5] += x[2] * x[2] * cell;
    };
    for (int i = 0; i < k; ++i)
        for (int j = 0; i + j < k; ++j) {
            add((i + 1.0 / 3) / k, (j + 1.0 / 3) / k);                     // upright cell
            if (i + j + 1 < k) add((i + 2.0 / 3) / k, (j + 2.0 / 3) / k);  // inverted cell
        }
    return s;
}

TEST(TailorTerms, TriangleMatchesQuadrature) {
    const Triangle t{{0.3f, -0.2f, 0.1f}, {1.4f, 0.5f, -0.3f}, {0.2f, 1.1f, 0.6f}};
    const Vec3 c{0.1f, 0.2f, -0.4f};
    Vec3 zero;
    Mat3x3 first;
    Tensor3_compressed second;
    t.get_tailor_terms(c, true, zero, first, second);

    const Vec3 n = t.get_scaled_normal();
    EXPECT_EQ(zero.x, n.x);
    EXPECT_EQ(zero.z, n.z);
    const Vec3 unit = n * (1.0f / n.length());
    const Vec3 d = t.centroid() - c;  // first moment of area / area
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(first(i, j), d[i] * n[j], 1e-6);

    const std::array<double, 6> s = second_moment_of_area(t, c, 300);
    for (int p = 0; p < 6; ++p)
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(second.t[3 * p + k], 0.5 * s[p] * unit[k], 2e-5) << "pair " << p << " component " << k;
}

TEST(TailorTerms, PointPairOrderAndInvalidLanes) {
    const PointNormal pn{{1, 2, 3}, {0.5f, -1, 2}};
    const Vec3 c{0, 1, 5};
    Vec3 zero;
    Mat3x3 first;
    Tensor3_compressed second;
    pn.get_tailor_terms(c, true, zero, first, second);
    const float d[3] = {1, 1, -2};
    const int pairs[6][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 2}};
    for (int p = 0; p < 6; ++p)
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(second.t[3 * p + k], 0.5f * d[pairs[p][0]] * d[pairs[p][1]] * pn.normal[k]);
    EXPECT_EQ(first(2, 1), -2.0f * -1.0f);
    EXPECT_EQ(zero.z, 2.0f);

    // An empty lane contributes nothing even when its record holds data.
    pn.get_tailor_terms(c, false, zero, first, second);
    const Triangle t{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    Vec3 tz;
    Mat3x3 tf;
    Tensor3_compressed ts;
    t.get_tailor_terms(c, false, tz, tf, ts);
    for (int k = 0; k < 18; ++k) {
        EXPECT_EQ(second.t[k], 0.0f);
        EXPECT_EQ(ts.t[k], 0.0f);
    }
    EXPECT_EQ(first.m[4], 0.0f);
    EXPECT_EQ(tz.z, 0.0f);
}

// ---------------------------------------------------------------------------
// Triangle contribution

TEST(FastAtan2, AgreesWithLibmOverAllQuadrantsAndSpecialValues) {
    std::mt19937 rng(13);
    std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-30, 30);
    for (int it = 0; it < 100000; ++it) {
        const float y = std::ldexp(mantissa(rng), exponent(rng));
        const float x = std::ldexp(mantissa(rng), exponent(rng));
        const float expected = std::atan2(y, x);
        ASSERT_NEAR(fast_atan2(y, x), expected, 3 * std::fabs(std::nextafter(expected, 4.0f) - expected) + 1e-30f)
            << y << " " << x;
    }
    const float inf = std::numeric_limits<float>::infinity();
    const float specials[][2] = {{0.0f, -1.0f}, {-0.0f, -1.0f}, {0.0f, 1.0f}, {-0.0f, 2.0f}, {0.0f, 0.0f},
                                 {1.0f, 0.0f},  {-1.0f, 0.0f},  {1.0f, -inf}, {-1.0f, inf},  {inf, 3.0f}};
    for (const auto& yx : specials) {
        const float expected = std::atan2(yx[0], yx[1]);
        EXPECT_EQ(fast_atan2(yx[0], yx[1]), expected) << yx[0] << " " << yx[1];
        EXPECT_EQ(std::signbit(fast_atan2(yx[0], yx[1])), std::signbit(expected));
    }
    EXPECT_TRUE(std::isnan(fast_atan2(std::nanf(""), 1.0f)));
    EXPECT_TRUE(std::isnan(fast_atan2(1.0f, std::nanf(""))));
}

TEST(TriangleContribution, SpecialPositions) {
    const Triangle t{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    // On a vertex or an edge: the mean of the two sides.
    EXPECT_EQ(t.contributionToQuery(t.p0, 0.0f), 0.0f);                        // vertex
    EXPECT_EQ(t.contributionToQuery({0.5f, 0, 0}, 0.0f), 0.0f);                // edge
    EXPECT_EQ(std::fabs(t.contributionToQuery({0.2f, 0.2f, 0}, 0.0f)), 0.5f);  // in plane, inside
    EXPECT_EQ(t.contributionToQuery({2, 2, 0}, 0.0f), 0.0f);                   // in plane, outside
    // Just behind the middle of the triangle sees almost half the sphere.
    EXPECT_NEAR(t.contributionToQuery({0.2f, 0.2f, -1e-4f}, 0.0f), 0.5f, 1e-3);
    EXPECT_NEAR(t.contributionToQuery({0.2f, 0.2f, 1e-4f}, 0.0f), -0.5f, 1e-3);
}

// The on-surface case is exact zeros, not a small denominator: near an edge
// the half-angle denominator is small in every unit of length, and the value
// must not depend on that unit.
TEST(TriangleContribution, SameValueInAnyUnitOfLength) {
    const Vec3 p0{0, 0, 0}, p1{1, 0, 0}, p2{0, 1, 0};
    const Vec3 near_edge{0.5f, -1e-3f, 1e-3f}, near_vertex{1e-3f, 2e-3f, -1e-3f}, above{0.2f, 0.3f, 1e-2f};
    for (const Vec3& q : {near_edge, near_vertex, above}) {
        const float unit_value = Triangle{p0, p1, p2}.contributionToQuery(q, 0.0f);
        for (float unit : {1e-6f, 1e-3f, 1e3f, 1e6f}) {
            const Triangle t{p0 * unit, p1 * unit, p2 * unit};
            EXPECT_NEAR(t.contributionToQuery(q * unit, 0.0f), unit_value, 1e-5f) << unit;
        }
    }
}

TEST(TriangleContribution, FarSmallTriangleIsADipole) {
    const float h = 1e-3f;
    const Triangle t{{0, 0, 0}, {h, 0, 0}, {0, h, 0}};  // normal +z, area h^2 / 2
    const double area = 0.5 * h * h;
    for (double theta : {0.0, 0.5, 1.0, 2.5}) {
        const double dist = 2.0;
        // Behind (opposite to the normal) at theta = 0; the far side for theta > pi / 2.
        const Vec3 q{float(dist * std::sin(theta)), 0.0f, float(-dist * std::cos(theta))};
        const double expected = area * std::cos(theta) / (4 * kPi * dist * dist);
        EXPECT_NEAR(t.contributionToQuery(q, 0.0f), expected, 1e-3 * std::fabs(expected) + 1e-12);
    }
}

TEST(TriangleContribution, ReversalNegates) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    for (int it = 0; it < 200; ++it) {
        const Triangle t{{u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng)}};
        const Vec3 q{u(rng), u(rng), u(rng)};
        EXPECT_NEAR((Triangle{t.p0, t.p2, t.p1}).contributionToQuery(q, 0.0f), -t.contributionToQuery(q, 0.0f), 1e-5f);
    }
}

TEST(TriangleContribution, ClosedCubeIsOneInsideZeroOutside) {
    const std::vector<Triangle> cube = unit_cube();
    for (const Triangle& t : cube) {  // the fixture really faces outward
        EXPECT_GT(t.get_scaled_normal().dot(t.centroid() - Vec3{0.5f, 0.5f, 0.5f}), 0.0f);
    }
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> inside(0.02f, 0.98f);
    std::uniform_real_distribution<float> around(-2.0f, 3.0f);
    auto winding = [&](Vec3 q) {
        double w = 0;
        for (const Triangle& t : cube) w += t.contributionToQuery(q, 0.0f);
        return w;
    };
    for (int it = 0; it < 200; ++it) {
        EXPECT_NEAR(winding({inside(rng), inside(rng), inside(rng)}), 1.0, 1e-5);
        Vec3 q{around(rng), around(rng), around(rng)};
        if (q.x > -0.02f && q.x < 1.02f && q.y > -0.02f && q.y < 1.02f && q.z > -0.02f && q.z < 1.02f) continue;
        EXPECT_NEAR(winding(q), 0.0, 1e-5);
    }
}

// The solid angle over 4 pi in long double from the spherical triangle's
// interior angles (Girard), whose error grows only like a triangle's length
// over its distance: the reference for long thin triangles.
double solid_angle_by_angles(const Triangle& t, const Vec3& q) {
    using V = std::array<long double, 3>;
    const auto diff = [&](const Vec3& p) {
        return V{(long double)p.x - q.x, (long double)p.y - q.y, (long double)p.z - q.z};
    };
    const auto cross = [](const V& a, const V& b) {
        return V{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    };
    const auto dot = [](const V& a, const V& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
    const V v[3] = {diff(t.p0), diff(t.p1), diff(t.p2)};
    const long double det = dot(v[0], cross(v[1], v[2]));
    long double excess = -3.14159265358979323846264338327950288L;
    for (int k = 0; k < 3; ++k) {
        const V& x = v[k];
        excess +=
            std::atan2(std::sqrt(dot(x, x)) * std::fabs(det), dot(cross(x, v[(k + 1) % 3]), cross(x, v[(k + 2) % 3])));
    }
    return double((det < 0 ? -excess : excess) / (4 * 3.14159265358979323846264338327950288L));
}

// Triangles far longer than their distance to the query, in world units from
// far below to far above 1 (the exact form works in the pair's own frame):
// the half-angle form's terms cancel there, and the exact form must not.
TEST(TriangleContribution, LongThinTrianglesInAnyUnit) {
    for (float length : {1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f}) {
        for (float unit : {1e-20f, 1.0f, 1e20f}) {
            const Triangle t{Vec3{0, 0, 0} * unit, Vec3{length, 0, 0} * unit, Vec3{0, 1, 0} * unit};
            for (float along : {0.01f, 0.5f, 0.99f}) {
                for (const Vec3& q :
                     {Vec3{along * length, -0.4f, 0.3f}, Vec3{along * length, 0.3f * (1 - along), 0.4f}}) {
                    const Vec3 at = q * unit;
                    const float got = t.contributionToQuery(at, 0.0f);
                    EXPECT_NEAR(got, solid_angle_by_angles(t, at), 2e-6) << length << " " << unit << " " << along;
                    // The plain form is exact only where it says it resolves the pair.
                    if (t.in_plain_range(at) && t.plain_resolves(at)) EXPECT_EQ(t.plain_contribution(at, 0.0f), got);
                }
            }
        }
    }
}

TEST(TriangleContribution, ClosedCubeOnItsEdgesAndCorners) {
    const std::vector<Triangle> cube = unit_cube();
    const auto winding = [&](Vec3 q) {
        double w = 0;
        for (const Triangle& t : cube) w += t.contributionToQuery(q, 0.0f);
        return w;
    };
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int it = 0; it < 500; ++it) {
        const float t = u(rng);
        for (const Vec3& q : {Vec3{t, 0, 0}, Vec3{1, t, 1}, Vec3{0, 1, t}}) EXPECT_NEAR(winding(q), 0.25, 1e-6) << t;
        // The diagonal that a face's two triangles share (t in multiples of 2^-12, so that 1 - t is exact).
        const float s = std::floor(t * 4096) / 4096;
        EXPECT_NEAR(winding({0, s, s}), 0.5, 1e-6) << s;
    }
    EXPECT_NEAR(winding({1, 1, 1}), 0.125, 1e-6);
}

// ---------------------------------------------------------------------------
// Point dipole contribution

double plain_dipole(const PointNormal& p, const Vec3& q) {
    const double d[3] = {double(p.position.x) - q.x, double(p.position.y) - q.y, double(p.position.z) - q.z};
    const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    const double dn = d[0] * p.normal.x + d[1] * p.normal.y + d[2] * p.normal.z;
    return dn / (4 * kPi * r2 * std::sqrt(r2));
}

TEST(PointContribution, RegimesAcrossTwoEpsilon) {
    const PointNormal p{{0, 0, 0}, {0.3f, -0.2f, 1.5f}};
    EXPECT_EQ(p.contributionToQuery(p.position, 4.0f), 0.0f);  // coincident

    // Epsilon 0: the plain inverse-cube kernel everywhere, even very close.
    const float inf = std::numeric_limits<float>::infinity();
    for (float r : {1e-6f, 0.01f, 3.0f}) {
        const Vec3 q{0, r * 0.6f, -r * 0.8f};
        EXPECT_NEAR(p.contributionToQuery(q, inf), plain_dipole(p, q), 1e-5 * std::fabs(plain_dipole(p, q)));
    }

    // Epsilon 0.25: r = 0.5 is s = 2 exactly, where the plain kernel applies;
    // just inside, the smoothing factor is about 0.954.
    const Vec3 at{0, 0, -0.5f}, inside{0, 0, -0.4999f};
    EXPECT_NEAR(p.contributionToQuery(at, 4.0f), plain_dipole(p, at), 1e-6 * std::fabs(plain_dipole(p, at)));
    EXPECT_NEAR(p.contributionToQuery(inside, 4.0f) / plain_dipole(p, inside), 0.954, 1e-3);

    // Below s = 0.1 the kernel is the constant 4/(3 sqrt(pi)) / epsilon^3.
    for (float r : {0.02f, 0.005f}) {
        const Vec3 q{0, 0, -r};
        const double dn = r * 1.5;
        EXPECT_NEAR(p.contributionToQuery(q, 4.0f) / (dn / (4 * kPi)), 0.75225276 * 64.0, 1e-4);
    }
}

// Loops skip the smoothing when may_be_smoothed is false for all their pairs:
// there the plain form must give the very same bits, and every pair the full
// form smooths must be flagged. Distances straddle 2 epsilon closely.
// A query a thousandth of epsilon from a point, in any unit of length,
// gets the smoothed kernel's finite core, not the coincident point's zero.
TEST(PointContribution, CloseQueriesInAnyUnitOfLength) {
    for (float unit : {1e-6f, 1.0f, 1e6f}) {
        const PointNormal p{{0.0f, 0.0f, 0.0f}, Vec3{0.0f, 0.0f, 1.0f} * (unit * unit)};
        const float epsilon = 0.004f * unit;
        const Vec3 q = p.position - Vec3{0.0f, 0.0f, 4e-6f} * unit;
        const double expected = 0.75225276 / std::pow(0.004, 3) * 4e-6 / (4 * kPi);  // unit-free
        EXPECT_NEAR(p.contributionToQuery(q, 1.0f / epsilon), expected, 1e-3 * expected) << unit;
    }
}

TEST(PointContribution, PlainFormIsExactWhereNoSmoothingCanApply) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f), ratio(1.99f, 2.01f);
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    int plain_pairs = 0, smoothed_pairs = 0;
    for (float epsilon : {0.004f, 0.25f, 3.0f, 1e-30f, 0.0f}) {
        const float inverse = 1.0f / epsilon;
        for (int k = 0; k < 4000; ++k) {
            const PointNormal p{{unit(rng), unit(rng), unit(rng)}, {unit(rng), unit(rng), unit(rng)}};
            Vec3 direction{unit(rng), unit(rng), unit(rng)};
            direction = direction * (1.0f / direction.length());
            const float r = k % 2 == 0 ? ratio(rng) * epsilon : 4.0f * epsilon * (unit(rng) + 1.0f);
            const Vec3 q = k == 0 ? Vec3{nan, 0, 0} : (k == 1 ? Vec3{inf, 0, 0} : p.position - direction * r);
            const float full = p.contributionToQuery(q, inverse);
            if (p.may_be_smoothed(q, inverse)) {
                ++smoothed_pairs;
                continue;
            }
            ++plain_pairs;
            EXPECT_EQ(float_to_bits(p.plain_contribution(q, inverse)), float_to_bits(full)) << epsilon << " " << r;
            // Not flagged: the full form took its plain branch, or the pair
            // coincides (where both give 0).
            const float r2 = (p.position - q).length2();
            EXPECT_TRUE(r2 * std::sqrt(r2) == 0.0f || !(std::sqrt(r2) * inverse < 2.0f)) << epsilon << " " << r;
        }
    }
    EXPECT_GT(plain_pairs, 5000);
    EXPECT_GT(smoothed_pairs, 5000);
}

TEST(PointContribution, SmoothingFactorShape) {
    // Tends to (4 / (3 sqrt(pi))) s^3 near 0 (so the constant core joins on at
    // s = 0.1) and to 1 far out; increasing in between.
    EXPECT_NEAR(S_regularization(0.1f) / (0.75225276f * 1e-3f), 1.0, 0.01);
    EXPECT_NEAR(S_regularization(2.0f), 0.954, 1e-3);
    EXPECT_NEAR(S_regularization(6.0f), 1.0, 1e-6);
    float previous = 0.0f;
    for (float s = 0.1f; s < 3.0f; s += 0.05f) {
        EXPECT_GT(S_regularization(s), previous);
        previous = S_regularization(s);
    }
}

}  // namespace
