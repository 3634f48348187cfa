#pragma once
// Far-field groups of a hierarchy decoded for the host walk: every node's and
// every leaf cluster's moments unpacked from their halves and 11-bit fields,
// turned into the compact form of the host expansion (compact_moments,
// node_approx.hpp) and stored as float. The host device's
// queries decode them once per engine (about 2 ms for 1.29M triangles), so
// that a call with a few queries costs no more than their walks.

#include <cstdint>
#include <vector>

#include "../../bvh8.hpp"
#include "../../hierarchy_view.hpp"
#include "../node_approx.hpp"

namespace kelvor {

struct HostMomentTables {
    // A node's group: the centre of its box and its moments.
    struct NodeGroup {
        Vec3 centre;
        float moments[compact_moments::kCount];
    };

    std::vector<NodeGroup> nodes;  // node_count entries
    std::vector<float> leaves;     // compact_moments::kCount per leaf cluster

    const float* leaf_moments(uint32_t leaf) const { return &leaves[size_t(leaf) * compact_moments::kCount]; }

    // Tables of `node_count` nodes and `leaf_count` leaf records, both in
    // host memory.
    static HostMomentTables decode(const BVH8Node* nodes, uint32_t node_count,
                                   const TailorCoefficientsF16* leaf_coefficients, uint32_t leaf_count);
    // Tables of a hierarchy on the host device.
    template <class G>
    static HostMomentTables decode(const HierarchyView<G>& h) {
        return decode(h.nodes, h.node_count, h.leaf_coefficients, h.leaf_count());
    }
};

}  // namespace kelvor
