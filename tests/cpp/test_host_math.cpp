// Host forms of the error function and the base-2 exponential used by the
// point kernel: accuracy against double-precision references over their
// whole ranges, and the special values.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vec3.hpp"

namespace kelvor {
namespace {

// |got - reference| in units of the last place of the reference rounded to float.
double ulp_error(float got, double reference) {
    const float rounded = float(reference);
    const float ulp = std::nextafter(std::fabs(rounded), INFINITY) - std::fabs(rounded);
    return std::fabs(double(got) - reference) / double(ulp);
}

TEST(HostMath, ErfWithinTwoUlpEverywhere) {
    double worst = 0.0;
    for (float x = -7.0f; x < 7.0f; x += 3.7e-5f) worst = std::fmax(worst, ulp_error(fast_erf(x), std::erf(double(x))));
    // Tiny arguments, where erf(x) ~ 2x / sqrt(pi).
    for (float x = 1e-30f; x < 1e-3f; x *= 1.37f) worst = std::fmax(worst, ulp_error(fast_erf(x), std::erf(double(x))));
    EXPECT_LE(worst, 2.0);
    EXPECT_EQ(fast_erf(0.0f), 0.0f);
    EXPECT_EQ(fast_erf(INFINITY), 1.0f);
    EXPECT_EQ(fast_erf(-INFINITY), -1.0f);
    EXPECT_TRUE(std::isnan(fast_erf(std::numeric_limits<float>::quiet_NaN())));
}

TEST(HostMath, Exp2WithinTwoUlpIncludingSubnormalResults) {
    double worst = 0.0;
    for (float x = -149.0f; x < 128.0f; x += 1.3e-3f)
        worst = std::fmax(worst, ulp_error(fast_exp2(x), std::exp2(double(x))));
    EXPECT_LE(worst, 2.0);
    EXPECT_EQ(fast_exp2(0.0f), 1.0f);
    EXPECT_EQ(fast_exp2(-3.0f), 0.125f);
    EXPECT_EQ(fast_exp2(-200.0f), 0.0f);
    EXPECT_EQ(fast_exp2(-INFINITY), 0.0f);
    EXPECT_EQ(fast_exp2(128.0f), INFINITY);
    EXPECT_EQ(fast_exp2(INFINITY), INFINITY);
    EXPECT_TRUE(std::isnan(fast_exp2(std::numeric_limits<float>::quiet_NaN())));
}

}  // namespace
}  // namespace kelvor
