#pragma once
// File name fixed by the engine's published layout; keep it.
// Taylor moments of a cluster's scaled-normal field about its centre, in full
// precision, in half precision (leaf records) and packed into 11-bit fields
// with two shared exponents (hierarchy nodes).

#include <cstddef>

#include "center_of_mass.hpp"
#include "moment_layout.hpp"
#include "tensor3.hpp"

namespace kelvor {

struct TailorCoefficientsF16;

struct TailorCoefficients {
    Vec3 zero_order;
    Mat3x3 first_order;
    Tensor3_compressed second_order;

    // Exact widening of the 30 halves; the centre bytes are not part of it.
    KELVOR_HD static TailorCoefficients from_f16(const TailorCoefficientsF16& r);

    // Field f (0 .. 29) in the order of moment_layout.hpp.
    KELVOR_HD float field(uint32_t f) const {
        using namespace moment_layout;
        return f < kFirstOrder    ? zero_order[static_cast<int>(f)]
               : f < kSecondOrder ? first_order.m[f - kFirstOrder]
                                  : second_order.t[f - kSecondOrder];
    }
    KELVOR_HD static TailorCoefficients from_fields(const float (&v)[moment_layout::kCount]) {
        using namespace moment_layout;
        TailorCoefficients t;
        t.zero_order = {v[kZeroOrder], v[kZeroOrder + 1], v[kZeroOrder + 2]};
        for (uint32_t k = 0; k < 9; ++k) t.first_order.m[k] = v[kFirstOrder + k];
        for (uint32_t k = 0; k < 18; ++k) t.second_order.t[k] = v[kSecondOrder + k];
        return t;
    }
};

struct TailorCoefficientsF16 {
    Vec3_f16 zero_order;
    Mat3x3_f16 first_order;
    Tensor3_f16_compressed second_order;
    CenterOfMass_quantized center_of_mass;

    // Narrows the moments (round to nearest even); the centre bytes are the
    // producer's to write and stay as they are.
    KELVOR_HD TailorCoefficientsF16& operator=(const TailorCoefficients& c) {
        zero_order = c.zero_order;
        first_order = c.first_order;
        second_order = c.second_order;
        return *this;
    }
};

KELVOR_HD TailorCoefficients TailorCoefficients::from_f16(const TailorCoefficientsF16& r) {
    return {Vec3::from_f16(r.zero_order), Mat3x3::from_f16(r.first_order),
            Tensor3_compressed::from_f16(r.second_order)};
}

// The 30 half moments widened to floats in the order of moment_layout.hpp.
KELVOR_HD void widen_moments(const Vec3_f16& a, const Mat3x3_f16& m, const Tensor3_f16_compressed& t, float* out) {
    using namespace moment_layout;
    out[kZeroOrder] = half_to_float(a.x);
    out[kZeroOrder + 1] = half_to_float(a.y);
    out[kZeroOrder + 2] = half_to_float(a.z);
    for (uint32_t k = 0; k < 9; ++k) out[kFirstOrder + k] = half_to_float(m.m[k]);
    for (uint32_t k = 0; k < 18; ++k) out[kSecondOrder + k] = half_to_float(t.t[k]);
}

// Thirty 11-bit two's-complement fields in a little-endian bit stream over 11
// words, in the order of moment_layout.hpp; field f
// occupies stream bits 11f .. 11f + 10 (bit b of word w is stream bit 32w + b).
// Word 10 ends with the exponent byte of the second-order group (bits 16-23)
// and of the zero/first-order group (bits 24-31). A group's scale is the float
// with bit pattern (e - 9) << 23, i.e. 2^(e - 136), or 0 for e = 9.
struct TailorCoefficientsQuantized {
    uint32_t packed[11];

    static constexpr uint32_t kFieldBits = 11;
    static constexpr uint32_t kSecondShift = 16;
    static constexpr uint32_t kLowShift = 24;

    KELVOR_HD void set_tailor_coefficients(const Vec3& zero_order, const Mat3x3& first_order,
                                           const Tensor3_compressed& second_order) {
        float low_max = 0.0f;
        for (int k = 0; k < 3; ++k) low_max = fmaxf(low_max, fabsf(zero_order[k]));
        for (int k = 0; k < 9; ++k) low_max = fmaxf(low_max, fabsf(first_order.m[k]));
        float second_max = 0.0f;
        for (int k = 0; k < 18; ++k) second_max = fmaxf(second_max, fabsf(second_order.t[k]));

        const uint32_t e_low = group_exponent(low_max);
        const uint32_t e_second = group_exponent(second_max);
        const float inv_low = inverse_scale(e_low);
        const float inv_second = inverse_scale(e_second);

        using namespace moment_layout;
        for (int w = 0; w < 11; ++w) packed[w] = 0u;
        for (int k = 0; k < 3; ++k) put_field(kZeroOrder + k, zero_order[k] * inv_low);
        for (int k = 0; k < 9; ++k) put_field(kFirstOrder + k, first_order.m[k] * inv_low);
        for (int k = 0; k < 18; ++k) put_field(kSecondOrder + k, second_order.t[k] * inv_second);
        packed[10] |= (e_second << kSecondShift) | (e_low << kLowShift);
    }

    KELVOR_HD float get_shared_scale_factor_low() const { return scale_of((packed[10] >> kLowShift) & 0xFFu); }
    KELVOR_HD float get_shared_scale_factor_second() const { return scale_of((packed[10] >> kSecondShift) & 0xFFu); }

    // Field f (0 .. 29) as a float times scale, rounded to half. The field is
    // cut from the 64-bit concatenation of the two words it may span.
    KELVOR_HD half unpack_f16(uint32_t field, float scale) const {
        const uint32_t bit = field * kFieldBits;
        const uint32_t word = bit >> 5;
        const uint64_t pair = uint64_t(packed[word]) | (uint64_t(packed[word + 1]) << 32);
        const uint32_t raw = uint32_t(pair >> (bit & 31u)) & 0x7FFu;
        const int32_t q = int32_t(raw << 21) >> 21;  // sign-extend the 11 bits
        return half_from_float(float(q) * scale);
    }

    KELVOR_HD Vec3_f16 get_tailor_zero_order() const {
        const float scale = get_shared_scale_factor_low();
        using namespace moment_layout;
        return {unpack_f16(kZeroOrder, scale), unpack_f16(kZeroOrder + 1, scale), unpack_f16(kZeroOrder + 2, scale)};
    }
    KELVOR_HD Mat3x3_f16 get_tailor_first_order() const {
        const float scale = get_shared_scale_factor_low();
        Mat3x3_f16 r;
        for (uint32_t k = 0; k < 9; ++k) r.m[k] = unpack_f16(moment_layout::kFirstOrder + k, scale);
        return r;
    }
    KELVOR_HD Tensor3_f16_compressed get_tailor_second_order() const {
        const float scale = get_shared_scale_factor_second();
        Tensor3_f16_compressed r;
        for (uint32_t k = 0; k < 18; ++k) r.t[k] = unpack_f16(moment_layout::kSecondOrder + k, scale);
        return r;
    }

private:
    // Biased exponent of the group's largest magnitude, never below 9.
    KELVOR_HD static uint32_t group_exponent(float max_magnitude) {
        const uint32_t e = (float_to_bits(max_magnitude) >> 23) & 0xFFu;
        return e > 9u ? e : 9u;
    }
    KELVOR_HD static float scale_of(uint32_t e) { return bits_to_float((e - 9u) << 23); }
    // 1 / scale, exact for the power of two; +inf for the zero scale of e = 9.
    KELVOR_HD static float inverse_scale(uint32_t e) {
        return e == 9u ? bits_to_float(0x7F800000u) : bits_to_float((263u - e) << 23);
    }

    // Rounds a scaled value to the nearest integer (ties to even), clamps it to
    // -1024 .. 1023 (NaN gives 0) and ORs its 11 bits into the stream.
    KELVOR_HD void put_field(uint32_t field, float scaled) {
        float r = round_even(scaled);
        r = r == r ? r : 0.0f;
        r = fminf(fmaxf(r, -1024.0f), 1023.0f);
        const uint32_t bits = uint32_t(int32_t(r)) & 0x7FFu;
        const uint32_t bit = field * kFieldBits;
        const uint32_t word = bit >> 5;
        const uint32_t shift = bit & 31u;
        packed[word] |= bits << shift;
        if (shift > 32u - kFieldBits) packed[word + 1] |= bits >> (32u - shift);
    }
};

// A packed record's three groups as halves, as every reader of a node's
// moments sees them; the result's centre bytes are 0.
KELVOR_HD TailorCoefficientsF16 decoded_moments(const TailorCoefficientsQuantized& packed) {
    TailorCoefficientsF16 out{};
    out.zero_order = packed.get_tailor_zero_order();
    out.first_order = packed.get_tailor_first_order();
    out.second_order = packed.get_tailor_second_order();
    return out;
}

static_assert(sizeof(TailorCoefficients) == moment_layout::kCount * 4, "TailorCoefficients must be 30 packed floats");
static_assert(sizeof(TailorCoefficientsF16) == 64, "TailorCoefficientsF16 must be 64 bytes");
static_assert(offsetof(TailorCoefficientsF16, first_order) == 6 &&
                  offsetof(TailorCoefficientsF16, second_order) == 24 &&
                  offsetof(TailorCoefficientsF16, center_of_mass) == 60,
              "TailorCoefficientsF16 fields must be packed in order");
static_assert(sizeof(TailorCoefficientsQuantized) == 44, "TailorCoefficientsQuantized must be 11 words");

}  // namespace kelvor
