#pragma once
// Far-field groups of a hierarchy decoded for the host walk: every node's and
// every leaf cluster's moments unpacked from their halves and 11-bit fields,
// turned into the compact form that the host expansion reads
// (compact_moments in host_leaf_groups.hpp) and stored as float. An engine on the host device decodes them once when it is
// built (about 2 ms for 1.29M triangles), so that a call with a few queries
// costs no more than their walks.

#include <cstdint>
#include <vector>

#include "bvh8.hpp"
#include "tailor_coefficients.hpp"

namespace kelvor {

struct HostMomentTables {
    // Moments in the compact form of host_leaf_groups.hpp.
    static constexpr uint32_t kMoments = 23;

    // A node's group: the centre of its box and its moments.
    struct NodeGroup {
        Vec3 centre;
        float moments[kMoments];
    };

    std::vector<NodeGroup> nodes;  // node_count entries
    std::vector<float> leaves;     // kMoments per leaf cluster

    // Tables of `node_count` nodes and `leaf_count` leaf records, both in
    // host memory.
    static HostMomentTables decode(const BVH8Node* nodes, uint32_t node_count,
                                   const TailorCoefficientsF16* leaf_coefficients, uint32_t leaf_count);
};

}  // namespace kelvor
