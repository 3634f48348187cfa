#pragma once
// The warp's butterfly sum (reduce_add_xor: lane l adds lane l ^ d for
// d = 16, 8, 4, 2, 1) of many rows of 32 lane values at once, for host loops.
// Each row goes through exactly the additions that lane 0 performs on the
// GPU, so its sum has the same bits; doing the rows together lets every
// step be one vector addition per row instead of a chain of scalar ones.

#include <cstdint>

namespace kelvor {

// rows[r][0] receives the butterfly sum of rows[r][0..31], r < count; the
// other entries are overwritten.
inline void butterfly_sum_rows(float (*rows)[32], uint32_t count) {
#pragma GCC unroll 5
    for (uint32_t distance = 16; distance > 0; distance >>= 1) {
        for (uint32_t r = 0; r < count; ++r) {
            for (uint32_t l = 0; l < distance; ++l) rows[r][l] = rows[r][l] + rows[r][l + distance];
        }
    }
}

}  // namespace kelvor
