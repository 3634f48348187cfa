#pragma once
// File name fixed by the engine's published layout; keep it.
// Internal node of the binary radix tree over leaf clusters. Node indices
// 0 .. c - 2 are internal (root 0); leaf cluster k is node c - 1 + k.

#include <cstdint>

#include "platform/config.hpp"

namespace kelvor {

struct BinaryNode {
    uint32_t left;  // child covering the lower cluster indices
    uint32_t right;

    // Indices at or above the internal node count (c - 1) are leaves; the
    // leaf's cluster is index - internal_count.
    KELVOR_HD static bool is_leaf(uint32_t index, uint32_t internal_count) { return index >= internal_count; }
};

static_assert(sizeof(BinaryNode) == 8, "BinaryNode must be two words");

}  // namespace kelvor
