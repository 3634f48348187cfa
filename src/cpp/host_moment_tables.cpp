/*
 * Decodes nodes and leaf records in two separate parallel passes that share one conversion; only
 * node entries also get a centre, taken from their box.
 */
#include "host_moment_tables.hpp"

#include "host_leaf_groups.hpp"

namespace kelvor {

namespace {

// Writes compact_moments::kCount floats to out, so the kMoments slots callers pass must hold that
// many.
void widen(const Vec3_f16& a, const Mat3x3_f16& m, const Tensor3_f16_compressed& t, float* out) {
    double values[30];
    values[0] = half_to_float(a.x);
    values[1] = half_to_float(a.y);
    values[2] = half_to_float(a.z);
    for (int k = 0; k < 9; ++k) values[3 + k] = half_to_float(m.m[k]);
    // Second-order terms follow 3 zero-order and 9 first-order values, filling slots 12 to 29.
    for (int k = 0; k < 18; ++k) values[12 + k] = half_to_float(t.t[k]);
    double compact[compact_moments::kCount];
    compact_moments::from_moments(values, compact);
    for (uint32_t k = 0; k < compact_moments::kCount; ++k) out[k] = float(compact[k]);
}

}  // namespace

HostMomentTables HostMomentTables::decode(const BVH8Node* nodes, uint32_t node_count,
                                          const TailorCoefficientsF16* leaf_coefficients, uint32_t leaf_count) {
    HostMomentTables tables;
    // Sized before the loops, so iterations write disjoint slots without locks.
    tables.nodes.resize(node_count);
    // Widened first, since a 32-bit product could wrap for large leaf counts.
    tables.leaves.resize(size_t(leaf_count) * kMoments);
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < int64_t(node_count); ++i) {
        const BVH8Node& node = nodes[i];
        NodeGroup& group = tables.nodes[i];
        group.centre = node.aabb.center();
        widen(node.tailor.get_tailor_zero_order(), node.tailor.get_tailor_first_order(),
              node.tailor.get_tailor_second_order(), group.moments);
    }
#pragma omp parallel for schedule(static)
    for (int64_t j = 0; j < int64_t(leaf_count); ++j) {
        const TailorCoefficientsF16& record = leaf_coefficients[j];
        // Record 2, for example, fills floats 46 to 68.
        widen(record.zero_order, record.first_order, record.second_order, &tables.leaves[size_t(j) * kMoments]);
    }
    return tables;
}

}  // namespace kelvor
