#pragma once
// Exact sums on the GPU: one thread per query; the block loads tiles of 256
// primitives into shared memory and every thread walks the tile in order (a
// broadcast read).

#include <cstdint>

#include "../../platform/exec_cuda.cuh"
#include "../brute_force.hpp"

namespace kelvor {

namespace cuda_brute_force_detail {
constexpr uint32_t kBlockThreads = 256;
}

template <class G, class E>
__global__ void __launch_bounds__(cuda_brute_force_detail::kBlockThreads)
    compute_winding_numbers_brute_force_kernel(BruteForceParams<G, E> p) {
    extern __shared__ float4 shared_mem[];  // float4 for alignment only
    G* tile = reinterpret_cast<G*>(shared_mem);

    const uint32_t g = blockIdx.x * blockDim.x + threadIdx.x;
    const bool active = g < p.query_count;
    const Vec3 q = active ? p.queries[g] : Vec3{0.0f, 0.0f, 0.0f};
    typename E::Accumulator sum{};
    typename E::Accumulator compensation{};

    for (uint32_t base = 0; base < p.primitive_count; base += blockDim.x) {
        const uint32_t i = base + threadIdx.x;
        if (i < p.primitive_count) tile[threadIdx.x] = G::load(p.geometry, i, p.primitive_count);
        __syncthreads();
        if (active) {
            const uint32_t in_tile = min(blockDim.x, p.primitive_count - base);
            for (uint32_t j = 0; j < in_tile; ++j) kahan_add<E>(sum, compensation, p.evaluator.exact(tile[j], q));
        }
        __syncthreads();
    }
    if (active) p.output[g] = sum;
}

template <class G, class E>
void cuda_brute_force(const BruteForceParams<G, E>& p, Stream stream) {
    using cuda_brute_force_detail::kBlockThreads;
    const uint32_t blocks = (p.query_count + kBlockThreads - 1) / kBlockThreads;
    compute_winding_numbers_brute_force_kernel<G, E>
        <<<blocks, kBlockThreads, kBlockThreads * sizeof(G), static_cast<cudaStream_t>(stream)>>>(p);
    KELVOR_CHECK_LAUNCH();
}

}  // namespace kelvor
