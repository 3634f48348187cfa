#pragma once
// IEEE binary16 storage type with conversions and arithmetic that round after
// every operation, as the GPU's half-precision units do.
//
// Device code maps everything onto the cuda_fp16 intrinsics. Host code emulates:
// add, sub and mul of two halves are computed in float and rounded to half once
// (float carries 24 >= 2*11 + 2 significand bits, so the intermediate float
// rounding never changes the final half result); fma is computed in double,
// where a*b is exact and the sum is exact whenever its low bits can decide a
// half rounding, then narrowed through round-to-odd float so the last rounding
// is the only one that counts.

#include <cstdint>
#include <cstring>

#include "config.hpp"

#if defined(__CUDACC__)
#include <cuda_fp16.h>
#endif

// GCC and Clang expose binary16 as _Float16; with F16C the casts compile to
// vcvtps2ph and vectorise over lane loops.
#if !defined(__CUDACC__) && defined(__F16C__) && defined(__FLT16_MAX__)
#define KELVOR_HOST_FLOAT16 1
#else
#define KELVOR_HOST_FLOAT16 0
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

KELVOR_HD uint32_t float_bits(float f) {
#if KELVOR_DEVICE_PASS
    return __float_as_uint(f);
#else
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
#endif
}

KELVOR_HD float bits_float(uint32_t u) {
#if KELVOR_DEVICE_PASS
    return __uint_as_float(u);
#else
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
#endif
}

// Round-to-nearest-even narrowing without float-to-half hardware. Built from
// selects so that loops over lanes vectorise.
inline uint16_t narrow_portable(float f) {
    const uint32_t x = float_bits(f);
    const uint32_t sign = (x >> 16) & 0x8000u;
    const uint32_t mag = x & 0x7FFFFFFFu;

    // |f| < 2^-14: adding 0.5 (whose float ulp is 2^-24, the half subnormal
    // step) lets the float adder round the subnormal mantissa to nearest even.
    const float sub_magic = 0.5f;
    const uint32_t subnormal =
        float_bits(bits_float(mag) + sub_magic) - float_bits(sub_magic);

    // Normal range: rebias the exponent, then round the 13 dropped bits to
    // nearest even; a carry out of the mantissa bumps the exponent and turns
    // 65520 and above into infinity.
    const uint32_t odd = (mag >> 13) & 1u;
    const uint32_t normal = (mag - (112u << 23) + 0xFFFu + odd) >> 13;

    uint32_t h = mag < (113u << 23) ? subnormal : normal;
    h = mag >= (143u << 23) ? 0x7C00u : h;  // |f| >= 65536 (including inf)
    h |= sign;
    h = mag > 0x7F800000u ? kCanonicalNan : h;
    return static_cast<uint16_t>(h);
}

// Exact widening in software: subnormals are normalised exactly, infinities
// keep their sign, every NaN becomes 0x7FFFFFFF.
inline float widen_host(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t mag = h & 0x7FFFu;
    // Subnormal halves are mag * 2^-24; the integer conversion and the scaling
    // are exact and never produce a float subnormal.
    const uint32_t subnormal = float_bits(static_cast<float>(mag) * 0x1p-24f);
    const uint32_t normal = (mag << 13) + (112u << 23);
    uint32_t f = mag < 0x400u ? subnormal : normal;
    f = mag >= 0x7C00u ? 0x7F800000u : f;
    f |= sign;
    f = mag > 0x7C00u ? kWidenedNan : f;
    return bits_float(f);
}

inline uint16_t narrow_host(float f) {
#if KELVOR_HOST_FLOAT16
    const _Float16 n = static_cast<_Float16>(f);
    uint16_t h;
    std::memcpy(&h, &n, sizeof h);
    // F16C keeps NaN payloads; the GPU does not. Agree with the GPU.
    return (float_bits(f) & 0x7FFFFFFFu) > 0x7F800000u ? kCanonicalNan : h;
#else
    return narrow_portable(f);
#endif
}

// Narrow a double to float rounding to odd: an inexact result gets its last
// bit set. A float rounded to odd carries enough extra bits that rounding it
// to half afterwards gives the correctly rounded half of the double.
inline float double_to_float_odd(double d) {
    const float f = static_cast<float>(d);
    const double back = static_cast<double>(f);
    const uint32_t u = float_bits(f);
    const bool inexact = back != d;
    const bool rounded_toward_zero = (d < 0) ? (back > d) : (back < d);
    const bool fix = inexact && (u & 1u) == 0u;
    // Step the magnitude to the other float neighbour of d, which is odd.
    const uint32_t stepped = rounded_toward_zero ? u + 1u : u - 1u;
    return bits_float(fix ? stepped : u);
}

#if defined(__CUDACC__)
KELVOR_HD __half to_cuda(half h) { return __ushort_as_half(h.bits); }
KELVOR_HD half from_cuda(__half h) { return half{__half_as_ushort(h)}; }
KELVOR_HD __half2 to_cuda2(half2 h) {
    return __halves2half2(to_cuda(h.x), to_cuda(h.y));
}
KELVOR_HD half2 from_cuda2(__half2 h) {
    return half2{from_cuda(__low2half(h)), from_cuda(__high2half(h))};
}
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
    return half_detail::from_cuda(
        __hfma(half_detail::to_cuda(a), half_detail::to_cuda(b), half_detail::to_cuda(c)));
#else
    const double exact = static_cast<double>(half_to_float(a)) * half_to_float(b) +
                         static_cast<double>(half_to_float(c));
    return half_from_float(half_detail::double_to_float_odd(exact));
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
    return half_detail::from_cuda2(__hfma2(half_detail::to_cuda2(a), half_detail::to_cuda2(b),
                                           half_detail::to_cuda2(c)));
#else
    return half2{hfma(a.x, b.x, c.x), hfma(a.y, b.y, c.y)};
#endif
}

}  // namespace kelvor
