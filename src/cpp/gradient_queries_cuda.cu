// Derivative queries for the CUDA device.

#include "platform/exec_cuda.cuh"
#include "gradient_queries_impl.hpp"

namespace kelvor {

template DeviceBuffer<float> exact_gradient_queries<CudaTarget, Triangle>(const KelvorBackend<Triangle>&, const float*,
                                                                          uint64_t, float, Stream);
template DeviceBuffer<float> exact_gradient_queries<CudaTarget, PointNormal>(const KelvorBackend<PointNormal>&,
                                                                             const float*, uint64_t, float, Stream);
template DeviceBuffer<float> exact_vjp_queries<CudaTarget, Triangle>(const KelvorBackend<Triangle>&, const float*,
                                                                     const float*, uint64_t, float, Stream);
template DeviceBuffer<float> exact_vjp_queries<CudaTarget, PointNormal>(const KelvorBackend<PointNormal>&, const float*,
                                                                        const float*, uint64_t, float, Stream);

}  // namespace kelvor
