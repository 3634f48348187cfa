#pragma once
// Sub-groups of the leaf clusters, for the host walk's leaf refinement.
//
// A leaf cluster that fails the leaf test is summed exactly over all its 32
// primitives by the GPU. The host instead splits it into four groups of eight
// and tests each group on its own (group_is_far, leaf_refinement.hpp): a
// group that passes is replaced by its far-field expansion, only the others
// are summed exactly. The groups are made by two median splits of the leaf's
// centroids (each on the longest axis of their bounds), not from runs of the
// sorted order, whose Morton jumps make wider boxes: with narrower boxes a
// query must come nearer before a group is summed exactly.
//
// Storage, per group: its box as six bytes inside the leaf's exact box (each
// face rounded outward, so the decoded box always holds the group), and its
// moments about the decoded box centre as 23 halves in compact form.
// The first- and second-order values are divided by the group's diagonal D
// (in the moment frame) and D^2, so that they are no larger than the zero
// order, and all of them by a power of two that brings the largest near 1, so
// that no group's values sink into the half subnormals, however small it is
// next to the scene. With the places of its eight primitives in the leaf
// (5 bits each), 58 bytes per eight primitives, plus 24 bytes per leaf for
// its box.
//
// A group far smaller than its decoded box (coincident or nearly coincident
// primitives: the outward rounding then makes up most of the box) is never
// expanded: its members may all sit in a corner of the box, so the box's
// centre and size misplace them for the group test and the expansion alike,
// while its few exact terms are cheap. It keeps no moments (exponent
// kNotExpanded, which decodes them to zeros).
//
// The moments are in the compact form of node_approx.hpp (compact_moments).

#include <cstdint>
#include <vector>

#include "../node_approx.hpp"

namespace kelvor {

struct HostLeafGroups {
    static constexpr uint32_t kSize = 8;              // primitives per group
    static constexpr uint32_t kPerLeaf = 32 / kSize;  // groups per leaf cluster

    struct LeafBox {
        Vec3 min;
        Vec3 extent;  // min + extent covers the leaf's maximum corner on every axis
    };
    struct Group {
        uint8_t min[3], max[3];                     // fractions of the leaf box, times 255
        int8_t exponent;                            // the moments are stored times 2^-exponent, or kNotExpanded
        uint8_t members[5];                         // member m's place in the leaf: bits 5m to 5m + 4
        uint16_t moments[compact_moments::kCount];  // half bits, scaled as described above
    };

    static_assert(sizeof(Group) == 58, "six box bytes, the exponent, five bytes of members and 23 halves");

    // The exponent of a group that is always summed exactly; as a scale (bits
    // exponent + 127 = 0) it is zero.
    static constexpr int8_t kNotExpanded = -127;
    // A group without extent, or whose exact diagonal is below this fraction
    // of its decoded box's, is always summed exactly.
    static constexpr float kSmallestExpandedFraction = 0.25f;

    std::vector<LeafBox> leaves;
    std::vector<Group> groups;  // kPerLeaf per leaf; the last leaf's missing groups stay empty
    float moment_scale = 1.0f;

    // Groups of the sorted primitives `geometry` (structure of arrays, n
    // primitives), moments in the frame of moment_scale.
    template <class G>
    static HostLeafGroups build(const float* geometry, uint32_t n, float moment_scale);

    // The decoded box of group g of a leaf.
    KELVOR_LANE_INLINE AABB box(uint32_t leaf, uint32_t g) const {
        const LeafBox& l = leaves[leaf];
        const Group& group = groups[size_t(leaf) * kPerLeaf + g];
        AABB out{};
        out.min = {decode(l.min.x, l.extent.x, group.min[0]), decode(l.min.y, l.extent.y, group.min[1]),
                   decode(l.min.z, l.extent.z, group.min[2])};
        out.max = {decode(l.min.x, l.extent.x, group.max[0]), decode(l.min.y, l.extent.y, group.max[1]),
                   decode(l.min.z, l.extent.z, group.max[2])};
        return out;
    }

    // Whether group g of a leaf may be replaced by its expansion at all.
    KELVOR_LANE_INLINE bool expandable(uint32_t leaf, uint32_t g) const {
        return groups[size_t(leaf) * kPerLeaf + g].exponent != kNotExpanded;
    }

    // Compact moments of group g of a leaf in the moment frame, given its
    // decoded box.
    void moments(uint32_t leaf, uint32_t g, const AABB& box, float* out) const;

    // Sorted indices of the kSize members of group g of a leaf (in the last
    // leaf, places past its end are as stored: callers skip them).
    KELVOR_LANE_INLINE void members(uint32_t leaf, uint32_t g, uint32_t* out) const {
        const Group& group = groups[size_t(leaf) * kPerLeaf + g];
        uint64_t places = 0;
        for (uint32_t b = 0; b < sizeof group.members; ++b) places |= uint64_t(group.members[b]) << (8 * b);
        for (uint32_t m = 0; m < kSize; ++m) out[m] = leaf * 32u + (uint32_t(places >> (5 * m)) & 31u);
    }

    uint64_t bytes() const { return leaves.size() * sizeof(LeafBox) + groups.size() * sizeof(Group); }

    KELVOR_LANE_INLINE static float decode(float min, float extent, uint8_t q) {
        return fmaf(extent, float(q) * kInv255, min);
    }
};

}  // namespace kelvor
