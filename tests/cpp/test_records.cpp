// Packed records: centre-of-mass bytes, box merging, Taylor coefficient
// packing, BVH8 child boxes and slot metadata, Morton codes.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>

#include "bvh8.hpp"
#include "kernels/common.hpp"

using namespace kelvor;

namespace {

// Fed in as a moment, a box corner and a coordinate below; in each case the records must drop it
// instead of letting it spread.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The inverse diagonal is passed on without a guard, so a flat axis hands set() an infinite
// factor. The corners must be in place first, because diagonal() reads them.
AABB box(Vec3 min, Vec3 max, Vec3 centre) {
    AABB b{min, max, {}};
    b.center_of_mass.set(centre, min, 1.0f / b.diagonal());
    return b;
}

// ---------------------------------------------------------------------------
// Centre of mass

TEST(CenterOfMass, ZeroExtentAxisQuantizesToZero) {
    // 0 * (1/0) = NaN on the flat axis must saturate to 0, not to 255.
    const AABB flat = box({0, 0, 5}, {2, 4, 5}, {1, 3, 5});
    EXPECT_EQ(flat.center_of_mass.x, 128);  // 0.5 * 255 = 127.5 rounds to even 128
    EXPECT_EQ(flat.center_of_mass.y, 191);  // 0.75 * 255 = 191.25
    EXPECT_EQ(flat.center_of_mass.z, 0);
    // Byte 0 decodes to the minimum corner itself, so a flat axis returns its coordinate exactly,
    // with no tolerance needed.
    EXPECT_EQ(flat.center().z, 5.0f);

    // The box of a single point is flat on all three axes, so every byte goes through the 0 * inf
    // case.
    const AABB point = Vec3{1, -2, 3}.get_aabb();
    EXPECT_EQ(point.center_of_mass.x, 0);
    EXPECT_EQ(point.center_of_mass.y, 0);
    EXPECT_EQ(point.center_of_mass.z, 0);
}

TEST(CenterOfMass, RoundTripWithinHalfStepAndClampsOutside) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-10.0f, 10.0f);
    for (int it = 0; it < 1000; ++it) {
        Vec3 a{u(rng), u(rng), u(rng)}, b{u(rng), u(rng), u(rng)};
        // The two random points are sorted per axis, since a negative extent would make both the
        // fraction and the error bound below meaningless.
        const Vec3 min{std::fmin(a.x, b.x), std::fmin(a.y, b.y), std::fmin(a.z, b.z)};
        const Vec3 max{std::fmax(a.x, b.x), std::fmax(a.y, b.y), std::fmax(a.z, b.z)};
        const Vec3 e = max - min;
        std::uniform_real_distribution<float> t(0.0f, 1.0f);
        const Vec3 c{min.x + e.x * t(rng), min.y + e.y * t(rng), min.z + e.z * t(rng)};
        const Vec3 back = box(min, max, c).center();
        // One byte step is e/255, so rounding to nearest is off by at most e/510: about 0.0196 for
        // an extent of 10. The factor 1.001 and the 1e-6 leave room for float rounding in encoding
        // and decoding.
        for (int k = 0; k < 3; ++k) EXPECT_LE(std::fabs(back[k] - c[k]), e[k] / 510.0f * 1.001f + 1e-6f);
    }
    // Outside the box: clamped to the nearer face on each axis.
    const AABB outside = box({0, 0, 0}, {1, 1, 1}, {-3, 0.5f, 7});
    EXPECT_EQ(outside.center_of_mass.x, 0);
    EXPECT_EQ(outside.center_of_mass.z, 255);
    EXPECT_EQ(outside.center().x, 0.0f);
    // Byte 255 stands for the maximum face, but scaling by 255 and back may round, hence a
    // comparison within a few ulps where the minimum face is compared exactly.
    EXPECT_FLOAT_EQ(outside.center().z, 1.0f);
}

TEST(CenterOfMass, MaxDistanceByte) {
    CenterOfMass_quantized q{};
    // The second argument is the inverse of the box diagonal, so the byte holds the distance as a
    // fraction of the diagonal: 5 * 0.1 * 255 = 127.5.
    q.setMaxDistance(5.0f, 1.0f / 10.0f);
    EXPECT_EQ(q.max_distance, 128);  // 127.5 -> even
    // Rounding is to nearest, so the decoded distance may exceed the one stored: here 5.02 for 5.
    EXPECT_FLOAT_EQ(q.getMaxDistance(10.0f), 10.0f * 128.0f / 255.0f);
    // Twice the diagonal would be 510 steps; it must saturate, as wrapping to a byte would give
    // 254.
    q.setMaxDistance(20.0f, 1.0f / 10.0f);
    EXPECT_EQ(q.max_distance, 255);
    q.setMaxDistance(0.0f, kInf);  // zero diagonal: 0 * inf = NaN -> 0
    EXPECT_EQ(q.max_distance, 0);
}

// ---------------------------------------------------------------------------
// Box merging

TEST(AABBMerge, CornersAndCentreMix) {
    const AABB a = box({0, 0, 0}, {1, 1, 1}, {0.2f, 0.2f, 0.2f});
    const AABB b = box({3, -1, 0}, {4, 2, 1}, {3.8f, 1.0f, 0.6f});
    // The expected mixes start from the decoded centres, not from the inputs of box(), because the
    // merge sees only the bytes. The rounding of the first encoding thus stays out of the
    // tolerance.
    const Vec3 ca = a.center(), cb = b.center();
    // The merged box spans 0 to 4 on x, its widest axis, so half a step is 4/510, about 0.0078.
    const float step = 4.0f / 510.0f * 1.01f;  // half a byte step of the widest axis

    const AABB m = AABB::merge(a, b, 1, 1);
    EXPECT_EQ(m.min.x, 0.0f);
    EXPECT_EQ(m.min.y, -1.0f);
    EXPECT_EQ(m.max.x, 4.0f);
    EXPECT_EQ(m.max.y, 2.0f);
    const Vec3 mid = (ca + cb) * 0.5f;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(m.center()[k], mid[k], step);

    // Zero total weight falls back to the midpoint.
    const AABB z = AABB::merge_weighted(a, b, 0.0f, 0.0f);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(z.center()[k], mid[k], step);

    // The weights are normalised by their sum: 3 and 1 become 0.75 and 0.25, which puts x near
    // 0.75 * 0.2 + 0.25 * 3.8 = 1.1.
    const AABB w = AABB::merge_weighted(a, b, 3.0f, 1.0f);
    const Vec3 mix = ca * 0.75f + cb * 0.25f;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(w.center()[k], mix[k], step);
}

TEST(AABBMerge, EmptySeedAndNaNCornersAreIgnored) {
    const AABB a = box({-1, 2, 3}, {4, 5, 6}, {0, 3, 4});
    // The empty box has to be neutral for the corners, so that a reduction can start from it.
    const AABB m = MergeAABB{}(AABB::empty(), a);
    EXPECT_EQ(m.min.x, -1.0f);
    EXPECT_EQ(m.max.z, 6.0f);
    const AABB nan_box{{kNaN, kNaN, kNaN}, {kNaN, kNaN, kNaN}, {}};
    // A NaN corner must lose each minimum and maximum, otherwise one bad primitive would spoil the
    // box of all its ancestors.
    const AABB n = MergeAABB{}(a, nan_box);
    EXPECT_EQ(n.min.y, 2.0f);
    EXPECT_EQ(n.max.y, 5.0f);
}

// ---------------------------------------------------------------------------
// Taylor coefficient records

struct Moments {
    Vec3 zero{};
    Mat3x3 first{};
    Tensor3_compressed second{};

    // Numbers the moments the way the packed record does: 0-2 are the zero order, 3-11 the first
    // order and 12-29 the second order, so 4 is first.m[1] and 29 is second.t[17]. It returns a
    // reference, so tests both fill and read moments through it.
    float& value(uint32_t f) {
        using namespace moment_layout;
        return f < kFirstOrder    ? (f == 0   ? zero.x
                                     : f == 1 ? zero.y
                                              : zero.z)
               : f < kSecondOrder ? first.m[f - kFirstOrder]
                                  : second.t[f - kSecondOrder];
    }
};

TailorCoefficientsQuantized pack(const Moments& m) {
    TailorCoefficientsQuantized q;
    q.set_tailor_coefficients(m.zero, m.first, m.second);
    return q;
}

// The stored 11-bit integer of a field (scale 1 decodes it exactly).
int stored(const TailorCoefficientsQuantized& q, uint32_t field) {
    // Going through a half loses nothing here: halves hold every integer up to 2048 in magnitude,
    // and an 11-bit signed field stays within -1024 to 1023.
    return int(half_to_float(q.unpack_f16(field, 1.0f)));
}

// Thirty 11-bit fields take 330 bits, which is ten words and 10 bits of word 10. The upper half of
// that word has room for the two group exponents: bits 24-31 for orders zero and one, bits 16-23
// for the second order.
uint32_t exponent_low(const TailorCoefficientsQuantized& q) { return q.packed[10] >> 24; }
uint32_t exponent_second(const TailorCoefficientsQuantized& q) { return (q.packed[10] >> 16) & 0xFF; }

TEST(TailorQuantized, ZeroGroupsHaveExponentNineAndScaleZero) {
    Moments m;
    m.zero = {1e-36f, -1e-38f, 0};  // all below 2^-117
    const TailorCoefficientsQuantized q = pack(m);
    // An exponent byte e stands for the scale 2^(e - 136). At e = 10 that is 2^-126, the smallest
    // normal float, so 9 marks a group too small to scale, and its factor reads as 0 rather than
    // as a subnormal.
    EXPECT_EQ(exponent_low(q), 9u);
    EXPECT_EQ(exponent_second(q), 9u);
    EXPECT_EQ(q.get_shared_scale_factor_low(), 0.0f);
    EXPECT_EQ(q.get_shared_scale_factor_second(), 0.0f);
    EXPECT_EQ(half_to_float(q.get_tailor_zero_order().x), 0.0f);
    EXPECT_EQ(half_to_float(q.get_tailor_second_order().t[5]), 0.0f);
}

TEST(TailorQuantized, MaximumRoundingToTopOfRangeIsClamped) {
    Moments m;
    m.value(0) = 1.9995f;  // 1023.74 steps -> 1024 -> stored 1023
    m.value(1) = 1.0f;
    m.value(12) = -1.9995f;  // -1024 fits exactly
    const TailorCoefficientsQuantized q = pack(m);
    EXPECT_EQ(stored(q, 0), 1023);
    // 1.0 still takes 512 steps. Had the rounded-up maximum raised the shared exponent instead of
    // being clamped, this would be 256 and the whole group would lose a bit.
    EXPECT_EQ(stored(q, 1), 512);
    EXPECT_EQ(stored(q, 12), -1024);
    EXPECT_EQ(exponent_low(q), 127u);
    EXPECT_EQ(q.get_shared_scale_factor_low(), 1.0f / 512.0f);
}

TEST(TailorQuantized, NaNEncodesAsZeroAndDoesNotSetTheScale) {
    Moments m;
    m.value(4) = kNaN;
    m.value(5) = 0.25f;
    m.value(6) = -0.125f;
    const TailorCoefficientsQuantized q = pack(m);
    EXPECT_EQ(stored(q, 4), 0);
    // 0.25 lies in the binade of 2^-2, giving 127 - 2 = 125 and a scale of 2^-11. Hence 0.25 is
    // stored as 512 and -0.125 as -256.
    EXPECT_EQ(exponent_low(q), 125u);  // from 0.25
    EXPECT_EQ(stored(q, 5), 512);
    EXPECT_EQ(stored(q, 6), -256);
}

TEST(TailorQuantized, RoundTripErrorIsHalfAScaleStep) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> exponent(-60, 60);
    std::uniform_real_distribution<float> mantissa(-2.0f, 2.0f);
    for (int it = 0; it < 300; ++it) {
        // Each group spans several magnitudes below its own maximum.
        const int top_low = exponent(rng), top_second = exponent(rng);
        Moments m;
        for (uint32_t f = 0; f < moment_layout::kCount; ++f) {
            const int top = f < moment_layout::kSecondOrder ? top_low : top_second;
            // Fields lie up to 19 binades below the top, more than the ten magnitude bits can
            // span, so some round to a few steps or to zero. The half-step bound has to hold for
            // them as well.
            m.value(f) = std::ldexp(mantissa(rng), top - int(rng() % 20));
        }
        const TailorCoefficientsQuantized q = pack(m);
        const Vec3_f16 z = q.get_tailor_zero_order();
        const Mat3x3_f16 fo = q.get_tailor_first_order();
        const Tensor3_f16_compressed so = q.get_tailor_second_order();
        for (uint32_t f = 0; f < moment_layout::kCount; ++f) {
            const bool low = f < moment_layout::kSecondOrder;
            // The exponent is read back from the record rather than taken from top_low or
            // top_second, because the random factors and shifts may leave the group's maximum in a
            // lower binade.
            const uint32_t e = low ? exponent_low(q) : exponent_second(q);
            const float scale = low ? q.get_shared_scale_factor_low() : q.get_shared_scale_factor_second();
            // The bias 127 plus 9: a maximum in [2^n, 2^(n+1)) then covers 512 to 1024 steps. This
            // is an ASSERT because every bound below is built on it.
            ASSERT_EQ(scale, std::ldexp(1.0f, int(e) - 136));
            // An integer of 11 bits times a power of two is exact in float, so the difference from
            // the input is the packing error alone.
            const float undecoded = float(stored(q, f)) * scale;
            // A maximum within the top 1/2048 of its binade rounds up to 1024
            // steps and is clamped to 1023: up to one step off. All other
            // values are within half a step.
            const bool clamped = m.value(f) / scale > 1023.5f;
            // Only positive values can be clamped, since -1024 fits the field. One step is 2^(e -
            // 136), half a step 2^(e - 137).
            const float bound = std::ldexp(1.0f, int(e) - (clamped ? 136 : 137));
            EXPECT_LE(std::fabs(undecoded - m.value(f)), bound) << "field " << f;
            const half decoded = f < 3 ? (f == 0 ? z.x : f == 1 ? z.y : z.z) : low ? fo.m[f - 3] : so.t[f - 12];
            // Magnitudes near 2^60 or 2^-60 decode to infinite or zero halves. Comparing bits
            // covers these too, and demands the same rounding as converting the product directly.
            EXPECT_EQ(decoded.bits, half_from_float(undecoded).bits) << "field " << f;
        }
    }
}

TEST(TailorQuantized, DecodedValuesBeyondHalfRangeBecomeInfinite) {
    Moments m;
    // 1e5 lies in the binade of 2^16, so the scale is 2^7 = 128. It is stored as 781, meaning
    // 99968, and -7e4 as -547, meaning -70016; both are past the largest half, 65504.
    m.value(0) = 1e5f;
    m.value(1) = -7e4f;
    m.value(2) = 3.0f;
    const TailorCoefficientsQuantized q = pack(m);
    const Vec3_f16 z = q.get_tailor_zero_order();
    EXPECT_EQ(half_to_float(z.x), kInf);
    EXPECT_EQ(half_to_float(z.y), -kInf);
    EXPECT_EQ(half_to_float(z.z), 0.0f);  // below half a step of the 2^7 scale
}

TEST(TailorQuantized, BitStreamLayout) {
    Moments m;
    m.value(0) = 1.0f;             // scale 2^-9: stored 512 = 0x200
    m.value(2) = -1.0f / 512.0f;   // stored -1 = 0x7FF, word 0 bits 22-31 + word 1 bit 0
    m.value(12) = 0.5f;            // second group: scale 2^-10
    m.value(29) = -0.5f / 512.0f;  // stored -1 = 0x7FF, word 9 bit 31 + word 10 bits 0-9
    const TailorCoefficientsQuantized q = pack(m);
    // Field f starts at stream bit 11 f, and words fill from their lowest bit. Field 2 therefore
    // starts at bit 22 and leaves its top bit to word 1.
    EXPECT_EQ(q.packed[0], 0x200u | 0xFFC00000u);
    EXPECT_EQ(q.packed[1], 1u);
    EXPECT_EQ(q.packed[4], 0x200u << 4);  // field 12 starts at stream bit 132
    EXPECT_EQ(q.packed[9], 0x80000000u);
    // Bits 10-15, between the last field and the exponents, stay zero. The exponents differ
    // because the groups have different maxima, 0.5 and 1.0.
    EXPECT_EQ(q.packed[10], 0x3FFu | (126u << 16) | (127u << 24));
    EXPECT_EQ(stored(q, 2), -1);
    // Both fields straddle two words, so reading them back tests the joining of the parts as well
    // as the sign extension.
    EXPECT_EQ(stored(q, 29), -1);
}

TEST(TailorF16, NarrowingRoundsToNearestEvenAndKeepsCentreBytes) {
    TailorCoefficients c{};
    // Halves are 2^-10 apart above 1, so both values are ties: the first goes down to 1, the
    // second up to 1 + 2^-9. 65519 is just below 65520, the midpoint from which values round to
    // infinity.
    c.zero_order = {1.0f + 0x1p-11f, 1.0f + 3 * 0x1p-11f, 65519.0f};  // ties to even, largest finite
    c.first_order.m[0] = 65520.0f;
    c.first_order.m[8] = -65520.0f;
    c.second_order.t[17] = 0x1p-24f;  // smallest subnormal half

    TailorCoefficientsF16 h{};
    h.center_of_mass = {1, 2, 3, 4};
    // Assigning float moments replaces the moments only; the centre bytes set before it must
    // survive, so the two can be written in either order.
    h = c;
    const TailorCoefficients w = TailorCoefficients::from_f16(h);
    EXPECT_EQ(w.zero_order.x, 1.0f);
    EXPECT_EQ(w.zero_order.y, 1.0f + 0x1p-9f);
    EXPECT_EQ(w.zero_order.z, 65504.0f);
    EXPECT_EQ(w.first_order.m[0], kInf);
    EXPECT_EQ(w.first_order.m[8], -kInf);
    EXPECT_EQ(w.second_order.t[17], 0x1p-24f);
    EXPECT_EQ(h.center_of_mass.x, 1);
    EXPECT_EQ(h.center_of_mass.max_distance, 4);
}

TEST(TailorF16, HostWideningTurnsEveryNaNIntoOneQuietPattern) {
    TailorCoefficientsF16 h{};
    // One positive quiet NaN with a payload and, below, one negative signalling NaN: sign and
    // payload are both dropped. The results are compared as bits because a NaN never equals
    // itself.
    h.zero_order.x = half{0x7E01};
    h.first_order.m[3] = half{0xFC01};
    const TailorCoefficients w = TailorCoefficients::from_f16(h);
    EXPECT_EQ(float_to_bits(w.zero_order.x), 0x7FFFFFFFu);
    EXPECT_EQ(float_to_bits(w.first_order.m[3]), 0x7FFFFFFFu);
}

// ---------------------------------------------------------------------------
// BVH8 node pieces

TEST(ChildBoxes, QuantizeAndDecode) {
    const AABB parent{{0, 2, -1}, {10, 2, 3}, {}};  // zero extent on y
    const Vec3 inv = 1.0f / parent.diagonal();
    const AABB child{{2.5f, 2, -1}, {10, 2, 0.5f}, {}};
    AABB8BitApprox q;
    q.quantize_aabb(child, parent.min, inv);
    // Corners round to the nearest step, not outwards: 63.75 becomes 64, which decodes to 2.5098
    // for a true 2.5. Each decoded face may thus be off by half a step either way, the tolerance
    // used below.
    EXPECT_EQ(q.qmin[0], 64);   // 63.75
    EXPECT_EQ(q.qmax[0], 255);  // at the parent's maximum
    EXPECT_EQ(q.qmin[1], 0);
    EXPECT_EQ(q.qmax[1], 0);
    EXPECT_EQ(q.qmin[2], 0);
    EXPECT_EQ(q.qmax[2], 96);  // 95.625
    const AABB d = AABB::from_approximation(parent, q);
    EXPECT_FLOAT_EQ(d.max.x, 10.0f);
    // On the flat axis both bytes are 0, so both faces decode to the parent's minimum without
    // error.
    EXPECT_EQ(d.min.y, 2.0f);
    EXPECT_EQ(d.max.y, 2.0f);
    EXPECT_NEAR(d.min.x, 2.5f, 10.0f / 510.0f);
    EXPECT_NEAR(d.max.z, 0.5f, 4.0f / 510.0f);
}

TEST(BVH8NodeMeta, SlotsHoldTwoBitsEach) {
    BVH8Node node{};
    node.setChildMeta(0, ChildType::Leaf);
    node.setChildMeta(1, ChildType::Leaf);
    // A leaf is 2 in its slot, and slot 0 is the lowest pair of bits: 2 + (2 << 2) = 0x0A.
    EXPECT_EQ(node.child_meta, 0x000A);
    node.setChildMeta(7, ChildType::Internal);
    node.setChildMeta(1, ChildType::Internal);  // overwrite clears the old bits
    // Slot 0 keeps 2, slot 1 is now 1 << 2 and slot 7 is 1 << 14. Merely or-ing the new type into
    // slot 1 would leave 3 there, and 0x400E in all.
    EXPECT_EQ(node.child_meta, 0x4006);
    EXPECT_EQ(node.getChildMeta(0), ChildType::Leaf);
    EXPECT_EQ(node.getChildMeta(1), ChildType::Internal);
    // Slot 4 was never set: an all-zero node reads as having only empty slots.
    EXPECT_EQ(node.getChildMeta(4), ChildType::Empty);
    EXPECT_EQ(node.getChildMeta(7), ChildType::Internal);
}

// ---------------------------------------------------------------------------
// Morton codes

TEST(Morton, InterleaveLayout) {
    std::mt19937 rng(3);
    for (int it = 0; it < 200; ++it) {
        const uint32_t x = rng(), y = rng(), z = rng();  // high bits must be dropped
        uint64_t expected = 0;
        for (int j = 0; j < 21; ++j) {
            // Bit j of x goes to bit 3j, with y and z just above it. Stopping at j = 21 leaves the
            // top 11 bits of each input out of the expected code.
            expected |= uint64_t((x >> j) & 1) << (3 * j);
            expected |= uint64_t((y >> j) & 1) << (3 * j + 1);
            expected |= uint64_t((z >> j) & 1) << (3 * j + 2);
        }
        ASSERT_EQ(morton3D_63bit(x, y, z), expected);
    }
    EXPECT_EQ(morton3D_63bit(0x1FFFFF, 0x1FFFFF, 0x1FFFFF), 0x7FFFFFFFFFFFFFFFull);
}

TEST(Morton, SceneFrameAndClamping) {
    const AABB bounds{{-1, 0, 0}, {3, 2, 0}, {}};  // largest extent 4 on x; flat in z
    const SceneParams scene = SceneParams::from_bounds(bounds);
    // One scale, the inverse of the largest extent, serves all axes, so shorter axes use only part
    // of the code range.
    EXPECT_EQ(scene.scale, 0.25f);

    auto coords = [&](Vec3 p) {
        // Undoes the interleaving: bit 3j + a of the code returns to bit j of axis a, so the
        // expectations can be read as grid coordinates.
        const uint64_t code = morton_code(p, scene);
        uint32_t c[3] = {0, 0, 0};
        for (int j = 0; j < 21; ++j)
            for (int a = 0; a < 3; ++a) c[a] |= uint32_t((code >> (3 * j + a)) & 1) << j;
        return std::array<uint32_t, 3>{c[0], c[1], c[2]};
    };
    // y gives 2 * 0.25 = 0.5 of 2097151, which is 1048575.5 and is cut off, not rounded.
    EXPECT_EQ(coords({3, 2, 0}), (std::array<uint32_t, 3>{2097151, 1048575, 0}));  // max face; y is half-length
    EXPECT_EQ(coords({-5, 100, kNaN}), (std::array<uint32_t, 3>{0, 2097151, 0}));  // clamped; NaN -> 0
    EXPECT_EQ(coords({1, 0, 0}), (std::array<uint32_t, 3>{1048575, 0, 0}));        // 0.5 * (2^21 - 1) truncated

    // A scene without extent puts everything at code 0; any other has its
    // frame, however small.
    const SceneParams point = SceneParams::from_bounds({{1, 2, 3}, {1, 2, 3}, {}});
    // The scale is 0 rather than 1/0, so every offset from the minimum corner is multiplied to 0,
    // even for points outside the box.
    EXPECT_EQ(point.scale, 0.0f);
    EXPECT_EQ(morton_code({5, -5, 7}, point), 0u);
    // No smallest extent is applied: a threshold here would collapse tiny scenes to a single code
    // and lose their ordering.
    EXPECT_EQ(SceneParams::from_bounds({{0, 0, 0}, {0, 0, 5e-10f}, {}}).scale, 1.0f / 5e-10f);
    EXPECT_EQ(SceneParams::from_bounds({{0, 0, 0}, {0, 0, 1e-30f}, {}}).scale, 1.0f / 1e-30f);

    // Triangles are ordered by their centroid.
    const Triangle t{{-1, 0, 0}, {3, 0, 0}, {1, 2, 0}};
    // The centroid is (1, 2/3, 0), not the middle of the triangle's box, which would be (1, 1, 0).
    EXPECT_EQ(GeometryToMorton<Triangle>{scene}(t), morton_code(t.centroid(), scene));
}

}  // namespace
