#pragma once
// The order of a group's 30 moment fields, used by every record, table and
// loop that handles them as a flat list:
//   fields  0 ..  2  zero order a_k
//   fields  3 .. 11  first order m_ik at 3 i + k (row-major)
//   fields 12 .. 29  second order T(p, k) at 3 p + k, where the symmetric
//                    index pair p is numbered xx 0, xy 1, xz 2, yy 3, yz 4, zz 5
// The same pair numbering orders the six entries of a symmetric matrix.

#include <cstdint>

#include "platform/config.hpp"

namespace kelvor::moment_layout {

inline constexpr uint32_t kZeroOrder = 0;
inline constexpr uint32_t kFirstOrder = 3;
inline constexpr uint32_t kSecondOrder = 12;
inline constexpr uint32_t kCount = 30;
inline constexpr uint32_t kPairCount = 6;

// Row and column of symmetric pair p (0 .. 5), and the pair of row a and
// column b in either order.
KELVOR_HD constexpr int pair_row(int p) { return p < 3 ? 0 : (p < 5 ? 1 : 2); }
KELVOR_HD constexpr int pair_col(int p) { return p < 3 ? p : (p < 5 ? p - 2 : 2); }
KELVOR_HD constexpr int pair_of(int a, int b) {
    const int lo = a < b ? a : b;
    const int hi = a < b ? b : a;
    return lo == 0 ? hi : (lo == 1 ? 2 + hi : 5);
}

static_assert(kFirstOrder == kZeroOrder + 3 && kSecondOrder == kFirstOrder + 9 && kCount == kSecondOrder + 18);
static_assert(pair_row(1) == 0 && pair_col(1) == 1 && pair_row(4) == 1 && pair_col(4) == 2 && pair_col(5) == 2);
static_assert(pair_of(pair_row(1), pair_col(1)) == 1 && pair_of(2, 1) == 4 && pair_of(2, 2) == 5 && pair_of(1, 1) == 3);

}  // namespace kelvor::moment_layout
