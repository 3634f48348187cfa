/*
 * Decodes node and leaf moments through one shared conversion, each parallel iteration writing
 * only its own slot of a table sized beforehand, so the loops need no locks.
 */
#include "moment_tables.hpp"

namespace kelvor {

namespace {

// The 30 half moments in compact form, as floats.
void widen_compact(const Vec3_f16& a, const Mat3x3_f16& m, const Tensor3_f16_compressed& t, float* out) {
    float fields[moment_layout::kCount];
    widen_moments(a, m, t, fields);
    double values[moment_layout::kCount], compact[compact_moments::kCount];
    // from_moments works on doubles, so the floats are widened first and its results narrowed
    // again when stored.
    for (uint32_t f = 0; f < moment_layout::kCount; ++f) values[f] = fields[f];
    compact_moments::from_moments(values, compact);
    for (uint32_t k = 0; k < compact_moments::kCount; ++k) out[k] = float(compact[k]);
}

}  // namespace

HostMomentTables HostMomentTables::decode(const BVH8Node* nodes, uint32_t node_count,
                                          const TailorCoefficientsF16* leaf_coefficients, uint32_t leaf_count) {
    HostMomentTables tables;
    tables.nodes.resize(node_count);
    // The product is formed in size_t because 23 floats per leaf would overflow 32 bits beyond
    // about 186 million leaves.
    tables.leaves.resize(size_t(leaf_count) * compact_moments::kCount);
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < int64_t(node_count); ++i) {
        const BVH8Node& node = nodes[i];
        NodeGroup& group = tables.nodes[i];
        group.centre = node.aabb.center();
        widen_compact(node.tailor.get_tailor_zero_order(), node.tailor.get_tailor_first_order(),
                      node.tailor.get_tailor_second_order(), group.moments);
    }
#pragma omp parallel for schedule(static)
    for (int64_t j = 0; j < int64_t(leaf_count); ++j) {
        const TailorCoefficientsF16& record = leaf_coefficients[j];
        // Leaf j starts at float 23 * j, so leaf 2 fills 46 to 68; unlike a node's entry, it
        // carries no centre.
        widen_compact(record.zero_order, record.first_order, record.second_order,
                      &tables.leaves[size_t(j) * compact_moments::kCount]);
    }
    return tables;
}

}  // namespace kelvor
