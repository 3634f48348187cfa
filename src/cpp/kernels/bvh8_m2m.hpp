#pragma once
// File name fixed by the engine's published layout; keep it.
// Upward moment transfer: every node of the 8-wide hierarchy receives the
// Taylor moments of all geometry below it, about its own centre of mass, as
// the sum of its children's moments shifted to that centre.
//
// One thread per leaf cluster climbs towards the root; at each node an atomic
// counter elects the last arriving child's thread, which combines the node.
// Finished nodes keep full-precision moments in a scratch array for their
// parent, so packing into 11-bit fields happens once per node. Moments live
// in the normalised frame of moment_scale (moment_frame.hpp), so the shift
// between centres, measured in world units, is scaled into it as well.

#include <cstdint>

#include "../bvh8.hpp"
#include "../platform/runtime.hpp"
#include "../platform/targets.hpp"

namespace kelvor {

// Adds to acc the moments of a child taken about C, shifted to the centre P,
// with d = C - P. For moments sum w, sum (x - C)_i w_k and
// 1/2 sum (x - C)_i (x - C)_j w_k the exact shift is
//   first  N[i][k] + d_i a_k
//   second S[(i,j)][k] + 1/2 (d_i N[j][k] + d_j N[i][k]) + 1/2 d_i d_j a_k
// which for i = j reads S[(i,i)][k] + d_i N[i][k] + 1/2 d_i^2 a_k.
KELVOR_HD void add_shifted_moments(TailorCoefficients& acc, const TailorCoefficients& child, const Vec3& d) {
    const Vec3& a = child.zero_order;
    const Mat3x3& N = child.first_order;

    acc.zero_order += a;
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) acc.first_order.m[3 * i + k] += N(i, k) + d[i] * a[k];
    // The pairs' rows and columns as constant tables, which the loop unrolls over.
    using moment_layout::pair_col;
    using moment_layout::pair_row;
    constexpr int kPairRow[6] = {pair_row(0), pair_row(1), pair_row(2), pair_row(3), pair_row(4), pair_row(5)};
    constexpr int kPairCol[6] = {pair_col(0), pair_col(1), pair_col(2), pair_col(3), pair_col(4), pair_col(5)};
    for (int p = 0; p < int(moment_layout::kPairCount); ++p) {
        const int i = kPairRow[p];
        const int j = kPairCol[p];
        for (int k = 0; k < 3; ++k) {
            const float moved = i == j ? d[i] * N(i, k) + 0.5f * (d[i] * d[i]) * a[k]
                                       : 0.5f * (d[i] * N(j, k) + d[j] * N(i, k)) + 0.5f * (d[i] * d[j]) * a[k];
            acc.second_order.t[3 * p + k] += child.second_order.t[3 * p + k] + moved;
        }
    }
}

// A scratch record written by another thread, read past non-coherent caches.
template <class T>
KELVOR_HD TailorCoefficients load_scratch_coherent(const TailorCoefficients* record) {
    static_assert(sizeof(TailorCoefficients) == moment_layout::kCount * sizeof(float),
                  "TailorCoefficients is 30 floats");
    TailorCoefficients out;
    const float* src = reinterpret_cast<const float*>(record);
    float* dst = reinterpret_cast<float*>(&out);
    for (uint32_t w = 0; w < moment_layout::kCount; ++w) dst[w] = T::load_coherent(src + w);
    return out;
}

constexpr uint32_t kM2MBlockSize = 256;

// A node's number of children, counted from its slot kinds. The collapse also
// leaves the count in the first word of the moment block, but that word is
// overwritten here by the node's last arriving child while its siblings may
// still be reading it; the slots are never written during the pass.
KELVOR_HD uint32_t occupied_slots(const BVH8Node& node) {
    uint32_t count = 0;
    for (uint32_t s = 0; s < 8; ++s) count += node.getChildMeta(s) != ChildType::Empty ? 1u : 0u;
    return count;
}

template <class T>
struct compute_internal_tailor_coefficients_m2m_kernel {
    BVH8Node* nodes;
    const uint32_t* node_parents;
    const AABB* leaf_aabbs;  // bounds of leaf cluster q at index q
    const TailorCoefficientsF16* leaf_coefficients;
    const uint32_t* leaf_parents;
    const LeafPointers* leaf_pointers;
    TailorCoefficients* scratch;
    uint32_t* counters;
    float moment_scale;

    // Moments of node m about its decoded centre, from its children's.
    KELVOR_HD TailorCoefficients combine_children(uint32_t m) const {
        const BVH8Node& node = nodes[m];
        const Vec3 centre = node.aabb.center();
        TailorCoefficients acc{};
        uint32_t k = 0;
        for (uint32_t s = 0; s < 8; ++s) {
            const ChildType type = node.getChildMeta(s);
            if (type == ChildType::Leaf) {
                const uint32_t q = leaf_pointers[m].leaf_index[s];
                add_shifted_moments(acc, TailorCoefficients::from_f16(leaf_coefficients[q]),
                                    (leaf_aabbs[q].center() - centre) * moment_scale);
            } else if (type == ChildType::Internal) {
                const uint32_t child = node.child_base + k;
                ++k;
                add_shifted_moments(acc, load_scratch_coherent<T>(scratch + child),
                                    (nodes[child].aabb.center() - centre) * moment_scale);
            }
        }
        return acc;
    }

    KELVOR_HD void operator()(uint32_t leaf) const {
        uint32_t m = leaf_parents[leaf];
        while (m != kInvalidIndex) {
            const uint32_t child_count = occupied_slots(nodes[m]);
            if (T::atomic_add(counters + m, 1u) + 1u < child_count) return;  // siblings still running
            T::fence();  // the siblings' results are read only after the election
            const TailorCoefficients moments = combine_children(m);
            // Only the moment block changes; the box a parent's thread reads
            // for this node's centre is never written during the pass.
            nodes[m].tailor.set_tailor_coefficients(moments.zero_order, moments.first_order, moments.second_order);
            scratch[m] = moments;
            T::fence();  // published before the parent's count can see this arrival
            m = T::load_coherent(node_parents + m);
        }
    }
};

// Packs the moments of every node; counters (c - 1 entries) must be 0 on
// entry, scratch (c - 1 records) needs no initial value. leaf_aabbs points at
// the first leaf cluster's bounds record; moment_scale is the frame of the
// leaf moments, which the node moments share.
template <class T>
void compute_internal_tailor_coefficients_m2m(BVH8Node* nodes, const uint32_t* node_parents, const AABB* leaf_aabbs,
                                              const TailorCoefficientsF16* leaf_coefficients,
                                              const uint32_t* leaf_parents, const LeafPointers* leaf_pointers,
                                              TailorCoefficients* scratch, uint32_t c, uint32_t* counters,
                                              float moment_scale, Stream stream) {
    T::for_each(c, stream,
                compute_internal_tailor_coefficients_m2m_kernel<T>{nodes, node_parents, leaf_aabbs, leaf_coefficients,
                                                                   leaf_parents, leaf_pointers, scratch, counters,
                                                                   moment_scale},
                kM2MBlockSize);
}

}  // namespace kelvor
