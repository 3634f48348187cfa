#pragma once
// File name fixed by the engine's published layout; keep it.
// The first half of a hierarchy build, from the caller's primitives to the
// binary radix tree over leaf clusters of 32 sorted primitives:
//
//   scene frame and Morton codes -> stable key/index sort
//   -> structure-of-arrays gather -> cluster keys -> radix-tree topology
//   -> leaf boxes, centres and half-precision moments, merged bottom-up.
//
// Every step is a launcher templated on the execution target T; the
// per-element work lives in KELVOR_HD functors and functions that both
// targets run unchanged. Thrust steps take the target's policy, which returns
// when the algorithm has finished on the stream.

#include <cstdint>
#include <cstring>

#include <thrust/copy.h>
#include <thrust/functional.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/sequence.h>
#include <thrust/sort.h>
#include <thrust/transform.h>
#include <thrust/transform_reduce.h>

#include "../binary_node.hpp"
#include "../bvh8.hpp"
#include "../platform/device_math.hpp"
#include "../platform/runtime.hpp"
#include "../tailor_coefficients.hpp"
#include "common.hpp"
#include "queries/moment_frame.hpp"

namespace kelvor {

// ---------------------------------------------------------------------------
// Input validation

// True for every float that is neither NaN nor infinite (exponent not all ones).
struct IsFiniteFloat {
    KELVOR_HD bool operator()(float v) const { return (float_to_bits(v) & 0x7F800000u) != 0x7F800000u; }
};

// Whether all `count` floats are finite.
template <class T>
bool all_finite(const float* values, uint64_t count, Stream stream) {
    return thrust::transform_reduce(T::policy(stream), values, values + count, IsFiniteFloat{}, true,
                                    thrust::logical_and<bool>());
}

// ---------------------------------------------------------------------------
// Scene frame, Morton codes and sort

// The frame of a build: the bounds of all primitives (`Input` is Triangle or
// Vec3, read straight from the caller's packed array) and their scale.
template <class T, class Input>
SceneParams compute_scene_params(const Input* primitives, uint32_t n, Stream stream) {
    const AABB bounds = thrust::transform_reduce(T::policy(stream), primitives, primitives + n, GeometryToAABB<Input>{},
                                                 AABB::empty(), MergeAABB{});
    return SceneParams::from_bounds(bounds);
}

// The corners of the bounds of primitives (the scene frame reads no more of
// them) and whether every coordinate read for them is finite (the bounds
// mean nothing otherwise).
struct CheckedBounds {
    AABB bounds;
    bool finite;
};

template <class Input>
struct ToCheckedBounds {
    KELVOR_HD CheckedBounds operator()(const Input& g) const {
        constexpr uint32_t kFloats = sizeof(Input) / sizeof(float);
        float coordinates[kFloats];
        memcpy(coordinates, &g, sizeof g);
        bool finite = true;
        for (uint32_t k = 0; k < kFloats; ++k) finite &= IsFiniteFloat{}(coordinates[k]);
        AABB box = AABB::empty();
        for (uint32_t k = 0; k < kFloats; k += 3)
            box.extend(Vec3{coordinates[k], coordinates[k + 1], coordinates[k + 2]});
        return {box, finite};
    }
};

struct MergeCheckedBounds {
    KELVOR_HD CheckedBounds operator()(const CheckedBounds& a, const CheckedBounds& b) const {
        CheckedBounds merged{a.bounds, a.finite && b.finite};
        merged.bounds.extend(b.bounds);
        return merged;
    }
};

// compute_scene_params's bounds and the check that every coordinate is
// finite, in one pass over the primitives.
template <class T, class Input>
CheckedBounds checked_bounds(const Input* primitives, uint32_t n, Stream stream) {
    static_assert(sizeof(Input) % (3 * sizeof(float)) == 0, "rows of points");
    return thrust::transform_reduce(T::policy(stream), primitives, primitives + n, ToCheckedBounds<Input>{},
                                    CheckedBounds{AABB::empty(), true}, MergeCheckedBounds{});
}

// codes[i] = Morton code of primitive i's centroid in `scene`.
template <class T, class Input>
void compute_morton_codes(const Input* primitives, uint32_t n, const SceneParams& scene, uint64_t* codes,
                          Stream stream) {
    thrust::transform(T::policy(stream), primitives, primitives + n, codes, GeometryToMorton<Input>{scene});
}

// Sorts the codes ascending and leaves in sorted_indices the input index of
// each sorted position. Stable, so equal codes keep their input order and the
// order is fully determined by the input.
template <class T>
void sort_by_morton_code(uint64_t* codes, uint32_t* sorted_indices, uint32_t n, Stream stream) {
    thrust::sequence(T::policy(stream), sorted_indices, sorted_indices + n);
    thrust::stable_sort_by_key(T::sort_policy(stream), codes, codes + n, sorted_indices);
}

// The code of the first primitive of each cluster of 32 sorted primitives,
// the smallest of its codes: the same centroid of the same floats as the
// code the sort ordered by, read back from the sorted geometry, so the same
// key without keeping every primitive's code.
template <class G>
struct cluster_keys_kernel {
    SoAView<G> geometry;
    SceneParams scene;
    uint64_t* cluster_codes;
    KELVOR_HD void operator()(uint32_t cluster) const {
        const uint32_t n = uint32_t(geometry.stride);
        cluster_codes[cluster] = morton_code(G::load(geometry, 32u * cluster, n).centroid(), scene);
    }
};

template <class T, class G>
void compute_cluster_keys(const SoAView<G>& sorted_geometry, const SceneParams& scene, uint32_t cluster_count,
                          uint64_t* cluster_codes, Stream stream) {
    T::for_each(cluster_count, stream, cluster_keys_kernel<G>{sorted_geometry, scene, cluster_codes}, 256);
}

// ---------------------------------------------------------------------------
// Structure-of-arrays gathers: component k of sorted primitive i goes to
// out[k * n + i], so a warp reads each component of 32 neighbours at once.

// The kCount components of element `index` of an array of structures
// (source) into rows first_row .. first_row + kCount - 1, column i.
template <class T, uint32_t kCount>
KELVOR_HD void gather_components(const float* source, uint32_t index, float* out, uint32_t first_row, uint32_t n,
                                 uint32_t i) {
    const uint64_t at = uint64_t(kCount) * index;
    for (uint32_t k = 0; k < kCount; ++k) out[uint64_t(first_row + k) * n + i] = T::load_readonly(source + at + k);
}

template <class T>
struct gather_triangles_aos_to_soa_kernel {
    const float* triangles;
    const uint32_t* sorted_indices;
    float* out;
    uint32_t n;

    KELVOR_HD void operator()(uint32_t i) const {
        gather_components<T, 9>(triangles, T::load_readonly(sorted_indices + i), out, 0, n, i);
    }
};

template <class T>
struct gather_point_normals_soa_kernel {
    const float* points;
    const float* normals;
    const uint32_t* sorted_indices;
    float* out;
    uint32_t n;

    KELVOR_HD void operator()(uint32_t i) const {
        const uint32_t index = T::load_readonly(sorted_indices + i);
        gather_components<T, 3>(points, index, out, 0, n, i);
        gather_components<T, 3>(normals, index, out, 3, n, i);
    }
};

template <class T>
void gather_triangles_soa(const float* triangles, const uint32_t* sorted_indices, float* out, uint32_t n,
                          Stream stream) {
    if (n == 0) return;
    T::for_each(n, stream, gather_triangles_aos_to_soa_kernel<T>{triangles, sorted_indices, out, n}, 256);
}

template <class T>
void gather_point_normals_soa(const float* points, const float* normals, const uint32_t* sorted_indices, float* out,
                              uint32_t n, Stream stream) {
    if (n == 0) return;
    T::for_each(n, stream, gather_point_normals_soa_kernel<T>{points, normals, sorted_indices, out, n}, 256);
}

// Length of sorted primitive i's scaled normal: a triangle's area, the area a
// point stands for.
template <class G>
struct ScaledNormalLength {
    SoAView<G> view;
    uint32_t n;

    KELVOR_HD float operator()(uint32_t i) const { return G::load(view, i, n).get_scaled_normal().length(); }
};

// The summed scaled-normal lengths of the sorted primitives (the total area),
// which bounds every group's moments (moment_frame.hpp).
template <class T, class G>
float total_normal_length(const float* geometry, uint32_t n, Stream stream) {
    return thrust::transform_reduce(T::policy(stream), thrust::counting_iterator<uint32_t>(0u),
                                    thrust::counting_iterator<uint32_t>(n),
                                    ScaledNormalLength<G>{SoAView<G>{geometry, n}, n}, 0.0f, thrust::plus<float>());
}

// ---------------------------------------------------------------------------
// Binary radix tree over the cluster keys. Internal nodes are 0 .. c - 2 (root
// 0), cluster k is node c - 1 + k; binary_parents[x] is the parent of node x.

// Length of the common prefix of the keys of clusters i and j, extended by
// their indices so that equal keys still differ: -1 when j is out of range,
// 64 + the common prefix of i and j when the keys are equal (i != j).
KELVOR_HD int delta_with_tiebreaker(int32_t i, int32_t j, const uint64_t* cluster_codes, int32_t c) {
    if (j < 0 || j >= c) return -1;
    const uint64_t a = cluster_codes[i];
    const uint64_t b = cluster_codes[j];
    if (a != b) return leading_zeros(a ^ b);
    return 64 + leading_zeros(static_cast<uint32_t>(i ^ j));
}

// Children of internal node i: find the cluster range the node covers (it
// grows from i towards the side sharing the longer prefix) and split it where
// the prefix shared with i gets shorter than the one shared by the range.
KELVOR_HD BinaryNode radix_tree_children(int32_t i, const uint64_t* codes, int32_t c) {
    const int32_t d = delta_with_tiebreaker(i, i + 1, codes, c) < delta_with_tiebreaker(i, i - 1, codes, c) ? -1 : 1;
    const int delta_min = delta_with_tiebreaker(i, i - d, codes, c);

    int32_t lmax = 2;
    while (delta_with_tiebreaker(i, i + lmax * d, codes, c) > delta_min) lmax *= 2;
    int32_t length = 0;
    for (int32_t t = lmax / 2; t >= 1; t /= 2) {
        if (delta_with_tiebreaker(i, i + (length + t) * d, codes, c) > delta_min) length += t;
    }
    const int32_t j = i + length * d;
    const int delta_node = delta_with_tiebreaker(i, j, codes, c);

    int32_t top = 1;
    while (2 * top <= length) top *= 2;
    int32_t split = 0;
    for (int32_t t = top; t >= 1; t /= 2) {
        if (split + t < length && delta_with_tiebreaker(i, i + (split + t) * d, codes, c) > delta_node) split += t;
    }
    const int32_t gamma = i + split * d + (d < 0 ? d : 0);

    const uint32_t leaf_offset = static_cast<uint32_t>(c - 1);
    const int32_t lo = i < j ? i : j;
    const int32_t hi = i < j ? j : i;
    return {static_cast<uint32_t>(gamma) + (lo == gamma ? leaf_offset : 0u),
            static_cast<uint32_t>(gamma + 1) + (hi == gamma + 1 ? leaf_offset : 0u)};
}

struct build_binary_topology_kernel {
    const uint64_t* cluster_codes;
    BinaryNode* nodes;
    uint32_t* binary_parents;
    uint32_t c;

    KELVOR_HD void operator()(uint32_t i) const {
        const BinaryNode children =
            radix_tree_children(static_cast<int32_t>(i), cluster_codes, static_cast<int32_t>(c));
        nodes[i] = children;
        binary_parents[children.left] = i;
        binary_parents[children.right] = i;
    }
};

// nodes: c - 1 entries; binary_parents: 2c - 1 entries, the root's set to
// kInvalidIndex (the kernel never writes it).
template <class T>
void build_binary_topology(const uint64_t* cluster_codes, BinaryNode* nodes, uint32_t* binary_parents, uint32_t c,
                           Device device, Stream stream) {
    if (c == 0) return;
    if (c > 1) T::for_each(c - 1, stream, build_binary_topology_kernel{cluster_codes, nodes, binary_parents, c}, 256);
    fill_bytes_async(device, binary_parents, 0xFF, sizeof(uint32_t), stream);
}

// ---------------------------------------------------------------------------
// Leaf clusters and the bottom-up merge of binary boxes

// Weight that marks the arrival of a cluster without area, so that a sum of
// arrivals is never 0.
constexpr float kMinimumArrivalWeight = 1e-10f;

// The leaf record of a cluster whose primitives are the warp's lanes (those
// with `valid` set): their moments about the centre of mass packed in
// `leaf_box` (the point every later consumer rebuilds from the same box and
// bytes), in the frame of moment_scale (moment_frame.hpp), as halves, with
// the box's centre bytes. The build and the refit of a point cloud's normals
// both make their records here, so the two agree to the bit.
template <class Warp, class PrimitiveLanes, class FlagLanes>
KELVOR_HD TailorCoefficientsF16 cluster_moment_record(Warp& warp, const PrimitiveLanes& primitive,
                                                      const FlagLanes& valid, const AABB& leaf_box,
                                                      float moment_scale) {
    const Vec3 expansion_centre = leaf_box.center();
    // Formed in the moment frame: in world units the terms of a small scene
    // sink into the subnormals (which the GPU flushes to zero) and those of
    // a large one overflow.
    typename Warp::template Lanes<TailorCoefficients> terms;
    warp.for_lanes([&](uint32_t lane) {
        primitive[lane]
            .about(expansion_centre, moment_scale)
            .get_tailor_terms(Vec3{0.0f, 0.0f, 0.0f}, valid[lane], terms[lane].zero_order, terms[lane].first_order,
                              terms[lane].second_order);
    });
    float sums[moment_layout::kCount];
    KELVOR_DEVICE_UNROLL  // constant indices keep the terms and sums in registers
        for (uint32_t f = 0; f < moment_layout::kCount; ++f) {
        typename Warp::template Lanes<float> value;
        warp.for_lanes([&](uint32_t lane) { value[lane] = terms[lane].field(f); });
        sums[f] = warp.reduce_add_down(value);  // the total is lane 0's
    }
    TailorCoefficientsF16 record;
    record = TailorCoefficients::from_fields(sums);
    record.center_of_mass = leaf_box.center_of_mass;
    return record;
}

// One warp per leaf cluster k (sorted primitives 32k .. 32k + 31 below n):
// the cluster's box, weighted centre of mass and radius go packed into its
// binary box and leaf record, its moments about the dequantized centre into
// the leaf record (stored in the normalised frame of moment_scale, see
// moment_frame.hpp); then lane 0 climbs the binary tree, where the second
// child to arrive at a node merges both child boxes. node_weights (c - 1
// entries) must be zero on entry: it is both the arrival flag and the subtree
// weight.
template <class T, class G>
struct populate_binary_tree_aabb_and_leaf_coefficients_kernel {
    using Warp = typename T::Warp;
    template <class X>
    using Lanes = typename Warp::template Lanes<X>;

    SoAView<G> geometry;
    TailorCoefficientsF16* leaf_coefficients;
    uint32_t c;
    const BinaryNode* nodes;
    AABB* binary_aabbs;
    const uint32_t* binary_parents;
    float* node_weights;
    uint32_t n;
    float moment_scale;

    KELVOR_HD void operator()(Warp& warp, uint32_t k) const {
        Lanes<G> primitive;
        Lanes<bool> valid;
        Lanes<float> lo_x, lo_y, lo_z, hi_x, hi_y, hi_z, weight, mass_x, mass_y, mass_z;
        warp.for_lanes([&](uint32_t lane) {
            const uint32_t i = 32u * k + lane;
            valid[lane] = i < n;
            primitive[lane] = G::load(geometry, i, n);
            const AABB box = primitive[lane].get_aabb();
            const float w = valid[lane] ? primitive[lane].get_weight() : 0.0f;
            const Vec3 mass = primitive[lane].centroid() * w;
            lo_x[lane] = valid[lane] ? box.min.x : 1e38f;
            lo_y[lane] = valid[lane] ? box.min.y : 1e38f;
            lo_z[lane] = valid[lane] ? box.min.z : 1e38f;
            hi_x[lane] = valid[lane] ? box.max.x : -1e38f;
            hi_y[lane] = valid[lane] ? box.max.y : -1e38f;
            hi_z[lane] = valid[lane] ? box.max.z : -1e38f;
            weight[lane] = w;
            mass_x[lane] = mass.x;
            mass_y[lane] = mass.y;
            mass_z[lane] = mass.z;
        });
        const Vec3 lo{warp.reduce_min_xor(lo_x), warp.reduce_min_xor(lo_y), warp.reduce_min_xor(lo_z)};
        const Vec3 hi{warp.reduce_max_xor(hi_x), warp.reduce_max_xor(hi_y), warp.reduce_max_xor(hi_z)};
        const float total_weight = warp.reduce_add_xor(weight);
        const Vec3 total_mass{warp.reduce_add_xor(mass_x), warp.reduce_add_xor(mass_y), warp.reduce_add_xor(mass_z)};

        // A cluster without weight keeps centre and radius bytes 0: its
        // expansion centre is the box's minimum corner.
        const bool weighted = total_weight > 0.0f;
        const Vec3 mass_centre = total_mass * fast_rcp(weighted ? total_weight : 1.0f);
        Lanes<float> distance;
        warp.for_lanes(
            [&](uint32_t lane) { distance[lane] = valid[lane] ? primitive[lane].max_distance_to(mass_centre) : 0.0f; });
        const float radius = warp.reduce_max_xor(distance);
        const Vec3 diagonal = hi - lo;
        CenterOfMass_quantized centre_bytes{0, 0, 0, 0};
        if (weighted) {
            centre_bytes.set(mass_centre, lo, 1.0f / diagonal);
            centre_bytes.setMaxDistance(radius, diagonal.inv_length());
        }
        // Moments are taken about the dequantized centre, the point every
        // later consumer rebuilds from the same box and bytes.
        const TailorCoefficientsF16 record =
            cluster_moment_record(warp, primitive, valid, AABB{lo, hi, centre_bytes}, moment_scale);

        warp.for_lanes([&](uint32_t lane) {
            if (lane != 0) return;
            const uint32_t leaf = c - 1 + k;
            binary_aabbs[leaf] = AABB{lo, hi, centre_bytes};
            leaf_coefficients[k] = record;
            climb(leaf, total_weight);
        });
    }

    // Announces `node` (of subtree weight w) to its parent; the second child
    // to arrive merges the two child boxes and goes on with the parent.
    KELVOR_HD void climb(uint32_t node, float w) const {
        uint32_t parent = binary_parents[node];
        if (parent == kInvalidIndex) return;
        if (w == 0.0f) w = kMinimumArrivalWeight;
        T::fence();  // this node's box before its arrival
        float sibling_weight = T::atomic_add(&node_weights[parent], w);
        while (sibling_weight != 0.0f) {
            T::fence();  // the sibling's box is visible after its arrival
            const BinaryNode children = nodes[parent];
            const bool from_left = children.left == node;
            binary_aabbs[parent] = AABB::merge_weighted(binary_aabbs[children.left], binary_aabbs[children.right],
                                                        from_left ? w : sibling_weight, from_left ? sibling_weight : w);
            w += sibling_weight;
            T::fence();
            node = parent;
            parent = binary_parents[node];
            if (parent == kInvalidIndex) return;
            sibling_weight = T::atomic_add(&node_weights[parent], w);
        }
    }
};

template <class T, class G>
void populate_binary_tree_aabb_and_leaf_coefficients(const float* geometry, TailorCoefficientsF16* leaf_coefficients,
                                                     uint32_t c, const BinaryNode* nodes, AABB* binary_aabbs,
                                                     const uint32_t* binary_parents, float* node_weights, uint32_t n,
                                                     float moment_scale, Stream stream) {
    if (n == 0) return;
    const populate_binary_tree_aabb_and_leaf_coefficients_kernel<T, G> body{
        SoAView<G>{geometry, n}, leaf_coefficients, c, nodes,       binary_aabbs,
        binary_parents,          node_weights,      n, moment_scale};
    T::for_each_warp(c, stream, body, 256);
}

}  // namespace kelvor
