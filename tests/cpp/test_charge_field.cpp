// The charge field: the evaluator of the transpose of a point cloud's
// normals-to-winding-number map (kernels/queries/charge_field.hpp). Its far field is
// read from the moments of a point group whose scaled normals are (g, 0, 0);
// checked here against the exact field of the charges, in double.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "kernels/host/compact_terms.hpp"
#include "kernels/queries/charge_field.hpp"

namespace kelvor {
namespace {

struct Charge {
    Vec3 position;
    float weight;
};

std::vector<Charge> charges_in_ball(int count, float radius, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<Charge> out;
    while (int(out.size()) < count) {
        const Vec3 d{u(rng), u(rng), u(rng)};
        if (d.length2() <= 1.0f) out.push_back({d * radius + Vec3{0.3f, -0.2f, 0.1f}, u(rng)});
    }
    return out;
}

// The 30 moments (moment_layout order) about c of the charges as points with
// scaled normals (g, 0, 0), summed in double as a build would in float.
void moments_about(const std::vector<Charge>& charges, const Vec3& c, double* fields) {
    for (int f = 0; f < 30; ++f) fields[f] = 0.0;
    for (const Charge& q : charges) {
        Vec3 a;
        Mat3x3 m;
        Tensor3_compressed t;
        PointNormal{q.position, Vec3{q.weight, 0.0f, 0.0f}}.get_tailor_terms(c, true, a, m, t);
        const TailorCoefficients terms{a, m, t};
        for (uint32_t f = 0; f < 30; ++f) fields[f] += terms.field(f);
    }
}

// 4pi-free exact field of the charges at x, plain kernel, in double.
Vec3 exact_field(const std::vector<Charge>& charges, const Vec3& x) {
    double sum[3] = {0, 0, 0};
    for (const Charge& q : charges) {
        const double d[3] = {double(x.x) - q.position.x, double(x.y) - q.position.y, double(x.z) - q.position.z};
        const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        for (int k = 0; k < 3; ++k) sum[k] += q.weight * d[k] / (r * r * r) / (4.0 * M_PI);
    }
    return {float(sum[0]), float(sum[1]), float(sum[2])};
}

// The expansion from the host's compact moments and from the half moments of
// the GPU walk, at distances from 4 to 64 group radii: the error relative to
// the field of the charges' total falls like (radius / distance)^3, and the
// exact term sums to the same field away from the smoothing radius.
TEST(ChargeField, FarFieldConvergesToTheChargesField) {
    const float radius = 0.05f;
    const std::vector<Charge> charges = charges_in_ball(40, radius, 3);
    const Vec3 centre{0.3f, -0.2f, 0.1f};
    double fields[30], compact[host::compact_moments::kCount];
    moments_about(charges, centre, fields);
    host::compact_moments::from_moments(fields, compact);
    float k[host::compact_moments::kCount];
    for (uint32_t i = 0; i < host::compact_moments::kCount; ++i) k[i] = float(compact[i]);
    float absolute_total = 0.0f;
    for (const Charge& q : charges) absolute_total += std::fabs(q.weight);

    const ChargeField field{1.0f / 0.004f, 1.0f};
    const Vec3 directions[3] = {{1, 0.3f, -0.5f}, {-0.2f, 1, 0.7f}, {0.1f, -0.4f, -1}};
    for (const Vec3& direction : directions) {
        double previous = 0.0;
        for (float distance = 4.0f * radius; distance <= 64.0f * radius; distance *= 2.0f) {
            const Vec3 x = centre + direction * (distance / direction.length());
            const Vec3 exact = exact_field(charges, x);
            const Vec3 r = centre - x;
            const Vec3 host = host::compact_term(field, r, 1.0f / r.length(), k);
            float as_float[30];  // the GPU reads halves
            for (int f = 0; f < 30; ++f) as_float[f] = float(fields[f]);
            TailorCoefficientsF16 halves;
            halves = TailorCoefficients::from_fields(as_float);
            const Vec3 device = field.far_field(x, centre, halves.zero_order, halves.first_order, halves.second_order);

            // Relative to the field a total charge of sum |g| makes at x.
            const double scale = absolute_total / (4.0 * M_PI * distance * distance);
            const double error = (host - exact).length() / scale;
            EXPECT_LT(error, 0.5 * std::pow(radius / distance, 3.0)) << distance;
            EXPECT_LT((device - host).length() / scale, 2e-3) << distance;
            if (previous > 1e-6) EXPECT_LT(error, previous / 4.0) << distance;  // third order: about 8
            previous = error;

            Vec3 summed{0, 0, 0};
            for (const Charge& q : charges)
                summed = summed + field.exact(PointNormal{q.position, Vec3{q.weight, 0.0f, 0.0f}}, x);
            EXPECT_LT((summed - exact).length() / scale, 1e-5) << distance;
        }
    }
}

// The Jacobian of the field (the derivative with respect to the points'
// positions needs it) from the same moments converges like the field, in the
// moment frame too; its exact term sums to the charges' Jacobian.
TEST(ChargeField, JacobianConvergesToTheChargesJacobian) {
    const float radius = 0.05f;
    const std::vector<Charge> charges = charges_in_ball(40, radius, 5);
    const Vec3 centre{0.3f, -0.2f, 0.1f};
    double fields[30], compact[host::compact_moments::kCount];
    float absolute_total = 0.0f;
    for (const Charge& q : charges) absolute_total += std::fabs(q.weight);
    for (const float frame : {1.0f, 8.0f}) {
        // Moments with every length times `frame` (moment_frame.hpp).
        std::vector<Charge> scaled = charges;
        for (Charge& q : scaled) q.position = (q.position - centre) * frame;
        moments_about(scaled, Vec3{0, 0, 0}, fields);
        for (int f = 0; f < 30; ++f) fields[f] *= frame * frame;
        host::compact_moments::from_moments(fields, compact);
        float k[host::compact_moments::kCount];
        for (uint32_t i = 0; i < host::compact_moments::kCount; ++i) k[i] = float(compact[i]);
        const ChargeFieldAndJacobian evaluator{1.0f / 0.004f, frame};

        const Vec3 direction = Vec3{0.6f, -0.3f, 0.74f} * (1.0f / Vec3{0.6f, -0.3f, 0.74f}.length());
        for (float distance = 4.0f * radius; distance <= 32.0f * radius; distance *= 2.0f) {
            const Vec3 x = centre + direction * distance;
            double exact[6] = {};
            FieldAndJacobian summed{};
            for (const Charge& q : charges) {
                const double d[3] = {double(x.x) - q.position.x, double(x.y) - q.position.y,
                                     double(x.z) - q.position.z};
                const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2], r = std::sqrt(r2);
                for (int pair = 0; pair < 6; ++pair) {
                    const int i = moment_layout::pair_row(pair), j = moment_layout::pair_col(pair);
                    exact[pair] +=
                        q.weight * ((i == j ? 1.0 : 0.0) / (r2 * r) - 3.0 * d[i] * d[j] / (r2 * r2 * r)) / (4.0 * M_PI);
                }
                summed += evaluator.exact(PointNormal{q.position, Vec3{q.weight, 0.0f, 0.0f}}, x);
            }
            const Vec3 r = (centre - x) * frame;
            const FieldAndJacobian far = host::compact_term(evaluator, r, 1.0f / r.length(), k);
            const double scale = absolute_total / (4.0 * M_PI * distance * distance * distance);
            const Vec3 field = exact_field(charges, x);
            EXPECT_LT((far.field - field).length() * distance / scale, 0.5 * std::pow(radius / distance, 3.0) + 1e-4);
            for (int pair = 0; pair < 6; ++pair) {
                EXPECT_LT(std::fabs(far.jacobian[pair] - exact[pair]) / scale, 2.0 * std::pow(radius / distance, 3.0))
                    << "frame " << frame << " distance " << distance << " pair " << pair;
                EXPECT_LT(std::fabs(summed.jacobian[pair] - exact[pair]) / scale, 1e-5) << pair;
            }
        }
    }
}

// Per pair the exact term is the normal row of the exact vector-Jacobian
// product times the weight, smoothed alike within 2 epsilon; the plain form
// agrees bit for bit where no smoothing may apply.
TEST(ChargeField, ExactTermIsTheWeightedNormalDerivative) {
    const float inverse_epsilon = 1.0f / 0.004f;
    const ChargeField field{inverse_epsilon, 1.0f};
    const PointNormal charge{{0.1f, 0.2f, 0.3f}, {-1.7f, 0.0f, 0.0f}};
    for (const float offset : {0.0f, 0.0003f, 0.005f, 0.02f, 0.5f}) {
        const Vec3 x = charge.position + Vec3{offset, -0.5f * offset, 0.25f * offset};
        const PointGradients g =
            point_parameter_gradients<true>(PointNormal{x, {0, 0, 0}}, charge.position, inverse_epsilon);
        const Vec3 value = field.exact(charge, x);
        EXPECT_EQ(value.x, g.normal.x * -1.7f);
        EXPECT_EQ(value.y, g.normal.y * -1.7f);
        EXPECT_EQ(value.z, g.normal.z * -1.7f);
        if (!field.may_be_smoothed(charge, x)) {
            const Vec3 plain = field.exact_unsmoothed(charge, x);
            EXPECT_EQ(plain.x, value.x);
            EXPECT_EQ(plain.y, value.y);
            EXPECT_EQ(plain.z, value.z);
        }
    }
}

}  // namespace
}  // namespace kelvor
