#pragma once
// Decodes the packed moments of a hierarchy node into a half-precision
// record, exactly as the far-field evaluation reads them.

#include "../bvh8.hpp"

namespace kelvor {

// The three decoded groups of one node; the record's centre bytes are not
// touched.
KELVOR_HD void decode_node_coefficients(const BVH8Node& node, TailorCoefficientsF16& out) {
    out.zero_order = node.tailor.get_tailor_zero_order();
    out.first_order = node.tailor.get_tailor_first_order();
    out.second_order = node.tailor.get_tailor_second_order();
}

}  // namespace kelvor
