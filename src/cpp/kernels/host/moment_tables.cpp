#include "moment_tables.hpp"

namespace kelvor {

HostMomentTables HostMomentTables::decode(const BVH8Node* nodes, uint32_t node_count,
                                          const TailorCoefficientsF16* leaf_coefficients, uint32_t leaf_count) {
    HostMomentTables tables;
    tables.nodes.resize(node_count);
    tables.leaves.resize(size_t(leaf_count) * moment_layout::kCount);
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < int64_t(node_count); ++i) {
        const BVH8Node& node = nodes[i];
        NodeGroup& group = tables.nodes[i];
        group.centre = node.aabb.center();
        widen_moments(node.tailor.get_tailor_zero_order(), node.tailor.get_tailor_first_order(),
                      node.tailor.get_tailor_second_order(), group.moments);
    }
#pragma omp parallel for schedule(static)
    for (int64_t j = 0; j < int64_t(leaf_count); ++j) {
        const TailorCoefficientsF16& record = leaf_coefficients[j];
        widen_moments(record.zero_order, record.first_order, record.second_order,
                      &tables.leaves[size_t(j) * moment_layout::kCount]);
    }
    return tables;
}

}  // namespace kelvor
