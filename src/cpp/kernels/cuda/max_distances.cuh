#pragma once
// The CUDA launch of the node radii (binary2bvh8.hpp).

#include "../../platform/exec_cuda.cuh"
#include "../binary2bvh8.hpp"

namespace kelvor {

namespace cuda {

// On the GPU the maxima of the top nodes are first combined per block in
// shared memory, so each block issues at most one device-wide atomic per such
// node instead of one per warp. The result is the same as with device-wide
// atomics alone, since a maximum does not depend on the order of its inputs.
static_assert(kSharedExtentNodes == kExtentBlockSize, "every thread clears and flushes one cache entry");

struct RaiseBlockCachedMaximum {
    uint32_t* shared_bits;
    uint32_t* max_dist_bits;
    KELVOR_DEVICE void operator()(uint32_t node, uint32_t bits) const {
        atomicMax(node < kSharedExtentNodes ? shared_bits + node : max_dist_bits + node, bits);
    }
};

template <class G>
__global__ void __launch_bounds__(kExtentBlockSize)
    compute_exact_max_distances_kernel(const BVH8Node* nodes, SoAView<G> view, const uint32_t* leaf_parents,
                                       const uint32_t* node_parents, float* max_dists, uint32_t n,
                                       uint32_t node_count) {
    __shared__ uint32_t shared_max_dists[kSharedExtentNodes];
    const uint32_t t = threadIdx.x;
    uint32_t* max_dist_bits = reinterpret_cast<uint32_t*>(max_dists);
    shared_max_dists[t] = 0;
    __syncthreads();
    const uint32_t cluster = (blockIdx.x * kExtentBlockSize + t) / 32;
    if (32u * cluster < n) {  // uniform per warp: a warp is one cluster
        CudaTarget::Warp warp;
        raise_cluster_extents<CudaTarget>(warp, cluster, view, n, nodes, leaf_parents, node_parents,
                                          RaiseBlockCachedMaximum{shared_max_dists, max_dist_bits});
    }
    __syncthreads();
    if (t < node_count && shared_max_dists[t] > 0) atomicMax(max_dist_bits + t, shared_max_dists[t]);
}

}  // namespace cuda

template <>
struct ExactMaxDistancesLaunch<CudaTarget> {
    template <class G>
    static void run(const BVH8Node* nodes, SoAView<G> view, const uint32_t* leaf_parents, const uint32_t* node_parents,
                    float* max_dists, uint32_t n, uint32_t node_count, Stream stream) {
        const uint32_t blocks = (n + kExtentBlockSize - 1) / kExtentBlockSize;
        const auto cuda_stream = static_cast<cudaStream_t>(stream);
        cuda::compute_exact_max_distances_kernel<G><<<blocks, kExtentBlockSize, 0, cuda_stream>>>(
            nodes, view, leaf_parents, node_parents, max_dists, n, node_count);
        KELVOR_CHECK_LAUNCH();
    }
};

}  // namespace kelvor
