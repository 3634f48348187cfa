// Node-moment decoding used by the hierarchy dump.

#include <gtest/gtest.h>

#include <vector>

#include "bvh8.hpp"
#include "kernels/decode_coefficients.hpp"

namespace kelvor {
namespace {

// Moments whose values all fit the packed format exactly: every value is a
// multiple of its group's scale step with at most 10 bits of magnitude.
TailorCoefficients exact_moments(float base) {
    TailorCoefficients c{};
    c.zero_order = {base, -0.5f * base, 0.25f};
    for (int k = 0; k < 9; ++k) c.first_order.m[k] = 0.125f * float(k - 4) * base;
    for (int k = 0; k < 18; ++k) c.second_order.t[k] = 0.0625f * float(17 - 2 * k);
    return c;
}

TEST(DumpDecoding, EveryNodeDecodesToItsOwnMomentsAndKeepsCentreBytes) {
    const std::vector<float> bases = {1.0f, 4.0f, 0.0f};
    std::vector<BVH8Node> nodes(bases.size());
    for (size_t i = 0; i < bases.size(); ++i) {
        const TailorCoefficients c = bases[i] != 0.0f ? exact_moments(bases[i]) : TailorCoefficients{};
        nodes[i].tailor.set_tailor_coefficients(c.zero_order, c.first_order, c.second_order);
    }
    std::vector<TailorCoefficientsF16> out(bases.size());
    for (auto& record : out) record.center_of_mass = {11, 22, 33, 44};

    getTailorCoefficientsKernel<HostTarget>(nodes.data(), out.data(), uint32_t(nodes.size()), nullptr);

    for (size_t i = 0; i < bases.size(); ++i) {
        SCOPED_TRACE(i);
        const TailorCoefficients want = bases[i] != 0.0f ? exact_moments(bases[i]) : TailorCoefficients{};
        const TailorCoefficients got = TailorCoefficients::from_f16(out[i]);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(got.zero_order[k], want.zero_order[k]);
        for (int k = 0; k < 9; ++k) EXPECT_EQ(got.first_order.m[k], want.first_order.m[k]);
        for (int k = 0; k < 18; ++k) EXPECT_EQ(got.second_order.t[k], want.second_order.t[k]);
        EXPECT_EQ(out[i].center_of_mass.x, 11);
        EXPECT_EQ(out[i].center_of_mass.y, 22);
        EXPECT_EQ(out[i].center_of_mass.z, 33);
        EXPECT_EQ(out[i].center_of_mass.max_distance, 44);
    }
}

TEST(DumpDecoding, NoNodesWritesNothing) {
    TailorCoefficientsF16 untouched{};
    untouched.zero_order.x = half{0x3C00};
    getTailorCoefficientsKernel<HostTarget>(nullptr, &untouched, 0, nullptr);
    EXPECT_EQ(untouched.zero_order.x.bits, 0x3C00);
}

}  // namespace
}  // namespace kelvor
