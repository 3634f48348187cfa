// Derivatives of the exact contributions and of the far-field expansion,
// against central differences of double-precision references.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "expansions.hpp"
#include "kernels/queries/contribution_gradients.hpp"
#include "kernels/queries/expansion_gradient.hpp"

namespace kelvor {
namespace {

constexpr double kPi = 3.14159265358979323846;
using D3 = std::array<double, 3>;

D3 sub(const D3& a, const D3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const D3& a, const D3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const D3& a) { return std::sqrt(dot(a, a)); }
D3 to_d3(const Vec3& v) { return {v.x, v.y, v.z}; }

// Solid angle of the triangle at q over 4 pi, in double.
double triangle_value(const std::array<D3, 3>& p, const D3& q) {
    const D3 a = sub(p[0], q), b = sub(p[1], q), c = sub(p[2], q);
    const D3 bc = {b[1] * c[2] - b[2] * c[1], b[2] * c[0] - b[0] * c[2], b[0] * c[1] - b[1] * c[0]};
    const double la = norm(a), lb = norm(b), lc = norm(c);
    const double den = la * lb * lc + dot(a, b) * lc + dot(a, c) * lb + dot(b, c) * la;
    return std::atan2(dot(a, bc), den) / (2 * kPi);
}

// The regularised dipole of PointNormal::contributionToQuery, in double.
double point_value(const D3& p, const D3& n, const D3& q, double inv_epsilon) {
    const D3 d = sub(p, q);
    const double r = norm(d), s = r * inv_epsilon;
    double kernel = 1.0 / (r * r * r);
    if (s < 0.1) {
        kernel = 4.0 / (3.0 * std::sqrt(kPi)) * inv_epsilon * inv_epsilon * inv_epsilon;
    } else if (s < 2.0) {
        kernel *= std::erf(s) - 2.0 / std::sqrt(kPi) * s * std::exp(-s * s);
    }
    return kernel * dot(d, n) / (4 * kPi);
}

// Central difference of f along each axis of x, step h.
template <class F>
D3 central_difference(F f, const D3& x, double h) {
    D3 g;
    for (int k = 0; k < 3; ++k) {
        D3 plus = x, minus = x;
        plus[k] += h;
        minus[k] -= h;
        g[k] = (f(plus) - f(minus)) / (2 * h);
    }
    return g;
}

// Largest component error relative to the largest component of `expected`.
double relative_error(const Vec3& got, const D3& expected) {
    const double scale = std::max({std::fabs(expected[0]), std::fabs(expected[1]), std::fabs(expected[2])});
    const D3 g = to_d3(got);
    return std::max({std::fabs(g[0] - expected[0]), std::fabs(g[1] - expected[1]), std::fabs(g[2] - expected[2])}) /
           scale;
}

Vec3 to_vec3(const D3& v) { return {float(v[0]), float(v[1]), float(v[2])}; }

// Normal random coordinates, drawn as floats so that every double reference
// sees exactly the values the single-precision code sees.
Vec3 random_vec3(std::mt19937& rng) {
    std::normal_distribution<float> g;
    const float x = g(rng), y = g(rng), z = g(rng);
    return {x, y, z};
}

Vec3 random_direction(std::mt19937& rng) {
    const Vec3 v = random_vec3(rng);
    return v * (1.0f / v.length());
}

// Random triangles with queries from a tenth to a thousand triangle sizes away.
TEST(TriangleGradient, QueryAndCornersMatchDoubleDifferencesNearAndFar) {
    std::mt19937 rng(3);
    for (float distance : {0.1f, 1.0f, 10.0f, 1000.0f}) {
        double worst_query = 0.0, worst_corner = 0.0;
        for (int it = 0; it < 50; ++it) {
            const Triangle t{random_vec3(rng), random_vec3(rng), random_vec3(rng)};
            const std::array<D3, 3> p = {to_d3(t.p0), to_d3(t.p1), to_d3(t.p2)};
            const Vec3 q = t.p0 + random_direction(rng) * distance;
            const double h = 1e-5 * distance;
            const D3 expected = central_difference([&](const D3& x) { return triangle_value(p, x); }, to_d3(q), h);
            worst_query = std::max(worst_query, relative_error(triangle_query_gradient(t, q), expected));

            const TriangleCornerGradients corners = triangle_corner_gradients(t, q);
            const Vec3 got[3] = {corners.p0, corners.p1, corners.p2};
            for (int i = 0; i < 3; ++i) {
                const D3 fd = central_difference(
                    [&](const D3& x) {
                        std::array<D3, 3> moved = p;
                        moved[i] = x;
                        return triangle_value(moved, to_d3(q));
                    },
                    p[i], h);
                worst_corner = std::max(worst_corner, relative_error(got[i], fd));
            }
        }
        // Measured worst errors: below 1e-5 up to ten triangle sizes away; at
        // a thousand sizes 1e-3 for the query gradient, whose three edge terms
        // cancel to a part in distance / size, and 1e-5 for the corners.
        EXPECT_LT(worst_query, distance > 100.0f ? 3e-3 : 2e-5) << "distance " << distance;
        EXPECT_LT(worst_corner, 3e-5) << "distance " << distance;
    }
}

TEST(TriangleGradient, OnSurfaceValues) {
    const Triangle t{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const std::array<D3, 3> p = {to_d3(t.p0), to_d3(t.p1), to_d3(t.p2)};
    // Inside the face the gradient is the common limit of both sides.
    const Vec3 on_face{0.2f, 0.3f, 0.0f};
    const Vec3 g = triangle_query_gradient(t, on_face);
    for (double side : {-1e-4, 1e-4}) {
        const D3 near = {0.2, 0.3, side};
        const D3 fd = central_difference([&](const D3& x) { return triangle_value(p, x); }, near, 1e-6);
        EXPECT_LT(relative_error(g, fd), 1e-3);
    }
    // On a vertex or an edge the value is the constant 0: no derivative.
    for (const Vec3& q : {t.p1, Vec3{0.5f, 0.5f, 0.0f}}) {
        const TriangleCornerGradients c = triangle_corner_gradients(t, q);
        for (const Vec3& v : {triangle_query_gradient(t, q), c.p0, c.p1, c.p2}) {
            EXPECT_EQ(v.x, 0.0f);
            EXPECT_EQ(v.y, 0.0f);
            EXPECT_EQ(v.z, 0.0f);
        }
    }
    // On an edge's line beyond its end the edge adds nothing and the rest is finite.
    const Vec3 beyond{2.0f, 0.0f, 0.0f};
    const D3 fd = central_difference([&](const D3& x) { return triangle_value(p, x); }, to_d3(beyond), 1e-6);
    EXPECT_LT(relative_error(triangle_query_gradient(t, beyond), fd), 1e-4);
}

TEST(ContributionGradients, NonFiniteQueriesGiveNonFiniteGradients) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Triangle t{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const PointNormal p{{0, 0, 0}, {0, 0, 1}};
    for (const Vec3& q : {Vec3{nan, 0, 0}, Vec3{0, INFINITY, 1}}) {
        EXPECT_FALSE(std::isfinite(triangle_query_gradient(t, q).length2()));
        EXPECT_FALSE(std::isfinite(triangle_corner_gradients(t, q).p2.length2()));
        EXPECT_FALSE(std::isfinite(point_query_gradient(p, q, 250.0f).length2()));
        EXPECT_FALSE(std::isfinite(point_parameter_gradients(p, q, 250.0f).normal.length2()));
    }
}

// Every regime of the smoothed kernel (core, smoothed, plain), away from the
// boundaries s = 0.1 and s = 2 where the evaluated function jumps.
TEST(PointGradient, MatchesDoubleDifferencesInEveryRegime) {
    const float inv_epsilon = 250.0f;
    std::mt19937 rng(11);
    for (float s : {0.05f, 0.5f, 1.0f, 1.9f, 2.5f, 40.0f}) {
        for (int it = 0; it < 20; ++it) {
            const PointNormal pn{random_vec3(rng), random_vec3(rng)};
            const D3 p = to_d3(pn.position), n = to_d3(pn.normal);
            const double r = s / inv_epsilon;
            const Vec3 q = pn.position + random_direction(rng) * (s / inv_epsilon);
            const double h = 1e-4 * r;
            const D3 by_query =
                central_difference([&](const D3& x) { return point_value(p, n, x, inv_epsilon); }, to_d3(q), h);
            const D3 by_position =
                central_difference([&](const D3& x) { return point_value(x, n, to_d3(q), inv_epsilon); }, p, h);
            const D3 by_normal =
                central_difference([&](const D3& x) { return point_value(p, x, to_d3(q), inv_epsilon); }, n, 1e-3);
            const PointGradients got = point_parameter_gradients(pn, q, inv_epsilon);
            EXPECT_LT(relative_error(point_query_gradient(pn, q, inv_epsilon), by_query), 1e-4) << "s = " << s;
            EXPECT_LT(relative_error(got.position, by_position), 1e-4) << "s = " << s;
            EXPECT_LT(relative_error(got.normal, by_normal), 1e-4) << "s = " << s;
        }
    }
    // A coincident point contributes the constant 0.
    const PointNormal pn{{1, 2, 3}, {0, 0, 1}};
    EXPECT_EQ(point_query_gradient(pn, pn.position, inv_epsilon).length2(), 0.0f);
}

// --- Far field -------------------------------------------------------------------

// An inverse epsilon that selects the plain kernel at every distance.
constexpr double kPlain = std::numeric_limits<double>::infinity();

struct Group {
    std::vector<D3> p, n;
    D3 c;
    std::array<double, 30> moments{};  // a, m[3i+k], t[3p+k] about c

    static constexpr int kPairA[6] = {0, 0, 0, 1, 1, 2};
    static constexpr int kPairB[6] = {0, 1, 2, 1, 2, 2};

    void compute_moments(double scale) {
        moments.fill(0.0);
        for (size_t e = 0; e < p.size(); ++e) {
            const D3 d = sub(p[e], c);
            for (int k = 0; k < 3; ++k) {
                moments[k] += n[e][k] * scale * scale;
                for (int i = 0; i < 3; ++i) moments[3 + 3 * i + k] += d[i] * n[e][k] * std::pow(scale, 3);
                for (int q = 0; q < 6; ++q)
                    moments[12 + 3 * q + k] += 0.5 * d[kPairA[q]] * d[kPairB[q]] * n[e][k] * std::pow(scale, 4);
            }
        }
    }
    D3 exact_gradient(const D3& q) const {
        D3 sum = {0, 0, 0};
        for (size_t e = 0; e < p.size(); ++e) {
            const D3 gq = central_difference([&](const D3& x) { return point_value(p[e], n[e], x, kPlain); }, q,
                                             1e-6 * norm(sub(q, c)));
            for (int k = 0; k < 3; ++k) sum[k] += gq[k];
        }
        return sum;
    }
};

// The expansion's value in double (the same terms as the kernels evaluate).
double expansion_value(const Group& group, const D3& q, double scale) {
    using A = RealArith<double>;
    const D3 r = sub(group.c, q);
    const double len = norm(r);
    const double h[3] = {r[0] / len, r[1] / len, r[2] / len};
    const double t0 = multipole::zero_order_term<A>(group.moments.data(), h);
    const double t1 = multipole::first_order_term<A>(group.moments.data() + moment_layout::kFirstOrder, h);
    const double t2 = multipole::second_order_term<A>(group.moments.data() + moment_layout::kSecondOrder, h);
    const double rho = len * scale;
    return (t0 / (rho * rho) + t1 / (rho * rho * rho) + t2 / (rho * rho * rho * rho)) / (4 * kPi);
}

class FarFieldGradient : public ::testing::TestWithParam<double> {
protected:
    Group make_group(std::mt19937& rng, double radius) const {
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        Group group;
        group.c = {0.3, -1.2, 2.0};
        while (group.p.size() < 32) {
            const D3 d = {u(rng), u(rng), u(rng)};
            if (norm(d) > 1.0) continue;
            group.p.push_back({group.c[0] + radius * d[0], group.c[1] + radius * d[1], group.c[2] + radius * d[2]});
            group.n.push_back({u(rng), u(rng), u(rng)});
        }
        group.compute_moments(GetParam());
        return group;
    }
};

// The gradient is the derivative of the expansion, and its error against the
// exact sum falls with the fourth power of the distance.
TEST_P(FarFieldGradient, IsTheExpansionsDerivativeAndConverges) {
    const double scale = GetParam();
    std::mt19937 rng(5);
    std::normal_distribution<double> g;
    const double radius = 0.5;
    const Group group = make_group(rng, radius);
    float moments[30];
    for (int k = 0; k < 30; ++k) moments[k] = float(group.moments[k]);
    std::vector<double> errors;
    for (double beta : {2.0, 4.0, 8.0, 16.0}) {
        double error2 = 0.0, exact2 = 0.0;
        for (int it = 0; it < 20; ++it) {
            D3 dir = {g(rng), g(rng), g(rng)};
            const double len = norm(dir);
            const double dist = beta * radius;
            const Vec3 qf = to_vec3(
                {group.c[0] + dist * dir[0] / len, group.c[1] + dist * dir[1] / len, group.c[2] + dist * dir[2] / len});
            const D3 q = to_d3(qf);
            const Vec3 got = node_approximation_gradient(qf, to_vec3(group.c), moments, float(scale));
            const D3 derivative =
                central_difference([&](const D3& x) { return expansion_value(group, x, scale); }, q, 1e-5 * dist);
            EXPECT_LT(relative_error(got, derivative), 1e-4);
            const D3 exact = group.exact_gradient(q);
            const D3 error = sub(to_d3(got), exact);
            error2 += dot(error, error);
            exact2 += dot(exact, exact);
        }
        errors.push_back(std::sqrt(error2 / exact2));
    }
    // Measured root-mean-square error relative to the exact gradient, at
    // distance beta times the group's radius: 0.31 at beta 2, 0.051 at 4,
    // 0.0066 at 8, 0.00083 at 16 (truncation error ~ beta^-3).
    EXPECT_LT(errors[0], 0.4);
    for (size_t i = 1; i < errors.size(); ++i) EXPECT_LT(errors[i], errors[i - 1] / 5.0);
}

INSTANTIATE_TEST_SUITE_P(MomentFrames, FarFieldGradient, ::testing::Values(1.0, 0.25));

}  // namespace
}  // namespace kelvor
