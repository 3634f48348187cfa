#pragma once
// Sub-groups of the leaf clusters, for the host walk's leaf refinement.
//
// A leaf cluster that fails the leaf test is summed exactly over all its 32
// primitives by the GPU. The host instead splits it into four groups of eight
// consecutive primitives and gives each group the same kind of test against
// its own box (distance > beta x diagonal): a group that passes is replaced by
// its far-field expansion, only the others are summed exactly. Near a surface
// this cuts the exact pairs by about three, for a few more expansions.
//
// Storage, per group: its box as six bytes inside the leaf's exact box (each
// face rounded outward, so the decoded box always holds the group), and its
// moments about the decoded box centre as 23 halves in the compact form below.
// The first- and second-order values are divided by the group's diagonal D
// (in the moment frame) and D^2, so that they are no larger than the zero
// order, and all of them by a power of two that brings the largest near 1, so
// that no group's values sink into the half subnormals, however small it is
// next to the scene. 54 bytes per eight primitives, plus 24 bytes per leaf
// for its box.
//
// Compact form of a group's expansion. With the moments a, m, T of the far
// field (node_approx.hpp) and the unit direction h,
//     t1 = tr(m) - 3 h.m.h      only needs tr(m) and the six coefficients of
//                               the quadratic form h.m.h;
//     t2 = 15 C - 3 h.e         needs e (3 values) and the ten coefficients of
//                               the cubic form C = sum T_abk h_a h_b h_k.
// Index: 0-2 a, 3 tr(m), 4-9 quadratic (xx yy zz xy xz yz), 10-12 e,
// 13-22 cubic (xxx yyy zzz xxy xxz xyy yyz xzz yzz xyz). The evaluation needs
// fewer operations than the 30-value form and gives the same value up to
// rounding.

#include <cstdint>
#include <vector>

#include "kernels/node_approx.hpp"

namespace kelvor {

namespace compact_moments {

constexpr uint32_t kCount = 23;
constexpr uint32_t kFirstOrder = 3;    // first index scaled by D
constexpr uint32_t kSecondOrder = 10;  // first index scaled by D^2

// The compact form of 30 moments in the order of TailorCoefficients
// (zero order, first order m[3i+k], second order t[3p+k]).
inline void from_moments(const double* v, double* out) {
    const double* m = v + 3;
    const double* t = v + 12;
    const auto T = [&](int pair, int k) { return t[3 * pair + k]; };  // pairs xx xy xz yy yz zz
    enum { xx, xy, xz, yy, yz, zz };
    for (int k = 0; k < 3; ++k) out[k] = v[k];
    out[3] = m[0] + m[4] + m[8];
    out[4] = m[0];
    out[5] = m[4];
    out[6] = m[8];
    out[7] = m[1] + m[3];
    out[8] = m[2] + m[6];
    out[9] = m[5] + m[7];
    const double v_x = T(xx, 0) + T(xy, 1) + T(xz, 2);
    const double v_y = T(xy, 0) + T(yy, 1) + T(yz, 2);
    const double v_z = T(xz, 0) + T(yz, 1) + T(zz, 2);
    out[10] = T(xx, 0) + T(yy, 0) + T(zz, 0) + 2.0 * v_x;
    out[11] = T(xx, 1) + T(yy, 1) + T(zz, 1) + 2.0 * v_y;
    out[12] = T(xx, 2) + T(yy, 2) + T(zz, 2) + 2.0 * v_z;
    out[13] = T(xx, 0);
    out[14] = T(yy, 1);
    out[15] = T(zz, 2);
    out[16] = T(xx, 1) + 2.0 * T(xy, 0);
    out[17] = T(xx, 2) + 2.0 * T(xz, 0);
    out[18] = T(yy, 0) + 2.0 * T(xy, 1);
    out[19] = T(yy, 2) + 2.0 * T(yz, 1);
    out[20] = T(zz, 0) + 2.0 * T(xz, 2);
    out[21] = T(zz, 1) + 2.0 * T(yz, 2);
    out[22] = 2.0 * (T(xy, 2) + T(xz, 1) + T(yz, 0));
}

// The expansion at q of a group centred at c with compact moments k (in the
// moment frame of moment_scale, not divided by D).
KELVOR_LANE_INLINE float expansion(const Vec3& q, const Vec3& c, const float* k, float moment_scale) {
    const Vec3 r = (c - q) * moment_scale;
    const float u = fast_rsqrt(r.dot(r));
    const float hx = r.x * u, hy = r.y * u, hz = r.z * u;
    const float xx = hx * hx, yy = hy * hy, zz = hz * hz;
    const float xy = hx * hy, xz = hx * hz, yz = hy * hz;
    const float t0 = k[0] * hx + k[1] * hy + k[2] * hz;
    const float quadratic = k[4] * xx + k[5] * yy + k[6] * zz + k[7] * xy + k[8] * xz + k[9] * yz;
    const float t1 = k[3] - 3.0f * quadratic;
    const float cubic = hx * (k[13] * xx + k[16] * xy + k[17] * xz + k[18] * yy + k[20] * zz + k[22] * yz) +
                        hy * (k[14] * yy + k[19] * yz + k[21] * zz) + hz * (k[15] * zz);
    const float t2 = 15.0f * cubic - 3.0f * (k[10] * hx + k[11] * hy + k[12] * hz);
    const float u2 = u * u;
    return kInv4Pi * u2 * (t0 + u * (t1 + u * t2));
}

}  // namespace compact_moments

struct HostLeafGroups {
    static constexpr uint32_t kSize = 8;                 // primitives per group
    static constexpr uint32_t kPerLeaf = 32 / kSize;     // groups per leaf cluster

    struct LeafBox {
        Vec3 min;
        Vec3 extent;  // min + extent covers the leaf's maximum corner on every axis
    };
    struct Group {
        uint8_t min[3], max[3];                       // fractions of the leaf box, times 255
        int8_t exponent;                              // the moments are stored times 2^-exponent
        uint16_t moments[compact_moments::kCount];    // half bits, scaled as described above
    };

    static_assert(sizeof(Group) == 54, "six box bytes, the exponent, a pad byte and 23 halves");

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

    // Compact moments of group g of a leaf in the moment frame, given its
    // decoded box.
    void moments(uint32_t leaf, uint32_t g, const AABB& box, float* out) const;

    uint64_t bytes() const { return leaves.size() * sizeof(LeafBox) + groups.size() * sizeof(Group); }

    KELVOR_LANE_INLINE static float decode(float min, float extent, uint8_t q) {
        return fmaf(extent, float(q) * kInv255, min);
    }
};

}  // namespace kelvor
