#pragma once
// IEEE binary16 storage type with conversions and arithmetic that round after
// every operation, as the GPU's half-precision units do.
//
// Device code maps everything onto the cuda_fp16 intrinsics. Host code emulates:
// add, sub and mul of two halves are computed in float and rounded to half once
// (float carries 24 >= 2*11 + 2 significand bits, so the intermediate float
// rounding never changes the final half result); fma forms the exact product
// in float and rounds the sum to float with round-to-odd, so the final
// rounding to half is the only one that counts.

#include <cstdint>
#include <cstring>

#include "bits.hpp"
#include "config.hpp"

#if defined(__CUDACC__)
#include <cuda_fp16.h>
#endif

namespace kelvor {

struct half {
    uint16_t bits;
};

struct half2 {
    half x, y;
};

static_assert(sizeof(half) == 2 && alignof(half) == 2, "half must be two bytes");
static_assert(sizeof(half2) == 4, "half2 must be two packed halves");

namespace half_detail {

constexpr uint16_t kCanonicalNan = 0x7FFF;     // what the GPU produces for any NaN
constexpr uint32_t kWidenedNan = 0x7FFFFFFFu;  // host widening of every NaN

// Host conversions are integer arithmetic with mask selects instead of
// branches or ternaries, so that loops over the 32 lanes of a warp vectorise
// (the compiler does not vectorise scalar float-to-half instructions, and it
// if-converts masks more reliably than conditional expressions).
inline uint32_t select(bool condition, uint32_t if_true, uint32_t if_false) {
    const uint32_t mask = 0u - static_cast<uint32_t>(condition);
    return (if_true & mask) | (if_false & ~mask);
}

// Round-to-nearest-even narrowing.
inline uint16_t narrow_host(float f) {
    const uint32_t x = float_to_bits(f);
    const uint32_t sign = (x >> 16) & 0x8000u;
    const uint32_t mag = x & 0x7FFFFFFFu;

    // |f| < 2^-14: adding 0.5 (whose float ulp is 2^-24, the half subnormal
    // step) lets the float adder round the subnormal mantissa to nearest even.
    const float sub_magic = 0.5f;
    const uint32_t subnormal = float_to_bits(bits_to_float(mag) + sub_magic) - float_to_bits(sub_magic);

    // Normal range: rebias the exponent, then round the 13 dropped bits to
    // nearest even; a carry out of the mantissa bumps the exponent and turns
    // 65520 and above into infinity.
    const uint32_t odd = (mag >> 13) & 1u;
    const uint32_t normal = (mag - (112u << 23) + 0xFFFu + odd) >> 13;

    uint32_t h = select(mag < (113u << 23), subnormal, normal);
    h = select(mag >= (143u << 23), 0x7C00u, h);  // |f| >= 65536, including inf
    h |= sign;
    h = select(mag > 0x7F800000u, kCanonicalNan, h);  // any NaN, as the GPU gives it
    return static_cast<uint16_t>(h);
}

// Exact widening in software: subnormals are normalised exactly, infinities
// keep their sign, every NaN becomes 0x7FFFFFFF.
inline float widen_host(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t mag = h & 0x7FFFu;
    // Subnormal halves are mag * 2^-24: put mag under the exponent of 2^-14,
    // giving 2^-14 + mag * 2^-24, and subtract 2^-14 (exact, and no float
    // subnormal is involved).
    const uint32_t subnormal = float_to_bits(bits_to_float((113u << 23) | (mag << 13)) - 0x1p-14f);
    const uint32_t normal = (mag << 13) + (112u << 23);
    uint32_t f = select(mag < 0x400u, subnormal, normal);
    f = select(mag >= 0x7C00u, 0x7F800000u, f);
    f |= sign;
    f = select(mag > 0x7C00u, kWidenedNan, f);
    return bits_to_float(f);
}

// a * b + c for halves, rounded to float with round-to-odd: an inexact result
// gets its last bit set. Rounding that float to half then gives the correctly
// rounded half of the exact value (24 >= 11 + 2 bits), which rounding the sum
// to nearest float first would not (the sum could land on a half tie).
inline float fma_to_float_odd(float a, float b, float c) {
    const float product = a * b;  // exact: 22 significant bits, never below 2^-48
    const float sum = product + c;
    // Exact error of the addition (two-sum); every term is a multiple of
    // 2^-48, so no float subnormal appears.
    const float product_part = sum - c;
    const float c_part = sum - product_part;
    const float error = (product - product_part) + (c - c_part);
    const uint32_t u = float_to_bits(sum);
    const uint32_t e = float_to_bits(error);
    // An infinite sum has a NaN error term but is exact.
    const uint32_t finite = static_cast<uint32_t>((u & 0x7F800000u) != 0x7F800000u);
    const uint32_t inexact = static_cast<uint32_t>((e << 1) != 0u) & finite;
    // Truncate towards zero (one step down in magnitude when the sum was
    // rounded away from zero, i.e. the error has the opposite sign), then set
    // the last bit of an inexact result.
    const uint32_t truncated = u - (((e ^ u) >> 31) & inexact);
    return bits_to_float(truncated | inexact);
}

#if defined(__CUDACC__)
KELVOR_HD __half to_cuda(half h) { return __ushort_as_half(h.bits); }
KELVOR_HD half from_cuda(__half h) { return half{__half_as_ushort(h)}; }
KELVOR_HD __half2 to_cuda2(half2 h) { return __halves2half2(to_cuda(h.x), to_cuda(h.y)); }
KELVOR_HD half2 from_cuda2(__half2 h) { return half2{from_cuda(__low2half(h)), from_cuda(__high2half(h))}; }
#endif

}  // namespace half_detail

KELVOR_HD half half_from_float(float f) {
#if KELVOR_DEVICE_PASS
    return half{__half_as_ushort(__float2half_rn(f))};
#else
    return half{half_detail::narrow_host(f)};
#endif
}

KELVOR_HD float half_to_float(half h) {
#if KELVOR_DEVICE_PASS
    return __half2float(__ushort_as_half(h.bits));
#else
    return half_detail::widen_host(h.bits);
#endif
}

KELVOR_HD half hadd(half a, half b) {
#if KELVOR_DEVICE_PASS
    return half_detail::from_cuda(__hadd(half_detail::to_cuda(a), half_detail::to_cuda(b)));
#else
    return half_from_float(half_to_float(a) + half_to_float(b));
#endif
}

KELVOR_HD half hsub(half a, half b) {
#if KELVOR_DEVICE_PASS
    return half_detail::from_cuda(__hsub(half_detail::to_cuda(a), half_detail::to_cuda(b)));
#else
    return half_from_float(half_to_float(a) - half_to_float(b));
#endif
}

KELVOR_HD half hmul(half a, half b) {
#if KELVOR_DEVICE_PASS
    return half_detail::from_cuda(__hmul(half_detail::to_cuda(a), half_detail::to_cuda(b)));
#else
    return half_from_float(half_to_float(a) * half_to_float(b));
#endif
}

// a * b + c with a single rounding.
KELVOR_HD half hfma(half a, half b, half c) {
#if KELVOR_DEVICE_PASS
    return half_detail::from_cuda(__hfma(half_detail::to_cuda(a), half_detail::to_cuda(b), half_detail::to_cuda(c)));
#else
    return half_from_float(half_detail::fma_to_float_odd(half_to_float(a), half_to_float(b), half_to_float(c)));
#endif
}

KELVOR_HD half2 h2add(half2 a, half2 b) {
#if KELVOR_DEVICE_PASS
    return half_detail::from_cuda2(__hadd2(half_detail::to_cuda2(a), half_detail::to_cuda2(b)));
#else
    return half2{hadd(a.x, b.x), hadd(a.y, b.y)};
#endif
}

KELVOR_HD half2 h2mul(half2 a, half2 b) {
#if KELVOR_DEVICE_PASS
    return half_detail::from_cuda2(__hmul2(half_detail::to_cuda2(a), half_detail::to_cuda2(b)));
#else
    return half2{hmul(a.x, b.x), hmul(a.y, b.y)};
#endif
}

KELVOR_HD half2 h2fma(half2 a, half2 b, half2 c) {
#if KELVOR_DEVICE_PASS
    return half_detail::from_cuda2(
        __hfma2(half_detail::to_cuda2(a), half_detail::to_cuda2(b), half_detail::to_cuda2(c)));
#else
    return half2{hfma(a.x, b.x, c.x), hfma(a.y, b.y, c.y)};
#endif
}

}  // namespace kelvor
