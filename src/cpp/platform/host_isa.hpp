#pragma once
// The code generation a host translation unit is compiled with, as bits.
// Host kernels are inline templates: every unit that instantiates them must
// be compiled alike (the build gives the library, the module and the C++
// tests one setting, kelvor_host_isa in CMakeLists.txt), or each makes
// copies of its own and the linker keeps an arbitrary one.

namespace kelvor {

constexpr unsigned host_isa_of_this_unit() {
    unsigned bits = 0;
#if defined(__SSE4_2__)
    bits |= 1u << 0;
#endif
#if defined(__AVX__)
    bits |= 1u << 1;
#endif
#if defined(__AVX2__)
    bits |= 1u << 2;
#endif
#if defined(__FMA__)
    bits |= 1u << 3;
#endif
#if defined(__F16C__)
    bits |= 1u << 4;
#endif
#if defined(__AVX512F__)
    bits |= 1u << 5;
#endif
#if defined(__AVX512VL__)
    bits |= 1u << 6;
#endif
#if defined(__AVX512BW__)
    bits |= 1u << 7;
#endif
#if defined(__NO_MATH_ERRNO__)
    bits |= 1u << 8;
#endif
#if defined(__OPTIMIZE__)
    bits |= 1u << 9;
#endif
    return bits;
}

// host_isa_of_this_unit() as the library was compiled.
unsigned library_host_isa();

}  // namespace kelvor
