#pragma once
// Vector-Jacobian products on the GPU: one thread per primitive and one
// chunk of the queries per block row (query_chunks.hpp), so that few
// primitives still fill the device. The block loads tiles of 256 weighted
// queries of its chunk into shared memory and every thread walks the tile in
// order (a broadcast read). With several chunks each block writes partial
// rows, which a second pass adds in chunk order.

#include <cstdint>

#include "../../platform/exec_cuda.cuh"
#include "../bodies/query_chunks.hpp"
#include "../queries/vector_jacobian.hpp"

namespace kelvor::cuda {

namespace vector_jacobian_detail {

constexpr uint32_t kBlockThreads = 256;

struct WeightedQuery {
    Vec3 q;
    float weight;
};

}  // namespace vector_jacobian_detail

// Block (x, y) sums primitives [256x, 256x + 256) over the queries of chunk
// y and writes the sums to `rows`: the output in caller order for a single
// chunk, else chunk y's partial rows.
template <class G>
__global__ void __launch_bounds__(vector_jacobian_detail::kBlockThreads)
    vector_jacobian_kernel(VectorJacobianParams<G> p, QueryChunks chunks, float* rows) {
    using vector_jacobian_detail::WeightedQuery;
    constexpr uint32_t C = G::num_components;
    __shared__ WeightedQuery tile[vector_jacobian_detail::kBlockThreads];
    const uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
    const bool active = i < p.primitive_count;
    const G primitive = G::load(p.geometry, i, p.primitive_count);
    const uint64_t first = chunks.first(blockIdx.y);
    const uint64_t end = min(first + chunks.per_chunk, uint64_t(p.query_count));
    float sum[C] = {}, compensation[C] = {};
    for (uint64_t base = first; base < end; base += blockDim.x) {
        const uint64_t j = base + threadIdx.x;
        if (j < end) tile[threadIdx.x] = {p.queries[j], p.weights[j]};
        __syncthreads();
        if (active) {
            const uint32_t in_tile = uint32_t(min(uint64_t(blockDim.x), end - base));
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
        const uint64_t row = chunks.count == 1 ? p.sorted_indices[i] : uint64_t(blockIdx.y) * p.primitive_count + i;
        for (uint32_t k = 0; k < C; ++k) rows[C * row + k] = sum[k];
    }
}

// Runs with the engine's device current.
template <class G>
void vector_jacobian(const VectorJacobianParams<G>& p, Stream stream) {
    using vector_jacobian_detail::kBlockThreads;
    constexpr uint32_t C = G::num_components;
    const QueryChunks chunks = plan_query_chunks(p.primitive_count, p.query_count, kBlockThreads);
    DeviceBuffer<float> partials;
    if (chunks.count > 1) {
        const Device device{DeviceKind::Cuda, cuda_detail::current_device()};
        partials = DeviceBuffer<float>(device, uint64_t(chunks.count) * p.primitive_count * C, stream);
    }
    float* rows = chunks.count > 1 ? partials.get() : p.output;
    const dim3 grid((p.primitive_count + kBlockThreads - 1) / kBlockThreads, chunks.count);
    vector_jacobian_kernel<G><<<grid, kBlockThreads, 0, static_cast<cudaStream_t>(stream)>>>(p, chunks, rows);
    KELVOR_CHECK_LAUNCH();
    if (chunks.count > 1) {
        CudaTarget::for_each(
            p.primitive_count, stream,
            SumQueryChunksBody<C>{partials.get(), p.sorted_indices, p.primitive_count, chunks.count, p.output});
    }
}

}  // namespace kelvor::cuda
