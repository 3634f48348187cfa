#pragma once
// Exact derivatives of the winding numbers, summed over every primitive-query
// pair (contribution_gradients.hpp gives the per-pair terms):
//
// - exact_query_gradients: d w(q_g) / d q_g for every query g, the sum over
//   all primitives; the gradient counterpart of compute_brute_force.
// - exact_vector_jacobian: for every primitive i, sum_g weight_g d w(q_g) / d
//   (components of i): the derivative of sum_g weight_g w(q_g) with respect
//   to the geometry, written in the caller's primitive order.
// - scatter_corner_gradients: corner derivatives of an indexed mesh's
//   triangles added onto its vertices.
//
// Every sum is Kahan-compensated per component (kahan_add). On the host a
// block of lanes (queries, or primitives) sees one element of the other side
// at a time, so the lane loop vectorises; on CUDA one thread owns one output
// row and the other side streams through shared-memory tiles. Both cost
// O(primitives x queries).

#include <cstdint>
#include <utility>

#include "../contribution_gradients.hpp"
#include "../platform/runtime.hpp"
#include "../platform/targets.hpp"
#include "brute_force.hpp"

namespace kelvor {

namespace exact_gradient_detail {

// A query and its weight in the vector-Jacobian product.
struct WeightedQuery {
    Vec3 q;
    float weight;
};

template <class Target>
struct Launcher;

template <>
struct Launcher<HostTarget> {
    static constexpr uint32_t kLanes = 64;

    // Whether any lane's pair may need the smoothed point kernel; without
    // one the lane loop runs the plain kernel only (exact there).
    template <class G, class LanePair>
    static bool any_lane_smoothed(LanePair pair, float inverse_epsilon) {
        uint32_t smoothed = 0;  // an integer reduction vectorises, a bool one does not
        for (uint32_t l = 0; l < kLanes; ++l) {
            const auto [primitive, q] = pair(l);
            smoothed |= uint32_t(primitive.may_be_smoothed(q, inverse_epsilon));
        }
        return smoothed != 0;
    }

    template <class G>
    static void query_gradients(const Vec3* queries, SoAView<G> geometry, uint32_t query_count,
                                uint32_t primitive_count, Vec3* output, float inverse_epsilon, Stream) {
        const int64_t blocks = (int64_t(query_count) + kLanes - 1) / kLanes;
#pragma omp parallel for schedule(dynamic, 1)
        for (int64_t block = 0; block < blocks; ++block) {
            const uint32_t first = uint32_t(block) * kLanes;
            const uint32_t lanes = query_count - first < kLanes ? query_count - first : kLanes;
            alignas(64) float qx[kLanes], qy[kLanes], qz[kLanes];
            alignas(64) float sum[3][kLanes] = {}, compensation[3][kLanes] = {};
            for (uint32_t l = 0; l < kLanes; ++l) {
                const Vec3 q = l < lanes ? queries[first + l] : Vec3{0.0f, 0.0f, 0.0f};
                qx[l] = q.x, qy[l] = q.y, qz[l] = q.z;
            }
            for (uint32_t i = 0; i < primitive_count; ++i) {
                const G primitive = G::load(geometry, i, primitive_count);
                const auto add_all = [&](auto gradient) {
                    for (uint32_t l = 0; l < kLanes; ++l) {
                        const Vec3 g = gradient(Vec3{qx[l], qy[l], qz[l]});
                        kahan_add(sum[0][l], compensation[0][l], g.x);
                        kahan_add(sum[1][l], compensation[1][l], g.y);
                        kahan_add(sum[2][l], compensation[2][l], g.z);
                    }
                };
                const auto pair = [&](uint32_t l) { return std::pair{primitive, Vec3{qx[l], qy[l], qz[l]}}; };
                if (any_lane_smoothed<G>(pair, inverse_epsilon)) {
                    add_all([&](const Vec3& q) { return query_gradient<true>(primitive, q, inverse_epsilon); });
                } else {
                    add_all([&](const Vec3& q) { return query_gradient<false>(primitive, q, inverse_epsilon); });
                }
            }
            for (uint32_t l = 0; l < lanes; ++l) output[first + l] = {sum[0][l], sum[1][l], sum[2][l]};
        }
    }

    template <class G>
    static void vector_jacobian(const Vec3* queries, const float* weights, uint32_t query_count,
                                SoAView<G> geometry, const uint32_t* sorted_indices, uint32_t primitive_count,
                                float* output, float inverse_epsilon, Stream) {
        constexpr uint32_t C = G::num_components;
        const int64_t blocks = (int64_t(primitive_count) + kLanes - 1) / kLanes;
#pragma omp parallel for schedule(dynamic, 1)
        for (int64_t block = 0; block < blocks; ++block) {
            const uint32_t first = uint32_t(block) * kLanes;
            const uint32_t lanes = primitive_count - first < kLanes ? primitive_count - first : kLanes;
            // The block's primitives as a structure of arrays of kLanes rows.
            alignas(64) float components[C * kLanes];
            for (uint32_t k = 0; k < C; ++k)
                for (uint32_t l = 0; l < kLanes; ++l)
                    components[k * kLanes + l] = geometry.component_or_zero(k, first + l, primitive_count);
            const SoAView<G> tile{components, kLanes};
            alignas(64) float sum[C][kLanes] = {}, compensation[C][kLanes] = {};
            for (uint32_t j = 0; j < query_count; ++j) {
                const float weight = weights[j];
                if (weight == 0.0f) continue;  // a query without weight touches nothing
                const Vec3 q = queries[j];
                const auto add_all = [&](auto derivatives) {
                    for (uint32_t l = 0; l < kLanes; ++l) {
                        float d[C];
                        derivatives(G::load(tile, l, kLanes), d);
                        for (uint32_t k = 0; k < C; ++k) kahan_add(sum[k][l], compensation[k][l], weight * d[k]);
                    }
                };
                const auto pair = [&](uint32_t l) { return std::pair{G::load(tile, l, kLanes), q}; };
                if (any_lane_smoothed<G>(pair, inverse_epsilon)) {
                    add_all([&](const G& p, float(&d)[C]) { parameter_gradient<true>(p, q, inverse_epsilon, d); });
                } else {
                    add_all([&](const G& p, float(&d)[C]) { parameter_gradient<false>(p, q, inverse_epsilon, d); });
                }
            }
            for (uint32_t l = 0; l < lanes; ++l) {
                float* row = output + uint64_t(C) * sorted_indices[first + l];
                for (uint32_t k = 0; k < C; ++k) row[k] = sum[k][l];
            }
        }
    }
};

#if defined(__CUDACC__)
constexpr uint32_t kBlockThreads = 256;

// One thread per query; tiles of primitives in shared memory.
template <class G>
__global__ void __launch_bounds__(kBlockThreads)
    exact_query_gradients_kernel(const Vec3* queries, SoAView<G> geometry, uint32_t query_count,
                                 uint32_t primitive_count, Vec3* output, float inverse_epsilon) {
    __shared__ G tile[kBlockThreads];
    const uint32_t g = blockIdx.x * blockDim.x + threadIdx.x;
    const bool active = g < query_count;
    const Vec3 q = active ? queries[g] : Vec3{0.0f, 0.0f, 0.0f};
    float sum[3] = {}, compensation[3] = {};
    for (uint32_t base = 0; base < primitive_count; base += blockDim.x) {
        const uint32_t i = base + threadIdx.x;
        if (i < primitive_count) tile[threadIdx.x] = G::load(geometry, i, primitive_count);
        __syncthreads();
        if (active) {
            const uint32_t in_tile = min(blockDim.x, primitive_count - base);
            for (uint32_t j = 0; j < in_tile; ++j) {
                const Vec3 d = query_gradient(tile[j], q, inverse_epsilon);
                kahan_add(sum[0], compensation[0], d.x);
                kahan_add(sum[1], compensation[1], d.y);
                kahan_add(sum[2], compensation[2], d.z);
            }
        }
        __syncthreads();
    }
    if (active) output[g] = {sum[0], sum[1], sum[2]};
}

// One thread per primitive; tiles of weighted queries in shared memory.
template <class G>
__global__ void __launch_bounds__(kBlockThreads)
    exact_vector_jacobian_kernel(const Vec3* queries, const float* weights, uint32_t query_count,
                                 SoAView<G> geometry, const uint32_t* sorted_indices, uint32_t primitive_count,
                                 float* output, float inverse_epsilon) {
    constexpr uint32_t C = G::num_components;
    __shared__ WeightedQuery tile[kBlockThreads];
    const uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
    const bool active = i < primitive_count;
    const G primitive = G::load(geometry, i, primitive_count);
    float sum[C] = {}, compensation[C] = {};
    for (uint32_t base = 0; base < query_count; base += blockDim.x) {
        const uint32_t j = base + threadIdx.x;
        if (j < query_count) tile[threadIdx.x] = {queries[j], weights[j]};
        __syncthreads();
        if (active) {
            const uint32_t in_tile = min(blockDim.x, query_count - base);
            for (uint32_t t = 0; t < in_tile; ++t) {
                const WeightedQuery wq = tile[t];
                if (wq.weight == 0.0f) continue;
                float d[C];
                parameter_gradient(primitive, wq.q, inverse_epsilon, d);
                for (uint32_t k = 0; k < C; ++k) kahan_add(sum[k], compensation[k], wq.weight * d[k]);
            }
        }
        __syncthreads();
    }
    if (active) {
        float* row = output + uint64_t(C) * sorted_indices[i];
        for (uint32_t k = 0; k < C; ++k) row[k] = sum[k];
    }
}

template <>
struct Launcher<CudaTarget> {
    template <class G>
    static void query_gradients(const Vec3* queries, SoAView<G> geometry, uint32_t query_count,
                                uint32_t primitive_count, Vec3* output, float inverse_epsilon, Stream stream) {
        const uint32_t blocks = (query_count + kBlockThreads - 1) / kBlockThreads;
        exact_query_gradients_kernel<G><<<blocks, kBlockThreads, 0, static_cast<cudaStream_t>(stream)>>>(
            queries, geometry, query_count, primitive_count, output, inverse_epsilon);
        KELVOR_CHECK_LAUNCH();
    }

    template <class G>
    static void vector_jacobian(const Vec3* queries, const float* weights, uint32_t query_count,
                                SoAView<G> geometry, const uint32_t* sorted_indices, uint32_t primitive_count,
                                float* output, float inverse_epsilon, Stream stream) {
        const uint32_t blocks = (primitive_count + kBlockThreads - 1) / kBlockThreads;
        exact_vector_jacobian_kernel<G><<<blocks, kBlockThreads, 0, static_cast<cudaStream_t>(stream)>>>(
            queries, weights, query_count, geometry, sorted_indices, primitive_count, output, inverse_epsilon);
        KELVOR_CHECK_LAUNCH();
    }
};
#endif

// Adds the three corner rows of triangle t onto the vertices it indexes.
template <class T>
struct ScatterCornersKernel {
    const float* corners;     // 9 per triangle
    const uint32_t* indices;  // 3 per triangle
    float* vertices;          // 3 per vertex, zeroed before

    KELVOR_HD void operator()(uint32_t t) const {
        for (uint32_t c = 0; c < 3; ++c) {
            float* vertex = vertices + 3ull * indices[3ull * t + c];
            for (uint32_t k = 0; k < 3; ++k) T::atomic_add(vertex + k, corners[9ull * t + 3 * c + k]);
        }
    }
};

}  // namespace exact_gradient_detail

// output[g] = d w / d q at queries[g], exact, for g < query_count. `geometry`
// is the sorted structure-of-arrays buffer of primitive_count primitives.
template <class T, class G>
void exact_query_gradients(const Vec3* queries, const float* geometry, uint32_t query_count,
                           uint32_t primitive_count, Vec3* output, float epsilon, Stream stream) {
    if (query_count == 0) return;
    const SoAView<G> view{geometry, primitive_count};
    exact_gradient_detail::Launcher<T>::template query_gradients<G>(queries, view, query_count, primitive_count,
                                                                    output, 1.0f / epsilon, stream);
}

// Row sorted_indices[i] of output (G::num_components floats) receives
// sum_g weights[g] d w(queries[g]) / d (components of sorted primitive i).
template <class T, class G>
void exact_vector_jacobian(const Vec3* queries, const float* weights, uint32_t query_count, const float* geometry,
                           const uint32_t* sorted_indices, uint32_t primitive_count, float* output, float epsilon,
                           Stream stream) {
    if (primitive_count == 0) return;
    const SoAView<G> view{geometry, primitive_count};
    exact_gradient_detail::Launcher<T>::template vector_jacobian<G>(
        queries, weights, query_count, view, sorted_indices, primitive_count, output, 1.0f / epsilon, stream);
}

// vertices (3 floats per vertex, zeroed) += the corner rows (9 floats per
// triangle) of the triangles that index them.
template <class T>
void scatter_corner_gradients(const float* corners, const uint32_t* indices, uint32_t triangle_count,
                              float* vertices, Stream stream) {
    if (triangle_count == 0) return;
    T::for_each(triangle_count, stream, exact_gradient_detail::ScatterCornersKernel<T>{corners, indices, vertices},
                256);
}

}  // namespace kelvor
