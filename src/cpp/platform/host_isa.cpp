// The choice of the host code's instruction-set level (host_isa.hpp).

#include "host_isa.hpp"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#if defined(KELVOR_HOST_DISPATCH)
#include <cpuid.h>
#endif

namespace kelvor {
namespace {

#if defined(KELVOR_HOST_DISPATCH)

constexpr const char* kLevelNames[] = {"baseline", "avx2", "avx512"};
constexpr const char* kLevelList = "baseline, avx2, avx512";

bool bit(uint32_t word, int index) { return (word >> index) & 1u; }

// The extended states the operating system saves on a context switch: a CPU
// feature is usable only when its registers are among them.
uint64_t enabled_register_states() {
    uint32_t low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (static_cast<uint64_t>(high) << 32) | low;
}

// The highest level whose instructions (the x86-64-v3 and -v4 feature sets
// the levels are compiled for) this CPU and operating system run.
HostIsa best_supported_level() {
    uint32_t a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return HostIsa::Baseline;
    const bool fma = bit(c, 12), movbe = bit(c, 22), osxsave = bit(c, 27), avx = bit(c, 28), f16c = bit(c, 29);
    if (!(osxsave && avx)) return HostIsa::Baseline;
    const uint64_t states = enabled_register_states();
    if ((states & 0x6) != 0x6) return HostIsa::Baseline;  // SSE and AVX registers
    uint32_t a1 = 0, b1 = 0, c1 = 0, d1 = 0;
    const bool lzcnt = __get_cpuid(0x80000001u, &a1, &b1, &c1, &d1) && bit(c1, 5);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return HostIsa::Baseline;
    const bool bmi1 = bit(b, 3), avx2 = bit(b, 5), bmi2 = bit(b, 8);
    if (!(fma && movbe && f16c && lzcnt && bmi1 && avx2 && bmi2)) return HostIsa::Baseline;
    const bool avx512 = bit(b, 16) && bit(b, 17) && bit(b, 28) && bit(b, 30) && bit(b, 31);  // F, DQ, CD, BW, VL
    if (!avx512 || (states & 0xE6) != 0xE6) return HostIsa::Avx2;  // plus the mask and upper zmm states
    return HostIsa::Avx512;
}

HostIsa choose_level() {
    const HostIsa best = best_supported_level();
    const char* forced = std::getenv("KELVOR_HOST_ISA");
    if (forced == nullptr || *forced == '\0') return best;
    for (int level = 0; level < 3; ++level) {
        if (std::string(forced) != kLevelNames[level]) continue;
        if (level > static_cast<int>(best)) {
            throw std::runtime_error("KELVOR_HOST_ISA=" + std::string(forced) +
                                     ": this CPU does not have the instructions of that level; it runs " +
                                     "the levels up to " + kLevelNames[static_cast<int>(best)] + ".");
        }
        return static_cast<HostIsa>(level);
    }
    throw std::runtime_error("KELVOR_HOST_ISA=" + std::string(forced) + " names no instruction-set level of " +
                             "this build; its levels are " + kLevelList + ".");
}

#else

#if !defined(KELVOR_HOST_SINGLE_ISA)
#define KELVOR_HOST_SINGLE_ISA "baseline"
#endif

HostIsa choose_level() {
    const char* forced = std::getenv("KELVOR_HOST_ISA");
    if (forced != nullptr && *forced != '\0' && std::string(forced) != KELVOR_HOST_SINGLE_ISA) {
        throw std::runtime_error("KELVOR_HOST_ISA=" + std::string(forced) + " names no instruction-set level of " +
                                 "this build; it has the single level " KELVOR_HOST_SINGLE_ISA ".");
    }
    return HostIsa::Baseline;
}

#endif

}  // namespace

unsigned library_host_isa() { return host_isa_of_this_unit(); }

HostIsa host_isa() {
    static const HostIsa chosen = choose_level();
    return chosen;
}

const char* host_isa_name() {
#if defined(KELVOR_HOST_DISPATCH)
    return kLevelNames[static_cast<int>(host_isa())];
#else
    host_isa();
    return KELVOR_HOST_SINGLE_ISA;
#endif
}

}  // namespace kelvor
