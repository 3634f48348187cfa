#pragma once
// File name fixed by the engine's published layout; keep it.
// Records of the 8-wide hierarchy: nodes, their leaf pointers, the 8-bit
// child boxes, and the parameter block of the binary-to-BVH8 collapse.

#include <cstddef>

#include "aabb.hpp"
#include "binary_node.hpp"
#include "tailor_coefficients.hpp"

namespace kelvor {

// Index value meaning "no node".
constexpr uint32_t kInvalidIndex = 0xFFFFFFFFu;

// Kind of a node slot, stored in two bits of BVH8Node::child_meta.
enum class ChildType : uint8_t { Empty = 0, Internal = 1, Leaf = 2 };

// A child box relative to its parent: byte q on an axis stands for
// parent.min + (parent.max - parent.min) * (q * (1/255)). Rounded to nearest
// on both faces, so the decoded box may be smaller than the true one by up to
// half a step.
struct AABB8BitApprox {
    uint8_t qmin[3];
    uint8_t qmax[3];

    // parent_inv_extent is 1 / (parent.max - parent.min) per axis.
    KELVOR_HD void quantize_aabb(const AABB& child, const Vec3& parent_min, const Vec3& parent_inv_extent) {
        for (int a = 0; a < 3; ++a) {
            qmin[a] = quantize_value(child.min[a], parent_min[a], parent_inv_extent[a]);
            qmax[a] = quantize_value(child.max[a], parent_min[a], parent_inv_extent[a]);
        }
    }
};

static_assert(sizeof(AABB8BitApprox) == 6, "AABB8BitApprox must be six bytes");

KELVOR_HD AABB AABB::from_approximation(const AABB& parent, const AABB8BitApprox& approx) {
    const Vec3 ext = parent.diagonal();
    AABB r;
    r.min = {parent.min.x + ext.x * (float(approx.qmin[0]) * kInv255),
             parent.min.y + ext.y * (float(approx.qmin[1]) * kInv255),
             parent.min.z + ext.z * (float(approx.qmin[2]) * kInv255)};
    r.max = {parent.min.x + ext.x * (float(approx.qmax[0]) * kInv255),
             parent.min.y + ext.y * (float(approx.qmax[1]) * kInv255),
             parent.min.z + ext.z * (float(approx.qmax[2]) * kInv255)};
    r.center_of_mass = {};
    return r;
}

// The box a leaf child's far-field test measures against: the decoded box
// grown by one step of the parent's grid on every face. Each decoded face may
// lie half a step inside the true one, so the grown box holds the leaf, and a
// leaf of no extent (coincident primitives) still has a size to compare with.
KELVOR_HD AABB leaf_test_box(const AABB& parent, const AABB8BitApprox& approx) {
    AABB box = AABB::from_approximation(parent, approx);
    const Vec3 step = parent.diagonal() * kInv255;
    box.min = box.min - step;
    box.max = box.max + step;
    return box;
}

// One node: 33 whole words, so a warp copies it one word per lane.
struct BVH8Node {
    AABB aabb;            // bounds, centre of mass and radius byte of the node
    uint32_t child_base;  // node index of the first Internal slot's child
    uint16_t child_meta;  // two bits per slot: slot s at bits 2s, 2s + 1
    AABB8BitApprox child_aabbs[8];
    // Packed moments; until the upward pass fills it, word 0 holds the child count.
    TailorCoefficientsQuantized tailor;
    uint32_t reserved;

    KELVOR_HD void setChildMeta(uint32_t slot, ChildType type) {
        const uint32_t shift = 2u * slot;
        child_meta = uint16_t((child_meta & ~(3u << shift)) | (uint32_t(type) << shift));
    }
    KELVOR_HD ChildType getChildMeta(uint32_t slot) const {
        return ChildType((uint32_t(child_meta) >> (2u * slot)) & 3u);
    }
};

static_assert(sizeof(BVH8Node) == 132 && sizeof(BVH8Node) % 4 == 0, "BVH8Node must be 33 words");
static_assert(offsetof(BVH8Node, child_base) == 28 && offsetof(BVH8Node, child_meta) == 32 &&
                  offsetof(BVH8Node, child_aabbs) == 34 && offsetof(BVH8Node, tailor) == 84 &&
                  offsetof(BVH8Node, reserved) == 128,
              "BVH8Node field offsets");

// Per node, in slot order: the leaf cluster index of a Leaf slot, otherwise
// kInvalidIndex.
struct LeafPointers {
    uint32_t leaf_index[8];
};

static_assert(sizeof(LeafPointers) == 32, "LeafPointers must be eight words");

// Parameters of the binary-to-BVH8 collapse, passed by value to its kernel.
struct ConvertBinary2BVH8Params {
    uint32_t* queue_a;        // binary node work queue read at even depths
    uint32_t* queue_b;        // ... read at odd depths
    uint32_t* node_parents;   // out: parent node of each node
    uint32_t* level_counter;  // size of the next level
    uint32_t num_leaves;      // c
    const AABB* binary_aabbs;
    const BinaryNode* binary_nodes;
    uint32_t* leaf_parents;  // out: node holding each leaf cluster
    BVH8Node* nodes;
    LeafPointers* leaf_pointers;
    uint32_t* node_count;
};

}  // namespace kelvor
