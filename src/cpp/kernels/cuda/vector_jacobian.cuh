#pragma once
// Vector-Jacobian products on the GPU: one thread per primitive; the block
// loads tiles of 256 weighted queries into shared memory and every thread
// walks the tile in order (a broadcast read).

#include <cstdint>

#include "../../platform/exec_cuda.cuh"
#include "../vector_jacobian.hpp"

namespace kelvor {

namespace cuda_vector_jacobian_detail {

constexpr uint32_t kBlockThreads = 256;

struct WeightedQuery {
    Vec3 q;
    float weight;
};

}  // namespace cuda_vector_jacobian_detail

template <class G>
__global__ void __launch_bounds__(cuda_vector_jacobian_detail::kBlockThreads)
    vector_jacobian_kernel(VectorJacobianParams<G> p) {
    using cuda_vector_jacobian_detail::WeightedQuery;
    constexpr uint32_t C = G::num_components;
    __shared__ WeightedQuery tile[cuda_vector_jacobian_detail::kBlockThreads];
    const uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
    const bool active = i < p.primitive_count;
    const G primitive = G::load(p.geometry, i, p.primitive_count);
    float sum[C] = {}, compensation[C] = {};
    for (uint64_t base = 0; base < p.query_count; base += blockDim.x) {
        const uint64_t j = base + threadIdx.x;
        if (j < p.query_count) tile[threadIdx.x] = {p.queries[j], p.weights[j]};
        __syncthreads();
        if (active) {
            const uint32_t in_tile = uint32_t(min(uint64_t(blockDim.x), p.query_count - base));
            for (uint32_t t = 0; t < in_tile; ++t) {
                const WeightedQuery wq = tile[t];
                if (wq.weight == 0.0f) continue;
                const ParameterRow<G> row = p.derivatives.exact(primitive, wq.q);
                for (uint32_t k = 0; k < C; ++k) kahan_add(sum[k], compensation[k], wq.weight * row.d[k]);
            }
        }
        __syncthreads();
    }
    if (active) {
        float* out = p.output + uint64_t(C) * p.sorted_indices[i];
        for (uint32_t k = 0; k < C; ++k) out[k] = sum[k];
    }
}

template <class G>
void cuda_vector_jacobian(const VectorJacobianParams<G>& p, Stream stream) {
    using cuda_vector_jacobian_detail::kBlockThreads;
    const uint32_t blocks = (p.primitive_count + kBlockThreads - 1) / kBlockThreads;
    vector_jacobian_kernel<G><<<blocks, kBlockThreads, 0, static_cast<cudaStream_t>(stream)>>>(p);
    KELVOR_CHECK_LAUNCH();
}

}  // namespace kelvor
