/*
 * Checks the float/half conversions and the half arithmetic of platform/half.hpp against values
 * worked out separately. The reference path decodes bit patterns with half_value, combines them in
 * __float128 and rounds a single time in reference_round. Conversions are swept over whole
 * encoding ranges, while arithmetic uses seeded random operands plus hand-picked ties and special
 * values. The paired operations are compared with the scalar ones, so their result means something
 * only while the scalar tests pass.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include "platform/half.hpp"

using kelvor::half;
using kelvor::half2;

namespace {

// Copying the bytes keeps the exact pattern, which lets tests tell NaN encodings apart where float
// comparison cannot.
uint32_t bits_of(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

float float_of(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// The mantissa test separates NaN from infinity, which has the same all-ones exponent: 0x7C00 is
// rejected, 0x7E00 accepted.
bool is_nan_half(uint16_t h) { return (h & 0x7C00u) == 0x7C00u && (h & 0x3FFu) != 0; }

// Independent value of a finite or infinite half from its fields.
double half_value(uint16_t h) {
    const int sign = (h & 0x8000u) ? -1 : 1;
    const int exponent = (h >> 10) & 0x1F;
    const int mantissa = h & 0x3FF;
    if (exponent == 0x1F) return sign * INFINITY;
    // Subnormals have no implicit leading bit and count in steps of 2^-24. Multiplying 0.0 by -1
    // yields -0.0, so 0x8000 keeps its sign for the callers that depend on it.
    if (exponent == 0) return sign * std::ldexp(static_cast<double>(mantissa), -24);
    // Adding 1024 restores the implicit bit. For 0x3C00 the exponent is 15 and the mantissa 0,
    // giving 1024 * 2^-10 = 1.
    return sign * std::ldexp(static_cast<double>(mantissa + 1024), exponent - 25);
}

// Reference rounding of an exactly held value to the nearest half, ties to
// even, by bracketing it between consecutive finite halves. 65520 and above
// (half-way past the largest finite half) round to infinity.
uint16_t reference_round(__float128 v) {
    if (v != v) return 0x7FFF;
    const bool negative = v < 0 || (v == 0 && 1 / v < 0);  // keeps -0
    const uint16_t sign = negative ? 0x8000 : 0;
    const __float128 a = negative ? -v : v;
    if (a >= 65520) return sign | 0x7C00;
    // Non-negative finite encodings increase with their value, so the search can run on the
    // integers. The value of lo stays <= a throughout, starting from zero.
    uint32_t lo = 0, hi = 0x7BFF;  // largest finite half <= a by bisection
    while (lo < hi) {
        // The + 1 rounds mid up. Without it, lo = mid would make no progress once hi is lo + 1,
        // and the loop would not end.
        const uint32_t mid = (lo + hi + 1) / 2;
        if (static_cast<__float128>(half_value(static_cast<uint16_t>(mid))) <= a)
            lo = mid;
        else
            hi = mid - 1;
    }
    const __float128 below = half_value(static_cast<uint16_t>(lo));
    // The encoding after 0x7BFF is infinity, which would make the distance useless. The next value
    // at the same spacing, 65536, puts the midpoint at 65520, matching the early return above.
    const __float128 above = lo == 0x7BFF ? 65536 : half_value(static_cast<uint16_t>(lo + 1));
    const __float128 d_below = a - below, d_above = above - a;
    // On a tie the encoding with a clear low bit wins: 2^-25 lies midway between 0x0000 and 0x0001
    // and gives 0x0000. Adding 1 may carry into the exponent, as from 0x03FF to 0x0400, which is
    // still the next half.
    uint32_t pick = d_below < d_above ? lo : d_above < d_below ? lo + 1 : ((lo & 1) ? lo + 1 : lo);
    return static_cast<uint16_t>(sign | pick);
}

__float128 wide(half h) { return half_value(h.bits); }

uint16_t narrow(float f) { return kelvor::half_from_float(f).bits; }

// Every gap between consecutive halves (both signs, subnormal through the
// overflow boundary): exact halves stay, midpoints go to the even neighbour,
// one float step either side of a midpoint goes to the nearer neighbour.
TEST(HalfNarrowing, RoundsEveryGapToNearestEven) {
    for (uint32_t sign : {0u, 0x8000u}) {
        for (uint32_t h = 0; h <= 0x7BFF; ++h) {
            const uint16_t lo = static_cast<uint16_t>(sign | h);
            const uint16_t hi = static_cast<uint16_t>(sign | (h + 1));
            const double a = half_value(lo);
            // In the last gap hi is already the infinity encoding, so the upper end is 65536 with
            // the sign of a. The midpoint is then ±65520 and, h being odd, must overflow.
            const double b = h == 0x7BFF ? std::copysign(65536.0, a) : half_value(hi);
            const float mid = static_cast<float>((a + b) / 2);  // exact in float
            ASSERT_EQ(narrow(static_cast<float>(a)), lo) << std::hex << lo;
            ASSERT_EQ(narrow(mid), (h & 1) ? hi : lo) << "midpoint above " << std::hex << lo;
            const float toward_lo = std::nextafter(mid, static_cast<float>(a));
            const float toward_hi = std::nextafter(mid, static_cast<float>(b));
            ASSERT_EQ(narrow(toward_lo), lo) << "below midpoint above " << std::hex << lo;
            ASSERT_EQ(narrow(toward_hi), hi) << "above midpoint above " << std::hex << lo;
        }
    }
}

TEST(HalfNarrowing, SpecialValues) {
    struct Case {
        float in;
        uint16_t out;
    };
    // Includes the subnormal-to-normal border: 0x1.ffcp-15 is 1023.5 steps of 2^-24, a tie between
    // 0x03FF and 0x0400 that goes to the even 0x0400.
    const Case cases[] = {
        {0.0f, 0x0000},         {-0.0f, 0x8000},     {65504.0f, 0x7BFF},     {65519.996f, 0x7BFF},
        {65520.0f, 0x7C00},     {-65520.0f, 0xFC00}, {1e30f, 0x7C00},        {-INFINITY, 0xFC00},
        {INFINITY, 0x7C00},     {0x1p-24f, 0x0001},  {0x1p-25f, 0x0000},     {0x1.000002p-25f, 0x0001},
        {-0x1p-25f, 0x8000},    {0x1p-126f, 0x0000}, {float_of(1u), 0x0000}, {0x1.ff8p-15f, 0x03FF},
        {0x1.ffcp-15f, 0x0400}, {0x1p-14f, 0x0400},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(narrow(c.in), c.out) << c.in;
    }
    // Quiet, signalling and negative NaNs must give one pattern, so both sign and payload are
    // dropped.
    for (uint32_t nan_bits : {0x7FC00000u, 0x7F800001u, 0xFFC00000u, 0x7FBFFFFFu}) {
        EXPECT_EQ(narrow(float_of(nan_bits)), 0x7FFF) << std::hex << nan_bits;
    }
}

// Exhaustive over all 65536 encodings.
TEST(HalfWidening, ExactForEveryEncodingAndNanBecomesAllOnes) {
    for (uint32_t h = 0; h <= 0xFFFF; ++h) {
        const float f = kelvor::half_to_float(half{static_cast<uint16_t>(h)});
        if (is_nan_half(static_cast<uint16_t>(h))) {
            ASSERT_EQ(bits_of(f), 0x7FFFFFFFu) << std::hex << h;
        } else {
            ASSERT_EQ(static_cast<double>(f), half_value(static_cast<uint16_t>(h))) << std::hex << h;
            // Needed besides the value check because -0.0 == 0.0 would hide a lost sign.
            ASSERT_EQ(std::signbit(f), (h & 0x8000u) != 0) << std::hex << h;
        }
    }
}

TEST(HalfWidening, RoundTripsThroughNarrowing) {
    for (uint32_t h = 0; h <= 0xFFFF; ++h) {
        // Widening gives every NaN the same float, so the original NaN encoding cannot be
        // recovered.
        if (is_nan_half(static_cast<uint16_t>(h))) continue;
        const half x{static_cast<uint16_t>(h)};
        ASSERT_EQ(kelvor::half_from_float(kelvor::half_to_float(x)).bits, h);
    }
}

// Random halves spread evenly over exponents (so that sums of neighbours hit
// rounding ties often), finite and of either sign.
half random_half(std::mt19937& rng) {
    std::uniform_int_distribution<uint32_t> pick(0, 0xFFFF);
    uint16_t h;
    do {
        // Redraws infinities and NaNs, which take 2048 of the 65536 patterns, or one draw in 32.
        h = static_cast<uint16_t>(pick(rng));
    } while ((h & 0x7C00u) == 0x7C00u);
    return half{h};
}

// Any NaN satisfies an expected NaN; otherwise bits must match, so zeros of opposite sign differ.
// A failing ASSERT_EQ leaves only this helper, and the caller's loop goes on.
void expect_same_half(half got, uint16_t want, const char* op, half a, half b, half c = {0}) {
    if (is_nan_half(want)) {
        EXPECT_TRUE(is_nan_half(got.bits)) << op;
        return;
    }
    ASSERT_EQ(got.bits, want) << op << " a=" << std::hex << a.bits << " b=" << b.bits << " c=" << c.bits;
}

// Half products are multiples of 2^-48 below 2^32, so even product plus addend fits the 113-bit
// significand of __float128. The reference therefore rounds just once.
TEST(HalfArithmetic, MatchesOnceRoundedExactResult) {
    std::mt19937 rng(12345);
    for (int i = 0; i < 200000; ++i) {
        const half a = random_half(rng), b = random_half(rng), c = random_half(rng);
        expect_same_half(kelvor::hadd(a, b), reference_round(wide(a) + wide(b)), "hadd", a, b);
        expect_same_half(kelvor::hsub(a, b), reference_round(wide(a) - wide(b)), "hsub", a, b);
        expect_same_half(kelvor::hmul(a, b), reference_round(wide(a) * wide(b)), "hmul", a, b);
        expect_same_half(kelvor::hfma(a, b, c), reference_round(wide(a) * wide(b) + wide(c)), "hfma", a, b, c);
    }
}

// Products close to a rounding tie with a tiny addend: rounding the exact sum
// to float first would land on the tie and pick the even neighbour.
TEST(HalfArithmetic, FmaRoundsOnceNearTies) {
    const half three = kelvor::half_from_float(3.0f);
    const half one_plus = kelvor::half_from_float(1.0f + 0x1p-10f);  // product is a tie
    const half tiny{0x0001};                                         // 2^-24
    const half neg_tiny{0x8001};
    EXPECT_EQ(kelvor::half_to_float(kelvor::hfma(three, one_plus, tiny)), 3.0f + 0x1p-8f);
    // This is the telling case. The product 3 + 3 * 2^-10 lies midway between 3 + 2^-9 and 3 +
    // 2^-8, and the tie goes up. Subtracting 2^-24 must tip it down, but that is a quarter of a
    // float step here and would vanish in float.
    EXPECT_EQ(kelvor::half_to_float(kelvor::hfma(three, one_plus, neg_tiny)), 3.0f + 0x1p-9f);
    EXPECT_EQ(kelvor::half_to_float(kelvor::hfma(three, one_plus, half{0})), 3.0f + 0x1p-8f);
}

TEST(HalfArithmetic, SpecialOperands) {
    const half inf{0x7C00}, ninf{0xFC00}, nan{0x7E00}, one{0x3C00}, max{0x7BFF};
    EXPECT_EQ(kelvor::hadd(max, max).bits, 0x7C00);
    EXPECT_EQ(kelvor::hmul(max, half{0xC000}).bits, 0xFC00);  // * -2
    EXPECT_EQ(kelvor::hadd(inf, one).bits, 0x7C00);
    EXPECT_TRUE(is_nan_half(kelvor::hadd(inf, ninf).bits));
    EXPECT_TRUE(is_nan_half(kelvor::hmul(inf, half{0}).bits));
    EXPECT_TRUE(is_nan_half(kelvor::hfma(nan, one, one).bits));
    EXPECT_TRUE(is_nan_half(kelvor::hfma(inf, half{0}, one).bits));
    EXPECT_EQ(kelvor::hfma(inf, one, one).bits, 0x7C00);
    EXPECT_EQ(kelvor::hfma(one, one, ninf).bits, 0xFC00);
    // The product exceeds the half range but is finite. Rounding it to half before adding would
    // give inf - inf, a NaN.
    EXPECT_EQ(kelvor::hfma(max, max, ninf).bits, 0xFC00);
    EXPECT_EQ(kelvor::hfma(max, max, max).bits, 0x7C00);  // overflow from finite operands
    // Subnormal results are kept, not flushed.
    EXPECT_EQ(kelvor::hmul(half{0x0400}, half{0x3800}).bits, 0x0200);  // 2^-14 * 0.5
    EXPECT_EQ(kelvor::hsub(half{0x0401}, half{0x0400}).bits, 0x0001);
}

TEST(HalfArithmetic, PairedOperationsAreLaneWise) {
    std::mt19937 rng(777);
    for (int i = 0; i < 1000; ++i) {
        // Braced initialisers are evaluated left to right, so the lanes draw from rng in a fixed
        // order.
        const half2 a{random_half(rng), random_half(rng)};
        const half2 b{random_half(rng), random_half(rng)};
        const half2 c{random_half(rng), random_half(rng)};
        const half2 s = kelvor::h2add(a, b), p = kelvor::h2mul(a, b), f = kelvor::h2fma(a, b, c);
        expect_same_half(s.x, kelvor::hadd(a.x, b.x).bits, "h2add.x", a.x, b.x);
        expect_same_half(s.y, kelvor::hadd(a.y, b.y).bits, "h2add.y", a.y, b.y);
        expect_same_half(p.x, kelvor::hmul(a.x, b.x).bits, "h2mul.x", a.x, b.x);
        expect_same_half(p.y, kelvor::hmul(a.y, b.y).bits, "h2mul.y", a.y, b.y);
        expect_same_half(f.x, kelvor::hfma(a.x, b.x, c.x).bits, "h2fma.x", a.x, b.x, c.x);
        expect_same_half(f.y, kelvor::hfma(a.y, b.y, c.y).bits, "h2fma.y", a.y, b.y, c.y);
    }
}

}  // namespace
