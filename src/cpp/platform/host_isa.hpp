#pragma once
// The instruction-set levels of the host code, and the choice among them.
//
// The host device's translation units (targets/*.cpp but the device's choice
// among the levels, host_device.cpp; kernels/host/*.cpp) are
// compiled once per level into the level's namespace (targets.hpp); everything
// else, and the C++ tests, is compiled for the lowest level. The engine's calls
// go to the level chosen once per process: the highest one the CPU runs, or
// the one the environment variable KELVOR_HOST_ISA names. A build tuned for
// one machine (-march=native or a given -march) has a single level.

#include <type_traits>

#include "targets.hpp"

namespace kelvor {

#if defined(KELVOR_HOST_DISPATCH)
namespace isa_baseline {
struct HostTarget;
}
namespace isa_avx2 {
struct HostTarget;
}
namespace isa_avx512 {
struct HostTarget;
}
#endif

// The levels of a dispatching build, lowest first.
enum class HostIsa { Baseline, Avx2, Avx512 };

// The level in use: "baseline", "avx2", "avx512", or the single level's name
// ("native", the -march given). Chosen at the first call; throws
// std::runtime_error when KELVOR_HOST_ISA names a level this build lacks or
// one the CPU cannot run (every later call throws the same).
const char* host_isa_name();
// The same choice as a level; a single-level build's one level is Baseline.
HostIsa host_isa();

// Calls f(std::type_identity<HostTarget of the level in use>{}).
template <class F>
decltype(auto) on_host_isa(F&& f) {
#if defined(KELVOR_HOST_DISPATCH)
    switch (host_isa()) {
        case HostIsa::Avx512:
            return f(std::type_identity<isa_avx512::HostTarget>{});
        case HostIsa::Avx2:
            return f(std::type_identity<isa_avx2::HostTarget>{});
        case HostIsa::Baseline:
            break;
    }
    return f(std::type_identity<isa_baseline::HostTarget>{});
#else
    host_isa();  // reports a forced level this build lacks
    return f(std::type_identity<HostTarget>{});
#endif
}

// Code generation of a host translation unit, as bits: units that instantiate
// host kernels inline for the same level must be compiled alike, or each makes
// copies of its own and the linker keeps an arbitrary one.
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

// host_isa_of_this_unit() as the library's lowest level was compiled.
unsigned library_host_isa();

}  // namespace kelvor
