// Node-moment decoding instantiated for the CUDA target.

#include "kernels/decode_coefficients.hpp"
#include "platform/exec_cuda.cuh"

namespace kelvor {

template void getTailorCoefficientsKernel<CudaTarget>(const BVH8Node*, TailorCoefficientsF16*, uint32_t,
                                                      Stream);

}  // namespace kelvor
