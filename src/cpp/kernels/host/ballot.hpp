#pragma once
// The host's ballot: the 32 lane flags of a batch (0 or 1 in 32-bit
// integers, as the lane loops compute them) as a mask, bit l for lane l.
// Compilers do not recognise the shift-and-or loop as a mask extraction, and
// the walk takes several ballots per node, so the vector forms are spelled out.

#include <cstdint>

#if defined(__AVX512F__) || defined(__AVX2__)
#include <immintrin.h>
#endif

namespace kelvor::host {

inline uint32_t ballot(const int32_t* flags) {
#if defined(__AVX512F__)
    const __m512i low = _mm512_loadu_si512(flags);
    const __m512i high = _mm512_loadu_si512(flags + 16);
    return uint32_t(_mm512_test_epi32_mask(low, low)) | (uint32_t(_mm512_test_epi32_mask(high, high)) << 16);
#elif defined(__AVX2__)
    uint32_t bits = 0;
    for (uint32_t quarter = 0; quarter < 4; ++quarter) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(flags + 8 * quarter));
        const __m256i set = _mm256_cmpgt_epi32(v, _mm256_setzero_si256());
        bits |= uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(set))) << (8 * quarter);
    }
    return bits;
#else
    uint32_t bits = 0;
    for (uint32_t lane = 0; lane < 32; ++lane) bits |= uint32_t(flags[lane] != 0) << lane;
    return bits;
#endif
}

}  // namespace kelvor::host
