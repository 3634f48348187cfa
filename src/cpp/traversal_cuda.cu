// Hierarchical queries on the CUDA target.

#include "platform/exec_cuda.cuh"
#include "kernels/traversal.hpp"

namespace kelvor {

template void compute_winding_numbers<CudaTarget, Triangle>(const ComputeWindingNumbersParams<Triangle>&,
                                                            Device, Stream, uint32_t);
template void compute_winding_numbers<CudaTarget, PointNormal>(
    const ComputeWindingNumbersParams<PointNormal>&, Device, Stream, uint32_t);

}  // namespace kelvor
