// Far-field expansion and acceptance tests of a group of oriented points.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "expansions.hpp"
#include "kernels/node_approx.hpp"

namespace kelvor {
namespace {

// Checks numerically that a truncated expansion of a dipole group about a centre converges on the
// direct sum, and that the node acceptance predicates give fixed answers for ordinary, boundary,
// zero-size and NaN input. The convergence tests draw on one seeded group, whose moments are taken
// in double and then passed to the library's term formulas in double, float or half precision. The
// double path is first measured against direct summation or a hand-derived series, and then serves
// as the reference for the narrower types. The acceptance tests share none of that state: they
// build boxes from raw bytes and compare the returned booleans.
constexpr double kPi = 3.14159265358979323846;

// Position p and oriented weight n. The length of n matters: it scales the contribution and is not
// assumed to be 1.
struct Dipole {
    double p[3];
    double n[3];
};

// Moments of a group about c, in double: a_k, m[3i+k], t[3p+k].
struct Moments {
    double a[3] = {};
    double m[9] = {};
    double t[18] = {};
};

// Pair index p stands for components (kPairA[p], kPairB[p]) of a symmetric 3x3 product, upper
// triangle row by row: p = 4 is (1, 2). The layout of t depends on this order.
constexpr int kPairA[6] = {0, 0, 0, 1, 1, 2};
constexpr int kPairB[6] = {0, 1, 2, 1, 2, 2};

// One pass accumulates all three orders. A single dipole at offset (0, 0, 0.25) with n = (0, 0, 1)
// gives a[2] = 1, m[8] = 0.25 and t[17] = 0.5 * 0.0625 = 0.03125, with zeros elsewhere. An empty
// group leaves every moment zero.
Moments moments_about(const std::vector<Dipole>& group, const double c[3]) {
    Moments mo;
    for (const Dipole& e : group) {
        const double d[3] = {e.p[0] - c[0], e.p[1] - c[1], e.p[2] - c[2]};
        for (int k = 0; k < 3; ++k) {
            mo.a[k] += e.n[k];
            for (int i = 0; i < 3; ++i) mo.m[3 * i + k] += d[i] * e.n[k];
            // The 0.5 is the second-order Taylor factor. Off-diagonal pairs are stored once with
            // the same factor, not doubled for their mirror (b, a).
            for (int p = 0; p < 6; ++p) mo.t[3 * p + k] += 0.5 * d[kPairA[p]] * d[kPairB[p]] * e.n[k];
        }
    }
    return mo;
}

// Direct evaluation of the kernel x.n / (4 pi |x|^3), with x running from the query to the dipole.
// A query on top of a dipole would divide by zero; the distances used here start at 8 rho, while
// dipoles stay within rho of the centre.
double exact_sum(const std::vector<Dipole>& group, const double q[3]) {
    double sum = 0.0;
    for (const Dipole& e : group) {
        const double x[3] = {e.p[0] - q[0], e.p[1] - q[1], e.p[2] - q[2]};
        const double len = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
        sum += (x[0] * e.n[0] + x[1] * e.n[1] + x[2] * e.n[2]) / (4.0 * kPi * len * len * len);
    }
    return sum;
}

// Expansion terms of the group at q in arithmetic S, from moments in S.
template <class S>
void expansion_terms(const Moments& mo, const double c[3], const double q[3], double terms[3], double radial[3]) {
    using A = RealArith<S>;
    // Runs from the query to the centre, the same sense as x in exact_sum. Reversing it would flip
    // the sign of the zero-order term.
    const double r[3] = {c[0] - q[0], c[1] - q[1], c[2] - q[2]};
    const double len = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    S h[3], a[3], m[9], t[18];
    // The direction is normalised in double and rounded to S just once, so a comparison between
    // types measures the term formulas rather than the setup.
    for (int k = 0; k < 3; ++k) h[k] = S(r[k] / len), a[k] = S(mo.a[k]);
    for (int k = 0; k < 9; ++k) m[k] = S(mo.m[k]);
    for (int k = 0; k < 18; ++k) t[k] = S(mo.t[k]);
    terms[0] = multipole::zero_order_term<A>(a, h);
    terms[1] = multipole::first_order_term<A>(m, h);
    terms[2] = multipole::second_order_term<A>(t, h);
    // The terms depend on direction alone, so the distance enters here: order k falls as
    // len^-(k+2). At len = 10, radial[0] is 1/(400 pi) and radial[1] is 1/(4000 pi). These factors
    // stay in double for every S.
    for (int k = 0; k < 3; ++k) radial[k] = 1.0 / (4.0 * kPi * std::pow(len, k + 2));
}

std::vector<Dipole> random_group(std::mt19937& rng, const double c[3], double rho, int count) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Dipole> group;
    while (int(group.size()) < count) {
        const double d[3] = {u(rng), u(rng), u(rng)};
        // Rejection keeps offsets inside the unit ball, so no dipole lies farther than rho from c,
        // up to rounding. Rejected draws still advance rng, which affects whatever is drawn after
        // this group.
        if (d[0] * d[0] + d[1] * d[1] + d[2] * d[2] > 1.0) continue;
        group.push_back({{c[0] + rho * d[0], c[1] + rho * d[1], c[2] + rho * d[2]}, {u(rng), u(rng), u(rng)}});
    }
    return group;
}

std::vector<std::array<double, 3>> random_directions(std::mt19937& rng, int count) {
    // Normalised Gaussian triples are uniform over the sphere; normalised points of a cube would
    // crowd towards its corners.
    std::normal_distribution<double> g;
    std::vector<std::array<double, 3>> dirs;
    for (int i = 0; i < count; ++i) {
        const double v[3] = {g(rng), g(rng), g(rng)};
        const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        dirs.push_back({v[0] / len, v[1] / len, v[2] / len});
    }
    return dirs;
}

// Least-squares slope of log(error) over log(D).
double log_slope(const std::vector<double>& distances, const std::vector<double>& errors) {
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    const double n = double(distances.size());
    for (size_t i = 0; i < distances.size(); ++i) {
        const double x = std::log(distances[i]);
        const double y = std::log(errors[i]);
        sx += x, sy += y, sxx += x * x, sxy += x * y;
    }
    // Closed-form regression slope. Distances 4 and 8 with errors 1/64 and 1/512 give -3. It needs
    // at least two different distances, or the denominator is zero, and strictly positive errors
    // for the logarithm.
    return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

class FarFieldConvergence : public ::testing::Test {
protected:
    static constexpr double kRho = 0.5;
    const double centre[3] = {0.3, -1.2, 2.0};
    // Declaration order matters from here on: members initialise top to bottom, so rng must
    // precede group, group must precede mo, and dirs takes the draws that follow the group's. The
    // fixture is rebuilt for each test, so every test sees the same data.
    std::mt19937 rng{7};
    std::vector<Dipole> group = random_group(rng, centre, kRho, 40);
    Moments mo = moments_about(group, centre);
    std::vector<std::array<double, 3>> dirs = random_directions(rng, 24);
    // Doubling steps from 4 to 64 are evenly spaced in log(D), which weights each octave equally
    // in the slope fit.
    std::vector<double> distances = {8 * kRho, 16 * kRho, 32 * kRho, 64 * kRho, 128 * kRho};

    // Root-mean-square error over the directions, relative to the zero-order
    // magnitude |a| / (4 pi D^2), of the expansion truncated after `order`.
    std::vector<double> relative_errors(int order) const {
        const double a_len = std::sqrt(mo.a[0] * mo.a[0] + mo.a[1] * mo.a[1] + mo.a[2] * mo.a[2]);
        std::vector<double> errors;
        for (double dist : distances) {
            double sq = 0.0;
            for (const auto& dir : dirs) {
                // Stepping back from the centre along dir makes the query-to-centre direction
                // equal dir.
                const double q[3] = {centre[0] - dist * dir[0], centre[1] - dist * dir[1], centre[2] - dist * dir[2]};
                double terms[3], radial[3];
                expansion_terms<double>(mo, centre, q, terms, radial);
                double approx = 0.0;
                for (int k = 0; k <= order; ++k) approx += radial[k] * terms[k];
                // Dividing by one magnitude for all directions, rather than by the exact value,
                // keeps the error finite where the group's field passes through zero. It requires
                // a nonzero total a.
                const double err = (approx - exact_sum(group, q)) / (a_len / (4.0 * kPi * dist * dist));
                sq += err * err;
            }
            errors.push_back(std::sqrt(sq / double(dirs.size())));
        }
        return errors;
    }
};

TEST_F(FarFieldConvergence, SecondOrderErrorFallsWithCubeOfDistance) {
    const std::vector<double> full = relative_errors(2);
    const std::vector<double> without_second = relative_errors(1);
    // The first term left out after order 2 falls as D^-5; relative to the D^-2 leading magnitude
    // that is D^-3. Stopping after order 1 leaves out D^-4, hence the slope of -2 below.
    EXPECT_NEAR(log_slope(distances, full), -3.0, 0.15);
    EXPECT_NEAR(log_slope(distances, without_second), -2.0, 0.15);
    // The second-order term is what removes the (rho/D)^2 error.
    for (size_t i = 0; i < distances.size(); ++i) EXPECT_LT(full[i], 0.25 * without_second[i]);
}

TEST_F(FarFieldConvergence, CollinearDipoleMatchesSeriesCoefficients) {
    // One dipole at distance R + d along h with n = h: the kernel is
    // 1/(R + d)^2 = (1 - 2 d/R + 3 d^2/R^2 - ...) / R^2, so t0 = 1, t1 = -2 d,
    // t2 = 3 d^2 in units where |n| = 1.
    const double d = 0.25;
    const double c[3] = {0, 0, 0};
    // Places the query so that h = (0, 0, 1) and R = 10. With d = 0.25 the expected terms are 1,
    // -0.5 and 0.1875; R does not appear in them because it is confined to radial.
    const double q[3] = {0, 0, -10};
    const Moments m = moments_about({{{0, 0, d}, {0, 0, 1}}}, c);
    double terms[3], radial[3];
    expansion_terms<double>(m, c, q, terms, radial);
    EXPECT_NEAR(terms[0], 1.0, 1e-15);
    EXPECT_NEAR(terms[1], -2.0 * d, 1e-15);
    EXPECT_NEAR(terms[2], 3.0 * d * d, 1e-15);
}

TEST_F(FarFieldConvergence, FloatFormulaAgreesWithDouble) {
    for (const auto& dir : dirs) {
        const double q[3] = {centre[0] - 5 * dir[0], centre[1] - 5 * dir[1], centre[2] - 5 * dir[2]};
        double td[3], tf[3], radial[3];
        expansion_terms<double>(mo, centre, q, td, radial);
        expansion_terms<float>(mo, centre, q, tf, radial);
        // The tolerance is absolute for terms near zero and relative for large ones.
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(tf[k], td[k], 1e-5 * (1.0 + std::fabs(td[k])));
    }
}

// The half-precision evaluation (moments stored as halves, every operation
// rounded) stays within half-precision error of the same formula in double.
TEST_F(FarFieldConvergence, HalfEvaluationStaysWithinHalfPrecisionOfDouble) {
    Vec3_f16 a16;
    Mat3x3_f16 m16;
    Tensor3_f16_compressed t16;
    a16 = Vec3{float(mo.a[0]), float(mo.a[1]), float(mo.a[2])};
    for (int k = 0; k < 9; ++k) m16.m[k] = half_from_float(float(mo.m[k]));
    for (int k = 0; k < 18; ++k) t16.t[k] = half_from_float(float(mo.t[k]));
    // The reference sees the same stored moments, so only the arithmetic differs.
    Moments stored;
    stored.a[0] = half_to_float(a16.x), stored.a[1] = half_to_float(a16.y), stored.a[2] = half_to_float(a16.z);
    for (int k = 0; k < 9; ++k) stored.m[k] = half_to_float(m16.m[k]);
    for (int k = 0; k < 18; ++k) stored.t[k] = half_to_float(t16.t[k]);
    const double a_len = std::sqrt(mo.a[0] * mo.a[0] + mo.a[1] * mo.a[1] + mo.a[2] * mo.a[2]);

    const Vec3 c{float(centre[0]), float(centre[1]), float(centre[2])};
    for (double dist : {2.0, 4.0, 16.0}) {
        for (const auto& dir : dirs) {
            const Vec3 qf{float(centre[0] - dist * dir[0]), float(centre[1] - dist * dir[1]),
                          float(centre[2] - dist * dir[2])};
            // Widened from the rounded float query, as cd is from c, so the reference uses exactly
            // the geometry that the half-precision path receives.
            const double q[3] = {qf.x, qf.y, qf.z};
            const double cd[3] = {c.x, c.y, c.z};
            double terms[3], radial[3];
            expansion_terms<double>(stored, cd, q, terms, radial);
            const double reference = radial[0] * terms[0] + radial[1] * terms[1] + radial[2] * terms[2];
            const float value = compute_node_approximation(qf, c, a16, m16, t16, 1.0f);
            // A few half ulps (2^-11) of each term's scale.
            const double scale =
                a_len * radial[0] + 9 * kRho * a_len * radial[1] + 45 * kRho * kRho * a_len * radial[2];
            // The bound is 8 / 2048, about 0.4% of the scale. It is tied to the scale and not to
            // the value, because the terms can cancel and leave a value much smaller than their
            // rounding errors.
            EXPECT_NEAR(value, reference, 8 * 0x1p-11 * scale) << "D = " << dist;
        }
    }
}

// --- acceptance -------------------------------------------------------------

AABB box_with_centre(Vec3 lo, Vec3 hi, uint8_t cx, uint8_t cy, uint8_t cz, uint8_t radius) {
    AABB b;
    b.min = lo;
    b.max = hi;
    // Written as raw bytes instead of being computed from primitives, so the tests control the
    // quantised centre and radius directly.
    b.center_of_mass = {cx, cy, cz, radius};
    return b;
}

// beta is held unsquared and the test squares it, since the predicates take beta squared. The name
// also becomes part of the test's name.
struct AcceptanceCase {
    const char* name;
    Vec3 query;
    float beta;
    bool inner_expected;
    bool leaf_expected;
};

class Acceptance : public ::testing::TestWithParam<AcceptanceCase> {};

// Box [0, 2]^3 with its centre in the middle (bytes 0..255 -> ~1.0) and a
// radius of half the diagonal (byte 128 -> ~0.5 * |diag|).
TEST_P(Acceptance, InnerAndLeafTests) {
    const AcceptanceCase& tc = GetParam();
    // Byte 128 decodes to 128/255, so the centre is about 1.004 on each axis, not exactly 1, and
    // the radius is about 1.739.
    const AABB box = box_with_centre({0, 0, 0}, {2, 2, 2}, 128, 128, 128, 128);
    const float beta2 = tc.beta * tc.beta;
    EXPECT_EQ(should_inner_node_be_approximated(tc.query, box, beta2), tc.inner_expected) << tc.name;
    EXPECT_EQ(should_leaf_node_be_approximated(tc.query, box, beta2), tc.leaf_expected) << tc.name;
}

const float kNan = std::numeric_limits<float>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(Cases, Acceptance,
                         ::testing::Values(
                             // beta = 0 accepts every node whose centre differs from the query, and
                             // every leaf the query is outside of.
                             AcceptanceCase{"beta0_inside", {1.5f, 1.0f, 1.0f}, 0.0f, true, false},
                             AcceptanceCase{"beta0_outside", {2.5f, 1.0f, 1.0f}, 0.0f, true, true},
                             // On the box boundary the box distance is 0: never a far leaf.
                             AcceptanceCase{"boundary_face", {2.0f, 1.0f, 1.0f}, 0.0f, true, false},
                             AcceptanceCase{"boundary_corner", {0.0f, 0.0f, 0.0f}, 0.0f, true, false},
                             // Radius ~1.74, diagonal ~3.46: at distance 10 beta = 2.3 accepts both.
                             AcceptanceCase{"far", {11.0f, 1.0f, 1.0f}, 2.3f, true, true},
                             AcceptanceCase{"near_for_leaf", {8.0f, 1.0f, 1.0f}, 2.3f, true, false},
                             AcceptanceCase{"huge_beta", {1e6f, 1.0f, 1.0f}, 1e10f, false, false},
                             AcceptanceCase{"nan_beta", {1e6f, 1.0f, 1.0f}, kNan, false, false},
                             AcceptanceCase{"nan_query", {kNan, 1.0f, 1.0f}, 0.0f, false, false}),
                         [](const ::testing::TestParamInfo<AcceptanceCase>& info) {
                             // The test framework needs these names to be unique and made of
                             // letters, digits and underscores.
                             return std::string(info.param.name);
                         });

TEST(Acceptance, PointNodeAcceptedEverywhereButAtThePoint) {
    // All primitives at one position: zero box, zero radius.
    const AABB box = box_with_centre({1, 1, 1}, {1, 1, 1}, 0, 0, 0, 0);
    // With zero extent the threshold stays zero however large beta is, so a distance of 0.001 is
    // enough.
    EXPECT_TRUE(should_inner_node_be_approximated({1.0f, 1.0f, 1.001f}, box, 1e6f));
    // Zero distance against a zero threshold must be refused: the expansion divides by the
    // distance to the centre.
    EXPECT_FALSE(should_inner_node_be_approximated({1.0f, 1.0f, 1.0f}, box, 1e6f));
    EXPECT_TRUE(should_leaf_node_be_approximated({1.0f, 1.0f, 1.001f}, box, 1e6f));
    EXPECT_FALSE(should_leaf_node_be_approximated({1.0f, 1.0f, 1.0f}, box, 1e6f));
}

}  // namespace
}  // namespace kelvor
